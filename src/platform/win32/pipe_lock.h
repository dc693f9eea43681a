// Windows, inside the platform layer: the pipe lock. Named pipes are
// machine-wide, so any program of any user may create a node's pipe. The
// server of a pipe therefore also holds a named mutex in its user's session,
// "<pipe's last name>.lock", owned by that user and closed to everybody
// else, for as long as it serves. It tells a relay of this user from any
// other program without connecting to the pipe (a connection would make the
// one who asks the relay's capture client), as the lock file does on POSIX.
#pragma once

#include "platform/platform.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

// Takes the lock of the pipe `pipe_name` for the calling thread, which owns
// it from then on (a mutex is a thread's) and must last as long as the
// pipe. Its handle, or NULL: ERROR_PIPE_BUSY when another server holds it,
// ERROR_ACCESS_DENIED when another user made it.
HANDLE TakePipeLock(const char* pipe_name);
// Lets go of a lock that TakePipeLock gave, and closes it.
void ReleasePipeLock(HANDLE lock);

// Whether a server of this user holds the lock of the pipe `pipe_name`,
// asked without taking it: kOsServed when the lock is there and this user's,
// kOsNotServed when there is none or it is another's, kOsMaybeServed when
// the system does not tell.
OsServed PipeLockOfThisUser(const char* pipe_name);
