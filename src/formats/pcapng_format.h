// The pcapng blocks of the extcap's captures: one section, one interface
// per node, one enhanced packet block per record, and an empty name
// resolution block that says nothing but that the capture is alive. Like the pcap stream
// (pcap_format.h), every field is in host byte order (readers tell it from
// the section's byte-order magic); the functions below fill the blocks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "formats/pcap_format.h"

// The block types the extcap writes and the benchmark's reader reads.
enum PcapngBlockType : uint32_t {
  kInterfaceDescriptionType = 1,
  kNameResolutionType = 4,
  kEnhancedPacketType = 6,
  kSectionHeaderType = 0x0A0D0D0A,
};
constexpr uint32_t kByteOrderMagic = 0x1A2B3C4D;
// The options of an interface description block.
enum PcapngOptionCode : uint16_t {
  kOptionEnd = 0,
  kOptionInterfaceName = 2,
  kOptionInterfaceDescription = 3,
};

// Section header block without options: its total length closes it.
struct PcapngSectionHeader {
  uint32_t block_type;  // kSectionHeaderType
  uint32_t block_total_length;
  uint32_t byte_order_magic;  // kByteOrderMagic
  uint16_t major_version;     // 1
  uint16_t minor_version;     // 0
  int64_t section_length;     // -1: not given
};

// Interface description block; options and the trailing length follow.
struct PcapngInterfaceHeader {
  uint32_t block_type;  // kInterfaceDescriptionType
  uint32_t block_total_length;
  uint16_t link_type;  // kLinkTypeRawIp, in 16 bits
  uint16_t reserved;
  uint32_t snaplen;
};

struct PcapngOptionHeader {
  uint16_t code;
  uint16_t length;  // of the value, without its padding to 4 bytes
};

// Enhanced packet block; the packet, its padding and the trailing length
// follow. Time stamps in microseconds (the interface's default resolution).
struct PcapngPacketHeader {
  uint32_t block_type;  // kEnhancedPacketType
  uint32_t block_total_length;
  uint32_t interface_id;
  uint32_t timestamp_high;
  uint32_t timestamp_low;
  uint32_t captured_length;
  uint32_t original_length;
};

static_assert(sizeof(PcapngSectionHeader) == 24 &&
                  offsetof(PcapngSectionHeader, byte_order_magic) == 8 &&
                  offsetof(PcapngSectionHeader, major_version) == 12 &&
                  offsetof(PcapngSectionHeader, minor_version) == 14 &&
                  offsetof(PcapngSectionHeader, section_length) == 16,
              "PcapngSectionHeader");
static_assert(sizeof(PcapngInterfaceHeader) == 16 &&
                  offsetof(PcapngInterfaceHeader, link_type) == 8 &&
                  offsetof(PcapngInterfaceHeader, snaplen) == 12,
              "PcapngInterfaceHeader");
static_assert(sizeof(PcapngOptionHeader) == 4 && offsetof(PcapngOptionHeader, length) == 2,
              "PcapngOptionHeader");
static_assert(sizeof(PcapngPacketHeader) == 28 && offsetof(PcapngPacketHeader, interface_id) == 8 &&
                  offsetof(PcapngPacketHeader, timestamp_high) == 12 &&
                  offsetof(PcapngPacketHeader, timestamp_low) == 16 &&
                  offsetof(PcapngPacketHeader, captured_length) == 20 &&
                  offsetof(PcapngPacketHeader, original_length) == 24,
              "PcapngPacketHeader");

// Name resolution block with no record but the end record (type 0, length 0).
struct PcapngEmptyNameResolution {
  uint32_t block_type;  // kNameResolutionType
  uint32_t block_total_length;
  uint32_t end_record;  // 0
  uint32_t trailing_total_length;
};

static_assert(sizeof(PcapngEmptyNameResolution) == 16, "PcapngEmptyNameResolution");

// Lengths in pcapng are padded to whole 32-bit words.
constexpr uint32_t PaddedTo4(uint32_t length) { return (length + 3) & ~uint32_t(3); }

// A section of unknown length without options: the header, then its total
// length (28) closes the block.
inline PcapngSectionHeader MakePcapngSectionHeader() {
  return PcapngSectionHeader{
      kSectionHeaderType, sizeof(PcapngSectionHeader) + 4, kByteOrderMagic, 1, 0, -1};
}

inline PcapngEmptyNameResolution MakePcapngEmptyNameResolution() {
  return PcapngEmptyNameResolution{kNameResolutionType, sizeof(PcapngEmptyNameResolution), 0,
                                   sizeof(PcapngEmptyNameResolution)};
}

// A raw-IP interface whose options take `options_length` bytes (end option
// included); the options and the total length follow the header.
inline PcapngInterfaceHeader MakePcapngInterfaceHeader(uint32_t options_length) {
  return PcapngInterfaceHeader{kInterfaceDescriptionType,
                               uint32_t(sizeof(PcapngInterfaceHeader)) + options_length + 4,
                               uint16_t(kLinkTypeRawIp), 0, kPcapSnaplen};
}

// An option of `value_length` bytes; the value and its padding follow.
inline PcapngOptionHeader MakePcapngOptionHeader(uint16_t code, uint16_t value_length) {
  return PcapngOptionHeader{code, value_length};
}

// An enhanced packet block of a `captured_length`-byte packet stamped in
// microseconds; the packet, its padding and the total length follow.
inline PcapngPacketHeader MakePcapngPacketHeader(uint32_t interface_id, uint64_t microseconds,
                                                 uint32_t captured_length,
                                                 uint32_t original_length) {
  const uint32_t total = uint32_t(sizeof(PcapngPacketHeader)) + PaddedTo4(captured_length) + 4;
  return PcapngPacketHeader{kEnhancedPacketType, total, interface_id, uint32_t(microseconds >> 32),
                            uint32_t(microseconds), captured_length, original_length};
}
