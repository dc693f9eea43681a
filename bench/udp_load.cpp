// bench-udp: what producers do without the relay: send their packets as UDP
// over the loopback interface and capture them there. The sender stamps each
// payload like bench-producer; the receiver counts what arrives, checks the
// order and measures the latency.
//
//   bench-udp send --port 47240 --packets 100000 --payload 1400 [--rate 1000]
//   bench-udp receive --port 47240 --packets 100000 [--idle-ms 300]
//
// The sender prints "sent=<n> first_ns=<t> last_ns=<t>"; the receiver, which
// stops after --packets packets or --idle-ms without one, prints
// "received=<n> order_errors=<n> latency_p50_ns=... latency_p99_ns=...".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "bench/bench_common.h"

namespace {

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

int Send(uint16_t port, long long packets, uint32_t payload_length, long long rate) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) {
    std::perror("bench-udp: socket");
    return 1;
  }
  const sockaddr_in to = Loopback(port);
  std::vector<uint8_t> payload(payload_length);
  FillPattern(payload.data(), payload_length);
  const uint64_t interval_ns = rate > 0 ? uint64_t(1000000000LL / rate) : 0;
  const uint64_t start_ns = MonotonicNs();
  uint64_t first_ns = 0;
  long long sent = 0;
  for (long long sequence = 0; sequence < packets; ++sequence) {
    if (interval_ns != 0) SleepUntilNs(start_ns + uint64_t(sequence) * interval_ns);
    WriteStamp(payload.data(), 0, uint64_t(sequence));
    if (sequence == 0) std::memcpy(&first_ns, payload.data() + 16, 8);
    // A full socket buffer at the receiver drops the datagram; sendto on
    // loopback still succeeds. Other failures (ENOBUFS) count as not sent.
    if (sendto(fd, payload.data(), payload_length, 0, reinterpret_cast<const sockaddr*>(&to),
               sizeof to) == ssize_t(payload_length)) {
      ++sent;
    }
  }
  std::printf("sent=%lld first_ns=%llu last_ns=%llu\n", sent, (unsigned long long)first_ns,
              (unsigned long long)MonotonicNs());
  return 0;
}

int Receive(uint16_t port, long long packets, int idle_ms) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  const sockaddr_in at = Loopback(port);
  if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
    std::perror("bench-udp: bind");
    return 1;
  }
  std::printf("bound\n");
  std::fflush(stdout);
  std::vector<uint8_t> buffer(70000);
  std::vector<uint64_t> latencies;
  latencies.reserve(size_t(packets));
  long long received = 0, order_errors = 0;
  uint64_t next = 0;
  while (received < packets) {
    pollfd wait = {fd, POLLIN, 0};
    if (poll(&wait, 1, idle_ms) <= 0) break;
    const ssize_t got = recv(fd, buffer.data(), buffer.size(), 0);
    const uint64_t now = MonotonicNs();
    if (got < ssize_t(sizeof(BenchStamp))) continue;
    BenchStamp stamp;
    std::memcpy(&stamp, buffer.data(), sizeof stamp);
    if (stamp.magic != kBenchStampMagic) continue;
    ++received;
    if (stamp.sequence != next) ++order_errors;
    next = stamp.sequence + 1;
    latencies.push_back(now - stamp.sent_ns);
  }
  uint64_t p50 = 0, p99 = 0;
  if (!latencies.empty()) {
    std::sort(latencies.begin(), latencies.end());
    p50 = latencies[latencies.size() / 2];
    p99 = latencies[std::min(latencies.size() - 1, size_t(0.99 * double(latencies.size())))];
  }
  std::printf("received=%lld order_errors=%lld latency_p50_ns=%llu latency_p99_ns=%llu "
              "latency_max_ns=%llu\n",
              received, order_errors, (unsigned long long)p50, (unsigned long long)p99,
              (unsigned long long)(latencies.empty() ? 0 : latencies.back()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const uint16_t port = uint16_t(OptionNumber(argc, argv, "--port", 47240));
  const long long packets = OptionNumber(argc, argv, "--packets", 1000);
  if (argc > 1 && std::strcmp(argv[1], "send") == 0) {
    const uint32_t payload_length = uint32_t(OptionNumber(argc, argv, "--payload", 64));
    if (payload_length < sizeof(BenchStamp) || payload_length > 65507) {
      std::fprintf(stderr, "bench-udp: payload must be 24..65507 bytes\n");
      return 2;
    }
    return Send(port, packets, payload_length, OptionNumber(argc, argv, "--rate", 0));
  }
  if (argc > 1 && std::strcmp(argv[1], "receive") == 0) {
    return Receive(port, packets, int(OptionNumber(argc, argv, "--idle-ms", 300)));
  }
  std::fprintf(stderr, "usage: bench-udp send|receive --port P --packets N ...\n");
  return 2;
}
