// The platform tests' own system services on Windows.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "platform/test_process.h"

struct TestReader {
  HANDLE pipe;
};

long TestProcessId() { return static_cast<long>(GetCurrentProcessId()); }

std::string TestPipeName(const char* tag) {
  return "\\\\.\\pipe\\brellowin-test-" + std::to_string(TestProcessId()) + "-" + tag;
}

void RemoveTestObject(TestObjectKind, const std::string&) {}

TestReader* OpenTestReader(const std::string& pipe_name) {
  const ULONGLONG give_up = GetTickCount64() + 10000;
  for (;;) {
    HANDLE pipe = CreateFileA(pipe_name.c_str(), GENERIC_READ, 0, NULL, OPEN_EXISTING, 0, NULL);
    if (pipe != INVALID_HANDLE_VALUE) return new TestReader{pipe};
    const DWORD error = GetLastError();
    if (GetTickCount64() >= give_up) return nullptr;
    if (error == ERROR_PIPE_BUSY) {
      // The only instance still has a client; wait for the server to free it.
      WaitNamedPipeA(pipe_name.c_str(), 1000);
    } else if (error == ERROR_FILE_NOT_FOUND) {
      Sleep(20);  // the server has not created the pipe yet
    } else {
      return nullptr;
    }
  }
}

long ReadSome(TestReader* reader, void* buffer, uint32_t length) {
  for (;;) {
    DWORD count = 0;
    if (ReadFile(reader->pipe, buffer, length, &count, NULL) != 0) {
      // A zero-length message carries nothing; wait for bytes or the end.
      if (count > 0 || length == 0) return static_cast<long>(count);
      continue;
    }
    const DWORD error = GetLastError();
    if (error == ERROR_MORE_DATA) return static_cast<long>(count);
    // The server closed its end or dropped this client: the stream is over.
    if (error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED) return 0;
    return -1;
  }
}

void CloseTestReader(TestReader* reader) {
  CloseHandle(reader->pipe);
  delete reader;
}

long BrokenPipeError() { return ERROR_NO_DATA; }
