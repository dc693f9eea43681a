// The producer library's handles against the process's resources: what
// open and close leave behind, a close while another thread submits on the
// handle, and (Linux) handles used on both sides of fork, with a drainer
// that plays the relay. The library is the shared one producers link.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "producer/brellowin_producer.h"
#include "producer/resource_counts.h"
#include "producer/test_area.h"
#include "slot_area/slot_area.h"

#if !defined(_WIN32)
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

constexpr int kLeakNode = BRELLOWIN_TEST_NODE;
constexpr int kCloseNode = BRELLOWIN_TEST_NODE + 1;
constexpr int kForkNode = BRELLOWIN_TEST_NODE + 2;
// Generous: what must happen soon, on a loaded machine.
constexpr auto kPatience = std::chrono::seconds(30);

std::string Describe(const ResourceCounts& counts) {
  return std::to_string(counts.handles) + " handles, " + std::to_string(counts.mappings) +
         " mappings, " + std::to_string(counts.threads) + " threads";
}

bool NoMoreThan(const ResourceCounts& a, const ResourceCounts& b) {
  return a.handles <= b.handles && a.mappings <= b.mappings && a.threads <= b.threads;
}

// Waits until the process holds no more than it held at `baseline`: a
// helper thread ends a moment after the close that ends it (so the baseline
// may still count the first pass's).
bool BackTo(const ResourceCounts& baseline, ResourceCounts* now) {
  const auto give_up = std::chrono::steady_clock::now() + kPatience;
  for (;;) {
    *now = CountResources();
    if (NoMoreThan(*now, baseline)) return true;
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Holds the shared mutex from a thread of its own (a Windows mutex belongs
// to a thread, and one thread may take it again).
class MutexHolder {
 public:
  MutexHolder() : thread_([this] { Run(); }) {
    while (state_.load() != kHolding) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~MutexHolder() {
    state_ = kRelease;
    thread_.join();
  }

 private:
  enum { kTaking, kHolding, kRelease };
  void Run() {
    OsLockMutex(test_mutex);
    state_ = kHolding;
    while (state_.load() != kRelease) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    OsUnlockMutex(test_mutex);
  }
  std::atomic<int> state_{kTaking};
  std::thread thread_;
};

class ProducerHandles : public TestArea {
 protected:
  // The test stands in for the nodes' relays.
  static void SetUpTestSuite() { OpenTestArea({kLeakNode, kCloseNode, kForkNode, kForkNode + 1}); }
};

// Every handle shares the process's one connection, closed with the last
// handle: 200 handles one after another hold no more than one, and after
// each close nothing more is left than after the first (descriptors, mappings, the helper thread that
// a bounded wait on a held mutex starts).
TEST_F(ProducerHandles, OpenAndCloseLeaveNothingBehind) {
  const uint8_t payload[4] = {1, 2, 3, 4};
  const BrellowinPacket packet = UdpPacket(payload, sizeof payload);
  ResourceCounts baseline{};
  // Pass 0 is not counted: the C runtime and Wine keep a handle or two of
  // their own from the first thread that waited.
  for (int pass = 0; pass <= 200; ++pass) {
    if (pass == 1) baseline = CountResources();
    SCOPED_TRACE("pass " + std::to_string(pass));
    BrellowinProducer* first = nullptr;
    BrellowinProducer* second = nullptr;
    ASSERT_EQ(brellowin_open(&first), BRELLOWIN_OK);
    ASSERT_EQ(brellowin_open(&second), BRELLOWIN_OK);
    // Waits a little if need be: the helper thread of an earlier bounded
    // wait may still be letting the mutex go, late on a loaded machine.
    ASSERT_EQ(brellowin_submit(first, kLeakNode, &packet, 2000), BRELLOWIN_OK);
    if (pass % 10 == 0) {
      MutexHolder holder;
      EXPECT_EQ(brellowin_submit(second, kLeakNode, &packet, 30), BRELLOWIN_AREA_LOCKED);
    }
    // Closing one of two leaves the other working.
    brellowin_close(first);
    ASSERT_EQ(brellowin_submit(second, kLeakNode, &packet, 2000), BRELLOWIN_OK);
    brellowin_close(second);
    ResourceCounts now;
    if (pass > 0) {
      ASSERT_TRUE(BackTo(baseline, &now)) << "before: " << Describe(baseline)
                                          << "; after the last close: " << Describe(now);
    }
    if (pass % 50 == 49) ResetArea();
  }
}

// A close while another thread submits on the handle is a misuse; that
// submit ends with BRELLOWIN_INVALID_ARGUMENT, and the handle's memory
// stays valid until it has (no use after free), with everything closed then.
TEST_F(ProducerHandles, CloseDuringABoundedSubmitEndsIt) {
  ResourceCounts baseline = CountResources();
  {
    // As pass 0 above: what the runtime keeps from a first wait is not
    // counted. The helper thread it starts ends once the holder has gone.
    BrellowinProducer* warm = nullptr;
    ASSERT_EQ(brellowin_open(&warm), BRELLOWIN_OK);
    const uint8_t byte = 0;
    const BrellowinPacket packet = UdpPacket(&byte, 1);
    MutexHolder holder;
    EXPECT_EQ(brellowin_submit(warm, kCloseNode, &packet, 30), BRELLOWIN_AREA_LOCKED);
    brellowin_close(warm);
  }
  const long threads = baseline.threads;
  for (auto give_up = std::chrono::steady_clock::now() + kPatience;
       (baseline = CountResources()).threads != threads;) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the helper thread lives on";
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  BrellowinProducer* producer = nullptr;
  ASSERT_EQ(brellowin_open(&producer), BRELLOWIN_OK);
  const ResourceCounts opened = CountResources();
  BrellowinResult result = BRELLOWIN_OK;
  std::chrono::steady_clock::duration took{};
  {
    MutexHolder holder;
    std::thread submitter([&] {
      const uint8_t payload[1] = {7};
      const BrellowinPacket packet = UdpPacket(payload, 1);
      const auto start = std::chrono::steady_clock::now();
      result = brellowin_submit(producer, kCloseNode, &packet, 60000);
      took = std::chrono::steady_clock::now() - start;
    });
    // The submit opens the node's event before it waits: once it is open,
    // the submit is under way.
    const auto give_up = std::chrono::steady_clock::now() + kPatience;
    for (;;) {
      const ResourceCounts now = CountResources();
      if (now.handles + now.mappings > opened.handles + opened.mappings) break;
      ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the submit did not start";
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    brellowin_close(producer);
    submitter.join();
  }
  EXPECT_EQ(result, BRELLOWIN_INVALID_ARGUMENT);
  EXPECT_LT(took, std::chrono::seconds(20)) << "the submit waited on after the close";
  ResourceCounts now;
  EXPECT_TRUE(BackTo(baseline, &now)) << "before: " << Describe(baseline)
                                      << "; after: " << Describe(now);
  for (int i = 0; i < kSlotCount; ++i) ASSERT_EQ(LoadShared(area->slots[i].empty), 1) << i;
}

#if !defined(_WIN32)

// The payload of packet `sequence` of producer `id`: both numbers, then
// bytes that depend on them, of a length that varies.
uint32_t PayloadLength(uint32_t sequence) { return 8 + sequence % 300; }

void MakePayload(uint32_t id, uint32_t sequence, uint8_t* payload) {
  std::memcpy(payload, &id, 4);
  std::memcpy(payload + 4, &sequence, 4);
  for (uint32_t i = 8; i < PayloadLength(sequence); ++i) payload[i] = uint8_t(id * 31 + sequence + i);
}

// Submits `count` sequenced packets; 0 when all went in.
int SubmitSequence(BrellowinProducer* producer, uint32_t id, uint32_t count) {
  uint8_t payload[400];
  for (uint32_t sequence = 0; sequence < count; ++sequence) {
    MakePayload(id, sequence, payload);
    const BrellowinPacket packet = UdpPacket(payload, PayloadLength(sequence));
    if (brellowin_submit(producer, kForkNode, &packet, 60000) != BRELLOWIN_OK) return 1;
  }
  return 0;
}

// A handle used on both sides of fork: the parent and its children submit to
// one node at once through what is, in memory, the same handle, and a
// drainer in the parent takes the node's slots as a relay does. Every packet
// arrives once, whole, and each producer's in order.
TEST_F(ProducerHandles, HandlesWorkOnBothSidesOfFork) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer does not survive fork in a process with threads";
#endif
  constexpr uint32_t kProducers = 4;  // the parent and three children
  constexpr uint32_t kPackets = 3000;
  BrellowinProducer* producer = nullptr;
  ASSERT_EQ(brellowin_open(&producer), BRELLOWIN_OK);
  {
    // The parent's helper thread is started and queued when the children
    // are made: none of it may count in a child.
    MutexHolder holder;
    const uint8_t byte = 0;
    const BrellowinPacket packet = UdpPacket(&byte, 1);
    ASSERT_EQ(brellowin_submit(producer, kForkNode + 1, &packet, 20), BRELLOWIN_AREA_LOCKED);
  }

  std::atomic<bool> stop{false};
  std::vector<std::vector<uint32_t>> arrived(kProducers);
  std::atomic<long> bad{0};
  std::thread drainer([&] {
    static uint8_t drained[kMaxPayload];
    while (!stop.load()) {
      OsLockMutex(test_mutex);
      bool any = false;
      for (int index = 0; index < kSlotCount; ++index) {
        PacketSlot* slot = &area->slots[index];
        if (!IsSlotReady(slot, kForkNode)) continue;
        any = true;
        const int32_t n = DrainRing(&slot->ring, drained);
        ReleaseSlot(slot);
        uint32_t id = 0, sequence = 0;
        uint8_t expected[400];
        if (n >= 8) {
          std::memcpy(&id, drained, 4);
          std::memcpy(&sequence, drained + 4, 4);
        }
        if (n < 8 || id >= kProducers || sequence >= kPackets) {
          ++bad;
          continue;
        }
        MakePayload(id, sequence, expected);
        if (uint32_t(n) != PayloadLength(sequence) || std::memcmp(drained, expected, size_t(n)) != 0) {
          ++bad;
          continue;
        }
        arrived[id].push_back(sequence);
      }
      OsUnlockMutex(test_mutex);
      if (!any) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });

  std::vector<pid_t> children;
  for (uint32_t id = 1; id < kProducers; ++id) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const int status = SubmitSequence(producer, id, kPackets);
      brellowin_close(producer);
      _exit(status);
    }
    children.push_back(child);
  }
  EXPECT_EQ(SubmitSequence(producer, 0, kPackets), 0);
  for (pid_t child : children) {
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  }
  // Everything submitted is in the area or drained: wait for the drainer.
  const auto give_up = std::chrono::steady_clock::now() + kPatience;
  for (;;) {
    OsLockMutex(test_mutex);
    bool pending = false;
    for (int index = 0; index < kSlotCount && !pending; ++index) {
      pending = IsSlotReady(&area->slots[index], kForkNode);
    }
    OsUnlockMutex(test_mutex);
    if (!pending || std::chrono::steady_clock::now() > give_up) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  stop = true;
  drainer.join();
  brellowin_close(producer);

  EXPECT_EQ(bad.load(), 0) << "torn or foreign payloads";
  for (uint32_t id = 0; id < kProducers; ++id) {
    SCOPED_TRACE("producer " + std::to_string(id));
    ASSERT_EQ(arrived[id].size(), kPackets);
    for (uint32_t sequence = 0; sequence < kPackets; ++sequence) {
      ASSERT_EQ(arrived[id][sequence], sequence) << "lost, repeated or out of order";
    }
  }
}

#endif

}  // namespace
