// Start-up and the relay loop. Under the shared mutex the relay only
// copies its node's ready slots into records of its own and releases the
// slots; once it has given the mutex up it builds the records' headers
// (checksums over the payload included) and writes them to the client, each
// write bounded in time. While the client has records to take, the relay
// only tries the mutex, and writes instead of waiting for it. A client that
// leaves costs none of the records the relay still holds: the next one gets
// them, whole and in order, after its global header.
#include "relay/relay.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "capture/capture_stream.h"
#include "capture/console.h"
#include "capture/pipe_connection.h"
#include "relay/shared_objects.h"
#include "version.h"

// How long the loop waits for a signal before it looks whether the client
// has left; and, after a failed connect, the pause before the next try:
// the pipe's default time-out.
static const uint32_t kIdleLookMs = 300;
static const uint32_t kConnectPauseMs = 300;
// While nobody is connected: how often the relay looks for a client.
static const uint32_t kClientLookMs = 50;
// The longest a write waits for a client that is slow to read, before the
// relay drains again.
static const uint32_t kWriteWaitMs = 10;
// What one write offers: whole records, about a pipe's worth (at least the
// front record's rest). A write that fills the pipe while the client reads
// it goes slower than two that don't, and the relay drains again in
// between; a pipe that holds whole records lets the client read each in
// one go, where a record cut at the pipe's end costs it another wait.
static const uint64_t kWriteBytes = 65536;

NodeNumber ParseNodeNumber(const char* argument) {
  const char* at = argument;
  while (*at == ' ' || (*at >= '\t' && *at <= '\r')) ++at;
  const bool negative = *at == '-';
  if (*at == '-' || *at == '+') ++at;
  if (*at < '0' || *at > '9') return 1;
  // Only the low 8 bits matter, so the sum is kept modulo 256 and never
  // overflows, however long the digit string.
  unsigned low_bits = 0;
  for (; *at >= '0' && *at <= '9'; ++at) low_bits = (low_bits * 10 + unsigned(*at - '0')) & 0xFF;
  return NodeNumber(negative ? 0x100 - low_bits : low_bits);
}

void PrintUsage(std::FILE* stream) {
  char pipe_of_node_1[64];
  std::snprintf(pipe_of_node_1, sizeof pipe_of_node_1, kOsPipeNameFormat, 1);
  std::fprintf(stream,
      "usage: brellowin-relay [node]\n"
      "\n"
      "Relays one simulated network node's packets, which producers put into the\n"
      "shared slot area, to a capture client as a live pcap capture (raw IPv4)\n"
      "on a named pipe of the node's own. Runs until it is ended.\n"
      "\n"
      "  node  0 to 255, default 1; read like C's %%d with the low 8 bits kept\n"
      "        (300 is node 44, -1 is node 255, abc is node 1)\n"
      "\n"
      "The pipe carries the node number; for node 1 it is %s.\n"
      "Point Wireshark or tshark at it:\n"
      "  wireshark -k -i %s\n"
      "  tshark -i %s\n"
      "A relay may start before or after its producers. At start-up it keeps\n"
      "every packet that waits in the slot area: other nodes' slots stay as they\n"
      "are, and its own node's go to its first client, in order. It empties only\n"
      "slots that are not well-formed, and its node's slots that a relay had begun\n"
      "to drain when it ended, and says how many.\n"
      "\n"
      "  -h, --help, /?  show this text\n"
      "  --version       show the version\n",
      pipe_of_node_1, pipe_of_node_1, pipe_of_node_1);
}

bool AnswerInformationRequest(const char* argument) {
  if (std::strcmp(argument, "--version") == 0) {
    std::printf("brellowin-relay " BRELLOWIN_VERSION "\n");
  } else if (std::strcmp(argument, "-h") == 0 || std::strcmp(argument, "--help") == 0 ||
             std::strcmp(argument, "/?") == 0) {
    PrintUsage(stdout);
  } else {
    return false;
  }
  std::fflush(stdout);
  return true;
}

