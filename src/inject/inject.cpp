// brellowin-inject: sends synthetic traffic to a node's relay, or replays
// the IPv4 TCP and UDP packets of a capture file, through the producer
// library. It waits, never drops, when the slot area is full. Fast runs go
// out in batches, one hold of the shared mutex for many packets.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

#include "inject/capture_packet.h"
#include "inject/capture_reader.h"
#include "platform/platform.h"
#include "producer/brellowin_producer.h"
#include "slot_area/slot_area.h"
#include "version.h"

namespace {

typedef std::chrono::steady_clock Clock;

constexpr uint32_t kSequenceBytes = 8;
constexpr char kPatternText[] = "brellowin ";
// How long one submit may wait before the injector looks at the clock.
constexpr int kSubmitWaitMs = 1000;
// After this long without a free slot, say what may be wrong.
constexpr double kStallNoticeSeconds = 3.0;
// Above this rate (and at no limit) packets are gathered into batches: a
// packet waits only while the injector is behind its schedule, never across
// a pause.
constexpr double kBatchAboveRate = 2000.0;
constexpr int kBatchPackets = 64;
// Pacing targets beyond this (about 31 years) are taken as this, so that
// the clock's arithmetic cannot overflow.
constexpr double kLongestPaceSeconds = 1e9;

const char kUsage[] =
    "Usage: brellowin-inject [options]\n"
    "Sends packets to the relay of a node through the shared slot area.\n"
    "\n"
    "  --node N            node to send to, 0..255 (default 1)\n"
    "  --rate N            packets per second; 0 sends as fast as the relay takes\n"
    "                      them (default 0)\n"
    "  --max-wait SECONDS  give up when a packet has found no free slot, or the\n"
    "                      shared mutex stayed locked, for this long (default: wait\n"
    "                      as long as it takes)\n"
    "  --help              this text\n"
    "  --version           the version\n"
    "\n"
    "Synthetic traffic (the default):\n"
    "  --count N           packets to send (default 10)\n"
    "  --size BYTES        payload bytes per packet, 8..65507 for UDP, 8..65495\n"
    "                      for TCP (an IPv4 packet's most; default 64)\n"
    "  --udp, --tcp        transport (default UDP)\n"
    "  --src A.B.C.D:PORT  source (default 10.0.0.1:50000)\n"
    "  --dst A.B.C.D:PORT  destination (default 10.0.0.2:50001)\n"
    "  Payload: bytes 0..7 hold the packet's sequence number as a big-endian\n"
    "  64-bit number, counting from 0; the rest is the text \"brellowin \"\n"
    "  repeated, starting over at byte 8.\n"
    "\n"
    "Replay:\n"
    "  --replay FILE       send the IPv4 TCP and UDP packets of a pcap or pcapng\n"
    "                      file (Ethernet, raw IP or Linux cooked link type), each\n"
    "                      with its addresses, ports and transport payload; skips\n"
    "                      and counts what it cannot carry\n"
    "  --replay-timing     keep the file's gaps between packets (instead of --rate)\n"
    "\n"
    "Each slot's time_fraction is the packet's microseconds within its second\n"
    "(the clock's now, or the capture's time stamp), scaled to 0..65535.\n"
    "Progress goes to standard error once a second; totals go to standard output.\n"
    "Start the node's relay first: a node that no relay serves takes no packets.\n";

struct Options {
  int node;
  long long count;
  uint32_t size;
  bool tcp;
  uint32_t src_addr;
  uint16_t src_port;
  uint32_t dst_addr;
  uint16_t dst_port;
  double rate;
  double max_wait;  // seconds; negative: no limit
  const char* replay_file;
  bool replay_timing;
  const char* synthetic_option;  // one synthetic option given, for the check against --replay
};

// Ports no dissector of Wireshark claims, so its first screen shows UDP and
// TCP, not a protocol guessed from a port.
Options options = {1,     10,  64,   false,   0x0A000001, 50000, 0x0A000002,
                   50001, 0.0, -1.0, nullptr, false,      nullptr};

// What a run did so far.
struct Totals {
  long long sent;
  long long payload_bytes;
  long long frames;
  long long not_ipv4;
  long long not_tcp_or_udp;
  long long fragments;
  long long truncated;
};

Totals totals = {0, 0, 0, 0, 0, 0, 0};

BrellowinProducer* producer = nullptr;
Clock::time_point run_start;
Clock::time_point next_progress;
bool full_stall_noticed = false;
bool locked_stall_noticed = false;
bool failed = false;  // a packet could not be sent; the run stops

// Replay pacing: the first carried packet's capture time.
bool have_first_stamp = false;
double first_stamp = 0.0;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

uint16_t ScaledFraction(long long microseconds) {
  return uint16_t(microseconds * 65536 / 1000000);
}

uint16_t NowFraction() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const long long micros =
      std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count() % 1000000;
  return ScaledFraction(micros);
}

