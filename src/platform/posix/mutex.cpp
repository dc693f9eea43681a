// The named mutex on POSIX: an exclusive flock(2) on the POSIX shared-memory
// object "/" + name. The kernel drops the lock of a holder that dies, so a
// mutex abandoned by a dead producer is taken like any other.
// A flock belongs to the open file description: every handle opens its own,
// so two handles exclude each other even within one process (the mutex is
// not recursive). A child of fork inherits the description, and with it the
// parent's lock: it must not use an inherited handle (every call fails).
//
// flock has no time-out. A wait that finds the mutex held and may not block
// the caller for ever first keeps trying for a moment (KeepTrying), then
// hands the blocking flock to a thread of the handle's own and waits for it
// on a condition, with the rest of the time-out. That thread queues
// in the kernel like any other waiter, so bounded waits get their fair turn
// beside the relays' unbounded ones (a caller that only tried again now and
// then would hardly ever find the mutex free while many relays take turns on
// it). When the caller gives up first, the thread lets the mutex go as soon
// as it gets it, unless the caller has asked for it again meanwhile. While
// the thread is queued, a flock of the caller on the same description would
// be taken for the thread's own request (a lock conversion that always
// succeeds), so every wait of the handle goes through the one state below,
// and a mere try is made on a second description of the object.
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <new>

#include "platform/platform.h"
#include "platform/posix/handles.h"

namespace {

// Who may take the lock next; guarded by OsMutex::guard.
enum WaitState {
  kNoWait,    // the thread (if any) is idle: the caller may try the lock itself
  kWanted,    // the thread takes the lock for the caller
  kTaken,     // it has: the caller holds the mutex now
  kGivenUp,   // the caller stopped waiting; the thread lets the lock go once it has it
  kWaitFailed,
};

}  // namespace

// Records are reused, never freed: a closed one is free for the next open,
// and the list keeps every one reachable.
struct OsMutex {
  std::atomic<bool> in_use;
  OsMutex* next;
  char path[kObjectNameSize];
  pid_t process;  // the process that opened it
  int fd;
  int probe_fd;  // a second description of the object, for tries; -1 until needed
  int held_fd;   // the description whose lock the caller holds, or -1
  pthread_mutex_t guard;
  pthread_cond_t changed;
  WaitState state;
  int wait_error;      // why the thread's flock failed (kWaitFailed)
  // The thread has the lock, having got it after the caller gave up, and is
  // about to let it go: a try then is handed the lock instead. Set outside
  // the guard, the moment the thread's flock returns.
  std::atomic<bool> thread_holds;
  bool has_thread;
  bool closing;        // closed: the thread ends, and frees the record
  pthread_t thread;
};

static std::atomic<OsMutex*> open_mutexes{nullptr};

static OsMutex* ClaimRecord() {
  for (OsMutex* record = open_mutexes.load(); record != nullptr; record = record->next) {
    bool free_record = false;
    if (record->in_use.compare_exchange_strong(free_record, true)) return record;
  }
  OsMutex* record = new (std::nothrow) OsMutex;
  if (record == nullptr) return nullptr;
  record->in_use = true;
  KeepHandle(open_mutexes, record);
  return record;
}

static void CloseKeepingError(int fd) {
  const int error = errno;
  if (fd >= 0) close(fd);
  errno = error;
}

MutexHandle OsOpenMutex(const char* name) {
  ForgetRefusal();
  char path[kObjectNameSize];
  if (!FormatObjectName(name, path)) return nullptr;
  const int fd = OpenSharedMemoryObject(path);
  if (fd < 0) return nullptr;
  OsMutex* mutex = ClaimRecord();
  if (mutex == nullptr) {
    close(fd);
    errno = ENOMEM;
    return nullptr;
  }
  pthread_condattr_t monotonic;
  int error = pthread_condattr_init(&monotonic);
  if (error == 0) {
    error = pthread_condattr_setclock(&monotonic, CLOCK_MONOTONIC);
    if (error == 0) error = pthread_cond_init(&mutex->changed, &monotonic);
    pthread_condattr_destroy(&monotonic);
  }
  if (error == 0) {
    error = pthread_mutex_init(&mutex->guard, nullptr);
    if (error != 0) pthread_cond_destroy(&mutex->changed);
  }
  if (error != 0) {
    close(fd);
    mutex->in_use = false;
    errno = error;
    return nullptr;
  }
  std::memcpy(mutex->path, path, sizeof path);
  mutex->process = getpid();
  mutex->fd = fd;
  mutex->probe_fd = -1;
  mutex->held_fd = -1;
  mutex->state = kNoWait;
  mutex->wait_error = 0;
  mutex->thread_holds = false;
  mutex->has_thread = false;
  mutex->closing = false;
  return mutex;
}

