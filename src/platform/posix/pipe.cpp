// The capture pipe on POSIX: a FIFO at the pipe's path, which the capture
// client reads (wireshark -k -i /tmp/Brellowin1).
//
// One server per path: the server holds an exclusive flock on "<path>.lock".
// The path is used only while it holds a FIFO of this user that nobody else
// may open; a link, a file, another user's FIFO or a FIFO with group or other
// access makes creation (and any later wait) fail, and is left as it is.
//
// Every client gets a stream of its own. A FIFO's buffer lives as long as an
// end of it is open, so a reader that opened the path while the relay still
// held the old client's write end would join the old stream: its unread
// bytes first, and no fresh global header. Hence, as soon as a client has
// connected, the path gets a new FIFO. A reader that opens it while the
// present client is served blocks in its open until the relay drops that
// client and waits again, as at a busy pipe instance on Windows. (Readers
// already waiting in their opens when the relay opens its end all join the
// one stream; a FIFO cannot admit just one of them.)
//
// The FIFO goes with its server, as a Windows pipe does: a process that
// exits, or is ended by SIGINT, SIGTERM or SIGHUP (Ctrl+C, kill, a closed
// terminal) or by a memory fault, removes the FIFOs it serves first, all
// through OsRemoveServedPipes, so that a client opening the path afterwards
// finds none instead of waiting for ever for a relay that is gone. Only a
// signal whose action is still the default is taken over, and it ends the
// process all the same. (SIGKILL leaves the FIFO; the next relay reuses it.)
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdlib>
#include <new>

#include "platform/platform.h"
#include "platform/posix/end_words.h"
#include "platform/posix/handles.h"
#include "platform/posix/pipe_files.h"

struct OsPipe {
  char path[PATH_MAX];
  char lock_path[PATH_MAX];
  pid_t server;  // the process that made it: a child of fork inherits the list
  int lock_fd;
  int client_fd;  // the write end of the present client's stream, or -1
  OsPipe* next;
};

const char kOsPipeNameFormat[] = "/tmp/Brellowin%d";

static OsPipe invalid_pipe = {{0}, {0}, 0, -1, -1, nullptr};
PipeHandle const kOsInvalidPipe = &invalid_pipe;

static std::atomic<OsPipe*> created_pipes{nullptr};

static void CloseKeepingError(int fd) {
  const int error = errno;
  close(fd);
  errno = error;
}

static bool IsUsable(PipeHandle pipe) {
  if (pipe != nullptr && pipe != kOsInvalidPipe) return true;
  errno = EBADF;
  return false;
}

// 0600 whatever the umask (a FIFO of 0400 would be refused to its own
// relay's open for writing).
static bool MakeFifo(const char* path) {
  return WithOwnerOnlyUmask([&] { return mkfifo(path, 0600); }) == 0;
}

// Makes the FIFO when the path is free; accepts only a private FIFO there.
// lstat and mkfifo never follow a link.
static bool PrepareFifo(const char* path) {
  struct stat status;
  if (lstat(path, &status) == 0) return IsPrivateFifo(status);
  if (errno != ENOENT) return false;
  return MakeFifo(path);
}

// A new FIFO in place of the one a client has just opened, if the path still
// holds that very FIFO. Should this fail, the next wait makes the FIFO.
static void RenewFifo(const char* path, const struct stat& connected) {
  struct stat status;
  if (lstat(path, &status) != 0) return;
  if (status.st_dev != connected.st_dev || status.st_ino != connected.st_ino) return;
  if (unlink(path) != 0) return;
  MakeFifo(path);
}

// Opens and takes the lock file ("<path>.lock"). O_NONBLOCK keeps a FIFO
// planted there from stalling the open; fstat then refuses it.
static int TakeServerLock(const char* lock_path) {
  const int fd = open(lock_path, O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  struct stat status;
  bool taken = fstat(fd, &status) == 0;
  if (taken && !S_ISREG(status.st_mode)) {
    errno = EEXIST;
    taken = false;
  } else if (taken && status.st_uid != geteuid()) {
    errno = EPERM;
    taken = false;
  } else if (taken && (status.st_mode & 07777) != 0600) {
    // Created under a umask that took more than group and other bits.
    taken = fchmod(fd, 0600) == 0;
  }
  // A producer asking whether the node is served holds a shared lock for a
  // few microseconds (OsNodeServed); a relay starting just then tries
  // again rather than take that for another relay. About 100 ms in all.
  for (int tries = 0; taken; ++tries) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) break;
    if (errno != EWOULDBLOCK || tries == 20) taken = false;
    else usleep(5000);
  }
  if (!taken) {
    CloseKeepingError(fd);
    return -1;
  }
  return fd;
}