// --- Command line ----------------------------------------------------------

bool ParseNumber(const char* text, long long low, long long high, long long* value) {
  char* end = nullptr;
  const long long parsed = std::strtoll(text, &end, 10);
  if (end == text || *end != '\0' || parsed < low || parsed > high) return false;
  *value = parsed;
  return true;
}

bool ParseSeconds(const char* text, double* value) {
  char* end = nullptr;
  const double parsed = std::strtod(text, &end);
  if (end == text || *end != '\0' || !(parsed >= 0.0) || parsed > 1e9) return false;
  *value = parsed;
  return true;
}

// A decimal number of plain digits, at most `high`, at *text; moves *text
// past it.
bool ParseDecimal(const char** text, unsigned high, unsigned* value) {
  const char* at = *text;
  unsigned parsed = 0;
  for (; *at >= '0' && *at <= '9'; ++at) {
    parsed = parsed * 10 + unsigned(*at - '0');
    if (parsed > high) return false;  // checked at every digit: no overflow
  }
  if (at == *text) return false;
  *text = at;
  *value = parsed;
  return true;
}

// A.B.C.D:PORT, each number 0..255, the port 0..65535.
bool ParseEndpoint(const char* text, uint32_t* addr, uint16_t* port) {
  uint32_t address = 0;
  for (int i = 0; i < 4; ++i) {
    unsigned part = 0;
    if (!ParseDecimal(&text, 255, &part)) return false;
    if (*text++ != (i < 3 ? '.' : ':')) return false;
    address = address << 8 | part;
  }
  unsigned number = 0;
  if (!ParseDecimal(&text, 65535, &number) || *text != '\0') return false;
  *addr = address;
  *port = uint16_t(number);
  return true;
}

int UsageError(const char* format, const char* what) {
  std::fprintf(stderr, "brellowin-inject: ");
  std::fprintf(stderr, format, what);
  std::fprintf(stderr, "\nTry brellowin-inject --help.\n");
  return 2;
}

