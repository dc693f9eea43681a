// Windows, inside the platform layer and the extcap's pipe code: whose a
// process or a named object is, against the user this process runs as, and
// the security that keeps an object to that user and the system. Named pipes
// are machine-wide, so a pipe's name alone says nothing about who serves it.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

// True when process `process_id` runs as this process's user (the user SID
// of its token). False when it runs as another, or when that can't be read:
// another user's token is closed to this one (except to an administrator).
bool ProcessOfThisUser(DWORD process_id);

// True when this process's user owns `object`, a handle opened with
// READ_CONTROL.
bool OwnedByThisUser(HANDLE object);

// A security descriptor owned by this user that gives this user and the
// system all access and nobody else any, for a pipe or a mutex this process
// creates. Null when it can't be made (GetLastError() tells why); freed
// with LocalFree.
PSECURITY_DESCRIPTOR NewOwnerOnlySecurity();
