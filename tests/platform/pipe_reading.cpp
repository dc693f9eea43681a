// Pipe reading and writing helpers of the platform tests, on top of the
// per-system reader in process_<system>.cpp.
#include "platform/test_process.h"

std::string ReadExactly(TestReader* reader, size_t length) {
  std::string bytes(length, '\0');
  size_t got = 0;
  while (got < length) {
    const long count = ReadSome(reader, &bytes[got], uint32_t(length - got));
    if (count <= 0) break;
    got += size_t(count);
  }
  bytes.resize(got);
  return bytes;
}

std::string ReadToEnd(TestReader* reader) {
  std::string bytes;
  char buffer[4096];
  long count;
  while ((count = ReadSome(reader, buffer, sizeof buffer)) > 0) bytes.append(buffer, size_t(count));
  return bytes;
}

bool Write(PipeHandle pipe, const std::string& bytes) {
  return OsWritePipe(pipe, bytes.data(), uint32_t(bytes.size()));
}
