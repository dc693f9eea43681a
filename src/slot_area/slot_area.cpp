// Both halves of the slot protocol: the producer's choice and fill of a
// slot, and the relay's check of the area at start-up, readiness test, drain of a slot's
// payload ring and release of the slot. Producers are other processes and may
// be faulty or hostile, so the relay reads every ring field from shared
// memory exactly once and checks it before any copy.
#include "slot_area/slot_area.h"

#include <cstring>

// The relay forwards a node's ready slots in slot order, so the pending
// packets of one producer for one node must lie in increasing slot order:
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

// `empty` goes to 0 last only so that a producer that dies half-way leaves a
// free slot, not a broken packet: the relay sees none of it before the
// mutex is let go of.
void FillSlot(PacketSlot* slot, const SlotHeader& header, const void* payload,
              uint32_t length) {
  std::memcpy(&slot->header, &header, sizeof header);
  StoreShared<int32_t>(slot->ring.capacity, kRingCapacity);
  StoreShared<int32_t>(slot->ring.read_index, 0);
  if (length > 0) std::memcpy(slot->ring.data, payload, size_t(length));
  StoreShared<int32_t>(slot->ring.write_index, int32_t(length));
  StoreShared<uint32_t>(slot->reserved, 0);
  StoreShared<uint8_t>(slot->empty, 0);
}

// A slot as a section just created holds it: the fields that matter zero.
static bool IsNeverUsed(const PacketSlot& slot) {
  static const SlotHeader kZeroHeader = {};
  return LoadShared(slot.empty) == 0 && LoadShared(slot.ring.capacity) == 0 &&
         LoadShared(slot.ring.read_index) == 0 && LoadShared(slot.ring.write_index) == 0 &&
         std::memcmp(&slot.header, &kZeroHeader, sizeof kZeroHeader) == 0;
}

static bool IsRingInBounds(const PayloadRing& ring) {
  const int32_t cap = LoadShared(ring.capacity);
  const int32_t r = LoadShared(ring.read_index);
  const int32_t w = LoadShared(ring.write_index);
  return cap > 0 && cap <= kRingCapacity && r >= 0 && r <= cap && w >= 0 && w <= cap;
}

static void FreeSlot(PacketSlot* slot) {
  StoreShared<uint8_t>(slot->empty, 1);
  StoreShared<int32_t>(slot->ring.capacity, kRingCapacity);
  StoreShared<int32_t>(slot->ring.read_index, 0);
  StoreShared<int32_t>(slot->ring.write_index, 0);
}

SlotAreaReset ResetSlotArea(SlotArea* area, NodeNumber node) {
  SlotAreaReset reset = {};
  for (int i = 0; i < kSlotCount; ++i) {
    PacketSlot& slot = area->slots[i];
    const uint8_t empty = LoadShared(slot.empty);
    if (IsNeverUsed(slot)) {
      FreeSlot(&slot);
      ++reset.never_used;
    } else if (!IsRingInBounds(slot.ring) || (empty != 0 && empty != 1)) {
      // A free slot's ring is only put right: it held no packet.
      if (empty != 1) ++reset.malformed;
      FreeSlot(&slot);
    } else if (empty == 0 && LoadShared(slot.header.node) == node) {
      if (LoadShared(slot.ring.read_index) != 0) {
        FreeSlot(&slot);
        ++reset.half_drained;
      } else {
        ++reset.waiting;
      }
    }
  }
  return reset;
}

void FreeEverySlot(SlotArea* area) {
  for (PacketSlot& slot : area->slots) FreeSlot(&slot);
}

bool IsSlotReady(const PacketSlot* slot, NodeNumber node) {
  if (LoadShared(slot->empty) != 0) return false;
  return LoadShared(slot->header.node) == node;
}

int32_t DrainRing(PayloadRing* ring, uint8_t* destination, RingFields* checked) {
  const int32_t cap = LoadShared(ring->capacity);
  const int32_t r = LoadShared(ring->read_index);
  const int32_t w = LoadShared(ring->write_index);
  if (checked != nullptr) *checked = RingFields{cap, r, w};
  // With these bounds every position below lies inside the storage, and
  // no sum overflows.
  if (cap < 0 || cap > kRingCapacity || r < 0 || r > cap || w < 0 || w > cap) {
    return kRingMalformed;
  }

  const int32_t used = r <= w ? w - r : cap + 1 - r + w;
  const int32_t count = used >= int32_t(kMaxPayload) ? int32_t(kMaxPayload) : used;
  const int32_t to_end = cap + 1 - r;
  const int32_t first = count < to_end ? count : to_end;

  std::memcpy(destination, ring->data + r, size_t(first));
  StoreShared(ring->read_index, r + first);

  const int32_t rest = count - first;
  if (rest > 0) {
    std::memcpy(destination + first, ring->data, size_t(rest));
    StoreShared(ring->read_index, rest);
  } else if (r + first == cap + 1) {
    StoreShared<int32_t>(ring->read_index, 0);
  }
  return count;
}

void ReleaseSlot(PacketSlot* slot) {
  StoreShared<uint8_t>(slot->empty, 1);
  StoreShared<int32_t>(slot->ring.read_index, 0);
  StoreShared<int32_t>(slot->ring.write_index, 0);
  StoreShared<uint32_t>(slot->reserved, 0);
}

void DropSlot(PacketSlot* slot) {
  StoreShared<int32_t>(slot->ring.capacity, kRingCapacity);
  ReleaseSlot(slot);
}
