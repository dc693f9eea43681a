// The producer library on the real shared objects: which slot a packet
// goes to (per-node order, also in batches), what a filled slot holds,
// waiting for a free slot and for the mutex, and submits refused before the
// area is touched. Every test starts and ends with an emptied area.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "producer/brellowin_producer.h"
#include "producer/test_area.h"
#include "slot_area/slot_area.h"

namespace {

// Nodes nobody else uses on a test machine.
constexpr int kNode = BRELLOWIN_TEST_NODE;
constexpr int kOtherNode = BRELLOWIN_TEST_NODE + 1;
// No relay serves it.
constexpr int kUnservedNode = BRELLOWIN_TEST_NODE + 2;

// Marks slots first..last pending for `node`, as another producer would.
void Occupy(int first, int last, int node) {
  OsLockMutex(test_mutex);
  for (int i = first; i <= last; ++i) {
    area->slots[i].header.node = NodeNumber(node);
    area->slots[i].empty = 0;
  }
  OsUnlockMutex(test_mutex);
}

// Gives slots first..last back, as the relay does after forwarding them.
void Release(int first, int last) {
  OsLockMutex(test_mutex);
  for (int i = first; i <= last; ++i) ReleaseSlot(&area->slots[i]);
  OsUnlockMutex(test_mutex);
}

std::vector<bool> EmptyFlags() {
  std::vector<bool> flags(kSlotCount);
  for (int i = 0; i < kSlotCount; ++i) flags[i] = area->slots[i].empty == 1;
  return flags;
}

class ProducerTest : public TestArea {
 protected:
  // The test plays the relay of both nodes.
  static void SetUpTestSuite() { OpenTestArea({kNode, kOtherNode}); }

  void SetUp() override {
    TestArea::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(brellowin_open(&producer), BRELLOWIN_OK);
  }

  void TearDown() override {
    brellowin_close(producer);
    TestArea::TearDown();
  }

  // Submits without waiting; the index of the slot that was filled, or -1
  // when the producer reported the area full for the node.
  int SubmitTo(int node) {
    const std::vector<bool> before = EmptyFlags();
    const uint8_t payload[4] = {1, 2, 3, 4};
    const BrellowinPacket packet = UdpPacket(payload, sizeof payload);
    const BrellowinResult result = brellowin_submit(producer, node, &packet, 0);
    if (result == BRELLOWIN_AREA_FULL) return -1;
    EXPECT_EQ(result, BRELLOWIN_OK);
    for (int i = 0; i < kSlotCount; ++i) {
      if (before[i] && area->slots[i].empty == 0) return i;
    }
    ADD_FAILURE() << "no slot was filled";
    return -2;
  }

  // Submits `count` packets to `node` in one batch without waiting, each
  // with its index as time_fraction, and expects them in the slots from
  // `first_slot` on, skipping slots that were taken before (in order).
  void ExpectBatchIn(int node, int count, int first_slot) {
    const std::vector<bool> before = EmptyFlags();
    std::vector<BrellowinPacket> packets(size_t(count), UdpPacket(nullptr, 0));
    for (int i = 0; i < count; ++i) packets[size_t(i)].time_fraction = uint16_t(i);
    int accepted = -1;
    ASSERT_EQ(brellowin_submit_batch(producer, node, packets.data(), count, 0, &accepted),
              BRELLOWIN_OK);
    EXPECT_EQ(accepted, count);
    int next = 0;
    for (int i = 0; i < kSlotCount; ++i) {
      if (!before[i] || area->slots[i].empty != 0) continue;
      if (next == 0) {
        EXPECT_EQ(i, first_slot) << "the batch's first slot";
      }
      EXPECT_EQ(area->slots[i].header.time_fraction, next) << "slot " << i;
      ++next;
    }
    EXPECT_EQ(next, count);
  }

