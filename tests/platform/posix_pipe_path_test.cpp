// The capture pipe's path on POSIX: what the server finds at the path and at
// its lock is used only when it is a private FIFO of the server's user and is
// otherwise left exactly as it was; and a reader that opens the path while
// another client is served gets a stream of its own.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "platform/test_process.h"

namespace {

// Everything about a path that the server must leave alone.
struct PathState {
  bool exists;
  mode_t mode;
  uid_t owner;
  ino_t inode;
  std::string link_target;
  std::string content;  // what reading the path yields, for files and links to files
};

std::string Content(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

PathState StateOf(const std::string& path) {
  PathState state = {false, 0, 0, 0, "", ""};
  struct stat status;
  if (lstat(path.c_str(), &status) != 0) return state;
  state.exists = true;
  state.mode = status.st_mode;
  state.owner = status.st_uid;
  state.inode = status.st_ino;
  if (S_ISLNK(status.st_mode)) {
    char target[4096];
    const ssize_t length = readlink(path.c_str(), target, sizeof target);
    if (length > 0) state.link_target.assign(target, size_t(length));
  }
  struct stat followed;
  if (stat(path.c_str(), &followed) == 0 && S_ISREG(followed.st_mode)) state.content = Content(path);
  return state;
}

void ExpectSame(const PathState& before, const PathState& after, const std::string& path) {
  EXPECT_EQ(after.exists, before.exists) << path;
  EXPECT_EQ(after.mode, before.mode) << path;
  EXPECT_EQ(after.owner, before.owner) << path;
  EXPECT_EQ(after.inode, before.inode) << path;
  EXPECT_EQ(after.link_target, before.link_target) << path;
  EXPECT_EQ(after.content, before.content) << path;
}

bool WriteFile(const std::string& path, const std::string& content, mode_t mode) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode);
  if (fd < 0) return false;
  const bool written = write(fd, content.data(), content.size()) == ssize_t(content.size());
  return close(fd) == 0 && written && chmod(path.c_str(), mode) == 0;
}

bool MakeFifo(const std::string& path, mode_t mode) {
  return mkfifo(path.c_str(), 0600) == 0 && chmod(path.c_str(), mode) == 0;
}

// A path that is not the server's to use, made at `path`; `aside` is a path
// next to it for what a link points to.
struct HostileCase {
  const char* what;
  int error;  // what OsLastError gives
  bool (*make)(const std::string& path, const std::string& aside);
};

const HostileCase kHostilePipePaths[] = {
    {"a link to a file", EEXIST,
     [](const std::string& path, const std::string& aside) {
       return WriteFile(aside, "keep me\n", 0644) && symlink(aside.c_str(), path.c_str()) == 0;
     }},
    {"a link to nothing", EEXIST,
     [](const std::string& path, const std::string& aside) {
       return symlink(aside.c_str(), path.c_str()) == 0;
     }},
    {"a link to a FIFO of ours", EEXIST,
     [](const std::string& path, const std::string& aside) {
       return MakeFifo(aside, 0600) && symlink(aside.c_str(), path.c_str()) == 0;
     }},
    {"a file", EEXIST,
     [](const std::string& path, const std::string&) { return WriteFile(path, "keep me\n", 0600); }},
    {"a directory", EEXIST,
     [](const std::string& path, const std::string&) { return mkdir(path.c_str(), 0700) == 0; }},
    {"a FIFO the group may read", EACCES,
     [](const std::string& path, const std::string&) { return MakeFifo(path, 0640); }},
    {"a FIFO others may write", EACCES,
     [](const std::string& path, const std::string&) { return MakeFifo(path, 0602); }},
};

class PosixPipePath : public testing::Test {
 protected:
  void SetUp() override {
    path_ = TestPipeName("path");
    aside_ = path_ + "-aside";
    lock_ = path_ + ".lock";
  }

  void TearDown() override { Clear(); }

  // Removes whatever a case left at the three paths.
  void Clear() {
    for (const std::string& path : {path_, aside_, lock_}) {
      if (unlink(path.c_str()) != 0) rmdir(path.c_str());
    }
  }

  // Makes the hostile case at `target`, then expects `refused` to be true
  // with the case's error, and `target` and aside_ left as they were.
  void ExpectRefusal(const HostileCase& hostile, const std::string& target,
                     const std::function<bool()>& refused) {
    ASSERT_TRUE(hostile.make(target, aside_));
    const PathState target_before = StateOf(target), aside_before = StateOf(aside_);
    EXPECT_TRUE(refused());
    EXPECT_EQ(OsLastError(), hostile.error);
    ExpectSame(target_before, StateOf(target), target);
    ExpectSame(aside_before, StateOf(aside_), aside_);
  }

  std::string path_, aside_, lock_;
};

