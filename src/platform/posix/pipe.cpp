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
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <new>

#include "platform/platform.h"
#include "platform/posix/handles.h"

struct OsPipe {
  char path[PATH_MAX];
  int lock_fd;
  int client_fd;  // the write end of the present client's stream, or -1
  OsPipe* next;
};

const char kOsPipeNameFormat[] = "/tmp/Brellowin%d";

static OsPipe invalid_pipe = {{0}, -1, -1, nullptr};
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

// A FIFO of this user that nobody else may open.
static bool IsPrivateFifo(const struct stat& status) {
  if (!S_ISFIFO(status.st_mode)) {
    errno = EEXIST;
    return false;
  }
  if (status.st_uid != geteuid()) {
    errno = EPERM;
    return false;
  }
  if ((status.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    errno = EACCES;
    return false;
  }
  return true;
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

// Opens and takes "<path>.lock". O_NONBLOCK keeps a FIFO planted there from
// stalling the open; fstat then refuses it.
static int TakeServerLock(const char* path) {
  char lock_path[PATH_MAX];
  const int length = snprintf(lock_path, sizeof lock_path, "%s.lock", path);
  if (length < 0 || size_t(length) >= sizeof lock_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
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
  if (taken) taken = flock(fd, LOCK_EX | LOCK_NB) == 0;
  if (!taken) {
    CloseKeepingError(fd);
    return -1;
  }
  return fd;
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
  if (length < 0 || size_t(length) >= sizeof pipe->path) {
    delete pipe;
    errno = ENAMETOOLONG;
    return kOsInvalidPipe;
  }
  pipe->lock_fd = TakeServerLock(pipe->path);
  if (pipe->lock_fd < 0 || !PrepareFifo(pipe->path)) {
    const int error = errno;
    if (pipe->lock_fd >= 0) close(pipe->lock_fd);
    delete pipe;
    errno = error;
    return kOsInvalidPipe;
  }
  KeepHandle(created_pipes, pipe);
  return pipe;
}

OsClientWait OsWaitForClient(PipeHandle pipe) {
  if (!IsUsable(pipe)) return kOsClientWaitFailed;
  // The present client was not dropped: it stays, as on Windows.
  if (pipe->client_fd >= 0) return kOsClientAlreadyConnected;
  if (!PrepareFifo(pipe->path)) return kOsClientWaitFailed;
  // Opening the write end blocks until a reader opens the other.
  int fd;
  do {
    fd = open(pipe->path, O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return kOsClientWaitFailed;
  // The path may have changed hands between the check and the open.
  struct stat opened;
  if (fstat(fd, &opened) != 0 || !IsPrivateFifo(opened)) {
    CloseKeepingError(fd);
    return kOsClientWaitFailed;
  }
  pipe->client_fd = fd;
  RenewFifo(pipe->path, opened);
  return kOsClientConnected;
}

bool OsDropClient(PipeHandle pipe) {
  if (!IsUsable(pipe)) return false;
  if (pipe->client_fd >= 0) {
    close(pipe->client_fd);
    pipe->client_fd = -1;
  }
  return true;
}

bool OsWritePipe(PipeHandle pipe, const void* bytes, uint32_t length) {
  if (!IsUsable(pipe)) return false;
  if (pipe->client_fd < 0) {
    errno = EPIPE;
    return false;
  }
  const char* next = static_cast<const char*>(bytes);
  size_t left = length;
  while (left > 0) {
    const ssize_t written = write(pipe->client_fd, next, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    next += written;
    left -= size_t(written);
  }
  return true;
}

bool OsWritePipePieces(PipeHandle pipe, const OsBytes* pieces, int count) {
  if (!IsUsable(pipe)) return false;
  if (pipe->client_fd < 0) {
    errno = EPIPE;
    return false;
  }
  // A write may stop short (a signal); it then resumes inside the piece
  // where it stopped.
  constexpr int kBatch = 8;
  int next = 0;        // the first piece not yet wholly written
  uint32_t done = 0;   // how much of it is
  while (next < count) {
    struct iovec batch[kBatch];
    int used = 0;
    for (int i = next; i < count && used < kBatch; ++i, ++used) {
      const uint32_t skip = i == next ? done : 0;
      batch[used].iov_base = const_cast<char*>(static_cast<const char*>(pieces[i].bytes)) + skip;
      batch[used].iov_len = pieces[i].length - skip;
    }
    const ssize_t written = writev(pipe->client_fd, batch, used);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    size_t left = size_t(written);
    while (next < count && left >= pieces[next].length - done) {
      left -= pieces[next].length - done;
      done = 0;
      ++next;
    }
    done += uint32_t(left);
  }
  return true;
}
