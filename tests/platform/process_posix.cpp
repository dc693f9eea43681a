// The platform tests' own system services on POSIX.
#include <fcntl.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include "platform/test_process.h"

// Backs the test helpers with POSIX calls. OpenTestReader allocates a reader around one file
// descriptor, ReadSome borrows it, and CloseTestReader closes the descriptor and frees the reader.
// Pipe names are full paths and are unlinked as given, while the other kinds get their leading
// slash here.
struct TestReader {
  int fd;
};

long TestProcessId() { return long(getpid()); }

std::string TestPipeName(const char* tag) {
  return "/tmp/brellowin-test-" + std::to_string(TestProcessId()) + "-" + tag;
}

void RemoveTestObject(TestObjectKind kind, const std::string& name) {
  switch (kind) {
    case kTestMutex:
    case kTestSection:
      shm_unlink(("/" + name).c_str());
      break;
    case kTestEvent:
      sem_unlink(("/" + name).c_str());
      break;
    case kTestPipe:
      unlink(name.c_str());
      unlink((name + ".lock").c_str());
      break;
  }
}

TestReader* OpenTestReader(const std::string& pipe_name) {
  int fd;
  do {
    // Opening a FIFO for reading blocks until a writer opens it, so a signal can break the wait;
    // EINTR means try again, not failure.
    fd = open(pipe_name.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return nullptr;
  return new TestReader{fd};
}

long ReadSome(TestReader* reader, void* buffer, uint32_t length) {
  ssize_t count;
  do {
    count = read(reader->fd, buffer, length);
  } while (count < 0 && errno == EINTR);
  return long(count);
}

void CloseTestReader(TestReader* reader) {
  close(reader->fd);
  delete reader;
}

long BrokenPipeError() { return EPIPE; }
