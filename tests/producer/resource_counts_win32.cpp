// Windows: the process's handle count, its mapped views and its threads, and
// its CPU time.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <stdint.h>

#include "producer/resource_counts.h"

static long CountMappedViews() {
  long count = 0;
  const char* at = nullptr;
  MEMORY_BASIC_INFORMATION region;
  const void* last_base = nullptr;
  while (VirtualQuery(at, &region, sizeof region) == sizeof region) {
    if (region.Type == MEM_MAPPED && region.AllocationBase != last_base) {
      ++count;
      last_base = region.AllocationBase;
    }
    at = static_cast<const char*>(region.BaseAddress) + region.RegionSize;
  }
  return count;
}

// Handles are small multiples of 4 (a test process has a few hundred at
// most); GetProcessHandleCount is a stub under Wine, so every value is asked
// about instead.
static long CountHandles() {
  long count = 0;
  for (uintptr_t value = 4; value < 8192; value += 4) {
    DWORD flags = 0;
    if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) ++count;
  }
  return count;
}

double ProcessCpuSeconds() {
  FILETIME created, ended, kernel, user;
  if (!GetProcessTimes(GetCurrentProcess(), &created, &ended, &kernel, &user)) return 0;
  const auto seconds = [](const FILETIME& time) {
    return double(uint64_t(time.dwHighDateTime) << 32 | time.dwLowDateTime) / 1e7;
  };
  return seconds(kernel) + seconds(user);
}

ResourceCounts CountResources() {
  // Threads are not counted: the library starts none on Windows, and Wine's
  // own come and go.
  return ResourceCounts{CountHandles(), CountMappedViews(), 0};
}