// Creates the node's lane, or takes over the one a relay before this one
// left, with the records in it. A lane it cannot serve (another user's, no
// memory or descriptor for it) costs only the lane: the slot area is
// served as ever.
static void ServeNodeLane(Relay* relay) {
  char name[40];
  std::snprintf(name, sizeof name, kLaneNameFormat, int(relay->node));
  void* view = OsServeLane(name, kLaneObjectBytes);
  if (view == nullptr) {
    ConsoleLine("Cannot serve the lane %s of %u bytes in %s [err: %ld]: this relay takes "
                "packets from the slot area only.",
                name, unsigned(kLaneObjectBytes), kOsLanePlace, OsLastError());
    return;
  }
  relay->lane = static_cast<LaneHeader*>(view);
  const uint64_t start_ns = uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count());
  const LaneTakeOver take_over = ServeLane(relay->lane, &relay->lane_reader, relay->node,
                                           uint32_t(OsProcessId()), start_ns);
  // Producers learn of every end of this relay but a forced kill at once;
  // after one, from relay_process_id.
  OsZeroAtEnd(&relay->lane->relay_state);
  if (!take_over.kept && !take_over.was_new) {
    ConsoleLine("Started the lane %s empty: it was %s.", name, take_over.why_emptied);
  }
  if (take_over.records_waiting > 0) {
    ConsoleLine("%u %s in the lane of node %d: %s to the first client.",
                unsigned(take_over.records_waiting),
                take_over.records_waiting == 1 ? "record waits" : "records wait",
                int(relay->node), take_over.records_waiting == 1 ? "it goes" : "they go");
  }
}

int StartRelay(Relay* relay, int argc, char** argv) {
  relay->node = argc > 1 ? ParseNodeNumber(argv[1]) : 1;

  relay->shared_mutex = OsOpenMutex(kSharedMutexName);
  if (relay->shared_mutex == nullptr) {
    if (!SayObjectRefused("mutex", kSharedMutexName)) {
      ConsoleLine("Cannot open the mutex %s [err: %ld]", kSharedMutexName, OsLastError());
    }
    return 1;
  }
  char event_name[60];
  std::snprintf(event_name, sizeof event_name, kNodeEventNameFormat, relay->node);
  relay->node_event = OsOpenEvent(event_name);
  if (relay->node_event == nullptr) {
    if (!SayObjectRefused("event", event_name)) {
      ConsoleLine("Cannot open the event %s [err: %ld]", event_name, OsLastError());
    }
    return 1;
  }
  relay->slot_area = OpenSlotArea();
  if (relay->slot_area == nullptr) {
    if (!SayObjectRefused("shared memory section", kSlotAreaName)) {
      ConsoleLine("Cannot open the shared memory section %s of %u bytes in %s [err: %ld]",
                  kSlotAreaName, unsigned(sizeof(SlotArea)), kOsSectionPlace, OsLastError());
    }
    return 1;
  }
  // Before the reset: a relay that can't own its pipe (another one serves
  // the node) must leave the area, and that relay's packets, untouched.
  if (!CreatePipe(&relay->pipe_state, relay->node)) return 1;

  OsLockMutex(relay->shared_mutex);
  const SlotAreaReset reset = ResetSlotArea(relay->slot_area, relay->node);
  OsUnlockMutex(relay->shared_mutex);
  if (reset.malformed > 0) {
    ConsoleLine("Emptied %d %s not well-formed (a flag, a capacity or an index out of range).",
                reset.malformed, reset.malformed == 1 ? "slot that was" : "slots that were");
  }
  if (reset.half_drained > 0) {
    ConsoleLine("Emptied %d %s of node %d that a relay had begun to drain when it ended.",
                reset.half_drained, reset.half_drained == 1 ? "slot" : "slots",
                int(relay->node));
  }
  if (reset.waiting > 0) {
    ConsoleLine("%d %s for node %d: %s to the first client.", reset.waiting,
                reset.waiting == 1 ? "packet waits" : "packets wait", int(relay->node),
                reset.waiting == 1 ? "it goes" : "they go");
    // No signal need come for them.
    relay->scan_owed = true;
  }
  ServeNodeLane(relay);
  return 0;
}

