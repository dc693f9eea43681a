// The contract of the platform layer, the same on every system: the named
// mutex, event and section as separate processes see them, and the capture
// pipe with a real reader at its other end. Child processes are this program
// started again in a role; they report through flags in a shared section.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "platform/test_process.h"

namespace {

// A bound for what should happen at once; reached only when it does not.
constexpr int kPatienceMs = 20000;
// How long a wait that must not return is watched.
constexpr int kBlockedMs = 300;
// A wait for a signal that always comes: far beyond every patience here.
constexpr uint32_t kSignalWaitMs = 120000;

// The flags children set, one slot per child.
struct Board {
  std::atomic<int32_t> flag[8];
};
static_assert(std::atomic<int32_t>::is_always_lock_free, "the board is shared by processes");

// kStarted: holds the mutex, is about to wait, or has created the pipe.
// kDone: about to release the mutex, or back from the wait.
enum : int32_t { kIdle = 0, kStarted = 1, kDone = 2, kFailed = -1 };

std::string ObjectName(const std::string& tag) {
  return "BRELLOWIN_TEST_" + std::to_string(TestProcessId()) + "_" + tag;
}

Board* OpenBoard(const std::string& name) {
  return static_cast<Board*>(OsOpenSection(name.c_str(), sizeof(Board)));
}

// A slot's flag goes from kIdle through kStarted to kDone, or to kFailed.
bool AwaitFlag(const Board* board, int slot, int32_t value) {
  for (int waited = 0; waited < kPatienceMs; waited += 5) {
    const int32_t flag = board->flag[slot].load();
    if (flag >= value || flag == kFailed) break;
    SleepMs(5);
  }
  return board->flag[slot].load() >= value;
}

constexpr uint32_t kSectionSize = 5 * 4096 + 123;  // not a whole number of pages

uint8_t PatternByte(uint32_t offset, uint8_t seed) { return uint8_t(offset * 31u + seed); }

// Child roles. Exit status 0 when all went as expected.

int HoldMutex(const char* mutex_name, const char* board_name, int slot, int hold_ms) {
  MutexHandle mutex = OsOpenMutex(mutex_name);
  Board* board = OpenBoard(board_name);
  if (mutex == nullptr || board == nullptr) return 2;
  OsLockMutex(mutex);
  board->flag[slot] = kStarted;
  if (hold_ms < 0) {
    for (;;) SleepMs(1000);
  }
  SleepMs(hold_ms);
  board->flag[slot] = kDone;
  OsUnlockMutex(mutex);
  return 0;
}

int WaitForEvent(const char* event_name, const char* board_name, int slot) {
  EventHandle event = OsOpenEvent(event_name);
  Board* board = OpenBoard(board_name);
  if (event == nullptr || board == nullptr) return 2;
  board->flag[slot] = kStarted;
  if (!OsWaitEventFor(event, kSignalWaitMs)) {
    board->flag[slot] = kFailed;
    return 1;
  }
  board->flag[slot] = kDone;
  return 0;
}

// Checks the first half of the section, written by the parent, and writes
// the second half.
int ShareSection(const char* section_name, uint32_t size) {
  uint8_t* view = static_cast<uint8_t*>(OsOpenSection(section_name, size));
  if (view == nullptr) return 2;
  for (uint32_t i = 0; i < size / 2; ++i) {
    if (view[i] != PatternByte(i, 1)) return 1;
  }
  for (uint32_t i = size / 2; i < size; ++i) view[i] = PatternByte(i, 2);
  return 0;
}

int SetEvent(const char* event_name, const char* board_name, int slot) {
  EventHandle event = OsOpenEvent(event_name);
  Board* board = OpenBoard(board_name);
  if (event == nullptr || board == nullptr) return 2;
  board->flag[slot] = kStarted;
  SleepMs(kBlockedMs);
  OsSetEvent(event);
  board->flag[slot] = kDone;
  return 0;
}

int HoldPipe(const char* pipe_name, const char* board_name, int slot) {
  Board* board = OpenBoard(board_name);
  if (board == nullptr) return 2;
  board->flag[slot] = OsCreatePipe(pipe_name) == kOsInvalidPipe ? kFailed : kStarted;
  for (;;) SleepMs(1000);
}

}  // namespace

