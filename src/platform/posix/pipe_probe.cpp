// Whether a relay serves a node's pipe, for producers: a relay holds an
// exclusive flock on "<pipe path>.lock" for as long as it runs.
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "platform/platform.h"

// When each node was last found served; a second's grace spares a producer
// three system calls per packet.
static std::atomic<uint64_t> served_at_ms[256];
static const uint64_t kServedHoldsMs = 1000;

static bool AskLock(int node) {
  char pipe_path[PATH_MAX];
  char lock_path[PATH_MAX + 8];
  std::snprintf(pipe_path, sizeof pipe_path, kOsPipeNameFormat, node);
  std::snprintf(lock_path, sizeof lock_path, "%s.lock", pipe_path);
  const int fd = open(lock_path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno != ENOENT;  // in doubt, served: refusing would lose packets
  // A shared lock is had only while no relay holds its exclusive one.
  const bool served = flock(fd, LOCK_SH | LOCK_NB) != 0;
  close(fd);  // also gives up the shared lock
  return served;
}

bool OsIsNodeServed(int node) {
  if (node < 0 || node > 255) return false;
  const uint64_t now = OsMonotonicMs();
  const uint64_t last = served_at_ms[node].load(std::memory_order_relaxed);
  if (last != 0 && now - last < kServedHoldsMs) return true;
  if (!AskLock(node)) return false;
  served_at_ms[node].store(now == 0 ? 1 : now, std::memory_order_relaxed);
  return true;
}
