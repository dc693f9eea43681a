// The named mutex on POSIX: an exclusive flock(2) on the POSIX shared-memory
// object "/" + name. The kernel drops the lock of a holder that dies, so a
// mutex abandoned by a dead producer is taken like any other.
// A flock belongs to the open file description: every handle opens its own,
// so two handles exclude each other even within one process (the mutex is
// not recursive).
//
// flock has no time-out: a bounded wait tries without blocking and, while
// the mutex is held, sleeps a little longer each time before trying again.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <time.h>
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
  const int fd = OpenSharedMemoryObject(path);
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

static int64_t MonotonicMicroseconds() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

bool OsLockMutexFor(MutexHandle mutex, int timeout_ms) {
  if (mutex == nullptr || mutex->fd < 0) {
    errno = EBADF;
    return false;
  }
  if (timeout_ms < 0) {
    while (flock(mutex->fd, LOCK_EX) != 0) {
      if (errno != EINTR) return false;
    }
    return true;
  }
  // From 20 us up to 1 ms: short waits stay short, long ones cost little.
  constexpr int64_t kFirstPauseUs = 20;
  constexpr int64_t kLongestPauseUs = 1000;
  const int64_t deadline = MonotonicMicroseconds() + int64_t(timeout_ms) * 1000;
  int64_t pause = kFirstPauseUs;
  for (;;) {
    if (flock(mutex->fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    const int64_t left = deadline - MonotonicMicroseconds();
    if (left <= 0) {
      errno = EWOULDBLOCK;
      return false;
    }
    const int64_t sleep_us = pause < left ? pause : left;
    const struct timespec interval = {time_t(sleep_us / 1000000), long(sleep_us % 1000000) * 1000};
    nanosleep(&interval, nullptr);  // a signal only makes the next try come sooner
    if (pause < kLongestPauseUs) pause *= 2;
  }
}

void OsUnlockMutex(MutexHandle mutex) {
  if (mutex == nullptr) {
    errno = EBADF;
    return;
  }
  flock(mutex->fd, LOCK_UN);
}

void OsCloseMutex(MutexHandle mutex) {
  if (mutex == nullptr || mutex->fd < 0) return;
  // The record stays in the list of handles; only the descriptor goes.
  close(mutex->fd);
  mutex->fd = -1;
}
