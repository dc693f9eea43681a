// brellowin-inject as a process, into an emptied slot area with no relay:
// what it puts into the slots for synthetic traffic and for replays of the
// demo capture and of pcapng files of several interfaces, the totals it
// prints, and how it gives up. The same cases run in the Windows build.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "producer/run_program.h"
#include "producer/test_area.h"
#include "slot_area/slot_area.h"
#include "version.h"

namespace {

constexpr int kNode = 174;
// The replays of pcapng files of several interfaces.
constexpr int kPcapngNode = 150;

// Splits a command line at spaces (no argument of these tests holds one).
std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> words;
  size_t at = 0;
  while (at < line.size()) {
    const size_t end = line.find(' ', at);
    const size_t stop = end == std::string::npos ? line.size() : end;
    if (stop > at) words.push_back(line.substr(at, stop - at));
    at = stop + 1;
  }
  return words;
}

// How the injector is run: its node, whether its standard error is read
// with its standard output, its time limit.
struct InjectRun {
  int node;
  bool with_stderr;
  int limit_seconds;
};
constexpr InjectRun kPlain = {kNode, false, 300};
constexpr InjectRun kWithErrors = {kNode, true, 300};

// The injector with `arguments` and then the file `replay` to replay, if
// one is named (a path may hold spaces).
ProgramRun Inject(const std::string& arguments, InjectRun how = kPlain,
                  const std::string& replay = "") {
  std::vector<std::string> argv = {BRELLOWIN_INJECT, "--node", std::to_string(how.node),
                                   "--max-wait", "5"};
  for (const std::string& word : Words(arguments)) argv.push_back(word);
  if (!replay.empty()) {
    argv.push_back("--replay");
    argv.push_back(replay);
  }
  return RunProgram(argv, how.with_stderr, how.limit_seconds);
}

// The node's pending slots in slot order, which is the order the relay
// forwards them in.
std::vector<const PacketSlot*> PendingSlots(int node = kNode) {
  std::vector<const PacketSlot*> slots;
  for (int i = 0; i < kSlotCount; ++i) {
    if (IsSlotReady(&area->slots[i], node)) slots.push_back(&area->slots[i]);
  }
  return slots;
}

std::string Payload(const PacketSlot* slot) {
  return std::string(reinterpret_cast<const char*>(slot->ring.data), size_t(slot->ring.write_index));
}

// The protocol, addresses and ports a slot should carry.
struct Addressing {
  int32_t protocol;
  uint32_t src, src_port, dst, dst_port;
};

void ExpectAddressing(const SlotHeader& header, const Addressing& want) {
  EXPECT_EQ(header.protocol, want.protocol);
  EXPECT_EQ(header.src_addr, want.src);
  EXPECT_EQ(header.src_port, want.src_port);
  EXPECT_EQ(header.dst_addr, want.dst);
  EXPECT_EQ(header.dst_port, want.dst_port);
}

class InjectTest : public TestArea {
 protected:
  // The test stands in for the nodes' relays.
  static void SetUpTestSuite() { OpenTestArea({kNode, kPcapngNode}); }
};

// At no limit and at high rates the packets go out in batches, at low
// rates one by one: the slots hold the same either way.

TEST_F(InjectTest, SyntheticPacketsCarryTheirSequenceNumbers) {
  for (const char* rate : {"", "--rate 50000 ", "--rate 1000 "}) {
    SCOPED_TRACE(rate);
    ResetArea();
    const ProgramRun run =
        Inject(std::string(rate) + "--count 300 --size 21 --tcp --src 1.2.3.4:1 --dst 5.6.7.8:65535");
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("Sent 300 packets (6300 payload bytes) to node 174"), std::string::npos)
        << run.out;

    const std::vector<const PacketSlot*> slots = PendingSlots();
    ASSERT_EQ(slots.size(), 300u);
    for (size_t sequence = 0; sequence < slots.size(); ++sequence) {
      SCOPED_TRACE("packet " + std::to_string(sequence));
      const SlotHeader& header = slots[sequence]->header;
      EXPECT_EQ(header.protocol, 1);
      EXPECT_EQ(header.src_addr, 0x01020304u);
      EXPECT_EQ(header.src_port, 1u);
      EXPECT_EQ(header.dst_addr, 0x05060708u);
      EXPECT_EQ(header.dst_port, 65535u);
      std::string expected(8, '\0');
      for (int i = 0; i < 8; ++i) expected[i] = char(uint64_t(sequence) >> (56 - 8 * i));
      expected += "brellowin bre";
      ASSERT_EQ(Payload(slots[sequence]), expected);
    }
  }
}

