// The packets the library puts into a lane.
#include "producer/lane_packets.h"

#include <cstring>

#include "capture/packet_headers.h"
#include "formats/byte_order.h"
#include "producer/slot_header.h"

constexpr uint32_t kLargestPacket = 65535;
constexpr uint32_t kIpv6HeaderBytes = 40;

bool IsWholeIpPacket(const void* bytes, uint32_t length) {
  if (length == 0 || length > kLargestPacket || bytes == nullptr) return false;
  const uint8_t* packet = static_cast<const uint8_t*>(bytes);
  const uint8_t version = packet[0] >> 4;
  if (version == 4) {
    const uint32_t header_bytes = (packet[0] & 0x0Fu) * 4;
    return length >= sizeof(Ipv4Header) && header_bytes >= sizeof(Ipv4Header) &&
           header_bytes <= length && ReadNetwork16(packet + 2) == length;
  }
  if (version == 6) {
    return length >= kIpv6HeaderBytes && kIpv6HeaderBytes + ReadNetwork16(packet + 4) == length;
  }
  return false;
}

uint32_t BuiltPacketLength(const BrellowinPacket& packet) {
  const uint32_t transport =
      packet.protocol == BRELLOWIN_TCP ? uint32_t(sizeof(TcpHeader)) : uint32_t(sizeof(UdpHeader));
  return uint32_t(sizeof(Ipv4Header)) + transport + packet.payload_length;
}

void BuildPacket(const BrellowinPacket& packet, uint32_t sequence, uint32_t acknowledgment,
                 uint8_t* out) {
  const uint8_t* payload = static_cast<const uint8_t*>(packet.payload);
  // The node is no part of the headers.
  PacketHeaders headers = BuildPacketHeaders(SlotHeaderOf(0, packet), payload, packet.payload_length);
  if (packet.protocol == BRELLOWIN_TCP) {
    TcpHeader& tcp = headers.transport.tcp;
    // The relay's header has zeros where these go: their words are added to
    // its checksum's sum (RFC 1624) instead of summing the payload again.
    tcp.sequence_number = HostToNetwork32(sequence);
    tcp.acknowledgment_number = HostToNetwork32(acknowledgment);
    tcp.flags = packet.payload_length > 0 ? kTcpFlagPush | kTcpFlagAck : kTcpFlagAck;
    const uint8_t flags_word[2] = {0, tcp.flags};
    uint16_t stored_flags;
    std::memcpy(&stored_flags, flags_word, 2);
    tcp.checksum = InternetChecksum(&tcp.sequence_number, 8, nullptr, 0,
                                    uint32_t(uint16_t(~tcp.checksum)) + stored_flags);
  }
  std::memcpy(out, &headers.ipv4, sizeof headers.ipv4);
  std::memcpy(out + sizeof headers.ipv4, &headers.transport, headers.transport_length);
  if (packet.payload_length > 0) {
    std::memcpy(out + sizeof headers.ipv4 + headers.transport_length, payload,
                packet.payload_length);
  }
}
