// Calendar time on POSIX.
#include <ctime>

#include "platform/platform.h"

int64_t OsCalendarSeconds() { return int64_t(std::time(nullptr)); }
