// The process on POSIX: its id, and handlers around fork.
#include <pthread.h>
#include <unistd.h>

#include "platform/platform.h"

long OsProcessId() { return long(getpid()); }

bool OsAtFork(void (*prepare)(), void (*parent)(), void (*child)()) {
  return pthread_atfork(prepare, parent, child) == 0;
}