// A client is connected and has not stalled: the relay holds back for it
// rather than drop.
static bool ClientReads(const Relay* relay) {
  return IsConnected(&relay->pipe_state) && !relay->stalled;
}

static void EndStall(Relay* relay, const char* how) {
  if (!relay->stalled) return;
  relay->stalled = false;
  relay->taken_while_stalled = 0;
  ConsoleLine("The client %s; %llu records were dropped while it took nothing.", how,
              (unsigned long long)relay->dropped_while_stalled);
  relay->dropped_while_stalled = 0;
}

// Writes what is held, waiting at most `timeout_ms` for the client to take
// it. True when the client took any byte.
static bool WriteHeld(Relay* relay, uint32_t timeout_ms) {
  HeldRecords* held = &relay->held;
  OsBytes pieces[3];
  int count = HeldPieces(held, pieces);
  uint64_t offered = OfferedBytes(held, kWriteBytes);
  for (int i = 0; i < count; ++i) {
    if (pieces[i].length >= offered) {
      pieces[i].length = uint32_t(offered);
      count = i + 1;
      break;
    }
    offered -= pieces[i].length;
  }
  uint64_t written = 0;
  const bool kept = PipeWriteFor(&relay->pipe_state, pieces, count, timeout_ms, &written);
  relay->counts.records_written += TakeWritten(held, written);
  const uint64_t now = OsMonotonicMs();
  if (!kept) {
    // The next client gets the record this one had part of, whole.
    RestartFront(held);
    EndStall(relay, "left");
    return written > 0;
  }
  if (relay->stalled) relay->taken_while_stalled += written;
  if (!HoldsAnything(held) || (written > 0 && !relay->stalled) ||
      relay->taken_while_stalled >= kReadsAgainBytes) {
    relay->taken_at_ms = now;
    EndStall(relay, "reads again");
  } else if (!relay->stalled && now - relay->taken_at_ms >= kStalledAfterMs) {
    relay->stalled = true;
    ConsoleLine("The client has taken nothing for %u ms: dropping the oldest records until it "
                "reads again.",
                unsigned(kStalledAfterMs));
  }
  return written > 0;
}

// Drops the oldest held record for room, counted for the line that says so
// and in the lane's counts.
static void DropOldestHeld(Relay* relay) {
  const bool stalled = IsConnected(&relay->pipe_state);
  uint64_t dropped = 0;
  DropOldest(&relay->held, &dropped);
  (stalled ? relay->dropped_while_stalled : relay->dropped_without_client) += dropped;
  (stalled ? relay->counts.dropped_stalled : relay->counts.dropped_no_client) += dropped;
}

