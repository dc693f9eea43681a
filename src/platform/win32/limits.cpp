// Windows: who serves a pipe; handles have no per-process limit worth a check.
#include "platform/platform.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

bool OsIsPipeServed(const char* name) {
  // A pipe with a server waits for a client (an instance is free) or serves
  // one (busy: the wait times out); without one the name is not found.
  if (WaitNamedPipeA(name, 1)) return true;
  return GetLastError() != ERROR_FILE_NOT_FOUND;
}

bool OsCanOpenAnotherHandle() { return true; }

long OsHandleLimit() { return -1; }

// A pipe's name lives as long as the pipe.
bool OsKeepsPipeName(PipeHandle) { return true; }

// A section cannot be cut short while it is mapped.
void OsEndOnMemoryFault(const char*) {}
