// Start-up and the relay loop. The shared mutex is held for the whole scan,
// and a slot is released only once its whole record reached a client, so a
// lost client costs no packet the relay still holds.
#include "relay/relay.h"

#include <cstdio>

#include "capture/capture_stream.h"
#include "capture/console.h"
#include "capture/pipe_connection.h"

RelayState relay_state = {1, nullptr, nullptr, nullptr, false};

static uint8_t payload_buffer[kMaxPayload];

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

// Forwards the node's ready slots in index order. False when a write
// failed: that slot and the later ones stay, whole, for the next client.
static bool ForwardReadySlots() {
  for (int index = 0; index < kSlotCount; ++index) {
    PacketSlot* slot = &relay_state.slot_area->slots[index];
    if (!IsSlotReady(slot, relay_state.node)) continue;

    const int32_t read_index = slot->ring.read_index;
    const int32_t n = DrainRing(&slot->ring, payload_buffer);
    if (n == kRingMalformed) {
      ConsolePrint("Dropped slot %d: malformed payload ring (capacity %ld, read_index %ld, "
                   "write_index %ld)\n\r",
                   index, long(slot->ring.capacity), long(read_index),
                   long(slot->ring.write_index));
      ReleaseSlot(slot);
      continue;
    }
    if (!WritePacketRecord(slot->header, payload_buffer, uint32_t(n))) {
      slot->ring.read_index = read_index;  // undo the drain: the slot is sent again whole
      return false;
    }
    ReleaseSlot(slot);
  }
  return true;
}

void RunRelayCycle() {
  if (!IsConnected()) {
    ConnectClient();
    if (!IsConnected()) {
      // Nobody to hand packets to: keep them and try again at the next signal.
      OsWaitEvent(relay_state.node_event);
      return;
    }
  }
  if (!IsHeaderSent()) {
    WriteGlobalHeader();
    ConsolePrint("Wrote pcap global header.\n\r");
    MarkHeaderSent();
    if (!IsConnected()) return;  // that client left at once; wait for the next
  }
  if (!relay_state.slots_held_back) OsWaitEvent(relay_state.node_event);

  OsLockMutex(relay_state.shared_mutex);
  relay_state.slots_held_back = !ForwardReadySlots();
  // Cleared while the mutex is held: producers fill slots only while they
  // hold it, so every signal cleared here is for a slot this scan has seen.
  OsResetEvent(relay_state.node_event);
  OsUnlockMutex(relay_state.shared_mutex);
}
