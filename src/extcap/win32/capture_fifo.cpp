// Wireshark's fifo on Windows: a named pipe that Wireshark created and
// passes as --fifo, or standard output ("-", a capture run over ssh). The
// capture ends on a console control event, when the pipe's reader goes away
// (seen by the next write) or when the parent process (Wireshark) has ended.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cstring>

#include "extcap/extcap_os.h"

static volatile LONG stop_signalled = 0;
static bool fifo_closed = false;
static HANDLE capture_fifo = INVALID_HANDLE_VALUE;
static HANDLE parent = NULL;

static BOOL WINAPI OnControl(DWORD) {
  InterlockedExchange(&stop_signalled, 1);
  return TRUE;
}

static HANDLE OpenParent() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return NULL;
  const DWORD self = GetCurrentProcessId();
  PROCESSENTRY32 entry;
  entry.dwSize = sizeof entry;
  DWORD parent_id = 0;
  for (BOOL more = Process32First(snapshot, &entry); more; more = Process32Next(snapshot, &entry)) {
    if (entry.th32ProcessID == self) {
      parent_id = entry.th32ParentProcessID;
      break;
    }
  }
  CloseHandle(snapshot);
  return parent_id != 0 ? OpenProcess(SYNCHRONIZE, FALSE, parent_id) : NULL;
}

bool OsStopRequested() {
  if (stop_signalled != 0 || fifo_closed) return true;
  return parent != NULL && WaitForSingleObject(parent, 0) == WAIT_OBJECT_0;
}

bool OsOpenCaptureFifo(const char* path) {
  SetConsoleCtrlHandler(OnControl, TRUE);
  parent = OpenParent();
  if (std::strcmp(path, "-") == 0) {
    // The capture goes out through WriteFile, which never translates line
    // ends; the C runtime's stdout is set to binary as well, so that
    // nothing written through it could add a carriage return.
    std::fflush(stdout);
    _setmode(_fileno(stdout), _O_BINARY);
    capture_fifo = GetStdHandle(STD_OUTPUT_HANDLE);
    return capture_fifo != NULL && capture_fifo != INVALID_HANDLE_VALUE;
  }
  for (;;) {
    capture_fifo = CreateFileA(path, GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
    if (capture_fifo != INVALID_HANDLE_VALUE) return true;
    const DWORD error = GetLastError();
    if (error != ERROR_PIPE_BUSY && error != ERROR_FILE_NOT_FOUND) {
      std::fprintf(stderr, "brellowin-extcap: cannot open the capture fifo %s [err: %lu]\n", path,
                   static_cast<unsigned long>(error));
      return false;
    }
    if (OsStopRequested()) return false;
    Sleep(20);
  }
}

bool OsWriteCaptureFifo(const void* bytes, size_t length) {
  const char* next = static_cast<const char*>(bytes);
  while (length > 0) {
    if (OsStopRequested()) return false;
    const DWORD chunk = length > 65536 ? 65536 : DWORD(length);
    DWORD written = 0;
    if (WriteFile(capture_fifo, next, chunk, &written, NULL) == 0) {
      fifo_closed = true;
      return false;
    }
    next += written;
    length -= written;
  }
  return true;
}