TEST_F(InjectTest, ReplaysTheDemoCapture) {
  const std::string capture = std::string(TEST_WORK_DIR) + "/inject_test_demo.pcap";
  ASSERT_EQ(RunProgram({MAKE_DEMO_CAPTURE, capture}, true).status, 0);
  const ProgramRun run = Inject("", kPlain, capture);
  ASSERT_EQ(run.status, 0) << run.out;
  EXPECT_NE(run.out.find("Read 25 frames; skipped 8: 3 not IPv4, 2 not TCP or UDP, "
                         "2 IPv4 fragments, 1 truncated."),
            std::string::npos)
      << run.out;

  const uint32_t laptop = 0xC0A8010A, router = 0xC0A80101, logger = 0xC0A80105, web = 0xCB007150;
  struct Carried {
    int32_t protocol;
    uint32_t src, src_port, dst, dst_port;
    int length;            // -1: not checked
    const char* starts;    // the payload's first bytes
  };
  const uint32_t nobody = 0, everybody = 0xFFFFFFFF;
  const Carried expected[] = {
      {17, nobody, 68, everybody, 67, 252, "\x01\x01\x06"},  // DHCP discover
      {17, router, 67, everybody, 68, 274, "\x02\x01\x06"},  // offer
      {17, nobody, 68, everybody, 67, 256, "\x01\x01\x06"},  // request
      {17, router, 67, everybody, 68, 274, "\x02\x01\x06"},  // acknowledgement
      {17, laptop, 53001, router, 53, 33, "\x3a\x01\x01\x00"},
      {17, router, 53, laptop, 53001, 49, "\x3a\x01\x81\x80"},
      // 32-byte TCP headers: their options are no payload.
      {1, laptop, 49152, web, 80, 96, "GET /index.html HTTP/1.1\r\n"},
      {1, web, 80, laptop, 49152, -1, "HTTP/1.1 200 OK\r\n"},
      {1, laptop, 49153, web, 80, 97, "GET /favicon.ico HTTP/1.1\r\n"},
      {1, web, 80, laptop, 49153, -1, "HTTP/1.1 404 Not Found\r\n"},
      {17, laptop, 53002, router, 53, 30, "\x3a\x02"},
      {17, router, 53, laptop, 53002, 46, "\x3a\x02"},
      {17, laptop, 123, router, 123, 48, "\x23"},  // NTP v4, client
      {17, router, 123, laptop, 123, 48, "\x24"},  // server
      {17, laptop, 51514, logger, 514, -1, "<13>May  1 12:00:01 laptop demo: clock set"},
      {17, laptop, 51514, logger, 514, -1, "<11>May  1 12:00:02 laptop sshd[4242]"},
      {17, laptop, 51514, logger, 514, -1, "<14>May  1 12:00:06 laptop demo: that's all"},
  };
  const std::vector<const PacketSlot*> slots = PendingSlots();
  ASSERT_EQ(slots.size(), sizeof expected / sizeof expected[0]);
  for (size_t i = 0; i < slots.size(); ++i) {
    SCOPED_TRACE("packet " + std::to_string(i));
    const Carried& want = expected[i];
    ExpectAddressing(slots[i]->header, {want.protocol, want.src, want.src_port, want.dst,
                                        want.dst_port});
    const std::string payload = Payload(slots[i]);
    if (want.length >= 0) {
      EXPECT_EQ(payload.size(), size_t(want.length));
    }
    EXPECT_EQ(payload.compare(0, std::strlen(want.starts), want.starts), 0) << payload;
  }
  // The capture's microseconds scaled to 16 bits: the first frame is 800 us
  // into its second, the last 289,430 us.
  EXPECT_EQ(slots[0]->header.time_fraction, 800 * 65536 / 1000000);
  EXPECT_EQ(slots.back()->header.time_fraction, 289430LL * 65536 / 1000000);
  std::remove(capture.c_str());
}

// Little-endian fields, for the pcapng files below.
struct Bytes {
  std::string bytes;

  void Put32(uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes += char(value >> (8 * i));
  }
  void Put16(uint16_t value) {
    bytes += char(value);
    bytes += char(value >> 8);
  }
};

