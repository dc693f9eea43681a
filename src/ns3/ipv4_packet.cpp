// Parses the IPv4, UDP and TCP headers of a packet that ns-3 carried.
#include "ipv4_packet.h"

namespace {

uint16_t Read16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// Each byte is widened before its shift: as a promoted int, a first byte of 0x80 or more would
// overflow when shifted by 24.
uint32_t Read32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

constexpr uint8_t kTcpProtocol = 6;
constexpr uint8_t kUdpProtocol = 17;

}  // namespace

Ipv4PacketView ParseIpv4Packet(const uint8_t* bytes, size_t length) {
  // Starting as malformed lets every failed length check return the view as it stands; one that
  // fails in the transport header still carries protocol and addresses, with zero ports and a null
  // payload.
  Ipv4PacketView view{Ipv4PacketKind::kMalformed, 0, 0, 0, 0, 0, nullptr, 0};
  if (length < 20 || (bytes[0] >> 4) != 4) return view;
  const size_t header_length = static_cast<size_t>(bytes[0] & 0x0F) * 4;
  const size_t total_length = Read16(bytes + 2);
  // Keeps the subtraction for transport_length from wrapping and the transport bytes within the
  // buffer.
  if (header_length < 20 || total_length < header_length || total_length > length) return view;
  view.protocol = bytes[9];
  view.src_addr = Read32(bytes + 12);
  view.dst_addr = Read32(bytes + 16);
  const uint16_t flags_and_offset = Read16(bytes + 6);
  const bool more_fragments = (flags_and_offset & 0x2000) != 0;
  // Both tests are needed: a first fragment has offset 0 but the flag set, a last one the flag
  // clear but an offset.
  const bool later_fragment = (flags_and_offset & 0x1FFF) != 0;
  if (more_fragments || later_fragment) {
    view.kind = Ipv4PacketKind::kFragment;
    return view;
  }
  const uint8_t* transport = bytes + header_length;
  const size_t transport_length = total_length - header_length;
  if (view.protocol == kUdpProtocol) {
    if (transport_length < 8) return view;
    const size_t udp_length = Read16(transport + 4);
    if (udp_length < 8 || udp_length > transport_length) return view;
    view.src_port = Read16(transport);
    view.dst_port = Read16(transport + 2);
    view.payload = transport + 8;
    // A UDP length of 8 gives an empty payload, with a pointer that is not null.
    view.payload_length = udp_length - 8;
    view.kind = Ipv4PacketKind::kUdp;
    return view;
  }
  if (view.protocol == kTcpProtocol) {
    if (transport_length < 20) return view;
    // The high nibble counts 4-byte words: 0x80 gives 32, so 12 bytes of options are skipped.
    const size_t tcp_header_length = static_cast<size_t>(transport[12] >> 4) * 4;
    if (tcp_header_length < 20 || tcp_header_length > transport_length) return view;
    view.src_port = Read16(transport);
    view.dst_port = Read16(transport + 2);
    view.payload = transport + tcp_header_length;
    view.payload_length = transport_length - tcp_header_length;
    view.kind = Ipv4PacketKind::kTcp;
    return view;
  }
  view.kind = Ipv4PacketKind::kOtherProtocol;
  return view;
}
