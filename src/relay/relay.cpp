// Start-up and the relay loop. The shared mutex is held for the whole scan,
// writes included, and a slot is released only once its whole record reached
// a client, so a lost client costs no packet the relay still holds.
#include "relay/relay.h"

#include <cstdio>
#include <cstring>

#include "capture/capture_stream.h"
#include "capture/console.h"
#include "capture/pipe_connection.h"
#include "relay/shared_objects.h"
#include "version.h"

RelayState relay_state = {1, nullptr, nullptr, nullptr, false};

// The records of one scan go to the client in few writes: their payloads
// are drained side by side here and stay until the batch that carries them
// is written. A batch is written once it holds 16 KiB of payload: larger
// writes save no system call worth having, and a write that fills the pipe
// while the client reads it goes slower than two that don't (measured: a
// pair of 60,000-byte records per write cut the rate by a third).
constexpr size_t kBatchPayloadBytes = 16384;
constexpr size_t kScanPayloadBytes = kBatchPayloadBytes + kMaxPayload;
static uint8_t scan_payloads[kScanPayloadBytes];
static RecordBatch batch;

// The slots whose records are in the batch, and where their rings were
// read from, to undo the drain of a record the client did not get whole.
struct BatchedSlot {
  PacketSlot* slot;
  int32_t read_index;
};
static BatchedSlot batched_slots[kBatchRecords];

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
      "At start-up the relay empties the whole slot area, for every node:\n"
      "start the relays before the producers.\n"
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

int StartRelay(int argc, char** argv) {
  relay_state.node = argc > 1 ? ParseNodeNumber(argv[1]) : 1;

  relay_state.shared_mutex = OsOpenMutex(kSharedMutexName);
  if (relay_state.shared_mutex == nullptr) {
    ConsolePrint("Cannot open the mutex %s [err: %ld]\n\r", kSharedMutexName, OsLastError());
    return 1;
  }
  char event_name[60];
  std::snprintf(event_name, sizeof event_name, kNodeEventNameFormat, relay_state.node);
  relay_state.node_event = OsOpenEvent(event_name);
  if (relay_state.node_event == nullptr) {
    ConsolePrint("Cannot open the event %s [err: %ld]\n\r", event_name, OsLastError());
    return 1;
  }
  relay_state.slot_area = OpenSlotArea();
  if (relay_state.slot_area == nullptr) {
    ConsolePrint("Cannot open the shared memory section %s of %u bytes in %s [err: %ld]\n\r",
                 kSlotAreaName, unsigned(sizeof(SlotArea)), kOsSectionPlace, OsLastError());
    return 1;
  }
  // Before the reset: a relay that can't own its pipe (another one serves
  // the node) must leave the area, and that relay's packets, untouched.
  if (!CreatePipe(relay_state.node)) return 1;

  OsLockMutex(relay_state.shared_mutex);
  ResetSlotArea(relay_state.slot_area);
  OsUnlockMutex(relay_state.shared_mutex);
  return 0;
}

// Writes the batch. The slots whose records reached the client whole are
// released; the others stay, as they were before the drain, for the next
// client. False when a write failed.
static bool WriteBatchAndRelease() {
  const int count = batch.count;
  const int whole = WriteRecordBatch(&batch);
  for (int i = 0; i < count; ++i) {
    if (i < whole) {
      ReleaseSlot(batched_slots[i].slot);
    } else {
      batched_slots[i].slot->ring.read_index = batched_slots[i].read_index;
    }
  }
  return whole == count;
}

// Forwards the node's ready slots in index order. The first record of a
// scan goes out at once, so that a lone packet does not wait for the rest
// of the scan (1,000 pages, tens of µs when they are cold); the others are
// gathered and written together. False when a write failed: the slots from
// the first record the client did not get whole on stay, whole, for the
// next client.
static bool ForwardReadySlots() {
  size_t drained = 0;  // bytes of scan_payloads in use
  bool first = true;
  for (int index = 0; index < kSlotCount; ++index) {
    PacketSlot* slot = &relay_state.slot_area->slots[index];
    if (!IsSlotReady(slot, relay_state.node)) continue;

    if (batch.count == kBatchRecords || drained + kMaxPayload > kScanPayloadBytes) {
      if (!WriteBatchAndRelease()) return false;
      drained = 0;
    }
    RingFields checked;
    const int32_t n = DrainRing(&slot->ring, scan_payloads + drained, &checked);
    if (n == kRingMalformed) {
      ConsolePrint("Dropped slot %d: malformed payload ring (capacity %ld, read_index %ld, "
                   "write_index %ld)\n\r",
                   index, long(checked.capacity), long(checked.read_index),
                   long(checked.write_index));
      DropSlot(slot);
      continue;
    }
    if (uint32_t(n) > LargestPayload(slot->header)) {
      ConsolePrint("Dropped slot %d: a payload of %ld bytes does not fit an IPv4 packet (at most "
                   "%u bytes for TCP, %u for UDP)\n\r",
                   index, long(n), unsigned(kMaxTcpPayload), unsigned(kMaxUdpPayload));
      DropSlot(slot);
      continue;
    }
    batched_slots[batch.count] = BatchedSlot{slot, checked.read_index};
    AddPacketRecord(&batch, slot->header, scan_payloads + drained, uint32_t(n));
    drained += size_t(n);
    if (first || drained >= kBatchPayloadBytes) {
      first = false;
      if (!WriteBatchAndRelease()) return false;
      drained = 0;
    }
  }
  return WriteBatchAndRelease();
}

// How long the loop waits for a signal before it looks whether the client
// has left, and pauses after a failed connect: the pipe's default time-out.
static const uint32_t kIdleLookMs = 300;

void RunRelayCycle() {
  if (!IsConnected()) {
    ConnectClient();
    if (!IsConnected()) {
      // Nobody to hand packets to: keep them and try again after a pause.
      // A signal taken in the pause is owed a scan, which the next client's
      // first cycle makes without waiting.
      if (OsWaitEventFor(relay_state.node_event, kIdleLookMs)) relay_state.slots_held_back = true;
      LookAtSharedObjects();
      return;
    }
  }
  if (!IsHeaderSent()) {
    WriteGlobalHeader();
    ConsolePrint("Wrote pcap global header.\n\r");
    MarkHeaderSent();
    if (!IsConnected()) return;  // that client left at once; wait for the next
  }
  if (!relay_state.slots_held_back && !OsWaitEventFor(relay_state.node_event, kIdleLookMs)) {
    // Quiet: a client that left is replaced now, not at the next packet.
    NoticeLostClient();
    LookAtSharedObjects();
    return;
  }

  OsLockMutex(relay_state.shared_mutex);
  relay_state.slots_held_back = !ForwardReadySlots();
  // Cleared while the mutex is held: producers fill slots only while they
  // hold it, so every signal cleared here is for a slot this scan has seen.
  OsResetEvent(relay_state.node_event);
  OsUnlockMutex(relay_state.shared_mutex);
}
