// Windows: whether a relay serves a node's pipe, for producers. The pipe
// exists exactly as long as its relay runs.
#include <stdio.h>

#include <atomic>

#include "platform/platform.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

// When each node was last found served; a second's grace spares a producer
// a look per packet.
static std::atomic<uint64_t> served_at_ms[256];
static const uint64_t kServedHoldsMs = 1000;

static bool AskPipe(int node) {
  char name[64];
  _snprintf_s(name, sizeof name, _TRUNCATE, kOsPipeNameFormat, node);
  // Connects nothing: it says whether an instance of that name exists
  // (free, or busy with a client for the millisecond it waits).
  if (WaitNamedPipeA(name, 1) != 0) return true;
  const DWORD error = GetLastError();
  return error != ERROR_FILE_NOT_FOUND && error != ERROR_BAD_PATHNAME;
}

bool OsIsNodeServed(int node) {
  if (node < 0 || node > 255) return false;
  const uint64_t now = OsMonotonicMs();
  const uint64_t last = served_at_ms[node].load(std::memory_order_relaxed);
  if (last != 0 && now - last < kServedHoldsMs) return true;
  if (!AskPipe(node)) return false;
  served_at_ms[node].store(now == 0 ? 1 : now, std::memory_order_relaxed);
  return true;
}
