// Windows: handles have no per-process limit worth a check.
#include "platform/platform.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

bool OsCanOpenAnotherHandle() { return true; }

long OsHandleLimit() { return -1; }

// A pipe's name lives as long as the pipe.
bool OsKeepsPipeName(PipeHandle) { return true; }
void OsRemoveServedPipes() {}

// A section cannot be cut short while it is mapped.
void OsEndOnMemoryFault(const char*) {}
