// bench-reader: the benchmark's own capture client. Reads a live pcap stream
// from a FIFO (what the relay or the ceiling writer serves), or a pcapng file
// that dumpcap wrote, and checks the stamped payloads: every source's
// sequence numbers must arrive complete and in order. On a live stream it
// also measures each packet's latency, from its stamp to the read that
// brought its last byte.
//
//   bench-reader --fifo /tmp/Brellowin240 --packets 100000 --sources 4
//   bench-reader --pcapng out.pcapng --sources 4
//   bench-reader --pcapng-fifo /tmp/capture --packets 100000 --sources 4
//
// --pcapng-fifo reads a live pcapng stream of raw-IP interfaces (what
// brellowin-extcap writes for brellowin-all), with latencies as for --fifo.
//
// --dump FILE also writes every packet's latency in ns, one a line, in the
// order of arrival.
// Prints one line of key=value figures, the last its CPU time in all
// (cpu_ns).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "bench/bench_common.h"
#include "formats/ipv4_numbers.h"
#include "formats/pcap_format.h"
#include "formats/pcapng_format.h"

namespace {

struct Tally {
  uint64_t packets = 0;
  uint64_t payload_bytes = 0;
  uint64_t order_errors = 0;  // a sequence number other than the next expected
  uint64_t foreign = 0;       // packets without a benchmark stamp
  uint64_t next[kBenchMaxSources] = {0};
  uint64_t first_sent_ns = ~uint64_t(0);
  uint64_t last_read_ns = 0;
  std::vector<uint64_t> latencies_ns;
};

// One raw IPv4 packet: checks its stamp; returns false when it carries none.
bool CountPacket(Tally& tally, const uint8_t* ip, uint32_t length, uint64_t read_ns) {
  if (length < 20 || (ip[0] >> 4) != 4) return false;
  const uint32_t ip_header = (ip[0] & 0x0Fu) * 4;
  const uint32_t transport = ip[9] == kIpProtocolTcp ? 20 : 8;
  if (length < ip_header + transport + sizeof(BenchStamp)) return false;
  BenchStamp stamp;
  std::memcpy(&stamp, ip + ip_header + transport, sizeof stamp);
  if (stamp.magic != kBenchStampMagic || stamp.source >= uint32_t(kBenchMaxSources)) return false;

  ++tally.packets;
  tally.payload_bytes += length - ip_header - transport;
  if (stamp.sequence != tally.next[stamp.source]) ++tally.order_errors;
  tally.next[stamp.source] = stamp.sequence + 1;
  tally.first_sent_ns = std::min(tally.first_sent_ns, stamp.sent_ns);
  if (read_ns != 0) {
    tally.latencies_ns.push_back(read_ns - stamp.sent_ns);
    tally.last_read_ns = read_ns;
  }
  return true;
}

bool ReadFully(int fd, void* bytes, size_t length) {
  uint8_t* at = static_cast<uint8_t*>(bytes);
  while (length > 0) {
    const ssize_t got = read(fd, at, length);
    if (got <= 0) return false;
    at += got;
    length -= size_t(got);
  }
  return true;
}

// What a live stream has delivered and not yet been counted: bytes[begin,
// end).
struct LiveBuffer {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(size_t(4) << 20);
  size_t begin = 0;
  size_t end = 0;
};

// One read into the buffer, with room kept for the largest record or block.
// False at the end of the stream.
bool ReadMore(int fd, LiveBuffer& live) {
  if (live.begin == live.end) live.begin = live.end = 0;
  if (live.bytes.size() - live.end < 70000) {
    std::memmove(live.bytes.data(), live.bytes.data() + live.begin, live.end - live.begin);
    live.end -= live.begin;
    live.begin = 0;
  }
  const ssize_t got = read(fd, live.bytes.data() + live.end, live.bytes.size() - live.end);
  if (got <= 0) return false;
  live.end += size_t(got);
  return true;
}

// Counts the whole records in the buffer, from a pcap stream.
void CountPcapRecords(LiveBuffer& live, uint64_t read_ns, Tally& tally) {
  while (live.end - live.begin >= sizeof(PcapRecordHeader)) {
    PcapRecordHeader record;
    std::memcpy(&record, live.bytes.data() + live.begin, sizeof record);
    if (live.end - live.begin < sizeof record + record.incl_len) break;
    const uint8_t* packet = live.bytes.data() + live.begin + sizeof record;
    if (!CountPacket(tally, packet, record.incl_len, read_ns)) ++tally.foreign;
    live.begin += sizeof record + record.incl_len;
  }
}

// Counts the whole blocks in the buffer, from a pcapng stream of raw-IP
// interfaces. False on a block that can't be one.
bool CountPcapngBlocks(LiveBuffer& live, uint64_t read_ns, Tally& tally) {
  while (live.end - live.begin >= 8) {
    uint32_t head[2];
    std::memcpy(head, live.bytes.data() + live.begin, sizeof head);
    if (head[1] < 12 || head[1] > 70000) {
      std::fprintf(stderr, "bench-reader: bad pcapng block length %u\n", head[1]);
      return false;
    }
    if (live.end - live.begin < head[1]) break;
    const uint8_t* block = live.bytes.data() + live.begin + 8;
    if (head[0] == kEnhancedPacketType && head[1] >= 32) {
      uint32_t captured;
      std::memcpy(&captured, block + 12, 4);
      if (32 + size_t(captured) > head[1] || !CountPacket(tally, block + 20, captured, read_ns)) {
        ++tally.foreign;
      }
    }
    live.begin += head[1];
  }
  return true;
}

// A live stream until `packets` of them or its end: a pcap stream's global
// header, then records; or a pcapng stream's enhanced packet blocks.
int ReadLiveStream(const char* path, bool pcapng, uint64_t packets, Tally& tally) {
  const int fd = open(path, O_RDONLY);
  if (fd < 0) {
    std::perror("bench-reader: open");
    return 1;
  }
  PcapGlobalHeader global;
  if (!pcapng && (!ReadFully(fd, &global, sizeof global) || !IsRawIpPcapHeader(global))) {
    std::fprintf(stderr, "bench-reader: no pcap global header for raw IP\n");
    close(fd);
    return 1;
  }
  tally.latencies_ns.reserve(size_t(packets));
  LiveBuffer live;
  int status = 0;
  while (status == 0 && tally.packets + tally.foreign < packets) {
    if (!ReadMore(fd, live)) break;
    const uint64_t read_ns = MonotonicNs();
    if (!pcapng) {
      CountPcapRecords(live, read_ns, tally);
    } else if (!CountPcapngBlocks(live, read_ns, tally)) {
      status = 1;
    }
  }
  close(fd);
  return status;
}

// A pcapng file: the enhanced packet blocks of raw-IP or Ethernet interfaces.
int ReadPcapng(const char* path, Tally& tally) {
  FILE* file = std::fopen(path, "rb");
  if (file == nullptr) {
    std::perror("bench-reader: fopen");
    return 1;
  }
  std::vector<uint16_t> link_types;
  std::vector<uint8_t> block;
  for (;;) {
    uint32_t head[2];
    if (std::fread(head, 4, 2, file) != 2) break;
    if (head[1] < 12 || head[1] > (64u << 20)) {
      std::fprintf(stderr, "bench-reader: bad pcapng block length %u\n", head[1]);
      std::fclose(file);
      return 1;
    }
    block.resize(head[1] - 8);
    if (std::fread(block.data(), 1, block.size(), file) != block.size()) break;
    if (head[0] == kSectionHeaderType) {
      link_types.clear();  // a new section numbers its interfaces afresh
    } else if (head[0] == kInterfaceDescriptionType) {
      uint16_t link_type;
      std::memcpy(&link_type, block.data(), 2);
      link_types.push_back(link_type);
    } else if (head[0] == kEnhancedPacketType && block.size() >= 20) {
      uint32_t interface_id, captured;
      std::memcpy(&interface_id, block.data(), 4);
      std::memcpy(&captured, block.data() + 12, 4);
      if (interface_id >= link_types.size() || 20 + size_t(captured) > block.size()) continue;
      const uint8_t* frame = block.data() + 20;
      if (link_types[interface_id] == kLinkTypeEthernet) {  // as on the loopback interface
        if (captured < 14 || frame[12] != 0x08 || frame[13] != 0x00) {
          ++tally.foreign;
          continue;
        }
        frame += 14;
        captured -= 14;
      }
      if (!CountPacket(tally, frame, captured, 0)) ++tally.foreign;
    }
  }
  std::fclose(file);
  return 0;
}

uint64_t Percentile(std::vector<uint64_t>& values, double fraction) {
  if (values.empty()) return 0;
  const size_t at = std::min(values.size() - 1, size_t(fraction * double(values.size())));
  std::nth_element(values.begin(), values.begin() + long(at), values.end());
  return values[at];
}

}  // namespace