// Only what is async-signal-safe: getpid, fstat, lstat and unlink, and the
// list, which is only ever added to.
void OsRemoveServedPipes() {
  const int error = errno;
  const pid_t self = getpid();
  for (OsPipe* pipe = created_pipes.load(); pipe != nullptr; pipe = pipe->next) {
    if (pipe->server != self) continue;
    // Still this server's: the lock it holds is the one at the lock path.
    struct stat held, named, fifo;
    if (fstat(pipe->lock_fd, &held) != 0 || lstat(pipe->lock_path, &named) != 0) continue;
    if (held.st_dev != named.st_dev || held.st_ino != named.st_ino) continue;
    if (lstat(pipe->path, &fifo) == 0 && IsPrivateFifo(fifo)) unlink(pipe->path);
  }
  // What else says that this server has ended: its lanes' relay_state.
  ZeroWordsAtEnd();
  errno = error;
}

static void RemoveFifosAndEnd(int signal_number) {
  OsRemoveServedPipes();
  signal(signal_number, SIG_DFL);
  raise(signal_number);  // delivered, with the default action, on return
}

static void RemoveFifosAtEndingSignals() {
  static const int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP};
  for (int signal_number : kEndingSignals) {
    struct sigaction present;
    if (sigaction(signal_number, nullptr, &present) != 0) continue;
    if ((present.sa_flags & SA_SIGINFO) != 0 || present.sa_handler != SIG_DFL) continue;
    struct sigaction removing = {};
    removing.sa_handler = RemoveFifosAndEnd;
    sigemptyset(&removing.sa_mask);
    sigaction(signal_number, &removing, nullptr);
  }
}

PipeHandle OsCreatePipe(const char* name) {
  // A client that left must be a failed write, never a signal.
  static bool broken_pipe_ignored = false;
  if (!broken_pipe_ignored) {
    signal(SIGPIPE, SIG_IGN);
    broken_pipe_ignored = true;
  }
  if (name == nullptr) {
    errno = EINVAL;
    return kOsInvalidPipe;
  }
  OsPipe* pipe = new (std::nothrow) OsPipe;
  if (pipe == nullptr) {
    errno = ENOMEM;
    return kOsInvalidPipe;
  }
  pipe->lock_fd = -1;
  pipe->client_fd = -1;
  pipe->next = nullptr;
  const int length = snprintf(pipe->path, sizeof pipe->path, "%s", name);
  if (length < 0 || size_t(length) >= sizeof pipe->path ||
      !PipeLockPath(pipe->path, pipe->lock_path, sizeof pipe->lock_path)) {
    delete pipe;
    errno = ENAMETOOLONG;
    return kOsInvalidPipe;
  }
  pipe->lock_fd = TakeServerLock(pipe->lock_path);
  if (pipe->lock_fd < 0 || !PrepareFifo(pipe->path)) {
    const int error = errno;
    if (pipe->lock_fd >= 0) close(pipe->lock_fd);
    delete pipe;
    errno = error;
    return kOsInvalidPipe;
  }
  pipe->server = getpid();
  KeepHandle(created_pipes, pipe);
  RemoveFifosAtEndingSignals();
  static bool removed_at_exit = false;
  if (!removed_at_exit) removed_at_exit = std::atexit(OsRemoveServedPipes) == 0;
  return pipe;
}

// The server lock's file is still the one the handle holds, or is taken
// anew when it was removed (a /tmp cleaner): else a second relay could
// start for the node. False, with EWOULDBLOCK, when another server took the
// new one first.
static bool KeepServerLock(OsPipe* pipe) {
  struct stat held, named;
  if (fstat(pipe->lock_fd, &held) != 0) return true;  // cannot tell: no sign of a change
  if (lstat(pipe->lock_path, &named) == 0 && named.st_dev == held.st_dev &&
      named.st_ino == held.st_ino) {
    return true;
  }
  const int retaken = TakeServerLock(pipe->lock_path);
  if (retaken < 0) return false;
  close(pipe->lock_fd);
  pipe->lock_fd = retaken;
  return true;
}

bool OsKeepsPipeName(PipeHandle pipe) {
  if (!IsUsable(pipe)) return false;
  return KeepServerLock(pipe);
}

// Opens the write end: blocking until a reader comes, or, with
// O_NONBLOCK, failing with ENXIO while there is none.
static OsClientWait OpenClient(PipeHandle pipe, int wait_flag) {
  if (!IsUsable(pipe)) return kOsClientWaitFailed;
  // The present client was not dropped: it stays, as on Windows.
  if (pipe->client_fd >= 0) return kOsClientAlreadyConnected;
  if (!PrepareFifo(pipe->path)) return kOsClientWaitFailed;
  int fd;
  do {
    fd = open(pipe->path, O_WRONLY | O_NOFOLLOW | O_CLOEXEC | wait_flag);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return wait_flag != 0 && errno == ENXIO ? kOsClientNotYet : kOsClientWaitFailed;
  // The path may have changed hands between the check and the open.
  struct stat opened;
  if (fstat(fd, &opened) != 0 || !IsPrivateFifo(opened)) {
    CloseKeepingError(fd);
    return kOsClientWaitFailed;
  }
  // Writes never block: OsWritePipeFor bounds every wait with poll.
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    CloseKeepingError(fd);
    return kOsClientWaitFailed;
  }
  pipe->client_fd = fd;
  RenewFifo(pipe->path, opened);
  return kOsClientConnected;
}

