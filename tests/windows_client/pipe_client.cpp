// A stand-in capture client for tests of the Windows build: opens a named
// pipe as a reader, the way Wireshark does, and copies everything it reads
// into a file that tools on the host (tshark, capinfos) can check.
//
//   pipe_client PIPE OUTPUT [--max-bytes N] [--max-seconds S] [--connect-seconds S]
//               [--one-shot]
//
// Waits up to --connect-seconds (default 30) for the pipe to exist and be
// free, prints "connected after <ms> ms" on standard output once it is
// open, then reads until the server breaks the pipe, N bytes have arrived or
// S seconds have passed since the start, whichever comes first; a server
// that drops it before sending anything is connected to again. With
// --one-shot it tries as a capture client such as Wireshark does, once: one
// open, and while the only instance is busy one wait for it (up to
// --connect-seconds) and one more open; a drop ends it. A Unix path such as
// /tmp/out.pcap works as OUTPUT under Wine. Exit status 0 when the pipe was
// read to one of those ends, 1 on any other failure, 2 on bad usage.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct Options {
  const char* pipe_name;
  const char* output_path;
  unsigned long long max_bytes;  // 0: no limit
  DWORD max_ms;                  // INFINITE: no limit
  DWORD connect_ms;
  bool one_shot;
};

const DWORD kReadChunk = 65536;

int Usage() {
  std::fprintf(stderr,
               "usage: pipe_client PIPE OUTPUT [--max-bytes N] [--max-seconds S]"
               " [--connect-seconds S] [--one-shot]\n");
  return 2;
}

bool ParseCount(const char* text, unsigned long long* value) {
  char* end = nullptr;
  *value = std::strtoull(text, &end, 10);
  return end != text && *end == '\0';
}

bool ParseSeconds(const char* text, DWORD* ms) {
  unsigned long long seconds = 0;
  if (!ParseCount(text, &seconds) || seconds == 0 || seconds > 86400) return false;
  *ms = static_cast<DWORD>(seconds * 1000);
  return true;
}

bool ParseOptions(int argc, char** argv, Options* options) {
  if (argc < 3) return false;
  options->pipe_name = argv[1];
  options->output_path = argv[2];
  options->max_bytes = 0;
  options->max_ms = INFINITE;
  options->connect_ms = 30000;
  options->one_shot = false;
  for (int i = 3; i < argc; i += 2) {
    if (std::strcmp(argv[i], "--one-shot") == 0) {
      options->one_shot = true;
      --i;
      continue;
    }
    if (i + 1 >= argc) return false;
    const char* value = argv[i + 1];
    if (std::strcmp(argv[i], "--max-bytes") == 0) {
      if (!ParseCount(value, &options->max_bytes)) return false;
    } else if (std::strcmp(argv[i], "--max-seconds") == 0) {
      if (!ParseSeconds(value, &options->max_ms)) return false;
    } else if (std::strcmp(argv[i], "--connect-seconds") == 0) {
      if (!ParseSeconds(value, &options->connect_ms)) return false;
    } else {
      return false;
    }
  }
  return true;
}

// Milliseconds left of `limit_ms` counted from `start_ms`; INFINITE stays.
DWORD Remaining(ULONGLONG start_ms, DWORD limit_ms) {
  if (limit_ms == INFINITE) return INFINITE;
  const ULONGLONG elapsed = GetTickCount64() - start_ms;
  return elapsed >= limit_ms ? 0 : static_cast<DWORD>(limit_ms - elapsed);
}

// Opens the client end, retrying while the server has not created the pipe
// yet or another client still holds its only instance.
HANDLE OpenPipe(const Options& options, ULONGLONG start_ms) {
  const DWORD limit_ms = options.connect_ms < options.max_ms ? options.connect_ms
                                                             : options.max_ms;
  for (;;) {
    HANDLE pipe = CreateFileA(options.pipe_name, GENERIC_READ, 0, NULL, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, NULL);
    if (pipe != INVALID_HANDLE_VALUE) return pipe;
    const DWORD error = GetLastError();
    const DWORD left = Remaining(start_ms, limit_ms);
    if (options.one_shot && error == ERROR_PIPE_BUSY && left > 0) {
      if (WaitNamedPipeA(options.pipe_name, left) != 0) {
        pipe = CreateFileA(options.pipe_name, GENERIC_READ, 0, NULL, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, NULL);
        if (pipe != INVALID_HANDLE_VALUE) return pipe;
      }
      std::fprintf(stderr, "pipe_client: cannot open %s, busy [err: %lu]\n", options.pipe_name,
                   GetLastError());
      return INVALID_HANDLE_VALUE;
    }
    if (options.one_shot || left == 0 ||
        (error != ERROR_FILE_NOT_FOUND && error != ERROR_PIPE_BUSY)) {
      std::fprintf(stderr, "pipe_client: cannot open %s [err: %lu]\n", options.pipe_name,
                   error);
      return INVALID_HANDLE_VALUE;
    }
    if (error == ERROR_PIPE_BUSY) {
      // Returns early once the instance is free; a failure just means retry.
      (void)WaitNamedPipeA(options.pipe_name, left < 1000 ? left : 1000);
    } else {
      Sleep(left < 50 ? left : 50);
    }
  }
}

