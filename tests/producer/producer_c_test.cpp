// A producer written in C, linked to the shared library, fills a slot.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "platform/platform.h"
#include "producer/producer_c_api.h"
#include "slot_area/slot_area.h"

TEST(ProducerFromC, SubmitsThroughTheSharedLibrary) {
  SlotArea* area = static_cast<SlotArea*>(OsOpenSection(kSlotAreaName, sizeof(SlotArea)));
  MutexHandle mutex = OsOpenMutex(kSharedMutexName);
  ASSERT_NE(area, nullptr);
  ASSERT_NE(mutex, nullptr);
  OsLockMutex(mutex);
  FreeEverySlot(area);
  OsUnlockMutex(mutex);

  // The test stands in for node 173's relay: it owns its pipe.
  char name[64];
  std::snprintf(name, sizeof name, kOsPipeNameFormat, 173);
  ASSERT_NE(OsCreatePipe(name), kOsInvalidPipe) << OsLastError();

  const char text[] = "from C";
  EXPECT_EQ(SubmitFromC(173, text, sizeof text), 0);
  EXPECT_TRUE(IsSlotReady(&area->slots[0], 173));
  EXPECT_EQ(area->slots[0].ring.write_index, int32_t(sizeof text));
  EXPECT_EQ(std::memcmp(area->slots[0].ring.data, text, sizeof text), 0);

  OsLockMutex(mutex);
  FreeEverySlot(area);
  OsUnlockMutex(mutex);
}
