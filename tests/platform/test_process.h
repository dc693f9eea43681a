// What the platform tests need of the operating system beyond the platform
// layer: child processes (support/child_process.h), a capture client's end of
// the pipe, and removal of the named objects a test made. One implementation
// per system: process_posix.cpp and process_win32.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/child_process.h"

// The first argument that makes a test program run as a child: the program's
// main hands the remaining arguments to its RunChildRole.
constexpr char kChildRoleFlag[] = "--platform-test-child";
int RunChildRole(int argc, char** argv);

// The children are support/child_process.h's, started as this program again.
using TestChild = Child;

// Starts this test program again with kChildRoleFlag followed by `arguments`;
// its output joins ours. Null on failure.
inline TestChild* SpawnChild(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = {OwnProgramPath(), kChildRoleFlag};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  TestChild* child = new TestChild();
  if (StartChild(child, argv)) return child;
  delete child;
  return nullptr;
}
// Waits for the child to end and frees it: its exit status, or -1 if it did
// not exit by itself.
inline int WaitChild(TestChild* child) {
  WaitExit(child, -1);
  const int status = ExitStatus(child);
  delete child;
  return status;
}
// Ends the child at once, waits for it and frees it.
inline void KillChild(TestChild* child) {
  Kill(child);
  delete child;
}

long TestProcessId();

// A pipe name private to this process: "/tmp/brellowin-test-<pid>-<tag>" on
// POSIX, "\\.\pipe\brellowin-test-<pid>-<tag>" on Windows.
std::string TestPipeName(const char* tag);

enum TestObjectKind { kTestMutex, kTestEvent, kTestSection, kTestPipe };
// Removes what stays behind a process under `name` (POSIX); nothing on Windows,
// where named objects end with their last handle.
void RemoveTestObject(TestObjectKind kind, const std::string& name);

struct TestReader;

// Opens the pipe for reading as a capture client does. Blocks until the
// connection stands: on POSIX until the server opens its end, on Windows
// until a server instance is free (retrying while there is none or it is
// busy, for some seconds at most). Null on failure.
TestReader* OpenTestReader(const std::string& pipe_name);
// Reads what is there, up to `length` bytes, blocking until there is some:
// the count, 0 at the end of the stream, -1 on error.
long ReadSome(TestReader* reader, void* buffer, uint32_t length);
// Closes the reader and frees it.
void CloseTestReader(TestReader* reader);

// The code OsLastError gives for a write whose reader has left:
// EPIPE on POSIX, ERROR_NO_DATA (232) on Windows.
long BrokenPipeError();

// Built on the calls above, for both platforms.

// Reads until `length` bytes came or the stream ended.
std::string ReadExactly(TestReader* reader, size_t length);
// Reads until the stream ends.
std::string ReadToEnd(TestReader* reader);
// Writes all of `bytes` to the pipe's client.
bool Write(PipeHandle pipe, const std::string& bytes);
