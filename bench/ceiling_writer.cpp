// bench-ceiling: the fastest a capture client can be fed through a FIFO. A
// trivial writer that serves its own FIFO with the very record bytes the
// relay sends (headers built once, only the stamp changes), written the way
// the relay writes them: four writes per record (record header, IPv4
// header, transport header, payload) or one gathered write of the four.
//
//   bench-ceiling --fifo /tmp/brellowin-ceiling --packets 100000 --payload 1400
//                 [--rate 1000] [--writes 4|1] [--pipe-bytes N]
//
// --pipe-bytes sets the FIFO's buffer (F_SETPIPE_SZ) once the client is
// there; without it the system's default stays, as the relay leaves it.
// Prints "Wrote pcap global header." once a client has the header, like the
// relay, and "written=<n>" at the end.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "bench/bench_common.h"
#include "capture/capture_stream.h"
#include "capture/packet_headers.h"

namespace {

bool WriteAll(int fd, const void* bytes, size_t length) {
  const uint8_t* at = static_cast<const uint8_t*>(bytes);
  while (length > 0) {
    const ssize_t done = write(fd, at, length);
    if (done < 0 && errno == EINTR) continue;
    if (done < 0) return false;
    at += done;
    length -= size_t(done);
  }
  return true;
}

bool WriteGathered(int fd, struct iovec* pieces, int count) {
  while (count > 0) {
    const ssize_t done = writev(fd, pieces, count);
    if (done < 0 && errno == EINTR) continue;
    if (done < 0) return false;
    size_t left = size_t(done);
    while (count > 0 && left >= pieces->iov_len) {
      left -= pieces->iov_len;
      ++pieces;
      --count;
    }
    if (count > 0) {
      pieces->iov_base = static_cast<uint8_t*>(pieces->iov_base) + left;
      pieces->iov_len -= left;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const char* path = OptionText(argc, argv, "--fifo", nullptr);
  const long long packets = OptionNumber(argc, argv, "--packets", 1000);
  const uint32_t payload_length = uint32_t(OptionNumber(argc, argv, "--payload", 64));
  const long long rate = OptionNumber(argc, argv, "--rate", 0);
  const long long writes = OptionNumber(argc, argv, "--writes", 4);
  const long long pipe_bytes = OptionNumber(argc, argv, "--pipe-bytes", 0);
  if (path == nullptr || payload_length < sizeof(BenchStamp) || payload_length > kMaxPayload ||
      (writes != 1 && writes != 4)) {
    std::fprintf(stderr, "usage: bench-ceiling --fifo PATH --packets N --payload BYTES "
                         "[--rate PKT/S] [--writes 4|1] [--pipe-bytes N]\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  unlink(path);
  if (mkfifo(path, 0600) != 0) {
    std::perror("bench-ceiling: mkfifo");
    return 1;
  }
  std::printf("Waiting for a client on %s\n", path);
  std::fflush(stdout);
  const int fd = open(path, O_WRONLY);  // waits for the client
  if (fd < 0) {
    std::perror("bench-ceiling: open");
    return 1;
  }
  unlink(path);
  if (pipe_bytes > 0 && fcntl(fd, F_SETPIPE_SZ, int(pipe_bytes)) < 0) {
    std::perror("bench-ceiling: F_SETPIPE_SZ");
    return 1;
  }

  const PcapGlobalHeader global = {0xA1B2C3D4u, 2, 4, 0, 0, 65535, 101};
  if (!WriteAll(fd, &global, sizeof global)) return 1;
  std::printf("Wrote pcap global header.\n");
  std::fflush(stdout);

  std::vector<uint8_t> payload(payload_length);
  FillPattern(payload.data(), payload_length);
  SlotHeader slot = {};
  slot.src_addr = kBenchSrcAddr;
  slot.dst_addr = kBenchDstAddr;
  slot.src_port = kBenchSrcPort;
  slot.dst_port = kBenchDstPort;
  slot.protocol = 17;
  const PacketHeaders headers = BuildPacketHeaders(slot, payload.data(), payload_length);
  PcapRecordHeader record = {uint32_t(time(nullptr)), 0, headers.packet_length,
                             headers.packet_length};

  const uint64_t interval_ns = rate > 0 ? uint64_t(1000000000LL / rate) : 0;
  const uint64_t start_ns = MonotonicNs();
  for (long long sequence = 0; sequence < packets; ++sequence) {
    if (interval_ns != 0) SleepUntilNs(start_ns + uint64_t(sequence) * interval_ns);
    WriteStamp(payload.data(), 0, uint64_t(sequence));
    record.ts_usec = uint16_t(sequence);
    bool written;
    if (writes == 4) {
      written = WriteAll(fd, &record, sizeof record) &&
                WriteAll(fd, &headers.ipv4, sizeof headers.ipv4) &&
                WriteAll(fd, &headers.transport, headers.transport_length) &&
                WriteAll(fd, payload.data(), payload_length);
    } else {
      struct iovec pieces[4] = {{&record, sizeof record},
                                {const_cast<Ipv4Header*>(&headers.ipv4), sizeof headers.ipv4},
                                {const_cast<TransportHeader*>(&headers.transport),
                                 headers.transport_length},
                                {payload.data(), payload_length}};
      written = WriteGathered(fd, pieces, 4);
    }
    if (!written) {
      std::fprintf(stderr, "bench-ceiling: client left after %lld records\n", sequence);
      return 1;
    }
  }
  std::printf("written=%lld\n", packets);
  return 0;
}