// Drains the ready slot `index` into a held record (its headers still to be
// built) and releases it, dropping the oldest records for room unless the
// client reads. Returns the record's length; 0 for a malformed slot, said
// and dropped; -1, leaving the slot ready, when the client reads and no
// room is left.
static int64_t DrainSlot(Relay* relay, int index, bool reading) {
  HeldRecords* held = &relay->held;
  PacketSlot* slot = &relay->slot_area->slots[index];
  int64_t at = RoomFor(held, kMaxRecordBytes);
  while (at < 0) {
    if (reading) return -1;
    DropOldestHeld(relay);
    at = RoomFor(held, kMaxRecordBytes);
  }
  // Read once: a producer that breaks the rules may rewrite the header
  // meanwhile, and where the payload goes must agree with the headers.
  SlotHeader header;
  std::memcpy(&header, &slot->header, sizeof header);
  uint8_t* record = held->bytes + at;
  RingFields checked;
  const int32_t payload_length =
      DrainRing(&slot->ring, record + RecordHeadersLength(header.protocol), &checked);
  if (payload_length == kRingMalformed) {
    ConsoleLine("Dropped slot %d: malformed payload ring (capacity %ld, read_index %ld, "
                "write_index %ld)",
                index, long(checked.capacity), long(checked.read_index),
                long(checked.write_index));
    DropSlot(slot);
    ++relay->counts.malformed;
    return 0;
  }
  if (uint32_t(payload_length) > LargestPayload(header)) {
    ConsoleLine("Dropped slot %d: a payload of %ld bytes does not fit an IPv4 packet (at most "
                "%u bytes for TCP, %u for UDP)",
                index, long(payload_length), unsigned(kMaxTcpPayload),
                unsigned(kMaxUdpPayload));
    DropSlot(slot);
    ++relay->counts.malformed;
    return 0;
  }
  // The slot's header waits where the record's headers go: they are built
  // once the mutex is let go of (BuildHeldHeaders).
  std::memcpy(record, &header, sizeof header);
  const uint32_t length = RecordHeadersLength(header.protocol) + uint32_t(payload_length);
  ReleaseSlot(slot);
  PushHeld(held, uint32_t(at), length);
  ++held->unbuilt;
  ++relay->counts.records_taken;
  return length;
}

// Notes, in index order, every slot of the node that is ready now.
static void LookAtEverySlot(Relay* relay) {
  int count = 0;
  for (int index = 0; index < kSlotCount; ++index) {
    if (IsSlotReady(&relay->slot_area->slots[index], relay->node)) {
      relay->looked_ready[count++] = int16_t(index);
    }
  }
  relay->looked_count = count;
  relay->look_next = 0;
}

// Drains the node's ready slots, in index order, and releases them; the
// mutex is held. A client that reads gets its slots later once
// kHeldForReaderBytes and kHeldForReaderRecords are held (they stay ready,
// the scan is owed); for a stalled client or none the relay drains on, and
// the oldest records go once the whole buffer is full, a turn taking
// kNoReaderTurnRecords or kHeldBytes at most. While packets come one at a
// time, a scan for a client that has everything stops at its first record,
// which goes out at once; the rest of the scan is owed, and whole. Stopping
// there keeps each producer's order, as any owed scan does: a producer
// process fills its next slot above its last one while that one waits. The
// owed slots go before any that became ready since, which are newer: a scan
// from slot 0 would let producers that refill the low slots pass them for
// as long as they keep it up. Returns how many records were drained.
static int DrainReadySlots(Relay* relay) {
  const HeldRecords* held = &relay->held;
  const bool reading = ClientReads(relay);
  const bool stop_at_first = reading && relay->lone_packets && !relay->scan_owed &&
                             relay->look_next >= relay->looked_count && !HoldsAnything(held);
  relay->scan_owed = false;
  if (stop_at_first) {
    // No look at every slot first: the packet goes out at once, and the
    // next scan looks at them all. Nothing is owed (a scan owed is whole).
    for (int index = 0; index < kSlotCount; ++index) {
      if (!IsSlotReady(&relay->slot_area->slots[index], relay->node)) continue;
      if (DrainSlot(relay, index, reading) > 0) {
        relay->scan_owed = true;
        return 1;
      }
    }
    return 0;
  }
  bool resumed = relay->look_next < relay->looked_count;
  if (!resumed) LookAtEverySlot(relay);
  int drained = 0;
  uint64_t drained_bytes = 0;
  for (;;) {
    for (; relay->look_next < relay->looked_count; ++relay->look_next) {
      const int index = relay->looked_ready[relay->look_next];
      if (!IsSlotReady(&relay->slot_area->slots[index], relay->node)) continue;
      const bool turn_over =
          reading
              ? held->bytes_held >= kHeldForReaderBytes && held->count >= kHeldForReaderRecords
              : drained >= int(kNoReaderTurnRecords) || drained_bytes >= kHeldBytes;
      const int64_t length = turn_over ? -1 : DrainSlot(relay, index, reading);
      if (length < 0) {
        relay->scan_owed = true;
        relay->lone_packets = false;
        return drained;
      }
      if (length == 0) continue;
      drained_bytes += uint64_t(length);
      ++drained;
    }
    // What was owed has gone: now the slots that became ready since.
    if (!resumed) break;
    resumed = false;
    LookAtEverySlot(relay);
  }
  relay->lone_packets = drained <= 1;
  return drained;
}

