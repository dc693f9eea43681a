// The capture stream: the pcap global header once per client, then one
// record per forwarded slot, every byte through PipeWrite or PipeWritePieces
// straight from where it was built or drained. The records of one scan may
// go out together, in a batch written before the scan ends.
#include "capture/capture_stream.h"

#include <cstring>

#include "capture/packet_headers.h"
#include "capture/pipe_connection.h"
#include "platform/platform.h"

void WriteGlobalHeader() {
  const PcapGlobalHeader header = {0xA1B2C3D4u, 2, 4, 0, 0, 65535, 101};
  PipeWrite(&header.magic_number, sizeof header.magic_number);
  PipeWrite(&header.version_major, sizeof header.version_major);
  PipeWrite(&header.version_minor, sizeof header.version_minor);
  PipeWrite(&header.thiszone, sizeof header.thiszone);
  PipeWrite(&header.sigfigs, sizeof header.sigfigs);
  PipeWrite(&header.snaplen, sizeof header.snaplen);
  PipeWrite(&header.network, sizeof header.network);
}

// The record of one drained slot as four pieces, straight from where they
// were built or drained.
static void BuildRecord(const SlotHeader& slot_header, const uint8_t* payload, uint32_t n,
                        PcapRecordHeader* record, PacketHeaders* headers, OsBytes* pieces) {
  record->ts_sec = uint32_t(OsCalendarSeconds());
  record->ts_usec = slot_header.time_fraction;
  *headers = BuildPacketHeaders(slot_header, payload, n);
  record->incl_len = headers->packet_length;
  record->orig_len = headers->packet_length;
  pieces[0] = OsBytes{record, sizeof *record};
  pieces[1] = OsBytes{&headers->ipv4, sizeof headers->ipv4};
  pieces[2] = OsBytes{&headers->transport, headers->transport_length};
  pieces[3] = OsBytes{payload, n};
}

bool WritePacketRecord(const SlotHeader& slot_header, const uint8_t* payload, uint32_t n) {
  PcapRecordHeader record;
  PacketHeaders headers;
  OsBytes pieces[4];
  BuildRecord(slot_header, payload, n, &record, &headers, pieces);
  // One operation: a single gathered write on Linux (a write per piece
  // costs a system call and a client wake-up each), four messages on Windows.
  return PipeWritePieces(pieces, 4);
}

void AddPacketRecord(RecordBatch* batch, const SlotHeader& slot_header, const uint8_t* payload,
                     uint32_t n) {
  const int at = batch->count++;
  BuildRecord(slot_header, payload, n, &batch->records[at].record, &batch->records[at].headers,
              &batch->pieces[4 * at]);
}

int WriteRecordBatch(RecordBatch* batch) {
  const int count = batch->count;
  batch->count = 0;
  if (count == 0) return 0;
  uint64_t written = 0;
  if (PipeWritePieces(batch->pieces, 4 * count, &written)) return count;
  // Whole records up to the first that the client did not get entirely.
  int whole = 0;
  for (uint64_t end = 0; whole < count; ++whole) {
    for (int piece = 0; piece < 4; ++piece) end += batch->pieces[4 * whole + piece].length;
    if (end > written) break;
  }
  return whole;
}

uint32_t BuildRecordHeaders(uint8_t* record, const SlotHeader& slot_header, uint32_t n) {
  const uint32_t headers_length = RecordHeadersLength(slot_header.protocol);
  const PacketHeaders headers = BuildPacketHeaders(slot_header, record + headers_length, n);
  const PcapRecordHeader record_header = {uint32_t(OsCalendarSeconds()), slot_header.time_fraction,
                                          headers.packet_length, headers.packet_length};
  std::memcpy(record, &record_header, sizeof record_header);
  std::memcpy(record + 16, &headers.ipv4, sizeof headers.ipv4);
  std::memcpy(record + 36, &headers.transport, headers.transport_length);
  return 16 + headers.packet_length;
}
