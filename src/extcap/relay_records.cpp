// Whole records out of a relay's capture stream.
#include "extcap/relay_records.h"

#include <cstring>

void ResetRelayRecords(RelayRecords& records) {
  records.header_have = 0;
  records.record_have = 0;
}

// Copies up to `wanted` bytes into `to`; returns how many.
static uint32_t Take(uint8_t* to, uint32_t wanted, const uint8_t** input, size_t* left) {
  const uint32_t count = *left < wanted ? uint32_t(*left) : wanted;
  std::memcpy(to, *input, count);
  *input += count;
  *left -= count;
  return count;
}

RecordStep TakeRelayBytes(RelayRecords& records, const uint8_t** input, size_t* left) {
  constexpr uint32_t kHeaderSize = sizeof(PcapGlobalHeader);
  constexpr uint32_t kRecordHeaderSize = sizeof(PcapRecordHeader);
  if (records.header_have < kHeaderSize) {
    records.header_have += Take(reinterpret_cast<uint8_t*>(&records.header) + records.header_have,
                                kHeaderSize - records.header_have, input, left);
    if (records.header_have < kHeaderSize) return kRecordNeedMore;
    // The relay runs on this machine: its stream is in this host's byte order.
    if (!IsRawIpPcapHeader(records.header)) {
      return kRecordBroken;
    }
  }
  // A new record starts once the previous whole one was handed on.
  if (records.record_have >= kRecordHeaderSize &&
      records.record_have == kRecordHeaderSize + records.record.incl_len) {
    records.record_have = 0;
  }
  if (records.record_have < kRecordHeaderSize) {
    records.record_have += Take(reinterpret_cast<uint8_t*>(&records.record) + records.record_have,
                                kRecordHeaderSize - records.record_have, input, left);
    if (records.record_have < kRecordHeaderSize) return kRecordNeedMore;
    if (records.record.incl_len > kLongestPacket) return kRecordBroken;
  }
  const uint32_t packet_have = records.record_have - kRecordHeaderSize;
  records.record_have +=
      Take(records.packet + packet_have, records.record.incl_len - packet_have, input, left);
  if (records.record_have < kRecordHeaderSize + records.record.incl_len) return kRecordNeedMore;
  return kRecordWhole;
}