static_assert(sizeof(SlotHeader) <= sizeof(PcapRecordHeader) + sizeof(Ipv4Header) +
                                         sizeof(UdpHeader),
              "a slot's header fits where a record's headers go");

// Builds the headers, checksums included, of the records the last scan
// drained: work the producers need not wait for.
static void BuildHeldHeaders(HeldRecords* held) {
  for (uint32_t i = held->count - held->unbuilt; i < held->count; ++i) {
    const HeldRecord& record = HeldAt(held, i);
    uint8_t* bytes = held->bytes + record.offset;
    SlotHeader header;
    std::memcpy(&header, bytes, sizeof header);
    BuildRecordHeaders(bytes, header, record.length - RecordHeadersLength(header.protocol));
  }
  held->unbuilt = 0;
}

// A look at the slots without the mutex: whether any slot of the node is
// ready. Only this relay drains them, and a producer signals after it has
// unlocked, so a slot ready before the signal this relay woke on is seen
// here; one that a producer fills meanwhile comes with a signal of its own.
// A wake-up whose slots an earlier scan drained (the producer signalled
// after that scan) then costs no turn of the mutex, which every relay and
// producer shares.
static bool AnySlotReady(const Relay* relay) {
  for (int index = 0; index < kSlotCount; ++index) {
    if (IsSlotReady(&relay->slot_area->slots[index], relay->node)) return true;
  }
  return false;
}

// One line about lane records that were not packets, unless this second
// has had kLaneLinesPerSecond already: those are counted, and said in one
// line once the second is over.
#if defined(__GNUC__)
static void SayOfLane(Relay* relay, const char* format, ...) __attribute__((format(printf, 2, 3)));
#endif
static void SayOfLane(Relay* relay, const char* format, ...) {
  const uint64_t now = OsMonotonicMs();
  if (now - relay->lane_lines_since_ms >= 1000) {
    relay->lane_lines_since_ms = now;
    relay->lane_lines = 0;
  }
  if (relay->lane_lines >= kLaneLinesPerSecond) {
    ++relay->lane_lines_unsaid;
    return;
  }
  ++relay->lane_lines;
  char line[256];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(line, sizeof line, format, arguments);
  va_end(arguments);
  ConsoleLine("%s", line);
}

// The line for the lane records not said one by one, once their second is over.
static void SayUnsaidOfLane(Relay* relay) {
  if (relay->lane_lines_unsaid == 0 || OsMonotonicMs() - relay->lane_lines_since_ms < 1000) {
    return;
  }
  ConsoleLine("%llu more lane records were dropped or given up (not said one by one).",
              (unsigned long long)relay->lane_lines_unsaid);
  relay->lane_lines_unsaid = 0;
}

static void SaySkipped(Relay* relay, const LaneFound& found) {
  switch (found.problem) {
    case kLaneGivenUpDead:
    case kLaneGivenUpLate:
      ++relay->counts.given_up;
      SayOfLane(relay, "Gave up a lane record of %u bytes that process %u reserved and never "
                "committed (%s).",
                unsigned(found.length), unsigned(found.producer_process_id),
                found.problem == kLaneGivenUpDead ? "the process has ended" : "not within 2000 ms");
      break;
    case kLaneBadPositions:
      ++relay->counts.malformed;
      SayOfLane(relay, "Set the lane's head back to its tail: it was behind it, or more than the "
                "ring ahead of it.");
      break;
    default:
      ++relay->counts.malformed;
      SayOfLane(relay, "Dropped %llu bytes of the lane that held no record (a state, length or "
                "position check that no record has).",
                (unsigned long long)found.skipped_bytes);
      break;
  }
}

