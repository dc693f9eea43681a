// Windows: the process's id. There is no fork, so no handlers around it.
#include "platform/platform.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

long OsProcessId() { return static_cast<long>(GetCurrentProcessId()); }

bool OsAtFork(void (*)(), void (*)(), void (*)()) { return true; }
