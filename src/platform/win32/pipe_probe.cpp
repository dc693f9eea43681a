// Windows: whether a relay serves a node's pipe. The pipe exists exactly as
// long as its relay runs.
#include <stdio.h>

#include "platform/pipe_probe.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

OsServed AskPipeServer(int node) {
  char name[64];
  _snprintf_s(name, sizeof name, _TRUNCATE, kOsPipeNameFormat, node);
  // Connects nothing: an instance of that name is free, or busy with a
  // client for the millisecond of the wait; without a server the name is
  // not found.
  if (WaitNamedPipeA(name, 1) != 0) return kOsServed;
  const DWORD error = GetLastError();
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_BAD_PATHNAME ? kOsNotServed : kOsServed;
}