int RunChildRole(int argc, char** argv) {
  const std::string role = argc > 0 ? argv[0] : "";
  if (role == "hold-mutex" && argc == 5) {
    return HoldMutex(argv[1], argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
  }
  if (role == "wait-event" && argc == 4) return WaitForEvent(argv[1], argv[2], std::atoi(argv[3]));
  if (role == "share-section" && argc == 3) return ShareSection(argv[1], uint32_t(std::atol(argv[2])));
  if (role == "set-event" && argc == 4) return SetEvent(argv[1], argv[2], std::atoi(argv[3]));
  if (role == "hold-pipe" && argc == 4) return HoldPipe(argv[1], argv[2], std::atoi(argv[3]));
  return 3;
}

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], kChildRoleFlag) == 0) return RunChildRole(argc - 2, argv + 2);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

namespace {

// Names private to the test, removed at its end; children still running
// at the end are ended.
class PlatformContract : public testing::Test {
 protected:
  // Unique within the process as well: on Windows an object lives on as long
  // as a handle of it, and handles of this layer are never closed.
  std::string Name(TestObjectKind kind, const std::string& tag) {
    static int made_before = 0;
    const std::string unique = std::to_string(made_before++) + "_" + tag;
    std::string name = kind == kTestPipe ? TestPipeName(unique.c_str()) : ObjectName(unique);
    made_.push_back({kind, name});
    return name;
  }

  TestChild* Spawn(const std::vector<std::string>& arguments) {
    TestChild* child = SpawnChild(arguments);
    if (child != nullptr) children_.push_back(child);
    return child;
  }

  int Wait(TestChild* child) {
    Forget(child);
    return WaitChild(child);
  }

  void Kill(TestChild* child) {
    Forget(child);
    KillChild(child);
  }

  void TearDown() override {
    for (TestChild* child : children_) KillChild(child);
    for (const auto& object : made_) RemoveTestObject(object.first, object.second);
  }

 private:
  void Forget(TestChild* child) {
    for (size_t i = 0; i < children_.size(); ++i) {
      if (children_[i] == child) children_.erase(children_.begin() + long(i));
    }
  }

