// The scripted platform; see fake_platform.h.
#include "fake_platform/fake_platform.h"

#include <cstdlib>
#include <cstring>

#include "slot_area/slot_area.h"

struct OsMutex {};
struct OsEvent {};
struct OsPipe {};

namespace {
FakePlatform fake;
long last_error = 0;
OsMutex the_mutex;
OsEvent the_event;
OsPipe the_pipe;
OsPipe invalid_pipe;
void* section = nullptr;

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

FakePlatform& ResetFakePlatform() {
  fake = FakePlatform();
  last_error = 0;
  std::memset(FakeSection(), 0, sizeof(SlotArea));
  return fake;
}

const char kOsPipeNameFormat[] = "\\\\.\\pipe\\Brellowin%d";
const char kOsSectionPlace[] = "the paging file";
PipeHandle const kOsInvalidPipe = &invalid_pipe;

long OsLastError() { return last_error; }

MutexHandle OsOpenMutex(const char* name) {
  fake.opened_names.push_back(name);
  if (fake.mutex_fails) last_error = fake.open_error;
  return fake.mutex_fails ? nullptr : &the_mutex;
}
void OsLockMutex(MutexHandle) { fake.calls.push_back("lock"); }
bool OsLockMutexFor(MutexHandle, int) {
  fake.calls.push_back(fake.mutex_stays_locked ? "lock_timed_out" : "lock");
  return !fake.mutex_stays_locked;
}
void OsUnlockMutex(MutexHandle) { fake.calls.push_back("unlock"); }
void OsCloseMutex(MutexHandle) { fake.calls.push_back("close_mutex"); }

EventHandle OsOpenEvent(const char* name) {
  fake.opened_names.push_back(name);
  if (fake.event_fails) last_error = fake.open_error;
  return fake.event_fails ? nullptr : &the_event;
}
void OsWaitEvent(EventHandle) {
  fake.calls.push_back("wait_event");
  if (fake.on_wait_event) fake.on_wait_event();
}
void OsSetEvent(EventHandle) { fake.calls.push_back("set_event"); }
void OsResetEvent(EventHandle) { fake.calls.push_back("reset_event"); }

void* OsOpenSection(const char* name, uint32_t size) {
  fake.opened_names.push_back(name);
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

OsClientWait OsWaitForClient(PipeHandle) {
  fake.calls.push_back("wait_for_client");
  if (fake.wait_for_client.empty()) return kOsClientConnected;
  const OsClientWait result = fake.wait_for_client.front();
  fake.wait_for_client.pop_front();
  if (result == kOsClientWaitFailed) last_error = fake.wait_error;
  return result;
}

bool OsDropClient(PipeHandle) {
  fake.calls.push_back("drop");
  return Take(fake.drop_client);
}

bool OsWritePipe(PipeHandle, const void* bytes, uint32_t length) {
  fake.write_lengths.push_back(length);
  if (!Take(fake.write)) return false;
  fake.written.append(static_cast<const char*>(bytes), length);
  return true;
}

// Piece by piece, each as if written alone, so that the write script and
// write_lengths count pieces; every piece is attempted, and the first
// failure's error is the one reported.
bool OsWritePipePieces(PipeHandle pipe, const OsBytes* pieces, int count) {
  bool all_written = true;
  long first_error = 0;
  for (int i = 0; i < count; ++i) {
    if (OsWritePipe(pipe, pieces[i].bytes, pieces[i].length)) continue;
    if (all_written) first_error = last_error;
    all_written = false;
  }
  if (!all_written) last_error = first_error;
  return all_written;
}

int64_t OsCalendarSeconds() { return fake.calendar_seconds; }