OsClientWait OsWaitForClient(PipeHandle pipe) { return OpenClient(pipe, 0); }

// A reader waiting in its open, or one that has the FIFO open, lets a
// non-blocking open for writing succeed at once.
OsClientWait OsPollForClient(PipeHandle pipe) { return OpenClient(pipe, O_NONBLOCK); }

bool OsDropClient(PipeHandle pipe) {
  if (!IsUsable(pipe)) return false;
  if (pipe->client_fd >= 0) {
    close(pipe->client_fd);
    pipe->client_fd = -1;
  }
  return true;
}

bool OsIsClientGone(PipeHandle pipe) {
  if (!IsUsable(pipe)) return true;
  if (pipe->client_fd < 0) {
    errno = EPIPE;
    return true;
  }
  // A FIFO's write end reports POLLERR once its last reader has closed;
  // poll reports it whatever events are asked for, and waits for nothing.
  pollfd probe = {pipe->client_fd, 0, 0};
  int ready;
  do {
    ready = poll(&probe, 1, 0);
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0 || (probe.revents & (POLLERR | POLLHUP)) == 0) return false;
  errno = EPIPE;  // what the next write would fail with
  return true;
}

bool OsWritePipe(PipeHandle pipe, const void* bytes, uint32_t length) {
  const OsBytes piece = {bytes, length};
  uint64_t written = 0;
  return OsWritePipeFor(pipe, &piece, 1, kOsForever, &written);
}

bool OsWritePipePieces(PipeHandle pipe, const OsBytes* pieces, int count, uint64_t* written) {
  uint64_t accepted = 0;
  const bool all = OsWritePipeFor(pipe, pieces, count, kOsForever, &accepted);
  if (written != nullptr) *written = accepted;
  return all;
}

// Waits until the pipe takes bytes again or `deadline_ms` passes. False
// when the time ran out.
static bool WaitWritable(int fd, uint32_t timeout_ms, uint64_t deadline_ms) {
  for (;;) {
    int wait_ms = -1;
    if (timeout_ms != kOsForever) {
      const uint64_t now = OsMonotonicMs();
      if (now >= deadline_ms) return false;
      wait_ms = int(deadline_ms - now);
    }
    pollfd probe = {fd, POLLOUT, 0};
    const int ready = poll(&probe, 1, wait_ms);
    // A reader that left shows as POLLERR; the next write fails with EPIPE.
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return true;  // the write tells what is wrong
  }
}

bool OsWritePipeFor(PipeHandle pipe, const OsBytes* pieces, int count, uint32_t timeout_ms,
                    uint64_t* written) {
  *written = 0;
  if (!IsUsable(pipe)) return false;
  if (pipe->client_fd < 0) {
    errno = EPIPE;
    return false;
  }
  const uint64_t deadline_ms = timeout_ms == kOsForever ? 0 : OsMonotonicMs() + timeout_ms;
  // A write may stop short (a full pipe, a signal); it then resumes inside
  // the piece where it stopped. Pieces that lie back to back in memory go
  // out as one iovec, so more of them fit one write.
  constexpr int kBatch = IOV_MAX;
  int next = 0;        // the first piece not yet wholly written
  uint32_t done = 0;   // how much of it is
  while (next < count) {
    struct iovec batch[kBatch];
    int used = 0;
    for (int i = next; i < count; ++i) {
      const uint32_t skip = i == next ? done : 0;
      char* start = const_cast<char*>(static_cast<const char*>(pieces[i].bytes)) + skip;
      const size_t length = pieces[i].length - skip;
      if (length == 0) continue;
      struct iovec* last = used > 0 ? &batch[used - 1] : nullptr;
      if (last != nullptr && static_cast<char*>(last->iov_base) + last->iov_len == start) {
        last->iov_len += length;
        continue;
      }
      if (used == kBatch) break;
      batch[used].iov_base = start;
      batch[used].iov_len = length;
      ++used;
    }
    if (used == 0) break;  // only empty pieces are left
    const ssize_t accepted = writev(pipe->client_fd, batch, used);
    if (accepted < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!WaitWritable(pipe->client_fd, timeout_ms, deadline_ms)) return true;
        continue;
      }
      return false;
    }
    *written += uint64_t(accepted);
    size_t left = size_t(accepted);
    while (next < count && left >= pieces[next].length - done) {
      left -= pieces[next].length - done;
      done = 0;
      ++next;
    }
    done += uint32_t(left);
  }
  return true;
}
