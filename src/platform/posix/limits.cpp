// POSIX: the process's descriptor limit, and its end on a memory fault.
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"

bool OsCanOpenAnotherHandle() {
  const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno != EMFILE;
  close(fd);
  return true;
}

long OsHandleLimit() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return -1;
  return long(limit.rlim_cur);
}

// The message for the handler; set once, before the handler is.
static const char* fault_message = nullptr;

static void EndOnFault(int) {
  // Only what a signal handler may call.
  const char* end = fault_message;
  while (*end != '\0') ++end;
  if (write(STDOUT_FILENO, fault_message, size_t(end - fault_message)) < 0) {
  }
  OsRemoveServedPipes();
  _exit(1);
}

void OsEndOnMemoryFault(const char* message) {
  fault_message = message;
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = EndOnFault;
  sigemptyset(&action.sa_mask);
  sigaction(SIGBUS, &action, nullptr);
}
