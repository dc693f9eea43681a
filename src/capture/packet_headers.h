// Packet synthesis: the IPv4 header and the TCP or UDP header, with valid
// checksums, that turn a slot's payload into one raw IPv4 packet. Every
// header field holds a network-order value (see formats/byte_order.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "slot_area/slot_area.h"

// Each header with its size and every field's offset, as they go on the
// wire.
struct Ipv4Header {
  uint8_t version_and_length;  // 0x45
  uint8_t type_of_service;
  uint16_t total_length;
  uint16_t identification;
  uint16_t flags_and_offset;
  uint8_t time_to_live;
  uint8_t protocol;
  uint16_t checksum;
  uint32_t src_addr;
  uint32_t dst_addr;
};
static_assert(sizeof(Ipv4Header) == 20 && offsetof(Ipv4Header, total_length) == 2 &&
                  offsetof(Ipv4Header, identification) == 4 &&
                  offsetof(Ipv4Header, flags_and_offset) == 6 &&
                  offsetof(Ipv4Header, time_to_live) == 8 && offsetof(Ipv4Header, protocol) == 9 &&
                  offsetof(Ipv4Header, checksum) == 10 && offsetof(Ipv4Header, src_addr) == 12 &&
                  offsetof(Ipv4Header, dst_addr) == 16,
              "Ipv4Header: 20 bytes, no options");

struct TcpHeader {
  uint16_t src_port;
  uint16_t dst_port;
  uint32_t sequence_number;
  uint32_t acknowledgment_number;
  uint8_t data_offset;  // 0x50
  uint8_t flags;
  uint16_t window;
  uint16_t checksum;
  uint16_t urgent_pointer;
};
static_assert(sizeof(TcpHeader) == 20 && offsetof(TcpHeader, dst_port) == 2 &&
                  offsetof(TcpHeader, sequence_number) == 4 &&
                  offsetof(TcpHeader, acknowledgment_number) == 8 &&
                  offsetof(TcpHeader, data_offset) == 12 && offsetof(TcpHeader, flags) == 13 &&
                  offsetof(TcpHeader, window) == 14 && offsetof(TcpHeader, checksum) == 16 &&
                  offsetof(TcpHeader, urgent_pointer) == 18,
              "TcpHeader: 20 bytes, no options");

struct UdpHeader {
  uint16_t src_port;
  uint16_t dst_port;
  uint16_t length;
  uint16_t checksum;
};
static_assert(sizeof(UdpHeader) == 8 && offsetof(UdpHeader, dst_port) == 2 &&
                  offsetof(UdpHeader, length) == 4 && offsetof(UdpHeader, checksum) == 6,
              "UdpHeader: 8 bytes");

union TransportHeader {
  TcpHeader tcp;
  UdpHeader udp;
};

struct PacketHeaders {
  Ipv4Header ipv4;
  TransportHeader transport;
  uint32_t transport_length;  // 20 (TCP) or 8 (UDP)
  uint32_t packet_length;     // payload length + 40 or + 28, not cut to 16 bits
};

// RFC 1071 checksum over `header` then `payload`, each an independent run
// of 16-bit words (an odd last byte is padded with a zero byte), starting
// from the partial sum `initial_sum`. The result is stored as it is.
uint16_t InternetChecksum(const void* header, uint32_t header_length, const void* payload,
                          uint32_t payload_length, uint32_t initial_sum);

void SetIpv4Checksum(Ipv4Header* ipv4);

// Takes the pseudo-header from the finished `ipv4`.
void SetTcpChecksum(const Ipv4Header* ipv4, TcpHeader* tcp, const uint8_t* payload,
                    uint32_t payload_length);

PacketHeaders BuildPacketHeaders(const SlotHeader& slot_header, const uint8_t* payload,
                                 uint32_t payload_length);
