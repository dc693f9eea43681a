// Calendar time and the monotonic clock on POSIX.
#include <time.h>

#include <ctime>

#include "platform/platform.h"

int64_t OsCalendarSeconds() { return int64_t(std::time(nullptr)); }

uint64_t OsMonotonicMs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return uint64_t(now.tv_sec) * 1000u + uint64_t(now.tv_nsec) / 1000000u;
}