  BrellowinProducer* producer = nullptr;
};

// --- Slot choice -----------------------------------------------------------

struct Step {
  enum Kind { kOccupy, kRelease, kSubmit, kBatch, kReopen } kind;
  int first;   // kSubmit, kBatch: the node
  int last;    // kSubmit: the slot expected, -1 for "area full"; kBatch: the first slot expected
  int node;    // kOccupy: the node; kBatch: how many packets, all expected in consecutive slots
};

Step Occupied(int first, int last, int node) { return {Step::kOccupy, first, last, node}; }
Step Drained(int first, int last) { return {Step::kRelease, first, last, 0}; }
Step Submit(int node, int expected_slot) { return {Step::kSubmit, node, expected_slot, 0}; }
Step Batch(int node, int count, int first_slot) { return {Step::kBatch, node, first_slot, count}; }
// The handle closed, and another opened in its place.
Step Reopened() { return {Step::kReopen, 0, 0, 0}; }

struct Layout {
  const char* name;
  std::vector<Step> steps;
};


// A node without a relay (a mistyped node number): refused at once, no slot
// filled, for single packets and batches alike.
TEST_F(ProducerTest, ANodeThatNoRelayServesIsRefusedAndFillsNoSlot) {
  const BrellowinPacket packet = {1, 2, 3, 4, BRELLOWIN_UDP, 0, "x", 1};
  const std::vector<bool> before = EmptyFlags();
  EXPECT_EQ(brellowin_submit(producer, kUnservedNode, &packet, 2000), BRELLOWIN_NO_RELAY);
  const BrellowinPacket batch[3] = {packet, packet, packet};
  int accepted = -1;
  EXPECT_EQ(brellowin_submit_batch(producer, kUnservedNode, batch, 3, 2000, &accepted),
            BRELLOWIN_NO_RELAY);
  EXPECT_EQ(accepted, 0);
  EXPECT_EQ(EmptyFlags(), before);
  EXPECT_NE(std::string(brellowin_result_text(BRELLOWIN_NO_RELAY)).find("no relay"),
            std::string::npos);
  // A served node beside it takes the packet.
  EXPECT_EQ(brellowin_submit(producer, kNode, &packet, 2000), BRELLOWIN_OK);
}

TEST_F(ProducerTest, ChoosesSlotsThatKeepEachNodesOrder) {
  const Layout layouts[] = {
      {"first packet into an empty area", {Submit(kNode, 0), Submit(kNode, 1)}},
      {"goes above its pending slot though lower ones free up",
       {Occupied(0, 4, kOtherNode), Submit(kNode, 5), Drained(0, 4), Submit(kNode, 6),
        Submit(kNode, 7)}},
      {"its last slot drained: lowest free slot from 0",
       {Occupied(0, 4, kOtherNode), Submit(kNode, 5), Drained(0, 5), Submit(kNode, 0)}},
      {"skips other nodes' slots above its last",
       {Submit(kNode, 0), Occupied(1, 3, kOtherNode), Submit(kNode, 4)}},
      {"its drained slot refilled for another node does not hold it back",
       {Occupied(0, 4, kOtherNode), Submit(kNode, 5), Drained(0, 5), Occupied(5, 5, kOtherNode),
        Submit(kNode, 0)}},
      {"its drained slot refilled for the same node keeps it above",
       {Submit(kNode, 0), Drained(0, 0), Occupied(0, 0, kNode), Submit(kNode, 1)}},
      {"each node has its own last slot",
       {Occupied(0, 4, kOtherNode), Submit(kNode, 5), Drained(0, 4), Submit(kOtherNode, 0),
        Submit(kNode, 6), Submit(kOtherNode, 1)}},
      {"pending at 999: full for that node, not for others",
       {Occupied(0, 998, kOtherNode), Submit(kNode, 999), Drained(0, 998), Submit(kNode, -1),
        Submit(kOtherNode, 0), Drained(999, 999), Submit(kNode, 1)}},
      {"the last free slot is taken", {Occupied(0, 998, kOtherNode), Submit(kNode, 999)}},
      {"no free slot at all", {Occupied(0, 999, kOtherNode), Submit(kNode, -1)}},
      {"a batch goes above a single submit's pending slot, and the next one above it",
       {Occupied(0, 4, kOtherNode), Submit(kNode, 5), Drained(0, 4), Batch(kNode, 3, 6),
        Submit(kNode, 9), Batch(kNode, 2, 10)}},
      {"a batch skips other nodes' slots; the next packet goes above its last one",
       {Occupied(2, 3, kOtherNode), Batch(kNode, 4, 0), Drained(2, 3), Submit(kNode, 6)}},
      {"all drained: a batch starts from 0 again",
       {Batch(kNode, 4, 0), Drained(0, 3), Batch(kNode, 2, 0)}},
      {"a new handle of the process goes above the process's pending slot",
       {Submit(kNode, 0), Submit(kNode, 1), Drained(0, 0), Reopened(), Submit(kNode, 2)}},
  };
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    ResetArea();  // every slot free: the process's last slots no longer hold it back
    int step_number = 0;
    for (const Step& step : layout.steps) {
      SCOPED_TRACE("step " + std::to_string(step_number++));
      if (step.kind == Step::kOccupy) Occupy(step.first, step.last, step.node);
      if (step.kind == Step::kRelease) Release(step.first, step.last);
      if (step.kind == Step::kReopen) {
        brellowin_close(producer);
        ASSERT_EQ(brellowin_open(&producer), BRELLOWIN_OK);
      }
      if (step.kind == Step::kSubmit) {
        EXPECT_EQ(SubmitTo(step.first), step.last);
      }
      if (step.kind == Step::kBatch) ExpectBatchIn(step.first, step.node, step.last);
    }
  }
}

