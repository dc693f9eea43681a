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

// What a wait for the node event meets when no signal is pending.
enum FakeEventWait {
  kFakeSignalArrives,  // a producer signals during the wait (on_wait_event runs first)
  kFakeTimesOut,       // nothing comes before the time-out
};

// What one OsWritePipeFor meets: the client takes up to `takes` bytes (-1:
// all of them), then, if `fails`, the write fails with `error`.
struct FakeWrite {
  int64_t takes;
  bool fails;
  long error;
};

struct FakePlatform {
  // Scripts, consumed front first.
  std::deque<FakeResult> create_pipe;
  std::deque<FakeResult> drop_client;
  std::deque<OsClientWait> wait_for_client;  // kOsClientWaitFailed reports wait_error
  long wait_error = 0;
  std::deque<FakeResult> write;
  // Each OsWritePipeFor takes the next (empty: the client takes all). A
  // call that cannot write all it is given spends its whole time-out.
  std::deque<FakeWrite> write_for;
  // What OsNodeServed says.
  bool node_served = true;
  // The monotonic clock; a wait that times out advances it by its time-out.
  uint64_t now_ms = 1000;
  // The present client as probed while idle: ok means it is there; a
  // failure means it left, with the error a write would have given.
  std::deque<FakeResult> client_probe;
  // Waits that find no pending signal, in order; empty: a signal arrives.
  std::deque<FakeEventWait> event_wait;
  bool mutex_fails = false;
  // OsLockMutexFor finds the mutex held for its whole time-out, which it
  // sleeps through as a real wait would.
  bool mutex_stays_locked = false;
  bool event_fails = false;
  bool section_fails = false;
  bool lane_fails = false;  // OsServeLane and OsOpenLane fail with open_error
  // Processes that OsIsProcessAlive finds ended; every other one runs.
  std::vector<uint32_t> ended_processes;
  // What OsZeroAtEnd was given.
  std::vector<std::atomic<uint32_t>*> zeroed_at_end;
  long open_error = 0;
  // What OsRefusedObject says after a failed open ("": nothing refused).
  std::string refused_object;
  int64_t calendar_seconds = 0x123456789LL;

  // Run inside a wait for the event when a signal arrives during it, e.g.
  // to play a producer filling slots.
  std::function<void()> on_wait_event;

  // The event: a signal set and not yet taken by a wait nor cleared. A wait
  // takes a pending signal at once, without consulting event_wait.
  bool signal_pending = false;

  // Observations.
  // "lock", "lock_timed_out", "unlock", "close_mutex", "wait_event" (a
  // signal taken), "wait_event (timed out)", "reset_event", "drop",
  // "probe_client", ...
  std::vector<std::string> calls;
  std::vector<uint32_t> event_wait_ms;  // each timed wait's time-out
  std::vector<int> lock_wait_ms;        // each OsLockMutexFor's time-out
  int signals_taken = 0;                // waits that returned with a signal
  std::string written;             // every byte OsWritePipe accepted, in order
  std::vector<uint32_t> write_lengths;  // the length of every write, accepted or not
  std::vector<int> pieces_per_write;    // the piece count of every OsWritePipePieces
  bool mutex_held = false;              // between a lock and its unlock
  int writes_under_mutex = 0;           // OsWritePipeFor calls while it was held
  std::string created_pipe_name;
  std::vector<std::string> opened_names;
};

// The one fake, reset to its defaults; the section it hands out is zeroed.
FakePlatform& ResetFakePlatform();
FakePlatform& Fake();
// The section the fake hands out (allocated once).
void* FakeSection();
// The lane the fake hands out, of kLaneObjectBytes (allocated once, zeroed
// by ResetFakePlatform as a lane just made is).
void* FakeLane();
