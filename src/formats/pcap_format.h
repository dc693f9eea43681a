// The classic libpcap capture format as the programs write it: a global
// header, then one record header before each packet. Link type 101, raw IP.
//
// Byte order: every field is in host byte order, the way libpcap's own
// capture-file writer stores it; readers tell the order from the magic
// number. The functions below are the one place that fills these records;
// they are inline, so that the extcap, the injector's tools, the tests and
// the benchmarks use them without linking anything.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t kPcapMagic = 0xA1B2C3D4;  // microsecond time stamps
constexpr uint16_t kPcapVersionMajor = 2;
constexpr uint16_t kPcapVersionMinor = 4;
constexpr uint32_t kPcapSnaplen = 65535;
constexpr uint32_t kLinkTypeRawIp = 101;  // LINKTYPE_RAW: no link-layer header
constexpr uint32_t kLinkTypeEthernet = 1;

struct PcapGlobalHeader {
  uint32_t magic_number;  // kPcapMagic
  uint16_t version_major;
  uint16_t version_minor;
  int32_t thiszone;  // 0
  uint32_t sigfigs;  // 0
  uint32_t snaplen;
  uint32_t network;  // kLinkTypeRawIp
};

struct PcapRecordHeader {
  uint32_t ts_sec;
  uint32_t ts_usec;
  uint32_t incl_len;  // bytes of the packet that follow
  uint32_t orig_len;  // the packet's length on the wire
};

static_assert(sizeof(PcapGlobalHeader) == 24 && offsetof(PcapGlobalHeader, version_major) == 4 &&
                  offsetof(PcapGlobalHeader, version_minor) == 6 &&
                  offsetof(PcapGlobalHeader, thiszone) == 8 &&
                  offsetof(PcapGlobalHeader, sigfigs) == 12 &&
                  offsetof(PcapGlobalHeader, snaplen) == 16 &&
                  offsetof(PcapGlobalHeader, network) == 20,
              "PcapGlobalHeader: the 24 bytes of a pcap file's header");
static_assert(sizeof(PcapRecordHeader) == 16 && offsetof(PcapRecordHeader, ts_usec) == 4 &&
                  offsetof(PcapRecordHeader, incl_len) == 8 &&
                  offsetof(PcapRecordHeader, orig_len) == 12,
              "PcapRecordHeader: the 16 bytes before each packet");

// {0xA1B2C3D4, 2, 4, 0, 0, 65535, 101} for raw IP: on a little-endian host
// the bytes D4 C3 B2 A1 02 00 04 00, eight zero bytes, FF FF 00 00 65 00 00 00.
inline PcapGlobalHeader MakePcapGlobalHeader(uint32_t link_type = kLinkTypeRawIp) {
  return PcapGlobalHeader{kPcapMagic, kPcapVersionMajor, kPcapVersionMinor, 0, 0, kPcapSnaplen,
                          link_type};
}

// A header of a raw-IP capture in this host's byte order, as the relays
// on this machine write it.
inline bool IsRawIpPcapHeader(const PcapGlobalHeader& header) {
  return header.magic_number == kPcapMagic && header.network == kLinkTypeRawIp;
}

// The relay's records carry whole packets: `original_length` is
// `captured_length` there.
inline PcapRecordHeader MakePcapRecordHeader(uint32_t ts_sec, uint32_t ts_usec,
                                             uint32_t captured_length, uint32_t original_length) {
  return PcapRecordHeader{ts_sec, ts_usec, captured_length, original_length};
}