static_assert(sizeof(PcapRecordHeader) + kLaneMaxPacket <= kMaxRecordBytes,
              "a lane record fits a held record");

// Takes the committed records of the lane, in order, into held records,
// under the rules of DrainReadySlots: for a client that reads, until
// kHeldForReaderBytes and kHeldForReaderRecords are held (the rest wait in
// the lane, and its producers for room); for a stalled client or none, a
// turn of kNoReaderTurnRecords or kHeldBytes at most, dropping the oldest
// for room. Each packet is copied before it is checked (a producer may
// still write the ring) and before the tail passes it. Returns how many
// records it took.
static int TakeLaneRecords(Relay* relay) {
  if (relay->lane == nullptr) return 0;
  HeldRecords* held = &relay->held;
  LaneReader* reader = &relay->lane_reader;
  const bool reading = ClientReads(relay);
  const uint64_t now = OsMonotonicMs();
  const uint64_t tail_before = reader->tail;
  relay->lane_owed = false;
  int taken = 0;
  uint64_t taken_bytes = 0;
  for (;;) {
    const bool turn_over =
        reading ? held->bytes_held >= kHeldForReaderBytes && held->count >= kHeldForReaderRecords
                : taken >= int(kNoReaderTurnRecords) || taken_bytes >= kHeldBytes;
    if (turn_over) {
      relay->lane_owed = reader->lane->head.load(std::memory_order_acquire) != reader->tail;
      break;
    }
    LaneFound found;
    const LaneLook look = LookAtLane(reader, now, &found);
    if (look == kLaneEmpty || look == kLaneWaits) break;
    if (look == kLaneSkipped) {
      SaySkipped(relay, found);
      continue;
    }
    const uint32_t length = uint32_t(sizeof(PcapRecordHeader)) + found.length;
    int64_t at = RoomFor(held, length);
    while (at < 0 && !reading) {
      DropOldestHeld(relay);
      at = RoomFor(held, length);
    }
    if (at < 0) {
      relay->lane_owed = true;
      break;
    }
    uint8_t* record = held->bytes + at;
    std::memcpy(record + sizeof(PcapRecordHeader), found.packet, found.length);
    ReleaseLaneRecord(reader, found);
    char problem[96];
    if (LanePacketProblem(record + sizeof(PcapRecordHeader), found.length, problem,
                          sizeof problem) != nullptr) {
      ++relay->counts.malformed;
      SayOfLane(relay, "Dropped a lane record of process %u: %s, not an IP packet.",
                unsigned(found.producer_process_id), problem);
      continue;
    }
    // The record's own time, the microseconds rounded down.
    const PcapRecordHeader header = {uint32_t(found.time_ns / 1000000000u),
                                     uint32_t(found.time_ns % 1000000000u / 1000u), found.length,
                                     found.length};
    std::memcpy(record, &header, sizeof header);
    PushHeld(held, uint32_t(at), length);
    ++relay->counts.records_taken;
    ++taken;
    taken_bytes += length;
    // Room for the producers as the turn goes, not only at its end.
    if (taken % 64 == 0) PublishLaneTail(reader);
  }
  if (reader->tail != tail_before) PublishLaneTail(reader);
  return taken;
}

static void ClientArrived(Relay* relay) {
  // Whatever the last client had of the front record, this one gets it whole.
  RestartFront(&relay->held);
  relay->taken_at_ms = OsMonotonicMs();
  relay->stalled = false;
  relay->taken_while_stalled = 0;
  relay->dropped_while_stalled = 0;
  if (relay->dropped_without_client > 0) {
    ConsoleLine("%llu records were dropped while no client was connected (the oldest; the "
                "latest follow).",
                (unsigned long long)relay->dropped_without_client);
    relay->dropped_without_client = 0;
  }
}

