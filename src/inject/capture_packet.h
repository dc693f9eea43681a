// Turns one captured frame into what a slot carries (IPv4 addresses, ports,
// TCP or UDP and the transport payload), or says why it can't be carried.
#pragma once

#include <cstdint>

#include "formats/pcap_format.h"

// Link types as libpcap reports them for a capture file.
constexpr int kLinkEthernet = int(kLinkTypeEthernet);
constexpr int kLinkRaw = int(kLinkTypeRawIp);  // LINKTYPE_RAW, as stored in files
constexpr int kLinkRawDlt = 12;       // DLT_RAW, what libpcap maps it to
constexpr int kLinkRawDltOpenBsd = 14;
constexpr int kLinkLinuxCooked = 113;   // Linux "any" device, SLL
constexpr int kLinkLinuxCooked2 = 276;  // SLL2

bool IsCarriedLinkType(int link_type);

enum FrameVerdict {
  kFrameCarried,
  kFrameNotIpv4,      // ARP, IPv6, anything else at the link layer
  kFrameNotTcpOrUdp,  // an IPv4 packet of another protocol (ICMP, ...)
  kFrameFragment,     // a piece of a fragmented IPv4 datagram
  kFrameTruncated,    // cut short by the capture, or with inconsistent lengths
};

// What a slot carries; `payload` points into the frame.
struct CarriedPacket {
  uint32_t src_addr;  // host order
  uint32_t dst_addr;
  uint16_t src_port;
  uint16_t dst_port;
  bool tcp;
  const uint8_t* payload;
  uint32_t payload_length;
};

// `frame` holds the `length` captured bytes, link header first.
FrameVerdict ParseFrame(int link_type, const uint8_t* frame, uint32_t length,
                        CarriedPacket* packet);
