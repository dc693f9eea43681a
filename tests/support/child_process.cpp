// What both systems share of the child processes: their output, read from
// the files it goes to, and the clock that the waits use.
#include "support/child_process.h"
#include "support/child_process_system.h"

#include <chrono>
#include <fstream>
#include <sstream>

void RecordStartedChild(Child* child, long pid, void* handle, const ChildOptions& options) {
  const std::string name = child->name;
  *child = Child();
  child->name = name;
  child->pid = pid;
  child->handle = handle;
  child->output_path = options.output_path;
  child->error_path = options.error_path;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string Output(const Child* child) { return ReadFile(child->output_path); }

std::vector<std::string> OutputLines(const Child* child) {
  std::vector<std::string> lines;
  std::string line;
  for (char c : Output(child)) {
    if (c == '\r') continue;
    if (c == '\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

int CountLines(const Child* child, const std::string& text) {
  const std::string output = Output(child);
  int count = 0;
  for (size_t at = output.find(text); at != std::string::npos; at = output.find(text, at + 1)) {
    ++count;
  }
  return count;
}

bool WaitForText(const Child* child, const std::string& text, int timeout_ms, int occurrences) {
  const long long deadline = NowMs() + timeout_ms;
  for (;;) {
    // Looked at before the output: a child that ended has written all it will.
    const bool ended = HasEnded(child);
    if (CountLines(child, text) >= occurrences) return true;
    if (ended || NowMs() >= deadline) return false;
    SleepMs(2);
  }
}

long long NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
