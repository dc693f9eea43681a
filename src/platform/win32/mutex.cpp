// Windows: the named mutex shared with the producers, a kernel mutex object.
#include "platform/platform.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

MutexHandle OsOpenMutex(const char* name) {
  // Not initially owned; an existing mutex of that name is opened instead.
  HANDLE mutex = CreateMutexA(NULL, FALSE, name);
  if (mutex == NULL) return nullptr;
  return static_cast<MutexHandle>(mutex);
}

void OsLockMutex(MutexHandle mutex) {
  // WAIT_ABANDONED also makes this thread the owner: a producer that died
  // holding the mutex must not stop the relay, so the result is not examined.
  (void)WaitForSingleObject(static_cast<HANDLE>(mutex), INFINITE);
}

bool OsLockMutexFor(MutexHandle mutex, int timeout_ms) {
  const DWORD wait = timeout_ms < 0 ? INFINITE : DWORD(timeout_ms);
  // WAIT_ABANDONED: a holder died, and this thread owns the mutex now.
  const DWORD result = WaitForSingleObject(static_cast<HANDLE>(mutex), wait);
  if (result == WAIT_OBJECT_0 || result == WAIT_ABANDONED) return true;
  if (result == WAIT_TIMEOUT) SetLastError(WAIT_TIMEOUT);
  return false;
}

void OsUnlockMutex(MutexHandle mutex) { (void)ReleaseMutex(static_cast<HANDLE>(mutex)); }

void OsCloseMutex(MutexHandle mutex) {
  if (mutex != nullptr) (void)CloseHandle(static_cast<HANDLE>(mutex));
}

// No fork on Windows: no handle is ever inherited that way.
void OsForgetMutex(MutexHandle) {}

// A named kernel object cannot be removed while a handle to it is open.
bool OsIsMutexNamed(MutexHandle, const char*) { return true; }
