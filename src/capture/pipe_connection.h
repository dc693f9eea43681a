// The pipe connection: the one named pipe through which the capture client
// reads, its connection flags, and the only write path to the client.
#pragma once

#include <cstdint>

#include "platform/platform.h"
#include "slot_area/slot_area.h"

struct PipeState {
  PipeHandle pipe;       // null before creation; kOsInvalidPipe if creation failed
  char pipe_name[22];    // the longest, for node 255, has 21 characters
  uint8_t connected;     // 1 while a client is believed connected
  uint8_t header_sent;   // 1 once the present client has had the global header
  uint8_t waited;        // 1 once ConnectClient has waited for a client
};

// One per process.
extern PipeState pipe_state;

// Creates the pipe for `node` and reports it. Does not wait for a client:
// the caller does that with ConnectClient. False when creation failed.
bool CreatePipe(NodeNumber node);

// Drops any client, then blocks until a new one connects or the wait fails.
// The first call drops nothing: a client that opened the pipe before it is
// served.
void ConnectClient();

// Looks, without sending anything, whether the present client has left; if
// so it is lost now, as a failed write would have lost it: one message,
// both flags cleared.
void NoticeLostClient();

// Writes to the client. A failure while connected prints one message;
// every failure clears both flags. True when the bytes reached a connected
// client.
bool PipeWrite(const void* buffer, uint32_t length);

// The pieces in order, as one operation of the platform (one gathered write
// where it has one), failing the way PipeWrite does: one message while
// connected, both flags cleared. True when every byte reached a connected
// client.
bool PipeWritePieces(const OsBytes* pieces, int count);

bool IsConnected();
bool IsHeaderSent();
void MarkHeaderSent();
