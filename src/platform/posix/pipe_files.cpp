// The names and checks of a relay's pipe files on POSIX; see pipe_files.h.
#include "platform/posix/pipe_files.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

bool PipeLockPath(const char* pipe_path, char* lock_path, size_t size) {
  const int length = std::snprintf(lock_path, size, "%s.lock", pipe_path);
  if (length >= 0 && size_t(length) < size) return true;
  errno = ENAMETOOLONG;
  return false;
}

bool IsPrivateFifo(const struct stat& status) {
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