  std::vector<std::pair<TestObjectKind, std::string>> made_;
  std::vector<TestChild*> children_;
};

TEST_F(PlatformContract, MutexExcludesAcrossProcesses) {
  const std::string mutex_name = Name(kTestMutex, "mutex");
  const std::string board_name = Name(kTestSection, "board");
  MutexHandle mutex = OsOpenMutex(mutex_name.c_str());
  Board* board = OpenBoard(board_name);
  ASSERT_NE(mutex, nullptr);
  ASSERT_NE(board, nullptr);

  // The child holds it: our lock returns only after the child's release.
  TestChild* holder = Spawn({"hold-mutex", mutex_name, board_name, "0", "300"});
  ASSERT_NE(holder, nullptr);
  ASSERT_TRUE(AwaitFlag(board, 0, kStarted));
  OsLockMutex(mutex);
  // The child marks its release before it unlocks.
  EXPECT_EQ(board->flag[0].load(), kDone);

  // We hold it: the next child gets it only after our release.
  TestChild* waiter = Spawn({"hold-mutex", mutex_name, board_name, "1", "0"});
  ASSERT_NE(waiter, nullptr);
  SleepMs(kBlockedMs);
  EXPECT_EQ(board->flag[1].load(), kIdle);
  OsUnlockMutex(mutex);
  EXPECT_TRUE(AwaitFlag(board, 1, kDone));

  EXPECT_EQ(Wait(holder), 0);
  EXPECT_EQ(Wait(waiter), 0);
}

// One handle's bounded and unbounded waits share one state: a wait given
// up before does not let a later one take the mutex while another handle
// holds it (on Linux a thread of the handle stays queued for the first), and
// a mere try after it still finds a free mutex. A handle another thread
// holds, since a Windows mutex belongs to the thread that took it.
TEST_F(PlatformContract, BoundedAndUnboundedWaitsOfAHandleKnowEachOther) {
  const std::string mutex_name = Name(kTestMutex, "mixed");
  MutexHandle handle = OsOpenMutex(mutex_name.c_str());
  MutexHandle other = OsOpenMutex(mutex_name.c_str());
  ASSERT_NE(handle, nullptr);
  ASSERT_NE(other, nullptr);
  std::atomic<int> other_state{0};  // 1: hold it; 2: holds it; 3: let it go; 0: free
  std::thread holder([&] {
    for (;;) {
      while (other_state.load() != 1 && other_state.load() != 9) SleepMs(1);
      if (other_state.load() == 9) return;
      OsLockMutex(other);
      other_state = 2;
      while (other_state.load() != 3) SleepMs(1);
      OsUnlockMutex(other);
      other_state = 0;
    }
  });
  auto hold_other = [&] {
    other_state = 1;
    while (other_state.load() != 2) SleepMs(1);
  };
  auto free_other = [&] {
    other_state = 3;
    while (other_state.load() != 0) SleepMs(1);
  };

  // Given up, then a try once the holder has gone: taken.
  hold_other();
  EXPECT_FALSE(OsLockMutexFor(handle, 50));
  free_other();
  EXPECT_TRUE(OsLockMutexFor(handle, 0)) << "a try after a given-up wait: " << OsLastError();
  OsUnlockMutex(handle);

  // Given up, then an unbounded wait: it ends only once the holder has gone.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    hold_other();
    EXPECT_FALSE(OsLockMutexFor(handle, 20));
    std::atomic<bool> taken{false}, held_alone{true};
    std::thread waiter([&] {
      OsLockMutex(handle);
      taken = true;
      // The other handle may not hold it now (2: it holds it and has not
      // been asked to let it go).
      held_alone = other_state.load() != 2;
      OsUnlockMutex(handle);
    });
    if (round == 0) {
      SleepMs(kBlockedMs);
      EXPECT_FALSE(taken.load()) << "the unbounded wait took a mutex another handle holds";
    }
    free_other();
    waiter.join();
    EXPECT_TRUE(taken.load());
    EXPECT_TRUE(held_alone.load());
  }
  other_state = 9;
  holder.join();
  OsCloseMutex(handle);
  OsCloseMutex(other);
}

TEST_F(PlatformContract, MutexOfAKilledHolderIsTaken) {
  const std::string mutex_name = Name(kTestMutex, "mutex");
  const std::string board_name = Name(kTestSection, "board");
  Board* board = OpenBoard(board_name);
  ASSERT_NE(board, nullptr);
  TestChild* holder = Spawn({"hold-mutex", mutex_name, board_name, "0", "-1"});
  ASSERT_NE(holder, nullptr);
  ASSERT_TRUE(AwaitFlag(board, 0, kStarted));
  Kill(holder);

  TestChild* taker = Spawn({"hold-mutex", mutex_name, board_name, "1", "0"});
  ASSERT_NE(taker, nullptr);
  ASSERT_TRUE(AwaitFlag(board, 1, kDone));
  EXPECT_EQ(Wait(taker), 0);
}

// A script per case. S: set the event; R: reset it; W: a new waiter returns
// at once; B: a new waiter stays blocked until the event is set, which the
// step then does.
struct EventCase {
  const char* what;
  const char* script;
};
const EventCase kEventCases[] = {
    {"a fresh event is not signalled", "B"},
    {"a set before the wait is kept for it", "SW"},
    {"a wait consumes the signal", "SWB"},
    {"two sets leave one signal", "SSWB"},
    {"a reset clears the signal", "SRB"},
    {"a reset without a signal changes nothing", "RSW"},
    {"a set after a reset signals again", "SRSW"},
};