void RunRelayCycle(Relay* relay) {
  LookAtSharedObjects(relay);
  if (!IsConnected(&relay->pipe_state) && OsMonotonicMs() >= relay->connect_after_ms) {
    PollClient(&relay->pipe_state);
    if (IsConnected(&relay->pipe_state)) {
      ClientArrived(relay);
    } else if (relay->pipe_state.waiting == 0) {
      // Failed: a real pause, however many signals come meanwhile (the
      // slots are still drained), so that steady traffic does not retry
      // the connect at the producers' rate.
      relay->connect_after_ms = OsMonotonicMs() + kConnectPauseMs;
    }
  }
  if (IsConnected(&relay->pipe_state) && !IsHeaderSent(&relay->pipe_state) &&
      WriteGlobalHeader(&relay->pipe_state)) {
    ConsoleLine("Wrote pcap global header.");
    MarkHeaderSent(&relay->pipe_state);
  }

  bool wrote = false;
  if (IsConnected(&relay->pipe_state) && HoldsAnything(&relay->held)) {
    // A stalled client is only offered the bytes; the wait is for signals.
    wrote = WriteHeld(relay, relay->stalled ? 0 : kWriteWaitMs);
  }
  const bool reading = ClientReads(relay);
  const bool lane_busy = TakeLaneRecords(relay) > 0 || relay->lane_owed;
  SayUnsaidOfLane(relay);
  if (relay->lane != nullptr) PublishLaneCounts(&relay->lane_reader, relay->counts);

  bool slots_ready = relay->scan_owed;
  if (!slots_ready) {
    uint32_t wait_ms = kClientLookMs;
    if (IsConnected(&relay->pipe_state)) {
      if (!HoldsAnything(&relay->held)) {
        wait_ms = kIdleLookMs;
      } else {
        wait_ms = relay->stalled ? kWriteWaitMs : 0;
      }
    }
    // A relay with lane records to take does not sleep; one that sleeps
    // says so in the lane first, so that its producers signal the event.
    if (lane_busy) wait_ms = 0;
    const bool sleeps =
        wait_ms > 0 && (relay->lane == nullptr || LaneMaySleep(&relay->lane_reader));
    if (!sleeps) {
      wait_ms = 0;
    } else if (relay->lane_reader.waiting && wait_ms > kLaneLookAliveMs) {
      // A record reserved at the tail: its producer is looked at in time.
      wait_ms = kLaneLookAliveMs;
    }
    slots_ready = OsWaitEventFor(relay->node_event, wait_ms) && AnySlotReady(relay);
    if (sleeps && relay->lane != nullptr) LaneAwake(&relay->lane_reader);
  }
  if (slots_ready) {
    // While a reading client has bytes to take, a mutex that a producer
    // holds is only tried: the relay goes on writing meanwhile, and the
    // pipe does not run dry for the length of the producer's turn.
    if (reading && HoldsAnything(&relay->held)) {
      if (!OsLockMutexFor(relay->shared_mutex, 0)) {
        relay->scan_owed = true;
        return;
      }
    } else {
      OsLockMutex(relay->shared_mutex);
    }
    const int drained = DrainReadySlots(relay);
    // The mutex orders every access to the slots: a producer's stores come
    // before its unlock, this scan's loads after its lock. Clearing the
    // event before the unlock relies on the producers' rule that they
    // signal only after unlocking: a signal cleared here was raised by a
    // producer that unlocked before this scan locked, so the scan saw its
    // slot (or left it ready, with a scan owed); one that fills a slot
    // after the unlock below signals after it, and that signal stays. A
    // lane producer's signal cleared here is no loss: the relay looks at
    // the lane again before it sleeps.
    OsResetEvent(relay->node_event);
    OsUnlockMutex(relay->shared_mutex);
    BuildHeldHeaders(&relay->held);
    if (drained > 0 || wrote || lane_busy) return;
  } else if (wrote || lane_busy) {
    return;
  }
  // Nothing went out and nothing came in (a quiet spell, a signal for
  // malformed slots or none at all): a client that left is noticed now.
  NoticeLostClient(&relay->pipe_state);
  if (!IsConnected(&relay->pipe_state)) EndStall(relay, "left");
}
