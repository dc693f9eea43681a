// The producer library: fills slots of the shared area the way the relay
// requires of producers (under the shared mutex, header and ring first,
// `empty` last, then the node's event), keeping each node's packets in
// submission order.
#include "producer/brellowin_producer.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <thread>

#include "platform/platform.h"
#include "slot_area/slot_area.h"
#include "version.h"

namespace {

constexpr int kNodeCount = 256;
// How long a producer that found no free slot gives the relay before it
// looks again.
constexpr std::chrono::microseconds kRetryPause(100);

}  // namespace

struct BrellowinProducer {
  MutexHandle mutex;
  SlotArea* area;
  EventHandle node_events[kNodeCount];  // null until the node's first packet
  int16_t last_slot[kNodeCount];        // the slot this handle filled last, or -1
};

namespace {

thread_local long failed_error = 0;
thread_local char failed_object[64] = "";

BrellowinResult ObjectMissing(const char* name) {
  failed_error = OsLastError();
  std::snprintf(failed_object, sizeof failed_object, "%s", name);
  return BRELLOWIN_OBJECTS_MISSING;
}

// The relay and other producers change slots from other processes: every
// access to a slot's state goes to memory, in program order.
template <typename T>
T LoadShared(const T& field) {
  return *static_cast<const volatile T*>(&field);
}

template <typename T>
void StoreShared(T& field, T value) {
  *static_cast<volatile T*>(&field) = value;
}

// The slot to fill for `node`, or -1 when none may take the packet now.
// Called with the mutex held.
//
// The relay forwards a node's ready slots in slot order, so the pending
// packets of one handle for one node must lie in increasing slot order:
// the next goes above the last. Once that last slot is no longer pending for
// the node, the relay has drained it, and since a scan drains in slot order
// it has drained every lower slot of ours too (in that scan or an earlier
// one): the search may start at 0 again. A slot that is pending for the node
// but was refilled by another producer only makes the choice more cautious.
int ChooseSlot(const SlotArea* area, NodeNumber node, int last) {
  int first = 0;
  if (last >= 0) {
    const PacketSlot& slot = area->slots[last];
    if (LoadShared(slot.empty) == 0 && LoadShared(slot.header.node) == node) first = last + 1;
  }
  for (int index = first; index < kSlotCount; ++index) {
    if (LoadShared(area->slots[index].empty) == 1) return index;
  }
  return -1;
}

// Called with the mutex held, on a slot whose `empty` is 1.
void FillSlot(PacketSlot* slot, NodeNumber node, const BrellowinPacket& packet) {
  SlotHeader header;
  std::memset(&header, 0, sizeof header);  // the bytes no relay reads stay zero
  header.node = node;
  header.src_addr = packet.src_addr;
  header.src_port = packet.src_port;
  header.dst_addr = packet.dst_addr;
  header.dst_port = packet.dst_port;
  header.protocol = packet.protocol;
  header.time_fraction = packet.time_fraction;
  std::memcpy(&slot->header, &header, sizeof header);

  const int32_t length = int32_t(packet.payload_length);
  StoreShared<int32_t>(slot->ring.capacity, kRingCapacity);
  StoreShared<int32_t>(slot->ring.read_index, 0);
  if (length > 0) std::memcpy(slot->ring.data, packet.payload, size_t(length));
  StoreShared<int32_t>(slot->ring.write_index, length);
  StoreShared<uint32_t>(slot->reserved, 0);

  // The slot becomes the relay's only once all of it is in place.
  std::atomic_signal_fence(std::memory_order_seq_cst);
  StoreShared<uint8_t>(slot->empty, 0);
}

}  // namespace

BrellowinResult brellowin_open(BrellowinProducer** out) {
  if (out == nullptr) return BRELLOWIN_INVALID_ARGUMENT;
  *out = nullptr;
  MutexHandle mutex = OsOpenMutex(kSharedMutexName);
  if (mutex == nullptr) return ObjectMissing(kSharedMutexName);
  void* view = OsOpenSection(kSlotAreaName, sizeof(SlotArea));
  if (view == nullptr) {
    const BrellowinResult missing = ObjectMissing(kSlotAreaName);
    OsCloseMutex(mutex);  // a caller that tries again must not pile up descriptors
    return missing;
  }

  BrellowinProducer* producer = new (std::nothrow) BrellowinProducer;
  if (producer == nullptr) return BRELLOWIN_OUT_OF_MEMORY;
  producer->mutex = mutex;
  producer->area = static_cast<SlotArea*>(view);
  for (int node = 0; node < kNodeCount; ++node) {
    producer->node_events[node] = nullptr;
    producer->last_slot[node] = -1;
  }
  *out = producer;
  return BRELLOWIN_OK;
}

