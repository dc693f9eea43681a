// Windows: the named pipe through which the capture client reads the stream.
//
// The pipe is opened for overlapped I/O so that no call waits longer than
// its caller allows: a client that stops reading must not hold the relay in
// a write. A write copies up to 64 KiB of the caller's pieces into a buffer
// of the pipe's own and starts one WriteFile on it; the bytes count as
// written from then on (they reach the client unless it leaves, as bytes
// in a POSIX pipe's buffer do), and the next write first waits for it.
// Overlapped I/O rather than a writer thread: the relay stays one thread,
// and a time-out is a wait on the write's event.
//
// One server per name: the server holds the pipe lock (pipe_lock.h) and
// creates the pipe as its first and only instance, open to its own user and
// the system alone. A name that another program took first is refused and
// left to it.
#include <cstring>
#include <new>

#include "platform/platform.h"
#include "platform/win32/ownership.h"
#include "platform/win32/pipe_lock.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

const char kOsPipeNameFormat[] = "\\\\.\\pipe\\Brellowin%d";

namespace {

const DWORD kPipeBufferBytes = 65536;
const DWORD kPipeDefaultTimeoutMs = 300;
// One write in flight at most: the pipe's buffer size.
const DWORD kOutBytes = 65536;

}  // namespace

struct OsPipe {
  HANDLE handle;
  HANDLE lock;         // the pipe lock (pipe_lock.h), held for the pipe's life
  OVERLAPPED connect;  // its event is manual-reset
  bool connecting;     // a ConnectNamedPipe is in flight
  OVERLAPPED write;
  bool writing;        // a WriteFile of `out` is in flight
  DWORD out_length;    // its length
  unsigned char out[kOutBytes];
};

static OsPipe invalid_pipe = {INVALID_HANDLE_VALUE, NULL, {}, false, {}, false, 0, {0}};
PipeHandle const kOsInvalidPipe = &invalid_pipe;

static bool IsUsable(PipeHandle pipe) {
  if (pipe != nullptr && pipe != kOsInvalidPipe) return true;
  SetLastError(ERROR_INVALID_HANDLE);
  return false;
}

