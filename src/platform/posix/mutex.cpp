// The named mutex on POSIX: an exclusive flock(2) on the POSIX shared-memory
// object "/" + name. The kernel drops the lock of a holder that dies, so a
// mutex abandoned by a dead producer is taken like any other.
// A flock belongs to the open file description: every handle opens its own,
// so two handles exclude each other even within one process (the mutex is
// not recursive).
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>

#include <new>

#include "platform/platform.h"
#include "platform/posix/handles.h"

struct OsMutex {
  int fd;
  OsMutex* next;
};

static std::atomic<OsMutex*> open_mutexes{nullptr};

MutexHandle OsOpenMutex(const char* name) {
  char path[kObjectNameSize];
  if (!FormatObjectName(name, path)) return nullptr;
  const int fd = shm_open(path, O_RDWR | O_CREAT, 0600);
  if (fd < 0) return nullptr;
  OsMutex* mutex = new (std::nothrow) OsMutex{fd, nullptr};
  if (mutex == nullptr) {
    close(fd);
    errno = ENOMEM;
    return nullptr;
  }
  KeepHandle(open_mutexes, mutex);
  return mutex;
}

void OsLockMutex(MutexHandle mutex) {
  if (mutex == nullptr) {
    errno = EBADF;
    return;
  }
  while (flock(mutex->fd, LOCK_EX) != 0 && errno == EINTR) {
  }
}

void OsUnlockMutex(MutexHandle mutex) {
  if (mutex == nullptr) {
    errno = EBADF;
    return;
  }
  flock(mutex->fd, LOCK_UN);
}
