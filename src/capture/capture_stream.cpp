// The capture stream: the pcap global header once per client, then one
// record per forwarded slot, every byte through PipeWrite and nothing
// buffered, so each packet reaches the client as soon as it is drained.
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

  // All four writes are attempted; after a failure the rest fail silently.
  bool delivered = PipeWrite(&record, sizeof record);
  delivered &= PipeWrite(&headers.ipv4, sizeof headers.ipv4);
  delivered &= PipeWrite(&headers.transport, headers.transport_length);
  delivered &= PipeWrite(payload, n);
  return delivered;
}
