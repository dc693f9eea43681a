// The shared packet area: 1000 fixed-size slots through which producer
// processes hand packets to the relay, the names of the objects that guard
// it, and both halves of the protocol on it: what a producer does to hand
// over a packet, and what the relay does to take it. The layout binds every
// producer, so each offset is checked at compile time.
//
// The protocol, for a packet to node N:
//  - a producer takes the shared mutex, chooses a slot (ChooseSlot), fills
//    it with `empty` set to 0 last (FillSlot), lets go of the mutex, and
//    only then signals node N's event;
//  - the relay of node N, woken by that event, takes the mutex, scans the
//    slots in index order, drains each ready one (IsSlotReady, DrainRing)
//    and gives it back (ReleaseSlot), and clears the event's pending signal
//    before it lets go of the mutex.
// The mutex is what orders the two sides' accesses: neither changes a slot
// while the other holds it. Because producers signal only after they have
// let go of it, a signal the relay clears under the mutex is always for a
// slot its scan has already seen; a later one brings another scan. A look
// without the mutex (the relay's glance for a ready slot before it locks,
// the injector's hint of who fills the area) is only a hint: what it finds
// is looked at again under the mutex before anything is changed.
#pragma once

#include <cstddef>
#include <cstdint>

typedef uint8_t NodeNumber;

constexpr char kSlotAreaName[] = "BRELLOWINMONITORING";
constexpr char kSharedMutexName[] = "BRELLOWINMONITORINGMUTEX";
constexpr char kNodeEventNameFormat[] = "IPNET_%d_MONITORING_SIGNAL_EVENT";

constexpr int kSlotCount = 1000;
constexpr int32_t kRingCapacity = 65535;  // bytes a ring may hold; storage is one more
constexpr uint32_t kMaxPayload = 65535;   // what a drain copies at most
// The largest payloads that make IPv4 packets: 65,535 bytes in all, with the
// 20-byte IPv4 header and the 8-byte UDP or 20-byte TCP header.
constexpr uint32_t kMaxUdpPayload = 65535 - 28;
constexpr uint32_t kMaxTcpPayload = 65535 - 40;

// Slot fields are plain integers in host byte order.
struct SlotHeader {
  uint8_t node;
  uint8_t producer_bytes_1[3];  // the producers' own; never read here
  uint32_t src_addr;            // most significant byte = first dotted number
  uint32_t src_port;            // low 16 bits used
  uint32_t dst_addr;
  uint32_t dst_port;
  int32_t protocol;  // exactly 1 is TCP; anything else is UDP
  uint8_t producer_bytes_24[14];
  uint16_t time_fraction;  // copied unchanged into the record's ts_usec
};

struct PayloadRing {
  uint8_t data[kRingCapacity + 1];
  int32_t capacity;
  int32_t read_index;   // advanced by the relay
  int32_t write_index;  // advanced by the producer
};

struct PacketSlot {
  SlotHeader header;
  PayloadRing ring;
  uint32_t reserved;  // never read; zeroed on release
  uint8_t empty;      // 1: free, owned by producers; 0: holds a packet for header.node
  uint8_t padding[3];
};

struct SlotArea {
  PacketSlot slots[kSlotCount];
};

static_assert(offsetof(PacketSlot, header.node) == 0, "node");
static_assert(offsetof(PacketSlot, header.src_addr) == 4, "src_addr");
static_assert(offsetof(PacketSlot, header.src_port) == 8, "src_port");
static_assert(offsetof(PacketSlot, header.dst_addr) == 12, "dst_addr");
static_assert(offsetof(PacketSlot, header.dst_port) == 16, "dst_port");
static_assert(offsetof(PacketSlot, header.protocol) == 20, "protocol");
static_assert(offsetof(PacketSlot, header.producer_bytes_24) == 24, "bytes 24..37");
static_assert(offsetof(PacketSlot, header.time_fraction) == 38, "time_fraction");
static_assert(sizeof(SlotHeader) == 40, "SlotHeader");
static_assert(offsetof(PacketSlot, ring) == 40, "ring");
static_assert(offsetof(PacketSlot, ring.data) == 40, "ring.data");
static_assert(sizeof(PayloadRing::data) == 65536, "ring storage");
static_assert(offsetof(PacketSlot, ring.capacity) == 65576, "ring.capacity");
static_assert(offsetof(PacketSlot, ring.read_index) == 65580, "ring.read_index");
static_assert(offsetof(PacketSlot, ring.write_index) == 65584, "ring.write_index");
static_assert(offsetof(PacketSlot, reserved) == 65588, "reserved");
static_assert(offsetof(PacketSlot, empty) == 65592, "empty");
static_assert(sizeof(PacketSlot) == 65596, "PacketSlot");
static_assert(sizeof(SlotArea) == 65596000, "SlotArea");

