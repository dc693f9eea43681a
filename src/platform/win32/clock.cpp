// Windows: calendar time from the C runtime, 64-bit on every target.
#include "platform/platform.h"

#include <time.h>

int64_t OsCalendarSeconds() { return static_cast<int64_t>(_time64(NULL)); }
