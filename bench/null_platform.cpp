// A platform layer for timing the relay's own work in one process: the mutex
// and the events do nothing, a client is always connected and every write is
// discarded, and the slot area is a private shared-memory object of its own
// (the same kind of memory as the real one, but nobody else's).
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "platform/platform.h"

struct OsMutex {};
struct OsEvent {};
struct OsPipe {};

namespace {
OsMutex the_mutex;
OsEvent the_event;
OsPipe the_pipe;
OsPipe invalid_pipe;
}  // namespace

const char kOsPipeNameFormat[] = "/dev/null/%d";
const char kOsSectionPlace[] = "/dev/shm";
PipeHandle const kOsInvalidPipe = &invalid_pipe;

long OsLastError() { return errno; }

MutexHandle OsOpenMutex(const char*) { return &the_mutex; }
void OsLockMutex(MutexHandle) {}
bool OsLockMutexFor(MutexHandle, int) { return true; }
void OsUnlockMutex(MutexHandle) {}
void OsCloseMutex(MutexHandle) {}

EventHandle OsOpenEvent(const char*) { return &the_event; }
bool OsWaitEventFor(EventHandle, uint32_t) { return true; }  // a signal every time
void OsSetEvent(EventHandle) {}
void OsResetEvent(EventHandle) {}

void* OsOpenSection(const char*, uint32_t size) {
  char name[64];
  std::snprintf(name, sizeof name, "/brellowin-bench-%d", int(getpid()));
  const int fd = shm_open(name, O_RDWR | O_CREAT | O_EXCL, 0600);
  if (fd < 0) return nullptr;
  shm_unlink(name);
  void* view = nullptr;
  if (ftruncate(fd, off_t(size)) == 0) {
    view = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (view == MAP_FAILED) view = nullptr;
  }
  close(fd);
  return view;
}

// The lane is private too: nobody else writes it.
const char kOsLanePlace[] = "/dev/shm";
void* OsServeLane(const char* name, uint32_t size) { return OsOpenSection(name, size); }
void* OsOpenLane(const char* name, uint32_t size) { return OsOpenSection(name, size); }
void OsCloseLane(void* view, uint32_t size) { munmap(view, size); }
bool OsIsProcessAlive(uint32_t) { return true; }
void OsZeroAtEnd(std::atomic<uint32_t>*) {}

PipeHandle OsCreatePipe(const char*) { return &the_pipe; }
OsClientWait OsWaitForClient(PipeHandle) { return kOsClientConnected; }
bool OsDropClient(PipeHandle) { return true; }
bool OsIsClientGone(PipeHandle) { return false; }

// The compiler must not see that the bytes go nowhere.
bool OsWritePipe(PipeHandle, const void* bytes, uint32_t length) {
  __asm__ volatile("" : : "r"(bytes), "r"(length) : "memory");
  return true;
}

bool OsWritePipePieces(PipeHandle, const OsBytes* pieces, int count, uint64_t* written) {
  __asm__ volatile("" : : "r"(pieces), "r"(count) : "memory");
  if (written != nullptr) {
    *written = 0;
    for (int i = 0; i < count; ++i) *written += pieces[i].length;
  }
  return true;
}

bool OsWritePipeFor(PipeHandle, const OsBytes* pieces, int count, uint32_t, uint64_t* written) {
  __asm__ volatile("" : : "r"(pieces), "r"(count) : "memory");
  *written = 0;
  for (int i = 0; i < count; ++i) *written += pieces[i].length;
  return true;
}

OsClientWait OsPollForClient(PipeHandle) { return kOsClientConnected; }
OsServed OsNodeServed(int) { return kOsServed; }

int64_t OsCalendarSeconds() { return int64_t(time(nullptr)); }

// Nothing is ever removed or shared here.
void OsForgetMutex(MutexHandle) {}
bool OsIsMutexNamed(MutexHandle, const char*) { return true; }
void OsCloseEvent(EventHandle) {}
bool OsIsEventNamed(EventHandle, const char*) { return true; }
void OsCloseSection(void*, uint32_t) {}
bool OsIsSectionIntact(const void*, const char*, uint32_t) { return true; }
bool OsKeepsPipeName(PipeHandle) { return true; }
void OsRemoveServedPipes() {}
bool OsCanOpenAnotherHandle() { return true; }
long OsHandleLimit() { return -1; }
void OsEndOnMemoryFault(const char*) {}
long OsProcessId() { return 1; }
bool OsAtFork(void (*)(), void (*)(), void (*)()) { return true; }
uint64_t OsMonotonicMs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return uint64_t(now.tv_sec) * 1000u + uint64_t(now.tv_nsec) / 1000000u;
}
