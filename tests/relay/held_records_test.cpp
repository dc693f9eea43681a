// The held-records queue against a plain model, a std::deque of the
// records in the order the client must get them: random pushes (dropping
// the oldest for room, as the relay does for no reader), drops, partial
// writes and clients that leave. Every byte offered to a client is checked
// against the model, so a record torn, lost, sent twice or out of order, or
// one written over by a later one, shows at once.
#include "relay/held_records.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <memory>
#include <random>
#include <string>

namespace {

struct Model {
  std::deque<std::string> pending;  // what the client is still owed, in order
  uint32_t front_written = 0;      // of pending.front()
  bool front_unfinished = false;   // pending.front() was moved out of the ring
  uint64_t dropped = 0;
};

class HeldRecordsModel : public testing::Test {
 protected:
  void SetUp() override { held.reset(new HeldRecords()); }

  uint64_t PendingBytes() const {
    uint64_t bytes = 0;
    for (const std::string& record : model.pending) bytes += record.size();
    return bytes;
  }

  uint32_t RingRecords() const {
    return uint32_t(model.pending.size()) - (model.front_unfinished ? 1 : 0);
  }

  void ExpectSameState() {
    ASSERT_EQ(held->bytes_held, PendingBytes());
    ASSERT_EQ(HoldsAnything(held.get()), !model.pending.empty());
    ASSERT_EQ(held->count, RingRecords());
    ASSERT_EQ(held->unfinished_length > 0, model.front_unfinished);
    ASSERT_EQ(held->front_written, model.front_written);
  }

  // The first `length` bytes the client is owed, from where it stands.
  std::string Owed(uint64_t length) const {
    std::string owed;
    for (size_t i = 0; i < model.pending.size() && owed.size() < length; ++i) {
      owed += model.pending[i].substr(i == 0 ? model.front_written : 0);
    }
    return owed.substr(0, size_t(length));
  }

  void DropOldestBoth(uint64_t* dropped) {
    DropOldest(held.get(), dropped);
    if (model.front_unfinished) {
      model.pending.erase(model.pending.begin() + 1);
      ++model.dropped;
    } else if (model.front_written > 0) {
      model.front_unfinished = true;
    } else {
      model.pending.pop_front();
      ++model.dropped;
    }
  }

  // A new record of `length` bytes; when there is no room and `drop`, the
  // oldest go first, as for a relay with no reader.
  void Push(uint32_t length, bool drop) {
    // Bytes that differ from record to record and from place to place.
    std::string record(length, '\0');
    const uint32_t salt = random();
    for (uint32_t i = 0; i < length; ++i) record[i] = char(salt + i * (salt | 1) + (i >> 8));
    int64_t at = RoomFor(held.get(), length);
    uint64_t dropped = 0;
    while (at < 0) {
      // No room only while the ring's records, with the end of the ring
      // that a record did not fit into, fill it.
      uint64_t ring_bytes = 0;
      for (uint32_t i = 0; i < held->count; ++i) ring_bytes += HeldAt(held.get(), i).length;
      ASSERT_GT(ring_bytes + length + kMaxRecordBytes, uint64_t(kHeldBytes));
      if (!drop) return;
      ASSERT_GT(held->count, 0u);
      DropOldestBoth(&dropped);
      at = RoomFor(held.get(), length);
    }
    ASSERT_LE(uint64_t(at) + length, uint64_t(kHeldBytes));
    for (uint32_t i = 0; i < held->count; ++i) {
      const HeldRecord& other = HeldAt(held.get(), i);
      ASSERT_TRUE(uint64_t(at) + length <= other.offset ||
                  other.offset + other.length <= uint64_t(at))
          << "a record placed over a held one";
    }
    std::memcpy(held->bytes + at, record.data(), length);
    PushHeld(held.get(), uint32_t(at), length);
    model.pending.push_back(record);
    total_dropped += dropped;
  }

