// What the ns-3 bridge takes from one IPv4 packet as ns-3 carried it: the
// addresses, ports and transport payload the relay needs, or why the packet
// can't be shown. Pure byte parsing, so that it is tested without ns-3.
#ifndef BRELLOWIN_NS3_IPV4_PACKET_H
#define BRELLOWIN_NS3_IPV4_PACKET_H

#include <cstddef>
#include <cstdint>

enum class Ipv4PacketKind {
  kUdp,
  kTcp,
  kOtherProtocol,  // ICMP, IGMP and any other transport: the relay shows UDP and TCP only
  kFragment,       // a piece of a fragmented datagram: its transport header is not whole
  kMalformed,      // shorter than its headers say, or not IPv4
};

struct Ipv4PacketView {
  Ipv4PacketKind kind;
  uint32_t src_addr;  // host order: 0x0A000001 is 10.0.0.1
  uint32_t dst_addr;
  uint16_t src_port;
  uint16_t dst_port;
  uint8_t protocol;        // the IPv4 protocol number
  const uint8_t* payload;  // the transport payload, within the parsed bytes
  size_t payload_length;
};

// Parses the bytes of one packet that begins with its IPv4 header. Bytes
// past the IPv4 total length (link padding) are not payload.
Ipv4PacketView ParseIpv4Packet(const uint8_t* bytes, size_t length);

#endif  // BRELLOWIN_NS3_IPV4_PACKET_H