// 0 when the options are good, -1 after --help, otherwise the exit status.
int ParseOptions(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const char* option = argv[i];
    if (std::strcmp(option, "--help") == 0 || std::strcmp(option, "-h") == 0) {
      std::fputs(kUsage, stdout);
      if (!IsReplayAvailable()) std::puts("This build has no libpcap: --replay is not available.");
      return -1;
    }
    if (std::strcmp(option, "--version") == 0) {
      std::puts("brellowin-inject " BRELLOWIN_VERSION);
      return -1;
    }
    if (std::strcmp(option, "--tcp") == 0 || std::strcmp(option, "--udp") == 0) {
      options.tcp = std::strcmp(option, "--tcp") == 0;
      options.synthetic_option = option;
      continue;
    }
    if (std::strcmp(option, "--replay-timing") == 0) {
      options.replay_timing = true;
      continue;
    }
    const bool takes_value =
        std::strcmp(option, "--node") == 0 || std::strcmp(option, "--count") == 0 ||
        std::strcmp(option, "--size") == 0 || std::strcmp(option, "--src") == 0 ||
        std::strcmp(option, "--dst") == 0 || std::strcmp(option, "--rate") == 0 ||
        std::strcmp(option, "--max-wait") == 0 || std::strcmp(option, "--replay") == 0;
    if (!takes_value) return UsageError("unknown option %s", option);
    if (i + 1 >= argc) return UsageError("%s needs a value", option);
    const char* value = argv[++i];
    long long number = 0;
    if (std::strcmp(option, "--node") == 0) {
      if (!ParseNumber(value, 0, 255, &number)) return UsageError("--node takes 0..255, not %s", value);
      options.node = int(number);
    } else if (std::strcmp(option, "--count") == 0) {
      if (!ParseNumber(value, 0, 1LL << 62, &number)) return UsageError("bad --count %s", value);
      options.count = number;
      options.synthetic_option = option;
    } else if (std::strcmp(option, "--size") == 0) {
      if (!ParseNumber(value, kSequenceBytes, BRELLOWIN_MAX_PAYLOAD, &number)) {
        return UsageError("--size takes 8..65507 (UDP) or 8..65495 (TCP), not %s", value);
      }
      options.size = uint32_t(number);
      options.synthetic_option = option;
    } else if (std::strcmp(option, "--src") == 0) {
      if (!ParseEndpoint(value, &options.src_addr, &options.src_port)) {
        return UsageError("--src takes A.B.C.D:PORT (numbers 0..255, port 0..65535), "
                          "not %s",
                          value);
      }
      options.synthetic_option = option;
    } else if (std::strcmp(option, "--dst") == 0) {
      if (!ParseEndpoint(value, &options.dst_addr, &options.dst_port)) {
        return UsageError("--dst takes A.B.C.D:PORT (numbers 0..255, port 0..65535), "
                          "not %s",
                          value);
      }
      options.synthetic_option = option;
    } else if (std::strcmp(option, "--rate") == 0) {
      if (!ParseSeconds(value, &options.rate)) return UsageError("bad --rate %s", value);
    } else if (std::strcmp(option, "--max-wait") == 0) {
      if (!ParseSeconds(value, &options.max_wait)) return UsageError("bad --max-wait %s", value);
    } else {
      options.replay_file = value;
    }
  }
  // Known only once --tcp or --udp has been read, wherever it stood.
  if (options.tcp && options.size > BRELLOWIN_MAX_TCP_PAYLOAD) {
    char size[16];
    std::snprintf(size, sizeof size, "%u", unsigned(options.size));
    return UsageError("--size takes 8..65495 for TCP (an IPv4 packet of 65535 bytes), not %s",
                      size);
  }
  if (options.replay_file != nullptr && options.synthetic_option != nullptr) {
    return UsageError("%s is for synthetic traffic, not for --replay", options.synthetic_option);
  }
  if (options.replay_timing && options.replay_file == nullptr) {
    return UsageError("%s needs --replay", "--replay-timing");
  }
  return 0;
}

// --- Sending ---------------------------------------------------------------

void ReportSystemError(const char* what) {
  const long error = brellowin_system_error();
  // The library linked in here shares the platform layer's word on it.
  const char* refused = error == kOsObjectRefused ? OsRefusedObject() : nullptr;
  if (refused != nullptr) {
    std::fprintf(stderr,
                 "brellowin-inject: %s: refused the shared object %s: %s. Producers take only "
                 "objects of their own user that nobody else may open, so the relays of one "
                 "machine serve one user at a time.\n",
                 what, brellowin_failed_object(), refused);
    return;
  }
  std::fprintf(stderr, "brellowin-inject: %s: cannot open %s [err: %ld]", what,
               brellowin_failed_object(), error);
#ifndef _WIN32
  std::fprintf(stderr, " (%s)", std::strerror(int(error)));
#endif
  std::fprintf(stderr, "\n");
}

void ShowProgress(long long total) {
  const Clock::time_point now = Clock::now();
  if (now < next_progress) return;
  next_progress = now + std::chrono::seconds(1);
  if (total >= 0) {
    std::fprintf(stderr, "sent %lld/%lld\n", totals.sent, total);
  } else {
    std::fprintf(stderr, "sent %lld\n", totals.sent);
  }
}

