// fault_producer: the producers of the fault tests, well-behaved, dying and
// hostile. One program for Linux and Windows; its lines on standard output
// are what the tests wait for.
//
//   fault_producer send --node N --id P --count C [--first-seq S] [--rate PPS]
//                  [--sizes small|mixed] [--mark-prefix PATH] [--timeout-ms T]
//       Submits C packets (fault_payload.h) through the producer library's
//       slot area and prints "sent C", then "longest submit U us". A submit refused because
//       no relay serves the node (one restarting) is tried again within T. Before each submit it looks for the file
//       PATH.<k> (k = 1, 2, ...); once it exists it prints "mark k SEQ": every
//       submit from SEQ on started after the file was made.
//   fault_producer stream-bytes --id P --count C [--first-seq S] [--sizes ...]
//       Prints how many bytes a capture of exactly those packets holds,
//       global header included.
//   fault_producer hold-lock
//       Takes the shared mutex, prints "locked" and keeps it until killed.
//   fault_producer half-fill --node N --id P --seq S --stop POINT
//       Under the mutex, fills a free slot with packet S up to POINT (header,
//       payload: half of it, indices: all but `empty`, unsignalled: all but the
//       node's signal), prints "stopped POINT slot I" and waits, mutex held,
//       to be killed.
//   fault_producer hostile --node N --seconds S --seed X --log PATH
//                  [--fills-per-second F] [--budget B] [--racing]
//       Fills free slots with random bytes: header, ring indices, `empty` and
//       node, one line per fill in PATH. --racing also rewrites the indices of
//       its own ready slots without the mutex, while the relay drains them.
//       At the end it frees the slots it left stuck.
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "faults/fault_payload.h"
#include "platform/platform.h"
#include "producer/brellowin_producer.h"
#include "slot_area/slot_area.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string mode;
  int node = -1;
  int id = 1;
  uint64_t count = 0;
  uint64_t first_seq = 0;
  double rate = 0;
  SizeMix sizes = kSizesSmall;
  std::string mark_prefix;
  int timeout_ms = 30000;
  std::string stop;
  uint64_t seq = 0;
  double seconds = 0;
  uint64_t seed = 1;
  std::string log_path;
  double fills_per_second = 1000;
  int budget = 64;
  bool racing = false;
};

int Usage(const char* why) {
  std::fprintf(stderr, "fault_producer: %s\n", why);
  return 2;
}

void Say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Say(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  std::vprintf(format, arguments);
  va_end(arguments);
  std::fflush(stdout);
}

bool ParseOptions(int argc, char** argv, Options* o) {
  if (argc < 2) return false;
  o->mode = argv[1];
  for (int i = 2; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--racing") {
      o->racing = true;
      continue;
    }
    if (i + 1 >= argc) return false;
    const char* value = argv[++i];
    if (flag == "--node") {
      o->node = std::atoi(value);
    } else if (flag == "--id") {
      o->id = std::atoi(value);
    } else if (flag == "--count") {
      o->count = std::strtoull(value, nullptr, 10);
    } else if (flag == "--first-seq") {
      o->first_seq = std::strtoull(value, nullptr, 10);
    } else if (flag == "--rate") {
      o->rate = std::atof(value);
    } else if (flag == "--sizes") {
      if (!ParseSizeMix(value, &o->sizes)) return false;
    } else if (flag == "--mark-prefix") {
      o->mark_prefix = value;
    } else if (flag == "--timeout-ms") {
      o->timeout_ms = std::atoi(value);
    } else if (flag == "--stop") {
      o->stop = value;
    } else if (flag == "--seq") {
      o->seq = std::strtoull(value, nullptr, 10);
    } else if (flag == "--seconds") {
      o->seconds = std::atof(value);
    } else if (flag == "--seed") {
      o->seed = std::strtoull(value, nullptr, 10);
    } else if (flag == "--log") {
      o->log_path = value;
    } else if (flag == "--fills-per-second") {
      o->fills_per_second = std::atof(value);
    } else if (flag == "--budget") {
      o->budget = std::atoi(value);
    } else {
      return false;
    }
  }
  if (o->mode == "hold-lock" || o->mode == "stream-bytes") return true;
  return o->node >= 0 && o->node <= 255 && o->id >= 0 && o->id <= 65535;
}

