// The relays' FIFOs on POSIX. A relay runs while it holds the flock on its
// pipe's lock file (platform/posix/pipe_files.h). Listing reads the kernel's lock table
// (/proc/locks) instead of trying the lock: a lock taken to find out, even
// briefly, would make a relay starting at that moment refuse to run.
//
// A client connects by opening the FIFO for reading. The open is
// non-blocking, so the extcap waits in poll, where it also sees Wireshark's
// stop; the relay's own open of the write end then completes.
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "extcap/extcap_os.h"
#include "extcap/posix/extcap_posix.h"
#include "platform/platform.h"
#include "platform/posix/pipe_files.h"

// One pass over the kernel's lock table: whether it holds an flock on the
// lock file, whose device and inode it writes as "MAJ:MIN:INODE" (the first
// two in hex).
static bool LockListed(const char* wanted) {
  FILE* table = std::fopen("/proc/locks", "re");
  if (table == nullptr) return false;
  bool held = false;
  char line[256];
  while (!held && std::fgets(line, sizeof line, table) != nullptr) {
    // "1: FLOCK  ADVISORY  WRITE 4242 00:1f:1234 0 EOF"; blocked waiters
    // ("1: -> FLOCK ...") hold nothing.
    char kind[16], mode[16], access[16], file[64];
    long pid;
    if (std::sscanf(line, "%*d: %15s %15s %15s %ld %63s", kind, mode, access, &pid, file) != 5) continue;
    held = std::strcmp(kind, "FLOCK") == 0 && std::strcmp(file, wanted) == 0;
  }
  std::fclose(table);
  return held;
}

// The table is read a page at a time, and locks that go away meanwhile
// (other programs' locks come and go all the time) can make a later one slip
// past a pass; a held lock shows in at least one of a few passes.
static bool LockHeld(const struct stat& lock) {
  char wanted[64];
  std::snprintf(wanted, sizeof wanted, "%02x:%02x:%lu", major(lock.st_dev), minor(lock.st_dev),
                static_cast<unsigned long>(lock.st_ino));
  constexpr int kPasses = 4;
  for (int pass = 0; pass < kPasses; ++pass) {
    if (LockListed(wanted)) return true;
  }
  return false;
}

// A relay's FIFO and lock file, looked at without opening either: true when
// both are there, with the FIFO's owner in *owner and the lock file's
// identity in *lock.
static bool RelayFiles(int node, uid_t* owner, struct stat* lock) {
  char path[64];
  std::snprintf(path, sizeof path, kOsPipeNameFormat, node);
  struct stat fifo;
  if (lstat(path, &fifo) != 0 || !S_ISFIFO(fifo.st_mode)) return false;
  char lock_path[80];
  if (!PipeLockPath(path, lock_path, sizeof lock_path)) return false;
  if (lstat(lock_path, lock) != 0 || !S_ISREG(lock->st_mode)) return false;
  *owner = fifo.st_uid;
  return true;
}

// The relay makes its FIFO readable by its own user only; opening another
// user's (root can) would connect it for nothing.
bool OsRelayRunning(int node) {
  uid_t owner;
  struct stat lock;
  return RelayFiles(node, &owner, &lock) && owner == geteuid() && LockHeld(lock);
}

bool OsRelayOfOtherUser(int node, char* name, size_t size) {
  uid_t owner;
  struct stat lock;
  if (!RelayFiles(node, &owner, &lock) || owner == geteuid() || !LockHeld(lock)) return false;
  const struct passwd* account = getpwuid(owner);
  if (account != nullptr) {
    std::snprintf(name, size, "%s", account->pw_name);
  } else {
    std::snprintf(name, size, "with uid %lu", static_cast<unsigned long>(owner));
  }
  return true;
}

OsRelayStream* OsConnectRelay(int node) {
  char path[64];
  std::snprintf(path, sizeof path, kOsPipeNameFormat, node);
  struct stat before;
  if (lstat(path, &before) != 0 || before.st_uid != geteuid()) return nullptr;
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return nullptr;
  // Only what a relay serves; the path may have changed hands since lstat.
  struct stat status;
  if (fstat(fd, &status) != 0 || !IsPrivateFifo(status)) {
    close(fd);
    return nullptr;
  }
  OsRelayStream* stream = new (std::nothrow) OsRelayStream;
  if (stream == nullptr) {
    close(fd);
    return nullptr;
  }
  WidenPipe(fd);
  stream->fd = fd;
  return stream;
}

void OsCloseRelay(OsRelayStream* stream) {
  if (stream == nullptr) return;
  close(stream->fd);
  delete stream;
}

OsRelayRead OsReadRelay(OsRelayStream* stream, void* buffer, size_t size, size_t* got) {
  // Before any relay has opened the write end, poll reports nothing and a
  // read would see end of file: read only when poll says so.
  struct pollfd ready = {stream->fd, POLLIN, 0};
  if (poll(&ready, 1, 0) <= 0 || ready.revents == 0) return kOsRelayNothing;
  ssize_t count;
  do {
    count = read(stream->fd, buffer, size);
  } while (count < 0 && errno == EINTR);
  if (count < 0 && errno == EAGAIN) return kOsRelayNothing;
  if (count <= 0) return kOsRelayEnded;
  *got = size_t(count);
  return kOsRelayData;
}

void OsWaitForActivity(OsRelayStream* const* streams, int count, int timeout_ms) {
  constexpr int kMostStreams = 256;
  struct pollfd watched[kMostStreams + 1];
  int used = 0;
  for (int i = 0; i < count && used < kMostStreams; ++i) {
    if (streams[i] != nullptr) watched[used++] = {streams[i]->fd, POLLIN, 0};
  }
  const int fifo = CaptureFifoDescriptor();
  // A writer's poll reports POLLERR once the reader has closed its end.
  if (fifo >= 0) watched[used++] = {fifo, 0, 0};
  if (OsStopRequested()) return;
  if (poll(watched, nfds_t(used), timeout_ms) <= 0) return;
  if (fifo >= 0 && (watched[used - 1].revents & (POLLERR | POLLHUP)) != 0) NoteCaptureFifoClosed();
}
