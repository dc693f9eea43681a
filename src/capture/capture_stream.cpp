// The capture stream: the pcap global header once per client, then one
// record per forwarded slot, every byte through PipeWrite or PipeWritePieces
// and nothing buffered, so each packet reaches the client as soon as it is
// drained.
#include "capture/capture_stream.h"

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

bool WritePacketRecord(const SlotHeader& slot_header, const uint8_t* payload, uint32_t n) {
  PcapRecordHeader record;
  record.ts_sec = uint32_t(OsCalendarSeconds());
  record.ts_usec = slot_header.time_fraction;
  const PacketHeaders headers = BuildPacketHeaders(slot_header, payload, n);
  record.incl_len = headers.packet_length;
  record.orig_len = headers.packet_length;

  // The four pieces straight from where they were built or drained, in one
  // operation: a single gathered write on Linux (a write per piece costs a
  // system call and a client wake-up each), four messages on Windows.
  const OsBytes pieces[4] = {{&record, sizeof record},
                             {&headers.ipv4, sizeof headers.ipv4},
                             {&headers.transport, headers.transport_length},
                             {payload, n}};
  return PipeWritePieces(pieces, 4);
}