// --- What a filled slot holds ----------------------------------------------

TEST_F(ProducerTest, FillsTheSlotAsTheRelayReadsIt) {
  struct Case {
    int32_t protocol;
    uint32_t length;
  };
  // The largest payloads that still make IPv4 packets of 65,535 bytes.
  const Case cases[] = {{BRELLOWIN_TCP, 0},     {BRELLOWIN_UDP, 1},
                        {BRELLOWIN_TCP, 1400},  {BRELLOWIN_UDP, BRELLOWIN_MAX_UDP_PAYLOAD},
                        {BRELLOWIN_TCP, BRELLOWIN_MAX_TCP_PAYLOAD}};
  static uint8_t payload[65535];
  for (uint32_t i = 0; i < sizeof payload; ++i) payload[i] = uint8_t(i * 7 + i / 251);
  static uint8_t drained[kMaxPayload];

  for (const Case& c : cases) {
    SCOPED_TRACE("protocol " + std::to_string(c.protocol) + ", " + std::to_string(c.length) +
                 " bytes");
    ResetArea();
    // Leftovers of earlier packets and other producers in every byte the
    // producer owns must not survive.
    PacketSlot& slot = area->slots[0];
    OsLockMutex(test_mutex);
    std::memset(&slot.header, 0xEE, sizeof slot.header);
    slot.ring.capacity = 17;
    slot.ring.read_index = 9;
    slot.ring.write_index = 3;
    slot.reserved = 0xDEADBEEF;
    OsUnlockMutex(test_mutex);

    const BrellowinPacket packet = {0xC0A80001, 0x0A0B0C0D, 65535, 53, c.protocol, 0xBEEF,
                                    payload, c.length};
    ASSERT_EQ(brellowin_submit(producer, kNode, &packet, 0), BRELLOWIN_OK);

    ASSERT_TRUE(IsSlotReady(&slot, kNode));
    EXPECT_EQ(slot.header.node, kNode);
    EXPECT_EQ(slot.header.src_addr, 0xC0A80001u);
    EXPECT_EQ(slot.header.dst_addr, 0x0A0B0C0Du);
    EXPECT_EQ(slot.header.src_port, 65535u);
    EXPECT_EQ(slot.header.dst_port, 53u);
    EXPECT_EQ(slot.header.protocol, c.protocol);
    EXPECT_EQ(slot.header.time_fraction, 0xBEEF);
    const uint8_t zeros[14] = {0};
    EXPECT_EQ(std::memcmp(slot.header.producer_bytes_1, zeros, 3), 0);
    EXPECT_EQ(std::memcmp(slot.header.producer_bytes_24, zeros, 14), 0);
    EXPECT_EQ(slot.ring.capacity, kRingCapacity);
    EXPECT_EQ(slot.ring.read_index, 0);
    EXPECT_EQ(slot.ring.write_index, int32_t(c.length));
    EXPECT_EQ(slot.reserved, 0u);

    ASSERT_EQ(DrainRing(&slot.ring, drained), int32_t(c.length));
    EXPECT_EQ(std::memcmp(drained, payload, c.length), 0);
    for (int i = 1; i < kSlotCount; ++i) ASSERT_EQ(area->slots[i].empty, 1) << "slot " << i;
  }
}

