// A scripted stand-in for the platform layer: each call takes the next
// scripted result (success when none is left) and is recorded, so tests can
// produce exact failure sequences that a real system won't give on demand.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "platform/platform.h"

struct FakeResult {
  bool ok;
  long error;  // what OsLastError() reports after a failure
};

struct FakePlatform {
  // Scripts, consumed front first.
  std::deque<FakeResult> create_pipe;
  std::deque<FakeResult> drop_client;
  std::deque<OsClientWait> wait_for_client;  // kOsClientWaitFailed reports wait_error
  long wait_error = 0;
  std::deque<FakeResult> write;
  bool mutex_fails = false;
  // OsLockMutexFor finds the mutex held for its whole time-out.
  bool mutex_stays_locked = false;
  bool event_fails = false;
  bool section_fails = false;
  long open_error = 0;
  int64_t calendar_seconds = 0x123456789LL;

  // Run inside OsWaitEvent, e.g. to play a producer filling slots.
  std::function<void()> on_wait_event;

  // Observations.
  // "lock", "lock_timed_out", "unlock", "close_mutex", "wait_event", "reset_event", "drop", ...
  std::vector<std::string> calls;
  std::string written;             // every byte OsWritePipe accepted, in order
  std::vector<uint32_t> write_lengths;  // the length of every write, accepted or not
  std::string created_pipe_name;
  std::vector<std::string> opened_names;
};

// The one fake, reset to its defaults; the section it hands out is zeroed.
FakePlatform& ResetFakePlatform();
FakePlatform& Fake();
// The section the fake hands out (allocated once).
void* FakeSection();
