// bench-producer: a simulated node that submits stamped UDP packets through
// the producer library, one brellowin_submit per packet (lock, fill, unlock,
// signal), as fast as it can or at a fixed rate.
//
//   bench-producer --node 240 --source 0 --packets 100000 --payload 1400 [--rate 1000]
//
// Prints "submitted=<n> first_ns=<t> last_ns=<t>" and how long the submits
// took (submit_p50_ns, submit_p99_ns, submit_max_ns) when done.
#include <algorithm>
#include <cstdio>
#include <vector>

#include "bench/bench_common.h"
#include "producer/brellowin_producer.h"

int main(int argc, char** argv) {
  const int node = int(OptionNumber(argc, argv, "--node", 240));
  const uint32_t source = uint32_t(OptionNumber(argc, argv, "--source", 0));
  const long long packets = OptionNumber(argc, argv, "--packets", 1000);
  const uint32_t payload_length = uint32_t(OptionNumber(argc, argv, "--payload", 64));
  const long long rate = OptionNumber(argc, argv, "--rate", 0);  // packets/s; 0: as fast as possible
  if (payload_length < sizeof(BenchStamp) || payload_length > BRELLOWIN_MAX_PAYLOAD) {
    std::fprintf(stderr, "bench-producer: payload must be %zu..%u bytes\n", sizeof(BenchStamp),
                 BRELLOWIN_MAX_PAYLOAD);
    return 2;
  }

  BrellowinProducer* producer = nullptr;
  BrellowinResult result = brellowin_open(&producer);
  if (result != BRELLOWIN_OK) {
    std::fprintf(stderr, "bench-producer: open: %s [err: %ld] %s\n",
                 brellowin_result_text(result), brellowin_system_error(),
                 brellowin_failed_object());
    return 1;
  }

  std::vector<uint8_t> payload(payload_length);
  FillPattern(payload.data(), payload_length);
  BrellowinPacket packet = {kBenchSrcAddr, kBenchDstAddr, kBenchSrcPort, kBenchDstPort,
                            BRELLOWIN_UDP, 0, payload.data(), payload_length};

  const uint64_t interval_ns = rate > 0 ? uint64_t(1000000000LL / rate) : 0;
  const uint64_t start_ns = MonotonicNs();
  uint64_t first_ns = 0;
  std::vector<uint64_t> submit_ns;
  submit_ns.reserve(size_t(packets));
  for (long long sequence = 0; sequence < packets; ++sequence) {
    if (interval_ns != 0) SleepUntilNs(start_ns + uint64_t(sequence) * interval_ns);
    WriteStamp(payload.data(), source, uint64_t(sequence));
    uint64_t stamped_ns;
    std::memcpy(&stamped_ns, payload.data() + 16, 8);
    if (sequence == 0) first_ns = stamped_ns;
    packet.time_fraction = uint16_t(sequence);
    result = brellowin_submit(producer, node, &packet, -1);
    submit_ns.push_back(MonotonicNs() - stamped_ns);
    if (result != BRELLOWIN_OK) {
      std::fprintf(stderr, "bench-producer: submit %lld: %s\n", sequence,
                   brellowin_result_text(result));
      return 1;
    }
  }
  const uint64_t last_ns = MonotonicNs();
  std::sort(submit_ns.begin(), submit_ns.end());
  const auto at = [&](double fraction) -> unsigned long long {
    if (submit_ns.empty()) return 0;
    return submit_ns[std::min(submit_ns.size() - 1, size_t(fraction * double(submit_ns.size())))];
  };
  std::printf("submitted=%lld first_ns=%llu last_ns=%llu submit_p50_ns=%llu submit_p99_ns=%llu "
              "submit_max_ns=%llu\n",
              packets, (unsigned long long)first_ns, (unsigned long long)last_ns, at(0.5), at(0.99),
              submit_ns.empty() ? 0ULL : (unsigned long long)submit_ns.back());
  brellowin_close(producer);
  return 0;
}
