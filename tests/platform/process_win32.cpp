// The platform tests' own system services on Windows.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>

#include "platform/test_process.h"

struct TestChild {
  HANDLE process;
};

struct TestReader {
  HANDLE pipe;
};

namespace {

// Children are put in a job that ends them when this process ends, however
// it ends, so a failed test leaves no child (and no wineserver) behind.
HANDLE ChildJob() {
  static HANDLE job = [] {
    HANDLE created = CreateJobObjectA(NULL, NULL);
    if (created == NULL) return created;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits;
    ZeroMemory(&limits, sizeof limits);
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (SetInformationJobObject(created, JobObjectExtendedLimitInformation, &limits,
                                sizeof limits) == 0) {
      CloseHandle(created);
      return HANDLE(NULL);
    }
    return created;
  }();
  return job;
}

}  // namespace

TestChild* SpawnChild(const std::vector<std::string>& arguments) {
  char program[MAX_PATH];
  const DWORD length = GetModuleFileNameA(NULL, program, sizeof program);
  if (length == 0 || length >= sizeof program) return nullptr;
  // The program's path may hold spaces; the arguments hold none.
  std::string command = std::string("\"") + program + "\" " + kChildRoleFlag;
  for (const std::string& argument : arguments) command += " " + argument;
  STARTUPINFOA startup;
  ZeroMemory(&startup, sizeof startup);
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started;
  // Handles are inherited so that the child's output joins the test's own;
  // the objects under test are opened without inheritance and stay private.
  // Under Wine on a busy machine a start fails now and then; it is tried
  // again for a few seconds, and a failure that stays says why.
  bool created = false;
  for (int tries = 0; tries < 50 && !created; ++tries) {
    if (tries > 0) Sleep(100);
    created = CreateProcessA(program, &command[0], NULL, NULL, TRUE, CREATE_SUSPENDED, NULL,
                             NULL, &startup, &started) != 0;
  }
  if (!created) {
    std::fprintf(stderr, "cannot start %s [err: %lu]\n", command.c_str(), GetLastError());
    return nullptr;
  }
  // The job is a safety net only: a child outside it still runs the test.
  const HANDLE job = ChildJob();
  if (job != NULL) (void)AssignProcessToJobObject(job, started.hProcess);
  if (ResumeThread(started.hThread) == DWORD(-1)) {
    TerminateProcess(started.hProcess, 1);
    CloseHandle(started.hThread);
    CloseHandle(started.hProcess);
    return nullptr;
  }
  CloseHandle(started.hThread);
  return new TestChild{started.hProcess};
}

int WaitChild(TestChild* child) {
  DWORD status = 0;
  const bool waited = WaitForSingleObject(child->process, INFINITE) == WAIT_OBJECT_0 &&
                      GetExitCodeProcess(child->process, &status) != 0;
  CloseHandle(child->process);
  delete child;
  // A child that crashed ends with its exception code (0xC0000005 and the
  // like), not with a status of its own.
  if (!waited || (status & 0xC0000000u) == 0xC0000000u) return -1;
  return static_cast<int>(status);
}

void KillChild(TestChild* child) {
  TerminateProcess(child->process, 0xC000013Au);  // as if ended by Ctrl+C
  WaitForSingleObject(child->process, INFINITE);
  CloseHandle(child->process);
  delete child;
}

void SleepMs(int milliseconds) { Sleep(static_cast<DWORD>(milliseconds)); }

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
