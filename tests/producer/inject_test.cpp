// brellowin-inject as a process, into an emptied slot area with no relay:
// what it puts into the slots for synthetic traffic and for a replay of the
// demo capture, the totals it prints, and how it gives up.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "slot_area/slot_area.h"
#include "version.h"

namespace {

constexpr int kNode = 174;

SlotArea* area = nullptr;
MutexHandle mutex = nullptr;

void ResetArea() {
  OsLockMutex(mutex);
  ResetSlotArea(area);
  OsUnlockMutex(mutex);
}

// Runs a command line; its standard output and exit status.
struct CommandRun {
  std::string out;
  int status;
};

CommandRun RunCommand(const std::string& command) {
  CommandRun run = {"", -1};
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) run.out.append(buffer, got);
  const int status = pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

std::string Inject(const std::string& arguments) {
  return std::string("'") + BRELLOWIN_INJECT + "' --node " + std::to_string(kNode) +
         " --max-wait 5 " + arguments;
}

// The node's pending slots in slot order, which is the order the relay
// forwards them in.
std::vector<const PacketSlot*> PendingSlots() {
  std::vector<const PacketSlot*> slots;
  for (int i = 0; i < kSlotCount; ++i) {
    if (IsSlotReady(&area->slots[i], kNode)) slots.push_back(&area->slots[i]);
  }
  return slots;
}

std::string Payload(const PacketSlot* slot) {
  return std::string(reinterpret_cast<const char*>(slot->ring.data), size_t(slot->ring.write_index));
}

class InjectTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    area = static_cast<SlotArea*>(OsOpenSection(kSlotAreaName, sizeof(SlotArea)));
    mutex = OsOpenMutex(kSharedMutexName);
    // The test stands in for the node's relay: it owns the node's pipe.
    char name[64];
    std::snprintf(name, sizeof name, kOsPipeNameFormat, kNode);
    served = OsCreatePipe(name);
  }
  static PipeHandle served;
  void SetUp() override {
    ASSERT_NE(served, kOsInvalidPipe) << OsLastError();
    ASSERT_NE(area, nullptr);
    ASSERT_NE(mutex, nullptr);
    ResetArea();
  }
  void TearDown() override { ResetArea(); }
};

// At no limit and at high rates the packets go out in batches, at low
// rates one by one: the slots hold the same either way.
PipeHandle InjectTest::served = nullptr;

TEST_F(InjectTest, SyntheticPacketsCarryTheirSequenceNumbers) {
  for (const char* rate : {"", "--rate 50000 ", "--rate 1000 "}) {
    SCOPED_TRACE(rate);
    ResetArea();
    const CommandRun run = RunCommand(Inject(
        std::string(rate) + "--count 300 --size 21 --tcp --src 1.2.3.4:1 --dst 5.6.7.8:65535"));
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
  ASSERT_EQ(RunCommand(std::string("'") + MAKE_DEMO_CAPTURE + "' '" + capture + "'").status, 0);
  const CommandRun run = RunCommand(Inject("--replay '" + capture + "'"));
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
    const SlotHeader& header = slots[i]->header;
    EXPECT_EQ(header.protocol, want.protocol);
    EXPECT_EQ(header.src_addr, want.src);
    EXPECT_EQ(header.src_port, want.src_port);
    EXPECT_EQ(header.dst_addr, want.dst);
    EXPECT_EQ(header.dst_port, want.dst_port);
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

TEST_F(InjectTest, FailsClearly) {
  struct Case {
    const char* arguments;
    int status;
    const char* message;  // in standard error
  };
  const Case cases[] = {
      {"--replay /nonexistent/file.pcap", 1, "/nonexistent/file.pcap: "},
      {"--node 256", 2, "--node takes 0..255"},
      {"--size 7", 2, "--size takes 8..65535"},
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
    const CommandRun run = RunCommand(Inject(c.arguments) + " 2>&1");
    EXPECT_EQ(run.status, c.status);
    EXPECT_NE(run.out.find(c.message), std::string::npos) << run.out;
  }
  EXPECT_TRUE(PendingSlots().empty());
}

TEST_F(InjectTest, TellsItsVersion) {
  const CommandRun run = RunCommand(std::string("'") + BRELLOWIN_INJECT + "' --version");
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
  OsLockMutex(mutex);
  for (PacketSlot& slot : area->slots) {
    slot.header.node = kNode + 1;
    slot.empty = 0;
  }
  OsUnlockMutex(mutex);
  // The injector's own default --max-wait 5 is overridden by the later one.
  CommandRun run = RunCommand("timeout 60 " + Inject("--count 1 --max-wait 0 2>&1"));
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
  OsLockMutex(mutex);
  run = RunCommand("timeout 60 " + Inject("--count 1 --max-wait 3.5 2>&1"));
  OsUnlockMutex(mutex);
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
  const CommandRun run = RunCommand("timeout 5 " + Inject("--count 2 --rate 1e-300"));
  EXPECT_EQ(run.status, 124) << "it did not wait: " << run.out;  // ended by timeout
  EXPECT_LE(PendingSlots().size(), 1u);
}

}  // namespace