// --- Refused submits -------------------------------------------------------

TEST_F(ProducerTest, RefusesBadSubmitsWithoutTouchingTheArea) {
  static uint8_t payload[65536];
  struct Case {
    const char* name;
    int node;
    int32_t protocol;
    const void* payload;
    uint32_t length;
    bool null_packet;
    BrellowinResult expected;
  };
  const Case cases[] = {
      // An IPv4 packet holds 65,535 bytes with its 20-byte header and the
      // 8-byte UDP or 20-byte TCP header.
      {"UDP payload one byte over an IPv4 packet", kNode, BRELLOWIN_UDP, payload, 65508, false,
       BRELLOWIN_PAYLOAD_TOO_LARGE},
      {"TCP payload one byte over an IPv4 packet", kNode, BRELLOWIN_TCP, payload, 65496, false,
       BRELLOWIN_PAYLOAD_TOO_LARGE},
      {"UDP payload as much as a slot's ring holds", kNode, BRELLOWIN_UDP, payload, 65535, false,
       BRELLOWIN_PAYLOAD_TOO_LARGE},
      {"payload over a slot's ring", kNode, BRELLOWIN_UDP, payload, 65536, false,
       BRELLOWIN_PAYLOAD_TOO_LARGE},
      {"huge length", kNode, BRELLOWIN_TCP, payload, 0xFFFFFFFFu, false,
       BRELLOWIN_PAYLOAD_TOO_LARGE},
      {"IP protocol number for TCP", kNode, 6, payload, 10, false, BRELLOWIN_INVALID_ARGUMENT},
      {"protocol 0", kNode, 0, payload, 10, false, BRELLOWIN_INVALID_ARGUMENT},
      {"node 256", 256, BRELLOWIN_UDP, payload, 10, false, BRELLOWIN_INVALID_ARGUMENT},
      {"node -1", -1, BRELLOWIN_UDP, payload, 10, false, BRELLOWIN_INVALID_ARGUMENT},
      {"null payload with a length", kNode, BRELLOWIN_UDP, nullptr, 10, false,
       BRELLOWIN_INVALID_ARGUMENT},
      {"null packet", kNode, BRELLOWIN_UDP, payload, 10, true, BRELLOWIN_INVALID_ARGUMENT},
  };
  // Slot 0 holds a marker in every byte a submit would write.
  PacketSlot& slot = area->slots[0];
  std::memset(&slot, 0xA5, offsetof(PacketSlot, empty));
  slot.empty = 1;
  std::vector<uint8_t> marker(reinterpret_cast<uint8_t*>(&slot),
                              reinterpret_cast<uint8_t*>(&slot) + sizeof slot);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BrellowinPacket packet = {1, 2, 3, 4, c.protocol, 5, c.payload, c.length};
    EXPECT_EQ(brellowin_submit(producer, c.node, c.null_packet ? nullptr : &packet, 0),
              c.expected);
    EXPECT_EQ(std::memcmp(&slot, marker.data(), sizeof slot), 0);
    for (int i = 0; i < kSlotCount; ++i) ASSERT_EQ(area->slots[i].empty, 1) << "slot " << i;
  }
  const BrellowinPacket packet = UdpPacket(payload, 1);
  EXPECT_EQ(brellowin_submit(nullptr, kNode, &packet, 0), BRELLOWIN_INVALID_ARGUMENT);
  EXPECT_EQ(brellowin_open(nullptr), BRELLOWIN_INVALID_ARGUMENT);
}