// The nodes whose full slots fill the area, most first, as "node 77 (998
// slots), node 2 (2 slots)": read without the mutex, a hint and no count to
// rely on. Empty when the area can't be looked at or holds nothing.
void NodesThatFillTheArea(char* text, size_t size) {
  text[0] = '\0';
  static SlotArea* area = OpenSlotArea();
  if (area == nullptr) return;
  int slots_of[256] = {0};
  for (const PacketSlot& slot : area->slots) {
    const NodeNumber node = slot.header.node;
    if (IsSlotReady(&slot, node)) ++slots_of[node];
  }
  size_t used = 0;
  for (int shown = 0; shown < 8 && used < size; ++shown) {
    int most = 0;
    for (int node = 1; node < 256; ++node) {
      if (slots_of[node] > slots_of[most]) most = node;
    }
    if (slots_of[most] == 0) break;
    used += size_t(std::snprintf(text + used, size - used, "%snode %d (%d slot%s)",
                                 shown == 0 ? "" : ", ", most, slots_of[most],
                                 slots_of[most] == 1 ? "" : "s"));
    slots_of[most] = 0;
  }
}

// How long the next submit may wait: a second at most, so that the clock
// is looked at, and no longer than --max-wait leaves.
int SubmitWaitMs(double waited) {
  if (options.max_wait < 0.0) return kSubmitWaitMs;
  const double left_ms = (options.max_wait - waited) * 1000.0;
  if (left_ms <= 0.0) return 0;
  return left_ms >= kSubmitWaitMs ? kSubmitWaitMs : int(left_ms + 0.999);
}

// Sends packets[0..count) in order, waiting as long as --max-wait allows
// without progress. False after an error, which has been reported.
bool SendPackets(const BrellowinPacket* packets, int count) {
  Clock::time_point wait_start = Clock::now();
  int sent = 0;
  while (sent < count) {
    int accepted = 0;
    const BrellowinResult result =
        count == 1 ? brellowin_submit(producer, options.node, packets,
                                      SubmitWaitMs(SecondsSince(wait_start)))
                   : brellowin_submit_batch(producer, options.node, packets + sent, count - sent,
                                            SubmitWaitMs(SecondsSince(wait_start)), &accepted);
    if (count == 1 && result == BRELLOWIN_OK) accepted = 1;
    for (int i = sent; i < sent + accepted; ++i) totals.payload_bytes += packets[i].payload_length;
    totals.sent += accepted;
    sent += accepted;
    if (accepted > 0) wait_start = Clock::now();
    if (result == BRELLOWIN_OK) return true;
    if (result == BRELLOWIN_OBJECTS_MISSING) {
      ReportSystemError("sending");
      return false;
    }
    if (result != BRELLOWIN_AREA_FULL && result != BRELLOWIN_AREA_LOCKED) {
      std::fprintf(stderr, "brellowin-inject: %s\n", brellowin_result_text(result));
      return false;
    }
    const bool locked = result == BRELLOWIN_AREA_LOCKED;
    const double waited = SecondsSince(wait_start);
    if (options.max_wait >= 0.0 && waited >= options.max_wait) {
      if (locked) {
        std::fprintf(stderr,
                     "brellowin-inject: gave up after %.1f s: the shared mutex stayed locked "
                     "(%lld packets sent)\n",
                     waited, totals.sent);
      } else {
        std::fprintf(stderr,
                     "brellowin-inject: gave up after %.1f s without a free slot for node %d "
                     "(%lld packets sent)\n",
                     waited, options.node, totals.sent);
      }
      return false;
    }
    if (waited < kStallNoticeSeconds) continue;
    if (locked && !locked_stall_noticed) {
      locked_stall_noticed = true;
      std::fprintf(stderr,
                   "brellowin-inject: waiting for the shared mutex, which another process holds: "
                   "a relay whose capture client does not read?\n");
    } else if (!locked && !full_stall_noticed) {
      full_stall_noticed = true;
      char nodes[256];
      NodesThatFillTheArea(nodes, sizeof nodes);
      if (nodes[0] != '\0') {
        std::fprintf(stderr,
                     "brellowin-inject: waiting for a free slot: the area's slots are held by "
                     "%s; is the relay of each running, and its capture client reading?\n",
                     nodes);
      } else {
        std::fprintf(stderr,
                     "brellowin-inject: waiting for a free slot: is a relay for node %d "
                     "running, with a capture client reading?\n",
                     options.node);
      }
    }
  }
  return true;
}

