// The slot operations on memory of the slot area's layout: the producer's
// choice and fill of a slot; reset, readiness, draining rings of every shape
// (malformed ones included) and release.
#include "slot_area/slot_area.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

static_assert(kRingMalformed < 0, "a malformed ring must not look like a byte count");

uint8_t PatternByte(uint64_t position) { return uint8_t((position * 2654435761u) >> 13); }

// Fills the storage with bytes that differ from their neighbours, so a copy
// from a wrong position or in a wrong order shows.
void FillStorage(PayloadRing* ring) {
  for (size_t i = 0; i < sizeof ring->data; ++i) ring->data[i] = PatternByte(i + 77);
}

std::unique_ptr<PayloadRing> MakeRing(int32_t capacity, int32_t read_index, int32_t write_index) {
  std::unique_ptr<PayloadRing> ring(new PayloadRing());
  FillStorage(ring.get());
  ring->capacity = capacity;
  ring->read_index = read_index;
  ring->write_index = write_index;
  return ring;
}

constexpr uint8_t kUntouched = 0xEE;

// What a drain is given and what it leaves: the ring, the ring as it was
// before, the destination (all kUntouched before) and the fields it checked.
struct Drain {
  Drain(int32_t capacity, int32_t read_index, int32_t write_index)
      : ring(MakeRing(capacity, read_index, write_index)),
        before(new PayloadRing(*ring)),
        destination(kMaxPayload, kUntouched) {}
  int32_t Run() { return DrainRing(ring.get(), destination.data(), &checked); }
  void ExpectChecked(int32_t capacity, int32_t read_index, int32_t write_index) const {
    EXPECT_EQ(checked.capacity, capacity);
    EXPECT_EQ(checked.read_index, read_index);
    EXPECT_EQ(checked.write_index, write_index);
  }
  // The destination bytes from `from` on that the drain wrote.
  int32_t WrittenFrom(size_t from) const {
    int32_t written = 0;
    for (size_t k = from; k < destination.size(); ++k) written += destination[k] != kUntouched;
    return written;
  }

  std::unique_ptr<PayloadRing> ring;
  std::unique_ptr<PayloadRing> before;
  std::vector<uint8_t> destination;
  RingFields checked = {1, 2, 3};
};

struct DrainCase {
  const char* name;
  int32_t capacity, read_index, write_index;
  int32_t count;       // bytes the drain yields
  int32_t read_after;  // read_index afterwards
};

const DrainCase kDrainCases[] = {
    {"empty at position 0", 65535, 0, 0, 0, 0},
    {"empty in the middle", 65535, 1234, 1234, 0, 1234},
    {"empty at the last position", 65535, 65535, 65535, 0, 65535},
    {"full, one copy", 65535, 0, 65535, 65535, 65535},
    {"wraps: 6 bytes at the end, 5 at the start", 65535, 65530, 5, 11, 5},
    {"one byte at the last position, read index wraps", 65535, 65535, 0, 1, 0},
    {"full, ends on the end of the storage", 65535, 1, 0, 65535, 0},
    {"full, wraps", 65535, 100, 99, 65535, 99},
    {"part, no wrap", 65535, 10, 20, 10, 20},
    {"part, ends on the end of the storage", 65535, 65000, 0, 536, 0},
    {"small capacity, wraps", 10, 8, 3, 6, 3},
    {"small capacity, ends on the end of its storage", 10, 5, 0, 6, 0},
    {"small capacity, full from the last position", 10, 10, 9, 10, 9},
    {"small capacity, full", 10, 0, 10, 10, 10},
    {"zero capacity", 0, 0, 0, 0, 0},
};

TEST(DrainRing, CopiesTheWholeContentInOrderAndAdvancesTheReadIndex) {
  for (const DrainCase& c : kDrainCases) {
    SCOPED_TRACE(c.name);
    Drain drain(c.capacity, c.read_index, c.write_index);
    ASSERT_EQ(drain.Run(), c.count);

    // What was read before the drain, as the relay needs it to undo one.
    drain.ExpectChecked(c.capacity, c.read_index, c.write_index);
    const PayloadRing* ring = drain.ring.get();
    EXPECT_EQ(ring->read_index, c.read_after);
    EXPECT_EQ(ring->write_index, c.write_index);
    EXPECT_EQ(ring->capacity, c.capacity);
    EXPECT_EQ(std::memcmp(ring->data, drain.before->data, sizeof ring->data), 0);
    const int32_t storage = c.capacity + 1;
    int32_t mismatches = 0;
    for (int32_t k = 0; k < c.count; ++k) {
      mismatches += drain.destination[k] != ring->data[(c.read_index + k) % storage];
    }
    EXPECT_EQ(mismatches, 0) << "bytes not copied from read_index onwards, in ring order";
    EXPECT_EQ(drain.WrittenFrom(size_t(c.count)), 0);
  }
}

