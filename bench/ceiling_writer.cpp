// bench-ceiling: the fastest a capture client can be fed through the pipe. A
// trivial writer that serves a pipe of its own through the relay's platform
// layer (OsCreatePipe, OsWaitForClient, and the very write calls the relay
// makes) with the record bytes the relay sends: headers built once, only the
// stamp changes per packet. No slot area, no mutex, no event, no checksums.
//
//   bench-ceiling --fifo /tmp/brellowin-ceiling --packets 100000 --payload 1400
//                 [--rate 1000] [--writes 1|4] [--batch]
//
// --writes 1 (the default) writes each record on its own, its four pieces in
// one OsWritePipePieces; --writes 4 makes four OsWritePipe calls, the way the
// relay wrote records before. --batch gathers records into one
// OsWritePipePieces (256 of them, and no more once 16 KiB of payload are
// gathered): the most a client can take.
// Prints "Wrote pcap global header." once a client has the header, like the
// relay, and "written=<n> cpu_ns=<t>" at the end: its CPU time in all.
#include <algorithm>
#include <cstdio>
#include <cstddef>
#include <cstring>
#include <vector>

#include "bench/bench_common.h"
#include "capture/capture_stream.h"
#include "formats/pcap_format.h"
#include "platform/platform.h"

// Records gathered into one write with --batch, at most.
constexpr long long kBatchRecords = 256;

int main(int argc, char** argv) {
  const char* path = OptionText(argc, argv, "--fifo", nullptr);
  const long long packets = OptionNumber(argc, argv, "--packets", 1000);
  const uint32_t payload_length = uint32_t(OptionNumber(argc, argv, "--payload", 64));
  const long long rate = OptionNumber(argc, argv, "--rate", 0);
  const long long writes = OptionNumber(argc, argv, "--writes", 1);
  if (path == nullptr || payload_length < sizeof(BenchStamp) || payload_length > kMaxPayload ||
      (writes != 1 && writes != 4)) {
    std::fprintf(stderr, "usage: bench-ceiling --fifo PATH --packets N --payload BYTES "
                         "[--rate PKT/S] [--writes 1|4]\n");
    return 2;
  }
  const PipeHandle pipe = OsCreatePipe(path);
  if (pipe == kOsInvalidPipe) {
    std::fprintf(stderr, "bench-ceiling: cannot create the pipe %s [err: %ld]\n", path,
                 OsLastError());
    return 1;
  }
  std::printf("Waiting for a client on %s\n", path);
  std::fflush(stdout);
  if (OsWaitForClient(pipe) == kOsClientWaitFailed) {
    std::fprintf(stderr, "bench-ceiling: no client [err: %ld]\n", OsLastError());
    return 1;
  }

  const PcapGlobalHeader global = MakePcapGlobalHeader();
  if (!OsWritePipe(pipe, &global, sizeof global)) return 1;
  std::printf("Wrote pcap global header.\n");
  std::fflush(stdout);

  const bool batched = OptionFlag(argc, argv, "--batch");
  const long long by_bytes = (16384 + payload_length - 1) / std::max<long long>(payload_length, 1);
  const size_t group = batched ? size_t(std::min<long long>(kBatchRecords, by_bytes)) : 1;
  // Each record whole, as the relay builds it where it drained the slot:
  // the headers, then the payload.
  SlotHeader slot = {};
  slot.src_addr = kBenchSrcAddr;
  slot.dst_addr = kBenchDstAddr;
  slot.src_port = kBenchSrcPort;
  slot.dst_port = kBenchDstPort;
  slot.protocol = 17;
  const uint32_t headers_length = RecordHeadersLength(slot.protocol);
  const size_t record_length = headers_length + payload_length;
  std::vector<uint8_t> record_bytes(group * record_length);
  const auto record = [&](size_t i) { return record_bytes.data() + i * record_length; };
  const auto payload = [&](size_t i) { return record(i) + headers_length; };
  std::vector<OsBytes> pieces(4 * group);
  for (size_t i = 0; i < group; ++i) {
    FillPattern(payload(i), payload_length);
    BuildRecordHeaders(record(i), slot, payload_length);
    pieces[4 * i] = {record(i), sizeof(PcapRecordHeader)};
    pieces[4 * i + 1] = {record(i) + sizeof(PcapRecordHeader), sizeof(Ipv4Header)};
    pieces[4 * i + 2] = {record(i) + sizeof(PcapRecordHeader) + sizeof(Ipv4Header),
                         uint32_t(sizeof(UdpHeader))};
    pieces[4 * i + 3] = {payload(i), payload_length};
  }

  const uint64_t interval_ns = rate > 0 ? uint64_t(1000000000LL / rate) : 0;
  const uint64_t start_ns = MonotonicNs();
  for (long long sequence = 0; sequence < packets;) {
    if (interval_ns != 0) SleepUntilNs(start_ns + uint64_t(sequence) * interval_ns);
    // At a fixed rate every record goes when it is due, alone.
    const long long count =
        interval_ns != 0 ? 1 : std::min<long long>((long long)group, packets - sequence);
    const uint64_t sent_ns = MonotonicNs();
    for (long long i = 0; i < count; ++i) {
      WriteStamp(payload(size_t(i)), 0, uint64_t(sequence + i), sent_ns);
      const uint32_t fraction = uint16_t(sequence + i);
      std::memcpy(record(size_t(i)) + offsetof(PcapRecordHeader, ts_usec), &fraction, 4);
    }
    bool written = true;
    if (writes == 1) {
      written = OsWritePipePieces(pipe, pieces.data(), int(4 * count));
    } else {
      for (long long i = 0; i < 4 * count; ++i) {
        written &= OsWritePipe(pipe, pieces[size_t(i)].bytes, pieces[size_t(i)].length);
      }
    }
    if (!written) {
      std::fprintf(stderr, "bench-ceiling: client left after %lld records\n", sequence);
      return 1;
    }
    sequence += count;
  }
  std::printf("written=%lld cpu_ns=%llu\n", packets, (unsigned long long)ProcessCpuNs());
  return 0;
}
