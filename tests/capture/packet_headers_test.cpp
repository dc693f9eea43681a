// Packet synthesis, byte for byte: the fixed fields, lengths, ports and
// addresses, the checksums against a word-by-word computation and worked
// examples, and the special values of a zero checksum.
#include "capture/packet_headers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "formats/byte_order.h"
#include "capture/packet_headers_reference.h"

namespace {

// Checks InternetChecksum, SetIpv4Checksum and BuildPacketHeaders against fixed bytes and against
// the plain sums of packet_headers_reference.h. PacketBytes lays headers and payload out flat, so
// fields are compared at their offsets in the packet: IPv4 from 0, transport from 20. The
// checksums under test are integers whose bytes in memory are in network order; StoredBytes
// rereads those bytes as big-endian, which makes them comparable with the reference sums whatever
// the host's byte order. Table-driven tests name the running case with SCOPED_TRACE.
uint16_t StoredBytes(uint16_t checksum) {
  uint8_t bytes[2];
  std::memcpy(bytes, &checksum, 2);
  return Big16(bytes);
}

// Header and payload are summed as two pieces, and an odd last byte is padded within its own
// piece.
struct ChecksumCase {
  const char* name;
  Bytes header;
  Bytes payload;
  uint32_t initial;   // a partial sum in network terms
  uint16_t checksum;  // as it reads in network order
};

TEST(InternetChecksum, KnownSums) {
  // The first case traced: 0x0001 + 0xF203 + 0xF4F5 + 0xF6F7 = 0x2DDF0, folded to 0xDDF2,
  // complemented to 0x220D. With an odd header, 0xAB and 0xCD become 0xAB00 + 0xCD00 = 0x17800,
  // folded to 0x7801, which gives 0x87FE; joined into one word 0xABCD they would give another
  // result.
  const ChecksumCase cases[] = {
      // The worked example of RFC 1071: one's-complement sum 0xDDF2.
      {"RFC 1071 example", {0x00, 0x01, 0xF2, 0x03, 0xF4, 0xF5, 0xF6, 0xF7}, {}, 0, 0x220D},
      {"the same bytes split over header and payload",
       {0x00, 0x01, 0xF2, 0x03},
       {0xF4, 0xF5, 0xF6, 0xF7},
       0,
       0x220D},
      {"all zero", Bytes(8, 0), {}, 0, 0xFFFF},
      {"odd payload byte is the high byte of its word", Bytes(8, 0), {0x01}, 0, 0xFEFF},
      {"odd header does not shift the payload", {0xAB}, {0xCD}, 0, 0x87FE},
      {"initial sum is added", Bytes(8, 0), {}, 0x1234, 0xEDCB},
      {"initial sum above 16 bits is folded", Bytes(8, 0), {}, 0x31234, 0xEDC8},
      {"carries fold back in", {0xFF, 0xFF, 0x00, 0x02}, {}, 0, 0xFFFD},
      {"a sum of 0xFFFF gives 0", {0xF0, 0x0F, 0x0F, 0xF0}, {}, 0, 0x0000},
  };
  for (const ChecksumCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The initial sum is in the representation of the loaded words.
    const uint32_t initial =
        uint32_t(HostToNetwork16(uint16_t(c.initial))) + HostToNetwork16(uint16_t(c.initial >> 16));
    // Swapping the halves of the initial sum separately keeps its value. On a little-endian host
    // 0x31234 becomes 0x3412 + 0x0300 = 0x3712, stored as the bytes 12 37; read in network order
    // that is 0x1237, the folded sum, and its complement is 0xEDC8.
    const uint16_t sum = InternetChecksum(c.header.data(), uint32_t(c.header.size()),
                                          c.payload.data(), uint32_t(c.payload.size()), initial);
    EXPECT_EQ(StoredBytes(sum), c.checksum);
  }
}

TEST(InternetChecksum, AgreesWithAWordByWordSumForEveryLengthAndAlignment) {
  // The seed is fixed, so a failing length fails again with the same bytes on the next run.
  std::mt19937 random(20240611);
  Bytes buffer(65535 + 64);
  for (uint8_t& byte : buffer) byte = uint8_t(random());
  Bytes ones(65535 + 8, 0xFF);

  std::vector<uint32_t> lengths;
  for (uint32_t n = 0; n <= 300; ++n) lengths.push_back(n);
  // Odd and even lengths around 1460, which with two 20-byte headers fills a 1500-byte packet, and
  // at the top of the 16-bit range.
  for (uint32_t n : {1459u, 1460u, 1461u, 65533u, 65534u, 65535u}) lengths.push_back(n);

  for (uint32_t n : lengths) {
    for (uint32_t header_length : {8u, 20u}) {
      // 7n falls by one modulo 8 as n grows by one, so eight lengths in a row visit all offsets 0
      // to 7: with an 8-byte header, n = 1 gives 7 and n = 2 gives 6.
      const size_t offset = (n * 7 + header_length) % 8;  // payloads at every alignment
      // Starts at 1, 2 or 3 and ends by byte 23, clear of the payload, which starts at 32 or
      // later. The payload ends by 32 + 7 + 65535 = 65574, inside the buffer's 65599 bytes.
      const uint8_t* header = buffer.data() + 1 + offset % 3;
      const uint8_t* payload = buffer.data() + 32 + offset;
      const uint16_t a = uint16_t(random()), b = uint16_t(random());
      // Left unfolded, so it can reach 0x1FFFE: the function has to accept a partial sum wider
      // than 16 bits.
      const uint32_t initial = uint32_t(HostToNetwork16(a)) + HostToNetwork16(b);
      SCOPED_TRACE(testing::Message() << "payload " << n << ", header " << header_length
                                      << ", payload offset " << offset);
      // The reference adds in network order, so a and b go in unswapped here.
      uint32_t expected = ReferenceAdd(uint32_t(a) + b, header, header_length);
      expected = ReferenceAdd(expected, payload, n);
      ASSERT_EQ(StoredBytes(InternetChecksum(header, header_length, payload, n, initial)),
                ReferenceFinish(expected));
      // Every word at its largest: the widest sums.
      expected = ReferenceAdd(ReferenceAdd(0, ones.data(), header_length), ones.data() + 3, n);
      // With 20 header bytes and 65535 payload bytes the plain sum is 2,148,105,975: past the
      // signed 32-bit range, yet still within uint32_t, so the reference itself does not wrap.
      ASSERT_EQ(StoredBytes(InternetChecksum(ones.data(), header_length, ones.data() + 3, n, 0)),
                ReferenceFinish(expected));
    }
  }
}

TEST(SetIpv4Checksum, ReplacesWhateverTheFieldHeld) {
  // Bytes 10 and 11 hold a stale 0xBE 0xEF. The other words add up to 0xD931, whose complement is
  // the expected 0x26CE; a sum that took in the old field would differ.
  const uint8_t bytes[20] = {0x45, 0x00, 0x00, 0x28, 0x00, 0x00, 0x00, 0x00, 0x80, 0x06,
                             0xBE, 0xEF, 0x0A, 0x00, 0x00, 0x01, 0x0A, 0x00, 0x00, 0x02};
  Ipv4Header ipv4;
  std::memcpy(&ipv4, bytes, sizeof ipv4);
  SetIpv4Checksum(&ipv4);
  EXPECT_EQ(StoredBytes(ipv4.checksum), 0x26CE);
}

// Worked by hand: 10.0.0.1:1024 to 10.0.0.2, no payload.
TEST(BuildPacketHeaders, WorkedExamples) {
  struct Example {
    const char* name;
    int32_t protocol;
    uint32_t dst_port;
    Bytes packet;
  };
  // The TCP checksum: addresses 0x1403, protocol 6 and length 20 make 0x141D; the header words
  // 0x0400 + 0x0050 + 0x5000 + 0xFAF0 make 0x14F40. Together 0x1635D folds to 0x635E, and the
  // complement is 0x9CA1. For UDP, 0x141C + 0x043D = 0x1859 gives 0xE7A6.
  const Example examples[] = {
      {"TCP to port 80", 1, 80, {0x45, 0x00, 0x00, 0x28, 0x00, 0x00, 0x00, 0x00, 0x80, 0x06, 0x26,
                                 0xCE, 0x0A, 0x00, 0x00, 0x01, 0x0A, 0x00, 0x00, 0x02,  // IPv4
                                 0x04, 0x00, 0x00, 0x50, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                 0x00, 0x50, 0x00, 0xFA, 0xF0, 0x9C, 0xA1, 0x00, 0x00}},  // TCP
      {"UDP to port 53", 17, 53, {0x45, 0x00, 0x00, 0x1C, 0x00, 0x00, 0x00, 0x00, 0x80, 0x11, 0x26,
                                  0xCF, 0x0A, 0x00, 0x00, 0x01, 0x0A, 0x00, 0x00, 0x02,  // IPv4
                                  0x04, 0x00, 0x00, 0x35, 0x00, 0x08, 0xE7, 0xA6}},      // UDP
  };
  for (const Example& e : examples) {
    SCOPED_TRACE(e.name);
    const SlotHeader slot = MakeSlotHeader(e.protocol, 0x0A000001, 1024, 0x0A000002, e.dst_port);
    // A real byte behind a length of 0: were it read, 0x55 would upset the expected checksum.
    const uint8_t unused = 0x55;
    const PacketHeaders headers = BuildPacketHeaders(slot, &unused, 0);
    EXPECT_EQ(PacketBytes(headers, &unused, 0), e.packet);
    EXPECT_EQ(headers.packet_length, e.packet.size());
  }
}

// The 16-bit length fields keep only the low bits of a length, while packet_length does not wrap,
// so the two are listed separately.
struct ShapeCase {
  const char* name;
  int32_t protocol;
  uint32_t src_addr, src_port, dst_addr, dst_port;
  uint32_t payload_length;
  uint16_t total_length;   // the 16-bit field
  uint16_t udp_length;     // the 16-bit field; UDP only
  uint32_t packet_length;  // the true length
};

// The largest TCP payload makes 65535 + 40 = 65575 bytes, and its field holds 65575 - 65536 = 39,
// or 0x0027. For UDP the two fields wrap at different payloads: at 65508 bytes the total length is
// already 0 while the UDP length, 65516, still fits.
const ShapeCase kShapes[] = {
    {"TCP, empty", 1, 0x0A000001, 1024, 0x0A000002, 80, 0, 40, 0, 40},
    {"TCP, one byte", 1, 0x0A000001, 1024, 0x0A000002, 80, 1, 41, 0, 41},
    {"TCP, odd", 1, 0xC0A80001, 49152, 0xC0A800C7, 443, 1459, 1499, 0, 1499},
    {"TCP, ports above 65535", 1, 0x7F000001, 0x00012345, 0xFFFFFFFF, 0xFFFF0050, 1460, 1500, 0,
     1500},
    {"TCP, extreme addresses", 1, 0x00000000, 0, 0xFFFFFFFF, 65535, 2, 42, 0, 42},
    {"TCP, largest that fits 16 bits", 1, 0x0A000001, 1, 0x0A000002, 2, 65495, 0xFFFF, 0, 65535},
    {"TCP, one byte too long for 16 bits", 1, 0x0A000001, 1, 0x0A000002, 2, 65496, 0x0000, 0,
     65536},
    {"TCP, largest payload", 1, 0x0A000001, 1, 0x0A000002, 2, 65535, 0x0027, 0, 65575},
    {"UDP, empty", 17, 0x0A000001, 5000, 0x0A000002, 53, 0, 28, 8, 28},
    {"UDP, odd", 17, 0x0A000001, 5000, 0x0A000002, 53, 3, 31, 11, 31},
    {"UDP, even, ports above 65535", 17, 0xAC100001, 0x10000, 0xAC10FFFE, 0x2FFFF, 512, 540, 520,
     540},
    {"UDP, largest that fits 16 bits", 17, 0x0A000001, 1, 0x0A000002, 2, 65507, 0xFFFF, 65515,
     65535},
    {"UDP, one byte too long for 16 bits", 17, 0x0A000001, 1, 0x0A000002, 2, 65508, 0x0000, 65516,
     65536},
    {"UDP, largest payload", 17, 0x0A000001, 1, 0x0A000002, 2, 65535, 0x001B, 0x0007, 65563},
};

TEST(BuildPacketHeaders, EveryFieldOfEveryShape) {
  uint32_t seed = 1;
  for (const ShapeCase& c : kShapes) {
    SCOPED_TRACE(c.name);
    const bool tcp = c.protocol == 1;
    // The buffer has one extra byte, 0xA7, after the payload, so summing one byte too many shows
    // up as a wrong checksum.
    const Bytes payload = RandomPayload(c.payload_length, seed++);
    const SlotHeader slot =
        MakeSlotHeader(c.protocol, c.src_addr, c.src_port, c.dst_addr, c.dst_port);
    const PacketHeaders headers = BuildPacketHeaders(slot, payload.data(), c.payload_length);
    const Bytes packet = PacketBytes(headers, payload.data(), c.payload_length);

    EXPECT_EQ(headers.transport_length, tcp ? 20u : 8u);
    EXPECT_EQ(headers.packet_length, c.packet_length);
    ASSERT_EQ(packet.size(), c.packet_length);

    // Worked out from the packet's own bytes, so it proves nothing about them; the array below
    // pins the other 18 bytes to values from the table.
    const uint16_t ipv4_checksum = ReferenceIpv4Checksum(packet);
    const Bytes expected_ipv4 = {0x45,
                                 0x00,
                                 uint8_t(c.total_length >> 8),
                                 uint8_t(c.total_length),
                                 0x00,
                                 0x00,
                                 0x00,
                                 0x00,
                                 0x80,
                                 uint8_t(tcp ? 6 : 17),
                                 uint8_t(ipv4_checksum >> 8),
                                 uint8_t(ipv4_checksum),
                                 uint8_t(c.src_addr >> 24),
                                 uint8_t(c.src_addr >> 16),
                                 uint8_t(c.src_addr >> 8),
                                 uint8_t(c.src_addr),
                                 uint8_t(c.dst_addr >> 24),
                                 uint8_t(c.dst_addr >> 16),
                                 uint8_t(c.dst_addr >> 8),
                                 uint8_t(c.dst_addr)};
    EXPECT_EQ(Bytes(packet.begin(), packet.begin() + 20), expected_ipv4);

    // The reference takes the segment length from the packet's 16-bit fields. For the largest TCP
    // payload that is 0x0027 - 20 = 19, the low 16 bits of the true 65555.
    const uint16_t transport_checksum =
        ReferenceTransportChecksum(packet, headers.transport_length, c.payload_length);
    const uint8_t sum_high = uint8_t(transport_checksum >> 8),
                  sum_low = uint8_t(transport_checksum);
    // Only the low 16 bits of a port are kept: 0x00012345 is sent as 0x23 0x45.
    const uint8_t ports[4] = {uint8_t(c.src_port >> 8), uint8_t(c.src_port),
                              uint8_t(c.dst_port >> 8), uint8_t(c.dst_port)};
    Bytes expected_transport(ports, ports + 4);
    if (tcp) {
      // Sequence and acknowledgement numbers are 0, 0x50 is a header of five 32-bit words, no
      // flags are set, the window is 0xFAF0 (64000) and the urgent pointer is 0.
      const uint8_t rest[16] = {0,    0,    0,    0,    0,        0,       0, 0,
                                0x50, 0x00, 0xFA, 0xF0, sum_high, sum_low, 0, 0};
      expected_transport.insert(expected_transport.end(), rest, rest + 16);
    } else {
      // In UDP over IPv4 a checksum field of 0 means that none was computed, so a computed 0 goes
      // out as 0xFFFF, its equal in one's-complement arithmetic.
      const uint16_t sent = transport_checksum == 0 ? 0xFFFF : transport_checksum;
      const uint8_t rest[4] = {uint8_t(c.udp_length >> 8), uint8_t(c.udp_length),
                               uint8_t(sent >> 8), uint8_t(sent)};
      expected_transport.insert(expected_transport.end(), rest, rest + 4);
    }
    EXPECT_EQ(Bytes(packet.begin() + 20, packet.begin() + 20 + headers.transport_length),
              expected_transport);
  }
}

TEST(BuildPacketHeaders, OnlyProtocolOneSelectsTcp) {
  // 6 is TCP's number in the IPv4 header, but a slot holding 6 still yields UDP. 257 has 1 as its
  // low byte, so it catches a comparison made on a narrowed value.
  const struct {
    int32_t protocol;
    uint8_t ipv4_protocol;
  } cases[] = {{1, 6},   {0, 17},   {2, 17},         {6, 17},        {17, 17},
               {-1, 17}, {257, 17}, {INT32_MIN, 17}, {INT32_MAX, 17}};
  const Bytes payload = RandomPayload(10, 3);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "protocol " << c.protocol);
    const PacketHeaders headers = BuildPacketHeaders(
        MakeSlotHeader(c.protocol, 0x0A000001, 7, 0x0A000002, 9), payload.data(), 10);
    EXPECT_EQ(headers.ipv4.protocol, c.ipv4_protocol);
    EXPECT_EQ(headers.transport_length, c.ipv4_protocol == 6 ? 20u : 8u);
    // 20 + 20 + 10 bytes for TCP, 20 + 8 + 10 for UDP.
    EXPECT_EQ(headers.packet_length, c.ipv4_protocol == 6 ? 50u : 38u);
  }
}

