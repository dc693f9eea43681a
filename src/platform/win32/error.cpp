// Windows: the system error code behind a failed platform call.
#include "platform/platform.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

long OsLastError() { return static_cast<long>(GetLastError()); }
