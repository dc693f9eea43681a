// Frame parsing for the injector's replay. Only what was captured is read:
// every length field is checked against the captured bytes first.
#include "inject/capture_packet.h"

#include "formats/byte_order.h"
#include "formats/ipv4_numbers.h"

namespace {

// Takes a captured frame apart from the outside in, down to its TCP or UDP payload.
// FindNetworkLayer steps over the link header, then ParseFrame checks the IPv4 and transport
// headers and returns a verdict at the first check that fails. The result's payload points into
// the frame, not to a copy, so the frame must outlive it.
constexpr uint16_t kEtherTypeVlan = 0x8100;
constexpr uint16_t kEtherTypeQinQ = 0x88A8;
constexpr uint16_t kEtherTypeVlanOld = 0x9100;

// Where the network-layer packet starts, and its EtherType (0 for raw IP,
// where the version nibble tells).
struct NetworkStart {
  FrameVerdict verdict;
  uint32_t offset;
  uint16_t ether_type;
};

NetworkStart FindNetworkLayer(int link_type, const uint8_t* frame, uint32_t length) {
  switch (link_type) {
    case kLinkEthernet: {
      // The EtherType follows two 6-byte addresses. Each VLAN tag moves it 4 bytes on: untagged,
      // the packet starts at 14; with one tag, the type is read at 16 and the packet starts at 18.
      uint32_t offset = 12;
      if (length < offset + 2) return {kFrameTruncated, 0, 0};
      uint16_t type = ReadNetwork16(frame + offset);
      while (type == kEtherTypeVlan || type == kEtherTypeQinQ || type == kEtherTypeVlanOld) {
        offset += 4;
        if (length < offset + 2) return {kFrameTruncated, 0, 0};
        type = ReadNetwork16(frame + offset);
      }
      return {kFrameCarried, offset + 2, type};
    }
    case kLinkLinuxCooked:
      if (length < 16) return {kFrameTruncated, 0, 0};
      // This header ends with the protocol field, while the second version's 20-byte header begins
      // with it.
      return {kFrameCarried, 16, ReadNetwork16(frame + 14)};
    case kLinkLinuxCooked2:
      if (length < 20) return {kFrameTruncated, 0, 0};
      return {kFrameCarried, 20, ReadNetwork16(frame)};
    // Any link type not named above lands here, so callers need IsCarriedLinkType to rule out
    // foreign ones first.
    default:  // raw IP
      return {kFrameCarried, 0, kEtherTypeIpv4};
  }
}

}  // namespace

bool IsCarriedLinkType(int link_type) {
  return link_type == kLinkEthernet || link_type == kLinkRaw || link_type == kLinkRawDlt ||
         link_type == kLinkRawDltOpenBsd || link_type == kLinkLinuxCooked ||
         link_type == kLinkLinuxCooked2;
}

FrameVerdict ParseFrame(int link_type, const uint8_t* frame, uint32_t length,
                        CarriedPacket* packet) {
  const NetworkStart start = FindNetworkLayer(link_type, frame, length);
  if (start.verdict != kFrameCarried) return start.verdict;
  if (start.ether_type != kEtherTypeIpv4) return kFrameNotIpv4;

  const uint8_t* ip = frame + start.offset;
  // Cannot wrap: a carried verdict means the frame reaches at least to offset. It can be 0, which
  // the next check catches before ip[0] is read.
  const uint32_t captured = length - start.offset;
  if (captured < 1) return kFrameTruncated;
  if (ip[0] >> 4 != 4) return kFrameNotIpv4;
  if (captured < 20) return kFrameTruncated;
  // The low nibble counts 32-bit words: 0x45 gives 5 * 4 = 20 bytes, 0x46 gives 24 with options.
  const uint32_t header_length = (ip[0] & 0x0Fu) * 4;
  const uint32_t total_length = ReadNetwork16(ip + 2);
  // Ethernet pads short packets, so bytes past total_length are not the
  // packet's; fewer bytes than total_length means the capture cut it.
  if (header_length < 20 || total_length < header_length || total_length > captured) {
    return kFrameTruncated;
  }
  const uint16_t flags_and_offset = ReadNetwork16(ip + 6);
  const bool more_fragments = (flags_and_offset & 0x2000) != 0;
  // A first fragment has only the more-fragments bit and a last one only an offset, so both are
  // tested. The don't-fragment bit, 0x4000, passes.
  if (more_fragments || (flags_and_offset & 0x1FFF) != 0) return kFrameFragment;
  const uint8_t protocol = ip[9];
  if (protocol != kIpProtocolTcp && protocol != kIpProtocolUdp) return kFrameNotTcpOrUdp;

  const uint8_t* transport = ip + header_length;
  const uint32_t transport_length = total_length - header_length;
  uint32_t transport_header;
  uint32_t payload_length;
  if (protocol == kIpProtocolTcp) {
    if (transport_length < 20) return kFrameTruncated;
    // The high nibble counts 32-bit words too: 0x80 gives 32 bytes, so 40 transport bytes leave a
    // payload of 8.
    transport_header = (transport[12] >> 4) * 4u;  // options included
    if (transport_header < 20 || transport_header > transport_length) return kFrameTruncated;
    payload_length = transport_length - transport_header;
  } else {
    if (transport_length < 8) return kFrameTruncated;
    transport_header = 8;
    // UDP's length includes its own 8-byte header and may be less than IP leaves room for: 12
    // within 20 transport bytes gives a payload of 4.
    const uint32_t udp_length = ReadNetwork16(transport + 4);
    if (udp_length < 8 || udp_length > transport_length) return kFrameTruncated;
    payload_length = udp_length - 8;
  }

  // Written only after every check has passed, so other verdicts leave *packet untouched.
  // Addresses and ports are host values; a payload length of 0, as in a bare TCP acknowledgement,
  // is still carried.
  packet->src_addr = ReadNetwork32(ip + 12);
  packet->dst_addr = ReadNetwork32(ip + 16);
  packet->src_port = ReadNetwork16(transport);
  packet->dst_port = ReadNetwork16(transport + 2);
  packet->tcp = protocol == kIpProtocolTcp;
  packet->payload = transport + transport_header;
  packet->payload_length = payload_length;
  return kFrameCarried;
}
