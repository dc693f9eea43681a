// Cuts a relay's capture stream into whole records. The stream is the
// relay's pcap global header followed by records; the header is checked and
// dropped (the extcap writes its own), and a record is handed on only once
// all of it has arrived, so a relay that dies mid-record costs that record
// and never a torn one.
#pragma once

#include <cstddef>
#include <cstdint>

#include "formats/pcap_format.h"

// The longest record a relay writes: a TCP packet of 65,535 payload bytes.
constexpr uint32_t kLongestPacket = 65535 + 40;

struct RelayRecords {
  uint32_t header_have;  // bytes of the global header taken so far
  PcapGlobalHeader header;
  uint32_t record_have;  // bytes of the present record taken so far
  PcapRecordHeader record;
  uint8_t packet[kLongestPacket];
};

enum RecordStep {
  kRecordNeedMore,  // all input taken, no whole record yet
  kRecordWhole,     // record and packet hold a whole record
  kRecordBroken,    // not a relay's stream: drop the connection
};

// A fresh stream, as from a newly connected relay.
void ResetRelayRecords(RelayRecords& records);

// Takes bytes from *input (advancing it and *left) until a record is whole.
RecordStep TakeRelayBytes(RelayRecords& records, const uint8_t** input, size_t* left);
