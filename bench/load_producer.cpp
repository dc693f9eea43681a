// bench-producer: a simulated node that submits stamped UDP packets, as fast
// as it can or at a fixed rate, into the node's slot area or its lane.
//  - The slot area, without --batch: through the producer library, one
//    brellowin_submit per packet (lock, fill, unlock, signal). With --batch N
//    it speaks the documented Linux contract itself: it takes the flock,
//    fills up to N free slots, each above its pending ones, releases the
//    flock and posts the node's semaphore once.
//  - The lane, with --lane: it speaks the lane's producer half itself
//    (lane/lane.h): up to N records reserved per call (--batch N, default 1),
//    each filled with the packet the relay would have built from the slot
//    (IPv4 and UDP headers with their checksums around the same payload),
//    committed, and the node's event signalled once a call, only when the
//    relay sleeps. A full lane is waited for: a spin until it has room,
//    then yields, then sleeps of 20 µs.
//    (Through the producer library, once it submits through the lane: the
//    place for it is --lane --via library, refused until then.)
//
//   bench-producer --node 240 --source 0 --packets 100000 --payload 1400
//                  [--rate 1000] [--batch 64] [--lane] [--timeout MS]
//
// --timeout bounds each single submit through the library (default: none);
// the first one that fails ends the run with exit status 1 and
// "refused_after_ns=<t>" printed. Prints "submitted=<n> first_ns=<t>
// last_ns=<t>", how long the submits took (submit_p50_ns, submit_p99_ns,
// submit_max_ns), and the process's CPU time over them: cpu_ns in all, and
// wait_cpu_ns of it spent waiting for room (a full area or lane, found
// before a call; the library's own waits are inside its calls and not told
// apart).
#include <fcntl.h>
#include <sched.h>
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
#include "capture/packet_headers.h"
#include "lane/lane.h"
#include "platform/platform.h"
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

// The node's lane and event, opened through the platform layer as a
// producer of this project opens them.
struct LaneProducer {
  LaneHeader* lane = nullptr;
  EventHandle event = nullptr;
  uint32_t process_id = 0;
  std::vector<uint32_t> lengths;  // per record of a call: every packet is as long
  std::vector<LaneRecord*> records;
};

bool OpenLane(LaneProducer* producer, int node, size_t group, uint32_t packet_length) {
  char name[64];
  std::snprintf(name, sizeof name, kLaneNameFormat, node);
  producer->lane = static_cast<LaneHeader*>(OsOpenLane(name, kLaneObjectBytes));
  std::snprintf(name, sizeof name, kNodeEventNameFormat, node);
  producer->event = OsOpenEvent(name);
  producer->process_id = uint32_t(OsProcessId());
  producer->lengths.assign(group, packet_length);
  producer->records.assign(group, nullptr);
  return producer->lane != nullptr && producer->event != nullptr;
}

// Puts up to `count` packets into the lane in one reservation: each record
// gets the packet the relay builds from a slot (the headers and checksums
// of BuildPacketHeaders, then the payload), all of them the call's time,
// and the event is signalled once if the relay sleeps. Returns how many went
// in; `why` tells why the rest did not.
int SubmitToLane(LaneProducer* producer, NodeNumber node, const BrellowinPacket* packets,
                 int count, LaneReserveResult* why) {
  const int reserved = ReserveLaneRecords(producer->lane, producer->lengths.data(), count,
                                          producer->process_id, producer->records.data(), why);
  if (reserved == 0) return 0;
  const uint64_t time_ns = ClockNs(CLOCK_REALTIME);
  bool wake = false;
  for (int i = 0; i < reserved; ++i) {
    const BrellowinPacket& packet = packets[i];
    const PacketHeaders headers =
        BuildPacketHeaders(SlotHeaderOf(node, packet),
                           static_cast<const uint8_t*>(packet.payload), packet.payload_length);
    uint8_t* bytes = LanePacketBytes(producer->records[size_t(i)]);
    std::memcpy(bytes, &headers.ipv4, sizeof headers.ipv4);
    std::memcpy(bytes + sizeof headers.ipv4, &headers.transport, headers.transport_length);
    std::memcpy(bytes + sizeof headers.ipv4 + headers.transport_length, packet.payload,
                packet.payload_length);
    wake |= CommitLaneRecord(producer->lane, producer->records[size_t(i)], time_ns);
  }
  if (wake) OsSetEvent(producer->event);
  return reserved;
}