bool WriteAll(HANDLE file, const char* bytes, DWORD length) {
  while (length > 0) {
    DWORD written = 0;
    if (WriteFile(file, bytes, length, &written, NULL) == 0) return false;
    bytes += written;
    length -= written;
  }
  return true;
}

enum ReadEnd { kReadData, kReadPipeClosed, kReadTimedOut, kReadFailed };

// The end of the stream that a failed read with `error` means.
ReadEnd ReadEndFor(DWORD error) {
  if (error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED) return kReadPipeClosed;
  std::fprintf(stderr, "pipe_client: read failed [err: %lu]\n", error);
  return kReadFailed;
}

// One read of at most `capacity` bytes that gives up when `wait_ms` passes;
// bytes that arrived before the cancellation took effect still count.
ReadEnd ReadSome(HANDLE pipe, HANDLE done, char* buffer, DWORD capacity, DWORD wait_ms,
                 DWORD* count) {
  OVERLAPPED overlapped;
  std::memset(&overlapped, 0, sizeof overlapped);
  overlapped.hEvent = done;
  *count = 0;
  bool timed_out = false;
  if (ReadFile(pipe, buffer, capacity, NULL, &overlapped) == 0) {
    const DWORD error = GetLastError();
    if (error != ERROR_IO_PENDING && error != ERROR_MORE_DATA) return ReadEndFor(error);
    if (error == ERROR_IO_PENDING && WaitForSingleObject(done, wait_ms) == WAIT_TIMEOUT) {
      (void)CancelIo(pipe);
      timed_out = true;
    }
  }
  if (GetOverlappedResult(pipe, &overlapped, count, TRUE) != 0) return kReadData;
  const DWORD error = GetLastError();
  // Only a message read mode splits messages; what was read is kept anyway.
  if (error == ERROR_MORE_DATA) return kReadData;
  if (timed_out && error == ERROR_OPERATION_ABORTED) return kReadTimedOut;
  return ReadEndFor(error);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, &options)) return Usage();
  const ULONGLONG start_ms = GetTickCount64();

  HANDLE output = CreateFileA(options.output_path, GENERIC_WRITE, FILE_SHARE_READ, NULL,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
  if (output == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "pipe_client: cannot create %s [err: %lu]\n", options.output_path,
                 GetLastError());
    return 1;
  }
  HANDLE done = CreateEventA(NULL, TRUE, FALSE, NULL);
  if (done == NULL) {
    std::fprintf(stderr, "pipe_client: no event [err: %lu]\n", GetLastError());
    return 1;
  }
  HANDLE pipe = OpenPipe(options, start_ms);
  if (pipe == INVALID_HANDLE_VALUE) return 1;
  std::printf("connected after %llu ms\n", GetTickCount64() - start_ms);
  std::fflush(stdout);

  static char buffer[kReadChunk];
  unsigned long long total = 0;
  ReadEnd end = kReadData;
  while (options.max_bytes == 0 || total < options.max_bytes) {
    DWORD capacity = kReadChunk;
    if (options.max_bytes != 0 && options.max_bytes - total < capacity) {
      capacity = static_cast<DWORD>(options.max_bytes - total);
    }
    const DWORD wait_ms = Remaining(start_ms, options.max_ms);
    if (wait_ms == 0) {
      end = kReadTimedOut;
      break;
    }
    DWORD count = 0;
    end = ReadSome(pipe, done, buffer, capacity, wait_ms, &count);
    // A zero-byte read is an empty message from the server, not the end.
    if (count > 0 && !WriteAll(output, buffer, count)) {
      std::fprintf(stderr, "pipe_client: cannot write %s [err: %lu]\n", options.output_path,
                   GetLastError());
      return 1;
    }
    total += count;
    if (end == kReadPipeClosed && total == 0 && !options.one_shot &&
        Remaining(start_ms, options.connect_ms) > 0) {
      // A server may drop a client before it sent anything (a relay
      // replaced at start-up, for instance); nothing is lost, so connect
      // again. --one-shot, like Wireshark, does not.
      (void)CloseHandle(pipe);
      pipe = OpenPipe(options, start_ms);
      if (pipe == INVALID_HANDLE_VALUE) return 1;
      continue;
    }
    if (end != kReadData) break;
  }
  if (CloseHandle(output) == 0) {
    std::fprintf(stderr, "pipe_client: cannot close %s [err: %lu]\n", options.output_path,
                 GetLastError());
    return 1;
  }
  std::printf("read %llu bytes\n", total);
  return end == kReadFailed ? 1 : 0;
}
