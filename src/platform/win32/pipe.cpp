// Windows: the named pipe through which the capture client reads the stream.
#include "platform/platform.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

const char kOsPipeNameFormat[] = "\\\\.\\pipe\\Brellowin%d";

PipeHandle const kOsInvalidPipe = static_cast<PipeHandle>(INVALID_HANDLE_VALUE);

namespace {

HANDLE AsHandle(PipeHandle pipe) { return static_cast<HANDLE>(pipe); }

const DWORD kPipeBufferBytes = 65536;
const DWORD kPipeDefaultTimeoutMs = 300;

}  // namespace

PipeHandle OsCreatePipe(const char* name) {
  // Message type with byte read mode, blocking, one instance so that a
  // second server of the same node fails here. Remote clients are refused:
  // the capture is meant for this machine only.
  HANDLE pipe = CreateNamedPipeA(
      name, PIPE_ACCESS_DUPLEX,
      PIPE_TYPE_MESSAGE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
      kPipeBufferBytes, kPipeBufferBytes, kPipeDefaultTimeoutMs, NULL);
  // INVALID_HANDLE_VALUE is kOsInvalidPipe, so the failure passes through.
  return static_cast<PipeHandle>(pipe);
}

OsClientWait OsWaitForClient(PipeHandle pipe) {
  if (ConnectNamedPipe(AsHandle(pipe), NULL) != 0) return kOsClientConnected;
  // A client may open the pipe as soon as it exists or has been
  // disconnected, before this call; Windows reports that as this error.
  if (GetLastError() == ERROR_PIPE_CONNECTED) return kOsClientAlreadyConnected;
  return kOsClientWaitFailed;
}

bool OsDropClient(PipeHandle pipe) { return DisconnectNamedPipe(AsHandle(pipe)) != 0; }

bool OsWritePipe(PipeHandle pipe, const void* bytes, uint32_t length) {
  // A blocking write returns only once all bytes are in the pipe, so the
  // count needs no examination.
  DWORD written = 0;
  return WriteFile(AsHandle(pipe), bytes, length, &written, NULL) != 0;
}

bool OsWritePipePieces(PipeHandle pipe, const OsBytes* pieces, int count) {
  // One message per piece, as the client has always had them. An empty piece
  // is not written: a zero-byte message reaches a byte-mode client as a
  // successful read of nothing, which readers take for the end of the stream.
  bool all_written = true;
  DWORD first_error = 0;
  for (int i = 0; i < count; ++i) {
    if (pieces[i].length == 0) continue;
    if (OsWritePipe(pipe, pieces[i].bytes, pieces[i].length)) continue;
    if (all_written) first_error = GetLastError();
    all_written = false;
  }
  if (!all_written) SetLastError(first_error);
  return all_written;
}