// Whether the lane has room for a record of `bytes` now (with the padding
// it would need before the ring's end). Positions that cannot be are left
// to the reservation to tell.
bool LaneHasRoom(const LaneHeader* lane, uint32_t bytes) {
  const uint64_t head = lane->head.load(std::memory_order_acquire);
  const uint64_t tail = lane->tail.load(std::memory_order_acquire);
  if (head < tail || head - tail > kLaneRingBytes) return true;
  const uint64_t to_end = kLaneRingBytes - head % kLaneRingBytes;
  const uint64_t needed = bytes + (bytes > to_end ? to_end : 0);
  return kLaneRingBytes - (head - tail) >= needed;
}

// A full lane: until it has room for the next record, a spin, then yields,
// then sleeps of 20 µs. (Not until the tail moves: the relay may have
// emptied the ring between the reservation that found it full and this.)
void WaitForLaneRoom(const LaneHeader* lane, uint32_t record_bytes) {
  for (int i = 0; i < 2000; ++i) {
    if (LaneHasRoom(lane, record_bytes)) return;
  }
  for (int i = 0; i < 16; ++i) {
    if (LaneHasRoom(lane, record_bytes)) return;
    sched_yield();
  }
  while (!LaneHasRoom(lane, record_bytes)) usleep(20);
}

}  // namespace

