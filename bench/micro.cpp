// bench-micro: the relay's inner steps timed in one process with Google
// Benchmark: packet synthesis with its checksums, draining a payload ring,
// a lane producer's submits, and one whole scan of the 1000 slots. The scan is the relay's own
// RunRelayCycle, linked against a platform stand-in whose mutex and events
// do nothing and whose pipe writes discard the bytes (null_platform.cpp).
//
//   bench-micro [--markdown FILE] [Google Benchmark flags]
//
// With --markdown, the figures (the median over repetitions when there are
// several) are also written as a Markdown table to FILE.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "capture/packet_headers.h"
#include "lane/lane.h"
#include "relay/relay.h"
#include "slot_area/slot_area.h"

namespace {

constexpr NodeNumber kNode = 240;

std::vector<uint8_t> Payload(size_t length) {
  std::vector<uint8_t> payload(length > 0 ? length : 1);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(i * 131 + 7);
  return payload;
}

void SetRates(benchmark::State& state, double payload_bytes_per_packet) {
  state.counters["pkt/s"] = benchmark::Counter(double(state.iterations()),
                                               benchmark::Counter::kIsRate);
  state.counters["GB/s"] = benchmark::Counter(
      payload_bytes_per_packet * double(state.iterations()) / 1e9, benchmark::Counter::kIsRate);
}

// Arguments: protocol (1 TCP, 17 UDP), payload bytes.
void BM_BuildPacketHeaders(benchmark::State& state) {
  const uint32_t n = uint32_t(state.range(1));
  const std::vector<uint8_t> payload = Payload(n);
  SlotHeader slot = {};
  slot.node = kNode;
  slot.src_addr = 0x0A180001u;
  slot.dst_addr = 0x0A180002u;
  slot.src_port = 40001;
  slot.dst_port = 40002;
  slot.protocol = int32_t(state.range(0));
  for (auto _ : state) {
    PacketHeaders headers = BuildPacketHeaders(slot, payload.data(), n);
    benchmark::DoNotOptimize(headers);
  }
  SetRates(state, double(n));
}
BENCHMARK(BM_BuildPacketHeaders)
    ->ArgNames({"proto", "payload"})
    ->ArgsProduct({{17, 1}, {0, 64, 1400, 65535}});

PacketSlot* BenchSlot() {
  static PacketSlot* slot = [] {
    PacketSlot* made = static_cast<PacketSlot*>(std::calloc(1, sizeof(PacketSlot)));
    const std::vector<uint8_t> bytes = Payload(sizeof made->ring.data);
    std::memcpy(made->ring.data, bytes.data(), bytes.size());
    return made;
  }();
  return slot;
}

// Arguments: payload bytes, wrapped (0: one straight copy; 1: half before
// the end of the storage, half from its start).
void BM_DrainRing(benchmark::State& state) {
  const int32_t n = int32_t(state.range(0));
  const bool wrapped = state.range(1) != 0;
  PayloadRing& ring = BenchSlot()->ring;
  static uint8_t destination[kMaxPayload];
  ring.capacity = kRingCapacity;
  const int32_t read_index = wrapped ? kRingCapacity + 1 - n / 2 : 0;
  ring.write_index = wrapped ? n - n / 2 : n;
  for (auto _ : state) {
    ring.read_index = read_index;
    const int32_t drained = DrainRing(&ring, destination);
    benchmark::DoNotOptimize(drained);
    benchmark::ClobberMemory();
  }
  SetRates(state, double(n));
}
BENCHMARK(BM_DrainRing)
    ->ArgNames({"payload", "wrapped"})
    ->Args({64, 0})
    ->Args({1400, 0})
    ->Args({65535, 0})
    ->Args({1400, 1})
    ->Args({65535, 1});

// Arguments: records per call (1 or 64), payload bytes. The lane's
// producer half as bench-producer --lane speaks it: one reservation for
// the call, each record's packet built (IPv4 and UDP headers with their
// checksums) and copied in and committed, with the call's time. The lane
// is one of this process's own that no relay serves: when it is full its
// tail is set to its head, as if a relay had taken everything, which costs
// a store. So the relay's side costs nothing here and no cache line comes
// from another core: the producer half's own CPU, the floor under the
// end-to-end figure.
void BM_LaneSubmit(benchmark::State& state) {
  const int batch = int(state.range(0));
  const uint32_t n = uint32_t(state.range(1));
  static LaneHeader* lane = [] {
    void* memory = std::aligned_alloc(4096, kLaneObjectBytes);
    std::memset(memory, 0, kLaneObjectBytes);
    LaneReader reader;
    ServeLane(static_cast<LaneHeader*>(memory), &reader, kNode, 1, 1);
    return static_cast<LaneHeader*>(memory);
  }();
  const std::vector<uint8_t> payload = Payload(n);
  SlotHeader slot = {};
  slot.node = kNode;
  slot.src_addr = 0x0A180001u;
  slot.dst_addr = 0x0A180002u;
  slot.src_port = 40001;
  slot.dst_port = 40002;
  slot.protocol = 17;
  const std::vector<uint32_t> lengths(size_t(batch), n + 28);
  std::vector<LaneRecord*> records(static_cast<size_t>(batch), nullptr);
  for (auto _ : state) {
    LaneReserveResult why;
    int reserved = ReserveLaneRecords(lane, lengths.data(), batch, 2, records.data(), &why);
    if (reserved < batch) {
      lane->tail.store(lane->head.load(std::memory_order_relaxed), std::memory_order_release);
      reserved += ReserveLaneRecords(lane, lengths.data(), batch - reserved, 2,
                                     records.data() + reserved, &why);
    }
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    const uint64_t time_ns = uint64_t(now.tv_sec) * 1000000000u + uint64_t(now.tv_nsec);
    bool wake = false;
    for (int i = 0; i < reserved; ++i) {
      const PacketHeaders headers = BuildPacketHeaders(slot, payload.data(), n);
      uint8_t* bytes = LanePacketBytes(records[size_t(i)]);
      std::memcpy(bytes, &headers.ipv4, sizeof headers.ipv4);
      std::memcpy(bytes + sizeof headers.ipv4, &headers.transport, headers.transport_length);
      std::memcpy(bytes + sizeof headers.ipv4 + headers.transport_length, payload.data(), n);
      wake |= CommitLaneRecord(lane, records[size_t(i)], time_ns);
    }
    benchmark::DoNotOptimize(wake);
  }
  state.counters["pkt/s"] = benchmark::Counter(double(state.iterations()) * batch,
                                               benchmark::Counter::kIsRate);
  state.counters["GB/s"] = benchmark::Counter(double(n) * batch * double(state.iterations()) / 1e9,
                                              benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LaneSubmit)->ArgNames({"batch", "payload"})->ArgsProduct({{1, 64}, {64, 1400}});

Relay bench_relay;

// The relay, started once on the stand-in platform, its console silenced.
void StartBenchRelay() {
  static bool started = false;
  if (started) return;
  started = true;
  std::fflush(stdout);
  const int console = dup(1);
  const int null = open("/dev/null", O_WRONLY);
  dup2(null, 1);
  char program[] = "bench-micro";
  char node[] = "240";
  char* argv[] = {program, node, nullptr};
  const int status = StartRelay(&bench_relay, 2, argv);
  RunRelayCycle(&bench_relay);  // connects the stand-in client, sends the global header, scans
  std::fflush(stdout);
  dup2(console, 1);
  close(null);
  close(console);
  if (status != 0 || bench_relay.slot_area == nullptr) {
    std::fprintf(stderr, "bench-micro: the relay did not start\n");
    std::exit(1);
  }
}

void MakeReady(PacketSlot& slot, int32_t payload) {
  slot.header.node = kNode;
  slot.header.src_addr = 0x0A180001u;
  slot.header.dst_addr = 0x0A180002u;
  slot.header.src_port = 40001;
  slot.header.dst_port = 40002;
  slot.header.protocol = 17;
  slot.ring.read_index = 0;
  slot.ring.write_index = payload;
  slot.empty = 0;
}

// Pushes the slot area out of the caches and the TLB, as a relay that slept
// between two packets finds it.
void EvictCaches() {
  static std::vector<uint8_t> other(size_t(64) << 20);
  for (size_t i = 0; i < other.size(); i += 64) other[i] = uint8_t(other[i] + 1);
  benchmark::ClobberMemory();
}

// Arguments: ready slots of the relay's node (0, 1 or 1000), each with a
// 64-byte UDP payload; cold (1: caches and TLB emptied before each scan).
// The one ready slot sits in the middle of the area. Slots are made ready,
// and caches emptied, outside the timed region.
void BM_RelayScan(benchmark::State& state) {
  StartBenchRelay();
  SlotArea* area = bench_relay.slot_area;
  const int ready = int(state.range(0));
  const bool cold = state.range(1) != 0;
  for (auto _ : state) {
    if (ready > 0 || cold) {
      state.PauseTiming();
      if (ready == 1) {
        MakeReady(area->slots[kSlotCount / 2], 64);
      } else {
        for (int i = 0; i < ready; ++i) MakeReady(area->slots[i], 64);
      }
      if (cold) EvictCaches();
      state.ResumeTiming();
    }
    // A turn writes at most 64 KiB: the scan's records are all out only
    // after the turns that follow it.
    RunRelayCycle(&bench_relay);
    for (int turns = 0; turns < kSlotCount && (bench_relay.scan_owed || bench_relay.held.count > 0);
         ++turns) {
      RunRelayCycle(&bench_relay);
    }
  }
  for (int i = 0; i < kSlotCount; ++i) {
    if (area->slots[i].empty == 0) {
      state.SkipWithError("a ready slot was not forwarded");
      break;
    }
  }
  state.counters["pkt/s"] = benchmark::Counter(double(state.iterations()) * ready,
                                               benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RelayScan)
    ->ArgNames({"ready", "cold"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({1000, 0});
// Each cold scan costs milliseconds of eviction outside the timed region.
BENCHMARK(BM_RelayScan)->ArgNames({"ready", "cold"})->Args({0, 1})->Args({1, 1})->Iterations(100);

// The console table as usual, and the medians collected for a Markdown table.
class MarkdownReporter : public benchmark::ConsoleReporter {
 public:
  struct Row {
    std::string name;
    double ns;
    double packets_per_second;
    double gigabytes_per_second;
  };
  std::vector<Row> rows;

  void ReportRuns(const std::vector<Run>& report) override {
    ConsoleReporter::ReportRuns(report);
    bool aggregated = false;
    for (const Run& run : report) aggregated |= run.run_type == Run::RT_Aggregate;
    for (const Run& run : report) {
      if (run.error_occurred) continue;
      if (aggregated && (run.run_type != Run::RT_Aggregate || run.aggregate_name != "median")) {
        continue;
      }
      Row row;
      row.name = run.run_name.function_name + "/" + run.run_name.args;
      row.ns = run.GetAdjustedRealTime() * 1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit);
      const auto packets = run.counters.find("pkt/s");
      const auto bytes = run.counters.find("GB/s");
      row.packets_per_second = packets == run.counters.end() ? 0 : packets->second.value;
      row.gigabytes_per_second = bytes == run.counters.end() ? -1 : bytes->second.value;
      rows.push_back(row);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  const char* markdown = nullptr;
  std::vector<char*> arguments;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--markdown") == 0 && i + 1 < argc) {
      markdown = argv[++i];
    } else {
      arguments.push_back(argv[i]);
    }
  }
  int count = int(arguments.size());
  benchmark::Initialize(&count, arguments.data());
  if (benchmark::ReportUnrecognizedArguments(count, arguments.data())) return 2;
  MarkdownReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  if (markdown == nullptr) return 0;

  FILE* out = std::fopen(markdown, "w");
  if (out == nullptr) {
    std::perror("bench-micro: markdown");
    return 1;
  }
  std::fprintf(out, "| benchmark | time per call | packets/s | payload GB/s |\n");
  std::fprintf(out, "|---|---:|---:|---:|\n");
  for (const auto& row : reporter.rows) {
    char time[32], bytes[32];
    if (row.ns >= 10000) {
      std::snprintf(time, sizeof time, "%.1f µs", row.ns / 1000);
    } else {
      std::snprintf(time, sizeof time, "%.1f ns", row.ns);
    }
    if (row.gigabytes_per_second >= 0) {
      std::snprintf(bytes, sizeof bytes, "%.2f", row.gigabytes_per_second);
    } else {
      std::snprintf(bytes, sizeof bytes, "–");
    }
    char packets[32];
    if (row.packets_per_second > 0) {
      std::snprintf(packets, sizeof packets, "%.3g M", row.packets_per_second / 1e6);
    } else {
      std::snprintf(packets, sizeof packets, "–");
    }
    std::fprintf(out, "| %s | %s | %s | %s |\n", row.name.c_str(), time, packets, bytes);
  }
  std::fclose(out);
  return 0;
}
