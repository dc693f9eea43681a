// Child processes for the tests and the benchmarks: start a program with its
// output in files (or sharing ours), wait for a text in that output or for
// the child's end within a time, signal or kill it, and end every child still
// running when the starting program ends or is interrupted. One
// implementation per system (child_process_posix.cpp, child_process_win32.cpp)
// and the output helpers that both share (child_process.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct Child {
  long pid = -1;
  std::string name;         // for messages; free for the caller's use
  std::string output_path;  // its standard output and, unless split, standard error
  std::string error_path;
  bool reaped = false;
  int status = 0;  // once reaped: the raw wait status (POSIX), the exit code (Windows)
  long long ended_ns = 0;  // monotonic clock when it was seen to end
  double cpu_ns = -1;      // user + system time once reaped; -1 unknown
  void* handle = nullptr;  // the process handle (Windows)
};

struct ChildOptions {
  std::string output_path;  // empty: the child shares our standard output and error
  std::string error_path;   // empty: standard error goes with standard output
};

// Starts argv[0] (a path, or a name looked up in PATH on POSIX) with its
// standard input from the null device. The child is killed when the starting
// program dies, however it dies. False when it could not be started.
bool StartChild(Child* child, const std::vector<std::string>& argv,
                const ChildOptions& options = ChildOptions());
// The path of the running program, to start it again in another role.
std::string OwnProgramPath();

bool IsRunning(Child* child);
// True once the child has ended within the time (a negative time: no limit).
bool WaitExit(Child* child, int timeout_ms);
// The exit status, or -1 when the child did not exit by itself.
int ExitStatus(const Child* child);
// Delivers a signal (POSIX); on Windows any signal ends the child.
void Signal(Child* child, int signal_number);
void Kill(Child* child);  // at once, then reaped
// Kills and reaps every child started and not yet reaped. Their records are
// left as they are: drop them afterwards, do not wait on them.
void KillAll();
// On SIGINT, SIGTERM and SIGHUP (POSIX): kill every child, exit with 130.
void KillAllOnInterrupt();

std::string ReadFile(const std::string& path);
std::string Output(const Child* child);
// Output with every carriage return dropped, split at line feeds.
std::vector<std::string> OutputLines(const Child* child);
// How often `text` occurs in the child's output.
int CountLines(const Child* child, const std::string& text);
// Waits until `text` occurs `occurrences` times in the child's output; false
// at the deadline, or at once when the child has ended without saying it.
bool WaitForText(const Child* child, const std::string& text, int timeout_ms,
                 int occurrences = 1);

void SleepMs(int milliseconds);
long long NowMs();
