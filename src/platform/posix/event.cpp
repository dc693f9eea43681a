// The named auto-reset event on POSIX: the POSIX named semaphore "/" + name.
// A pending signal is a semaphore value above 0; a wait takes it.
#include <fcntl.h>
#include <semaphore.h>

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
