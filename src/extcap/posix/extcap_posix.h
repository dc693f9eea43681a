// Shared by the POSIX pieces of brellowin-extcap.
#pragma once

struct OsRelayStream {
  int fd;  // the read end of the relay's FIFO
};

// Wireshark's fifo, or -1 before it is open.
int CaptureFifoDescriptor();
// Called when a wait saw the fifo's reader gone.
void NoteCaptureFifoClosed();
