// Wireshark's side of an extcap capture on Windows, for the tests of the
// Windows build under Wine: creates the named pipe that is then given to
// brellowin-extcap as --fifo, waits for the extcap to open it and copies
// what arrives into a file, as dumpcap would read it.
//
//   wireshark_side PIPE OUTPUT MAX_BYTES MAX_SECONDS
//
// Prints "listening" once the pipe exists. Reads until MAX_BYTES have
// arrived (0: no limit), the writer closes its end, or MAX_SECONDS pass;
// then closes the pipe, as Wireshark does at the end of a capture. Exit
// status 0, or 1 with the reason.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: wireshark_side PIPE OUTPUT MAX_BYTES MAX_SECONDS\n");
    return 2;
  }
  const unsigned long long max_bytes = std::strtoull(argv[3], nullptr, 10);
  const ULONGLONG end = GetTickCount64() + 1000ULL * std::strtoul(argv[4], nullptr, 10);
  HANDLE pipe = CreateNamedPipeA(argv[1], PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 65536,
                                 65536, 0, NULL);
  if (pipe == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "cannot create %s [err: %lu]\n", argv[1], GetLastError());
    return 1;
  }
  FILE* output = std::fopen(argv[2], "wb");
  if (output == nullptr) {
    std::fprintf(stderr, "cannot write %s\n", argv[2]);
    return 1;
  }
  std::printf("listening\n");
  std::fflush(stdout);
  if (ConnectNamedPipe(pipe, NULL) == 0 && GetLastError() != ERROR_PIPE_CONNECTED) {
    std::fprintf(stderr, "no writer [err: %lu]\n", GetLastError());
    return 1;
  }
  unsigned long long total = 0;
  static char buffer[65536];
  while (GetTickCount64() < end && (max_bytes == 0 || total < max_bytes)) {
    DWORD available = 0;
    if (PeekNamedPipe(pipe, NULL, 0, NULL, &available, NULL) == 0) break;  // writer gone
    if (available == 0) {
      Sleep(5);
      continue;
    }
    DWORD wanted = available < sizeof buffer ? available : DWORD(sizeof buffer);
    if (max_bytes != 0 && total + wanted > max_bytes) wanted = DWORD(max_bytes - total);
    DWORD count = 0;
    if (ReadFile(pipe, buffer, wanted, &count, NULL) == 0) break;
    std::fwrite(buffer, 1, count, output);
    std::fflush(output);
    total += count;
  }
  std::fclose(output);
  CloseHandle(pipe);
  return 0;
}