// The pipe's first instance, open to this user and the system only. Message
// type with byte read mode; one instance, so that nobody can add one to it.
// Remote clients are refused: the capture is meant for this machine only.
static HANDLE CreateFirstInstance(const char* name) {
  SECURITY_ATTRIBUTES attributes = {sizeof attributes, NewOwnerOnlySecurity(), FALSE};
  if (attributes.lpSecurityDescriptor == NULL) return INVALID_HANDLE_VALUE;
  // FILE_FLAG_FIRST_PIPE_INSTANCE: a pipe of that name that another program
  // made first is refused (ERROR_ACCESS_DENIED), not joined.
  HANDLE handle = CreateNamedPipeA(
      name, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_MESSAGE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
      kPipeBufferBytes, kPipeBufferBytes, kPipeDefaultTimeoutMs, &attributes);
  const DWORD error = GetLastError();
  LocalFree(attributes.lpSecurityDescriptor);
  // A system that ignores the flag (Wine) joins the other program's pipe
  // when it allows more instances: the count tells.
  DWORD instances = 1;
  if (handle != INVALID_HANDLE_VALUE &&
      GetNamedPipeHandleStateA(handle, NULL, &instances, NULL, NULL, NULL, 0) != 0 &&
      instances > 1) {
    CloseHandle(handle);
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  SetLastError(error);
  return handle;
}

PipeHandle OsCreatePipe(const char* name) {
  OsPipe* pipe = new (std::nothrow) OsPipe;
  if (pipe == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return kOsInvalidPipe;
  }
  std::memset(pipe, 0, sizeof *pipe);
  pipe->handle = INVALID_HANDLE_VALUE;
  pipe->connect.hEvent = CreateEventA(NULL, TRUE, FALSE, NULL);
  pipe->write.hEvent = CreateEventA(NULL, TRUE, FALSE, NULL);
  // The lock first: a second server of the node fails there, never touching
  // the pipe of the first.
  if (pipe->connect.hEvent != NULL && pipe->write.hEvent != NULL) pipe->lock = TakePipeLock(name);
  if (pipe->lock != NULL) pipe->handle = CreateFirstInstance(name);
  if (pipe->handle == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    ReleasePipeLock(pipe->lock);
    if (pipe->connect.hEvent != NULL) CloseHandle(pipe->connect.hEvent);
    if (pipe->write.hEvent != NULL) CloseHandle(pipe->write.hEvent);
    delete pipe;
    SetLastError(error);
    return kOsInvalidPipe;
  }
  return pipe;
}

// Starts a connect, or goes on with the one in flight, for up to `wait_ms`.
static OsClientWait ConnectFor(PipeHandle pipe, DWORD wait_ms) {
  if (!IsUsable(pipe)) return kOsClientWaitFailed;
  if (!pipe->connecting) {
    ResetEvent(pipe->connect.hEvent);
    if (ConnectNamedPipe(pipe->handle, &pipe->connect) != 0) return kOsClientConnected;
    const DWORD error = GetLastError();
    // A client may open the pipe as soon as it exists or has been
    // disconnected, before this call; Windows reports that as this error.
    if (error == ERROR_PIPE_CONNECTED) return kOsClientAlreadyConnected;
    if (error != ERROR_IO_PENDING) return kOsClientWaitFailed;
    pipe->connecting = true;
  }
  if (WaitForSingleObject(pipe->connect.hEvent, wait_ms) == WAIT_TIMEOUT) return kOsClientNotYet;
  pipe->connecting = false;
  DWORD unused = 0;
  if (GetOverlappedResult(pipe->handle, &pipe->connect, &unused, FALSE) != 0) {
    return kOsClientConnected;
  }
  return kOsClientWaitFailed;
}

OsClientWait OsWaitForClient(PipeHandle pipe) { return ConnectFor(pipe, INFINITE); }

OsClientWait OsPollForClient(PipeHandle pipe) { return ConnectFor(pipe, 0); }

// Ends an I/O in flight: cancelled, then waited for, so that its OVERLAPPED
// and buffer are free again.
static void CancelInFlight(PipeHandle pipe, OVERLAPPED* io, bool* in_flight) {
  if (!*in_flight) return;
  CancelIoEx(pipe->handle, io);
  DWORD unused = 0;
  GetOverlappedResult(pipe->handle, io, &unused, TRUE);
  *in_flight = false;
}

bool OsDropClient(PipeHandle pipe) {
  if (!IsUsable(pipe)) return false;
  CancelInFlight(pipe, &pipe->write, &pipe->writing);
  CancelInFlight(pipe, &pipe->connect, &pipe->connecting);
  return DisconnectNamedPipe(pipe->handle) != 0;
}

bool OsIsClientGone(PipeHandle pipe) {
  if (!IsUsable(pipe)) return true;
  // A peek at the client's (empty) side sends nothing; on the server end it
  // fails with ERROR_BROKEN_PIPE once the client has closed its end.
  DWORD available = 0;
  if (PeekNamedPipe(pipe->handle, NULL, 0, NULL, &available, NULL) != 0) return false;
  // A write fails with ERROR_NO_DATA where the client has gone; any other
  // failure (no client, a bad handle) is one a write would share.
  const DWORD error = GetLastError();
  if (error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED) SetLastError(ERROR_NO_DATA);
  return true;
}

// Waits up to `wait_ms` for the write in flight. False when it failed;
// `*done` says whether it is over.
static bool FinishWrite(PipeHandle pipe, DWORD wait_ms, bool* done) {
  *done = true;
  if (!pipe->writing) return true;
  if (WaitForSingleObject(pipe->write.hEvent, wait_ms) == WAIT_TIMEOUT) {
    *done = false;
    return true;
  }
  pipe->writing = false;
  DWORD transferred = 0;
  return GetOverlappedResult(pipe->handle, &pipe->write, &transferred, FALSE) != 0;
}

static DWORD MillisecondsLeft(uint32_t timeout_ms, uint64_t deadline_ms) {
  if (timeout_ms == kOsForever) return INFINITE;
  const uint64_t now = OsMonotonicMs();
  return now >= deadline_ms ? 0 : DWORD(deadline_ms - now);
}

bool OsWritePipeFor(PipeHandle pipe, const OsBytes* pieces, int count, uint32_t timeout_ms,
                    uint64_t* written) {
  *written = 0;
  if (!IsUsable(pipe)) return false;
  const uint64_t deadline_ms = timeout_ms == kOsForever ? 0 : OsMonotonicMs() + timeout_ms;
  int next = 0;       // the first piece not yet wholly copied
  uint32_t done = 0;  // how much of it is
  for (;;) {
    bool finished = false;
    if (!FinishWrite(pipe, MillisecondsLeft(timeout_ms, deadline_ms), &finished)) return false;
    if (!finished) return true;  // the time ran out
    while (next < count && pieces[next].length == done) {
      ++next;
      done = 0;
    }
    if (next == count) return true;
    // Gathered into one write: a byte-mode reader sees no message
    // boundaries, and a write per piece costs a wake-up of the client each.
    DWORD length = 0;
    while (next < count && length < kOutBytes) {
      const uint32_t take = pieces[next].length - done < kOutBytes - length
                                ? pieces[next].length - done
                                : kOutBytes - length;
      std::memcpy(pipe->out + length, static_cast<const unsigned char*>(pieces[next].bytes) + done,
                  take);
      length += take;
      done += take;
      if (done == pieces[next].length) {
        ++next;
        done = 0;
      }
    }
    if (length == 0) return true;
    ResetEvent(pipe->write.hEvent);
    if (WriteFile(pipe->handle, pipe->out, length, NULL, &pipe->write) == 0 &&
        GetLastError() != ERROR_IO_PENDING) {
      return false;
    }
    // Done at once or in flight: the completion sets the event either way.
    pipe->writing = true;
    pipe->out_length = length;
    *written += length;
  }
}

bool OsWritePipe(PipeHandle pipe, const void* bytes, uint32_t length) {
  const OsBytes piece = {bytes, length};
  uint64_t written = 0;
  if (!OsWritePipeFor(pipe, &piece, 1, kOsForever, &written)) return false;
  // Blocking: the bytes are in the pipe before this returns.
  bool finished = false;
  return FinishWrite(pipe, INFINITE, &finished);
}

bool OsWritePipePieces(PipeHandle pipe, const OsBytes* pieces, int count, uint64_t* written) {
  uint64_t accepted = 0;
  bool all = OsWritePipeFor(pipe, pieces, count, kOsForever, &accepted);
  if (all) {
    bool finished = false;
    all = FinishWrite(pipe, INFINITE, &finished);
    // The last write failed: its bytes did not arrive.
    if (!all) accepted -= accepted < pipe->out_length ? accepted : pipe->out_length;
  }
  if (written != nullptr) *written = accepted;
  return all;
}
