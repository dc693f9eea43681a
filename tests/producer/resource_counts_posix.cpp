// Linux: the counts from /proc/self, and the CPU time from the clock.
#include <dirent.h>
#include <time.h>

#include <cstdio>
#include <cstring>

#include "producer/resource_counts.h"

// Counts come from /proc/self, one per directory entry or matching line of the memory map. A
// source that cannot be opened gives -1 in its field, which keeps a failure apart from a true
// zero.
static long CountEntries(const char* directory) {
  DIR* listing = opendir(directory);
  if (listing == nullptr) return -1;
  long count = 0;
  while (const dirent* entry = readdir(listing)) {
    // Skips "." and "..", which readdir also returns.
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(listing);
  return count;
}

static long CountSharedMappings() {
  std::FILE* maps = std::fopen("/proc/self/maps", "r");
  if (maps == nullptr) return -1;
  long count = 0;
  char line[4096];
  while (std::fgets(line, sizeof line, maps) != nullptr) {
    // Counts mappings, not objects: one mapped twice adds 2.
    if (std::strstr(line, " /dev/shm/") != nullptr) ++count;
  }
  std::fclose(maps);
  return count;
}

double ProcessCpuSeconds() {
  timespec used = {};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used);
  return double(used.tv_sec) + double(used.tv_nsec) / 1e9;
}

ResourceCounts CountResources() {
  // The listing's own descriptor is counted every time alike.
  return ResourceCounts{CountEntries("/proc/self/fd"), CountSharedMappings(),
                        CountEntries("/proc/self/task")};
}
