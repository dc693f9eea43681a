// Child processes on Windows: CreateProcess into a job that ends them with
// this process, however it ends, so that a failed test leaves no child (and
// no wineserver) behind.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <cstdio>

#include "support/child_process.h"
#include "support/child_process_system.h"

namespace {

std::vector<HANDLE> running;

void Forget(HANDLE process) {
  running.erase(std::remove(running.begin(), running.end(), process), running.end());
}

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

// An output file the child inherits; INVALID_HANDLE_VALUE on failure.
HANDLE InheritedFile(const std::string& path) {
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, NULL, TRUE};
  return CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                     CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
}

// The command line of `argv`: arguments with spaces quoted (none holds a quote).
std::string CommandLine(const std::vector<std::string>& argv) {
  std::string command;
  for (const std::string& argument : argv) {
    if (!command.empty()) command += " ";
    command += argument.find(' ') == std::string::npos ? argument : "\"" + argument + "\"";
  }
  return command;
}

void Reap(Child* child, DWORD timeout_ms) {
  if (child->reaped) return;
  if (WaitForSingleObject(HANDLE(child->handle), timeout_ms) != WAIT_OBJECT_0) return;
  DWORD status = 0;
  GetExitCodeProcess(HANDLE(child->handle), &status);
  child->status = static_cast<int>(status);
  child->reaped = true;
  child->ended_ns = NowMs() * 1000000LL;
  Forget(HANDLE(child->handle));
  CloseHandle(HANDLE(child->handle));
  child->handle = nullptr;
}

}  // namespace

bool StartChild(Child* child, const std::vector<std::string>& argv, const ChildOptions& options) {
  std::string command = CommandLine(argv);
  STARTUPINFOA startup;
  ZeroMemory(&startup, sizeof startup);
  startup.cb = sizeof startup;
  HANDLE out = INVALID_HANDLE_VALUE, err = INVALID_HANDLE_VALUE;
  if (!options.output_path.empty()) {
    out = InheritedFile(options.output_path);
    err = options.error_path.empty() ? out : InheritedFile(options.error_path);
    if (out == INVALID_HANDLE_VALUE || err == INVALID_HANDLE_VALUE) {
      if (out != INVALID_HANDLE_VALUE) CloseHandle(out);
      return false;
    }
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = out;
    startup.hStdError = err;
  }
  PROCESS_INFORMATION started;
  // Handles are inherited so that the child's output joins ours or goes to
  // its files; the objects under test are opened without inheritance and
  // stay private. Under Wine on a busy machine a start fails now and then;
  // it is tried again for a few seconds, and a failure that stays says why.
  bool created = false;
  for (int tries = 0; tries < 50 && !created; ++tries) {
    if (tries > 0) Sleep(100);
    created = CreateProcessA(argv[0].c_str(), &command[0], NULL, NULL, TRUE, CREATE_SUSPENDED,
                             NULL, NULL, &startup, &started) != 0;
  }
  if (out != INVALID_HANDLE_VALUE) CloseHandle(out);
  if (err != INVALID_HANDLE_VALUE && err != out) CloseHandle(err);
  if (!created) {
    std::fprintf(stderr, "cannot start %s [err: %lu]\n", command.c_str(), GetLastError());
    return false;
  }
  // The job is a safety net only: a child outside it still runs.
  const HANDLE job = ChildJob();
  if (job != NULL) (void)AssignProcessToJobObject(job, started.hProcess);
  if (ResumeThread(started.hThread) == DWORD(-1)) {
    TerminateProcess(started.hProcess, 1);
    CloseHandle(started.hThread);
    CloseHandle(started.hProcess);
    return false;
  }
  CloseHandle(started.hThread);
  RecordStartedChild(child, static_cast<long>(started.dwProcessId), started.hProcess, options);
  running.push_back(started.hProcess);
  return true;
}

std::string OwnProgramPath() {
  char program[MAX_PATH];
  const DWORD length = GetModuleFileNameA(NULL, program, sizeof program);
  if (length == 0 || length >= sizeof program) return std::string();
  return std::string(program, length);
}

bool HasEnded(const Child* child) {
  return child->reaped || WaitForSingleObject(HANDLE(child->handle), 0) == WAIT_OBJECT_0;
}

bool IsRunning(Child* child) {
  Reap(child, 0);
  return !child->reaped;
}

bool WaitExit(Child* child, int timeout_ms) {
  if (child->handle == nullptr && !child->reaped) return false;
  Reap(child, timeout_ms < 0 ? INFINITE : DWORD(timeout_ms));
  return child->reaped;
}

int ExitStatus(const Child* child) {
  // A child that crashed ends with its exception code (0xC0000005 and the
  // like), not with a status of its own.
  const DWORD status = static_cast<DWORD>(child->status);
  if (!child->reaped || (status & 0xC0000000u) == 0xC0000000u) return -1;
  return child->status;
}

void Signal(Child* child, int) { Kill(child); }

void Kill(Child* child) {
  if (child->reaped || child->handle == nullptr) return;
  TerminateProcess(HANDLE(child->handle), 0xC000013Au);  // as if ended by Ctrl+C
  Reap(child, INFINITE);
}

void KillAll() {
  for (HANDLE process : running) TerminateProcess(process, 0xC000013Au);
  for (HANDLE process : running) WaitForSingleObject(process, INFINITE);
  running.clear();
}

// The job ends the children when this process ends.
void KillAllOnInterrupt() {}

void SleepMs(int milliseconds) { Sleep(static_cast<DWORD>(milliseconds)); }