// Every packet of a batch is checked before any is written; a batch that
// finds fewer free slots than packets fills them with its first packets.
TEST_F(ProducerTest, BatchesAreCheckedWholeAndFilledFromTheFront) {
  static uint8_t payload[16] = {1, 2, 3};
  const BrellowinPacket good = UdpPacket(payload, 3);
  BrellowinPacket too_large = good;
  too_large.payload_length = 65536;
  BrellowinPacket bad_protocol = good;
  bad_protocol.protocol = 6;
  BrellowinPacket null_payload = good;
  null_payload.payload = nullptr;
  struct Case {
    const char* name;
    std::vector<BrellowinPacket> packets;
    int node;
    BrellowinResult expected;
  };
  const Case cases[] = {
      {"the last packet too large", {good, good, too_large}, kNode, BRELLOWIN_PAYLOAD_TOO_LARGE},
      {"the first packet of another protocol", {bad_protocol, good}, kNode,
       BRELLOWIN_INVALID_ARGUMENT},
      {"a null payload in the middle", {good, null_payload, good}, kNode,
       BRELLOWIN_INVALID_ARGUMENT},
      {"node 256", {good}, 256, BRELLOWIN_INVALID_ARGUMENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int accepted = -1;
    EXPECT_EQ(brellowin_submit_batch(producer, c.node, c.packets.data(), int(c.packets.size()), 0,
                                     &accepted),
              c.expected);
    EXPECT_EQ(accepted, 0);
    for (int i = 0; i < kSlotCount; ++i) ASSERT_EQ(area->slots[i].empty, 1) << "slot " << i;
  }
  int accepted = -1;
  EXPECT_EQ(brellowin_submit_batch(producer, kNode, nullptr, 1, 0, &accepted),
            BRELLOWIN_INVALID_ARGUMENT);
  EXPECT_EQ(brellowin_submit_batch(producer, kNode, &good, -1, 0, &accepted),
            BRELLOWIN_INVALID_ARGUMENT);
  EXPECT_EQ(brellowin_submit_batch(nullptr, kNode, &good, 1, 0, &accepted),
            BRELLOWIN_INVALID_ARGUMENT);
  EXPECT_EQ(accepted, 0);

  // Three free slots for five packets, waiting a little: the first three
  // go in, in order, and the time-out tells why the rest did not.
  Occupy(0, 999, kOtherNode);
  Release(10, 10);
  Release(500, 501);
  std::vector<BrellowinPacket> five(5, good);
  for (int i = 0; i < 5; ++i) five[size_t(i)].time_fraction = uint16_t(i);
  EXPECT_EQ(brellowin_submit_batch(producer, kNode, five.data(), 5, 20, &accepted),
            BRELLOWIN_AREA_FULL);
  EXPECT_EQ(accepted, 3);
  EXPECT_EQ(area->slots[10].header.time_fraction, 0);
  EXPECT_EQ(area->slots[500].header.time_fraction, 1);
  EXPECT_EQ(area->slots[501].header.time_fraction, 2);
  EXPECT_EQ(brellowin_submit_batch(producer, kNode, five.data(), 5, 0, nullptr),
            BRELLOWIN_AREA_FULL);
}

// --- Waiting for the mutex -------------------------------------------------

// A relay blocked writing to a client that does not read holds the mutex
// for as long as that lasts: a submit's time-out must bound that wait too.
TEST_F(ProducerTest, TheTimeOutBoundsTheWaitForTheMutex) {
  const uint8_t payload[3] = {7, 8, 9};
  const BrellowinPacket packet = UdpPacket(payload, sizeof payload);
  int accepted = -1;
  // Another thread holds it (a Windows mutex is its owning thread's, and
  // that thread could take it again).
  std::atomic<bool> held{false}, let_go{false};
  std::thread holder([&] {
    OsLockMutex(test_mutex);
    held = true;
    while (!let_go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    OsUnlockMutex(test_mutex);
  });
  while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  for (int timeout_ms : {0, 200}) {
    SCOPED_TRACE("time-out " + std::to_string(timeout_ms) + " ms");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(brellowin_submit(producer, kNode, &packet, timeout_ms), BRELLOWIN_AREA_LOCKED);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(timeout_ms));
    EXPECT_EQ(brellowin_submit_batch(producer, kNode, &packet, 1, timeout_ms, &accepted),
              BRELLOWIN_AREA_LOCKED);
    EXPECT_EQ(accepted, 0);
  }
  for (int i = 0; i < kSlotCount; ++i) ASSERT_EQ(area->slots[i].empty, 1) << "slot " << i;

  // Let go within the time-out, the mutex is taken and the packet goes in.
  let_go = true;
  EXPECT_EQ(brellowin_submit_batch(producer, kNode, &packet, 1, 60000, &accepted), BRELLOWIN_OK);
  holder.join();
  EXPECT_EQ(accepted, 1);
  EXPECT_TRUE(IsSlotReady(&area->slots[0], kNode));

  // A wait given up leaves nothing held once the holder lets go.
  held = false;
  let_go = false;
  std::thread second_holder([&] {
    OsLockMutex(test_mutex);
    held = true;
    while (!let_go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    OsUnlockMutex(test_mutex);
  });
  while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(brellowin_submit(producer, kNode, &packet, 100), BRELLOWIN_AREA_LOCKED);
  let_go = true;
  second_holder.join();
  ASSERT_TRUE(OsLockMutexFor(test_mutex, 30000)) << "the given-up wait kept the mutex";
  OsUnlockMutex(test_mutex);
}

// Other producers and the relays hold the mutex for microseconds at a time,
// here a thread that takes it for about 50 us every 200 us. Such holds are
// no reason to fail: a time-out of 0 gives the mutex 2 ms before it says
// AREA_LOCKED, and a submit that had the mutex at least once and found no
// room says AREA_FULL, however the mutex stands when its time is up.
TEST_F(ProducerTest, BriefHoldsOfTheMutexAreNoReasonToFail) {
  std::atomic<bool> stop{false};
  // Not a sleep, which may last a millisecond or nothing at all.
  auto pass = [](std::chrono::microseconds how_long) {
    const auto until = std::chrono::steady_clock::now() + how_long;
    while (std::chrono::steady_clock::now() < until) std::this_thread::yield();
  };
  std::thread holder([&] {
    while (!stop) {
      OsLockMutex(test_mutex);
      pass(std::chrono::microseconds(50));
      OsUnlockMutex(test_mutex);
      pass(std::chrono::microseconds(150));
    }
  });
  const uint8_t payload[3] = {7, 8, 9};
  const BrellowinPacket packet = UdpPacket(payload, sizeof payload);

  // Room for every packet, time-out 0: locked only after 2 ms of trying.
  for (int i = 0; i < 500; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const BrellowinResult result = brellowin_submit(producer, kNode, &packet, 0);
    if (result == BRELLOWIN_OK) continue;
    EXPECT_EQ(result, BRELLOWIN_AREA_LOCKED) << "submit " << i;
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2))
        << "submit " << i << " gave up on the mutex at once";
  }
  ResetArea();

  // No room, three producers waiting for it: each had the mutex.
  Occupy(0, kSlotCount - 1, kOtherNode);
  std::vector<std::vector<BrellowinResult>> results(3);
  std::vector<std::thread> producers;
  for (std::vector<BrellowinResult>& results_of_one : results) {
    producers.emplace_back([&packet, &results_of_one] {
      BrellowinProducer* handle = nullptr;
      ASSERT_EQ(brellowin_open(&handle), BRELLOWIN_OK);
      for (int i = 0; i < 8; ++i) {
        results_of_one.push_back(brellowin_submit(handle, kNode, &packet, 100));
      }
      brellowin_close(handle);
    });
  }
  for (std::thread& thread : producers) thread.join();
  stop = true;
  holder.join();
  for (const std::vector<BrellowinResult>& results_of_one : results) {
    for (const BrellowinResult result : results_of_one) EXPECT_EQ(result, BRELLOWIN_AREA_FULL);
  }
}

