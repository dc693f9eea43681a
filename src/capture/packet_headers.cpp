// Packet synthesis: the IPv4 header and the TCP or UDP header, with their
// checksums, that wrap a slot's payload into one raw IPv4 packet.
//
// Checksums are summed over 16-bit words exactly as they lie in memory (host
// order). The one's-complement sum does not depend on byte order, so the
// result can be stored into a header field as it is; every partial sum given
// to InternetChecksum, the pseudo-headers included, is formed from values in
// that same stored (network-order) representation.
#include "capture/packet_headers.h"

#include <cstring>

#include "formats/byte_order.h"
#include "formats/ipv4_numbers.h"

namespace {

constexpr uint8_t kVersionAndLength = 0x45;
constexpr uint8_t kTimeToLive = 128;
constexpr uint8_t kTcpDataOffset = 0x50;
constexpr uint16_t kTcpWindow = 64240;
constexpr int32_t kSlotProtocolTcp = 1;

// Adds a buffer's 16-bit words to `sum`. Eight bytes are taken at a time and
// added as two 32-bit halves: since 2^16 = 1 modulo 0xFFFF, a 32-bit half is
// congruent to the sum of its two words, and the folding at the end keeps
// the result identical to a word-by-word sum. The 64-bit accumulator cannot
// overflow for any 32-bit length.
uint64_t AddWords(uint64_t sum, const uint8_t* bytes, uint32_t length) {
  uint64_t sum_b = 0;
  while (length >= 16) {
    uint64_t a, b;
    std::memcpy(&a, bytes, 8);
    std::memcpy(&b, bytes + 8, 8);
    sum += (a & 0xFFFFFFFFu) + (a >> 32);
    sum_b += (b & 0xFFFFFFFFu) + (b >> 32);
    bytes += 16;
    length -= 16;
  }
  sum += sum_b;
  while (length >= 2) {
    uint16_t word;
    std::memcpy(&word, bytes, 2);
    sum += word;
    bytes += 2;
    length -= 2;
  }
  if (length == 1) {
    // The odd byte keeps its place in a zero-padded word.
    const uint8_t last[2] = {bytes[0], 0};
    uint16_t word;
    std::memcpy(&word, last, 2);
    sum += word;
  }
  return sum;
}

uint16_t AddressHalf(uint32_t stored_address, int half) {
  uint16_t halves[2];
  std::memcpy(halves, &stored_address, 4);
  return halves[half];
}

uint32_t PseudoHeaderSum(const Ipv4Header* ipv4, uint16_t stored_length) {
  return uint32_t(AddressHalf(ipv4->src_addr, 0)) + AddressHalf(ipv4->src_addr, 1) +
         AddressHalf(ipv4->dst_addr, 0) + AddressHalf(ipv4->dst_addr, 1) +
         HostToNetwork16(ipv4->protocol) + stored_length;
}

void SetUdpChecksum(const Ipv4Header* ipv4, UdpHeader* udp, const uint8_t* payload,
                    uint32_t payload_length) {
  udp->checksum = 0;
  const uint16_t sum = InternetChecksum(udp, sizeof(UdpHeader), payload, payload_length,
                                        PseudoHeaderSum(ipv4, udp->length));
  // In UDP a zero checksum means "none", so a computed zero goes out as its
  // one's-complement twin.
  udp->checksum = sum == 0 ? uint16_t(0xFFFF) : sum;
}

}  // namespace

uint16_t InternetChecksum(const void* header, uint32_t header_length, const void* payload,
                          uint32_t payload_length, uint32_t initial_sum) {
  uint64_t sum = initial_sum;
  sum = AddWords(sum, static_cast<const uint8_t*>(header), header_length);
  if (payload_length != 0) {
    sum = AddWords(sum, static_cast<const uint8_t*>(payload), payload_length);
  }
  while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
  return uint16_t(~sum);
}

void SetIpv4Checksum(Ipv4Header* ipv4) {
  ipv4->checksum = 0;
  // The headers built here carry no options: the length nibble is 5, the
  // 20 bytes of the record.
  ipv4->checksum = InternetChecksum(ipv4, sizeof(Ipv4Header), nullptr, 0, 0);
}

void SetTcpChecksum(const Ipv4Header* ipv4, TcpHeader* tcp, const uint8_t* payload,
                    uint32_t payload_length) {
  const uint32_t ipv4_header_length = (ipv4->version_and_length & 0x0Fu) * 4;
  const uint16_t tcp_length = uint16_t(NetworkToHost16(ipv4->total_length) - ipv4_header_length);
  tcp->checksum = 0;
  tcp->checksum = InternetChecksum(tcp, sizeof(TcpHeader), payload, payload_length,
                                   PseudoHeaderSum(ipv4, HostToNetwork16(tcp_length)));
}

// The IPv4 fields that depend on the transport, then its checksum: it is
// always computed before the transport's, which reads the finished header.
static void FinishIpv4(PacketHeaders* headers, uint8_t protocol, uint32_t transport_length,
                       uint32_t payload_length) {
  headers->ipv4.protocol = protocol;
  headers->transport_length = transport_length;
  headers->packet_length = payload_length + sizeof(Ipv4Header) + transport_length;
  headers->ipv4.total_length = HostToNetwork16(uint16_t(headers->packet_length));
  SetIpv4Checksum(&headers->ipv4);
}

PacketHeaders BuildPacketHeaders(const SlotHeader& slot_header, const uint8_t* payload,
                                 uint32_t payload_length) {
  PacketHeaders headers;
  std::memset(&headers, 0, sizeof headers);
  Ipv4Header& ipv4 = headers.ipv4;
  ipv4.version_and_length = kVersionAndLength;
  ipv4.type_of_service = 0;
  ipv4.identification = 0;
  ipv4.flags_and_offset = 0;
  ipv4.time_to_live = kTimeToLive;
  ipv4.src_addr = HostToNetwork32(slot_header.src_addr);
  ipv4.dst_addr = HostToNetwork32(slot_header.dst_addr);
  // Only the low 16 bits of a slot's ports are used.
  const uint16_t src_port = HostToNetwork16(uint16_t(slot_header.src_port));
  const uint16_t dst_port = HostToNetwork16(uint16_t(slot_header.dst_port));

  if (slot_header.protocol == kSlotProtocolTcp) {
    TcpHeader& tcp = headers.transport.tcp;
    tcp.src_port = src_port;
    tcp.dst_port = dst_port;
    tcp.sequence_number = 0;
    tcp.acknowledgment_number = 0;
    tcp.data_offset = kTcpDataOffset;
    tcp.flags = 0;
    tcp.window = HostToNetwork16(kTcpWindow);
    tcp.checksum = 0;
    tcp.urgent_pointer = 0;
    FinishIpv4(&headers, kIpProtocolTcp, sizeof(TcpHeader), payload_length);
    SetTcpChecksum(&ipv4, &tcp, payload, payload_length);
  } else {
    UdpHeader& udp = headers.transport.udp;
    udp.src_port = src_port;
    udp.dst_port = dst_port;
    udp.length = HostToNetwork16(uint16_t(payload_length + sizeof(UdpHeader)));
    FinishIpv4(&headers, kIpProtocolUdp, sizeof(UdpHeader), payload_length);
    SetUdpChecksum(&ipv4, &udp, payload, payload_length);
  }
  return headers;
}
