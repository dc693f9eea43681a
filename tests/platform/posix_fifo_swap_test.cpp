// The capture pipe on POSIX when its path changes hands between the
// server's look at the FIFO and its open: the server must judge what it
// opened, not what it looked at. The moment in between is too short to hit
// from outside, so this program puts its own open() in front of the C
// library's (the platform layer linked into it calls this one) and swaps
// the FIFO for one that others may open right there.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "platform/test_process.h"

namespace {

// The path whose next open for writing swaps its FIFO first; empty: none.
std::string swap_path;
std::atomic<int> swaps{0};

void SwapFifo(const char* path) {
  swap_path.clear();
  if (unlink(path) != 0 || mkfifo(path, 0600) != 0 || chmod(path, 0666) != 0) return;
  ++swaps;
}

}  // namespace

extern "C" int open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0) {
    va_list arguments;
    va_start(arguments, flags);
    mode = mode_t(va_arg(arguments, int));
    va_end(arguments);
  }
  if (!swap_path.empty() && swap_path == path && (flags & O_ACCMODE) == O_WRONLY) SwapFifo(path);
  return int(syscall(SYS_openat, AT_FDCWD, path, flags, mode));
}

namespace {

TEST(PosixFifoSwap, WaitRefusesAFifoThatReplacedTheCheckedOne) {
  const std::string path = TestPipeName("swap");
  PipeHandle pipe = OsCreatePipe(path.c_str());
  ASSERT_NE(pipe, kOsInvalidPipe);
  swap_path = path;
  // A reader of whatever lies at the path, so that the server's open ends.
  std::thread reader([&] {
    for (int tries = 0; tries < 20000 && swaps.load() == 0; ++tries) SleepMs(1);
    const int fd = int(syscall(SYS_openat, AT_FDCWD, path.c_str(), O_RDONLY, 0));
    if (fd >= 0) close(fd);
  });
  const OsClientWait result = OsWaitForClient(pipe);
  const long error = OsLastError();
  reader.join();
  ASSERT_EQ(swaps.load(), 1) << "the FIFO was never swapped: this program's open() was not used";
  EXPECT_EQ(result, kOsClientWaitFailed);
  EXPECT_EQ(error, EACCES);
  // What it refused is left as it was.
  struct stat status;
  ASSERT_EQ(lstat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, mode_t(0666));
  RemoveTestObject(kTestPipe, path);
}

}  // namespace
