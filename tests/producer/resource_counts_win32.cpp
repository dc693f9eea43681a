// Windows: the process's handle count, its mapped views and its threads.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <tlhelp32.h>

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

static long CountThreads() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return -1;
  long count = 0;
  THREADENTRY32 entry;
  entry.dwSize = sizeof entry;
  const DWORD self = GetCurrentProcessId();
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == self) ++count;
  }
  CloseHandle(snapshot);
  return count;
}

ResourceCounts CountResources() {
  DWORD handles = 0;
  if (!GetProcessHandleCount(GetCurrentProcess(), &handles)) handles = 0;
  // The snapshot's handle is closed before the count is taken again.
  const long threads = CountThreads();
  return ResourceCounts{long(handles), CountMappedViews(), threads};
}
