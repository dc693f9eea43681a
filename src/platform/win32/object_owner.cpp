// Which named objects a process takes on Windows: every one it can open.
// The objects' plain names live in the namespace of the user's session,
// which no other session sees, and a new object gets the default security
// of its creator's token: nothing is refused.
#include "platform/platform.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

const long kOsObjectRefused = ERROR_ACCESS_DENIED;

const char* OsRefusedObject() { return nullptr; }

bool OsIsObjectRefused(OsObjectKind, const char*) { return false; }
