// Windows only: what a byte-mode client of the message pipe reads. An empty
// piece must not reach it as a zero-length message, which a reader takes
// for a successful read of nothing, and many readers for the end of the
// stream.
#include <gtest/gtest.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>
#include <thread>

#include "platform/platform.h"
#include "platform/test_process.h"

namespace {

// The client's end, opened as a capture client does (retried while the
// server is not there yet or busy, some seconds at most).
HANDLE OpenClientEnd(const std::string& name) {
  for (int tries = 0; tries < 2000; ++tries) {
    HANDLE pipe = CreateFileA(name.c_str(), GENERIC_READ, 0, NULL, OPEN_EXISTING, 0, NULL);
    if (pipe != INVALID_HANDLE_VALUE) return pipe;
    const DWORD error = GetLastError();
    if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PIPE_BUSY) return INVALID_HANDLE_VALUE;
    Sleep(5);
  }
  return INVALID_HANDLE_VALUE;
}

TEST(Win32Pipe, EmptyPiecesReachNoReader) {
  const std::string name = TestPipeName("empty");
  PipeHandle pipe = OsCreatePipe(name.c_str());
  ASSERT_NE(pipe, kOsInvalidPipe);
  HANDLE client = INVALID_HANDLE_VALUE;
  std::thread opener([&] { client = OpenClientEnd(name); });
  const OsClientWait waited = OsWaitForClient(pipe);
  opener.join();
  ASSERT_NE(client, INVALID_HANDLE_VALUE);
  ASSERT_NE(waited, kOsClientWaitFailed);

  // The reader waits in its read while each write comes (the waits only
  // give the empty piece its chance to show): an empty record, a record
  // ending in an empty piece, and one byte.
  std::string received;
  int empty_reads = 0;
  std::thread reader([&] {
    while (received.size() < 3) {
      char buffer[16];
      DWORD count = 0;
      const BOOL read = ReadFile(client, buffer, sizeof buffer, &count, NULL);
      if (!read && GetLastError() != ERROR_MORE_DATA) break;
      if (count == 0) ++empty_reads;
      received.append(buffer, count);
    }
  });
  const OsBytes empty[] = {{"", 0}};
  const OsBytes ending_empty[] = {{"ab", 2}, {"", 0}};
  SleepMs(200);
  EXPECT_TRUE(OsWritePipePieces(pipe, empty, 1));
  SleepMs(200);
  EXPECT_TRUE(OsWritePipePieces(pipe, ending_empty, 2));
  SleepMs(200);
  EXPECT_TRUE(OsWritePipe(pipe, "c", 1));
  reader.join();
  EXPECT_EQ(received, "abc");
  EXPECT_EQ(empty_reads, 0) << "a zero-length message reached the reader";
  CloseHandle(client);
}

}  // namespace
