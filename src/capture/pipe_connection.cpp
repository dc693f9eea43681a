// The pipe connection: creation, client hand-over and the one write path.
// A lost client is noticed by a failed write, or by a look at the pipe while
// the relay is idle; it is reported once and clears both flags, so the relay
// loop reconnects and starts a new capture.
#include "capture/pipe_connection.h"

#include <cstdio>

#include "capture/console.h"

bool CreatePipe(PipeState* pipe_state, NodeNumber node) {
  std::snprintf(pipe_state->pipe_name, sizeof pipe_state->pipe_name, kOsPipeNameFormat, node);
  pipe_state->pipe = OsCreatePipe(pipe_state->pipe_name);
  if (pipe_state->pipe == kOsInvalidPipe) {
    ConsoleLine("Error creating pipe! [err: %ld]", OsLastError());
    return false;
  }
  ConsoleLine("Pipe created! ");
  return true;
}

// Drops the client there is, except before the first wait: a client may
// have opened the pipe as soon as it existed (while start-up still waited
// for the shared mutex), and capture clients such as Wireshark do not try
// again when dropped. Then says that the relay waits.
static void BeginWait(PipeState* pipe_state) {
  if (pipe_state->drop_on_wait == 1 && pipe_state->pipe != nullptr &&
      !OsDropClient(pipe_state->pipe)) {
    ConsolePrint("Disconnect failed [err: %d]\n", int(OsLastError()));
  }
  pipe_state->drop_on_wait = 1;
  ConsoleLine("Waiting for Wireshark to connect on the pipe: %s ...", pipe_state->pipe_name);
}

void ConnectClient(PipeState* pipe_state) {
  BeginWait(pipe_state);
  // A client that connected before the wait began is as connected as one
  // that arrives during it.
  if (OsWaitForClient(pipe_state->pipe) != kOsClientWaitFailed) {
    pipe_state->connected = 1;
    pipe_state->header_sent = 0;
    ConsoleLine("Wireshark connected. Packages are on their way... ");
    return;
  }
  ConsoleLine("Error in pipe connection [err: %ld]", OsLastError());
  pipe_state->connected = 0;
  pipe_state->header_sent = 0;
}

void PollClient(PipeState* pipe_state) {
  if (pipe_state->waiting == 0) {
    BeginWait(pipe_state);
    pipe_state->waiting = 1;
  }
  const OsClientWait result = OsPollForClient(pipe_state->pipe);
  if (result == kOsClientNotYet) return;
  pipe_state->waiting = 0;
  pipe_state->header_sent = 0;
  if (result != kOsClientWaitFailed) {
    pipe_state->connected = 1;
    ConsoleLine("Wireshark connected. Packages are on their way... ");
    return;
  }
  ConsoleLine("Error in pipe connection [err: %ld]", OsLastError());
  pipe_state->connected = 0;
}

// A failed write: reported while the client is still believed connected,
// so once per lost client; both flags cleared.
static bool LoseClient(PipeState* pipe_state) {
  const long error = OsLastError();
  if (pipe_state->connected == 1) {
    ConsoleLine("Error communicating to the client due to the connection lost [err: %ld]",
                error);
  }
  pipe_state->connected = 0;
  pipe_state->header_sent = 0;
  return false;
}

void NoticeLostClient(PipeState* pipe_state) {
  if (pipe_state->connected == 1 && OsIsClientGone(pipe_state->pipe)) LoseClient(pipe_state);
}

bool PipeWrite(PipeState* pipe_state, const void* buffer, uint32_t length) {
  if (pipe_state->pipe == nullptr) return false;
  if (OsWritePipe(pipe_state->pipe, buffer, length)) return pipe_state->connected == 1;
  return LoseClient(pipe_state);
}

bool PipeWritePieces(PipeState* pipe_state, const OsBytes* pieces, int count, uint64_t* written) {
  if (written != nullptr) *written = 0;
  if (pipe_state->pipe == nullptr) return false;
  const bool was_connected = pipe_state->connected == 1;
  uint64_t accepted = 0;
  const bool all = OsWritePipePieces(pipe_state->pipe, pieces, count, &accepted);
  // Bytes that went out while no client was connected reached nobody.
  if (written != nullptr && was_connected) *written = accepted;
  if (!all) return LoseClient(pipe_state);
  return was_connected;
}

bool PipeWriteFor(PipeState* pipe_state, const OsBytes* pieces, int count, uint32_t timeout_ms,
                  uint64_t* written) {
  *written = 0;
  if (pipe_state->pipe == nullptr || pipe_state->connected == 0) return false;
  // Bytes accepted before a failure did reach the client that left.
  if (!OsWritePipeFor(pipe_state->pipe, pieces, count, timeout_ms, written)) {
    return LoseClient(pipe_state);
  }
  return true;
}

bool IsConnected(const PipeState* pipe_state) { return pipe_state->connected == 1; }

bool IsHeaderSent(const PipeState* pipe_state) { return pipe_state->header_sent == 1; }

void MarkHeaderSent(PipeState* pipe_state) { pipe_state->header_sent = 1; }
