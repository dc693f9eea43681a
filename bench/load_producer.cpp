// bench-producer: a simulated node that submits stamped UDP packets, as fast
// as it can or at a fixed rate. Without --batch, through the producer
// library, one brellowin_submit per packet (lock, fill, unlock, signal). With
// --batch N it speaks the documented Linux contract itself: it takes the
// flock, fills up to N free slots, each above its pending ones, releases the
// flock and posts the node's semaphore once.
//
//   bench-producer --node 240 --source 0 --packets 100000 --payload 1400
//                  [--rate 1000] [--batch 64] [--timeout MS]
//
// --timeout bounds each single submit (default: none); the first one that
// fails ends the run with exit status 1 and "refused_after_ns=<t>" printed.
// Prints "submitted=<n> first_ns=<t> last_ns=<t>" and how long the submits
// took (submit_p50_ns, submit_p99_ns, submit_max_ns) when done.
#include <fcntl.h>
#include <semaphore.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "bench/bench_common.h"
#include "producer/brellowin_producer.h"
#include "producer/slot_header.h"
#include "slot_area/slot_area.h"

namespace {

// The objects of the Linux contract, opened as a producer that does not use
// the library opens them: on purpose, the lock and the signal are its own;
// the slots it chooses and fills as the library does.
struct ContractProducer {
  SlotArea* area = nullptr;
  int mutex_fd = -1;
  sem_t* event = nullptr;
  int last_slot = -1;  // the slot filled last, or -1
};

bool OpenContract(ContractProducer* producer, int node) {
  const int area_fd = shm_open("/BRELLOWINMONITORING", O_RDWR, 0600);
  producer->mutex_fd = shm_open("/BRELLOWINMONITORINGMUTEX", O_RDWR, 0600);
  char event_name[64];
  std::snprintf(event_name, sizeof event_name, "/IPNET_%d_MONITORING_SIGNAL_EVENT", node);
  producer->event = sem_open(event_name, 0);
  if (area_fd < 0 || producer->mutex_fd < 0 || producer->event == SEM_FAILED) return false;
  void* view = mmap(nullptr, sizeof(SlotArea), PROT_READ | PROT_WRITE, MAP_SHARED, area_fd, 0);
  close(area_fd);
  if (view == MAP_FAILED) return false;
  producer->area = static_cast<SlotArea*>(view);
  return true;
}

// Fills as many of `count` packets as there are free slots under one hold
// of the flock, then signals once. Returns how many it filled.
int SubmitBatch(ContractProducer* producer, NodeNumber node, BrellowinPacket* packets,
                int count) {
  while (flock(producer->mutex_fd, LOCK_EX) != 0) {
  }
  int filled = 0;
  for (; filled < count; ++filled) {
    const int index = ChooseSlot(producer->area, node, producer->last_slot);
    if (index < 0) break;
    const BrellowinPacket& packet = packets[filled];
    FillSlot(&producer->area->slots[index], SlotHeaderOf(node, packet), packet.payload,
             packet.payload_length);
    producer->last_slot = index;
  }
  flock(producer->mutex_fd, LOCK_UN);
  int value = 0;
  if (filled > 0 && sem_getvalue(producer->event, &value) == 0 && value == 0) {
    sem_post(producer->event);
  }
  return filled;
}

}  // namespace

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

  const long long batch = OptionNumber(argc, argv, "--batch", 0);  // 0: the library, singly
  const int timeout_ms = int(OptionNumber(argc, argv, "--timeout", -1));
  BrellowinProducer* producer = nullptr;
  ContractProducer contract;
  if (batch > 0) {
    if (!OpenContract(&contract, node)) {
      std::fprintf(stderr, "bench-producer: cannot open the relay's objects: %s\n",
                   std::strerror(errno));
      return 1;
    }
  } else {
    const BrellowinResult result = brellowin_open(&producer);
    if (result != BRELLOWIN_OK) {
      std::fprintf(stderr, "bench-producer: open: %s [err: %ld] %s\n",
                   brellowin_result_text(result), brellowin_system_error(),
                   brellowin_failed_object());
      return 1;
    }
  }

  // One payload buffer per packet of a batch, each stamped before it goes.
  const size_t group = size_t(batch > 0 ? batch : 1);
  std::vector<std::vector<uint8_t>> payloads(group, std::vector<uint8_t>(payload_length));
  std::vector<BrellowinPacket> group_packets(group);
  for (size_t i = 0; i < group; ++i) {
    FillPattern(payloads[i].data(), payload_length);
    group_packets[i] = BrellowinPacket{kBenchSrcAddr, kBenchDstAddr, kBenchSrcPort,
                                       kBenchDstPort, BRELLOWIN_UDP, 0, payloads[i].data(),
                                       payload_length};
  }

  const uint64_t interval_ns = rate > 0 ? uint64_t(1000000000LL / rate) : 0;
  const uint64_t start_ns = MonotonicNs();
  uint64_t first_ns = 0;
  std::vector<uint64_t> submit_ns;
  submit_ns.reserve(size_t(packets));
  for (long long sequence = 0; sequence < packets;) {
    // At a fixed rate every packet goes when it is due, alone.
    const long long wanted = interval_ns != 0 ? 1 : std::min<long long>(group, packets - sequence);
    if (interval_ns != 0) SleepUntilNs(start_ns + uint64_t(sequence) * interval_ns);
    for (long long i = 0; i < wanted; ++i) {
      uint8_t* payload = payloads[size_t(i)].data();
      WriteStamp(payload, source, uint64_t(sequence + i));
      group_packets[size_t(i)].time_fraction = uint16_t(sequence + i);
    }
    uint64_t stamped_ns;
    std::memcpy(&stamped_ns, payloads[0].data() + 16, 8);
    if (sequence == 0) first_ns = stamped_ns;
    long long sent = 0;
    if (batch > 0) {
      while (sent < wanted) {
        const int filled = SubmitBatch(&contract, NodeNumber(node), &group_packets[size_t(sent)],
                                       int(wanted - sent));
        sent += filled;
        if (filled == 0) usleep(20);  // the relay needs the flock to drain
      }
    } else {
      const BrellowinResult result =
          brellowin_submit(producer, node, &group_packets[0], timeout_ms);
      if (result != BRELLOWIN_OK) {
        std::printf("refused_after_ns=%llu\n", (unsigned long long)(MonotonicNs() - stamped_ns));
        std::fprintf(stderr, "bench-producer: submit %lld: %s\n", sequence,
                     brellowin_result_text(result));
        return 1;
      }
      sent = 1;
    }
    const uint64_t done_ns = MonotonicNs();
    for (long long i = 0; i < sent; ++i) submit_ns.push_back(done_ns - stamped_ns);
    sequence += sent;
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
  if (producer != nullptr) brellowin_close(producer);
  return 0;
}
