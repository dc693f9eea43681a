// Network byte order, in one place. Header fields of Ipv4Header, TcpHeader
// and UdpHeader hold network-order values; everything else, the pcap and
// pcapng records included, is host order.
#pragma once

#include <cstdint>
#include <cstring>

// Built from bytes, so they are right on hosts of either byte order.
inline uint16_t HostToNetwork16(uint16_t value) {
  const uint8_t bytes[2] = {uint8_t(value >> 8), uint8_t(value)};
  uint16_t stored;
  std::memcpy(&stored, bytes, 2);
  return stored;
}

inline uint32_t HostToNetwork32(uint32_t value) {
  const uint8_t bytes[4] = {uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8),
                            uint8_t(value)};
  uint32_t stored;
  std::memcpy(&stored, bytes, 4);
  return stored;
}

// The network-order values at `bytes`, as host values.
inline uint16_t ReadNetwork16(const uint8_t* bytes) { return uint16_t(bytes[0] << 8 | bytes[1]); }

inline uint32_t ReadNetwork32(const uint8_t* bytes) {
  return uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
}

inline uint16_t NetworkToHost16(uint16_t stored) {
  uint8_t bytes[2];
  std::memcpy(bytes, &stored, 2);
  return ReadNetwork16(bytes);
}
