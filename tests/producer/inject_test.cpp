// brellowin-inject as a process, into an emptied slot area with no relay:
// what it puts into the slots for synthetic traffic and for a replay of the
// demo capture, and the totals it prints.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "slot_area/slot_area.h"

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
  }
  void SetUp() override {
    ASSERT_NE(area, nullptr);
    ASSERT_NE(mutex, nullptr);
    ResetArea();
  }
  void TearDown() override { ResetArea(); }
};

TEST_F(InjectTest, SyntheticPacketsCarryTheirSequenceNumbers) {
  const CommandRun run = RunCommand(Inject("--count 300 --size 21 --tcp --src 1.2.3.4:1 --dst 5.6.7.8:65535"));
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

}  // namespace