TEST(DrainRing, ASecondDrainFindsTheRingEmpty) {
  std::vector<uint8_t> destination(kMaxPayload);
  auto ring = MakeRing(65535, 65530, 5);
  ASSERT_EQ(DrainRing(ring.get(), destination.data()), 11);
  EXPECT_EQ(DrainRing(ring.get(), destination.data()), 0);
  EXPECT_EQ(ring->read_index, 5);
}

struct MalformedCase {
  const char* name;
  int32_t capacity, read_index, write_index;
};

const MalformedCase kMalformedCases[] = {
    {"negative capacity", -1, 0, 0},
    {"most negative capacity", INT32_MIN, 0, 0},
    {"capacity one beyond 65535", 65536, 0, 0},
    {"largest capacity", INT32_MAX, 0, 0},
    {"negative read index", 65535, -1, 0},
    {"most negative read index", 65535, INT32_MIN, 5},
    {"negative write index", 65535, 0, -1},
    {"read index beyond the storage", 65535, 65536, 0},
    {"write index beyond the storage", 65535, 0, 65536},
    {"largest write index", 65535, 5, INT32_MAX},
    {"read index inside the storage but beyond capacity", 10, 11, 0},
    {"write index inside the storage but beyond capacity", 10, 0, 11},
    {"zero capacity, read index 1", 0, 1, 0},
    {"everything negative", -5, -3, -1},
};

TEST(DrainRing, RefusesMalformedRingsWithoutTouchingAnything) {
  for (const MalformedCase& c : kMalformedCases) {
    SCOPED_TRACE(c.name);
    Drain drain(c.capacity, c.read_index, c.write_index);
    EXPECT_EQ(drain.Run(), kRingMalformed);
    drain.ExpectChecked(c.capacity, c.read_index, c.write_index);

    EXPECT_EQ(std::memcmp(drain.ring.get(), drain.before.get(), sizeof(PayloadRing)), 0);
    EXPECT_EQ(drain.WrittenFrom(0), 0);
  }
}

struct ReadyCase {
  uint8_t empty;
  NodeNumber slot_node;
  NodeNumber server_node;
  bool ready;
};

const ReadyCase kReadyCases[] = {
    {0, 1, 1, true},      // a packet for this node
    {0, 0, 0, true},      // node 0 is a node like any other
    {0, 255, 255, true},  // so is the highest
    {0, 2, 1, false},     // a packet for another node stays for its own server
    {0, 1, 2, false},    {0, 0, 255, false},
    {1, 1, 1, false},                       // free slot whose node byte happens to match
    {1, 0, 0, false},    {2, 1, 1, false},  // only 0 marks a full slot
    {255, 1, 1, false},
};

TEST(IsSlotReady, OnlyAFullSlotOfTheServersNode) {
  std::unique_ptr<PacketSlot> slot(new PacketSlot());
  for (const ReadyCase& c : kReadyCases) {
    SCOPED_TRACE(testing::Message() << "empty " << int(c.empty) << ", slot node "
                                    << int(c.slot_node) << ", server node " << int(c.server_node));
    slot->empty = c.empty;
    slot->header.node = c.slot_node;
    EXPECT_EQ(IsSlotReady(slot.get(), c.server_node), c.ready);
  }
}

bool IsResetField(size_t offset_in_slot) {
  const size_t fields[][2] = {
      {offsetof(PacketSlot, ring.capacity), sizeof(int32_t)},
      {offsetof(PacketSlot, ring.read_index), sizeof(int32_t)},
      {offsetof(PacketSlot, ring.write_index), sizeof(int32_t)},
      {offsetof(PacketSlot, empty), sizeof(uint8_t)},
  };
  for (const auto& field : fields) {
    if (offset_in_slot >= field[0] && offset_in_slot < field[0] + field[1]) return true;
  }
  return false;
}

