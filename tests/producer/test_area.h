// What the tests on the real slot area share: the machine's area and shared
// mutex, opened once per test program, emptied before and after each test,
// and the pipes of the nodes whose relays a test stands in for (a producer
// submits only to a node that a relay serves).
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <initializer_list>
#include <vector>

#include "platform/platform.h"
#include "producer/brellowin_producer.h"
#include "slot_area/slot_area.h"

inline SlotArea* area = nullptr;
inline MutexHandle test_mutex = nullptr;

inline void ResetArea() {
  OsLockMutex(test_mutex);
  FreeEverySlot(area);
  OsUnlockMutex(test_mutex);
}

inline BrellowinPacket UdpPacket(const void* payload, uint32_t length) {
  return BrellowinPacket{0x0A000001, 0x0A000002, 5000, 6000, BRELLOWIN_UDP, 0, payload, length};
}

class TestArea : public ::testing::Test {
 protected:
  // From the suite's SetUpTestSuite: the area, the mutex and the pipes of
  // `served_nodes`.
  static void OpenTestArea(std::initializer_list<int> served_nodes) {
    area = static_cast<SlotArea*>(OsOpenSection(kSlotAreaName, sizeof(SlotArea)));
    test_mutex = OsOpenMutex(kSharedMutexName);
    for (int node : served_nodes) {
      char name[64];
      std::snprintf(name, sizeof name, kOsPipeNameFormat, node);
      served_pipes.push_back(OsCreatePipe(name));
    }
  }
  void SetUp() override {
    for (PipeHandle pipe : served_pipes) ASSERT_NE(pipe, kOsInvalidPipe) << OsLastError();
    ASSERT_NE(area, nullptr) << "section: " << OsLastError();
    ASSERT_NE(test_mutex, nullptr) << "mutex: " << OsLastError();
    ResetArea();
  }
  void TearDown() override { ResetArea(); }

  static inline std::vector<PipeHandle> served_pipes;
};
