// Cutting a relay's stream into whole records, whatever the pieces it
// arrives in: every split of a stream, a torn record, foreign streams.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "extcap/relay_records.h"

namespace {

// Copies the bytes as they lie in memory, so the headers enter the stream in the host's byte
// order.
void Append(std::vector<uint8_t>& stream, const void* bytes, size_t length) {
  const uint8_t* from = static_cast<const uint8_t*>(bytes);
  stream.insert(stream.end(), from, from + length);
}

// A relay's header, or one with another magic number or link type.
void AppendHeader(std::vector<uint8_t>& stream, uint32_t magic = kPcapMagic,
                  uint32_t network = kLinkTypeRawIp) {
  PcapGlobalHeader header = MakePcapGlobalHeader(network);
  // Only the magic number is overwritten after the header is made, so the other fields stay those
  // of a good header.
  header.magic_number = magic;
  Append(stream, &header, sizeof header);
}

// A record whose packet bytes are `fill`, `length` of them.
void AppendRecord(std::vector<uint8_t>& stream, uint32_t length, uint8_t fill) {
  // The fill also goes into the microseconds, which lets Feed tell which record it got even when
  // there are no packet bytes.
  const PcapRecordHeader record = MakePcapRecordHeader(1000u + fill, fill, length, length);
  Append(stream, &record, sizeof record);
  stream.insert(stream.end(), length, fill);
}

// What Feed noted of one whole record: `intact` means that its time stamp, both its lengths and
// each packet byte agreed.
struct Seen {
  uint32_t length;
  uint8_t fill;
  bool intact;
};

// Feeds the stream in pieces of at most `piece` bytes; the records seen.
std::vector<Seen> Feed(RelayRecords& records, const std::vector<uint8_t>& stream, size_t piece,
                       bool* broken) {
  std::vector<Seen> seen;
  *broken = false;
  for (size_t at = 0; at < stream.size() && !*broken; at += piece) {
    const uint8_t* input = stream.data() + at;
    size_t left = std::min(piece, stream.size() - at);
    // One piece can finish several records, so it is offered again until it is used up. With
    // nothing left no further call is made, so the stream's last record must be reported by the
    // call that takes its last byte.
    while (left > 0) {
      const RecordStep step = TakeRelayBytes(records, &input, &left);
      if (step == kRecordNeedMore) break;
      if (step == kRecordBroken) {
        *broken = true;
        break;
      }
      const uint32_t length = records.record.incl_len;
      // An empty record has no packet byte to read, so its fill comes from the time stamp.
      const uint8_t fill = length > 0 ? records.packet[0] : uint8_t(records.record.ts_usec);
      bool intact = records.record.ts_usec == fill && records.record.orig_len == length;
      for (uint32_t i = 0; i < length; ++i) intact = intact && records.packet[i] == fill;
      seen.push_back({length, fill, intact});
    }
  }
  return seen;
}

TEST(RelayRecords, EverySplitGivesTheSameWholeRecords) {
  std::vector<uint8_t> stream;
  AppendHeader(stream);
  // Covers an empty record between others and the longest accepted packet, 65575 bytes;
  // ForeignStreamsAreRefused uses one byte more.
  const uint32_t lengths[] = {28, 0, 40, 1, 65535 + 40, 29};
  uint8_t fill = 1;
  for (uint32_t length : lengths) AppendRecord(stream, length, fill++);
  // Pieces of 1 and 3 cut inside header fields, 16 is exactly a record header and 17 one byte
  // more, 4096 spreads the longest record over many pieces, and the last size hands over
  // everything at once.
  for (size_t piece : {size_t(1), size_t(3), size_t(16), size_t(17), size_t(4096), stream.size()}) {
    static RelayRecords records;
    // The static object keeps its state from one piece size to the next, so each pass has to start
    // with a reset.
    ResetRelayRecords(records);
    bool broken;
    const std::vector<Seen> seen = Feed(records, stream, piece, &broken);
    EXPECT_FALSE(broken) << "pieces of " << piece;
    ASSERT_EQ(seen.size(), 6u) << "pieces of " << piece;
    for (size_t i = 0; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].length, lengths[i]) << "record " << i << ", pieces of " << piece;
      EXPECT_EQ(seen[i].fill, i + 1) << "record " << i << ", pieces of " << piece;
      EXPECT_TRUE(seen[i].intact) << "record " << i << ", pieces of " << piece;
    }
  }
}

// The relay died mid-record; its successor's stream starts afresh.
TEST(RelayRecords, TornRecordIsDroppedAndTheNextStreamStartsClean) {
  std::vector<uint8_t> first;
  AppendHeader(first);
  AppendRecord(first, 100, 1);
  AppendRecord(first, 100, 2);
  // The second record takes 16 + 100 bytes; without the last 30 its header is whole but only 70
  // packet bytes are there.
  first.resize(first.size() - 30);
  std::vector<uint8_t> second;
  AppendHeader(second);
  AppendRecord(second, 50, 3);
  static RelayRecords records;
  ResetRelayRecords(records);
  bool broken;
  std::vector<Seen> seen = Feed(records, first, 7, &broken);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].fill, 1);
  // Without this the next stream's global header would be taken for the torn packet's missing 30
  // bytes.
  ResetRelayRecords(records);
  seen = Feed(records, second, 7, &broken);
  EXPECT_FALSE(broken);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].length, 50u);
  EXPECT_EQ(seen[0].fill, 3);
  EXPECT_TRUE(seen[0].intact);
}

TEST(RelayRecords, ForeignStreamsAreRefused) {
  struct Case {
    const char* what;
    uint32_t magic;
    uint32_t network;
    uint32_t length;
  };
  // Each case departs from a good stream in one respect only, so a refusal can be put down to that
  // one.
  const Case cases[] = {
      {"other byte order", 0xD4C3B2A1, 101, 10},
      {"nanosecond pcap", 0xA1B23C4D, 101, 10},
      {"Ethernet link type", 0xA1B2C3D4, 1, 10},
      {"record longer than any packet", 0xA1B2C3D4, 101, 65535 + 41},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> stream;
    AppendHeader(stream, c.magic, c.network);
    AppendRecord(stream, c.length, 1);
    static RelayRecords records;
    ResetRelayRecords(records);
    bool broken;
    const std::vector<Seen> seen = Feed(records, stream, 5, &broken);
    EXPECT_TRUE(broken) << c.what;
    // The refusal has to come before any record is handed out, also for the overlong one, whose
    // global header is good.
    EXPECT_TRUE(seen.empty()) << c.what;
  }
}

}  // namespace