  // Offers what one write would (whole records up to `limit`), checks it
  // byte for byte, and lets the client take `take_share` of it.
  void Write(uint64_t limit, double take_share) {
    OsBytes pieces[3];
    const int count = HeldPieces(held.get(), pieces);
    const uint64_t offered = OfferedBytes(held.get(), limit);
    // The pieces hold all that is owed; the offer's bytes are checked.
    std::string offered_bytes;
    uint64_t owed_bytes = 0;
    for (int i = 0; i < count; ++i) {
      owed_bytes += pieces[i].length;
      const uint64_t want = offered - offered_bytes.size();
      offered_bytes.append(static_cast<const char*>(pieces[i].bytes),
                           size_t(want < pieces[i].length ? want : pieces[i].length));
    }
    ASSERT_EQ(owed_bytes, PendingBytes() - model.front_written);
    ASSERT_LE(offered, owed_bytes);
    const std::string owed = Owed(offered);
    ASSERT_EQ(offered_bytes, owed);
    // Whole records, at least the front one's rest.
    if (!model.pending.empty()) {
      ASSERT_GE(offered, model.pending.front().size() - model.front_written);
    }
    uint64_t boundary = 0;
    bool whole = offered == 0;
    for (size_t i = 0; i < model.pending.size() && !whole; ++i) {
      boundary += model.pending[i].size() - (i == 0 ? model.front_written : 0);
      whole = boundary == offered;
      if (boundary > offered) break;
    }
    ASSERT_TRUE(whole) << "an offer that ends inside a record";
    if (!model.pending.empty() &&
        offered > model.pending.front().size() - model.front_written) {
      ASSERT_LE(offered, limit) << "more than the limit, past the front record";
    }

    const uint64_t taken = uint64_t(double(offered) * take_share);
    client += owed.substr(0, size_t(taken));
    const uint32_t records_whole = TakeWritten(held.get(), taken);
    uint32_t model_whole = 0;
    uint64_t left = taken;
    while (left > 0) {
      const uint64_t rest = model.pending.front().size() - model.front_written;
      if (left < rest) {
        model.front_written += uint32_t(left);
        break;
      }
      left -= rest;
      model.pending.pop_front();
      model.front_written = 0;
      model.front_unfinished = false;
      ++model_whole;
    }
    ASSERT_EQ(records_whole, model_whole);
  }

  void ClientLeaves() {
    RestartFront(held.get());
    model.front_written = 0;
    client.clear();
  }

  uint32_t random() { return uint32_t(generator()); }

  uint32_t RandomLength() {
    switch (random() % 4) {
      case 0:
        return 36 + random() % 64;
      case 1:
        return 36 + random() % 2000;
      case 2:
        return 36 + random() % 20000;
      default:
        return kMaxRecordBytes - random() % 64;
    }
  }

  std::unique_ptr<HeldRecords> held;
  Model model;
  std::mt19937 generator;
  std::string client;
  uint64_t total_dropped = 0;
};

TEST_F(HeldRecordsModel, RandomPushesDropsWritesAndClientsThatLeave) {
  for (uint32_t seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE(seed);
    SetUp();
    model = Model();
    generator.seed(seed);
    total_dropped = 0;
    uint64_t dropped = 0;
    for (int step = 0; step < 20000; ++step) {
      const uint32_t what = random() % 100;
      if (what < 50) {
        ASSERT_NO_FATAL_FAILURE(Push(RandomLength(), random() % 2 == 0));
      } else if (what < 55 && RingRecords() > 0) {
        ASSERT_NO_FATAL_FAILURE(DropOldestBoth(&dropped));
      } else if (what < 97) {
        const double share = (random() % 3 == 0) ? 1.0 : double(random() % 1000) / 1000.0;
        ASSERT_NO_FATAL_FAILURE(Write(1 + random() % 200000, share));
      } else {
        ClientLeaves();
      }
      ASSERT_NO_FATAL_FAILURE(ExpectSameState());
    }
    EXPECT_EQ(dropped + total_dropped, model.dropped);
    // The last client takes all that is left.
    while (HoldsAnything(held.get())) {
      ASSERT_NO_FATAL_FAILURE(Write(65536, 1.0));
      ASSERT_NO_FATAL_FAILURE(ExpectSameState());
    }
    EXPECT_EQ(held->bytes_held, 0u);
  }
}

// A front record that the client has part of and that must make room goes
// out of the ring, whole to the next client; the records behind it keep
// their order.
TEST_F(HeldRecordsModel, AFrontRecordPartlyWrittenMovesOutAndGoesWholeToTheNextClient) {
  generator.seed(7);
  for (int i = 0; i < 80; ++i) ASSERT_NO_FATAL_FAILURE(Push(kMaxRecordBytes - 1, false));
  ASSERT_NO_FATAL_FAILURE(Write(1 << 20, 0.001));
  ASSERT_GT(model.front_written, 0u);
  ASSERT_NO_FATAL_FAILURE(Push(kMaxRecordBytes, true));
  EXPECT_TRUE(model.front_unfinished);
  EXPECT_GT(held->unfinished_length, 0u);
  ClientLeaves();
  ASSERT_NO_FATAL_FAILURE(Push(kMaxRecordBytes, true));
  ASSERT_NO_FATAL_FAILURE(ExpectSameState());
  while (HoldsAnything(held.get())) ASSERT_NO_FATAL_FAILURE(Write(65536, 1.0));
}

}  // namespace
