// The scripted platform; see fake_platform.h.
#include "fake_platform/fake_platform.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "lane/lane.h"
#include "slot_area/slot_area.h"

// Implements the platform layer in memory: the functions read and update one `FakePlatform`, and
// handles are just addresses of static empty objects. Calls that can be scripted take their
// outcome from the front of a queue or from a flag, and a failure leaves its code in `last_error`,
// which `OsLastError` returns. The state outlives a single test, so `ResetFakePlatform` has to run
// before scripts are filled in.
struct OsMutex {};
struct OsEvent {};
struct OsPipe {};

namespace {
FakePlatform fake;
long last_error = 0;
OsMutex the_mutex;
OsEvent the_event;
OsPipe the_pipe;
// A separate object, so that `kOsInvalidPipe` is non-null and still compares unequal to
// `&the_pipe`.
OsPipe invalid_pipe;
void* section = nullptr;
void* lane = nullptr;

// Success leaves `last_error` as it was, so an older failure's code stays readable after a later
// call succeeds.
bool Take(std::deque<FakeResult>& script) {
  if (script.empty()) return true;
  const FakeResult result = script.front();
  script.pop_front();
  if (!result.ok) last_error = result.error;
  return result.ok;
}
}  // namespace

FakePlatform& Fake() { return fake; }

void* FakeSection() {
  if (section == nullptr) section = std::calloc(1, sizeof(SlotArea));
  return section;
}

void* FakeLane() {
  if (lane == nullptr) lane = std::calloc(1, kLaneObjectBytes);
  return lane;
}

FakePlatform& ResetFakePlatform() {
  // Replaces scripts, flags, records and the `on_wait_event` callback in place, so references from
  // `Fake()` stay valid. The section and lane are likewise cleared without being reallocated, so
  // pointers held to them survive a reset.
  fake = FakePlatform();
  last_error = 0;
  std::memset(FakeSection(), 0, sizeof(SlotArea));
  std::memset(FakeLane(), 0, kLaneObjectBytes);
  return fake;
}

const char kOsPipeNameFormat[] = "\\\\.\\pipe\\Brellowin%d";
const char kOsSectionPlace[] = "the paging file";
const char kOsLanePlace[] = "the paging file";
PipeHandle const kOsInvalidPipe = &invalid_pipe;

long OsLastError() { return last_error; }

const long kOsObjectRefused = 0x7E57;
const char* OsRefusedObject() {
  return fake.refused_object.empty() ? nullptr : fake.refused_object.c_str();
}
bool OsIsObjectRefused(OsObjectKind, const char*) { return false; }

