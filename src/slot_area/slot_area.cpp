// The relay's operations on the shared slot area: reset at start-up, the
// readiness test, draining a slot's payload ring and giving the slot back.
// Producers are other processes and may be faulty or hostile, so every ring
// field is read from shared memory exactly once and checked before any copy.
#include "slot_area/slot_area.h"

#include <cstring>

namespace {

// One read of a field another process may change at any moment; the local
// copy is what gets checked and used.
template <typename T>
T LoadShared(const T& field) {
  return *static_cast<const volatile T*>(&field);
}

// Volatile stores keep the order in which the fields are written.
template <typename T>
void StoreShared(T& field, T value) {
  *static_cast<volatile T*>(&field) = value;
}

}  // namespace

void ResetSlotArea(SlotArea* area) {
  for (int i = 0; i < kSlotCount; ++i) {
    PacketSlot& slot = area->slots[i];
    StoreShared<uint8_t>(slot.empty, 1);
    StoreShared<int32_t>(slot.ring.capacity, kRingCapacity);
    StoreShared<int32_t>(slot.ring.read_index, 0);
    StoreShared<int32_t>(slot.ring.write_index, 0);
  }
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
