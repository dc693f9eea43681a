// Windows: whether a relay of this user serves a node's pipe, and who else
// does. A pipe's name is machine-wide and free to take: it is a relay's
// while the relay's pipe lock (pipe_lock.h) says so.
#include <stdio.h>

#include "platform/pipe_probe.h"
#include "platform/win32/pipe_lock.h"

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
  if (WaitNamedPipeA(name, 1) == 0) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_BAD_PATHNAME) return kOsNotServed;
  }
  return PipeLockOfThisUser(name);
}

bool OsPipeOfOtherProgram(const char* name, long* process) {
  *process = 0;
  // A relay of this user is never connected to: it would take the asker for
  // its capture client.
  if (PipeLockOfThisUser(name) != kOsNotServed) return false;
  HANDLE pipe = CreateFileA(name, FILE_READ_ATTRIBUTES, 0, NULL, OPEN_EXISTING, 0, NULL);
  if (pipe == INVALID_HANDLE_VALUE) {
    // Busy with a client, or closed to this user: there, but not to be asked.
    return GetLastError() != ERROR_FILE_NOT_FOUND;
  }
  ULONG server = 0;
  if (GetNamedPipeServerProcessId(pipe, &server) != 0) *process = long(server);
  CloseHandle(pipe);
  return true;
}
