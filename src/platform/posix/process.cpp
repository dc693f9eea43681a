// The process on POSIX: its id, handlers around fork, and whether another
// process still runs.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "platform/platform.h"

long OsProcessId() { return long(getpid()); }

bool OsAtFork(void (*prepare)(), void (*parent)(), void (*child)()) {
  return pthread_atfork(prepare, parent, child) == 0;
}

bool OsIsProcessAlive(uint32_t process_id) {
  // kill(0, ...) and negative ids would ask about process groups.
  if (process_id == 0 || process_id > uint32_t(INT_MAX)) return false;
  return kill(pid_t(process_id), 0) == 0 || errno == EPERM;
}
