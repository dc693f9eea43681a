// Windows: kernel objects that only the current user may open, and the
// check that an existing object is one: a security descriptor whose owner
// is the user and whose access list grants the user alone.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

// Fills `attributes` with a descriptor that grants the current user all
// access and nobody else any; it stays valid for the life of the process.
// False, with the error, when the user's SID cannot be had.
bool OwnerOnlyAttributes(SECURITY_ATTRIBUTES* attributes);

// True when the object's owner is the current user and its access list
// grants nobody else; false with ERROR_ACCESS_DENIED when it is another's
// or open to others, or with the error of the look when it can't be made.
bool IsOwnerOnly(HANDLE object);
