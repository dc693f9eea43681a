// The relays' named pipes on Windows. A relay runs while its pipe exists and
// its user's pipe lock says it is a relay of this user (OsNodeServed): a
// pipe's name is machine-wide, and any program of any user may take it
// first. A client connects with CreateFileA, which fails with
// ERROR_PIPE_BUSY while the relay serves somebody else; the extcap then
// tries again. Reads never block: PeekNamedPipe says what is there.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>
#include <new>

#include "extcap/extcap_os.h"
#include "platform/platform.h"
#include "platform/win32/ownership.h"

struct OsRelayStream {
  HANDLE pipe;
};

// Another user's relay is not told apart on Windows: its pipe lock lives in
// its own user's session, so here its pipe is one that no relay of this
// user serves, as any other program's; it is neither listed nor connected.
bool OsRelayOfOtherUser(int, char*, size_t) { return false; }

bool OsRelayRunning(int node) { return OsNodeServed(node) != kOsNotServed; }

OsRelayStream* OsConnectRelay(int node) {
  // Never connected: a pipe that no relay of this user serves.
  if (!OsRelayRunning(node)) return nullptr;
  char name[64];
  std::snprintf(name, sizeof name, kOsPipeNameFormat, node);
  HANDLE pipe = CreateFileA(name, GENERIC_READ, 0, NULL, OPEN_EXISTING, 0, NULL);
  if (pipe == INVALID_HANDLE_VALUE) return nullptr;
  // Nothing is read from a server of another user, which may have taken the
  // name in the moment since the look above. A system that can't name the
  // server leaves the pipe lock's word.
  ULONG server = 0;
  if (GetNamedPipeServerProcessId(pipe, &server) != 0 && !ProcessOfThisUser(server)) {
    CloseHandle(pipe);
    return nullptr;
  }
  OsRelayStream* stream = new (std::nothrow) OsRelayStream;
  if (stream == nullptr) {
    CloseHandle(pipe);
    return nullptr;
  }
  stream->pipe = pipe;
  return stream;
}

void OsCloseRelay(OsRelayStream* stream) {
  if (stream == nullptr) return;
  CloseHandle(stream->pipe);
  delete stream;
}

OsRelayRead OsReadRelay(OsRelayStream* stream, void* buffer, size_t size, size_t* got) {
  DWORD available = 0;
  if (PeekNamedPipe(stream->pipe, NULL, 0, NULL, &available, NULL) == 0) return kOsRelayEnded;
  if (available == 0) return kOsRelayNothing;
  const DWORD wanted = available < size ? available : DWORD(size);
  DWORD count = 0;
  if (ReadFile(stream->pipe, buffer, wanted, &count, NULL) == 0) return kOsRelayEnded;
  *got = count;
  return count > 0 ? kOsRelayData : kOsRelayNothing;
}

// Pipes have no readiness wait without overlapped handles: look every few
// milliseconds.
void OsWaitForActivity(OsRelayStream* const* streams, int count, int timeout_ms) {
  const ULONGLONG end = GetTickCount64() + ULONGLONG(timeout_ms);
  for (;;) {
    for (int i = 0; i < count; ++i) {
      if (streams[i] == nullptr) continue;
      DWORD available = 0;
      if (PeekNamedPipe(streams[i]->pipe, NULL, 0, NULL, &available, NULL) == 0 || available > 0) {
        return;
      }
    }
    if (OsStopRequested() || GetTickCount64() >= end) return;
    Sleep(2);
  }
}