MutexHandle OsOpenMutex(const char* name) {
  // Recorded before the outcome is decided, so failed opens are listed too.
  fake.opened_names.push_back(name);
  if (fake.mutex_fails) last_error = fake.open_error;
  return fake.mutex_fails ? nullptr : &the_mutex;
}
void OsLockMutex(MutexHandle) {
  fake.calls.push_back("lock");
  fake.mutex_held = true;
}
bool OsLockMutexFor(MutexHandle, int timeout_ms) {
  fake.lock_wait_ms.push_back(timeout_ms);
  fake.calls.push_back(fake.mutex_stays_locked ? "lock_timed_out" : "lock");
  if (!fake.mutex_stays_locked) {
    fake.mutex_held = true;
    return true;
  }
  // This waits in real time and leaves `fake.now_ms` alone, unlike the event wait, which only
  // moves the fake clock. A time-out of 0 returns at once.
  if (timeout_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
  return false;
}
void OsUnlockMutex(MutexHandle) {
  fake.calls.push_back("unlock");
  fake.mutex_held = false;
}
void OsCloseMutex(MutexHandle) { fake.calls.push_back("close_mutex"); }
void OsForgetMutex(MutexHandle) { fake.calls.push_back("forget_mutex"); }
bool OsIsMutexNamed(MutexHandle, const char*) { return true; }
void OsCloseEvent(EventHandle) { fake.calls.push_back("close_event"); }
bool OsIsEventNamed(EventHandle, const char*) { return true; }
void OsCloseSection(void*, uint32_t) { fake.calls.push_back("close_section"); }
bool OsIsSectionIntact(const void*, const char*, uint32_t) { return true; }
long OsProcessId() { return 1; }
bool OsCanOpenAnotherHandle() { return true; }
long OsHandleLimit() { return -1; }
bool OsKeepsPipeName(PipeHandle) { return true; }
void OsRemoveServedPipes() {}
void OsEndOnMemoryFault(const char*) {}
bool OsAtFork(void (*)(), void (*)(), void (*)()) { return true; }

EventHandle OsOpenEvent(const char* name) {
  fake.opened_names.push_back(name);
  if (fake.event_fails) last_error = fake.open_error;
  return fake.event_fails ? nullptr : &the_event;
}
// A pending signal is taken at once; otherwise the script says whether one
// arrives before the time-out.
bool OsWaitEventFor(EventHandle, uint32_t timeout_ms) {
  fake.event_wait_ms.push_back(timeout_ms);
  if (!fake.signal_pending) {
    FakeEventWait wait = kFakeSignalArrives;
    if (!fake.event_wait.empty()) {
      wait = fake.event_wait.front();
      fake.event_wait.pop_front();
    }
    if (wait == kFakeTimesOut) {
      fake.calls.push_back("wait_event (timed out)");
      fake.now_ms += timeout_ms;
      return false;
    }
    // Runs before the wait is recorded and the signal cleared. If the callback calls `OsSetEvent`,
    // `calls` shows "set_event" and then "wait_event", and this same wait consumes that signal.
    if (fake.on_wait_event) fake.on_wait_event();
  }
  fake.calls.push_back("wait_event");
  fake.signal_pending = false;
  ++fake.signals_taken;
  return true;
}
void OsSetEvent(EventHandle) {
  fake.calls.push_back("set_event");
  // A flag, not a count: two sets before a wait are taken by that one wait, and the next wait goes
  // to the script.
  fake.signal_pending = true;
}
void OsResetEvent(EventHandle) {
  fake.calls.push_back("reset_event");
  fake.signal_pending = false;
}

void* OsOpenSection(const char* name, uint32_t size) {
  fake.opened_names.push_back(name);
  // A size other than `sizeof(SlotArea)` fails even when `section_fails` is false, which exposes a
  // caller that asks for the wrong layout.
  if (fake.section_fails || size != sizeof(SlotArea)) {
    last_error = fake.open_error;
    return nullptr;
  }
  return FakeSection();
}

PipeHandle OsCreatePipe(const char* name) {
  fake.calls.push_back("create_pipe");
  fake.created_pipe_name = name;
  return Take(fake.create_pipe) ? &the_pipe : kOsInvalidPipe;
}

// The waiting and the polling look for a client alike: by the script.
static OsClientWait NextClientWait(const char* call) {
  // Waiting and polling drain the same queue, so only the recorded call name tells which of them
  // took an entry.
  fake.calls.push_back(call);
  if (fake.wait_for_client.empty()) return kOsClientConnected;
  const OsClientWait result = fake.wait_for_client.front();
  fake.wait_for_client.pop_front();
  if (result == kOsClientWaitFailed) last_error = fake.wait_error;
  return result;
}

OsClientWait OsWaitForClient(PipeHandle) { return NextClientWait("wait_for_client"); }

OsClientWait OsPollForClient(PipeHandle) { return NextClientWait("poll_for_client"); }

bool OsDropClient(PipeHandle) {
  fake.calls.push_back("drop");
  return Take(fake.drop_client);
}

bool OsIsClientGone(PipeHandle) {
  fake.calls.push_back("probe_client");
  // Inverted because an ok entry means the client is still there; with an empty script the client
  // is never gone.
  return !Take(fake.client_probe);
}

bool OsWritePipe(PipeHandle, const void* bytes, uint32_t length) {
  fake.write_lengths.push_back(length);
  if (!Take(fake.write)) return false;
  fake.written.append(static_cast<const char*>(bytes), length);
  return true;
}

// Piece by piece, each as if written alone, so that the write script and
// write_lengths count pieces; every piece is attempted, and the first
// failure's error is the one reported. As on a real pipe, nothing after a
// failed piece reaches the client, and `written` counts what did.
bool OsWritePipePieces(PipeHandle pipe, const OsBytes* pieces, int count, uint64_t* written) {
  bool all_written = true;
  long first_error = 0;
  if (written != nullptr) *written = 0;
  fake.pieces_per_write.push_back(count);
  for (int i = 0; i < count; ++i) {
    // Example: pieces of 16, 100 and 50 bytes with the script ok, error 32, ok. `written` ends at
    // 16, all three lengths are recorded and all three entries consumed, but the third piece's
    // bytes are not appended despite its ok.
    if (!all_written) {
      fake.write_lengths.push_back(pieces[i].length);
      Take(fake.write);
      continue;
    }
    if (OsWritePipe(pipe, pieces[i].bytes, pieces[i].length)) {
      if (written != nullptr) *written += pieces[i].length;
      continue;
    }
    first_error = last_error;
    all_written = false;
  }
  // Later pieces may have failed too and overwritten `last_error` through `Take`, so the first
  // code is put back.
  if (!all_written) last_error = first_error;
  return all_written;
}

bool OsWritePipeFor(PipeHandle, const OsBytes* pieces, int count, uint32_t timeout_ms,
                    uint64_t* written) {
  *written = 0;
  fake.pieces_per_write.push_back(count);
  if (fake.mutex_held) ++fake.writes_under_mutex;
  FakeWrite script = {-1, false, 0};
  if (!fake.write_for.empty()) {
    script = fake.write_for.front();
    fake.write_for.pop_front();
  }
  bool all = true;
  for (int i = 0; i < count; ++i) {
    uint64_t length = pieces[i].length;
    // Example: `takes` 20 with pieces of 16 and 100 bytes. The first goes whole and leaves 4; the
    // second is cut to 4, so `*written` is 20 and the loop stops.
    if (script.takes >= 0 && uint64_t(script.takes) < length) {
      length = uint64_t(script.takes);
      all = false;
    }
    // Skipped for -1, which has to stay negative to keep meaning no limit.
    if (script.takes >= 0) script.takes -= int64_t(length);
    fake.written.append(static_cast<const char*>(pieces[i].bytes), size_t(length));
    *written += length;
    if (!all) break;
  }
  if (script.fails) {
    last_error = script.error;
    return false;
  }
  // A short write still returns true, so the caller has to compare `*written` with what it passed.
  // With `kOsForever` the clock stays put, as there is no finite time-out to add.
  if (!all && timeout_ms != kOsForever) fake.now_ms += timeout_ms;
  return true;
}

OsServed OsNodeServed(int) { return fake.node_served ? kOsServed : kOsNotServed; }

bool OsPipeOfOtherProgram(const char*, long* process) {
  *process = 0;
  return false;
}

int64_t OsCalendarSeconds() { return fake.calendar_seconds; }

uint64_t OsMonotonicMs() { return fake.now_ms; }

static void* FakeLaneFor(uint32_t size) {
  if (fake.lane_fails || size != kLaneObjectBytes) {
    last_error = fake.open_error;
    return nullptr;
  }
  // Serving and opening hand out the same memory, so both sides see each other's writes.
  return FakeLane();
}

void* OsServeLane(const char*, uint32_t size) { return FakeLaneFor(size); }
void* OsOpenLane(const char*, uint32_t size) { return FakeLaneFor(size); }
void OsCloseLane(void*, uint32_t) {}

bool OsIsProcessAlive(uint32_t process_id) {
  // Id 0 counts as not alive whether or not it is listed in `ended_processes`.
  if (process_id == 0) return false;
  for (uint32_t ended : fake.ended_processes) {
    if (ended == process_id) return false;
  }
  return true;
}

// Only the address is kept; the word itself is not changed, so a test that plays a process ending
// has to zero it.
void OsZeroAtEnd(std::atomic<uint32_t>* word) { fake.zeroed_at_end.push_back(word); }
