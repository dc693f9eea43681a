// Synthesized packets of many shapes, written to a raw-IP pcap file and read
// back by tshark with checksum validation on: an independent dissector must
// find every checksum good and every length as built.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "capture/packet_headers.h"
#include "capture/packet_headers_reference.h"
#include "formats/pcap_format.h"

namespace {

// Builds packets with BuildPacketHeaders and lets tshark, a separate program, judge their
// checksums and lengths. MakeShapes lists slots and payloads; the test turns each into headers
// plus payload, appends them to one capture in memory, writes that to disk and has tshark print
// one tab-separated row per packet. A row's number is also the index into the shapes and into the
// built headers, so the order of adding, writing and comparing must stay the same.
struct Shape {
  std::string name;
  SlotHeader slot;
  Bytes payload;  // payload_length bytes and one guard byte
  uint32_t payload_length;
};

void AddShape(std::vector<Shape>& shapes, std::string name, const SlotHeader& slot,
              const Bytes& payload) {
  // The guard byte is left out of the length, so the vector must hold at least that byte, even for
  // an empty payload.
  shapes.push_back(Shape{std::move(name), slot, payload, uint32_t(payload.size() - 1)});
}

// Only packets whose length fits the 16-bit fields: tshark can't make sense
// of the others (their fields are checked byte for byte elsewhere).
std::vector<Shape> MakeShapes() {
  std::vector<Shape> shapes;
  uint32_t seed = 100;
  // The lengths lie on and beside 8, 16, 32 and 1460, which with 40 header bytes makes a 1500-byte
  // packet. Odd lengths matter because the checksum pads the last byte with a zero.
  const uint32_t lengths[] = {0, 1, 2, 3, 7, 8, 9, 15, 16, 17, 31, 32, 33, 536, 1459, 1460, 1461};
  for (int32_t protocol : {1, 17}) {
    const char* kind = protocol == 1 ? "TCP" : "UDP";
    for (uint32_t n : lengths) {
      AddShape(shapes, std::string(kind) + " random payload of " + std::to_string(n),
               MakeSlotHeader(protocol, 0x0A000001, 40000 + n, 0x0A000002, 7000 + n),
               RandomPayload(n, seed++));
    }
    for (uint8_t fill : {0x00, 0xFF}) {
      for (uint32_t n : {999u, 1000u}) {
        Bytes payload(n + 1, fill);
        // The guard differs from both fills. With 999 bytes, a checksum that took the guard
        // instead of a zero pad would come out wrong.
        payload[n] = 0xA7;
        AddShape(shapes,
                 std::string(kind) + " payload of " + std::to_string(n) + " bytes " +
                     std::to_string(fill),
                 MakeSlotHeader(protocol, 0xC0A80001, 1234, 0xC0A80002, 4321), payload);
      }
    }
    // The 16-bit total length tops out at 65535, headers included: 65495 payload bytes behind 40
    // of TCP and IP, 65507 behind 28 of UDP and IP.
    const uint32_t largest = protocol == 1 ? 65535 - 40 : 65535 - 28;
    AddShape(shapes, std::string(kind) + " largest that fits",
             MakeSlotHeader(protocol, 0x0A000001, 1111, 0x0A000002, 2222),
             RandomPayload(largest, seed++));
    Bytes ones(largest + 1, 0xFF);
    AddShape(shapes, std::string(kind) + " largest that fits, all ones",
             MakeSlotHeader(protocol, 0xFFFFFFFF, 65535, 0xFFFFFFFF, 65535), ones);
    // This shape and the next swap the two ends and keep the payload. Port 0x10035 has to appear
    // as 0x35, which is 53.
    AddShape(shapes, std::string(kind) + " there",
             MakeSlotHeader(protocol, 0xC0A80001, 0x1F90, 0x08080808, 0x10035),
             RandomPayload(77, 9));
    AddShape(shapes, std::string(kind) + " and back",
             MakeSlotHeader(protocol, 0x08080808, 0x10035, 0xC0A80001, 0x1F90),
             RandomPayload(77, 9));
    AddShape(shapes, std::string(kind) + " ports above 65535",
             MakeSlotHeader(protocol, 0x7F000001, 0xABCD1234, 0x7F000001, 0x00FF0001),
             RandomPayload(64, seed++));
    // In UDP a checksum field of 0 means that none was sent, so a computed 0 has to travel as
    // 0xFFFF for tshark to call it good.
    const SlotHeader zero_sum = MakeSlotHeader(protocol, 0x0A000001, 1024, 0x0A000002, 53);
    AddShape(shapes, std::string(kind) + " sum computing to 0", zero_sum,
             PayloadWithZeroSum(zero_sum));
  }
  // Slot protocols other than 1 are expected as UDP, even 6, which is TCP's number in an IP header
  // but not in a slot.
  for (int32_t protocol : {0, 2, 6, -1, 257}) {
    AddShape(shapes, "slot protocol " + std::to_string(protocol),
             MakeSlotHeader(protocol, 0x0A000001, 5353, 0x0A000002, 5454),
             RandomPayload(21, seed++));
  }
  return shapes;
}

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> Split(const std::string& line, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(line);
  while (std::getline(in, part, separator)) parts.push_back(part);
  // getline yields nothing after a final separator. A TCP row ends in empty UDP columns, so
  // without this it would give 17 parts instead of 18.
  if (!line.empty() && line.back() == separator) parts.push_back("");
  return parts;
}

// The highest byte comes first: 0x0A000001 gives 10.0.0.1.
std::string Dotted(uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

// tshark prints its columns in the order of the -e options, which follow this array, so a field's
// index here is also its column.
const char* const kFields[] = {
    "ip.len",
    "ip.proto",
    "ip.checksum.status",
    "ip.src",
    "ip.dst",
    "ip.ttl",
    "ip.flags",
    "ip.hdr_len",
    "tcp.srcport",
    "tcp.dstport",
    "tcp.len",
    "tcp.flags",
    "tcp.window_size_value",
    "tcp.checksum.status",
    "udp.srcport",
    "udp.dstport",
    "udp.length",
    "udp.checksum.status",
};
constexpr size_t kFieldCount = sizeof kFields / sizeof kFields[0];

// tshark prints a checksum status as its number: 1 is "Good".
const char kGood[] = "1";

// Removes the test's files when it ends; the capture stays for inspection
// when a packet check failed.
struct TestFiles {
  std::string pcap, out, err;
  bool keep_pcap = false;
  // Also runs when a failed ASSERT returns early from the test; removing a file that was not yet
  // created does no harm.
  ~TestFiles() {
    std::remove(out.c_str());
    std::remove(err.c_str());
    if (keep_pcap) {
      std::printf("capture kept for inspection: %s\n", pcap.c_str());
    } else {
      std::remove(pcap.c_str());
    }
  }
};

TEST(PacketHeadersInTshark, EveryPacketHasGoodChecksumsAndItsLengths) {
  // The random number keeps runs that share a temporary directory from overwriting each other's
  // files.
  const std::string base =
      testing::TempDir() + "brellowin_packet_headers_" + std::to_string(std::random_device()());
  TestFiles files;
  files.pcap = base + ".pcap";
  files.out = base + ".txt";
  files.err = base + ".err";
  const std::string& pcap_path = files.pcap;
  const std::string& out_path = files.out;
  const std::string& err_path = files.err;

  ASSERT_EQ(std::system(("tshark -v > \"" + out_path + "\" 2>&1").c_str()), 0)
      << "tshark (Wireshark's command-line dissector) must be on PATH for this test";

  const std::vector<Shape> shapes = MakeShapes();
  const PcapGlobalHeader global = MakePcapGlobalHeader();
  std::string file(reinterpret_cast<const char*>(&global), sizeof global);
  std::vector<PacketHeaders> built;
  for (size_t i = 0; i < shapes.size(); ++i) {
    const Shape& s = shapes[i];
    const PacketHeaders headers = BuildPacketHeaders(s.slot, s.payload.data(), s.payload_length);
    built.push_back(headers);
    const Bytes packet = PacketBytes(headers, s.payload.data(), s.payload_length);
    const PcapRecordHeader record =
        MakePcapRecordHeader(uint32_t(i), 0, headers.packet_length, headers.packet_length);
    file.append(reinterpret_cast<const char*>(&record), sizeof record);
    file.append(packet.begin(), packet.end());
  }
  {
    // The block closes the stream, and so flushes it, before tshark opens the file.
    std::ofstream out(pcap_path, std::ios::binary);
    out.write(file.data(), std::streamsize(file.size()));
    ASSERT_TRUE(out.good()) << pcap_path;
  }

  std::string command = "tshark -r \"" + pcap_path +
                        "\" -o ip.check_checksum:TRUE -o tcp.check_checksum:TRUE"
                        " -o udp.check_checksum:TRUE -T fields -E separator=/t";
  for (const char* field : kFields) command += std::string(" -e ") + field;
  // Errors go to their own file so that warnings can't mix with the rows that are parsed.
  command += " > \"" + out_path + "\" 2> \"" + err_path + "\"";
  ASSERT_EQ(std::system(command.c_str()), 0) << command << "\n" << ReadWhole(err_path);

  // Set before the checks, because a failing ASSERT below leaves the test without reaching the
  // last line, which settles the value.
  files.keep_pcap = true;
  std::istringstream lines(ReadWhole(out_path));
  std::string line;
  size_t index = 0;
  for (; std::getline(lines, line); ++index) {
    ASSERT_LT(index, shapes.size()) << "more packets than written: " << line;
    const Shape& s = shapes[index];
    const PacketHeaders& headers = built[index];
    SCOPED_TRACE(s.name + ": " + line);
    const std::vector<std::string> f = Split(line, '\t');
    // Stops here on a wrong count, since the lookup below indexes the parts by column.
    ASSERT_EQ(f.size(), kFieldCount);
    auto field = [&](const char* name) {
      for (size_t k = 0; k < kFieldCount; ++k) {
        if (std::string(kFields[k]) == name) return f[k];
      }
      return std::string("no such field");
    };
    const bool tcp = s.slot.protocol == 1;
    // A slot's port has 32 bits but the header carries the low 16: 0xABCD1234 is expected as
    // 0x1234, printed as 4660.
    const std::string src_port = std::to_string(s.slot.src_port & 0xFFFF);
    const std::string dst_port = std::to_string(s.slot.dst_port & 0xFFFF);

    EXPECT_EQ(field("ip.len"), std::to_string(headers.packet_length));
    EXPECT_EQ(field("ip.proto"), tcp ? "6" : "17");
    EXPECT_EQ(field("ip.checksum.status"), kGood);
    EXPECT_EQ(field("ip.src"), Dotted(s.slot.src_addr));
    EXPECT_EQ(field("ip.dst"), Dotted(s.slot.dst_addr));
    EXPECT_EQ(field("ip.ttl"), "128");
    EXPECT_EQ(field("ip.flags"), "0x00");
    EXPECT_EQ(field("ip.hdr_len"), "20");
    if (tcp) {
      EXPECT_EQ(field("tcp.srcport"), src_port);
      EXPECT_EQ(field("tcp.dstport"), dst_port);
      EXPECT_EQ(field("tcp.len"), std::to_string(s.payload_length));
      EXPECT_EQ(field("tcp.flags"), "0x0000");
      EXPECT_EQ(field("tcp.window_size_value"), "64240");
      EXPECT_EQ(field("tcp.checksum.status"), kGood);
      EXPECT_EQ(field("udp.length"), "");
    } else {
      EXPECT_EQ(field("udp.srcport"), src_port);
      EXPECT_EQ(field("udp.dstport"), dst_port);
      // UDP's length counts its own 8-byte header, so 21 payload bytes read as 29; tcp.len above
      // counts the payload alone.
      EXPECT_EQ(field("udp.length"), std::to_string(s.payload_length + 8));
      EXPECT_EQ(field("udp.checksum.status"), kGood);
      EXPECT_EQ(field("tcp.len"), "");
    }
  }
  // The loop compares just the rows it gets, so a capture cut short would otherwise pass.
  EXPECT_EQ(index, shapes.size()) << "tshark read fewer packets than were written";
  files.keep_pcap = HasFailure();
}

}  // namespace