TEST(BuildPacketHeaders, SwappingTheEndsSwapsThemInBothHeaders) {
  const Bytes payload = RandomPayload(333, 4);
  for (int32_t protocol : {1, 17}) {
    SCOPED_TRACE(testing::Message() << "protocol " << protocol);
    // Port 0x10035 is wider than 16 bits, so the swap is also tried on a port that gets cut, here
    // to 0x0035.
    const PacketHeaders there = BuildPacketHeaders(
        MakeSlotHeader(protocol, 0xC0A80001, 0x1F90, 0x08080808, 0x10035), payload.data(), 333);
    const PacketHeaders back = BuildPacketHeaders(
        MakeSlotHeader(protocol, 0x08080808, 0x10035, 0xC0A80001, 0x1F90), payload.data(), 333);
    const Bytes a = PacketBytes(there, payload.data(), 333);
    const Bytes b = PacketBytes(back, payload.data(), 333);
    ASSERT_EQ(a.size(), b.size());
    // Addresses lie at 12 and 16, ports at 20 and 22, in both protocols, so one set of offsets
    // serves both passes.
    EXPECT_EQ(Bytes(a.begin() + 12, a.begin() + 16), Bytes(b.begin() + 16, b.begin() + 20));
    EXPECT_EQ(Bytes(a.begin() + 16, a.begin() + 20), Bytes(b.begin() + 12, b.begin() + 16));
    EXPECT_EQ(Bytes(a.begin() + 20, a.begin() + 22), Bytes(b.begin() + 22, b.begin() + 24));
    EXPECT_EQ(Bytes(a.begin() + 22, a.begin() + 24), Bytes(b.begin() + 20, b.begin() + 22));
    // Sums do not depend on the order of their words; everything else is equal.
    EXPECT_EQ(Bytes(a.begin(), a.begin() + 12), Bytes(b.begin(), b.begin() + 12));
    // For either protocol this range takes in the transport checksum as well as the payload.
    EXPECT_EQ(Bytes(a.begin() + 24, a.end()), Bytes(b.begin() + 24, b.end()));
  }
}

