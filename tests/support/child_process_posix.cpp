// Child processes on POSIX: fork and exec, the output in files, the end
// awaited on a pidfd where the kernel has one, so that a wait ends when the
// child does.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "support/child_process.h"
#include "support/child_process_system.h"

namespace {

// Every child started and not yet reaped, for KillAll and the interrupt.
std::vector<pid_t> running;

void Forget(pid_t pid) {
  running.erase(std::remove(running.begin(), running.end(), pid), running.end());
}

long long MonotonicNs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (long long)now.tv_sec * 1000000000LL + now.tv_nsec;
}

// Collects the child's status if it has ended; without `block`, a child still running leaves the
// record untouched. Later calls return at once, so status and times are recorded once.
void Reap(Child* child, bool block) {
  if (child->reaped) return;
  int status = 0;
  struct rusage usage = {};
  pid_t done;
  do {
    done = wait4(pid_t(child->pid), &status, block ? 0 : WNOHANG, &usage);
  } while (done < 0 && errno == EINTR);
  if (done == 0) return;
  child->reaped = true;
  child->ended_ns = MonotonicNs();
  // Once reaped, the pid may be given to another process, so KillAll and the interrupt handler
  // must no longer find it.
  Forget(pid_t(child->pid));
  if (done < 0) {
    // Reaped elsewhere (KillAll): it ended by SIGKILL.
    child->status = SIGKILL;
    return;
  }
  child->status = status;
  // Seconds and microseconds both become nanoseconds: 1 s and 250000 us give 1.25e9.
  child->cpu_ns = (double(usage.ru_utime.tv_sec) + double(usage.ru_stime.tv_sec)) * 1e9 +
                  (double(usage.ru_utime.tv_usec) + double(usage.ru_stime.tv_usec)) * 1e3;
}

void OnInterrupt(int) {
  for (pid_t pid : running) kill(pid, SIGKILL);
  _exit(130);
}

}  // namespace

bool StartChild(Child* child, const std::vector<std::string>& argv, const ChildOptions& options) {
  // execvp takes pointers to mutable characters; `args` points into these copies, so `words` must
  // not change once it is filled.
  std::vector<std::string> words = argv;
  std::vector<char*> args;
  for (std::string& word : words) args.push_back(&word[0]);
  args.push_back(nullptr);
  int out = -1, err = -1;
  if (!options.output_path.empty()) {
    out = open(options.output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (out < 0) return false;
  }
  if (!options.error_path.empty()) {
    err = open(options.error_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (err < 0) {
      if (out >= 0) close(out);
      return false;
    }
  }
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    // The child dies with the program that started it, whatever ends it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A parent that died before the prctl call sends no death signal; the changed parent pid
    // reveals that case.
    if (getppid() != parent) _exit(127);
    const int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    if (out >= 0) {
      dup2(out, 1);
      dup2(err >= 0 ? err : out, 2);
    }
    // An ignored signal stays ignored across exec, so the default is restored for the new program.
    signal(SIGPIPE, SIG_DFL);
    execvp(args[0], args.data());
    // Reached only when exec fails. The parent's StartChild still returns true, so the failure
    // shows as this message and exit status 127.
    std::fprintf(stderr, "cannot run %s: %s\n", args[0], std::strerror(errno));
    _exit(127);
  }
  if (out >= 0) close(out);
  if (err >= 0) close(err);
  if (pid < 0) return false;
  RecordStartedChild(child, pid, nullptr, options);
  running.push_back(pid);
  return true;
}

std::string OwnProgramPath() {
  char program[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", program, sizeof program - 1);
  if (length < 0) return std::string();
  return std::string(program, size_t(length));
}

bool HasEnded(const Child* child) {
  if (child->reaped) return true;
  siginfo_t info;
  // waitid also returns 0 when the child is still running; a pid left at zero tells that apart.
  // WNOWAIT keeps the status for Reap to collect.
  info.si_pid = 0;
  return waitid(P_PID, id_t(child->pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid != 0;
}

bool IsRunning(Child* child) {
  Reap(child, false);
  return !child->reaped;
}

bool WaitExit(Child* child, int timeout_ms) {
  if (child->pid < 0) return false;
  if (timeout_ms < 0) {
    Reap(child, true);
    return true;
  }
  const long long deadline = MonotonicNs() + (long long)timeout_ms * 1000000LL;
  // Readable once the child has ended; without one, the wait polls.
  const int ended = child->reaped ? -1 : int(syscall(SYS_pidfd_open, pid_t(child->pid), 0));
  for (;;) {
    // Reaping comes before the deadline check, so a timeout of 0 still notices a child that has
    // already ended.
    Reap(child, false);
    const long long left_ns = deadline - MonotonicNs();
    if (child->reaped || left_ns <= 0) break;
    if (ended >= 0) {
      pollfd wait_for = {ended, POLLIN, 0};
      // Rounded up: with 0.4 ms left the division gives 0, and poll would return at once and spin
      // until the deadline.
      poll(&wait_for, 1, int(left_ns / 1000000) + 1);
    } else {
      SleepMs(2);
    }
  }
  if (ended >= 0) close(ended);
  return child->reaped;
}

int ExitStatus(const Child* child) {
  if (!child->reaped || !WIFEXITED(child->status)) return -1;
  return WEXITSTATUS(child->status);
}

void Signal(Child* child, int signal_number) {
  // The pid check matters because kill with -1, the value of an unstarted child, would signal
  // every process we may signal.
  if (!child->reaped && child->pid > 0) kill(pid_t(child->pid), signal_number);
}

void Kill(Child* child) {
  if (child->reaped || child->pid < 0) return;
  kill(pid_t(child->pid), SIGKILL);
  Reap(child, true);
}

void KillAll() {
  for (pid_t pid : running) kill(pid, SIGKILL);
  // Waiting starts after all are signalled, so the children die side by side. A later Reap of such
  // a child finds nothing to wait for and records SIGKILL.
  for (pid_t pid : running) waitpid(pid, nullptr, 0);
  running.clear();
}

void KillAllOnInterrupt() {
  signal(SIGINT, OnInterrupt);
  signal(SIGTERM, OnInterrupt);
  signal(SIGHUP, OnInterrupt);
}

void SleepMs(int milliseconds) {
  struct timespec left = {milliseconds / 1000, long(milliseconds % 1000) * 1000000L};
  // An interrupted nanosleep stores the unslept time in `left`, so the loop sleeps only the rest.
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}
