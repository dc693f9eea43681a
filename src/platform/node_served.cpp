// Whether a relay serves a node, for every system: the answer of the
// system's pipe probe, a positive one remembered for a second.
#include <atomic>

#include "platform/pipe_probe.h"

// When each node was last found served; a second's grace spares a producer
// that asks before every packet a system call each time.
static std::atomic<uint64_t> served_at_ms[256];
static const uint64_t kServedHoldsMs = 1000;

OsServed OsNodeServed(int node) {
  if (node < 0 || node > 255) return kOsNotServed;
  const uint64_t now = OsMonotonicMs();
  const uint64_t last = served_at_ms[node].load(std::memory_order_relaxed);
  if (last != 0 && now - last < kServedHoldsMs) return kOsServed;
  const OsServed served = AskPipeServer(node);
  if (served == kOsServed) served_at_ms[node].store(now == 0 ? 1 : now, std::memory_order_relaxed);
  return served;
}
