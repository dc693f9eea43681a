// The capture stream: the pcap global header once per client, and the
// records, built in place where the relay drained the payload, every byte
// through the pipe connection's writes.
#include "capture/capture_stream.h"

#include <cstring>

#include "capture/pipe_connection.h"
#include "platform/platform.h"

bool WriteGlobalHeader(PipeState* pipe_state) {
  const PcapGlobalHeader header = MakePcapGlobalHeader();
  return PipeWrite(pipe_state, &header, sizeof header);
}

uint32_t BuildRecordHeaders(uint8_t* record, const SlotHeader& slot_header,
                            uint32_t payload_length) {
  const uint32_t headers_length = RecordHeadersLength(slot_header.protocol);
  const PacketHeaders headers =
      BuildPacketHeaders(slot_header, record + headers_length, payload_length);
  const PcapRecordHeader record_header =
      MakePcapRecordHeader(uint32_t(OsCalendarSeconds()), slot_header.time_fraction,
                           headers.packet_length, headers.packet_length);
  std::memcpy(record, &record_header, sizeof record_header);
  std::memcpy(record + sizeof record_header, &headers.ipv4, sizeof headers.ipv4);
  std::memcpy(record + sizeof record_header + sizeof headers.ipv4, &headers.transport,
              headers.transport_length);
  return uint32_t(sizeof record_header) + headers.packet_length;
}