namespace {

BrellowinResult CheckPacket(const BrellowinPacket* packet) {
  if (packet == nullptr) return BRELLOWIN_INVALID_ARGUMENT;
  if (packet->protocol != BRELLOWIN_TCP && packet->protocol != BRELLOWIN_UDP) {
    return BRELLOWIN_INVALID_ARGUMENT;
  }
  if (packet->payload_length > kMaxPayload) return BRELLOWIN_PAYLOAD_TOO_LARGE;
  if (packet->payload == nullptr && packet->payload_length != 0) {
    return BRELLOWIN_INVALID_ARGUMENT;
  }
  return BRELLOWIN_OK;
}

// The milliseconds left of `timeout_ms` since `start`: negative stays
// negative (no limit), and a spent time-out gives 0.
int MillisecondsLeft(std::chrono::steady_clock::time_point start, int timeout_ms) {
  if (timeout_ms < 0) return -1;
  const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - start)
                         .count();
  return spent >= timeout_ms ? 0 : int(timeout_ms - spent);
}

// Submits packets[0..count) in order, as many per hold of the mutex as free
// slots allow, one signal per hold that filled any; the arguments have been
// checked. *accepted counts the packets that went in.
BrellowinResult SubmitPackets(BrellowinProducer* producer, int node,
                              const BrellowinPacket* packets, int count, int timeout_ms,
                              int* accepted) {
  EventHandle event = producer->node_events[node];
  if (event == nullptr) {
    char name[64];
    std::snprintf(name, sizeof name, kNodeEventNameFormat, node);
    event = OsOpenEvent(name);
    if (event == nullptr) return ObjectMissing(name);
    producer->node_events[node] = event;
  }

  const NodeNumber slot_node = NodeNumber(node);
  const auto start = std::chrono::steady_clock::now();
  int done = 0;
  for (;;) {
    // The wait for the mutex counts against the time-out too: a relay blocked
    // writing to a client that does not read holds it for as long as that lasts.
    if (!OsLockMutexFor(producer->mutex, MillisecondsLeft(start, timeout_ms))) {
      *accepted = done;
      return BRELLOWIN_AREA_LOCKED;
    }
    const int before = done;
    while (done < count) {
      const int index = ChooseSlot(producer->area, slot_node, producer->last_slot[node]);
      if (index < 0) break;
      FillSlot(&producer->area->slots[index], slot_node, packets[done]);
      producer->last_slot[node] = int16_t(index);
      ++done;
    }
    OsUnlockMutex(producer->mutex);

    if (done > before) OsSetEvent(event);
    *accepted = done;
    if (done == count) return BRELLOWIN_OK;
    if (MillisecondsLeft(start, timeout_ms) == 0) return BRELLOWIN_AREA_FULL;
    // Not under the mutex: the relay needs it to drain.
    std::this_thread::sleep_for(kRetryPause);
  }
}

}  // namespace

BrellowinResult brellowin_submit(BrellowinProducer* producer, int node,
                                 const BrellowinPacket* packet, int timeout_ms) {
  if (packet == nullptr) return BRELLOWIN_INVALID_ARGUMENT;
  int accepted = 0;
  return brellowin_submit_batch(producer, node, packet, 1, timeout_ms, &accepted);
}

BrellowinResult brellowin_submit_batch(BrellowinProducer* producer, int node,
                                       const BrellowinPacket* packets, int count, int timeout_ms,
                                       int* accepted) {
  int not_asked = 0;
  if (accepted == nullptr) accepted = &not_asked;
  *accepted = 0;
  if (producer == nullptr || node < 0 || node >= kNodeCount || count < 0 ||
      (packets == nullptr && count > 0)) {
    return BRELLOWIN_INVALID_ARGUMENT;
  }
  // All of them before any: a refused batch leaves the area as it was.
  for (int i = 0; i < count; ++i) {
    const BrellowinResult checked = CheckPacket(&packets[i]);
    if (checked != BRELLOWIN_OK) return checked;
  }
  if (count == 0) return BRELLOWIN_OK;
  if (!OsIsNodeServed(node)) return BRELLOWIN_NO_RELAY;
  return SubmitPackets(producer, node, packets, count, timeout_ms, accepted);
}

void brellowin_close(BrellowinProducer* producer) { delete producer; }

const char* brellowin_result_text(BrellowinResult result) {
  switch (result) {
    case BRELLOWIN_OK:
      return "done";
    case BRELLOWIN_INVALID_ARGUMENT:
      return "invalid argument: a null handle, packet or payload, a node outside 0..255, "
             "or a protocol other than TCP (1) or UDP (17)";
    case BRELLOWIN_PAYLOAD_TOO_LARGE:
      return "payload larger than 65535 bytes";
    case BRELLOWIN_AREA_FULL:
      return "no slot free for this node: the slot area is full, or this producer's "
             "earlier packets to the node are still waiting for its relay";
    case BRELLOWIN_OBJECTS_MISSING:
      return "a shared object (the mutex, the slot area or a node's event) could not be "
             "created or opened";
    case BRELLOWIN_OUT_OF_MEMORY:
      return "out of memory";
    case BRELLOWIN_AREA_LOCKED:
      return "the shared mutex stayed locked for the whole time-out: another process holds it";
    case BRELLOWIN_NO_RELAY:
      return "no relay serves this node: start brellowin-relay for it (is the node number "
             "right?); nothing was put into the slot area";
  }
  return "unknown result";
}

long brellowin_system_error(void) { return failed_error; }

const char* brellowin_failed_object(void) { return failed_object; }

const char* brellowin_version(void) { return BRELLOWIN_VERSION; }