bool FileExists(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  std::fclose(file);
  return true;
}

// The killed tools must be killed: past this they give up by themselves.
void WaitToBeKilled() {
  std::this_thread::sleep_for(std::chrono::seconds(60));
  Say("not killed\n");
  std::exit(3);
}

int Send(const Options& o) {
  BrellowinProducer* producer = nullptr;
  const BrellowinResult opened = brellowin_open(&producer);
  if (opened != BRELLOWIN_OK) {
    Say("open failed: %s [err: %ld]\n", brellowin_result_text(opened), brellowin_system_error());
    return 1;
  }
  // Its packets are the slot area's: time fractions, headers built by the relay.
  brellowin_set_way(producer, BRELLOWIN_WAY_SLOT_AREA);
  const uint16_t id = uint16_t(o.id);
  const uint8_t node = uint8_t(o.node);
  std::vector<uint8_t> payload(BRELLOWIN_MAX_PAYLOAD);
  int next_mark = 1;
  std::string next_mark_path = o.mark_prefix + ".1";
  const Clock::time_point start = Clock::now();
  long long longest_us = 0;
  for (uint64_t i = 0; i < o.count; ++i) {
    const uint64_t seq = o.first_seq + i;
    if (o.rate > 0) {
      std::this_thread::sleep_until(start +
                                    std::chrono::microseconds(uint64_t(double(i) * 1e6 / o.rate)));
    }
    // Looked for before the submit starts, so the submit starts after the
    // file was made.
    while (!o.mark_prefix.empty() && FileExists(next_mark_path)) {
      Say("mark %d %llu\n", next_mark, static_cast<unsigned long long>(seq));
      ++next_mark;
      next_mark_path = o.mark_prefix + "." + std::to_string(next_mark);
    }
    const uint32_t length = PayloadSize(o.sizes, id, seq);
    FillPayload(payload.data(), length, id, seq);
    BrellowinPacket packet;
    packet.src_addr = PacketSource(id, node);
    packet.dst_addr = PacketDestination(id, node);
    packet.src_port = PacketSourcePort(id);
    packet.dst_port = PacketDestinationPort(node);
    packet.protocol = PacketProtocol(seq);
    packet.time_fraction = PacketTimeFraction(seq);
    packet.payload = payload.data();
    packet.payload_length = length;
    const Clock::time_point submitted = Clock::now();
    BrellowinResult result = brellowin_submit(producer, o.node, &packet, o.timeout_ms);
    // A relay that is restarting serves nobody for a moment: the packet did
    // not go in, so it is submitted again, within the same time-out.
    while (result == BRELLOWIN_NO_RELAY &&
           Clock::now() - submitted < std::chrono::milliseconds(o.timeout_ms)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      result = brellowin_submit(producer, o.node, &packet, o.timeout_ms);
    }
    const long long took_us =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - submitted).count();
    if (took_us > longest_us) longest_us = took_us;
    if (result != BRELLOWIN_OK) {
      Say("submit failed at %llu: %s\n", static_cast<unsigned long long>(seq),
          brellowin_result_text(result));
      brellowin_close(producer);
      return 1;
    }
  }
  Say("sent %llu\n", static_cast<unsigned long long>(o.count));
  Say("longest submit %lld us\n", longest_us);
  brellowin_close(producer);
  return 0;
}

bool OpenShared(MutexHandle* mutex, SlotArea** area) {
  *mutex = OsOpenMutex(kSharedMutexName);
  if (*mutex == nullptr) {
    Say("no mutex [err: %ld]\n", OsLastError());
    return false;
  }
  if (area != nullptr) {
    *area = OpenSlotArea();
    if (*area == nullptr) {
      Say("no slot area [err: %ld]\n", OsLastError());
      return false;
    }
  }
  return true;
}

EventHandle OpenNodeEvent(int node) {
  char name[64];
  std::snprintf(name, sizeof name, kNodeEventNameFormat, node);
  return OsOpenEvent(name);
}

int StreamBytes(const Options& o) {
  uint64_t bytes = 24;
  for (uint64_t i = 0; i < o.count; ++i)
    bytes += RecordSize(o.sizes, uint16_t(o.id), o.first_seq + i);
  Say("%llu\n", static_cast<unsigned long long>(bytes));
  return 0;
}

