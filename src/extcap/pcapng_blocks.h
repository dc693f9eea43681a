// The pcapng blocks of the all-nodes capture: one section, one interface
// per node, one enhanced packet block per record. Like the relay's pcap
// stream, every field is in host byte order (readers tell it from the
// section's byte-order magic); this is the one place that decides it.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t kSectionHeaderType = 0x0A0D0D0A;
constexpr uint32_t kByteOrderMagic = 0x1A2B3C4D;
constexpr uint32_t kInterfaceDescriptionType = 1;
constexpr uint32_t kEnhancedPacketType = 6;
constexpr uint16_t kOptionEnd = 0;
constexpr uint16_t kOptionInterfaceName = 2;
constexpr uint16_t kOptionInterfaceDescription = 3;
constexpr uint16_t kLinkTypeRawIp = 101;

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
  uint16_t link_type;  // kLinkTypeRawIp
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

static_assert(sizeof(PcapngSectionHeader) == 24, "PcapngSectionHeader");
static_assert(offsetof(PcapngSectionHeader, byte_order_magic) == 8, "byte_order_magic");
static_assert(offsetof(PcapngSectionHeader, major_version) == 12, "major_version");
static_assert(offsetof(PcapngSectionHeader, minor_version) == 14, "minor_version");
static_assert(offsetof(PcapngSectionHeader, section_length) == 16, "section_length");
static_assert(sizeof(PcapngInterfaceHeader) == 16, "PcapngInterfaceHeader");
static_assert(offsetof(PcapngInterfaceHeader, link_type) == 8, "link_type");
static_assert(offsetof(PcapngInterfaceHeader, snaplen) == 12, "snaplen");
static_assert(sizeof(PcapngOptionHeader) == 4, "PcapngOptionHeader");
static_assert(offsetof(PcapngOptionHeader, length) == 2, "length");
static_assert(sizeof(PcapngPacketHeader) == 28, "PcapngPacketHeader");
static_assert(offsetof(PcapngPacketHeader, interface_id) == 8, "interface_id");
static_assert(offsetof(PcapngPacketHeader, timestamp_high) == 12, "timestamp_high");
static_assert(offsetof(PcapngPacketHeader, timestamp_low) == 16, "timestamp_low");
static_assert(offsetof(PcapngPacketHeader, captured_length) == 20, "captured_length");
static_assert(offsetof(PcapngPacketHeader, original_length) == 24, "original_length");

// Lengths in pcapng are padded to whole 32-bit words.
constexpr uint32_t PaddedTo4(uint32_t length) { return (length + 3) & ~uint32_t(3); }
