// Wireshark's fifo on POSIX (or a regular file that --fifo names, made or
// emptied), and the three ways Wireshark ends a capture:
// SIGTERM (tshark and Wireshark), the fifo's reader closing, and the parent
// going away without a word (a SIGKILLed tshark: the next write would fail,
// but a quiet relay may not give one for a long time).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "extcap/extcap_os.h"
#include "extcap/posix/extcap_posix.h"

static volatile sig_atomic_t stop_signalled = 0;
static bool fifo_closed = false;
static bool fifo_failed = false;
static int capture_fifo = -1;
static const char* capture_fifo_path = "";
static pid_t first_parent = 0;

static void OnStopSignal(int) { stop_signalled = 1; }

int CaptureFifoDescriptor() { return capture_fifo; }

void WidenPipe(int fd) {
  struct stat status;
  if (fstat(fd, &status) != 0 || !S_ISFIFO(status.st_mode)) return;
#ifdef F_SETPIPE_SZ
  // A failure leaves the pipe as it was, which works, only slower.
  (void)fcntl(fd, F_SETPIPE_SZ, 1 << 20);
#endif
}
void NoteCaptureFifoClosed() { fifo_closed = true; }

bool OsStopRequested() { return stop_signalled != 0 || fifo_closed || getppid() != first_parent; }

// No SA_RESTART: a signal ends a blocked write or open with EINTR.
static void WatchForStop() {
  first_parent = getppid();
  struct sigaction stop = {};
  stop.sa_handler = OnStopSignal;
  sigemptyset(&stop.sa_mask);
  sigaction(SIGTERM, &stop, nullptr);
  sigaction(SIGINT, &stop, nullptr);
  sigaction(SIGHUP, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

bool OsCaptureFifoFailed() { return fifo_failed; }

// A capture into a file of its own (--fifo naming no FIFO): the file is
// made, or emptied, so that it holds this capture alone.
static bool OpenCaptureFile(const char* path) {
  capture_fifo = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (capture_fifo >= 0) return true;
  std::fprintf(stderr, "brellowin-extcap: cannot open the capture file %s: %s\n", path,
               std::strerror(errno));
  return false;
}

bool OsOpenCaptureFifo(const char* path) {
  WatchForStop();
  capture_fifo_path = path;
  if (std::strcmp(path, "-") == 0) {
    capture_fifo = STDOUT_FILENO;
    WidenPipe(capture_fifo);
    return true;
  }
  struct stat status;
  if (stat(path, &status) != 0) {
    if (errno == ENOENT) return OpenCaptureFile(path);
    std::fprintf(stderr, "brellowin-extcap: cannot open the capture fifo %s: %s\n", path,
                 std::strerror(errno));
    return false;
  }
  if (S_ISREG(status.st_mode)) return OpenCaptureFile(path);
  if (!S_ISFIFO(status.st_mode)) {
    std::fprintf(stderr,
                 "brellowin-extcap: the capture fifo %s is neither a fifo nor a regular file\n",
                 path);
    return false;
  }
  // Non-blocking until the reader is there (ENXIO before), so that a stop
  // during the wait is seen.
  for (;;) {
    capture_fifo = open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (capture_fifo >= 0) break;
    if (errno != ENXIO && errno != EINTR) {
      std::fprintf(stderr, "brellowin-extcap: cannot open the capture fifo %s: %s\n", path,
                   std::strerror(errno));
      return false;
    }
    if (OsStopRequested()) return false;
    usleep(20 * 1000);
  }
  WidenPipe(capture_fifo);
  const int flags = fcntl(capture_fifo, F_GETFL);
  if (flags < 0 || fcntl(capture_fifo, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    std::fprintf(stderr, "brellowin-extcap: cannot use the capture fifo %s: %s\n", path,
                 std::strerror(errno));
    return false;
  }
  return true;
}

bool OsWriteCaptureFifo(const void* bytes, size_t length) {
  const char* next = static_cast<const char*>(bytes);
  while (length > 0) {
    if (OsStopRequested()) return false;
    const ssize_t written = write(capture_fifo, next, length);
    if (written < 0) {
      if (errno == EINTR) continue;
      if (errno == EPIPE) {
        fifo_closed = true;  // the reader left: the capture's ordinary end
        return false;
      }
      // A full disk (--fifo on a file), an I/O error: the capture is lost.
      std::fprintf(stderr, "brellowin-extcap: cannot write the capture to %s: %s\n",
                   std::strcmp(capture_fifo_path, "-") == 0 ? "standard output" : capture_fifo_path,
                   std::strerror(errno));
      fifo_failed = true;
      fifo_closed = true;
      return false;
    }
    next += written;
    length -= size_t(written);
  }
  return true;
}