TEST_F(PlatformContract, EventHoldsOneSignalForOneWait) {
  const std::string board_name = Name(kTestSection, "board");
  Board* board = OpenBoard(board_name);
  ASSERT_NE(board, nullptr);
  int case_number = 0;
  for (const EventCase& event_case : kEventCases) {
    SCOPED_TRACE(event_case.what);
    const std::string event_name = Name(kTestEvent, "event" + std::to_string(case_number++));
    EventHandle event = OsOpenEvent(event_name.c_str());
    ASSERT_NE(event, nullptr);
    int slot = 0;
    for (const char* step = event_case.script; *step != '\0'; ++step) {
      if (*step == 'S') OsSetEvent(event);
      if (*step == 'R') OsResetEvent(event);
      if (*step != 'W' && *step != 'B') continue;
      board->flag[slot] = kIdle;
      TestChild* waiter = Spawn({"wait-event", event_name, board_name, std::to_string(slot)});
      ASSERT_NE(waiter, nullptr);
      if (*step == 'B') {
        ASSERT_TRUE(AwaitFlag(board, slot, kStarted));
        SleepMs(kBlockedMs);
        EXPECT_EQ(board->flag[slot].load(), kStarted) << "the waiter returned without a signal";
        OsSetEvent(event);
      }
      ASSERT_TRUE(AwaitFlag(board, slot, kDone)) << "the waiter did not return";
      EXPECT_EQ(Wait(waiter), 0);
      ++slot;
    }
  }
}

// The timed wait, by script. S: set; R: reset; T: a timed wait takes a
// signal; F: a timed wait runs out.
const EventCase kTimedEventCases[] = {
    {"a fresh event times out", "F"},
    {"a set before the wait is taken", "ST"},
    {"a timed wait consumes the signal", "STF"},
    {"two sets leave one signal", "SSTF"},
    {"a reset clears the signal", "SRF"},
    {"a time-out leaves no signal behind", "FSTF"},
};

TEST_F(PlatformContract, TimedEventWaitTakesOneSignalOrRunsOut) {
  int case_number = 0;
  for (const EventCase& event_case : kTimedEventCases) {
    SCOPED_TRACE(event_case.what);
    const std::string event_name = Name(kTestEvent, "timed" + std::to_string(case_number++));
    EventHandle event = OsOpenEvent(event_name.c_str());
    ASSERT_NE(event, nullptr);
    for (const char* step = event_case.script; *step != '\0'; ++step) {
      if (*step == 'S') OsSetEvent(event);
      if (*step == 'R') OsResetEvent(event);
      if (*step == 'T') {
        EXPECT_TRUE(OsWaitEventFor(event, uint32_t(kPatienceMs)));
      }
      if (*step == 'F') {
        EXPECT_FALSE(OsWaitEventFor(event, 50));
      }
    }
  }
}

TEST_F(PlatformContract, TimedEventWaitEndsWithASignalFromAnotherProcess) {
  const std::string event_name = Name(kTestEvent, "event");
  const std::string board_name = Name(kTestSection, "board");
  EventHandle event = OsOpenEvent(event_name.c_str());
  Board* board = OpenBoard(board_name);
  ASSERT_NE(event, nullptr);
  ASSERT_NE(board, nullptr);
  // Not at once: the wait lasts its time-out when nothing comes.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(OsWaitEventFor(event, 200));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
  // A wait far longer than the test ends at the other process's signal.
  TestChild* setter = Spawn({"set-event", event_name, board_name, "0"});
  ASSERT_NE(setter, nullptr);
  EXPECT_TRUE(OsWaitEventFor(event, 10 * uint32_t(kPatienceMs)));
  EXPECT_EQ(Wait(setter), 0);
  EXPECT_FALSE(OsWaitEventFor(event, 0));
}

TEST_F(PlatformContract, SectionIsSharedWithAnotherProcess) {
  const std::string section_name = Name(kTestSection, "section");
  uint8_t* view = static_cast<uint8_t*>(OsOpenSection(section_name.c_str(), kSectionSize));
  ASSERT_NE(view, nullptr);
  for (uint32_t i = 0; i < kSectionSize / 2; ++i) view[i] = PatternByte(i, 1);

  TestChild* child = Spawn({"share-section", section_name, std::to_string(kSectionSize)});
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(Wait(child), 0) << "1: the child saw other bytes; 2: it could not open the section";
  uint32_t wrong = 0;
  for (uint32_t i = kSectionSize / 2; i < kSectionSize; ++i) wrong += view[i] != PatternByte(i, 2);
  EXPECT_EQ(wrong, 0u) << "bytes of the child's half that did not arrive";
}