// A relay's start-up, for node 7, over leftovers of every kind: it keeps
// every whole packet and frees only what is broken or half taken.
TEST(ResetSlotArea, KeepsEveryWholePacketAndFreesOnlyWhatIsBroken) {
  enum Outcome { kKept, kFreed };
  const struct {
    const char* name;
    uint8_t empty;
    NodeNumber node;
    int32_t capacity, read_index, write_index;
    Outcome outcome;
  } cases[] = {
      {"a packet for the node", 0, 7, 65535, 0, 10, kKept},
      {"an empty packet for the node", 0, 7, 65535, 0, 0, kKept},
      {"a packet for the node in a smaller ring", 0, 7, 100, 0, 100, kKept},
      {"a packet for another node", 0, 8, 65535, 0, 10, kKept},
      {"another node's slot its relay had begun to drain", 0, 8, 65535, 5, 10, kKept},
      {"a free slot with a smaller ring", 1, 9, 100, 3, 3, kKept},
      {"the node's slot a relay had begun to drain", 0, 7, 65535, 5, 10, kFreed},
      {"the node's slot a relay had drained whole", 0, 7, 65535, 10, 10, kFreed},
      {"the node's packet in a ring too large", 0, 7, 70000, 0, 10, kFreed},
      {"another node's packet with a negative capacity", 0, 8, -7, 0, 0, kFreed},
      {"a packet with a write index beyond its ring", 0, 8, 100, 0, 101, kFreed},
      {"a packet in a ring of no bytes", 0, 7, 0, 0, 0, kFreed},
      {"a flag neither free nor full", 2, 7, 65535, 0, 10, kFreed},
      {"a free slot with a broken ring", 1, 7, 0, 9, 9, kFreed},
  };
  constexpr int kCases = int(sizeof cases / sizeof cases[0]);
  constexpr int kNeverUsed = kCases;  // all zeros, as in a section just created

  std::unique_ptr<SlotArea> area(new SlotArea);
  uint8_t* bytes = reinterpret_cast<uint8_t*>(area.get());
  for (size_t i = 0; i < sizeof(SlotArea); ++i) bytes[i] = PatternByte(i);
  for (PacketSlot& slot : area->slots) {
    slot.empty = 1;
    slot.ring.capacity = kRingCapacity;
    slot.ring.read_index = slot.ring.write_index = 0;
  }
  for (int i = 0; i < kCases; ++i) {
    PacketSlot& slot = area->slots[i];
    slot.empty = cases[i].empty;
    slot.header.node = cases[i].node;
    slot.ring.capacity = cases[i].capacity;
    slot.ring.read_index = cases[i].read_index;
    slot.ring.write_index = cases[i].write_index;
  }
  PacketSlot& never_used = area->slots[kNeverUsed];
  std::memset(&never_used.header, 0, sizeof never_used.header);
  never_used.ring.capacity = never_used.ring.read_index = never_used.ring.write_index = 0;
  never_used.empty = 0;
  std::vector<uint8_t> kept(sizeof(SlotArea));
  std::memcpy(kept.data(), bytes, kept.size());

  const SlotAreaReset reset = ResetSlotArea(area.get(), 7);

  EXPECT_EQ(reset.waiting, 3);
  EXPECT_EQ(reset.half_drained, 2);
  EXPECT_EQ(reset.malformed, 5) << "the free slot's broken ring is put right, not counted";
  EXPECT_EQ(reset.never_used, 1);
  int32_t changed_elsewhere = 0;
  for (size_t i = 0; i < sizeof(SlotArea); ++i) {
    if (!IsResetField(i % sizeof(PacketSlot))) changed_elsewhere += bytes[i] != kept[i];
  }
  EXPECT_EQ(changed_elsewhere, 0) << "header, ring storage, reserved or padding rewritten";
  for (int i = 0; i <= kNeverUsed; ++i) {
    SCOPED_TRACE(i < kCases ? cases[i].name : "a slot of a section just created");
    const PacketSlot& slot = area->slots[i];
    const size_t at = size_t(i) * sizeof(PacketSlot);
    if (i < kCases && cases[i].outcome == kKept) {
      EXPECT_EQ(std::memcmp(&slot, kept.data() + at, sizeof slot), 0);
      continue;
    }
    EXPECT_EQ(slot.empty, 1);
    EXPECT_EQ(slot.ring.capacity, kRingCapacity);
    EXPECT_EQ(slot.ring.read_index, 0);
    EXPECT_EQ(slot.ring.write_index, 0);
  }
  for (int i = kNeverUsed + 1; i < kSlotCount; ++i) {
    ASSERT_EQ(std::memcmp(&area->slots[i], kept.data() + size_t(i) * sizeof(PacketSlot),
                          sizeof(PacketSlot)),
              0)
        << "free slot " << i;
  }
}

struct ReleaseCase {
  const char* name;
  uint8_t empty;
  int32_t capacity, read_index, write_index;
};

const ReleaseCase kReleaseCases[] = {
    {"drained packet", 0, 65535, 300, 300},  {"packet still holding bytes", 0, 65535, 7, 300},
    {"wrapped content", 0, 65535, 65530, 5}, {"malformed ring", 0, -1, -20, 70000},
    {"already free", 1, 65535, 0, 0},
};