int HoldLock() {
  MutexHandle mutex = nullptr;
  if (!OpenShared(&mutex, nullptr)) return 1;
  OsLockMutex(mutex);
  Say("locked\n");
  WaitToBeKilled();
  return 3;
}

int HalfFill(const Options& o) {
  const bool known =
      o.stop == "header" || o.stop == "payload" || o.stop == "indices" || o.stop == "unsignalled";
  if (!known) return Usage("--stop: header, payload, indices or unsignalled");
  MutexHandle mutex = nullptr;
  SlotArea* area = nullptr;
  if (!OpenShared(&mutex, &area)) return 1;
  const uint16_t id = uint16_t(o.id);
  const uint8_t node = uint8_t(o.node);

  OsLockMutex(mutex);
  // Stands in for a producer that dies half-way: it fills by hand.
  const int index = ChooseSlot(area, node, -1);
  if (index < 0) {
    Say("no free slot\n");
    return 1;
  }
  PacketSlot& slot = area->slots[index];
  SlotHeader header;
  std::memset(&header, 0, sizeof header);
  header.node = node;
  header.src_addr = PacketSource(id, node);
  header.dst_addr = PacketDestination(id, node);
  header.src_port = PacketSourcePort(id);
  header.dst_port = PacketDestinationPort(node);
  header.protocol = PacketProtocol(o.seq);
  header.time_fraction = PacketTimeFraction(o.seq);
  std::memcpy(&slot.header, &header, sizeof header);
  if (o.stop != "header") {
    const uint32_t length = PayloadSize(kSizesSmall, id, o.seq);
    std::vector<uint8_t> payload(length);
    FillPayload(payload.data(), length, id, o.seq);
    StoreShared<int32_t>(slot.ring.capacity, kRingCapacity);
    StoreShared<int32_t>(slot.ring.read_index, 0);
    const uint32_t copied = o.stop == "payload" ? length / 2 : length;
    std::memcpy(slot.ring.data, payload.data(), copied);
    StoreShared<int32_t>(slot.ring.write_index, int32_t(copied));
  }
  if (o.stop == "unsignalled") StoreShared<uint8_t>(slot.empty, 0);
  Say("stopped %s slot %d\n", o.stop.c_str(), index);
  WaitToBeKilled();
  return 3;
}

// The hostile producer's state; one per process.
struct Hostile {
  const Options* o;
  SlotArea* area;
  MutexHandle mutex;
  EventHandle event;
  std::mt19937_64 random;
  std::FILE* log;          // one line per fill, for the test to check what the relay made of it
  std::vector<int> stuck;  // slots it left neither free nor ready for the node
  // With --racing: its ready slots that the racing thread may scribble on.
  // The filling thread takes the guard while it holds the shared mutex, so
  // the racing thread gives way whenever the filler wants the guard: a
  // racer that took it again the moment it let it go could starve the
  // filler, and with it the relay and every producer waiting for the mutex.
  std::mutex racing_guard;
  std::atomic<int> guard_wanted;
  std::vector<int> racing_slots;
  std::atomic<bool> done;
  uint64_t fills;
};

uint64_t Draw(Hostile& h, uint64_t bound) { return h.random() % bound; }

bool Chance(Hostile& h, double p) {
  return std::uniform_real_distribution<double>(0, 1)(h.random) < p;
}

// An index (or capacity) outside the bounds a ring of capacity `cap` allows.
int32_t Malformed(Hostile& h, int32_t cap) {
  const int32_t values[] = {-1,
                            INT32_MIN,
                            INT32_MAX,
                            65536,
                            cap + 1,
                            -1 - int32_t(Draw(h, 1u << 30)),
                            65536 + int32_t(Draw(h, 1u << 30))};
  int32_t value = values[Draw(h, sizeof values / sizeof values[0])];
  if (value >= 0 && value <= cap) value = cap + 1;
  return value;
}

bool RingValid(int32_t cap, int32_t r, int32_t w) {
  return cap >= 0 && cap <= kRingCapacity && r >= 0 && r <= cap && w >= 0 && w <= cap;
}

