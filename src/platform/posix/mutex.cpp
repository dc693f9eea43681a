// The named mutex on POSIX: an exclusive flock(2) on the POSIX shared-memory
// object "/" + name. The kernel drops the lock of a holder that dies, so a
// mutex abandoned by a dead producer is taken like any other.
// A flock belongs to the open file description: every handle opens its own,
// so two handles exclude each other even within one process (the mutex is
// not recursive).
//
// flock has no time-out. A bounded wait that finds the mutex held hands the
// blocking flock to a thread of the handle's own and waits for it on a
// condition, with the time-out. That thread queues in the kernel like any
// other waiter, so bounded waits get their fair turn beside the relays'
// unbounded ones (a caller that only tried again now and then would hardly
// ever find the mutex free while many relays take turns on it). When the
// caller gives up first, the thread lets the mutex go as soon as it gets it,
// unless the caller has asked for it again meanwhile.
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <new>

#include "platform/platform.h"
#include "platform/posix/handles.h"

namespace {

// Who may take the lock next; guarded by OsMutex::guard.
enum WaitState {
  kNoWait,    // nobody waits: the caller may try the lock itself
  kWanted,    // the waiter thread takes the lock for the caller
  kTaken,     // it has: the caller holds the mutex now
  kGivenUp,   // the caller stopped waiting; the thread lets the lock go once it has it
  kWaitFailed,
};

}  // namespace

struct OsMutex {
  int fd;
  OsMutex* next;
  pthread_mutex_t guard;
  pthread_cond_t changed;
  WaitState state;
  pid_t waiter_process;  // the process whose waiter thread serves the handle; 0: none yet
};

static std::atomic<OsMutex*> open_mutexes{nullptr};

MutexHandle OsOpenMutex(const char* name) {
  char path[kObjectNameSize];
  if (!FormatObjectName(name, path)) return nullptr;
  const int fd = OpenSharedMemoryObject(path);
  if (fd < 0) return nullptr;
  OsMutex* mutex = new (std::nothrow) OsMutex;
  pthread_condattr_t monotonic;
  int error = mutex == nullptr ? ENOMEM : pthread_condattr_init(&monotonic);
  if (error == 0) {
    error = pthread_condattr_setclock(&monotonic, CLOCK_MONOTONIC);
    if (error == 0) error = pthread_cond_init(&mutex->changed, &monotonic);
    pthread_condattr_destroy(&monotonic);
  }
  if (error == 0) error = pthread_mutex_init(&mutex->guard, nullptr);
  if (error != 0) {
    delete mutex;
    close(fd);
    errno = error;
    return nullptr;
  }
  mutex->fd = fd;
  mutex->next = nullptr;
  mutex->state = kNoWait;
  mutex->waiter_process = 0;
  KeepHandle(open_mutexes, mutex);
  return mutex;
}

static bool LockBlocking(int fd) {
  while (flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

void OsLockMutex(MutexHandle mutex) {
  if (mutex == nullptr) {
    errno = EBADF;
    return;
  }
  LockBlocking(mutex->fd);
}

// The waiter thread of one handle, for the life of the process.
static void* TakeLocksForTheCaller(void* argument) {
  OsMutex* mutex = static_cast<OsMutex*>(argument);
  pthread_mutex_lock(&mutex->guard);
  for (;;) {
    while (mutex->state != kWanted) pthread_cond_wait(&mutex->changed, &mutex->guard);
    pthread_mutex_unlock(&mutex->guard);
    const bool taken = LockBlocking(mutex->fd);
    pthread_mutex_lock(&mutex->guard);
    if (mutex->state == kWanted) {
      mutex->state = taken ? kTaken : kWaitFailed;
      pthread_cond_broadcast(&mutex->changed);
    } else {
      if (taken) flock(mutex->fd, LOCK_UN);
      mutex->state = kNoWait;
      pthread_cond_broadcast(&mutex->changed);
    }
  }
  return nullptr;
}

// Called with the guard held. A child of fork has none of its parent's
// threads: it starts its own.
static bool HaveWaiterThread(OsMutex* mutex) {
  if (mutex->waiter_process == getpid()) return true;
  mutex->state = kNoWait;
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const bool started = pthread_create(&thread, &attributes, TakeLocksForTheCaller, mutex) == 0;
  pthread_attr_destroy(&attributes);
  if (started) mutex->waiter_process = getpid();
  return started;
}

static struct timespec DeadlineAfter(int timeout_ms) {
  struct timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += timeout_ms / 1000;
  deadline.tv_nsec += long(timeout_ms % 1000) * 1000000;
  if (deadline.tv_nsec >= 1000000000) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000;
  }
  return deadline;
}

bool OsLockMutexFor(MutexHandle mutex, int timeout_ms) {
  if (mutex == nullptr || mutex->fd < 0) {
    errno = EBADF;
    return false;
  }
  pthread_mutex_lock(&mutex->guard);
  if (mutex->waiter_process != 0 && mutex->waiter_process != getpid()) mutex->state = kNoWait;
  // While the waiter thread is still in its flock from an earlier wait, a
  // flock here would find the lock "held" by this very descriptor.
  if (mutex->state == kNoWait) {
    if (flock(mutex->fd, LOCK_EX | LOCK_NB) == 0) {
      pthread_mutex_unlock(&mutex->guard);
      return true;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
      const int error = errno;
      pthread_mutex_unlock(&mutex->guard);
      errno = error;
      return false;
    }
    if (timeout_ms < 0) {
      // Nobody else uses the handle: wait here.
      pthread_mutex_unlock(&mutex->guard);
      return LockBlocking(mutex->fd);
    }
  }
  if (timeout_ms == 0 || !HaveWaiterThread(mutex)) {
    pthread_mutex_unlock(&mutex->guard);
    errno = EWOULDBLOCK;
    return false;
  }
  mutex->state = kWanted;
  pthread_cond_broadcast(&mutex->changed);
  const struct timespec deadline = DeadlineAfter(timeout_ms < 0 ? 0 : timeout_ms);
  while (mutex->state == kWanted) {
    if (timeout_ms < 0) {
      pthread_cond_wait(&mutex->changed, &mutex->guard);
    } else if (pthread_cond_timedwait(&mutex->changed, &mutex->guard, &deadline) == ETIMEDOUT) {
      break;
    }
  }
  const WaitState outcome = mutex->state;
  if (outcome == kWanted) {
    mutex->state = kGivenUp;
  } else {
    mutex->state = kNoWait;
  }
  pthread_mutex_unlock(&mutex->guard);
  errno = outcome == kWanted ? EWOULDBLOCK : EBADF;
  return outcome == kTaken;
}

void OsUnlockMutex(MutexHandle mutex) {
  if (mutex == nullptr) {
    errno = EBADF;
    return;
  }
  flock(mutex->fd, LOCK_UN);
}

void OsCloseMutex(MutexHandle mutex) {
  // A handle whose waiter thread may still be in its flock keeps its
  // descriptor; the record stays in the list of handles either way.
  if (mutex == nullptr || mutex->fd < 0 || mutex->waiter_process != 0) return;
  close(mutex->fd);
  mutex->fd = -1;
}
