// Windows: the process's id, and whether another process still runs. There
// is no fork, so no handlers around it.
#include "platform/platform.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

long OsProcessId() { return static_cast<long>(GetCurrentProcessId()); }

bool OsAtFork(void (*)(), void (*)(), void (*)()) { return true; }

bool OsIsProcessAlive(uint32_t process_id) {
  if (process_id == 0) return false;
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, DWORD(process_id));
  // No such process; any other refusal (another user's) may be a live one.
  if (process == NULL) return GetLastError() != ERROR_INVALID_PARAMETER;
  const bool alive = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  CloseHandle(process);
  return alive;
}
