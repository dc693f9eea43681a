// Windows: the pipe lock; see pipe_lock.h.
#include "platform/win32/pipe_lock.h"

#include <cstdio>
#include <cstring>

#include "platform/win32/ownership.h"

// "\\.\pipe\Brellowin1" locks as "Brellowin1.lock": a kernel object's name
// holds no backslash.
static bool LockName(const char* pipe_name, char* lock_name, size_t size) {
  const char* last = std::strrchr(pipe_name, '\\');
  const int length =
      std::snprintf(lock_name, size, "%s.lock", last != nullptr ? last + 1 : pipe_name);
  if (length > 0 && size_t(length) < size) return true;
  SetLastError(ERROR_INVALID_NAME);
  return false;
}

HANDLE TakePipeLock(const char* pipe_name) {
  char name[MAX_PATH];
  if (!LockName(pipe_name, name, sizeof name)) return NULL;
  SECURITY_ATTRIBUTES attributes = {sizeof attributes, NewOwnerOnlySecurity(), FALSE};
  if (attributes.lpSecurityDescriptor == NULL) return NULL;
  HANDLE lock = CreateMutexA(&attributes, FALSE, name);
  const DWORD error = GetLastError();
  LocalFree(attributes.lpSecurityDescriptor);
  if (lock == NULL) return NULL;
  // One that was there already (its server running, or a process asking)
  // is taken only when it is this user's.
  if (error == ERROR_ALREADY_EXISTS && !OwnedByThisUser(lock)) {
    CloseHandle(lock);
    SetLastError(ERROR_ACCESS_DENIED);
    return NULL;
  }
  // WAIT_ABANDONED: the server that held it died.
  const DWORD waited = WaitForSingleObject(lock, 0);
  if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) return lock;
  const DWORD wait_error = waited == WAIT_TIMEOUT ? DWORD(ERROR_PIPE_BUSY) : GetLastError();
  CloseHandle(lock);
  SetLastError(wait_error);
  return NULL;
}

void ReleasePipeLock(HANDLE lock) {
  if (lock == NULL) return;
  const DWORD error = GetLastError();
  ReleaseMutex(lock);
  CloseHandle(lock);
  SetLastError(error);
}

OsServed PipeLockOfThisUser(const char* pipe_name) {
  char name[MAX_PATH];
  if (!LockName(pipe_name, name, sizeof name)) return kOsMaybeServed;
  HANDLE lock = OpenMutexA(READ_CONTROL, FALSE, name);
  if (lock == NULL) {
    // None, another user's that this one may not open, or another kind of
    // object under that name: no lock of this user.
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_ACCESS_DENIED ||
                   error == ERROR_INVALID_HANDLE
               ? kOsNotServed
               : kOsMaybeServed;
  }
  const bool ours = OwnedByThisUser(lock);
  CloseHandle(lock);
  return ours ? kOsServed : kOsNotServed;
}
