// fault_client: a light capture client for the fault tests on Linux. Opens
// the relay's FIFO for reading, the way Wireshark does, and moves what
// arrives into a file with splice(2), so the file holds exactly what the
// client took from the pipe even when it is killed mid-way.
//
//   fault_client FIFO OUTPUT [--bytes B] [--seconds S] [--seed X] [--chunk-max M]
//
// Prints "connected PIPE_SIZE" once the FIFO is open (PIPE_SIZE from
// F_GETPIPE_SZ), then reads in chunks of random size (1..M bytes, default
// 9000) until the relay closes its end, B bytes have arrived or S seconds
// have passed. Exit status 0 at the end of the stream or after B bytes, 3
// when the time ran out, 1 on failure.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

namespace {

bool MoveByCopy(int from, int to, size_t length, ssize_t* moved) {
  static char buffer[1 << 16];
  if (length > sizeof buffer) length = sizeof buffer;
  *moved = read(from, buffer, length);
  if (*moved <= 0) return *moved == 0;
  for (ssize_t done = 0; done < *moved;) {
    const ssize_t written = write(to, buffer + done, size_t(*moved - done));
    if (written < 0) return false;
    done += written;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: fault_client FIFO OUTPUT [--bytes B] [--seconds S] [--seed X]"
                 " [--chunk-max M]\n");
    return 2;
  }
  unsigned long long limit = 0;
  double seconds = 120;
  unsigned long long seed = 1;
  size_t chunk_max = 9000;
  for (int i = 3; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--bytes") {
      limit = std::strtoull(argv[i + 1], nullptr, 10);
    } else if (flag == "--seconds") {
      seconds = std::atof(argv[i + 1]);
    } else if (flag == "--seed") {
      seed = std::strtoull(argv[i + 1], nullptr, 10);
    } else if (flag == "--chunk-max") {
      chunk_max = std::strtoull(argv[i + 1], nullptr, 10);
    } else {
      std::fprintf(stderr, "fault_client: unknown option %s\n", argv[i]);
      return 2;
    }
  }
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::microseconds(long(seconds * 1e6));
  const int out = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) {
    std::fprintf(stderr, "fault_client: cannot create %s: %s\n", argv[2], std::strerror(errno));
    return 1;
  }
  // Blocks until the relay opens its end.
  const int in = open(argv[1], O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    std::fprintf(stderr, "fault_client: cannot open %s: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  std::printf("connected %d\n", fcntl(in, F_GETPIPE_SZ));
  std::fflush(stdout);

  std::mt19937_64 random(seed);
  unsigned long long total = 0;
  bool use_splice = true;
  while (limit == 0 || total < limit) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return 3;
    pollfd ready = {in, POLLIN, 0};
    const int polled = poll(&ready, 1, int(left.count()));
    if (polled < 0 && errno == EINTR) continue;
    if (polled < 0) return 1;
    if (polled == 0) return 3;
    size_t length = 1 + size_t(random() % chunk_max);
    if (limit != 0 && limit - total < length) length = size_t(limit - total);
    ssize_t moved = 0;
    if (use_splice) {
      moved = splice(in, nullptr, out, nullptr, length, 0);
      if (moved < 0 && errno == EINVAL) {
        use_splice = false;
        continue;
      }
      if (moved < 0 && errno == EINTR) continue;
      if (moved < 0) return 1;
    } else if (!MoveByCopy(in, out, length, &moved)) {
      return 1;
    }
    if (moved == 0) break;  // the relay closed its end
    total += (unsigned long long)moved;
  }
  return close(out) == 0 ? 0 : 1;
}
