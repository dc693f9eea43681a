// The injector's frame parsing: which captured frames it carries, with
// which addresses, ports and payload, and why it skips the others.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "inject/capture_packet.h"

namespace {

// Builds frames in memory from the inside out and checks what ParseFrame makes of them. A payload
// is wrapped by a transport builder, then by Ipv4, then by a link header unless the link type is
// raw IP. Builders fill in true lengths by default, and their optional arguments falsify a single
// field. One table holds frames that must be carried, with the fields expected back; the other
// pairs each faulty or foreign frame with its verdict. Checksums are left zero throughout.
typedef std::vector<uint8_t> Bytes;

// Appends in network byte order, keeping only the low 16 bits: 0x1234 becomes 0x12, 0x34.
void Put16(Bytes& out, uint32_t value) {
  out.push_back(uint8_t(value >> 8));
  out.push_back(uint8_t(value));
}

Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes Text(const char* text) { return Bytes(text, text + std::string(text).size()); }

// 10.1.2.3 -> 10.4.5.6. A total_length of 0 means the true one.
Bytes Ipv4(uint8_t protocol, const Bytes& transport, uint16_t flags_and_offset = 0x4000,
           uint32_t total_length = 0, uint8_t version_and_length = 0x45) {
  // The low four bits count 32-bit words: 0x45 gives 20 bytes, 0x47 gives 28.
  const uint32_t header = (version_and_length & 0x0F) * 4u;
  Bytes out = {version_and_length, 0};
  Put16(out, total_length != 0 ? total_length : uint32_t(header + transport.size()));
  Put16(out, 0x1234);
  Put16(out, flags_and_offset);
  out.insert(out.end(), {64, protocol, 0, 0, 10, 1, 2, 3, 10, 4, 5, 6});
  // Grows or cuts the 20 bytes written so far to the claimed header size: 0x47 adds 8 option
  // bytes, while 0x44 leaves 16 and so loses the destination address.
  out.resize(header, 0x01);  // options: no-ops
  return Concat(out, transport);
}

Bytes Udp(const Bytes& payload, uint32_t length = 0) {
  Bytes out;
  Put16(out, 1111);
  Put16(out, 2222);
  // A nonzero `length` is written as it is, so a test can claim 40 bytes for a datagram that
  // really has 10.
  Put16(out, length != 0 ? length : uint32_t(8 + payload.size()));
  Put16(out, 0);
  return Concat(out, payload);
}

// `words` is the data offset: 5 for no options.
Bytes Tcp(const Bytes& payload, uint8_t words = 5) {
  Bytes out;
  Put16(out, 3333);
  Put16(out, 80);
  out.insert(out.end(), {0, 0, 0, 1, 0, 0, 0, 0, uint8_t(words << 4), 0x18, 0xFA, 0xF0, 0, 0, 0, 0});
  // With fewer than 5 words the full 20 bytes stay, so that only the offset field is wrong; 8
  // words add 12 bytes of options.
  out.resize(words < 5 ? 20 : words * 4u, 0x01);
  return Concat(out, payload);
}

Bytes Ethernet(uint16_t type, const Bytes& body, bool vlan = false) {
  Bytes out(12, 0xAA);
  if (vlan) {
    // The tag goes before the real EtherType and moves the IP header from byte 14 to byte 18.
    Put16(out, 0x8100);
    Put16(out, 0x0064);
  }
  Put16(out, type);
  return Concat(out, body);
}

Bytes Sll(const Bytes& body) {
  // The protocol type is the last field of this 16-byte header; in Sll2 it is the first of 20
  // bytes.
  Bytes out(14, 0x00);
  Put16(out, 0x0800);
  return Concat(out, body);
}

Bytes Sll2(const Bytes& body) {
  Bytes out;
  Put16(out, 0x0800);
  out.resize(20, 0x00);
  return Concat(out, body);
}

Bytes Cut(Bytes frame, size_t length) {
  frame.resize(length);
  return frame;
}

TEST(CapturePacket, CarriesIpv4TcpAndUdp) {
  const Bytes hello = Text("hello");
  struct Case {
    const char* name;
    int link_type;
    Bytes frame;
    bool tcp;
    uint16_t src_port;
    std::string payload;
  };
  // The padding case has a 29-byte IP packet followed by 20 zero bytes, so its one-byte payload
  // can only come from the length fields, not from the frame's size.
  const Case cases[] = {
      {"Ethernet UDP", kLinkEthernet, Ethernet(0x0800, Ipv4(17, Udp(hello))), false, 1111, "hello"},
      {"Ethernet with VLAN tag", kLinkEthernet, Ethernet(0x0800, Ipv4(17, Udp(hello)), true), false,
       1111, "hello"},
      {"Ethernet padding is not payload", kLinkEthernet,
       Concat(Ethernet(0x0800, Ipv4(17, Udp(Text("a")))), Bytes(20, 0)), false, 1111, "a"},
      {"raw IP (file link type)", kLinkRaw, Ipv4(6, Tcp(hello)), true, 3333, "hello"},
      {"raw IP (DLT_RAW)", kLinkRawDlt, Ipv4(17, Udp(hello)), false, 1111, "hello"},
      {"raw IP (OpenBSD DLT_RAW)", kLinkRawDltOpenBsd, Ipv4(17, Udp(hello)), false, 1111, "hello"},
      {"Linux cooked", kLinkLinuxCooked, Sll(Ipv4(6, Tcp(hello))), true, 3333, "hello"},
      {"Linux cooked v2", kLinkLinuxCooked2, Sll2(Ipv4(17, Udp(hello))), false, 1111, "hello"},
      {"TCP options are header", kLinkRaw, Ipv4(6, Tcp(hello, 8)), true, 3333, "hello"},
      {"IPv4 options are header", kLinkRaw, Ipv4(17, Udp(hello), 0x4000, 0, 0x47), false, 1111,
       "hello"},
      {"empty TCP segment", kLinkRaw, Ipv4(6, Tcp({})), true, 3333, ""},
      {"empty UDP datagram", kLinkRaw, Ipv4(17, Udp({})), false, 1111, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CarriedPacket packet;
    // An assertion, because the checks below read fields that are only meaningful for a carried
    // frame; a failure ends the whole test, not just this case.
    ASSERT_EQ(ParseFrame(c.link_type, c.frame.data(), uint32_t(c.frame.size()), &packet),
              kFrameCarried);
    EXPECT_EQ(packet.src_addr, 0x0A010203u);
    EXPECT_EQ(packet.dst_addr, 0x0A040506u);
    EXPECT_EQ(packet.tcp, c.tcp);
    EXPECT_EQ(packet.src_port, c.src_port);
    EXPECT_EQ(packet.dst_port, c.tcp ? 80 : 2222);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(packet.payload), packet.payload_length),
              c.payload);
  }
}

