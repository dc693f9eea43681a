// Runs a program of the build to its end, as the injector's tests need it:
// its standard output (and, if asked, its standard error) and its exit
// status, with a time limit. One implementation per system:
// run_program_posix.cpp and run_program_win32.cpp.
#pragma once

#include <string>
#include <vector>

// The status of a run that the time limit ended, as timeout(1) gives it.
constexpr int kRunTimedOut = 124;

struct ProgramRun {
  std::string out;  // line ends as "\n" on every system
  int status;       // exit status; -1 when it could not be run or crashed
};

// argv[0] is the program's path. The run is ended after limit_seconds.
ProgramRun RunProgram(const std::vector<std::string>& argv, bool with_stderr,
                      int limit_seconds = 300);
