// The platform tests' own system services on POSIX.
#include <fcntl.h>
#include <limits.h>
#include <semaphore.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "platform/test_process.h"

extern char** environ;

struct TestChild {
  pid_t pid;
};

struct TestReader {
  int fd;
};

TestChild* SpawnChild(const std::vector<std::string>& arguments) {
  char program[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", program, sizeof program - 1);
  if (length < 0) return nullptr;
  program[length] = '\0';
  std::vector<std::string> words = {program, kChildRoleFlag};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(&word[0]);
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, program, nullptr, nullptr, argv.data(), environ) != 0) return nullptr;
  return new TestChild{pid};
}

static int Reap(TestChild* child) {
  int status = 0;
  pid_t result;
  do {
    result = waitpid(child->pid, &status, 0);
  } while (result < 0 && errno == EINTR);
  delete child;
  if (result < 0 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

int WaitChild(TestChild* child) { return Reap(child); }

void KillChild(TestChild* child) {
  kill(child->pid, SIGKILL);
  Reap(child);
}

void SleepMs(int milliseconds) {
  struct timespec left = {milliseconds / 1000, long(milliseconds % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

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