// Mostly well-formed rings, the edge shapes among them; four in ten broken.
void ChooseRing(Hostile& h, int32_t* cap, int32_t* r, int32_t* w) {
  const uint64_t shape = Draw(h, 10);
  *cap = shape < 3 ? kRingCapacity : shape < 5 ? int32_t(Draw(h, 101)) : int32_t(Draw(h, 65536));
  *r = int32_t(Draw(h, uint64_t(*cap) + 1));
  *w = int32_t(Draw(h, uint64_t(*cap) + 1));
  // One in three an edge shape: empty, full, one byte wrapping to 0, or
  // wrapped across the end of the storage.
  const uint64_t edge = Draw(h, 12);
  if (edge == 0) {
    *r = *w;
  } else if (edge == 1 || edge == 2) {
    *r = edge == 1 ? 0 : *cap;
    *w = edge == 1 ? *cap : 0;
  } else if (edge == 3 && *cap >= 5) {
    *r = *cap - 5;
    *w = 5;
  }
  if (!Chance(h, 0.4)) return;
  // Broken: the capacity, the read index, the write index or both indices.
  const uint64_t broken = Draw(h, 4);
  if (broken == 0) {
    *cap = Chance(h, 0.5) ? Malformed(h, kRingCapacity) : -1 - int32_t(Draw(h, 1000));
    return;
  }
  if (broken != 2) *r = Malformed(h, *cap);
  if (broken != 1) *w = Malformed(h, *cap);
}

// The filler's hold of racing_guard, taken ahead of the racer.
struct FillerGuard {
  explicit FillerGuard(Hostile& h) : guard(h.racing_guard, std::defer_lock) {
    ++h.guard_wanted;
    guard.lock();
    --h.guard_wanted;
  }
  std::unique_lock<std::mutex> guard;
};

void ForgetRacing(Hostile& h, int index) {
  FillerGuard hold(h);
  for (size_t i = 0; i < h.racing_slots.size(); ++i) {
    if (h.racing_slots[i] == index) {
      h.racing_slots.erase(h.racing_slots.begin() + long(i));
      break;
    }
  }
}

// A foreign producer on purpose: it chooses and fills slots its own way.
// A free slot, searched from a random start, or one of its stuck ones (always
// once it has used up its budget of stuck slots). -1 when there is none.
int ChooseHostileSlot(Hostile& h) {
  if (!h.stuck.empty() && (int(h.stuck.size()) >= h.o->budget || Chance(h, 0.3))) {
    const size_t at = size_t(Draw(h, h.stuck.size()));
    const int index = h.stuck[at];
    h.stuck.erase(h.stuck.begin() + long(at));
    return index;
  }
  const int from = int(Draw(h, kSlotCount));
  for (int k = 0; k < kSlotCount; ++k) {
    const int index = (from + k) % kSlotCount;
    if (LoadShared(h.area->slots[index].empty) == 1) return index;
  }
  return -1;
}

// Called with the mutex held.
void FillHostile(Hostile& h, int index) {
  ForgetRacing(h, index);
  PacketSlot& slot = h.area->slots[index];
  uint8_t header[sizeof(SlotHeader)];
  for (uint8_t& byte : header) byte = uint8_t(h.random());
  std::memcpy(&slot.header, header, sizeof header);
  uint8_t node = uint8_t(h.o->node);
  if (!Chance(h, 0.85)) node = uint8_t(h.o->node + 1 + int(Draw(h, 255)));
  slot.header.node = node;
  if (Chance(h, 0.3)) slot.header.protocol = 1;

  // Ring bytes the test can recompute from the seed alone.
  const uint64_t seed = h.random();
  for (uint32_t p = 0; p < sizeof slot.ring.data; p += 8) {
    const uint64_t bits = MixBits(seed + p / 8);
    std::memcpy(slot.ring.data + p, &bits, 8);
  }
  int32_t cap = 0, r = 0, w = 0;
  ChooseRing(h, &cap, &r, &w);
  StoreShared(slot.ring.capacity, cap);
  StoreShared(slot.ring.read_index, r);
  StoreShared(slot.ring.write_index, w);
  StoreShared(slot.reserved, uint32_t(h.random()));
  const uint64_t kind = Draw(h, 100);
  const uint8_t empty = kind < 85 ? 0 : kind < 93 ? 1 : uint8_t(2 + Draw(h, 254));
  std::fprintf(h.log,
               "fill slot=%d node=%u empty=%u cap=%ld r=%ld w=%ld src=%lu dst=%lu sport=%lu "
               "dport=%lu proto=%ld tf=%u seed=%llu\n",
               index, unsigned(node), unsigned(empty), long(cap), long(r), long(w),
               static_cast<unsigned long>(slot.header.src_addr),
               static_cast<unsigned long>(slot.header.dst_addr),
               static_cast<unsigned long>(slot.header.src_port),
               static_cast<unsigned long>(slot.header.dst_port), long(slot.header.protocol),
               unsigned(slot.header.time_fraction), static_cast<unsigned long long>(seed));
  StoreShared(slot.empty, empty);
  ++h.fills;
  const bool ready = empty == 0 && node == uint8_t(h.o->node);
  if ((empty != 0 && empty != 1) || (empty == 0 && !ready)) h.stuck.push_back(index);
  if (h.o->racing && ready && RingValid(cap, r, w)) {
    FillerGuard hold(h);
    h.racing_slots.push_back(index);
  }
}

