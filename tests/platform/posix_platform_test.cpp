// POSIX-only behaviour of the platform layer: blocking calls that a signal
// interrupts go on waiting (or finish their writes), refusals carry their
// cause in errno, and named objects that others may open are refused.
#include <gtest/gtest.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/test_process.h"

namespace {

std::atomic<int> signals_caught{0};

void CountSignal(int) { ++signals_caught; }

// A handler without SA_RESTART, so that a blocked system call returns EINTR
// (or a partial count) rather than being resumed by the kernel.
void CatchInterrupts() {
  struct sigaction action = {};
  action.sa_handler = CountSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  ASSERT_EQ(sigaction(SIGUSR1, &action, nullptr), 0);
}

// Interrupts `thread` a few times while it should be blocked.
void Interrupt(std::thread& thread) {
  const int before = signals_caught;
  for (int i = 0; i < 5; ++i) {
    SleepMs(60);
    pthread_kill(thread.native_handle(), SIGUSR1);
  }
  SleepMs(60);
  EXPECT_GT(signals_caught.load(), before);
}

std::string ObjectName(const char* tag) {
  return "BRELLOWIN_TEST_" + std::to_string(TestProcessId()) + "_" + tag;
}

// A pipe at `path` with a reader connected to it.
void ConnectTestPipe(const std::string& path, PipeHandle* pipe, TestReader** reader) {
  *pipe = OsCreatePipe(path.c_str());
  ASSERT_NE(*pipe, kOsInvalidPipe);
  std::thread opener([&] { *reader = OpenTestReader(path); });
  ASSERT_EQ(OsWaitForClient(*pipe), kOsClientConnected);
  opener.join();
  ASSERT_NE(*reader, nullptr);
}

TEST(PosixInterrupts, MutexLockGoesOnWaiting) {
  CatchInterrupts();
  const std::string name = ObjectName("mutex");
  // Two handles of one name exclude each other, even in one process.
  MutexHandle holder = OsOpenMutex(name.c_str());
  MutexHandle waiter = OsOpenMutex(name.c_str());
  ASSERT_NE(holder, nullptr);
  ASSERT_NE(waiter, nullptr);
  OsLockMutex(holder);
  std::atomic<bool> released{false}, released_before_lock{false}, locked{false};
  std::thread thread([&] {
    OsLockMutex(waiter);
    released_before_lock = released.load();
    locked = true;
    OsUnlockMutex(waiter);
  });
  Interrupt(thread);
  EXPECT_FALSE(locked.load());
  released = true;
  OsUnlockMutex(holder);
  thread.join();
  EXPECT_TRUE(released_before_lock.load());
  RemoveTestObject(kTestMutex, name);
}

TEST(PosixInterrupts, EventWaitGoesOnWaiting) {
  CatchInterrupts();
  const std::string name = ObjectName("event");
  EventHandle event = OsOpenEvent(name.c_str());
  ASSERT_NE(event, nullptr);
  std::atomic<bool> woke{false};
  std::thread thread([&] {
    // Far longer than the test: only the signal ends it.
    if (OsWaitEventFor(event, 120000)) woke = true;
  });
  Interrupt(thread);
  EXPECT_FALSE(woke.load());
  OsSetEvent(event);
  thread.join();
  EXPECT_TRUE(woke.load());
  RemoveTestObject(kTestEvent, name);
}

TEST(PosixInterrupts, ClientWaitGoesOnWaiting) {
  CatchInterrupts();
  const std::string path = TestPipeName("wait");
  PipeHandle pipe = OsCreatePipe(path.c_str());
  ASSERT_NE(pipe, kOsInvalidPipe);
  std::atomic<int> result{-1};
  std::thread thread([&] { result = OsWaitForClient(pipe); });
  Interrupt(thread);
  if (result.load() != -1) {
    thread.join();
    FAIL() << "the wait returned without a reader";
  }
  TestReader* reader = OpenTestReader(path);
  if (reader == nullptr) thread.detach();
  ASSERT_NE(reader, nullptr);
  thread.join();
  EXPECT_EQ(result.load(), kOsClientConnected);
  CloseTestReader(reader);
  RemoveTestObject(kTestPipe, path);
}

TEST(PosixInterrupts, InterruptedWriteIsCompleted) {
  CatchInterrupts();
  const std::string path = TestPipeName("write");
  PipeHandle pipe = nullptr;
  TestReader* reader = nullptr;
  ASSERT_NO_FATAL_FAILURE(ConnectTestPipe(path, &pipe, &reader));

  // Far more than the pipe holds, so the write blocks until we read.
  std::string sent(4u << 20, '\0');
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = char(i * 131 + i / 65536);
  std::atomic<bool> written{false};
  std::thread writer([&] { written = OsWritePipe(pipe, sent.data(), uint32_t(sent.size())); });
  Interrupt(writer);
  std::string received(sent.size(), '\0');
  size_t got = 0;
  std::thread client([&] {
    long count;
    while (got < received.size() &&
           (count = ReadSome(reader, &received[got], uint32_t(received.size() - got))) > 0) {
      got += size_t(count);
    }
  });
  writer.join();
  // Dropped, the client reads to the end of what the write sent.
  EXPECT_TRUE(OsDropClient(pipe));
  client.join();
  EXPECT_TRUE(written.load());
  EXPECT_EQ(got, sent.size());
  EXPECT_TRUE(received == sent) << "the bytes read differ from the bytes written";
  CloseTestReader(reader);
  RemoveTestObject(kTestPipe, path);
}

// More pieces than one gathered write takes, and far more bytes than the
// pipe holds; the reader leaves half-way. The count says how many bytes
// reached the pipe: at least what the reader read, at most that plus what
// the pipe held, and the bytes read are the stream's first ones.
TEST(PosixGatheredWrite, ReaderLeavingHalfWayIsCountedToTheByte) {
  const std::string path = TestPipeName("gathered");
  PipeHandle pipe = nullptr;
  TestReader* reader = nullptr;
  ASSERT_NO_FATAL_FAILURE(ConnectTestPipe(path, &pipe, &reader));

  const int kPieces = 3000;  // about three gathered writes' worth
  const uint32_t kPieceBytes = 1001;
  std::string sent(size_t(kPieces) * kPieceBytes, '\0');
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = char(i * 131 + i / 65536);
  std::vector<OsBytes> pieces;
  for (int i = 0; i < kPieces; ++i) {
    pieces.push_back(OsBytes{&sent[size_t(i) * kPieceBytes], kPieceBytes});
  }

  const size_t kReadBefore = sent.size() / 2 + 17;
  std::string received(kReadBefore, '\0');
  std::thread client([&] {
    size_t got = 0;
    long count;
    while (got < kReadBefore &&
           (count = ReadSome(reader, &received[got], uint32_t(kReadBefore - got))) > 0) {
      got += size_t(count);
    }
    received.resize(got);
    CloseTestReader(reader);
  });
  uint64_t written = 0;
  EXPECT_FALSE(OsWritePipePieces(pipe, pieces.data(), kPieces, &written));
  client.join();
  EXPECT_EQ(received.size(), kReadBefore);
  EXPECT_TRUE(received == sent.substr(0, kReadBefore)) << "not the stream's first bytes";
  EXPECT_GE(written, kReadBefore);
  EXPECT_LE(written, kReadBefore + (1u << 20));
  EXPECT_LT(written, sent.size());
  RemoveTestObject(kTestPipe, path);
}

// A gathered write that signals stop again and again inside one long piece
// must resume each time where the last one stopped: the reader, taking a
// pipe's worth at a time, gets every byte once and in order.
TEST(PosixInterrupts, GatheredWriteStoppedManyTimesInsideOnePieceIsCompleted) {
  CatchInterrupts();
  const std::string path = TestPipeName("pieces");
  PipeHandle pipe = OsCreatePipe(path.c_str());
  ASSERT_NE(pipe, kOsInvalidPipe);
  TestReader* reader = nullptr;
  std::thread opener([&] { reader = OpenTestReader(path); });
  ASSERT_EQ(OsWaitForClient(pipe), kOsClientConnected);
  opener.join();
  ASSERT_NE(reader, nullptr);

  const uint32_t lengths[] = {16, 4u << 20, 3};
  std::string sent;
  for (uint32_t length : lengths) {
    for (uint32_t i = 0; i < length; ++i) {
      sent.push_back(char(sent.size() * 131 + sent.size() / 65521));
    }
  }
  const OsBytes pieces[] = {{sent.data(), lengths[0]},
                            {sent.data() + lengths[0], lengths[1]},
                            {sent.data() + lengths[0] + lengths[1], lengths[2]}};
  std::atomic<bool> written{false};
  std::thread writer([&] { written = OsWritePipePieces(pipe, pieces, 3); });
  // Each round frees room in the pipe, lets the writer fill it again, and
  // interrupts it while it waits: the write returns having done part of the
  // long piece, many times over.
  const int caught_before = signals_caught;
  std::string received;
  for (int round = 0; round < 40; ++round) {
    received += ReadExactly(reader, 65536);
    SleepMs(5);
    pthread_kill(writer.native_handle(), SIGUSR1);
    SleepMs(2);
  }
  EXPECT_GE(signals_caught - caught_before, 2);
  received += ReadExactly(reader, sent.size() - received.size());
  // A writer with more to send than it was given fails now, not never.
  CloseTestReader(reader);
  writer.join();
  EXPECT_TRUE(written.load());
  EXPECT_EQ(received.size(), sent.size());
  EXPECT_TRUE(received == sent) << "the bytes read differ from the bytes written";
  RemoveTestObject(kTestPipe, path);
}

TEST(PosixSection, OtherSizeIsRefusedWithEinval) {
  const std::string name = ObjectName("section");
  const uint32_t size = 3 * 4096;
  ASSERT_NE(OsOpenSection(name.c_str(), size), nullptr);
  for (uint32_t other : {size - 1, size + 1}) {
    EXPECT_EQ(OsOpenSection(name.c_str(), other), nullptr) << other;
    EXPECT_EQ(OsLastError(), EINVAL) << other;
  }
  RemoveTestObject(kTestSection, name);
}

// An object of this user that others may open is refused, named with its
// owner and mode, by an open and by a look alike; made private again, it is
// taken. (Another user's objects: tests/faults/surroundings_test.cpp, as
// root.)
TEST(PosixObjects, AnObjectOthersMayOpenIsRefused) {
  const std::string name = ObjectName("open_to_others");
  const struct passwd* account = getpwuid(geteuid());
  ASSERT_NE(account, nullptr);
  const std::string owner =
      "uid " + std::to_string(geteuid()) + " (" + account->pw_name + ")";
  const struct {
    OsObjectKind kind;
    TestObjectKind test_kind;
    const char* file_prefix;
    std::function<bool()> open;  // opens and closes again; false when refused, with the error
  } kinds[] = {
      {kOsMutexObject, kTestMutex, "",
       [&] {
         MutexHandle mutex = OsOpenMutex(name.c_str());
         if (mutex != nullptr) OsCloseMutex(mutex);
         return mutex != nullptr;
       }},
      {kOsEventObject, kTestEvent, "sem.",
       [&] {
         EventHandle event = OsOpenEvent(name.c_str());
         if (event != nullptr) OsCloseEvent(event);
         return event != nullptr;
       }},
      {kOsSectionObject, kTestSection, "",
       [&] {
         void* view = OsOpenSection(name.c_str(), 4096);
         if (view != nullptr) OsCloseSection(view, 4096);
         return view != nullptr;
       }},
  };
  for (const auto& kind : kinds) {
    const std::string file = "/dev/shm/" + std::string(kind.file_prefix) + name;
    SCOPED_TRACE(file);
    ASSERT_TRUE(kind.open()) << OsLastError();
    EXPECT_EQ(OsRefusedObject(), nullptr);
    for (mode_t mode : {0666, 0604, 0620}) {
      ASSERT_EQ(chmod(file.c_str(), mode), 0);
      char mode_text[8];
      std::snprintf(mode_text, sizeof mode_text, "0%03o", unsigned(mode));
      const std::string refusal = file + " is owned by " + owner + ", mode " + mode_text;
      EXPECT_FALSE(kind.open());
      EXPECT_EQ(OsLastError(), EPERM);
      EXPECT_EQ(OsLastError(), kOsObjectRefused);
      ASSERT_NE(OsRefusedObject(), nullptr);
      EXPECT_EQ(OsRefusedObject(), refusal);
      EXPECT_TRUE(OsIsObjectRefused(kind.kind, name.c_str()));
      ASSERT_NE(OsRefusedObject(), nullptr);
      EXPECT_EQ(OsRefusedObject(), refusal);
    }
    ASSERT_EQ(chmod(file.c_str(), 0600), 0);
    EXPECT_FALSE(OsIsObjectRefused(kind.kind, name.c_str()));
    EXPECT_EQ(OsRefusedObject(), nullptr);
    EXPECT_TRUE(kind.open()) << OsLastError();
    RemoveTestObject(kind.test_kind, name);
    EXPECT_FALSE(OsIsObjectRefused(kind.kind, name.c_str())) << "an absent object is no refusal";
  }
}

}  // namespace