// --- Waiting for a free slot -----------------------------------------------

TEST_F(ProducerTest, WaitsForTheRelayToFreeASlot) {
  Occupy(0, 999, kOtherNode);
  const uint8_t payload[3] = {7, 8, 9};
  const BrellowinPacket packet = UdpPacket(payload, sizeof payload);

  EXPECT_EQ(brellowin_submit(producer, kNode, &packet, 30), BRELLOWIN_AREA_FULL);

  // A stand-in relay frees slot 7 while the producer waits without limit.
  std::thread relay([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    MutexHandle relay_mutex = OsOpenMutex(kSharedMutexName);
    ASSERT_NE(relay_mutex, nullptr);
    OsLockMutex(relay_mutex);
    ReleaseSlot(&area->slots[7]);
    OsUnlockMutex(relay_mutex);
  });
  EXPECT_EQ(brellowin_submit(producer, kNode, &packet, -1), BRELLOWIN_OK);
  relay.join();
  EXPECT_TRUE(IsSlotReady(&area->slots[7], kNode));
  EXPECT_EQ(area->slots[7].ring.write_index, 3);
}

// --- Order and completeness under a draining relay -------------------------

// Packet `sequence` carries its number in its first 8 bytes and has a
// length of its own, so a slot read too early shows.
uint32_t LengthOf(uint64_t sequence) { return 8 + uint32_t(sequence * 37 % 3000); }