// One read of a field another process may change at any moment (a hostile
// producer may write without the mutex): the local copy is what gets checked
// and used, and the compiler reads the field exactly once.
template <typename T>
T LoadShared(const T& field) {
  return *static_cast<const volatile T*>(&field);
}

// One write of a shared field, as written: neither merged nor left out.
template <typename T>
void StoreShared(T& field, T value) {
  *static_cast<volatile T*>(&field) = value;
}

// The producer's half, called with the shared mutex held.

// The slot to fill for `node`, or -1 when none may take the packet now.
// `last` is the slot this producer filled last for the node, or -1.
int ChooseSlot(const SlotArea* area, NodeNumber node, int last);

// Fills a slot whose `empty` is 1 with one packet: `header` (its `node`
// names the relay), the payload (at most kRingCapacity bytes) in the ring
// from position 0, `reserved` zeroed, and `empty` set to 0 last.
void FillSlot(PacketSlot* slot, const SlotHeader& header, const void* payload,
              uint32_t length);

// The relay's half.

// DrainRing's result for a ring whose capacity or indices are out of bounds.
constexpr int32_t kRingMalformed = -1;

// The ring fields as DrainRing read them, each once, and checked.
struct RingFields {
  int32_t capacity;
  int32_t read_index;
  int32_t write_index;
};

// Maps the named section shared with the producers; null on failure.
SlotArea* OpenSlotArea();

// What a relay's start-up found in the area, and what it emptied.
struct SlotAreaReset {
  int waiting;       // well-formed packets for the relay's node: kept, in slot order
  int never_used;    // all zeros, as in a section just created: made free
  int malformed;     // a flag, a capacity or an index out of range: emptied
  int half_drained;  // the node's, whose drain a relay had begun when it ended: emptied
};

// The start-up reset of `node`'s relay, with the shared mutex held. It
// loses no whole packet: every other node's well-formed slots stay as they
// are, and the node's own wait for its relay's first client. It empties
// only slots that are not well-formed, and the node's slots whose
// read_index has moved: a producer fills a slot from read_index 0 (a reset
// and a release leave it there), so a slot still full with read_index
// moved is one a relay was draining when it ended, and which of its bytes
// were taken can't be told. (A dead relay's drain of an empty payload moves
// nothing: that empty packet goes out again.)
SlotAreaReset ResetSlotArea(SlotArea* area, NodeNumber node);

// Frees every slot, whatever it holds, with an empty ring of full capacity:
// where tests and tools start from. No relay calls it.
void FreeEverySlot(SlotArea* area);

bool IsSlotReady(const PacketSlot* slot, NodeNumber node);

// Copies the ring's whole content (at most kMaxPayload bytes) into
// `destination` and advances read_index. Returns the byte count, or
// kRingMalformed, having copied nothing, when capacity is outside
// 0..kRingCapacity or an index outside 0..capacity. When `checked` is given
// it receives the values the check was made on, malformed or not.
int32_t DrainRing(PayloadRing* ring, uint8_t* destination, RingFields* checked = nullptr);

void ReleaseSlot(PacketSlot* slot);

// The largest payload a packet of this slot's protocol can carry.
inline uint32_t LargestPayload(const SlotHeader& header) {
  return header.protocol == 1 ? kMaxTcpPayload : kMaxUdpPayload;
}

// Gives back a slot whose ring was malformed: released, with the full
// capacity restored, so that the next packet a producer puts there is sound.
void DropSlot(PacketSlot* slot);
