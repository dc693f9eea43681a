// RunProgram on POSIX: fork and exec, the output read through a pipe.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>

#include "producer/run_program.h"

// Forks, execs argv in the child and gathers its output through a pipe until end of file or the
// deadline. The child is then reaped, so no zombie is left. Status stays -1 unless the time limit
// or a normal exit sets it.
ProgramRun RunProgram(const std::vector<std::string>& argv, bool with_stderr, int limit_seconds) {
  ProgramRun run = {"", -1};
  int output[2];
  // Close-on-exec keeps both ends out of the new program; the dup2 copies lack the flag and
  // survive.
  if (pipe2(output, O_CLOEXEC) != 0) return run;
  std::vector<char*> arguments;
  for (const std::string& argument : argv) arguments.push_back(const_cast<char*>(argument.c_str()));
  arguments.push_back(nullptr);
  const pid_t child = fork();
  if (child < 0) {
    close(output[0]);
    close(output[1]);
    return run;
  }
  if (child == 0) {
    dup2(output[1], STDOUT_FILENO);
    if (with_stderr) dup2(output[1], STDERR_FILENO);
    execv(arguments[0], arguments.data());
    _exit(127);
  }
  // With this copy open, read would never report end of file.
  close(output[1]);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit_seconds);
  bool timed_out = false;
  char buffer[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      // Killed first, so that waitpid below does not wait for a program still running.
      kill(child, SIGKILL);
      break;
    }
    pollfd ready = {output[0], POLLIN, 0};
    const int polled = poll(&ready, 1, int(left.count()));
    if (polled < 0 && errno != EINTR) break;
    // Timeout or signal: the loop works out the time left again.
    if (polled <= 0) continue;
    const ssize_t got = read(output[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    run.out.append(buffer, size_t(got));
  }
  close(output[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out) {
    run.status = kRunTimedOut;
  } else if (WIFEXITED(status)) {
    run.status = WEXITSTATUS(status);
  }
  return run;
}