static bool IsOurs(MutexHandle mutex) {
  if (mutex != nullptr && mutex->fd >= 0 && mutex->process == getpid()) return true;
  errno = EBADF;
  return false;
}

static bool LockBlocking(int fd) {
  while (flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// One try; false with EWOULDBLOCK when another description holds the lock.
static bool TryLock(int fd) {
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

static int64_t MonotonicNs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// flock hands the lock to nobody: an unlock wakes a queued waiter, which
// takes tens of microseconds to run, and a process that locks again at once
// (a producer filling slots in a loop, a relay with slots left to drain)
// has the lock back by then, turn after turn. So a bounded wait keeps
// trying for up to this long before it queues, giving up the CPU between
// tries: it is running when the lock comes free.
static const int kTryingMs = 2;

// Tries for up to `ms`, then false with EWOULDBLOCK (or another error).
static bool KeepTrying(int fd, int ms) {
  const int64_t end = MonotonicNs() + int64_t(ms) * 1000000;
  for (;;) {
    if (TryLock(fd)) return true;
    if (errno != EWOULDBLOCK || MonotonicNs() >= end) return false;
    sched_yield();
  }
}

// Called with the guard held, by a closing handle's last user.
static void FreeRecord(OsMutex* mutex) {
  if (mutex->fd >= 0) close(mutex->fd);
  if (mutex->probe_fd >= 0) close(mutex->probe_fd);
  mutex->fd = -1;
  mutex->probe_fd = -1;
  pthread_mutex_unlock(&mutex->guard);
  pthread_mutex_destroy(&mutex->guard);
  pthread_cond_destroy(&mutex->changed);
  mutex->in_use = false;
}

// The waiter thread of one handle, until the handle is closed.
static void* TakeLocksForTheCaller(void* argument) {
  OsMutex* mutex = static_cast<OsMutex*>(argument);
  pthread_mutex_lock(&mutex->guard);
  for (;;) {
    while (mutex->state != kWanted && !mutex->closing) {
      pthread_cond_wait(&mutex->changed, &mutex->guard);
    }
    if (mutex->closing) break;
    pthread_mutex_unlock(&mutex->guard);
    const bool taken = LockBlocking(mutex->fd);
    const int error = errno;
    if (taken) mutex->thread_holds = true;
    pthread_mutex_lock(&mutex->guard);
    mutex->thread_holds = false;
    if (mutex->state == kWanted && !mutex->closing) {
      mutex->state = taken ? kTaken : kWaitFailed;
      mutex->wait_error = error;
    } else {
      if (taken) flock(mutex->fd, LOCK_UN);
      mutex->state = kNoWait;
    }
    pthread_cond_broadcast(&mutex->changed);
  }
  // Closed while this thread was queued: nobody joins it; it frees the record.
  if (mutex->state == kGivenUp || mutex->state == kNoWait) {
    const bool detached = mutex->has_thread == false;
    if (detached) {
      FreeRecord(mutex);
      return nullptr;
    }
  }
  pthread_mutex_unlock(&mutex->guard);
  return nullptr;
}

// Called with the guard held. The thread takes no signal: every signal of
// the process goes to the threads that expect them.
static bool HaveWaiterThread(OsMutex* mutex) {
  if (mutex->has_thread) return true;
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  const int error = pthread_create(&mutex->thread, nullptr, TakeLocksForTheCaller, mutex);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (error != 0) {
    errno = error;
    return false;
  }
  mutex->has_thread = true;
  return true;
}

// How long a try waits for the thread to hand over a lock it has, and for
// the thread to say whether it has it.
static const int kHandOverMs = 10000;
static const int kHandOverGraceMs = 50;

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

// Called with the guard held: a try that leaves the queued thread alone.
// The second description of the object is opened on first need, of the
// object the handle opened only: one made anew in its place (by anyone)
// is not the mutex the handle's users share.
static bool TryBesideTheThread(OsMutex* mutex) {
  if (mutex->probe_fd < 0) {
    const int probe = shm_open(mutex->path, O_RDWR | O_CLOEXEC, 0);
    if (probe < 0) return false;
    struct stat held, opened;
    if (fstat(mutex->fd, &held) != 0 || fstat(probe, &opened) != 0 ||
        held.st_dev != opened.st_dev || held.st_ino != opened.st_ino) {
      close(probe);
      errno = ENOENT;
      return false;
    }
    mutex->probe_fd = probe;
  }
  if (!TryLock(mutex->probe_fd)) return false;
  mutex->held_fd = mutex->probe_fd;
  return true;
}

static bool Fail(OsMutex* mutex, int error) {
  pthread_mutex_unlock(&mutex->guard);
  errno = error;
  return false;
}

bool OsLockMutexFor(MutexHandle mutex, int timeout_ms) {
  if (!IsOurs(mutex)) return false;
  pthread_mutex_lock(&mutex->guard);
  if (mutex->state == kNoWait) {
    // The thread, if any, is idle: the description is the caller's.
    if (TryLock(mutex->fd)) {
      mutex->held_fd = mutex->fd;
      pthread_mutex_unlock(&mutex->guard);
      return true;
    }
    if (errno != EWOULDBLOCK) return Fail(mutex, errno);
    if (timeout_ms > 0) {
      // The state says the description is in use meanwhile.
      const int trying_ms = timeout_ms < kTryingMs ? timeout_ms : kTryingMs;
      mutex->state = kTaken;
      pthread_mutex_unlock(&mutex->guard);
      const bool taken = KeepTrying(mutex->fd, trying_ms);
      const int error = errno;
      pthread_mutex_lock(&mutex->guard);
      mutex->state = kNoWait;
      if (taken) {
        mutex->held_fd = mutex->fd;
        pthread_mutex_unlock(&mutex->guard);
        return true;
      }
      if (error != EWOULDBLOCK) return Fail(mutex, error);
      timeout_ms -= trying_ms;
    }
    if (timeout_ms < 0 && !mutex->has_thread) {
      // Nothing else serves the handle: wait here, without a thread. The
      // state says the description is in use meanwhile.
      mutex->state = kTaken;
      pthread_mutex_unlock(&mutex->guard);
      const bool taken = LockBlocking(mutex->fd);
      const int error = errno;
      pthread_mutex_lock(&mutex->guard);
      mutex->state = kNoWait;
      if (taken) mutex->held_fd = mutex->fd;
      pthread_mutex_unlock(&mutex->guard);
      errno = error;
      return taken;
    }
  } else if (mutex->state == kGivenUp) {
    // The thread is still queued for an earlier wait.
    if (TryBesideTheThread(mutex)) {
      pthread_mutex_unlock(&mutex->guard);
      return true;
    }
    if (errno != EWOULDBLOCK) return Fail(mutex, errno);
    // Held, perhaps by the thread itself, which got it just now and is
    // about to let it go: asked for it again, it hands it over as soon as
    // it has the guard. A try gives it that moment (all the time it needs
    // once the thread says it has the lock; until then, a little).
    if (timeout_ms == 0) timeout_ms = mutex->thread_holds.load() ? kHandOverMs : kHandOverGraceMs;
  } else {
    // Two waits at once on one handle.
    return Fail(mutex, EDEADLK);
  }
  if (timeout_ms == 0) return Fail(mutex, EWOULDBLOCK);
  if (!HaveWaiterThread(mutex)) return Fail(mutex, errno);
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
    return Fail(mutex, EWOULDBLOCK);
  }
  mutex->state = kNoWait;
  if (outcome == kWaitFailed) return Fail(mutex, mutex->wait_error);
  mutex->held_fd = mutex->fd;
  pthread_mutex_unlock(&mutex->guard);
  return true;
}

void OsLockMutex(MutexHandle mutex) { (void)OsLockMutexFor(mutex, -1); }

void OsUnlockMutex(MutexHandle mutex) {
  if (!IsOurs(mutex)) return;
  pthread_mutex_lock(&mutex->guard);
  if (mutex->held_fd >= 0) flock(mutex->held_fd, LOCK_UN);
  mutex->held_fd = -1;
  pthread_mutex_unlock(&mutex->guard);
}

void OsCloseMutex(MutexHandle mutex) {
  if (!IsOurs(mutex)) return;
  pthread_mutex_lock(&mutex->guard);
  if (!mutex->has_thread) {
    FreeRecord(mutex);
    return;
  }
  mutex->closing = true;
  pthread_cond_broadcast(&mutex->changed);
  if (mutex->state == kGivenUp) {
    // Queued in flock, which nothing interrupts: the thread ends once its
    // flock returns, and frees the record then.
    mutex->has_thread = false;
    pthread_detach(mutex->thread);
    pthread_mutex_unlock(&mutex->guard);
    return;
  }
  const pthread_t thread = mutex->thread;
  pthread_mutex_unlock(&mutex->guard);
  pthread_join(thread, nullptr);
  pthread_mutex_lock(&mutex->guard);
  FreeRecord(mutex);
}

void OsForgetMutex(MutexHandle mutex) {
  // The guard may have been held by a thread the child does not have, and
  // the record stays claimed: the child touches neither again.
  if (mutex == nullptr || mutex->process == getpid()) return;
  CloseKeepingError(mutex->fd);
  CloseKeepingError(mutex->probe_fd);
  mutex->fd = -1;
  mutex->probe_fd = -1;
}

bool OsIsMutexNamed(MutexHandle mutex, const char* name) {
  if (!IsOurs(mutex)) return false;
  (void)name;  // the handle keeps the path it was opened with
  return IsSameObject(mutex->fd, mutex->path);
}
