// The pipe connection: the one named pipe through which the capture client
// reads, its connection flags, and the only write path to the client.
#pragma once

#include <cstdint>

#include "platform/platform.h"
#include "slot_area/slot_area.h"

// One per pipe, owned by its user (the relay keeps it in its record);
// zero-initialised before CreatePipe.
struct PipeState {
  PipeHandle pipe;       // null before creation; kOsInvalidPipe if creation failed
  char pipe_name[22];    // the longest, for node 255, has 21 characters
  uint8_t connected;     // 1 while a client is believed connected
  uint8_t header_sent;   // 1 once the present client has had the global header
  // 1 once a wait for a client has begun: every later wait first drops the
  // client there is (the first drops nothing; one may be there already).
  uint8_t drop_on_wait;
  uint8_t waiting;       // 1 while PollClient's wait for a client is on
};

// Creates the pipe for `node` and reports it. Does not wait for a client:
// the caller does that with ConnectClient. False when creation failed.
bool CreatePipe(PipeState* pipe_state, NodeNumber node);

// Drops any client, then blocks until a new one connects or the wait fails.
// The first call drops nothing: a client that opened the pipe before it is
// served.
void ConnectClient(PipeState* pipe_state);

// ConnectClient without blocking: the first call of a wait drops any client
// and says that it waits; each call then looks whether a client has come,
// and says so, or that the wait failed, as ConnectClient does.
void PollClient(PipeState* pipe_state);

// Looks, without sending anything, whether the present client has left; if
// so it is lost now, as a failed write would have lost it: one message,
// both flags cleared.
void NoticeLostClient(PipeState* pipe_state);

// Writes to the client. A failure while connected prints one message;
// every failure clears both flags. True when the bytes reached a connected
// client.
bool PipeWrite(PipeState* pipe_state, const void* buffer, uint32_t length);

// The pieces in order, as one operation of the platform (gathered writes
// where it has them), failing the way PipeWrite does: one message while
// connected, both flags cleared. True when every byte reached a connected
// client; `written`, when given, receives how many bytes from the start did
// (0 when no client was connected).
bool PipeWritePieces(PipeState* pipe_state, const OsBytes* pieces, int count,
                     uint64_t* written = nullptr);

// PipeWritePieces within `timeout_ms` (OsWritePipeFor): `written` receives
// how many bytes a connected client accepted. False when the client was
// lost (one message, both flags cleared) or none was connected.
bool PipeWriteFor(PipeState* pipe_state, const OsBytes* pieces, int count, uint32_t timeout_ms,
                  uint64_t* written);

bool IsConnected(const PipeState* pipe_state);
bool IsHeaderSent(const PipeState* pipe_state);
void MarkHeaderSent(PipeState* pipe_state);
