// The named auto-reset event on POSIX: the POSIX named semaphore "/" + name.
// A pending signal is a semaphore value above 0; a wait takes it.
#include <fcntl.h>
#include <semaphore.h>
#include <time.h>

#include <new>

#include "platform/platform.h"
#include "platform/posix/handles.h"

struct OsEvent {
  sem_t* semaphore;
  OsEvent* next;
};

static std::atomic<OsEvent*> open_events{nullptr};

EventHandle OsOpenEvent(const char* name) {
  char path[kObjectNameSize];
  if (!FormatObjectName(name, path)) return nullptr;
  // 0600 whatever the umask; a semaphore has no descriptor to fchmod.
  sem_t* semaphore = WithOwnerOnlyUmask([&] { return sem_open(path, O_CREAT, 0600, 0u); });
  if (semaphore == SEM_FAILED) return nullptr;
  OsEvent* event = new (std::nothrow) OsEvent{semaphore, nullptr};
  if (event == nullptr) {
    sem_close(semaphore);
    errno = ENOMEM;
    return nullptr;
  }
  KeepHandle(open_events, event);
  return event;
}

void OsWaitEvent(EventHandle event) {
  if (event == nullptr) {
    errno = EBADF;
    return;
  }
  while (sem_wait(event->semaphore) != 0 && errno == EINTR) {
  }
}

// The deadline is on the monotonic clock where the C library can wait on
// it: a wall clock set back would stretch a wait on CLOCK_REALTIME by as
// much. Elsewhere a jump shortens or lengthens that one wait.
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 30))
static const clockid_t kWaitClock = CLOCK_MONOTONIC;
static int WaitUntil(sem_t* semaphore, const timespec* deadline) {
  return sem_clockwait(semaphore, kWaitClock, deadline);
}
#else
static const clockid_t kWaitClock = CLOCK_REALTIME;
static int WaitUntil(sem_t* semaphore, const timespec* deadline) {
  return sem_timedwait(semaphore, deadline);
}
#endif

bool OsWaitEventFor(EventHandle event, uint32_t timeout_ms) {
  if (event == nullptr) {
    errno = EBADF;
    return false;
  }
  timespec deadline;
  if (clock_gettime(kWaitClock, &deadline) != 0) return false;
  deadline.tv_sec += time_t(timeout_ms / 1000);
  deadline.tv_nsec += long(timeout_ms % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  // A signal handler's interruption resumes the wait for what is left.
  for (;;) {
    if (WaitUntil(event->semaphore, &deadline) == 0) return true;
    if (errno != EINTR) return false;
  }
}

void OsSetEvent(EventHandle event) {
  if (event == nullptr) {
    errno = EBADF;
    return;
  }
  // An event holds one signal at most, so post only when none is pending.
  // Two setters racing here may both post; the extra signal costs the
  // waiter one scan that finds nothing.
  int value = 0;
  if (sem_getvalue(event->semaphore, &value) == 0 && value > 0) return;
  sem_post(event->semaphore);
}

void OsResetEvent(EventHandle event) {
  if (event == nullptr) {
    errno = EBADF;
    return;
  }
  while (sem_trywait(event->semaphore) == 0 || errno == EINTR) {
  }
}
