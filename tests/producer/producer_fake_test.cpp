// The producer library on the scripted platform: what it reports when a
// named object cannot be opened or the mutex stays locked, and the order of
// its calls around a slot and a batch.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_platform/fake_platform.h"
#include "producer/brellowin_producer.h"
#include "slot_area/slot_area.h"

namespace {

// Views the fake platform's section memory as the slot area. The library under test writes to the
// same memory, so a test can prepare slots before a submit and read them afterwards.
SlotArea* FakeArea() { return static_cast<SlotArea*>(FakeSection()); }

BrellowinPacket SomePacket() {
  // Static because the returned packet carries only a pointer to these bytes; a plain local array
  // would be gone once the function returns.
  static const uint8_t payload[5] = {1, 2, 3, 4, 5};
  return BrellowinPacket{0x0A000001, 0x0A000002, 1, 2, BRELLOWIN_TCP, 0, payload, 5};
}

TEST(ProducerObjects, ReportsTheObjectThatCouldNotBeOpened) {
  struct Case {
    const char* name;
    bool mutex_fails, section_fails, event_fails;
    long error;
    const char* object;
    std::vector<std::string> calls;  // what was closed on the way out
  };
  const Case cases[] = {
      {"mutex", true, false, false, 13, "BRELLOWINMONITORINGMUTEX", {}},
      {"section", false, true, false, 22, "BRELLOWINMONITORING", {"close_mutex"}},
      // The close of the last handle closes what it had open.
      {"node event", false, false, true, 2, "IPNET_7_MONITORING_SIGNAL_EVENT",
       {"close_mutex", "close_section"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform& fake = ResetFakePlatform();
    FreeEverySlot(FakeArea());
    fake.mutex_fails = c.mutex_fails;
    fake.section_fails = c.section_fails;
    fake.event_fails = c.event_fails;
    fake.open_error = c.error;

    BrellowinProducer* producer = reinterpret_cast<BrellowinProducer*>(1);
    BrellowinResult result = brellowin_open(&producer);
    if (result == BRELLOWIN_OK) {
      const BrellowinPacket packet = SomePacket();
      result = brellowin_submit(producer, 7, &packet, -1);
      brellowin_close(producer);
    } else {
      EXPECT_EQ(producer, nullptr);
    }
    EXPECT_EQ(result, BRELLOWIN_OBJECTS_MISSING);
    EXPECT_EQ(brellowin_system_error(), c.error);
    EXPECT_STREQ(brellowin_failed_object(), c.object);
    EXPECT_EQ(FakeArea()->slots[0].empty, 1);
    EXPECT_EQ(fake.calls, c.calls);
  }
}

TEST(ProducerObjects, SignalsTheNodeAfterReleasingTheMutex) {
  FakePlatform& fake = ResetFakePlatform();
  FreeEverySlot(FakeArea());
  BrellowinProducer* producer = nullptr;
  ASSERT_EQ(brellowin_open(&producer), BRELLOWIN_OK);
  const BrellowinPacket packet = SomePacket();
  ASSERT_EQ(brellowin_submit(producer, 7, &packet, 0), BRELLOWIN_OK);
  ASSERT_EQ(brellowin_submit(producer, 7, &packet, 0), BRELLOWIN_OK);
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"lock", "unlock", "set_event", "lock",
                                                  "unlock", "set_event"}));
  // The event is opened on the node's first packet only.
  EXPECT_EQ(fake.opened_names, (std::vector<std::string>{"BRELLOWINMONITORINGMUTEX",
                                                         "BRELLOWINMONITORING",
                                                         "IPNET_7_MONITORING_SIGNAL_EVENT"}));

  // Nothing stored, nothing signalled.
  fake.calls.clear();
  for (int i = 0; i < kSlotCount; ++i) FakeArea()->slots[i].empty = 0;
  EXPECT_EQ(brellowin_submit(producer, 7, &packet, 0), BRELLOWIN_AREA_FULL);
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"lock", "unlock"}));
  brellowin_close(producer);
}

TEST(ProducerObjects, AMutexThatStaysLockedEndsTheCall) {
  FakePlatform& fake = ResetFakePlatform();
  FreeEverySlot(FakeArea());
  BrellowinProducer* producer = nullptr;
  ASSERT_EQ(brellowin_open(&producer), BRELLOWIN_OK);
  fake.mutex_stays_locked = true;
  const BrellowinPacket packets[2] = {SomePacket(), SomePacket()};
  EXPECT_EQ(brellowin_submit(producer, 7, &packets[0], 0), BRELLOWIN_AREA_LOCKED);
  int accepted = -1;
  EXPECT_EQ(brellowin_submit_batch(producer, 7, packets, 2, 0, &accepted),
            BRELLOWIN_AREA_LOCKED);
  EXPECT_EQ(accepted, 0);
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"lock_timed_out", "lock_timed_out"}));
  // A time-out of 0 still gives the mutex 2 ms: others hold it for microseconds.
  EXPECT_EQ(fake.lock_wait_ms, (std::vector<int>{2, 2}));
  EXPECT_EQ(FakeArea()->slots[0].empty, 1);
  EXPECT_NE(std::string(brellowin_result_text(BRELLOWIN_AREA_LOCKED))
                .find("the shared mutex stayed locked for the whole time-out"),
            std::string::npos);
  brellowin_close(producer);
}

TEST(ProducerBatch, OneHoldAndOneSignalForAllItFills) {
  FakePlatform& fake = ResetFakePlatform();
  FreeEverySlot(FakeArea());
  BrellowinProducer* producer = nullptr;
  ASSERT_EQ(brellowin_open(&producer), BRELLOWIN_OK);
  BrellowinPacket packets[5];
  for (int i = 0; i < 5; ++i) {
    packets[i] = SomePacket();
    packets[i].time_fraction = uint16_t(100 + i);
  }
  int accepted = -1;
  ASSERT_EQ(brellowin_submit_batch(producer, 7, packets, 5, 0, &accepted), BRELLOWIN_OK);
  EXPECT_EQ(accepted, 5);
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"lock", "unlock", "set_event"}));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(FakeArea()->slots[i].header.time_fraction, 100 + i);

  // Room for two more only: the first two go in, under one hold, one signal.
  fake.calls.clear();
  for (int i = 7; i < kSlotCount; ++i) FakeArea()->slots[i].empty = 0;
  EXPECT_EQ(brellowin_submit_batch(producer, 7, packets, 5, 0, &accepted), BRELLOWIN_AREA_FULL);
  EXPECT_EQ(accepted, 2);
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"lock", "unlock", "set_event"}));
  EXPECT_EQ(FakeArea()->slots[5].header.time_fraction, 100);
  EXPECT_EQ(FakeArea()->slots[6].header.time_fraction, 101);

  // Nothing to do: the area is not touched.
  fake.calls.clear();
  EXPECT_EQ(brellowin_submit_batch(producer, 7, packets, 0, 0, &accepted), BRELLOWIN_OK);
  EXPECT_EQ(accepted, 0);
  EXPECT_EQ(fake.calls, std::vector<std::string>{});
  brellowin_close(producer);
}

}  // namespace
