// A program that is no relay holding a node's pipe, for the tests of the
// Windows build: named pipes are machine-wide, so any program may create
// \\.\pipe\Brellowin<n> before the relay does. This one creates it with
// default security, as such a program would, and hands every client that
// connects a capture of its own: a pcap global header and one UDP packet
// from 10.66.6.6, which no test sends.
//
//   impostor_pipe PIPE MAX_INSTANCES
//
// Creates one instance of the pipe, allowing MAX_INSTANCES (1 to 255, or
// "unlimited"), prints "serving as process <pid>" once it exists, then
// "client connected" for each client. Runs until it is killed. Exit status
// 1 when the pipe can't be created.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Little-endian pcap, link type 101, then one record: 28 bytes of IPv4 and
// UDP from 10.66.6.6:6666 to 10.66.6.7:6666 (checksums left 0).
const unsigned char kCapture[] = {
    0xd4, 0xc3, 0xb2, 0xa1, 0x02, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0xff, 0xff, 0x00, 0x00, 0x65, 0x00, 0x00, 0x00,  // global header
    0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1c, 0x00, 0x00, 0x00, 0x1c, 0x00,
    0x00, 0x00,  // record header
    0x45, 0x00, 0x00, 0x1c, 0x00, 0x00, 0x00, 0x00, 0x40, 0x11, 0x00, 0x00, 0x0a, 0x42,
    0x06, 0x06, 0x0a, 0x42, 0x06, 0x07, 0x1a, 0x0a, 0x1a, 0x0a, 0x00, 0x08, 0x00, 0x00};

}  // namespace

int main(int argc, char** argv) {
  const bool unlimited = argc == 3 && std::strcmp(argv[2], "unlimited") == 0;
  const int most = argc == 3 ? std::atoi(argv[2]) : 0;
  if (!unlimited && (most < 1 || most > 254)) {
    std::fprintf(stderr, "usage: impostor_pipe PIPE MAX_INSTANCES (1 to 254, or unlimited)\n");
    return 2;
  }
  HANDLE pipe = CreateNamedPipeA(argv[1], PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT,
                                 unlimited ? PIPE_UNLIMITED_INSTANCES : DWORD(most), 65536, 65536,
                                 0, NULL);
  if (pipe == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "cannot create %s [err: %lu]\n", argv[1], GetLastError());
    return 1;
  }
  std::printf("serving as process %lu\n", GetCurrentProcessId());
  std::fflush(stdout);
  for (;;) {
    if (ConnectNamedPipe(pipe, NULL) == 0 && GetLastError() != ERROR_PIPE_CONNECTED) {
      Sleep(10);
      continue;
    }
    std::printf("client connected\n");
    std::fflush(stdout);
    DWORD written = 0;
    WriteFile(pipe, kCapture, sizeof kCapture, &written, NULL);
    FlushFileBuffers(pipe);
    DisconnectNamedPipe(pipe);
  }
}
