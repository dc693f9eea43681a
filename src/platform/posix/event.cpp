// The named auto-reset event on POSIX: the POSIX named semaphore "/" + name,
// an existing one taken only as AcceptObject says. A pending signal is a
// semaphore value above 0; a wait takes it.
#include <fcntl.h>
#include <semaphore.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include "platform/platform.h"
#include "platform/posix/handles.h"

// Records are reused, never freed: a closed one is free for the next open,
// and the list keeps every one reachable.
struct OsEvent {
  std::atomic<bool> in_use;
  OsEvent* next;
  sem_t* semaphore;
  char path[kObjectNameSize];
  ObjectIdentity identity;  // of the semaphore's file when it was opened
};

static std::atomic<OsEvent*> open_events{nullptr};

static OsEvent* ClaimRecord() {
  for (OsEvent* record = open_events.load(); record != nullptr; record = record->next) {
    bool free_record = false;
    if (record->in_use.compare_exchange_strong(free_record, true)) return record;
  }
  OsEvent* record = new (std::nothrow) OsEvent;
  if (record == nullptr) return nullptr;
  record->in_use = true;
  KeepHandle(open_events, record);
  return record;
}

// Whether the memory at `address` is mapped from the file of `status`: a
// semaphore has no descriptor, so this is how the file looked at is known
// to be the one opened, and not one made anew in its place meanwhile. True
// also when the process's map cannot be read (no /proc): the file at the
// name is then taken for the one opened.
static bool IsMappedFrom(const void* address, const struct stat& status) {
  FILE* maps = std::fopen("/proc/self/maps", "re");
  if (maps == nullptr) return true;
  const uintptr_t wanted = reinterpret_cast<uintptr_t>(address);
  bool found = false, same = false;
  char line[512];
  bool line_start = true;
  while (!found && std::fgets(line, sizeof line, maps) != nullptr) {
    // "start-end perms offset major:minor inode path"; the rest of a line
    // longer than the buffer is no line of its own.
    const bool at_start = line_start;
    line_start = std::strchr(line, '\n') != nullptr;
    unsigned long start, end, inode;
    unsigned major_number, minor_number;
    if (!at_start || std::sscanf(line, "%lx-%lx %*s %*x %x:%x %lu", &start, &end, &major_number,
                                 &minor_number, &inode) != 5) {
      continue;
    }
    if (wanted < start || wanted >= end) continue;
    found = true;
    same = major_number == major(status.st_dev) && minor_number == minor(status.st_dev) &&
           inode == static_cast<unsigned long>(status.st_ino);
  }
  std::fclose(maps);
  return !found || same;
}

EventHandle OsOpenEvent(const char* name) {
  ForgetRefusal();
  char path[kObjectNameSize];
  char file[kObjectFileSize];
  if (!FormatObjectName(name, path) || !NamedObjectFile(path, "sem.", file)) return nullptr;
  // The file is looked at once the semaphore is open; one removed and made
  // anew in between is opened again.
  constexpr int kOpens = 4;
  sem_t* semaphore = SEM_FAILED;
  struct stat status;
  for (int opens = 0; semaphore == SEM_FAILED; ++opens) {
    if (opens == kOpens) {
      errno = ENOENT;
      return nullptr;
    }
    // 0600 whatever the umask; a semaphore has no descriptor to fchmod.
    sem_t* opened = WithOwnerOnlyUmask([&] { return sem_open(path, O_CREAT, 0600, 0u); });
    if (opened == SEM_FAILED) {
      if (errno == EACCES) ExplainDeniedOpen(file);
      return nullptr;
    }
    if (lstat(file, &status) == 0 && IsMappedFrom(opened, status)) {
      semaphore = opened;
    } else {
      sem_close(opened);
    }
  }
  if (!AcceptObject(status, file)) {
    sem_close(semaphore);
    errno = EPERM;
    return nullptr;
  }
  OsEvent* event = ClaimRecord();
  if (event == nullptr) {
    sem_close(semaphore);
    errno = ENOMEM;
    return nullptr;
  }
  event->semaphore = semaphore;
  std::memcpy(event->path, path, sizeof path);
  event->identity = ObjectIdentity{status.st_dev, status.st_ino};
  return event;
}

void OsCloseEvent(EventHandle event) {
  if (event == nullptr) return;
  sem_close(event->semaphore);
  event->semaphore = nullptr;
  event->in_use = false;
}

bool OsIsEventNamed(EventHandle event, const char* name) {
  (void)name;  // the handle keeps the path it was opened with
  if (event == nullptr || event->semaphore == nullptr) {
    errno = EBADF;
    return false;
  }
  ObjectIdentity now;
  if (!IdentifyNamedObject(event->path, "sem.", &now)) return errno != ENOENT;
  if (now.device == event->identity.device && now.inode == event->identity.inode) return true;
  errno = ENOENT;
  return false;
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
  // No time-out: only a look. A wait until now would sleep for the timer's
  // slack (some 50 us) whenever no signal is pending, and a relay whose
  // producers signal only while it sleeps makes such a look every turn.
  if (timeout_ms == 0) {
    while (sem_trywait(event->semaphore) != 0) {
      if (errno != EINTR) return false;
    }
    return true;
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
