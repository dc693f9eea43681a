// A capture client for the Linux end-to-end tests that leaves at a point of
// the test's choosing and says what it leaves behind:
//
//   fifo_reader PATH BYTES
//
// Opens the FIFO at PATH for reading, copies exactly BYTES bytes of it to
// standard output, then keeps the FIFO open without reading until a line
// (or the end) arrives on standard input. It then prints "unread N" on
// standard error, N being the bytes that sat unread in the FIFO, and exits,
// which closes the FIFO. Exit status 0, or 1 with the reason.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: fifo_reader PATH BYTES\n");
    return 2;
  }
  const int fd = open(argv[1], O_RDONLY);
  if (fd < 0) {
    std::fprintf(stderr, "fifo_reader: cannot open %s: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  long long left = std::atoll(argv[2]);
  static char buffer[65536];
  while (left > 0) {
    const size_t want = left < static_cast<long long>(sizeof buffer) ? size_t(left) : sizeof buffer;
    const ssize_t got = read(fd, buffer, want);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      std::fprintf(stderr, "fifo_reader: the stream ended %lld bytes short\n", left);
      return 1;
    }
    for (ssize_t at = 0; at < got;) {
      const ssize_t put = write(STDOUT_FILENO, buffer + at, size_t(got - at));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) return 1;
      at += put;
    }
    left -= got;
  }
  for (int c = std::getchar(); c != EOF && c != '\n'; c = std::getchar()) {
  }
  int unread = 0;
  if (ioctl(fd, FIONREAD, &unread) != 0) {
    std::fprintf(stderr, "fifo_reader: FIONREAD: %s\n", std::strerror(errno));
    return 1;
  }
  std::fprintf(stderr, "unread %d\n", unread);
  return 0;
}