TEST(ReleaseSlot, FreesTheSlotAndEmptiesItsRing) {
  for (const ReleaseCase& c : kReleaseCases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<PacketSlot> slot(new PacketSlot());
    uint8_t* bytes = reinterpret_cast<uint8_t*>(slot.get());
    for (size_t i = 0; i < sizeof(PacketSlot); ++i) bytes[i] = PatternByte(i);
    slot->header.node = 4;
    slot->empty = c.empty;
    slot->ring.capacity = c.capacity;
    slot->ring.read_index = c.read_index;
    slot->ring.write_index = c.write_index;
    slot->reserved = 0xDEADBEEF;
    std::unique_ptr<PacketSlot> before(new PacketSlot(*slot));

    ReleaseSlot(slot.get());

    EXPECT_EQ(slot->empty, 1);
    EXPECT_EQ(slot->ring.read_index, 0);
    EXPECT_EQ(slot->ring.write_index, 0);
    EXPECT_EQ(slot->reserved, 0u);
    EXPECT_EQ(slot->ring.capacity, c.capacity);
    EXPECT_EQ(std::memcmp(&slot->header, &before->header, sizeof(SlotHeader)), 0);
    EXPECT_EQ(std::memcmp(slot->ring.data, before->ring.data, sizeof slot->ring.data), 0);
    EXPECT_EQ(std::memcmp(slot->padding, before->padding, sizeof slot->padding), 0);
    EXPECT_FALSE(IsSlotReady(slot.get(), 4));

    // A dropped slot is released the same way, with its capacity restored.
    DropSlot(slot.get());
    EXPECT_EQ(slot->ring.capacity, kRingCapacity);
    EXPECT_EQ(slot->empty, 1);
    EXPECT_EQ(slot->ring.read_index, 0);
    EXPECT_EQ(slot->ring.write_index, 0);
    EXPECT_EQ(std::memcmp(&slot->header, &before->header, sizeof(SlotHeader)), 0);
    EXPECT_EQ(std::memcmp(slot->ring.data, before->ring.data, sizeof slot->ring.data), 0);
  }
}

struct ChooseCase {
  const char* name;
  std::vector<int> taken;  // slots not free: pending for node 7 unless in `other`
  std::vector<int> other;  // of them, those pending for node 8
  int last;                // the producer's last slot for node 7
  int chosen;
};

// Above the producer's last slot while that one is still pending for the
// node; from 0 once the relay has drained it.
TEST(ChooseSlot, AboveTheLastPendingSlotOrFromTheStart) {
  const ChooseCase cases[] = {
      {"an empty area, nothing filled yet", {}, {}, -1, 0},
      {"the last slot drained", {}, {}, 5, 0},
      {"the last slot still pending", {5}, {}, 5, 6},
      {"the last slot refilled for another node", {5}, {5}, 5, 0},
      {"taken slots below and above the last", {0, 1, 5, 6}, {0}, 5, 7},
      {"the last slot pending at the top", {kSlotCount - 1}, {}, kSlotCount - 1, -1},
  };
  std::unique_ptr<SlotArea> area(new SlotArea);
  for (const ChooseCase& c : cases) {
    SCOPED_TRACE(c.name);
    FreeEverySlot(area.get());
    for (int index : c.taken) {
      area->slots[index].empty = 0;
      area->slots[index].header.node = 7;
    }
    for (int index : c.other) area->slots[index].header.node = 8;
    EXPECT_EQ(ChooseSlot(area.get(), 7, c.last), c.chosen);
  }
  for (PacketSlot& slot : area->slots) slot.empty = 0;
  EXPECT_EQ(ChooseSlot(area.get(), 7, -1), -1) << "a full area";
}

// A filled slot is ready for its node and drains to exactly its payload.
TEST(FillSlot, MakesAReadySlotThatDrainsToThePayload) {
  std::unique_ptr<PacketSlot> slot(new PacketSlot());
  std::memset(slot.get(), 0xA5, sizeof(PacketSlot));
  slot->empty = 1;
  SlotHeader header = {};
  header.node = 9;
  header.src_addr = 0x0A000001;
  header.protocol = 1;
  header.time_fraction = 1234;
  std::vector<uint8_t> payload(kRingCapacity);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = PatternByte(i);

  for (uint32_t length : {0u, 1u, 1400u, uint32_t(kRingCapacity)}) {
    SCOPED_TRACE(length);
    FillSlot(slot.get(), header, payload.data(), length);
    EXPECT_TRUE(IsSlotReady(slot.get(), 9));
    EXPECT_EQ(std::memcmp(&slot->header, &header, sizeof header), 0);
    EXPECT_EQ(slot->ring.capacity, kRingCapacity);
    EXPECT_EQ(slot->reserved, 0u);
    std::vector<uint8_t> drained(kMaxPayload);
    ASSERT_EQ(DrainRing(&slot->ring, drained.data()), int32_t(length));
    EXPECT_EQ(std::memcmp(drained.data(), payload.data(), length), 0);
    ReleaseSlot(slot.get());
  }
}

}  // namespace
