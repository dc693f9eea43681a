// Shared by the POSIX pieces of brellowin-extcap.
#pragma once

struct OsRelayStream {
  int fd;  // the read end of the relay's FIFO
};

// Wireshark's fifo, or -1 before it is open.
int CaptureFifoDescriptor();
// Called when a wait saw the fifo's reader gone.
void NoteCaptureFifoClosed();

// Gives a pipe a buffer of 1 MiB where the system allows it (the default
// limit for every user), so that the relay, the extcap and Wireshark's side
// each go on while another is busy; a larger record than 64 KiB fits whole.
void WidenPipe(int fd);
