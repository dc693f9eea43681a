// Wireshark's fifo on Windows: a named pipe that Wireshark created and
// passes as --fifo, standard output ("-", a capture run over ssh), or a
// regular file that --fifo names, made or emptied. The capture ends on a
// console control event, when the pipe's reader goes away or when the
// parent process (Wireshark) has ended. A reader that closed its end is
// seen by the next write, and between writes by asking the pipe's state
// every few tens of milliseconds: a quiet relay is not held for a capture
// nobody reads.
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
static bool fifo_failed = false;
static HANDLE capture_fifo = INVALID_HANDLE_VALUE;
static const char* capture_fifo_path = "";
static HANDLE parent = NULL;

// The pipe's state from ntdll (NtQueryInformationFile with
// FilePipeLocalInformation, as GetNamedPipeInfo uses it): the documented
// Win32 calls tell nothing of the other end's close until a write.
struct PipeLocalInformation {
  ULONG type, configuration, maximum_instances, current_instances, inbound_quota,
      read_data_available, outbound_quota, write_quota_available, state, end;
};
struct IoStatus {
  ULONG_PTR status;
  ULONG_PTR information;
};
typedef LONG(WINAPI* QueryInformationFile)(HANDLE, IoStatus*, void*, ULONG, int);
constexpr int kFilePipeLocalInformation = 24;
constexpr ULONG kPipeConnected = 3;
constexpr ULONGLONG kPipeCheckMs = 50;
static QueryInformationFile query_information = nullptr;
static bool check_pipe = false;
static ULONGLONG next_pipe_check = 0;

// True while the fifo's reader holds its end (or when that can't be told).
static bool PipeConnected() {
  IoStatus io = {};
  PipeLocalInformation information = {};
  const LONG status = query_information(capture_fifo, &io, &information, sizeof information,
                                        kFilePipeLocalInformation);
  return status >= 0 && information.state == kPipeConnected;
}

// Looks at the pipe only when it was seen connected at the start: a console
// or a file as standard output has no such state.
static void StartPipeChecks() {
  check_pipe = false;
  if (GetFileType(capture_fifo) != FILE_TYPE_PIPE) return;
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  if (ntdll == NULL) return;
  query_information =
      reinterpret_cast<QueryInformationFile>(reinterpret_cast<void (*)()>(
      GetProcAddress(ntdll, "NtQueryInformationFile")));
  check_pipe = query_information != nullptr && PipeConnected();
}

static void CheckPipe() {
  if (!check_pipe || fifo_closed) return;
  const ULONGLONG now = GetTickCount64();
  if (now < next_pipe_check) return;
  next_pipe_check = now + kPipeCheckMs;
  if (!PipeConnected()) fifo_closed = true;
}

bool OsCaptureFifoFailed() { return fifo_failed; }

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
  CheckPipe();
  if (stop_signalled != 0 || fifo_closed) return true;
  return parent != NULL && WaitForSingleObject(parent, 0) == WAIT_OBJECT_0;
}

static bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// A path in the named pipes' namespace: \\.\pipe\NAME, \\HOST\pipe\NAME.
static bool IsPipePath(const char* path) {
  if (!IsSeparator(path[0]) || !IsSeparator(path[1])) return false;
  const char* host_end = path + 2;
  while (*host_end != '\0' && !IsSeparator(*host_end)) ++host_end;
  return *host_end != '\0' && _strnicmp(host_end + 1, "pipe", 4) == 0 && IsSeparator(host_end[5]);
}

static bool RefuseCaptureFile(const char* path) {
  std::fprintf(stderr,
               "brellowin-extcap: the capture fifo %s is neither a named pipe nor a regular file\n",
               path);
  return false;
}

// A capture into a file of its own (--fifo naming no pipe): the file is
// made, or emptied, so that it holds this capture alone.
static bool OpenCaptureFile(const char* path) {
  const DWORD attributes = GetFileAttributesA(path);
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return RefuseCaptureFile(path);
  }
  capture_fifo = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ, NULL, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, NULL);
  if (capture_fifo == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "brellowin-extcap: cannot open the capture file %s [err: %lu]\n", path,
                 static_cast<unsigned long>(GetLastError()));
    return false;
  }
  // A device (NUL, CON, COM1), opened only to tell.
  if (GetFileType(capture_fifo) != FILE_TYPE_DISK) {
    CloseHandle(capture_fifo);
    capture_fifo = INVALID_HANDLE_VALUE;
    return RefuseCaptureFile(path);
  }
  return true;
}

bool OsOpenCaptureFifo(const char* path) {
  SetConsoleCtrlHandler(OnControl, TRUE);
  parent = OpenParent();
  capture_fifo_path = path;
  if (std::strcmp(path, "-") == 0) {
    // The capture goes out through WriteFile, which never translates line
    // ends; the C runtime's stdout is set to binary as well, so that
    // nothing written through it could add a carriage return.
    std::fflush(stdout);
    _setmode(_fileno(stdout), _O_BINARY);
    capture_fifo = GetStdHandle(STD_OUTPUT_HANDLE);
    if (capture_fifo == NULL || capture_fifo == INVALID_HANDLE_VALUE) return false;
    StartPipeChecks();
    return true;
  }
  if (!IsPipePath(path)) return OpenCaptureFile(path);
  for (;;) {
    // FILE_READ_ATTRIBUTES for the state checks; Wireshark's pipe is
    // inbound, so no read access is asked for.
    capture_fifo =
        CreateFileA(path, GENERIC_WRITE | FILE_READ_ATTRIBUTES, 0, NULL, OPEN_EXISTING, 0, NULL);
    if (capture_fifo != INVALID_HANDLE_VALUE) {
      StartPipeChecks();
      return true;
    }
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
      const DWORD error = GetLastError();
      fifo_closed = true;
      // The reader left: the capture's ordinary end.
      if (error == ERROR_NO_DATA || error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED) {
        return false;
      }
      std::fprintf(stderr, "brellowin-extcap: cannot write the capture to %s [err: %lu]\n",
                   std::strcmp(capture_fifo_path, "-") == 0 ? "standard output" : capture_fifo_path,
                   static_cast<unsigned long>(error));
      fifo_failed = true;
      return false;
    }
    next += written;
    length -= written;
  }
  return true;
}