TEST(CapturePacket, SaysWhyAFrameIsSkipped) {
  const Bytes udp = Ipv4(17, Udp(Text("hello")));
  Bytes ipv6 = udp;
  // Only the first byte changes: version 6 with a header length of 0. The expected verdict is not
  // IPv4 rather than truncated, so the version has to be judged before the length.
  ipv6[0] = 0x60;
  struct Case {
    const char* name;
    int link_type;
    Bytes frame;
    FrameVerdict verdict;
  };
  // Either sign of a fragment must be enough: 0x2000 sets "more fragments" at offset 0, while
  // 0x00B9 has that flag clear and an offset of 185 units of 8 bytes, 1480 in all.
  const Case cases[] = {
      {"ARP", kLinkEthernet, Ethernet(0x0806, Bytes(28, 0)), kFrameNotIpv4},
      {"IPv6 EtherType", kLinkEthernet, Ethernet(0x86DD, Bytes(48, 0)), kFrameNotIpv4},
      {"IPv6 on raw IP", kLinkRaw, ipv6, kFrameNotIpv4},
      {"ICMP", kLinkRaw, Ipv4(1, Bytes(12, 0)), kFrameNotTcpOrUdp},
      {"first fragment", kLinkRaw, Ipv4(17, Udp(Text("hello")), 0x2000), kFrameFragment},
      {"last fragment", kLinkRaw, Ipv4(17, Text("tail"), 0x00B9), kFrameFragment},
      {"cut by the snapshot length", kLinkEthernet, Cut(Ethernet(0x0800, udp), 30), kFrameTruncated},
      {"Ethernet header cut", kLinkEthernet, Bytes(10, 0), kFrameTruncated},
      {"Linux cooked header cut", kLinkLinuxCooked, Bytes(15, 0), kFrameTruncated},
      {"empty raw frame", kLinkRaw, {}, kFrameTruncated},
      {"IPv4 header cut", kLinkRaw, Cut(udp, 19), kFrameTruncated},
      {"header length below 20", kLinkRaw, Ipv4(17, Udp({}), 0x4000, 0, 0x44), kFrameTruncated},
      {"total length short of the header", kLinkRaw, Ipv4(17, Udp({}), 0x4000, 12),
       kFrameTruncated},
      {"UDP length past the packet", kLinkRaw, Ipv4(17, Udp(Text("hi"), 40)), kFrameTruncated},
      {"UDP length below its header", kLinkRaw, Ipv4(17, Udp(Text("hi"), 7)), kFrameTruncated},
      {"TCP header cut", kLinkRaw, Cut(Ipv4(6, Tcp({})), 35), kFrameTruncated},
      {"TCP data offset below 5", kLinkRaw, Ipv4(6, Tcp({}, 4)), kFrameTruncated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CarriedPacket packet;
    EXPECT_EQ(ParseFrame(c.link_type, c.frame.data(), uint32_t(c.frame.size()), &packet),
              c.verdict);
  }
  // A data offset of 15 words claims 60 bytes of a 22-byte segment.
  Bytes segment = Ipv4(6, Tcp(Text("hi")));
  // Byte 12 of the TCP header, after 20 bytes of IPv4, holds the data offset. It is patched here
  // because Tcp with 15 words would really add the options and make the segment valid.
  segment[20 + 12] = 0xF0;
  CarriedPacket packet;
  EXPECT_EQ(ParseFrame(kLinkRaw, segment.data(), uint32_t(segment.size()), &packet),
            kFrameTruncated);
}

TEST(CapturePacket, KnowsItsLinkTypes) {
  // Plain numbers pin the values themselves; the tests above pass the named constants to the
  // parser and could still succeed if one of them had a wrong value.
  for (int link_type : {1, 12, 14, 101, 113, 276}) EXPECT_TRUE(IsCarriedLinkType(link_type));
  for (int link_type : {0, 105, 127, 228, 229}) EXPECT_FALSE(IsCarriedLinkType(link_type));
}

}  // namespace
