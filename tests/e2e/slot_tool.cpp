// A look into the shared slot area for the end-to-end tests, through the
// same platform layer as the relay and the producers.
//
//   slot_tool pending NODE    one line per slot that holds a packet for NODE:
//                             "slot I proto P src A:S dst B:D bytes N seq Q",
//                             Q being the payload's first 8 bytes big-endian
//   slot_tool signal NODE     signals NODE's event, with no packet behind it
//   slot_tool open NODE       creates or opens the mutex, NODE's event and the
//                             area, and nothing else
//   slot_tool malformed NODE  hands NODE a packet whose ring capacity is out
//                             of bounds, prints "slot I" and signals NODE
//   slot_tool park NODE       ten ready 64-byte UDP slots for NODE, source
//                             ports 1000 to 1009, not signalled
//   slot_tool half NODE       a ready slot for NODE whose drain a relay had
//                             begun when it died (read_index moved)
//   slot_tool hold NODE       takes the shared mutex, prints "locked", and
//                             gives it back once a line (or the end) arrives
//                             on standard input
//
// The area is read and written only while the shared mutex is held. Exit
// status 0, or 1 with the reason on standard error.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"
#include "slot_area/slot_area.h"

namespace {

MutexHandle mutex = nullptr;
EventHandle event = nullptr;
SlotArea* area = nullptr;

int Fail(const char* what) {
  std::fprintf(stderr, "slot_tool: cannot open %s [err: %ld]\n", what, OsLastError());
  return 1;
}

int Open(NodeNumber node) {
  mutex = OsOpenMutex(kSharedMutexName);
  if (mutex == nullptr) return Fail(kSharedMutexName);
  char event_name[60];
  std::snprintf(event_name, sizeof event_name, kNodeEventNameFormat, node);
  event = OsOpenEvent(event_name);
  if (event == nullptr) return Fail(event_name);
  area = OpenSlotArea();
  if (area == nullptr) return Fail(kSlotAreaName);
  return 0;
}

// What a drain would copy, without touching the ring.
long RingBytes(const PayloadRing& ring) {
  const long r = ring.read_index;
  const long w = ring.write_index;
  return r <= w ? w - r : long(ring.capacity) + 1 - r + w;
}

unsigned long long Sequence(const PayloadRing& ring) {
  unsigned long long sequence = 0;
  for (int i = 0; i < 8; ++i) {
    const long at = (long(ring.read_index) + i) % (long(ring.capacity) + 1);
    sequence = sequence << 8 | ring.data[at >= 0 && at <= kRingCapacity ? at : 0];
  }
  return sequence;
}

void PrintAddress(const char* label, uint32_t address, uint32_t port) {
  std::printf(" %s %u.%u.%u.%u:%u", label, address >> 24, (address >> 16) & 0xFF,
              (address >> 8) & 0xFF, address & 0xFF, port);
}

void Pending(NodeNumber node) {
  OsLockMutex(mutex);
  for (int i = 0; i < kSlotCount; ++i) {
    const PacketSlot& slot = area->slots[i];
    if (!IsSlotReady(&slot, node)) continue;
    std::printf("slot %d proto %ld", i, long(slot.header.protocol));
    PrintAddress("src", slot.header.src_addr, slot.header.src_port);
    PrintAddress("dst", slot.header.dst_addr, slot.header.dst_port);
    std::printf(" bytes %ld seq %llu\n", RingBytes(slot.ring), Sequence(slot.ring));
  }
  OsUnlockMutex(mutex);
}

// Stands in for a faulty producer on purpose: the slot is filled by hand.
int Malformed(NodeNumber node) {
  OsLockMutex(mutex);
  const int index = ChooseSlot(area, node, -1);
  if (index < 0) {
    OsUnlockMutex(mutex);
    std::fprintf(stderr, "slot_tool: no free slot\n");
    return 1;
  }
  PacketSlot& slot = area->slots[index];
  std::memset(&slot.header, 0, sizeof slot.header);
  slot.header.node = node;
  slot.header.src_addr = 0x0A0B0C01;
  slot.header.dst_addr = 0x0A0B0C02;
  slot.header.protocol = 17;
  slot.ring.capacity = kRingCapacity + 1000;
  slot.ring.read_index = 0;
  slot.ring.write_index = 10;
  slot.empty = 0;
  OsUnlockMutex(mutex);
  std::printf("slot %d\n", index);
  OsSetEvent(event);
  return 0;
}

// Ten ready 64-byte UDP slots for `node`, not signalled: what a producer
// leaves that ignores that no relay serves the node.
int Park(NodeNumber node) {
  uint8_t payload[64];
  std::memset(payload, 'p', sizeof payload);
  SlotHeader header;
  std::memset(&header, 0, sizeof header);
  header.node = node;
  header.src_addr = 0x0A0B0D01;
  header.dst_addr = 0x0A0B0D02;
  header.dst_port = 9;
  header.protocol = 17;
  OsLockMutex(mutex);
  int parked = 0;
  for (int index = -1; parked < 10; ++parked) {
    index = ChooseSlot(area, node, index);
    if (index < 0) break;
    header.src_port = uint32_t(1000 + parked);
    FillSlot(&area->slots[index], header, payload, sizeof payload);
  }
  OsUnlockMutex(mutex);
  return parked == 10 ? 0 : 1;
}

// A packet that a relay had begun to drain when it died: still full, its
// read_index moved on.
int HalfDrained(NodeNumber node) {
  uint8_t payload[64];
  std::memset(payload, 'h', sizeof payload);
  SlotHeader header;
  std::memset(&header, 0, sizeof header);
  header.node = node;
  header.protocol = 17;
  OsLockMutex(mutex);
  const int index = ChooseSlot(area, node, -1);
  if (index >= 0) {
    FillSlot(&area->slots[index], header, payload, sizeof payload);
    StoreShared<int32_t>(area->slots[index].ring.read_index, 20);
  }
  OsUnlockMutex(mutex);
  return index >= 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: slot_tool pending|signal|open|malformed|park|half|hold NODE\n");
    return 2;
  }
  const NodeNumber node = NodeNumber(std::atoi(argv[2]));
  if (Open(node) != 0) return 1;
  const char* command = argv[1];
  if (std::strcmp(command, "pending") == 0) {
    Pending(node);
  } else if (std::strcmp(command, "signal") == 0) {
    OsSetEvent(event);
  } else if (std::strcmp(command, "park") == 0) {
    return Park(node);
  } else if (std::strcmp(command, "half") == 0) {
    return HalfDrained(node);
  } else if (std::strcmp(command, "malformed") == 0) {
    return Malformed(node);
  } else if (std::strcmp(command, "hold") == 0) {
    OsLockMutex(mutex);
    std::printf("locked\n");
    std::fflush(stdout);
    for (int c = std::getchar(); c != EOF && c != '\n'; c = std::getchar()) {
    }
    OsUnlockMutex(mutex);
  } else if (std::strcmp(command, "open") != 0) {
    std::fprintf(stderr, "slot_tool: unknown command %s\n", command);
    return 2;
  }
  std::fflush(stdout);
  return 0;
}
