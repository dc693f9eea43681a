// Test-side helpers for the packet synthesis tests: a plain byte-by-byte
// Internet checksum in network order to compare against, the bytes of a
// synthesized packet, and reproducible payloads.
#pragma once

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "capture/packet_headers.h"

typedef std::vector<uint8_t> Bytes;

// Adds `bytes` as big-endian 16-bit words, an odd last byte as the high
// byte of a zero-padded word.
inline uint32_t ReferenceAdd(uint32_t sum, const uint8_t* bytes, size_t length) {
  for (size_t i = 0; i + 1 < length; i += 2) sum += uint32_t(bytes[i] << 8 | bytes[i + 1]);
  if (length % 2 == 1) sum += uint32_t(bytes[length - 1]) << 8;
  return sum;
}

inline uint16_t ReferenceFinish(uint32_t sum) {
  while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
  return uint16_t(~sum);
}

inline uint16_t Big16(const uint8_t* bytes) { return uint16_t(bytes[0] << 8 | bytes[1]); }

template <typename T>
Bytes BytesOf(const T& value, size_t length = sizeof(T)) {
  Bytes bytes(length);
  std::memcpy(bytes.data(), &value, length);
  return bytes;
}

// IPv4 header, transport header, payload: the packet as a client sees it.
inline Bytes PacketBytes(const PacketHeaders& headers, const uint8_t* payload,
                         uint32_t payload_length) {
  Bytes packet = BytesOf(headers.ipv4);
  const Bytes transport = BytesOf(headers.transport, headers.transport_length);
  packet.insert(packet.end(), transport.begin(), transport.end());
  packet.insert(packet.end(), payload, payload + payload_length);
  return packet;
}

// The transport checksum a packet should carry, worked out from its bytes
// in network order: pseudo-header (addresses, protocol, the transport length
// as the 16-bit fields give it), transport header with a zero checksum, payload.
inline uint16_t ReferenceTransportChecksum(const Bytes& packet, uint32_t transport_length,
                                           uint32_t payload_length) {
  const uint8_t* ip = packet.data();
  uint32_t sum = ReferenceAdd(0, ip + 12, 8);
  sum += ip[9];
  const uint16_t segment_length =
      transport_length == 20 ? uint16_t(Big16(ip + 2) - 20) : Big16(ip + 24);
  sum += segment_length;
  const size_t checksum_at = transport_length == 20 ? 16 : 6;
  sum = ReferenceAdd(sum, ip + 20, checksum_at);
  sum = ReferenceAdd(sum, ip + 20 + checksum_at + 2, transport_length - checksum_at - 2);
  sum = ReferenceAdd(sum, ip + 20 + transport_length, payload_length);
  return ReferenceFinish(sum);
}

inline uint16_t ReferenceIpv4Checksum(const Bytes& packet) {
  return ReferenceFinish(ReferenceAdd(ReferenceAdd(0, packet.data(), 10), packet.data() + 12, 8));
}

// `payload_length` payload bytes and one more that must never be summed.
inline Bytes RandomPayload(uint32_t payload_length, uint32_t seed) {
  std::mt19937 random(seed);
  Bytes payload(payload_length + 1);
  for (uint8_t& byte : payload) byte = uint8_t(random());
  payload[payload_length] = 0xA7;
  return payload;
}

inline SlotHeader MakeSlotHeader(int32_t protocol, uint32_t src_addr, uint32_t src_port,
                                 uint32_t dst_addr, uint32_t dst_port) {
  SlotHeader slot;
  std::memset(&slot, 0, sizeof slot);
  slot.node = 1;
  slot.protocol = protocol;
  slot.src_addr = src_addr;
  slot.src_port = src_port;
  slot.dst_addr = dst_addr;
  slot.dst_port = dst_port;
  return slot;
}

// A payload of two bytes that makes the transport checksum of an otherwise
// identical packet compute to 0: the two bytes are the checksum that the
// same packet with a zero word carries, so the one's-complement sum becomes
// 0xFFFF.
inline Bytes PayloadWithZeroSum(const SlotHeader& slot) {
  const uint8_t zero_word[2] = {0, 0};
  const PacketHeaders headers = BuildPacketHeaders(slot, zero_word, 2);
  const uint16_t checksum =
      ReferenceTransportChecksum(PacketBytes(headers, zero_word, 2), headers.transport_length, 2);
  return Bytes{uint8_t(checksum >> 8), uint8_t(checksum), 0xA7};
}
