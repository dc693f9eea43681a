// The relay's first argument, as a "%d" conversion reads it with only the
// low 8 bits kept, checked where it shows: the pipe path the relay prints,
// the FIFO it makes there and the server lock it holds beside it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "faults/fault_harness.h"

namespace {

class Arguments : public FaultTest {};

struct ArgumentRow {
  std::vector<std::string> arguments;
  int node;
};

// Only what a process shows (main's look at argv, the FIFO, the lock); parsing is unit-tested.
const std::vector<ArgumentRow> kRows = {
    {{}, 1},
    {{""}, 1},
    {{"12"}, 12},
    {{"-1"}, 255},              // a negative number is no unknown option
    {{"7", "extra", "-3"}, 7},  // further arguments are ignored
    {{"abc", "9"}, 1},
};

std::string Shown(const std::vector<std::string>& arguments) {
  std::string text = "[";
  for (const std::string& argument : arguments) {
    std::string shown;
    for (char c : argument) {
      if (c == '\t')
        shown += "\\t";
      else if (c == '\n')
        shown += "\\n";
      else
        shown += c;
    }
    text += (text.size() > 1 ? ", \"" : "\"") +
            (shown.size() > 24 ? shown.substr(0, 24) + "..." : shown) + "\"";
  }
  return text + "]";
}

TEST_F(Arguments, FirstArgumentGivesTheNode) {
  int tried = 0, agreed = 0;
  for (const ArgumentRow& row : kRows) {
    std::vector<std::string> argv = {RelayProgram()};
    argv.insert(argv.end(), row.arguments.begin(), row.arguments.end());
    Child* relay = Spawn("relay-" + std::to_string(tried), argv);
    ++tried;
    const bool waiting = WaitForText(relay, WaitingLine(row.node), 10000);
    EXPECT_TRUE(waiting) << Shown(row.arguments) << " should give node " << row.node
                         << "; the relay said:\n"
                         << Output(relay);
    if (!waiting) {
      Kill(relay);
      continue;
    }
    struct stat status;
    EXPECT_EQ(lstat(PipePath(row.node).c_str(), &status), 0) << Shown(row.arguments);
    EXPECT_TRUE(S_ISFIFO(status.st_mode)) << Shown(row.arguments);
    EXPECT_EQ(status.st_mode & 0777, 0600u) << Shown(row.arguments);
    // The relay holds the node's server lock.
    const int lock =
        open((PipePath(row.node) + ".lock").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    EXPECT_GE(lock, 0) << Shown(row.arguments);
    if (lock >= 0) {
      EXPECT_NE(flock(lock, LOCK_EX | LOCK_NB), 0) << Shown(row.arguments) << ": lock not held";
      close(lock);
    }
    EXPECT_TRUE(IsRunning(relay)) << Output(relay);
    Kill(relay);
    ++agreed;
  }
  PrintFigures("first argument to node", tried, tried, agreed, tried - agreed, 0,
               "each relay printed and made the pipe of the expected node");
}

// An option the relay does not know, a "-" or "/" that begins no number,
// gets the usage on standard error and exit status 2, and opens nothing:
// taken for node 1 it would empty the slot area of every node.
TEST_F(Arguments, UnknownOptionsGetTheUsage) {
  const std::vector<std::string> options = {"/h", "-?", "/help", "--Help", "-v", "--verbose",
                                            "-", "--5", "- 5", "/5", "-x"};
  int tried = 0, refused = 0;
  for (const std::string& option : options) {
    SCOPED_TRACE(option);
    SpawnOptions split;
    split.stderr_path = WorkPath("usage-" + std::to_string(tried) + ".err");
    Child* relay = Spawn("usage-" + std::to_string(tried), {RelayProgram(), option}, split);
    ++tried;
    ASSERT_TRUE(WaitExit(relay, 10000)) << Output(relay);
    EXPECT_EQ(ExitStatus(relay), 2);
    EXPECT_EQ(Output(relay), "") << "standard output";
    const std::string said = ReadFile(split.stderr_path);
    EXPECT_EQ(said.find("brellowin-relay: unknown option " + option + "\n"), 0u) << said;
    EXPECT_NE(said.find("usage: brellowin-relay [node]"), std::string::npos) << said;
    struct stat status;
    EXPECT_NE(lstat(PipePath(1).c_str(), &status), 0) << "a pipe for node 1 was made";
    if (ExitStatus(relay) == 2) ++refused;
  }
  PrintFigures("unknown options", tried, tried, refused, tried - refused, 0,
               "each printed the usage on standard error and exited 2");
}

}  // namespace