// A pcapng file written block by block: a section header, interface
// descriptions and enhanced packet blocks.
struct Pcapng : Bytes {
  // One block of `type` around `body`, padded to 4 bytes.
  void Block(uint32_t type, std::string body) {
    body.append((4 - body.size() % 4) % 4, '\0');
    const uint32_t total = uint32_t(body.size()) + 12;
    Put32(type);
    Put32(total);
    bytes += body;
    Put32(total);
  }
  Pcapng() {
    Bytes body;
    body.Put32(0x1A2B3C4D);  // byte-order magic
    body.Put16(1);
    body.Put16(0);
    body.Put32(0xFFFFFFFF);  // section length unknown
    body.Put32(0xFFFFFFFF);
    Block(0x0A0D0D0A, body.bytes);
  }
  // if_tsresol 9 (nanoseconds) when `nanoseconds`, else the default
  // (microseconds).
  void Interface(uint16_t link_type, bool nanoseconds) {
    Bytes body;
    body.Put16(link_type);
    body.Put16(0);
    body.Put32(65535);
    if (nanoseconds) {
      body.Put16(9);  // if_tsresol
      body.Put16(1);
      body.Put32(9);  // the value and 3 bytes of padding
      body.Put32(0);  // opt_endofopt
    }
    Block(1, body.bytes);
  }
  void Packet(uint32_t interface_id, uint64_t stamp, const std::string& frame) {
    Bytes body;
    body.Put32(interface_id);
    body.Put32(uint32_t(stamp >> 32));
    body.Put32(uint32_t(stamp));
    body.Put32(uint32_t(frame.size()));
    body.Put32(uint32_t(frame.size()));
    body.bytes += frame;
    Block(6, body.bytes);
  }
};

std::string Big16(uint32_t value) { return {char(value >> 8), char(value)}; }

// An IPv4 packet of `protocol` (6 TCP, 17 UDP, 1 ICMP) from 10.50.0.<from>
// to 10.50.0.<to>: a 20-byte header, a TCP header of 20 bytes, a UDP header
// or 8 bytes of ICMP, then `payload`.
std::string Ipv4(uint8_t protocol, int from, int to, uint16_t src_port, uint16_t dst_port,
                 const std::string& payload) {
  std::string transport;
  if (protocol == 6) {
    transport = Big16(src_port) + Big16(dst_port) + std::string(8, '\0') + char(0x50) +
                std::string(7, '\0');
  } else if (protocol == 17) {
    transport = Big16(src_port) + Big16(dst_port) + Big16(uint32_t(8 + payload.size())) +
                std::string(2, '\0');
  } else {
    transport = char(8) + std::string(7, '\0');  // ICMP echo request
  }
  const std::string body = transport + payload;
  const std::string network = {10, 50, 0};
  return char(0x45) + std::string(1, '\0') + Big16(uint32_t(20 + body.size())) +
         std::string(4, '\0') + char(64) + char(protocol) + std::string(2, '\0') + network +
         char(from) + network + char(to) + body;
}

std::string Ethernet(uint16_t ether_type, const std::string& packet) {
  return std::string(12, '\x02') + Big16(ether_type) + packet;
}

bool WriteFile(const std::string& path, const std::string& bytes) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  return std::fclose(file) == 0 && written;
}

// Two Ethernet interfaces, one stamping in microseconds and one in
// nanoseconds, their frames interleaved: every IPv4 TCP and UDP frame of
// both goes out in file order, its fraction from its own interface's
// resolution.
TEST_F(InjectTest, ReplaysAPcapngOfSeveralInterfaces) {
  Pcapng file;
  file.Interface(1, false);
  file.Interface(1, true);
  const uint64_t second = 1000;
  file.Packet(0, second * 1000000 + 250000, Ethernet(0x0800, Ipv4(17, 1, 2, 1111, 2222, "first")));
  file.Packet(1, (second + 1) * 1000000000 + 500000123,
              Ethernet(0x0800, Ipv4(6, 3, 4, 3333, 80, "second")));
  file.Packet(1, (second + 1) * 1000000000 + 600000000, Ethernet(0x0806, std::string(28, '\1')));
  file.Packet(0, (second + 2) * 1000000 + 999999, Ethernet(0x0800, Ipv4(17, 5, 6, 53, 53, "third")));
  file.Packet(1, (second + 2) * 1000000000 + 999999999, Ethernet(0x0800, Ipv4(1, 7, 8, 0, 0, "")));
  file.Packet(1, (second + 3) * 1000000000 + 999, Ethernet(0x0800, Ipv4(17, 9, 10, 7, 8, "fourth")));
  const std::string path = std::string(TEST_WORK_DIR) + "/inject_test_interfaces.pcapng";
  ASSERT_TRUE(WriteFile(path, file.bytes));

  const ProgramRun run = Inject("", {kPcapngNode, false, 300}, path);
  ASSERT_EQ(run.status, 0) << run.out;
  EXPECT_NE(run.out.find("Sent 4 packets (22 payload bytes) to node 150"), std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("Read 6 frames; skipped 2: 1 not IPv4, 1 not TCP or UDP, "
                         "0 IPv4 fragments, 0 truncated."),
            std::string::npos)
      << run.out;
  struct Carried {
    int32_t protocol;
    int from, src_port, to, dst_port;
    const char* payload;
    long long fraction;  // of 65536
  };
  const Carried expected[] = {
      {17, 1, 1111, 2, 2222, "first", 250000LL * 65536 / 1000000},
      {1, 3, 3333, 4, 80, "second", 500000LL * 65536 / 1000000},
      {17, 5, 53, 6, 53, "third", 999999LL * 65536 / 1000000},
      {17, 9, 7, 10, 8, "fourth", 0},
  };
  const std::vector<const PacketSlot*> slots = PendingSlots(kPcapngNode);
  ASSERT_EQ(slots.size(), sizeof expected / sizeof expected[0]);
  for (size_t i = 0; i < slots.size(); ++i) {
    SCOPED_TRACE("packet " + std::to_string(i));
    const Carried& want = expected[i];
    const SlotHeader& header = slots[i]->header;
    ExpectAddressing(header, {want.protocol, 0x0A320000u + uint32_t(want.from),
                              uint32_t(want.src_port), 0x0A320000u + uint32_t(want.to),
                              uint32_t(want.dst_port)});
    EXPECT_EQ(header.time_fraction, want.fraction);
    EXPECT_EQ(Payload(slots[i]), want.payload);
  }
  std::remove(path.c_str());
}