TEST_F(PlatformContract, SectionOfAnotherSizeIsRefused) {
  const std::string section_name = Name(kTestSection, "section");
  ASSERT_NE(OsOpenSection(section_name.c_str(), kSectionSize), nullptr);
  const struct {
    const char* what;
    uint32_t size;
  } cases[] = {
      {"a page smaller", kSectionSize - 4096},
      {"a page larger", kSectionSize + 4096},
      {"half the size", kSectionSize / 2},
      {"twice the size", kSectionSize * 2},
  };
  for (const auto& size_case : cases) {
    EXPECT_EQ(OsOpenSection(section_name.c_str(), size_case.size), nullptr) << size_case.what;
  }
  EXPECT_NE(OsOpenSection(section_name.c_str(), kSectionSize), nullptr);
}

// The pipe, read by a reader in this process, as a capture client would.


// Waits for a client on a thread of its own while this thread opens a reader.
// The reader may come first, so the wait may find it already connected.
// Should the reader fail, the waiting thread is left behind.
bool ConnectReader(PipeHandle pipe, const std::string& pipe_name, TestReader** reader) {
  auto result = std::make_shared<std::atomic<int>>(-1);
  std::thread server([pipe, result] { *result = OsWaitForClient(pipe); });
  *reader = OpenTestReader(pipe_name);
  if (*reader == nullptr) {
    server.detach();
    return false;
  }
  server.join();
  return result->load() != kOsClientWaitFailed;
}

TEST_F(PlatformContract, PipeAdmitsOneServer) {
  const std::string pipe_name = Name(kTestPipe, "pipe");
  PipeHandle pipe = OsCreatePipe(pipe_name.c_str());
  ASSERT_NE(pipe, kOsInvalidPipe);
  EXPECT_EQ(OsCreatePipe(pipe_name.c_str()), kOsInvalidPipe);

  // The refused second server left the first one as it was.
  TestReader* reader = nullptr;
  ASSERT_TRUE(ConnectReader(pipe, pipe_name, &reader));
  EXPECT_TRUE(Write(pipe, "still served"));
  EXPECT_EQ(ReadExactly(reader, 12), "still served");
  CloseTestReader(reader);

  // A server in another process holds its pipe until it dies.
  const std::string other_name = Name(kTestPipe, "other");
  const std::string board_name = Name(kTestSection, "board");
  Board* board = OpenBoard(board_name);
  ASSERT_NE(board, nullptr);
  TestChild* server = Spawn({"hold-pipe", other_name, board_name, "0"});
  ASSERT_NE(server, nullptr);
  ASSERT_TRUE(AwaitFlag(board, 0, kStarted));
  EXPECT_EQ(OsCreatePipe(other_name.c_str()), kOsInvalidPipe);
  Kill(server);
  EXPECT_NE(OsCreatePipe(other_name.c_str()), kOsInvalidPipe);
}

TEST_F(PlatformContract, PipeWaitLastsUntilAReaderComes) {
  const std::string pipe_name = Name(kTestPipe, "pipe");
  PipeHandle pipe = OsCreatePipe(pipe_name.c_str());
  ASSERT_NE(pipe, kOsInvalidPipe);
  auto result = std::make_shared<std::atomic<int>>(-1);
  std::thread server([pipe, result] { *result = OsWaitForClient(pipe); });
  SleepMs(kBlockedMs);
  EXPECT_EQ(result->load(), -1) << "the wait returned without a reader";

  TestReader* reader = OpenTestReader(pipe_name);
  if (reader == nullptr) server.detach();
  ASSERT_NE(reader, nullptr);
  server.join();
  EXPECT_EQ(result->load(), kOsClientConnected);
  EXPECT_TRUE(Write(pipe, "hello"));
  EXPECT_EQ(ReadExactly(reader, 5), "hello");
  CloseTestReader(reader);
}

TEST_F(PlatformContract, PipeReaderThatCameBeforeTheWaitIsConnected) {
  const std::string pipe_name = Name(kTestPipe, "pipe");
  PipeHandle pipe = OsCreatePipe(pipe_name.c_str());
  ASSERT_NE(pipe, kOsInvalidPipe);
  TestReader* reader = nullptr;
  std::thread client([&reader, pipe_name] { reader = OpenTestReader(pipe_name); });
  SleepMs(kBlockedMs);
  EXPECT_NE(OsWaitForClient(pipe), kOsClientWaitFailed);
  client.join();
  ASSERT_NE(reader, nullptr);
  EXPECT_TRUE(Write(pipe, "early"));
  EXPECT_EQ(ReadExactly(reader, 5), "early");

  // Waiting again while it stays connected keeps the same stream.
  EXPECT_EQ(OsWaitForClient(pipe), kOsClientAlreadyConnected);
  EXPECT_TRUE(Write(pipe, "still"));
  EXPECT_EQ(ReadExactly(reader, 5), "still");
  CloseTestReader(reader);
}

