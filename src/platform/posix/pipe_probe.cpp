// POSIX: whether a relay serves a node's pipe. A relay holds an exclusive
// flock on the pipe's lock file for as long as it runs; a shared lock is had
// only while none does.
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/pipe_probe.h"
#include "platform/posix/pipe_files.h"

OsServed AskPipeServer(int node) {
  char pipe_path[PATH_MAX];
  char lock_path[PATH_MAX];
  std::snprintf(pipe_path, sizeof pipe_path, kOsPipeNameFormat, node);
  if (!PipeLockPath(pipe_path, lock_path, sizeof lock_path)) return kOsMaybeServed;
  const int fd = open(lock_path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? kOsNotServed : kOsMaybeServed;
  OsServed served = kOsNotServed;
  if (flock(fd, LOCK_SH | LOCK_NB) != 0) served = errno == EWOULDBLOCK ? kOsServed : kOsMaybeServed;
  close(fd);  // also gives up the shared lock
  return served;
}

bool OsPipeOfOtherProgram(const char*, long* process) {
  *process = 0;
  return false;
}
