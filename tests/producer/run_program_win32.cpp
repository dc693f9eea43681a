// RunProgram on Windows: CreateProcess with the output through an anonymous
// pipe, read by a thread of its own while the process is waited for.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <thread>

#include "producer/run_program.h"

namespace {

// One argument quoted the way the C runtime splits a command line.
std::string Quoted(const std::string& argument) {
  std::string quoted = "\"";
  size_t backslashes = 0;
  for (const char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are doubled, and the quote escaped.
    quoted.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    quoted += c;
  }
  quoted.append(backslashes * 2, '\\');  // before the closing quote
  return quoted + "\"";
}

}  // namespace

ProgramRun RunProgram(const std::vector<std::string>& argv, bool with_stderr, int limit_seconds) {
  ProgramRun run = {"", -1};
  SECURITY_ATTRIBUTES inherited = {sizeof inherited, NULL, TRUE};
  HANDLE read_end = NULL, write_end = NULL;
  if (CreatePipe(&read_end, &write_end, &inherited, 0) == 0) return run;
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  std::string command;
  for (const std::string& argument : argv) command += (command.empty() ? "" : " ") + Quoted(argument);
  STARTUPINFOA startup;
  ZeroMemory(&startup, sizeof startup);
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = write_end;
  startup.hStdError = with_stderr ? write_end : GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION started;
  // Under Wine on a busy machine a start fails now and then: tried again.
  bool created = false;
  for (int tries = 0; tries < 50 && !created; ++tries) {
    if (tries > 0) Sleep(100);
    created = CreateProcessA(argv[0].c_str(), &command[0], NULL, NULL, TRUE, 0, NULL, NULL,
                             &startup, &started) != 0;
  }
  CloseHandle(write_end);
  if (!created) {
    CloseHandle(read_end);
    return run;
  }
  CloseHandle(started.hThread);
  std::string raw;
  std::thread reader([&raw, read_end] {
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(read_end, buffer, sizeof buffer, &got, NULL) != 0 && got > 0) {
      raw.append(buffer, got);
    }
  });
  const bool ended =
      WaitForSingleObject(started.hProcess, DWORD(limit_seconds) * 1000) == WAIT_OBJECT_0;
  if (!ended) {
    TerminateProcess(started.hProcess, kRunTimedOut);
    WaitForSingleObject(started.hProcess, INFINITE);
  }
  reader.join();
  CloseHandle(read_end);
  DWORD status = 0;
  const bool got_status = GetExitCodeProcess(started.hProcess, &status) != 0;
  CloseHandle(started.hProcess);
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
    run.out += raw[i];
  }
  if (!ended) {
    run.status = kRunTimedOut;
  } else if (got_status && (status & 0xC0000000u) != 0xC0000000u) {
    run.status = int(status);
  }
  return run;
}