TEST_F(PlatformContract, PipeWritesArriveWholeAndInOrder) {
  const std::string pipe_name = Name(kTestPipe, "pipe");
  PipeHandle pipe = OsCreatePipe(pipe_name.c_str());
  ASSERT_NE(pipe, kOsInvalidPipe);
  TestReader* reader = nullptr;
  ASSERT_TRUE(ConnectReader(pipe, pipe_name, &reader));

  // Empty, tiny, a buffer's worth and far more than the pipe buffers.
  const uint32_t lengths[] = {0, 1, 65536, (1u << 20) + 7, 0, 3};
  std::string sent;
  for (uint32_t length : lengths) {
    for (uint32_t i = 0; i < length; ++i) sent.push_back(char(PatternByte(uint32_t(sent.size()), 5)));
  }
  // The same bytes twice: once a write per piece, once as one record of
  // all the pieces.
  std::string received;
  std::thread client([&received, reader, &sent] { received = ReadExactly(reader, 2 * sent.size()); });
  OsBytes pieces[sizeof lengths / sizeof lengths[0]];
  size_t offset = 0;
  for (size_t i = 0; i < sizeof lengths / sizeof lengths[0]; ++i) {
    EXPECT_TRUE(OsWritePipe(pipe, sent.data() + offset, lengths[i])) << "a write of " << lengths[i];
    pieces[i] = OsBytes{sent.data() + offset, lengths[i]};
    offset += lengths[i];
  }
  uint64_t written = 0;
  EXPECT_TRUE(OsWritePipePieces(pipe, pieces, int(sizeof lengths / sizeof lengths[0]), &written));
  client.join();
  EXPECT_EQ(written, sent.size());
  sent += sent;
  EXPECT_EQ(received.size(), sent.size());
  EXPECT_TRUE(received == sent) << "the bytes read differ from the bytes written";
  CloseTestReader(reader);
}

TEST_F(PlatformContract, PipeWriteFailsWithoutAClient) {
  const std::string pipe_name = Name(kTestPipe, "pipe");
  PipeHandle pipe = OsCreatePipe(pipe_name.c_str());
  ASSERT_NE(pipe, kOsInvalidPipe);
  EXPECT_FALSE(Write(pipe, "nobody")) << "before any client";

  TestReader* reader = nullptr;
  ASSERT_TRUE(ConnectReader(pipe, pipe_name, &reader));
  EXPECT_TRUE(OsDropClient(pipe));
  EXPECT_FALSE(Write(pipe, "nobody")) << "after the client was dropped";
  CloseTestReader(reader);
}

TEST_F(PlatformContract, PipeWriteAfterTheReaderLeftFails) {
  const std::string pipe_name = Name(kTestPipe, "pipe");
  PipeHandle pipe = OsCreatePipe(pipe_name.c_str());
  ASSERT_NE(pipe, kOsInvalidPipe);
  TestReader* reader = nullptr;
  ASSERT_TRUE(ConnectReader(pipe, pipe_name, &reader));
  EXPECT_TRUE(Write(pipe, "abc"));
  EXPECT_EQ(ReadExactly(reader, 3), "abc");
  CloseTestReader(reader);

  EXPECT_FALSE(Write(pipe, "gone"));
  EXPECT_EQ(OsLastError(), BrokenPipeError());
  const OsBytes pieces[2] = {{"still", 5}, {"gone", 4}};
  uint64_t written = 99;
  EXPECT_FALSE(OsWritePipePieces(pipe, pieces, 2, &written));
  EXPECT_EQ(OsLastError(), BrokenPipeError());
  EXPECT_EQ(written, 0u);
}