int main(int argc, char** argv) {
  const char* fifo = OptionText(argc, argv, "--fifo", nullptr);
  const char* pcapng = OptionText(argc, argv, "--pcapng", nullptr);
  const char* pcapng_fifo = OptionText(argc, argv, "--pcapng-fifo", nullptr);
  const uint64_t packets = uint64_t(OptionNumber(argc, argv, "--packets", 1LL << 62));
  const int sources = int(OptionNumber(argc, argv, "--sources", 1));
  const int modes = (fifo != nullptr) + (pcapng != nullptr) + (pcapng_fifo != nullptr);
  if (modes != 1 || sources < 1 || sources > kBenchMaxSources) {
    std::fprintf(stderr, "usage: bench-reader (--fifo PATH --packets N | --pcapng FILE | "
                         "--pcapng-fifo PATH --packets N) "
                         "[--sources P]\n");
    return 2;
  }
  const char* dump = OptionText(argc, argv, "--dump", nullptr);
  Tally tally;
  const int status = fifo != nullptr          ? ReadLiveStream(fifo, false, packets, tally)
                     : pcapng_fifo != nullptr ? ReadLiveStream(pcapng_fifo, true, packets, tally)
                                              : ReadPcapng(pcapng, tally);
  if (status != 0) return status;
  if (dump != nullptr) {
    FILE* out = std::fopen(dump, "w");
    if (out == nullptr) {
      std::perror("bench-reader: dump");
      return 1;
    }
    for (uint64_t latency : tally.latencies_ns) std::fprintf(out, "%llu\n", (unsigned long long)latency);
    std::fclose(out);
  }

  // Highest sequence seen per source + 1 = what that source sent up to its
  // last delivered packet; the sources' own counts tell the rest.
  std::printf("packets=%llu payload_bytes=%llu order_errors=%llu foreign=%llu first_sent_ns=%llu "
              "last_read_ns=%llu",
              (unsigned long long)tally.packets, (unsigned long long)tally.payload_bytes,
              (unsigned long long)tally.order_errors, (unsigned long long)tally.foreign,
              (unsigned long long)(tally.packets ? tally.first_sent_ns : 0),
              (unsigned long long)tally.last_read_ns);
  for (int source = 0; source < sources; ++source) {
    std::printf(" next_%d=%llu", source, (unsigned long long)tally.next[source]);
  }
  const uint64_t median = Percentile(tally.latencies_ns, 0.5);
  const uint64_t p99 = Percentile(tally.latencies_ns, 0.99);
  const uint64_t max = tally.latencies_ns.empty()
                           ? 0
                           : *std::max_element(tally.latencies_ns.begin(), tally.latencies_ns.end());
  std::printf(" latency_p50_ns=%llu latency_p99_ns=%llu latency_max_ns=%llu cpu_ns=%llu\n",
              (unsigned long long)median, (unsigned long long)p99, (unsigned long long)max,
              (unsigned long long)ProcessCpuNs());
  return 0;
}