void MakePacketPayload(uint64_t sequence, uint8_t* payload) {
  std::memcpy(payload, &sequence, 8);
  const uint32_t length = LengthOf(sequence);
  for (uint32_t i = 8; i < length; ++i) payload[i] = uint8_t(sequence + i);
}

// Two producer threads, one per node, against a relay-like drainer that
// takes the mutex and drains one node's slots in slot order, and another
// that peeks at slots without the mutex: a slot must never look ready
// before all of it is written. The other node's packets are drained
// rarely, so they hold slots all over the area.
TEST_F(ProducerTest, KeepsEachNodesOrderAcrossDrains) {
  constexpr uint64_t kPackets = 20000;
  std::atomic<bool> done{false};
  std::atomic<int> bad_peeks{0};
  // How often each slot has been drained, counted before it is released: a
  // peek that sees the count change looked at a slot that may have been
  // drained and filled again meanwhile, and read a mix of two packets.
  std::vector<std::atomic<uint32_t>> drains(kSlotCount);

  // One producer submits singly; the other mixes batches of 1 to 64
  // packets with single submits.
  auto produce = [](int node, bool batches) {
    BrellowinProducer* handle = nullptr;
    ASSERT_EQ(brellowin_open(&handle), BRELLOWIN_OK);
    constexpr int kMostInBatch = 64;
    std::vector<std::vector<uint8_t>> payloads(kMostInBatch, std::vector<uint8_t>(4000));
    std::vector<BrellowinPacket> packets(kMostInBatch, UdpPacket(nullptr, 0));
    uint64_t sequence = 0;
    while (sequence < kPackets) {
      const uint64_t wanted = batches ? 1 + sequence * 7919 % kMostInBatch : 1;
      const int count = int(std::min<uint64_t>(wanted, kPackets - sequence));
      for (int i = 0; i < count; ++i) {
        MakePacketPayload(sequence + uint64_t(i), payloads[size_t(i)].data());
        packets[size_t(i)] =
            UdpPacket(payloads[size_t(i)].data(), LengthOf(sequence + uint64_t(i)));
      }
      // Bounded, so that a lost drainer fails the test instead of hanging it.
      if (count == 1 && sequence % 2 == 0) {
        ASSERT_EQ(brellowin_submit(handle, node, packets.data(), 20000), BRELLOWIN_OK);
      } else {
        int accepted = -1;
        ASSERT_EQ(brellowin_submit_batch(handle, node, packets.data(), count, 20000, &accepted),
                  BRELLOWIN_OK);
        ASSERT_EQ(accepted, count);
      }
      sequence += uint64_t(count);
    }
    brellowin_close(handle);
  };

  // Returns the sequence numbers drained, in drain order.
  auto drain = [&](int node, int pause_us, std::vector<uint64_t>* drained) {
    MutexHandle mutex = OsOpenMutex(kSharedMutexName);
    ASSERT_NE(mutex, nullptr);
    std::vector<uint8_t> buffer(kMaxPayload);
    auto last_progress = std::chrono::steady_clock::now();
    while (drained->size() < kPackets) {
      // Packets go missing only if something else resets the area (a relay
      // starting on this machine); give up rather than wait for ever.
      const size_t before = drained->size();
      if (std::chrono::steady_clock::now() - last_progress > std::chrono::seconds(20)) {
        ADD_FAILURE() << "node " << node << ": nothing to drain for 20 s after "
                      << drained->size() << " packets";
        return;
      }
      OsLockMutex(mutex);
      for (int i = 0; i < kSlotCount; ++i) {
        PacketSlot* slot = &area->slots[i];
        if (!IsSlotReady(slot, NodeNumber(node))) continue;
        const int32_t n = DrainRing(&slot->ring, buffer.data());
        uint64_t sequence = ~0ull;
        if (n >= 8) std::memcpy(&sequence, buffer.data(), 8);
        drained->push_back(sequence);
        ++drains[size_t(i)];
        ReleaseSlot(slot);
      }
      OsUnlockMutex(mutex);
      if (drained->size() != before) last_progress = std::chrono::steady_clock::now();
      std::this_thread::sleep_for(std::chrono::microseconds(pause_us));
    }
  };

  auto peek = [&] {
    while (!done) {
      for (int i = 0; i < kSlotCount; ++i) {
        const PacketSlot& slot = area->slots[i];
        const uint32_t drains_before = drains[size_t(i)];
        if (LoadShared(slot.empty) != 0 || LoadShared(slot.header.node) != kNode) continue;
        std::atomic_thread_fence(std::memory_order_acquire);
        uint64_t sequence;
        std::memcpy(&sequence, slot.ring.data, 8);
        const int32_t write_index = LoadShared(slot.ring.write_index);
        std::atomic_thread_fence(std::memory_order_acquire);
        // Still pending, and the same packet (not drained meanwhile), so what
        // was read is one whole packet.
        if (LoadShared(slot.empty) != 0 || drains[size_t(i)] != drains_before) continue;
        if (sequence >= kPackets || write_index != int32_t(LengthOf(sequence))) ++bad_peeks;
      }
    }
  };

  std::vector<uint64_t> drained, other_drained;
  std::thread peeker(peek);
  std::thread other_drainer(drain, kOtherNode, 3000, &other_drained);
  std::thread drainer(drain, kNode, 100, &drained);
  std::thread other_producer(produce, kOtherNode, false);
  std::thread node_producer(produce, kNode, true);
  node_producer.join();
  other_producer.join();
  drainer.join();
  other_drainer.join();
  done = true;
  peeker.join();

  EXPECT_EQ(bad_peeks, 0);
  for (const std::vector<uint64_t>* sequence : {&drained, &other_drained}) {
    EXPECT_EQ(sequence->size(), kPackets);
    for (uint64_t i = 0; i < sequence->size(); ++i) ASSERT_EQ((*sequence)[i], i) << "at " << i;
  }
}

}  // namespace
