// The producer library and signal handlers (POSIX): a call made from a
// handler that interrupted a call of the library on the same thread
// returns BRELLOWIN_CALL_IN_PROGRESS at once, instead of waiting for ever
// for the locks its own thread holds.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/platform.h"
#include "producer/brellowin_producer.h"
#include "producer/test_area.h"
#include "slot_area/slot_area.h"

namespace {

constexpr int kNode = BRELLOWIN_TEST_NODE;
constexpr int kSignals = 2000;

// What the handler shares with the test; lock-free atomics only.
BrellowinProducer* handler_producer = nullptr;
// Set by the test thread around each of its submits (a little wider than the call).
volatile sig_atomic_t submitting = 0;
std::atomic<int> handled{0};
// The handler's results by result code, for signals that came while the
// test thread was submitting and for the others.
constexpr int kResultCodes = 16;
std::atomic<int> submits_during[kResultCodes], submits_between[kResultCodes];
std::atomic<int> opens_during[kResultCodes], opens_between[kResultCodes];

void Count(std::atomic<int>* counts, BrellowinResult result) {
  ++counts[int(result) >= 0 && int(result) < kResultCodes ? int(result) : kResultCodes - 1];
}

void SubmitFromTheHandler(int) {
  const bool during = submitting != 0;
  static const uint8_t byte = 1;
  const BrellowinPacket packet = UdpPacket(&byte, 1);
  Count(during ? submits_during : submits_between,
        brellowin_submit(handler_producer, kNode, &packet, 0));
  BrellowinProducer* opened = nullptr;
  const BrellowinResult open = brellowin_open(&opened);
  Count(during ? opens_during : opens_between, open);
  if (open == BRELLOWIN_OK) brellowin_close(opened);
  ++handled;
}

class ProducerSignals : public TestArea {
 protected:
  static void SetUpTestSuite() { OpenTestArea({kNode}); }
};

// The test thread submits again and again while another thread signals it,
// one signal at a time, and a stand-in relay drains. The handler submits
// and opens a handle.
TEST_F(ProducerSignals, ACallFromAHandlerThatInterruptedACallReturnsAtOnce) {
  const uint8_t byte = 0;
  const BrellowinPacket packet = UdpPacket(&byte, 1);
  BrellowinProducer* producer = nullptr;
  ASSERT_EQ(brellowin_open(&producer), BRELLOWIN_OK);
  ASSERT_EQ(brellowin_open(&handler_producer), BRELLOWIN_OK);
  // The node's event is opened now, not first in the handler.
  ASSERT_EQ(brellowin_submit(producer, kNode, &packet, 1000), BRELLOWIN_OK);

  struct sigaction action = {};
  action.sa_handler = SubmitFromTheHandler;
  sigemptyset(&action.sa_mask);
  struct sigaction previous;
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

  std::atomic<bool> stop{false};
  std::atomic<bool> submitting_begun{false};
  std::thread relay([&] {
    MutexHandle mutex = OsOpenMutex(kSharedMutexName);
    ASSERT_NE(mutex, nullptr);
    while (!stop) {
      OsLockMutex(mutex);
      for (int i = 0; i < kSlotCount; ++i) {
        if (IsSlotReady(&area->slots[i], kNode)) ReleaseSlot(&area->slots[i]);
      }
      OsUnlockMutex(mutex);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    OsCloseMutex(mutex);
  });
  const pthread_t test_thread = pthread_self();
  std::thread signaller([&] {
    while (!submitting_begun) std::this_thread::yield();
    for (int i = 0; i < kSignals; ++i) {
      const int before = handled;
      pthread_kill(test_thread, SIGUSR1);
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (handled == before) {
        if (std::chrono::steady_clock::now() > give_up) {
          // The handler waits for the interrupted call, which waits for it.
          std::fprintf(stderr, "signal %d: the handler's call has not returned for 20 s: "
                               "deadlocked\n", i);
          std::_Exit(1);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(20));
      }
    }
    stop = true;
  });

  int failed_submits = 0;
  submitting_begun = true;
  while (!stop) {
    submitting = 1;
    const BrellowinResult result = brellowin_submit(producer, kNode, &packet, 10000);
    submitting = 0;
    if (result != BRELLOWIN_OK) ++failed_submits;
    // A moment outside the library, for signals that come between calls.
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
    while (std::chrono::steady_clock::now() < until) {
    }
  }
  signaller.join();
  relay.join();
  ASSERT_EQ(sigaction(SIGUSR1, &previous, nullptr), 0);
  brellowin_close(handler_producer);
  brellowin_close(producer);

  EXPECT_EQ(failed_submits, 0);
  // Between two of the test thread's calls, the handler's are ordinary
  // ones. During one they are refused, or ordinary when the test thread had
  // not entered the library yet or had left it.
  EXPECT_GT(submits_during[BRELLOWIN_CALL_IN_PROGRESS], 0);
  EXPECT_GT(opens_during[BRELLOWIN_CALL_IN_PROGRESS], 0);
  for (int code = 0; code < kResultCodes; ++code) {
    SCOPED_TRACE("result " + std::to_string(code));
    const bool ordinary = code == BRELLOWIN_OK || code == BRELLOWIN_AREA_FULL ||
                          code == BRELLOWIN_AREA_LOCKED;
    const bool refused = code == BRELLOWIN_CALL_IN_PROGRESS;
    EXPECT_TRUE(ordinary || submits_between[code] == 0);
    EXPECT_TRUE(ordinary || refused || submits_during[code] == 0);
    EXPECT_TRUE(code == BRELLOWIN_OK || opens_between[code] == 0);
    EXPECT_TRUE(code == BRELLOWIN_OK || refused || opens_during[code] == 0);
  }
}

}  // namespace
