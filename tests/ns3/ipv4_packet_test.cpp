// The ns-3 bridge's reading of IPv4 packets: what it passes on to the relay
// and what it skips.
#include "ipv4_packet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

// An IPv4 packet from 10.1.1.1 to 10.1.2.3 with the given protocol, header
// length field in words, flags/fragment word and transport bytes. The
// header takes at least 20 bytes, whatever its length field says.
std::vector<uint8_t> Ipv4(uint8_t protocol, const std::vector<uint8_t>& transport, uint8_t words = 5,
                          uint16_t fragment = 0) {
  // Each packet is sized whole and filled in place: GCC 12 at -O2 and above
  // falsely warns (-Warray-bounds) of vector::insert at the end of a small
  // vector.
  const size_t header = (words < 5 ? 5u : words) * 4u;
  // The real size, header and transport together, which also goes into the total length field
  // below. Udp(11, ...) with three payload bytes behind 5 header words gives 20 + 11 = 31.
  const size_t total = header + transport.size();
  std::vector<uint8_t> bytes(total, 0);
  // Writes `words` as given even below 5, so a field of 4 claims 16 bytes over a 20-byte header.
  bytes[0] = static_cast<uint8_t>(0x40 | words);
  bytes[2] = static_cast<uint8_t>(total >> 8);
  bytes[3] = static_cast<uint8_t>(total);
  bytes[6] = static_cast<uint8_t>(fragment >> 8);
  bytes[7] = static_cast<uint8_t>(fragment);
  bytes[8] = 64;
  bytes[9] = protocol;
  const uint8_t addresses[8] = {10, 1, 1, 1, 10, 1, 2, 3};
  for (int i = 0; i < 8; ++i) bytes[12 + i] = addresses[i];
  // Header options, with more than 5 words, stay zero, and so does the checksum field: the parser
  // is expected to accept packets without a filled-in one.
  std::copy(transport.begin(), transport.end(), bytes.begin() + header);
  return bytes;
}

std::vector<uint8_t> Udp(uint16_t length_field, const std::vector<uint8_t>& payload) {
  // The length field is set apart from the payload, so a test can make it lie. A true one is 8
  // plus the payload: 11 for three bytes.
  std::vector<uint8_t> udp(8 + payload.size(), 0);
  udp[0] = 0xC0;
  udp[1] = 0x01;  // 49153
  udp[3] = 0x09;  // 9
  udp[4] = static_cast<uint8_t>(length_field >> 8);
  udp[5] = static_cast<uint8_t>(length_field);
  std::copy(payload.begin(), payload.end(), udp.begin() + 8);
  return udp;
}

std::vector<uint8_t> Tcp(uint8_t words, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> tcp(words * 4u + payload.size(), 0);
  tcp[0] = 0x13;
  tcp[1] = 0x89;  // 5001
  tcp[2] = 0xC0;
  tcp[3] = 0x01;  // 49153
  // The data offset sits in the upper four bits, in 4-byte words: 8 becomes 0x80, a 32-byte header
  // whose last 12 bytes are zeroed options.
  tcp[12] = static_cast<uint8_t>(words << 4);
  tcp[13] = 0x18;
  std::copy(payload.begin(), payload.end(), tcp.begin() + words * 4u);
  return tcp;
}

TEST(Ns3Ipv4Packet, UdpGivesAddressesPortsAndPayload) {
  const std::vector<uint8_t> bytes = Ipv4(17, Udp(11, {'a', 'b', 'c'}));
  const Ipv4PacketView view = ParseIpv4Packet(bytes.data(), bytes.size());
  EXPECT_EQ(view.kind, Ipv4PacketKind::kUdp);
  EXPECT_EQ(view.src_addr, 0x0A010101u);
  EXPECT_EQ(view.dst_addr, 0x0A010203u);
  EXPECT_EQ(view.src_port, 49153);
  EXPECT_EQ(view.dst_port, 9);
  ASSERT_EQ(view.payload_length, 3u);
  // The view points into `bytes`, so the buffer must outlive it. The payload lies behind 20 bytes
  // of IPv4 and 8 of UDP header.
  EXPECT_EQ(view.payload, bytes.data() + 28);
}

