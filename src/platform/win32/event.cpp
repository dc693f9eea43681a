// Windows: the named per-node wake-up signal, an auto-reset kernel event.
#include "platform/platform.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

EventHandle OsOpenEvent(const char* name) {
  // Auto reset, created not signalled; an existing event is opened instead.
  HANDLE event = CreateEventA(NULL, FALSE, FALSE, name);
  if (event == NULL) return nullptr;
  return static_cast<EventHandle>(event);
}

bool OsWaitEventFor(EventHandle event, uint32_t timeout_ms) {
  return WaitForSingleObject(static_cast<HANDLE>(event), timeout_ms) == WAIT_OBJECT_0;
}

void OsSetEvent(EventHandle event) { (void)SetEvent(static_cast<HANDLE>(event)); }

void OsResetEvent(EventHandle event) { (void)ResetEvent(static_cast<HANDLE>(event)); }

void OsCloseEvent(EventHandle event) {
  if (event != nullptr) (void)CloseHandle(static_cast<HANDLE>(event));
}

// A named kernel object cannot be removed while a handle to it is open.
bool OsIsEventNamed(EventHandle, const char*) { return true; }
