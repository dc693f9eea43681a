// The synthetic packets of the fault tools, shared by the producer tool that
// sends them and the checks that find them in a capture. A packet is fully
// determined by (producer id, sequence number, node): its payload size, its
// transport and every payload byte, so a check can tell a whole, unchanged
// packet from a torn or foreign one and knows the size of packets it never
// saw.
//
// Payload: bytes 0..7 the sequence number (big-endian), bytes 8..9 the
// producer id (big-endian), then a pattern of both.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

constexpr uint32_t kPayloadPrefix = 10;

enum SizeMix {
  kSizesSmall,  // 10..137 bytes
  kSizesMixed,  // mostly small; one in 16 between 4097 and 8192, more than a pipe writes atomically
};

inline bool ParseSizeMix(const std::string& text, SizeMix* mix) {
  if (text == "small") {
    *mix = kSizesSmall;
  } else if (text == "mixed") {
    *mix = kSizesMixed;
  } else {
    return false;
  }
  return true;
}

inline uint64_t MixBits(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

inline uint32_t PayloadSize(SizeMix mix, uint16_t producer, uint64_t seq) {
  const uint64_t h = MixBits(seq * 65537u + producer);
  if (mix == kSizesMixed && (h & 15) == 0) return 4097 + uint32_t((h >> 8) % 4096);
  return kPayloadPrefix + uint32_t((h >> 8) % 128);
}

// 1 (TCP) for odd sequence numbers, 17 (UDP) for even ones.
inline int32_t PacketProtocol(uint64_t seq) { return (seq & 1) != 0 ? 1 : 17; }

// What a record of the packet takes in the capture stream: record header,
// IPv4 header, transport header, payload.
inline uint64_t RecordSize(SizeMix mix, uint16_t producer, uint64_t seq) {
  return 16 + 20 + (PacketProtocol(seq) == 1 ? 20 : 8) + PayloadSize(mix, producer, seq);
}

// 10.<producer low byte>.<node>.1 to 10.<producer low byte>.<node>.2.
inline uint32_t PacketSource(uint16_t producer, uint8_t node) {
  return 0x0A000001u | uint32_t(producer & 0xFF) << 16 | uint32_t(node) << 8;
}
inline uint32_t PacketDestination(uint16_t producer, uint8_t node) {
  return PacketSource(producer, node) + 1;
}
inline uint16_t PacketSourcePort(uint16_t producer) { return uint16_t(10000 + producer); }
inline uint16_t PacketDestinationPort(uint8_t node) { return uint16_t(20000 + node); }
inline uint16_t PacketTimeFraction(uint64_t seq) { return uint16_t(seq & 0xFFFF); }

inline uint8_t PatternByte(uint16_t producer, uint64_t seq, uint32_t at) {
  return uint8_t(MixBits(seq ^ (uint64_t(producer) << 48)) >> ((at % 8) * 8)) ^ uint8_t(at / 8);
}

// `length` >= kPayloadPrefix.
inline void FillPayload(uint8_t* out, uint32_t length, uint16_t producer, uint64_t seq) {
  for (int i = 0; i < 8; ++i) out[i] = uint8_t(seq >> (56 - 8 * i));
  out[8] = uint8_t(producer >> 8);
  out[9] = uint8_t(producer);
  for (uint32_t at = kPayloadPrefix; at < length; ++at) out[at] = PatternByte(producer, seq, at);
}

// Reads the prefix of a payload; false when it is too short to hold one.
inline bool ReadPayloadPrefix(const uint8_t* payload, uint32_t length, uint16_t* producer,
                              uint64_t* seq) {
  if (length < kPayloadPrefix) return false;
  uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = value << 8 | payload[i];
  *seq = value;
  *producer = uint16_t(payload[8] << 8 | payload[9]);
  return true;
}

// True when the payload is exactly the one the producer sent as `seq`.
inline bool IsIntactPayload(const uint8_t* payload, uint32_t length, SizeMix mix, uint16_t producer,
                            uint64_t seq) {
  if (length != PayloadSize(mix, producer, seq)) return false;
  uint16_t read_producer = 0;
  uint64_t read_seq = 0;
  if (!ReadPayloadPrefix(payload, length, &read_producer, &read_seq)) return false;
  if (read_producer != producer || read_seq != seq) return false;
  for (uint32_t at = kPayloadPrefix; at < length; ++at) {
    if (payload[at] != PatternByte(producer, seq, at)) return false;
  }
  return true;
}
