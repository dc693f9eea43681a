// Windows only: what a byte-mode client of the message pipe reads (an empty
// piece must not reach it as a zero-length message, which a reader takes
// for a successful read of nothing, and many readers for the end of the
// stream), and whom the pipe lets in.
#include <gtest/gtest.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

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

// The user SID of this process's token, as text.
std::string ThisUser() {
  HANDLE token = NULL;
  if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) == 0) return "";
  union {
    TOKEN_USER user;
    BYTE bytes[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  } buffer;
  DWORD length = 0;
  std::string text;
  char* sid = NULL;
  if (GetTokenInformation(token, TokenUser, &buffer, sizeof buffer, &length) != 0 &&
      ConvertSidToStringSidA(buffer.user.User.Sid, &sid) != 0) {
    text = sid;
    LocalFree(sid);
  }
  CloseHandle(token);
  return text;
}

std::string SidText(PSID sid) {
  char* text = NULL;
  if (sid == NULL || ConvertSidToStringSidA(sid, &text) == 0) return "(none)";
  std::string copy = text;
  LocalFree(text);
  return copy;
}

// Named pipes are machine-wide: with default security any user could open
// the relay's pipe and read the capture. Its owner and its DACL, as a client
// reads them (Wine keeps them; that it enforces them for another user is
// not shown here, Wine has only the one).
TEST(Win32Pipe, OnlyItsUserAndTheSystemMayOpenIt) {
  const std::string name = TestPipeName("security");
  PipeHandle pipe = OsCreatePipe(name.c_str());
  ASSERT_NE(pipe, kOsInvalidPipe);
  HANDLE client = OpenClientEnd(name);
  ASSERT_NE(client, INVALID_HANDLE_VALUE);
  PSID owner = NULL;
  PACL dacl = NULL;
  PSECURITY_DESCRIPTOR security = NULL;
  ASSERT_EQ(GetSecurityInfo(client, SE_KERNEL_OBJECT,
                            OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, NULL,
                            &dacl, NULL, &security),
            DWORD(ERROR_SUCCESS));
  const std::string user = ThisUser();
  ASSERT_FALSE(user.empty());
  EXPECT_EQ(SidText(owner), user);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_NE(GetSecurityDescriptorControl(security, &control, &revision), 0);
  EXPECT_NE(control & SE_DACL_PRESENT, 0) << "no DACL: everybody may open the pipe";
  EXPECT_NE(control & SE_DACL_PROTECTED, 0) << "the DACL inherits entries";
  std::string allowed;
  for (DWORD i = 0; dacl != NULL && i < dacl->AceCount; ++i) {
    ACE_HEADER* ace = NULL;
    ASSERT_NE(GetAce(dacl, i, reinterpret_cast<void**>(&ace)), 0);
    ASSERT_EQ(ace->AceType, ACCESS_ALLOWED_ACE_TYPE) << "entry " << i;
    const ACCESS_ALLOWED_ACE* entry = reinterpret_cast<const ACCESS_ALLOWED_ACE*>(ace);
    allowed += SidText(PSID(&entry->SidStart)) + " ";
  }
  EXPECT_EQ(allowed, user + " S-1-5-18 ");  // the user, then the system
  LocalFree(security);
  CloseHandle(client);
}

}  // namespace