// The look at a connected client, which sends it nothing.
TEST_F(PlatformContract, PipeTellsWhetherItsClientHasLeftWithoutWriting) {
  const struct {
    const char* what;
    bool bytes_left_unread;
  } cases[] = {
      {"the reader had read everything", false},
      {"the reader left bytes unread", true},
  };
  int case_number = 0;
  for (const auto& probe_case : cases) {
    SCOPED_TRACE(probe_case.what);
    const std::string pipe_name = Name(kTestPipe, "probe" + std::to_string(case_number++));
    PipeHandle pipe = OsCreatePipe(pipe_name.c_str());
    ASSERT_NE(pipe, kOsInvalidPipe);
    TestReader* reader = nullptr;
    ASSERT_TRUE(ConnectReader(pipe, pipe_name, &reader));
    EXPECT_FALSE(OsIsClientGone(pipe)) << "before anything was sent";
    EXPECT_TRUE(Write(pipe, "first"));
    EXPECT_FALSE(OsIsClientGone(pipe)) << "with bytes in the pipe";
    EXPECT_EQ(ReadExactly(reader, 5), "first");
    // Looking sent nothing: the next bytes the reader gets are the next written.
    EXPECT_FALSE(OsIsClientGone(pipe));
    EXPECT_TRUE(Write(pipe, "next"));
    EXPECT_EQ(ReadExactly(reader, 4), "next");
    if (probe_case.bytes_left_unread) {
      EXPECT_TRUE(Write(pipe, "unread"));
    }
    CloseTestReader(reader);

    EXPECT_TRUE(OsIsClientGone(pipe));
    EXPECT_EQ(OsLastError(), BrokenPipeError()) << "the code a write would give";
    EXPECT_TRUE(OsIsClientGone(pipe)) << "asked again";
    EXPECT_FALSE(Write(pipe, "gone"));
    EXPECT_EQ(OsLastError(), BrokenPipeError());
  }
}

TEST_F(PlatformContract, PipeClientAfterADropStartsClean) {
  const struct {
    const char* what;
    bool old_reader_stays;
  } cases[] = {
      {"the old reader still has the pipe open", true},
      {"the old reader left with bytes unread", false},
  };
  int case_number = 0;
  for (const auto& drop_case : cases) {
    SCOPED_TRACE(drop_case.what);
    const std::string pipe_name = Name(kTestPipe, "pipe" + std::to_string(case_number++));
    PipeHandle pipe = OsCreatePipe(pipe_name.c_str());
    ASSERT_NE(pipe, kOsInvalidPipe);
    TestReader* old_reader = nullptr;
    ASSERT_TRUE(ConnectReader(pipe, pipe_name, &old_reader));
    EXPECT_TRUE(Write(pipe, "old stream"));
    if (!drop_case.old_reader_stays) CloseTestReader(old_reader);
    EXPECT_TRUE(OsDropClient(pipe));

    TestReader* new_reader = nullptr;
    ASSERT_TRUE(ConnectReader(pipe, pipe_name, &new_reader));
    EXPECT_TRUE(Write(pipe, "new stream"));
    EXPECT_EQ(ReadExactly(new_reader, 10), "new stream");
    // With the new client dropped too, no stream has a writer any more.
    EXPECT_TRUE(OsDropClient(pipe));
    if (drop_case.old_reader_stays) {
      EXPECT_EQ(ReadToEnd(old_reader).find("new"), std::string::npos);
      CloseTestReader(old_reader);
    }
    CloseTestReader(new_reader);
  }
}

TEST_F(PlatformContract, InvalidPipeRefusesEverything) {
  EXPECT_EQ(OsWaitForClient(kOsInvalidPipe), kOsClientWaitFailed);
  EXPECT_FALSE(OsDropClient(kOsInvalidPipe));
  EXPECT_FALSE(OsWritePipe(kOsInvalidPipe, "x", 1));
  EXPECT_FALSE(OsWritePipe(kOsInvalidPipe, "", 0));
  EXPECT_TRUE(OsIsClientGone(kOsInvalidPipe));
}

TEST(PlatformClock, CalendarSecondsCountFrom1970) {
  const int64_t expected = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  EXPECT_NEAR(double(OsCalendarSeconds()), double(expected), 5.0);
}

}  // namespace