// Without the mutex: the relay may be draining these very slots.
void Race(Hostile& h) {
  std::mt19937_64 local(h.o->seed ^ 0x5A5A5A5A);
  while (!h.done.load()) {
    while (h.guard_wanted.load() > 0) std::this_thread::yield();
    std::lock_guard<std::mutex> hold(h.racing_guard);
    for (int index : h.racing_slots) {
      PayloadRing& ring = h.area->slots[index].ring;
      switch (local() % 4) {
        case 0:
          StoreShared(ring.capacity, int32_t(local()));
          break;
        case 1:
          StoreShared(ring.read_index, int32_t(local() % 70000) - 1000);
          break;
        case 2:
          StoreShared(ring.write_index, int32_t(local() % 70000) - 1000);
          break;
        default:
          StoreShared(h.area->slots[index].header.protocol, int32_t(local() % 3));
          break;
      }
    }
  }
}

void FreeStuck(Hostile& h) {
  OsLockMutex(h.mutex);
  for (int index : h.stuck) StoreShared<uint8_t>(h.area->slots[index].empty, 1);
  OsUnlockMutex(h.mutex);
  h.stuck.clear();
}

int RunHostile(const Options& o) {
  if (o.log_path.empty() || o.seconds <= 0) return Usage("hostile needs --log and --seconds");
  static Hostile h;
  h.o = &o;
  h.random.seed(o.seed);
  h.done.store(false);
  h.guard_wanted.store(0);
  h.fills = 0;
  if (!OpenShared(&h.mutex, &h.area)) return 1;
  h.event = OpenNodeEvent(o.node);
  if (h.event == nullptr) return 1;
  h.log = std::fopen(o.log_path.c_str(), "w");
  if (h.log == nullptr) return 1;
  std::thread racer;
  if (o.racing) racer = std::thread([] { Race(h); });

  const Clock::time_point start = Clock::now();
  const auto period = std::chrono::microseconds(uint64_t(1e6 / o.fills_per_second));
  const auto length = std::chrono::microseconds(uint64_t(o.seconds * 1e6));
  for (uint64_t round = 0; period * round < length; ++round) {
    std::this_thread::sleep_until(start + period * round);
    OsLockMutex(h.mutex);
    const int index = ChooseHostileSlot(h);
    if (index >= 0) FillHostile(h, index);
    OsUnlockMutex(h.mutex);
    OsSetEvent(h.event);
  }
  h.done.store(true);
  if (racer.joinable()) racer.join();
  FreeStuck(h);
  std::fclose(h.log);
  Say("hostile fills %llu\n", static_cast<unsigned long long>(h.fills));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ParseOptions(argc, argv, &o)) return Usage("bad arguments (see the source's first lines)");
  if (o.mode == "send") return Send(o);
  if (o.mode == "stream-bytes") return StreamBytes(o);
  if (o.mode == "hold-lock") return HoldLock();
  if (o.mode == "half-fill") return HalfFill(o);
  if (o.mode == "hostile") return RunHostile(o);
  return Usage("mode: send, stream-bytes, hold-lock, half-fill or hostile");
}