// Packets gathered for one batch submit, each with a copy of its payload.
struct Batch {
  BrellowinPacket packets[kBatchPackets];
  int count;
};

Batch batch = {{}, 0};
uint8_t (*batch_payloads)[BRELLOWIN_MAX_PAYLOAD] = nullptr;
bool batching = false;

bool FlushBatch() {
  const int count = batch.count;
  batch.count = 0;
  return count == 0 || SendPackets(batch.packets, count);
}

// Sends the packet, or gathers it into the batch when batching.
bool QueuePacket(const BrellowinPacket& packet) {
  if (!batching) return SendPackets(&packet, 1);
  BrellowinPacket& queued = batch.packets[batch.count];
  queued = packet;
  if (packet.payload_length > 0) {
    std::memcpy(batch_payloads[batch.count], packet.payload, packet.payload_length);
  }
  queued.payload = batch_payloads[batch.count];
  ++batch.count;
  return batch.count < kBatchPackets || FlushBatch();
}

// Waits until `seconds` after the run's start; what the batch holds goes
// out before any wait. False after an error, which has been reported.
bool PaceTo(double seconds) {
  const double bounded = std::min(seconds, kLongestPaceSeconds);
  const auto target = run_start + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(bounded));
  if (Clock::now() >= target) return true;
  if (!FlushBatch()) return false;
  std::this_thread::sleep_until(target);
  return true;
}

void FillPattern(uint8_t* payload, uint32_t size) {
  const uint32_t text_length = sizeof kPatternText - 1;
  for (uint32_t i = kSequenceBytes; i < size; ++i) {
    payload[i] = uint8_t(kPatternText[(i - kSequenceBytes) % text_length]);
  }
}

bool SendSynthetic() {
  static uint8_t payload[BRELLOWIN_MAX_PAYLOAD];
  FillPattern(payload, options.size);
  BrellowinPacket packet;
  packet.src_addr = options.src_addr;
  packet.dst_addr = options.dst_addr;
  packet.src_port = options.src_port;
  packet.dst_port = options.dst_port;
  packet.protocol = options.tcp ? BRELLOWIN_TCP : BRELLOWIN_UDP;
  packet.payload = payload;
  packet.payload_length = options.size;
  for (long long sequence = 0; sequence < options.count; ++sequence) {
    for (uint32_t i = 0; i < kSequenceBytes; ++i) {
      payload[i] = uint8_t(uint64_t(sequence) >> (56 - 8 * i));
    }
    if (options.rate > 0.0 && !PaceTo(double(sequence) / options.rate)) return false;
    packet.time_fraction = NowFraction();
    if (!QueuePacket(packet)) return false;
    ShowProgress(options.count);
  }
  return FlushBatch();
}

bool ReplayFrame(const CaptureFrame& frame, void*) {
  if (!IsCarriedLinkType(frame.link_type)) {
    std::fprintf(stderr,
                 "brellowin-inject: %s: link type %d is not supported (Ethernet, raw IP and "
                 "Linux cooked are)\n",
                 options.replay_file, frame.link_type);
    failed = true;
    return false;
  }
  ++totals.frames;
  CarriedPacket carried;
  switch (ParseFrame(frame.link_type, frame.data, frame.captured_length, &carried)) {
    case kFrameCarried:
      break;
    case kFrameNotIpv4:
      ++totals.not_ipv4;
      return true;
    case kFrameNotTcpOrUdp:
      ++totals.not_tcp_or_udp;
      return true;
    case kFrameFragment:
      ++totals.fragments;
      return true;
    case kFrameTruncated:
      ++totals.truncated;
      return true;
  }

  const double stamp = double(frame.seconds) + frame.microseconds / 1e6;
  if (!have_first_stamp) {
    have_first_stamp = true;
    first_stamp = stamp;
  }
  bool paced = true;
  if (options.replay_timing) {
    if (stamp > first_stamp) paced = PaceTo(stamp - first_stamp);
  } else if (options.rate > 0.0) {
    paced = PaceTo(double(totals.sent + batch.count) / options.rate);
  }
  if (!paced) {
    failed = true;
    return false;
  }

  BrellowinPacket packet;
  packet.src_addr = carried.src_addr;
  packet.dst_addr = carried.dst_addr;
  packet.src_port = carried.src_port;
  packet.dst_port = carried.dst_port;
  packet.protocol = carried.tcp ? BRELLOWIN_TCP : BRELLOWIN_UDP;
  packet.time_fraction = ScaledFraction(frame.microseconds);
  packet.payload = carried.payload;
  packet.payload_length = carried.payload_length;
  if (!QueuePacket(packet)) {
    failed = true;
    return false;
  }
  ShowProgress(-1);
  return true;
}

