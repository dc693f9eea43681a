// The capture stream: a classic libpcap capture with link type 101 (raw IP),
// written live through the pipe: the global header once per client, then
// one record per forwarded slot. The formats themselves are in
// formats/pcap_format.h.
#pragma once

#include <cstdint>

#include "capture/packet_headers.h"
#include "formats/pcap_format.h"
#include "slot_area/slot_area.h"

// A record laid out whole in memory, as the client reads it: the headers,
// then the payload. The relay drains a slot's payload straight to
// `record + RecordHeadersLength(protocol)`, then builds the headers in front.
constexpr uint32_t kMaxRecordBytes =
    sizeof(PcapRecordHeader) + sizeof(Ipv4Header) + sizeof(TcpHeader) + kMaxPayload;
// 56 bytes before a TCP payload (slot protocol 1), 44 before a UDP one.
inline uint32_t RecordHeadersLength(int32_t protocol) {
  return uint32_t(sizeof(PcapRecordHeader) + sizeof(Ipv4Header) +
                  (protocol == 1 ? sizeof(TcpHeader) : sizeof(UdpHeader)));
}
// Reads the clock, builds the headers (checksums over the `payload_length`
// bytes that follow them) and returns the record's length.
uint32_t BuildRecordHeaders(uint8_t* record, const SlotHeader& slot_header,
                            uint32_t payload_length);

struct PipeState;

// The 24 bytes in one write through `pipe_state`. True when they reached a
// connected client.
bool WriteGlobalHeader(PipeState* pipe_state);