// Files libpcap cannot read to their end: what was read before the fault
// goes out, then libpcap's reason and exit status 1.
TEST_F(InjectTest, SendsWhatItReadBeforeAFaultInTheFile) {
  const std::string first = Ethernet(0x0800, Ipv4(17, 1, 2, 1111, 2222, "before"));
  // A second interface of another link type (raw IP), which libpcap refuses.
  Pcapng mixed;
  mixed.Interface(1, false);
  mixed.Packet(0, 5000000, first);
  mixed.Interface(101, false);
  mixed.Packet(1, 6000000, Ipv4(17, 3, 4, 1, 2, "after"));
  // Cut short in the middle of its second packet block.
  Pcapng cut;
  cut.Interface(1, false);
  cut.Packet(0, 5000000, first);
  cut.Packet(0, 6000000, Ethernet(0x0800, Ipv4(17, 3, 4, 1, 2, "after")));
  cut.bytes.resize(cut.bytes.size() - 20);
  struct Case {
    const char* name;
    std::string bytes;
    const char* message;  // libpcap's
  };
  const Case cases[] = {
      {"mixed", mixed.bytes, "an interface has a type 101 different from the type of the first"},
      {"cut", cut.bytes, "truncated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetArea();
    const std::string path = std::string(TEST_WORK_DIR) + "/inject_test_" + c.name + ".pcapng";
    ASSERT_TRUE(WriteFile(path, c.bytes));
    // At no rate limit (batches) and at a low one (one by one) alike.
    for (const char* rate : {"", "--rate 100"}) {
      SCOPED_TRACE(rate);
      ResetArea();
      const ProgramRun run = Inject(rate, {kPcapngNode, true, 300}, path);
      EXPECT_EQ(run.status, 1) << run.out;
      EXPECT_NE(run.out.find("brellowin-inject: " + path + ": "), std::string::npos) << run.out;
      EXPECT_NE(run.out.find(c.message), std::string::npos) << run.out;
      EXPECT_NE(run.out.find("Sent 1 packets (6 payload bytes) to node 150"), std::string::npos)
          << run.out;
      const std::vector<const PacketSlot*> slots = PendingSlots(kPcapngNode);
      ASSERT_EQ(slots.size(), 1u);
      EXPECT_EQ(Payload(slots[0]), "before");
    }
    std::remove(path.c_str());
  }
}

TEST_F(InjectTest, FailsClearly) {
  struct Case {
    const char* arguments;
    int status;
    const char* message;  // in standard error
  };
  const Case cases[] = {
      {"--replay /nonexistent/file.pcap", 1, "/nonexistent/file.pcap: "},
      {"--node 256", 2, "--node takes 0..255"},
      {"--size 7", 2, "--size takes 8..65507 (UDP) or 8..65495 (TCP)"},
      // What an IPv4 packet of 65,535 bytes leaves for the payload.
      {"--size 65508", 2, "--size takes 8..65507 (UDP) or 8..65495 (TCP), not 65508"},
      {"--size 65496 --tcp", 2, "--size takes 8..65495 for TCP (an IPv4 packet of 65535 bytes), "
                                "not 65496"},
      {"--tcp --size 65496", 2, "--size takes 8..65495 for TCP"},
      {"--src 10.0.0.1", 2, "--src takes A.B.C.D:PORT"},
      // Numbers too large for 32 bits must not wrap round to small ones.
      {"--src 4294967306.0.0.1:5000", 2,
       "--src takes A.B.C.D:PORT (numbers 0..255, port 0..65535)"},
      {"--dst 10.0.0.2:4294967297", 2, "--dst takes A.B.C.D:PORT"},
      {"--dst 10.0.0.2:65536", 2, "--dst takes A.B.C.D:PORT"},
      {"--src 1.2.3.256:1", 2, "--src takes A.B.C.D:PORT"},
      {"--src 1.2.3.4:+5", 2, "--src takes A.B.C.D:PORT"},
      {"--src 1.2.3.-4:5", 2, "--src takes A.B.C.D:PORT"},
      {"--src 1.2.3.4:5x", 2, "--src takes A.B.C.D:PORT"},
      {"--src 1.2.3:4", 2, "--src takes A.B.C.D:PORT"},
      {"--src 1..2.3:4", 2, "--src takes A.B.C.D:PORT"},
      {"--replay x.pcap --count 5", 2, "--count is for synthetic traffic"},
      {"--bogus", 2, "unknown option --bogus"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    const ProgramRun run = Inject(c.arguments, kWithErrors);
    EXPECT_EQ(run.status, c.status);
    EXPECT_NE(run.out.find(c.message), std::string::npos) << run.out;
  }
  EXPECT_TRUE(PendingSlots().empty());
}

TEST_F(InjectTest, TellsItsVersion) {
  const ProgramRun run = RunProgram({BRELLOWIN_INJECT, "--version"}, false);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, std::string("brellowin-inject ") + BRELLOWIN_VERSION + "\n");
}

// A number 0..9 with one decimal, as the injector prints its waits: the one
// after `prefix`, or -1.
double PrintedSeconds(const std::string& text, const std::string& prefix) {
  const size_t at = text.find(prefix);
  if (at == std::string::npos) return -1;
  return std::atof(text.c_str() + at + prefix.size());
}

// --max-wait bounds the wait for a free slot and for the shared mutex alike,
// also below one second; a longer wait is noticed first.
TEST_F(InjectTest, GivesUpAfterMaxWait) {
  // No slot free for the node.
  OsLockMutex(test_mutex);
  for (PacketSlot& slot : area->slots) {
    slot.header.node = kNode + 1;
    slot.empty = 0;
  }
  OsUnlockMutex(test_mutex);
  // The injector's own default --max-wait 5 is overridden by the later one.
  ProgramRun run = Inject("--count 1 --max-wait 0", {kNode, true, 60});
  EXPECT_EQ(run.status, 1) << run.out;
  const std::string gave_up = "brellowin-inject: gave up after ";
  EXPECT_NE(run.out.find(" s without a free slot for node 174 (0 packets sent)"),
            std::string::npos)
      << run.out;
  // It waited one try, not the second that one submit may wait.
  const double waited = PrintedSeconds(run.out, gave_up);
  EXPECT_GE(waited, 0.0) << run.out;
  EXPECT_LT(waited, 1.0) << run.out;
  ResetArea();

  // The mutex held, as by a relay whose client does not read.
  OsLockMutex(test_mutex);
  run = Inject("--count 1 --max-wait 3.5", {kNode, true, 60});
  OsUnlockMutex(test_mutex);
  EXPECT_EQ(run.status, 1) << run.out;
  EXPECT_NE(run.out.find("brellowin-inject: waiting for the shared mutex, which another process "
                         "holds"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find(" s: the shared mutex stayed locked (0 packets sent)"), std::string::npos)
      << run.out;
  EXPECT_GE(PrintedSeconds(run.out, gave_up), 3.5) << run.out;
  EXPECT_TRUE(PendingSlots().empty());
}

// A rate so small that the next packet's time is beyond any clock must
// still wait for it (the pacing's arithmetic once overflowed, and the
// packet went at once).
TEST_F(InjectTest, AVerySmallRateWaits) {
  const ProgramRun run = Inject("--count 2 --rate 1e-300", {kNode, false, 5});
  EXPECT_EQ(run.status, kRunTimedOut) << "it did not wait: " << run.out;
  EXPECT_LE(PendingSlots().size(), 1u);
}

}  // namespace
