// The capture stream: a classic libpcap capture with link type 101 (raw IP),
// written live through the pipe, one record per forwarded slot; the records
// of one scan go out together.
#pragma once

#include <cstddef>
#include <cstdint>

#include "capture/packet_headers.h"
#include "platform/platform.h"
#include "slot_area/slot_area.h"

// Host byte order; readers tell it from the magic number.
struct PcapGlobalHeader {
  uint32_t magic_number;   // 0xA1B2C3D4
  uint16_t version_major;  // 2
  uint16_t version_minor;  // 4
  int32_t thiszone;        // 0
  uint32_t sigfigs;        // 0
  uint32_t snaplen;        // 65,535
  uint32_t network;        // 101, raw IP
};

struct PcapRecordHeader {
  uint32_t ts_sec;    // low 32 bits of the relay's clock when the record is built
  uint32_t ts_usec;   // the slot's time_fraction, unchanged
  uint32_t incl_len;  // packet length
  uint32_t orig_len;  // the same
};

static_assert(sizeof(PcapGlobalHeader) == 24, "PcapGlobalHeader");
static_assert(offsetof(PcapGlobalHeader, version_major) == 4, "version_major");
static_assert(offsetof(PcapGlobalHeader, version_minor) == 6, "version_minor");
static_assert(offsetof(PcapGlobalHeader, thiszone) == 8, "thiszone");
static_assert(offsetof(PcapGlobalHeader, sigfigs) == 12, "sigfigs");
static_assert(offsetof(PcapGlobalHeader, snaplen) == 16, "snaplen");
static_assert(offsetof(PcapGlobalHeader, network) == 20, "network");
static_assert(sizeof(PcapRecordHeader) == 16, "PcapRecordHeader");
static_assert(offsetof(PcapRecordHeader, ts_usec) == 4, "ts_usec");
static_assert(offsetof(PcapRecordHeader, incl_len) == 8, "incl_len");
static_assert(offsetof(PcapRecordHeader, orig_len) == 12, "orig_len");

// A record laid out whole in memory, as the client reads it: the headers,
// then the payload. The relay drains a slot's payload straight to
// `record + RecordHeadersLength(protocol)`, then builds the headers in front.
constexpr uint32_t kMaxRecordBytes = 16 + 20 + 20 + kMaxPayload;
inline uint32_t RecordHeadersLength(int32_t protocol) { return protocol == 1 ? 56u : 44u; }
// Reads the clock, builds the headers (checksums over the n payload bytes
// that follow them) and returns the record's length.
uint32_t BuildRecordHeaders(uint8_t* record, const SlotHeader& slot_header, uint32_t n);

// Seven writes, one per field.
void WriteGlobalHeader();

// One record for a drained slot: record header, IPv4 header, transport
// header and payload, four pieces of one PipeWritePieces (on Windows four
// messages, all attempted). True when the whole record reached a connected
// client.
bool WritePacketRecord(const SlotHeader& slot_header, const uint8_t* payload, uint32_t n);

// Records gathered for one operation of the pipe: each record's headers are
// built here when it is added, its payload stays where the caller drained it
// until the batch is written. 256 records are 1,024 pieces, as many as one
// gathered write takes on Linux.
constexpr int kBatchRecords = 256;
// A record's headers back to back, as the client reads them, so that a
// gathered write can take them as one piece of memory.
struct RecordHeaders {
  PcapRecordHeader record;
  PacketHeaders headers;
};
static_assert(offsetof(RecordHeaders, headers.ipv4) == 16, "ipv4 after the record header");
static_assert(offsetof(RecordHeaders, headers.transport) == 36, "transport after ipv4");
struct RecordBatch {
  int count;
  RecordHeaders records[kBatchRecords];
  OsBytes pieces[4 * kBatchRecords];
};

// Builds the record of a drained slot (clock read, headers, checksums) and
// adds it to the batch, which must not be full. `payload` must stay as it is
// until the batch is written.
void AddPacketRecord(RecordBatch* batch, const SlotHeader& slot_header, const uint8_t* payload,
                     uint32_t n);

// Writes the batch's records, in order, as one PipeWritePieces and empties
// it. Returns how many records, from the first, reached a connected client
// whole: all of them unless a write failed.
int WriteRecordBatch(RecordBatch* batch);