TEST(Ns3Ipv4Packet, TcpPayloadStartsAfterItsOptions) {
  // A data offset of 8 words: 12 bytes of options (timestamps, as ns-3 sends).
  const std::vector<uint8_t> bytes = Ipv4(6, Tcp(8, {1, 2, 3, 4, 5}));
  const Ipv4PacketView view = ParseIpv4Packet(bytes.data(), bytes.size());
  EXPECT_EQ(view.kind, Ipv4PacketKind::kTcp);
  EXPECT_EQ(view.src_port, 5001);
  EXPECT_EQ(view.dst_port, 49153);
  ASSERT_EQ(view.payload_length, 5u);
  EXPECT_EQ(view.payload, bytes.data() + 20 + 32);
  EXPECT_EQ(view.payload[0], 1);
}

TEST(Ns3Ipv4Packet, IpOptionsAndLinkPaddingAreNotPayload) {
  std::vector<uint8_t> bytes = Ipv4(17, Udp(10, {7, 8}), 6);
  // The buffer grows from 34 to 52 bytes while the total length field still says 34, so the
  // payload's end has to come from the length fields and not from the buffer's size.
  bytes.resize(bytes.size() + 18, 0xEE);  // an Ethernet frame's padding
  const Ipv4PacketView view = ParseIpv4Packet(bytes.data(), bytes.size());
  EXPECT_EQ(view.kind, Ipv4PacketKind::kUdp);
  ASSERT_EQ(view.payload_length, 2u);
  EXPECT_EQ(view.payload, bytes.data() + 24 + 8);
}

TEST(Ns3Ipv4Packet, EmptyTcpSegmentHasNoPayload) {
  const std::vector<uint8_t> bytes = Ipv4(6, Tcp(5, {}));
  const Ipv4PacketView view = ParseIpv4Packet(bytes.data(), bytes.size());
  EXPECT_EQ(view.kind, Ipv4PacketKind::kTcp);
  EXPECT_EQ(view.payload_length, 0u);
}

struct Case {
  const char* what;
  std::vector<uint8_t> bytes;
  Ipv4PacketKind kind;
};

TEST(Ns3Ipv4Packet, WhatCannotBeShownIsTold) {
  std::vector<uint8_t> truncated = Ipv4(17, Udp(11, {'a', 'b', 'c'}));
  // 30 bytes remain of the 31 the total length field claims.
  truncated.pop_back();
  std::vector<uint8_t> ipv6 = Ipv4(17, Udp(8, {}));
  ipv6[0] = 0x60;
  std::vector<uint8_t> long_tcp_offset = Tcp(5, {});
  // 15 words claim a TCP header of 60 bytes where 20 are present.
  long_tcp_offset[12] = 0xF0;
  // The first fragment's UDP length of 108 runs past its packet, yet kFragment is expected:
  // fragments have to be sorted out before the transport header is judged. 0x2000 says that more
  // fragments follow, 0x0010 is an offset, and 0x4000 forbids fragmenting and does not make a
  // fragment.
  const Case cases[] = {
      {"ICMP", Ipv4(1, {8, 0, 0, 0, 0, 1, 0, 1}), Ipv4PacketKind::kOtherProtocol},
      {"first fragment", Ipv4(17, Udp(108, {1, 2}), 5, 0x2000), Ipv4PacketKind::kFragment},
      {"later fragment", Ipv4(17, {1, 2, 3}, 5, 0x0010), Ipv4PacketKind::kFragment},
      {"don't-fragment flag alone", Ipv4(17, Udp(8, {}), 5, 0x4000), Ipv4PacketKind::kUdp},
      {"shorter than its total length", truncated, Ipv4PacketKind::kMalformed},
      {"not version 4", ipv6, Ipv4PacketKind::kMalformed},
      {"header length below 5 words", Ipv4(17, Udp(8, {}), 4), Ipv4PacketKind::kMalformed},
      {"UDP length past the packet", Ipv4(17, Udp(20, {1})), Ipv4PacketKind::kMalformed},
      {"UDP length below its header", Ipv4(17, Udp(7, {1})), Ipv4PacketKind::kMalformed},
      {"TCP data offset past the packet", Ipv4(6, long_tcp_offset), Ipv4PacketKind::kMalformed},
      {"TCP shorter than its header", Ipv4(6, {0, 1, 0, 2}), Ipv4PacketKind::kMalformed},
      {"fewer than 20 bytes", {0x45, 0, 0, 10}, Ipv4PacketKind::kMalformed},
  };
  for (const Case& c : cases) {
    const Ipv4PacketView view = ParseIpv4Packet(c.bytes.data(), c.bytes.size());
    // Cast to int so that a failure prints the two values as numbers.
    EXPECT_EQ(static_cast<int>(view.kind), static_cast<int>(c.kind)) << c.what;
  }
}

}  // namespace