int main(int argc, char** argv) {
  const int node = int(OptionNumber(argc, argv, "--node", 240));
  const uint32_t source = uint32_t(OptionNumber(argc, argv, "--source", 0));
  const long long packets = OptionNumber(argc, argv, "--packets", 1000);
  const uint32_t payload_length = uint32_t(OptionNumber(argc, argv, "--payload", 64));
  const long long rate = OptionNumber(argc, argv, "--rate", 0);  // packets/s; 0: as fast as possible
  const bool to_lane = OptionFlag(argc, argv, "--lane");
  const uint32_t headers_length = uint32_t(sizeof(Ipv4Header) + sizeof(UdpHeader));
  const uint32_t packet_length = payload_length + headers_length;
  const uint32_t max_payload = to_lane ? kLaneMaxPacket - headers_length : BRELLOWIN_MAX_PAYLOAD;
  if (payload_length < sizeof(BenchStamp) || payload_length > max_payload) {
    std::fprintf(stderr, "bench-producer: payload must be %zu..%u bytes\n", sizeof(BenchStamp),
                 max_payload);
    return 2;
  }
  if (to_lane && std::strcmp(OptionText(argc, argv, "--via", "direct"), "direct") != 0) {
    std::fprintf(stderr, "bench-producer: --lane --via library needs a producer library that "
                         "submits through the lane\n");
    return 2;
  }

  // The slot area: 0, the library, singly. The lane: records per call.
  const long long batch = OptionNumber(argc, argv, "--batch", to_lane ? 1 : 0);
  const int timeout_ms = int(OptionNumber(argc, argv, "--timeout", -1));
  BrellowinProducer* producer = nullptr;
  ContractProducer contract;
  LaneProducer lane;
  if (to_lane) {
    if (batch < 1 || !OpenLane(&lane, node, size_t(batch), packet_length)) {
      std::fprintf(stderr, "bench-producer: cannot open the lane or the event of node %d [err: "
                           "%ld]\n", node, OsLastError());
      return 1;
    }
  } else if (batch > 0) {
    if (!OpenContract(&contract, node)) {
      std::fprintf(stderr, "bench-producer: cannot open the relay's objects: %s\n",
                   std::strerror(errno));
      return 1;
    }
  } else {
    BrellowinResult result = brellowin_open(&producer);
    // The library's rows are the slot area's: its default is the lane.
    if (result == BRELLOWIN_OK) result = brellowin_set_way(producer, BRELLOWIN_WAY_SLOT_AREA);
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
  const uint64_t cpu_start_ns = ProcessCpuNs();
  uint64_t wait_cpu_ns = 0;
  // Waiting for room is timed on the thread's CPU clock, from the call that
  // found none to the next try.
  const auto waiting = [&wait_cpu_ns](auto wait) {
    const uint64_t before = ClockNs(CLOCK_THREAD_CPUTIME_ID);
    wait();
    wait_cpu_ns += ClockNs(CLOCK_THREAD_CPUTIME_ID) - before;
  };
  uint64_t first_ns = 0;
  std::vector<uint64_t> submit_ns;
  submit_ns.reserve(size_t(packets));
  for (long long sequence = 0; sequence < packets;) {
    // At a fixed rate every packet goes when it is due, alone.
    const long long wanted = interval_ns != 0 ? 1 : std::min<long long>(group, packets - sequence);
    if (interval_ns != 0) SleepUntilNs(start_ns + uint64_t(sequence) * interval_ns);
    const uint64_t stamped_ns = MonotonicNs();
    for (long long i = 0; i < wanted; ++i) {
      WriteStamp(payloads[size_t(i)].data(), source, uint64_t(sequence + i), stamped_ns);
      group_packets[size_t(i)].time_fraction = uint16_t(sequence + i);
    }
    if (sequence == 0) first_ns = stamped_ns;
    long long sent = 0;
    if (to_lane) {
      uint64_t unserved_since_ns = 0;
      while (sent < wanted) {
        LaneReserveResult why;
        const int put = SubmitToLane(&lane, NodeNumber(node), &group_packets[size_t(sent)],
                                     int(wanted - sent), &why);
        sent += put;
        if (put > 0 || why == kLaneReserveLockHeld) continue;
        if (why == kLaneReserveNoRoom) {
          waiting([&] { WaitForLaneRoom(lane.lane, LaneRecordBytes(packet_length)); });
          continue;
        }
        // No relay serves the lane: a relay that starts again may, soon.
        const uint64_t now_ns = MonotonicNs();
        if (unserved_since_ns == 0) unserved_since_ns = now_ns;
        if (now_ns - unserved_since_ns > 10000000000u) {
          std::fprintf(stderr, "bench-producer: submit %lld: no relay serves the lane of node "
                               "%d\n", sequence + sent, node);
          return 1;
        }
        usleep(1000);
      }
    } else if (batch > 0) {
      while (sent < wanted) {
        const int filled = SubmitBatch(&contract, NodeNumber(node), &group_packets[size_t(sent)],
                                       int(wanted - sent));
        sent += filled;
        if (filled == 0) waiting([] { usleep(20); });  // the relay needs the flock to drain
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
  const uint64_t cpu_ns = ProcessCpuNs() - cpu_start_ns;
  std::sort(submit_ns.begin(), submit_ns.end());
  const auto at = [&](double fraction) -> unsigned long long {
    if (submit_ns.empty()) return 0;
    return submit_ns[std::min(submit_ns.size() - 1, size_t(fraction * double(submit_ns.size())))];
  };
  std::printf("submitted=%lld first_ns=%llu last_ns=%llu submit_p50_ns=%llu submit_p99_ns=%llu "
              "submit_max_ns=%llu cpu_ns=%llu wait_cpu_ns=%llu\n",
              packets, (unsigned long long)first_ns, (unsigned long long)last_ns, at(0.5), at(0.99),
              submit_ns.empty() ? 0ULL : (unsigned long long)submit_ns.back(),
              (unsigned long long)cpu_ns, (unsigned long long)wait_cpu_ns);
  if (producer != nullptr) brellowin_close(producer);
  return 0;
}
