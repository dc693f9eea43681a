// Windows: calendar time from the C runtime, 64-bit on every target.
#include "platform/platform.h"

#include <time.h>

int64_t OsCalendarSeconds() { return static_cast<int64_t>(_time64(NULL)); }

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

uint64_t OsMonotonicMs() { return uint64_t(GetTickCount64()); }