bool Replay() {
  char error[512];
  const bool read = ReadCaptureFile(options.replay_file, ReplayFrame, nullptr, error, sizeof error);
  // What was read before a fault in the file goes out as it would unbatched.
  if (!failed && !FlushBatch()) failed = true;
  if (!read) std::fprintf(stderr, "brellowin-inject: %s: %s\n", options.replay_file, error);
  return read && !failed;
}

void PrintTotals() {
  std::printf("Sent %lld packets (%lld payload bytes) to node %d in %.2f s.\n", totals.sent,
              totals.payload_bytes, options.node, SecondsSince(run_start));
  if (options.replay_file == nullptr) return;
  const long long skipped = totals.not_ipv4 + totals.not_tcp_or_udp + totals.fragments +
                            totals.truncated;
  std::printf("Read %lld frames; skipped %lld: %lld not IPv4, %lld not TCP or UDP, "
              "%lld IPv4 fragments, %lld truncated.\n",
              totals.frames, skipped, totals.not_ipv4, totals.not_tcp_or_udp, totals.fragments,
              totals.truncated);
}

}  // namespace

int main(int argc, char** argv) {
  const int parsed = ParseOptions(argc, argv);
  if (parsed == -1) return 0;
  if (parsed != 0) return parsed;
  if (options.replay_file != nullptr && !IsReplayAvailable()) {
    std::fprintf(stderr, "brellowin-inject: --replay: replay is not available in this build\n");
    return 1;
  }

  // A slot area cut short under the injector faults where it is touched:
  // one line then, and exit status 1, as the library's look would give.
  OsEndOnMemoryFault(
      "brellowin-inject: the shared memory section BRELLOWINMONITORING was cut short under "
      "it; stopping.\n");
  const BrellowinResult opened = brellowin_open(&producer);
  if (opened == BRELLOWIN_OBJECTS_MISSING) {
    ReportSystemError("start-up");
    return 1;
  }
  if (opened != BRELLOWIN_OK) {
    std::fprintf(stderr, "brellowin-inject: %s\n", brellowin_result_text(opened));
    return 1;
  }
  // The slot area, as the injector has always sent: what it sends is the
  // slot's addresses, ports and payload, with its time fraction.
  brellowin_set_way(producer, BRELLOWIN_WAY_SLOT_AREA);

  // Batches where packets come faster than a submit each would serve well;
  // a replay that keeps the capture's timing sends as the file says.
  batching = options.replay_file != nullptr && options.replay_timing
                 ? false
                 : options.rate == 0.0 || options.rate > kBatchAboveRate;
  if (batching) {
    batch_payloads = new (std::nothrow) uint8_t[kBatchPackets][BRELLOWIN_MAX_PAYLOAD];
    if (batch_payloads == nullptr) batching = false;
  }

  run_start = Clock::now();
  next_progress = run_start + std::chrono::seconds(1);
  const bool sent = options.replay_file != nullptr ? Replay() : SendSynthetic();
  PrintTotals();
  std::fflush(stdout);
  brellowin_close(producer);
  return sent ? 0 : 1;
}