TEST(BuildPacketHeaders, AComputedZeroIsSentAs0xFFFFInUdpAndAsZeroInTcp) {
  // Offsets in the whole packet: 20 bytes of IPv4 header, then 6 to the UDP checksum or 16 to the
  // TCP one.
  const struct {
    int32_t protocol;
    size_t checksum_at;
    uint16_t sent;
  } cases[] = {{17, 26, 0xFFFF}, {1, 36, 0x0000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "protocol " << c.protocol);
    const SlotHeader slot = MakeSlotHeader(c.protocol, 0x0A000001, 1024, 0x0A000002, 53);
    // For UDP, the packet with a zero word sums to 0x185D and carries 0xE7A2. With those two bytes
    // as payload the sum is 0xFFFF, and its complement is 0.
    const Bytes payload = PayloadWithZeroSum(slot);
    const PacketHeaders headers = BuildPacketHeaders(slot, payload.data(), 2);
    const Bytes packet = PacketBytes(headers, payload.data(), 2);
    // Guards the premise. The reference skips the stored checksum field, so it gives 0 even where
    // the packet carries 0xFFFF.
    ASSERT_EQ(ReferenceTransportChecksum(packet, headers.transport_length, 2), 0)
        << "the payload should make the sum come out 0";
    EXPECT_EQ(Big16(packet.data() + c.checksum_at), c.sent);
  }
}

TEST(BuildPacketHeaders, BytesAfterThePayloadDoNotCount) {
  for (int32_t protocol : {1, 17}) {
    SCOPED_TRACE(testing::Message() << "protocol " << protocol);
    // An odd length leaves the last word half filled, so a 16-bit load at the end would take in
    // payload[101], the spare byte that RandomPayload adds.
    Bytes payload = RandomPayload(101, 5);
    const SlotHeader slot = MakeSlotHeader(protocol, 0x0A000001, 1, 0x0A000002, 2);
    payload[101] = 0x00;
    // Copies the whole PacketHeaders object, so the comparison also covers the lengths and any
    // transport bytes past transport_length.
    const Bytes a = BytesOf(BuildPacketHeaders(slot, payload.data(), 101));
    payload[101] = 0xFF;
    const Bytes b = BytesOf(BuildPacketHeaders(slot, payload.data(), 101));
    EXPECT_EQ(a, b);
  }
}

}  // namespace