TEST_F(PosixPipePath, CreationRefusesWhatIsNotAPrivateFifoAndLeavesIt) {
  for (const HostileCase& hostile : kHostilePipePaths) {
    SCOPED_TRACE(hostile.what);
    Clear();
    ExpectRefusal(hostile, path_, [&] { return OsCreatePipe(path_.c_str()) == kOsInvalidPipe; });
  }
}

TEST_F(PosixPipePath, WaitRefusesWhatReplacedTheFifoAndLeavesIt) {
  for (const HostileCase& hostile : kHostilePipePaths) {
    SCOPED_TRACE(hostile.what);
    Clear();
    PipeHandle pipe = OsCreatePipe(path_.c_str());
    ASSERT_NE(pipe, kOsInvalidPipe);
    ASSERT_EQ(unlink(path_.c_str()), 0);
    ExpectRefusal(hostile, path_, [&] { return OsWaitForClient(pipe) == kOsClientWaitFailed; });
  }
}

TEST_F(PosixPipePath, CreationRefusesAnotherUsersFifo) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can give a FIFO to another user";
  const struct passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  ASSERT_TRUE(MakeFifo(path_, 0600));
  ASSERT_EQ(chown(path_.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  const PathState before = StateOf(path_);
  EXPECT_EQ(OsCreatePipe(path_.c_str()), kOsInvalidPipe);
  EXPECT_EQ(OsLastError(), EPERM);
  ExpectSame(before, StateOf(path_), path_);
}

TEST_F(PosixPipePath, CreationRefusesAStrangeLock) {
  const HostileCase cases[] = {
      {"a link to a file", ELOOP,
       [](const std::string& lock, const std::string& aside) {
         return WriteFile(aside, "keep me\n", 0644) && symlink(aside.c_str(), lock.c_str()) == 0;
       }},
      {"a link to nothing", ELOOP,
       [](const std::string& lock, const std::string& aside) {
         return symlink(aside.c_str(), lock.c_str()) == 0;
       }},
      // Opening it must not wait for a writer.
      {"a FIFO", EEXIST, [](const std::string& lock, const std::string&) { return MakeFifo(lock, 0600); }},
      {"a directory", EISDIR,
       [](const std::string& lock, const std::string&) { return mkdir(lock.c_str(), 0700) == 0; }},
  };
  for (const HostileCase& hostile : cases) {
    SCOPED_TRACE(hostile.what);
    Clear();
    ExpectRefusal(hostile, lock_, [&] { return OsCreatePipe(path_.c_str()) == kOsInvalidPipe; });
    EXPECT_FALSE(StateOf(path_).exists) << "a FIFO was made without the lock";
  }
}

TEST_F(PosixPipePath, LockOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
  const struct passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  ASSERT_TRUE(WriteFile(lock_, "", 0600));
  ASSERT_EQ(chown(lock_.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  EXPECT_EQ(OsCreatePipe(path_.c_str()), kOsInvalidPipe);
  EXPECT_EQ(OsLastError(), EPERM);
}


// A reader opening the path on a thread of its own, since its open blocks
// until the server waits.
struct PendingReader {
  std::atomic<TestReader*> reader{nullptr};
  std::thread thread;
};

void StartReader(PendingReader& pending, const std::string& path) {
  pending.thread = std::thread([&pending, path] { pending.reader = OpenTestReader(path); });
}

TEST_F(PosixPipePath, ReaderWaitingAtAnOwnFifoBeforeCreationIsServed) {
  // Wireshark started before the relay waits at the FIFO an earlier run left.
  ASSERT_TRUE(MakeFifo(path_, 0600));
  const ino_t inode = StateOf(path_).inode;
  PendingReader pending;
  StartReader(pending, path_);
  PipeHandle pipe = OsCreatePipe(path_.c_str());
  ASSERT_NE(pipe, kOsInvalidPipe);
  EXPECT_EQ(StateOf(path_).inode, inode) << "the FIFO was replaced before anybody connected";
  EXPECT_EQ(OsWaitForClient(pipe), kOsClientConnected);
  pending.thread.join();
  ASSERT_NE(pending.reader.load(), nullptr);
  EXPECT_TRUE(Write(pipe, "served"));
  EXPECT_EQ(ReadExactly(pending.reader, 6), "served");
  CloseTestReader(pending.reader);
}

TEST_F(PosixPipePath, ReaderArrivingDuringAnotherClientGetsAStreamOfItsOwn) {
  PipeHandle pipe = OsCreatePipe(path_.c_str());
  ASSERT_NE(pipe, kOsInvalidPipe);
  PendingReader first;
  StartReader(first, path_);
  ASSERT_EQ(OsWaitForClient(pipe), kOsClientConnected);
  first.thread.join();
  ASSERT_NE(first.reader.load(), nullptr);
  EXPECT_TRUE(Write(pipe, "first stream"));

  // It waits like a client at a busy pipe...
  PendingReader second;
  StartReader(second, path_);
  SleepMs(300);
  EXPECT_EQ(second.reader.load(), nullptr) << "the second reader joined the first one's stream";
  // ...until the present client is dropped and the server waits again.
  EXPECT_TRUE(OsDropClient(pipe));
  EXPECT_EQ(OsWaitForClient(pipe), kOsClientConnected);
  second.thread.join();
  ASSERT_NE(second.reader.load(), nullptr);
  EXPECT_TRUE(Write(pipe, "second stream"));
  EXPECT_EQ(ReadExactly(second.reader, 13), "second stream");
  // The first stream ends after its own bytes (and, once the second client
  // is dropped too, no stream has a writer any more).
  EXPECT_TRUE(OsDropClient(pipe));
  EXPECT_EQ(ReadToEnd(first.reader), "first stream");

  const PathState fifo = StateOf(path_);
  EXPECT_TRUE(S_ISFIFO(fifo.mode));
  EXPECT_EQ(fifo.mode & 0777, mode_t(0600));
  CloseTestReader(first.reader);
  CloseTestReader(second.reader);
}

TEST_F(PosixPipePath, RemovedFifoIsMadeAgainAtTheNextWait) {
  PipeHandle pipe = OsCreatePipe(path_.c_str());
  ASSERT_NE(pipe, kOsInvalidPipe);
  ASSERT_EQ(unlink(path_.c_str()), 0);
  std::atomic<int> result{-1};
  std::thread server([&result, pipe] { result = OsWaitForClient(pipe); });
  for (int waited = 0; waited < 20000 && !StateOf(path_).exists; waited += 5) SleepMs(5);
  TestReader* reader = OpenTestReader(path_);
  if (reader == nullptr) server.detach();
  ASSERT_NE(reader, nullptr);
  server.join();
  EXPECT_EQ(result.load(), kOsClientConnected);
  EXPECT_TRUE(Write(pipe, "again"));
  EXPECT_EQ(ReadExactly(reader, 5), "again");
  CloseTestReader(reader);
}

TEST_F(PosixPipePath, FailuresReportTheirCause) {
  PipeHandle pipe = OsCreatePipe(path_.c_str());
  ASSERT_NE(pipe, kOsInvalidPipe);
  EXPECT_EQ(OsCreatePipe(path_.c_str()), kOsInvalidPipe);
  EXPECT_EQ(OsLastError(), EWOULDBLOCK) << "a second server";

  EXPECT_TRUE(OsDropClient(pipe)) << "dropping where nobody ever connected";
  EXPECT_FALSE(Write(pipe, "x"));
  EXPECT_EQ(OsLastError(), EPIPE) << "a write without a client";

  EXPECT_EQ(OsWaitForClient(kOsInvalidPipe), kOsClientWaitFailed);
  EXPECT_EQ(OsLastError(), EBADF);
  EXPECT_FALSE(OsDropClient(kOsInvalidPipe));
  EXPECT_EQ(OsLastError(), EBADF);
  EXPECT_FALSE(Write(kOsInvalidPipe, "x"));
  EXPECT_EQ(OsLastError(), EBADF);
}

// A server ended by SIGINT, SIGTERM or SIGHUP takes its FIFO along, as a
// Windows pipe goes with its server, and still ends by that signal; the
// lock file stays. A signal the process handles itself stays its own, and
// SIGKILL leaves the FIFO (the next server takes it over).
TEST_F(PosixPipePath, EndingSignalsTakeTheFifoAlong) {
  struct Case {
    int signal_number;
    bool own_handler;
    bool fifo_left;
  };
  const Case cases[] = {{SIGINT, false, false}, {SIGTERM, false, false}, {SIGHUP, false, false},
                        {SIGTERM, true, true},  {SIGKILL, false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(strsignal(c.signal_number)) + (c.own_handler ? ", handled" : ""));
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Whatever this test process inherited (a shell may have left SIGINT
      // ignored), the server starts from the default or its own handler.
      if (c.signal_number != SIGKILL) {
        signal(c.signal_number, c.own_handler ? [](int) { _exit(7); } : SIG_DFL);
      }
      const char created = OsCreatePipe(path_.c_str()) != kOsInvalidPipe ? 'y' : 'n';
      if (write(ready[1], &created, 1) != 1) _exit(2);
      for (;;) pause();
    }
    close(ready[1]);
    char created = 0;
    EXPECT_EQ(read(ready[0], &created, 1), 1);
    close(ready[0]);
    EXPECT_EQ(created, 'y');
    kill(child, c.signal_number);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    if (c.own_handler) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7);
    } else {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal_number);
    }
    EXPECT_EQ(StateOf(path_).exists, c.fifo_left);
    EXPECT_TRUE(StateOf(lock_).exists);
    Clear();
  }
}

}  // namespace
