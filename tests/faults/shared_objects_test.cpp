// The named objects changed under a running relay, as systemd's RemoveIPC,
// a /tmp cleaner or a producer that sizes the area wrongly would: each is
// noticed within a second and either healed (a FIFO, a lock file or an event
// made anew) or ends the relay with one line naming it and exit status 1,
// and a producer that uses it gets BRELLOWIN_OBJECTS_MISSING naming it.
// Nothing is lost silently. Also a relay that could never open a client's
// descriptor says so.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <semaphore.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "faults/fault_harness.h"
#include "producer/brellowin_producer.h"
#include "slot_area/slot_area.h"

namespace {

constexpr int kAreaNode = BRELLOWIN_TEST_NODE;
constexpr int kEventNode = BRELLOWIN_TEST_NODE + 1;
constexpr int kMutexNode = BRELLOWIN_TEST_NODE + 2;
constexpr int kFifoNode = BRELLOWIN_TEST_NODE + 3;
constexpr int kLockNode = BRELLOWIN_TEST_NODE + 4;
constexpr int kLimitNode = BRELLOWIN_TEST_NODE + 5;

class SharedObjects : public FaultTest {
 protected:
  void TearDown() override {
    FaultTest::TearDown();
    // Whatever was cut short or replaced goes: the next opener makes it anew.
    if (cut_area_) shm_unlink("/BRELLOWINMONITORING");
  }
  bool cut_area_ = false;
};

// The library's look at its objects is at most twice a second: a handle
// that was idle for longer looks on its next submit.
void PassTheLookInterval() { SleepMs(700); }

BrellowinResult SubmitOne(BrellowinProducer* producer, int node, uint32_t sequence) {
  uint8_t payload[8] = {0};
  std::memcpy(payload, &sequence, 4);
  const BrellowinPacket packet = {0x0A000001, 0x0A000002, 1, 2, BRELLOWIN_UDP, 0, payload, 8};
  return brellowin_submit(producer, node, &packet, 10000);
}

// A relay serving a client, so that it is in its loop and looks while idle.
Child* ServedRelay(int node, Child** client) {
  Child* relay = StartRelay("relay", node);
  EXPECT_TRUE(WaitForText(relay, WaitingLine(node), 20000)) << Output(relay);
  *client = StartClient("client", node, WorkPath("client.pcap"), 0, 1);
  EXPECT_TRUE(WaitForText(relay, kHeaderLine, 20000)) << Output(relay);
  return relay;
}

bool EndsWithOneLine(Child* relay, const std::string& text, std::string* said) {
  if (!WaitExit(relay, 20000)) return false;
  *said = Output(relay);
  return ExitStatus(relay) == 1 && CountLines(relay, text) == 1;
}

// A relay serving a client and a producer that submitted once; then
// `take_away` breaks the shared object. The relay ends with `line` alone,
// and the producer's next submit is refused, naming `object`. The producer
// is left open for the case's own checks.
void ExpectRelayEndsAndProducerRefused(int node, const char* object, const std::string& line,
                                       const std::function<void()>& take_away,
                                       BrellowinProducer** producer) {
  Child* client = nullptr;
  Child* relay = ServedRelay(node, &client);
  ASSERT_EQ(brellowin_open(producer), BRELLOWIN_OK);
  ASSERT_EQ(SubmitOne(*producer, node, 0), BRELLOWIN_OK);
  ASSERT_NO_FATAL_FAILURE(take_away());
  std::string said;
  EXPECT_TRUE(EndsWithOneLine(relay, line, &said)) << said;
  struct stat fifo;
  EXPECT_NE(lstat(PipePath(node).c_str(), &fifo), 0) << "the relay left its FIFO: clients wait";
  PassTheLookInterval();
  EXPECT_EQ(SubmitOne(*producer, node, 1), BRELLOWIN_OBJECTS_MISSING);
  EXPECT_STREQ(brellowin_failed_object(), object);
}

TEST_F(SharedObjects, AnAreaCutShortEndsTheRelayAndIsRefusedToProducers) {
  BrellowinProducer* producer = nullptr;
  ASSERT_NO_FATAL_FAILURE(ExpectRelayEndsAndProducerRefused(
      kAreaNode, "BRELLOWINMONITORING",
      "The shared memory section BRELLOWINMONITORING was cut short under the running relay: "
      "producers and this relay no longer share it. Stopping; start the relays again, then the "
      "producers.",
      [this] {
        const int fd = shm_open("/BRELLOWINMONITORING", O_RDWR, 0);
        ASSERT_GE(fd, 0);
        cut_area_ = true;
        ASSERT_EQ(ftruncate(fd, off_t(sizeof(SlotArea) / 2)), 0);
        close(fd);
      },
      &producer));
  brellowin_close(producer);
  // A new handle finds an area of the wrong size and refuses it.
  EXPECT_EQ(brellowin_open(&producer), BRELLOWIN_OBJECTS_MISSING);
  EXPECT_STREQ(brellowin_failed_object(), "BRELLOWINMONITORING");
}

TEST_F(SharedObjects, ARemovedMutexEndsTheRelayAndIsRefusedToProducers) {
  BrellowinProducer* producer = nullptr;
  ASSERT_NO_FATAL_FAILURE(ExpectRelayEndsAndProducerRefused(
      kMutexNode, "BRELLOWINMONITORINGMUTEX",
      "The mutex BRELLOWINMONITORINGMUTEX was removed or replaced under the running relay "
      "[err: 2]: producers and this relay no longer share it. Stopping; start the relays "
      "again, then the producers.",
      [] { ASSERT_EQ(shm_unlink("/BRELLOWINMONITORINGMUTEX"), 0); }, &producer));
  EXPECT_EQ(brellowin_system_error(), ENOENT);
  brellowin_close(producer);
}

// The relay and the producers open the event anew: every packet arrives,
// those signalled on the old one too.
TEST_F(SharedObjects, ARemovedEventIsMadeAnewAndNothingIsLost) {
  BrellowinProducer* producer = nullptr;
  Child* client = nullptr;
  Child* relay = ServedRelay(kEventNode, &client);
  ASSERT_EQ(brellowin_open(&producer), BRELLOWIN_OK);
  ASSERT_EQ(SubmitOne(producer, kEventNode, 0), BRELLOWIN_OK);
  const std::string event = "/IPNET_" + std::to_string(kEventNode) + "_MONITORING_SIGNAL_EVENT";
  ASSERT_EQ(sem_unlink(event.c_str()), 0);
  constexpr uint32_t kPackets = 1500;  // more than the area holds at once
  for (uint32_t sequence = 1; sequence < kPackets; ++sequence) {
    ASSERT_EQ(SubmitOne(producer, kEventNode, sequence), BRELLOWIN_OK) << sequence;
  }
  brellowin_close(producer);
  EXPECT_TRUE(WaitForText(relay, "The event IPNET_" + std::to_string(kEventNode) +
                                     "_MONITORING_SIGNAL_EVENT was removed [err: 2]; made it anew.",
                          20000))
      << Output(relay);
  const uint64_t expected_bytes = 24 + uint64_t(kPackets) * (16 + 28 + 8);
  Capture capture;
  for (long long give_up = NowMs() + 60000; NowMs() < give_up; SleepMs(20)) {
    capture = ReadCapture(WorkPath("client.pcap"));
    if (capture.bytes.size() >= expected_bytes) break;
  }
  ASSERT_EQ(capture.records.size(), size_t(kPackets)) << Output(relay);
  for (uint32_t sequence = 0; sequence < kPackets; ++sequence) {
    const DecodedPacket packet = DecodeRecord(capture, capture.records[sequence]);
    ASSERT_TRUE(packet.ok) << packet.error;
    uint32_t got = 0;
    std::memcpy(&got, packet.payload, 4);
    ASSERT_EQ(got, sequence) << "lost, repeated or out of order";
  }
  EXPECT_TRUE(IsRunning(relay));
}

// A FIFO removed while the relay waits for a client is made anew, and the
// next client is served.
TEST_F(SharedObjects, ARemovedFifoIsMadeAnew) {
  Child* relay = StartRelay("relay", kFifoNode);
  ASSERT_TRUE(WaitForText(relay, WaitingLine(kFifoNode), 20000)) << Output(relay);
  ASSERT_EQ(unlink(PipePath(kFifoNode).c_str()), 0);
  struct stat status;
  bool made = false;
  for (long long give_up = NowMs() + 20000; !made && NowMs() < give_up; SleepMs(10)) {
    made = lstat(PipePath(kFifoNode).c_str(), &status) == 0 && S_ISFIFO(status.st_mode);
  }
  ASSERT_TRUE(made) << "no FIFO at " << PipePath(kFifoNode);
  StartClient("client", kFifoNode, WorkPath("client.pcap"), 0, 1);
  EXPECT_TRUE(WaitForText(relay, kHeaderLine, 20000)) << Output(relay);
}

// A lock file removed (a /tmp cleaner) is taken anew: a second relay for
// the node is still refused.
TEST_F(SharedObjects, ARemovedPipeLockIsTakenAnew) {
  Child* relay = StartRelay("relay", kLockNode);
  ASSERT_TRUE(WaitForText(relay, WaitingLine(kLockNode), 20000)) << Output(relay);
  const std::string lock = PipePath(kLockNode) + ".lock";
  ASSERT_EQ(unlink(lock.c_str()), 0);
  bool held = false;
  for (long long give_up = NowMs() + 20000; !held && NowMs() < give_up; SleepMs(10)) {
    const int fd = open(lock.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    held = flock(fd, LOCK_EX | LOCK_NB) != 0;
    close(fd);
  }
  ASSERT_TRUE(held) << "the lock was not taken anew";
  Child* second = StartRelay("second", kLockNode);
  ASSERT_TRUE(WaitExit(second, 20000)) << Output(second);
  EXPECT_EQ(ExitStatus(second), 1);
  EXPECT_EQ(CountLines(second, "Another relay already serves node " + std::to_string(kLockNode) +
                                   " on " + PipePath(kLockNode) +
                                   ": end it first, or start this one for another node."),
            1)
      << Output(second);
  EXPECT_TRUE(IsRunning(relay));
}

// With too few descriptors to open a client's, the relay says so and ends
// instead of failing every connection three times a second.
TEST_F(SharedObjects, TooFewDescriptorsEndTheRelay) {
  // The smallest limit at which the relay starts: what it inherits varies.
  bool started = false;
  for (int limit = 4; limit <= 16 && !started; ++limit) {
    SCOPED_TRACE("ulimit -n " + std::to_string(limit));
    Child* relay = Spawn("relay-" + std::to_string(limit),
                         {"/bin/sh", "-c", "ulimit -n \"$2\" && exec \"$0\" \"$1\"",
                          RelayProgram(), std::to_string(kLimitNode), std::to_string(limit)});
    ASSERT_TRUE(WaitExit(relay, 20000)) << Output(relay);
    // Too few even to load the program or open the named objects.
    if (Output(relay).find(kPipeCreatedLine) == std::string::npos) continue;
    started = true;
    EXPECT_EQ(ExitStatus(relay), 1) << Output(relay);
    EXPECT_NE(Output(relay).find("Cannot serve a client: no file descriptor is left for one (the "
                                 "process may have " +
                                 std::to_string(limit) +
                                 ") [err: 24]. Raise the limit (ulimit -n)."),
              std::string::npos)
        << Output(relay);
    EXPECT_EQ(CountLines(relay, "Error in pipe connection [err: 24]"), 0) << Output(relay);
    struct stat fifo;
    EXPECT_NE(lstat(PipePath(kLimitNode).c_str(), &fifo), 0) << "the relay left its FIFO";
  }
  EXPECT_TRUE(started);
}

}  // namespace
