// The lane: a shared-memory ring of one node's own, beside the slot area,
// through which this project's producers hand the node's relay whole IP
// packets (IPv4 or IPv6, any protocol, headers as they are on the wire)
// with their times in nanoseconds. The slot area stays what producers from
// outside speak; the lane is a second intake, with no lock shared by every
// node and no system call in a submit's common case. doc/lane.md describes
// it for a producer written elsewhere; this file is the layout, checked at
// compile time, and both halves of the protocol.
//
// One object per node, named from kLaneNameFormat: a LaneHeader, then a
// ring of `ring_bytes`. The node's relay creates it (or takes over the one
// a relay before it left, records and all) and serves it while it runs;
// producers only open it. The ring carries records, each a LaneRecord and
// the packet's bytes, padded to kLaneAlign; a record never wraps: where one
// does not fit before the ring's end, a padding record fills the rest.
//
// Positions are byte counts since the ring was made (64 bits, never
// wrapping); a position's place in the ring is its value modulo ring_bytes.
//  - Producers reserve under `reserve_lock`, a word holding the holder's
//    process id: with it held they look at `tail`, write the record's
//    LaneRecord (state kLaneReserved, the length, their process id, the
//    position check), and only then move `head` past it. They let the lock go, copy the packet
//    and its time in, and set the state to kLaneCommitted last. A lock
//    whose holder has died (its process is gone) is taken over.
//  - The relay alone moves `tail`: it takes the records from `tail` to
//    `head` in order, each once it is committed, and moves `tail` past it
//    once it has copied it. A record still reserved is waited for, and given
//    up (kLaneGivenUp, counted) once its producer has died or
//    kLaneGiveUpMs have passed.
//  - Wake-ups: the relay sets `relay_sleeps` before it waits on the node's
//    event and looks at the ring once more; a producer, after its commit,
//    signals the node's event only while `relay_sleeps` is set.
// Fields written by one side and read by the other are accessed only as
// atomics (acquire loads, release stores); everything else in a record is
// ordered by its state.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// "BRELLOWIN_LANE_%d": the node's number in decimal.
constexpr char kLaneNameFormat[] = "BRELLOWIN_LANE_%d";

constexpr uint32_t kLaneMagic = 0x454E414C;  // "LANE" in a little-endian word
constexpr uint16_t kLaneVersion = 1;
constexpr uint32_t kLaneHeaderBytes = 4096;
// Every record starts on a multiple of this: the place left before the
// ring's end is then 0, or room for a padding record's state and length
// (the first 8 bytes of a LaneRecord, all that a padding record has).
constexpr uint32_t kLaneAlign = 8;
// The ring of this version; the object is kLaneHeaderBytes + this. 1 MiB
// held the full rate of a fast producer in the first measurements, at a
// seventh of the latency of 8 MiB at saturation.
constexpr uint32_t kLaneRingBytes = 1u << 20;
constexpr uint32_t kLaneObjectBytes = kLaneHeaderBytes + kLaneRingBytes;
// The largest packet a record carries: an IPv4 packet's total length, an
// IPv6 packet of 40 + 65,535 bytes cut to that too.
constexpr uint32_t kLaneMaxPacket = 65535;
// A record reserved and never committed is given up after this long, or as
// soon as its producer's process is found gone.
constexpr uint32_t kLaneGiveUpMs = 2000;

// LaneRecord::state.
enum LaneRecordState : uint32_t {
  kLaneReserved = 0,   // its producer is still writing it
  kLaneCommitted = 1,  // whole: the relay may take it
  kLanePadding = 2,    // no packet: `length` bytes to skip, to the ring's end
  kLaneGivenUp = 3,    // reserved, never committed: the relay skipped it
};

// LaneHeader::relay_state.
enum LaneRelayState : uint32_t {
  kLaneNoRelay = 0,  // made, not yet served; or its relay has ended
  kLaneServed = 1,   // `relay_process_id` serves it
};

// The relay's counts for its node since `relay_start_ns`, over both
// intakes; written by the relay alone, for producers and capture tools.
struct LaneCounts {
  std::atomic<uint64_t> records_taken;      // from the lane and the slot area
  std::atomic<uint64_t> records_written;    // whole, to a client
  std::atomic<uint64_t> dropped_no_client;  // the oldest, held while nobody read
  std::atomic<uint64_t> dropped_stalled;    // the oldest, held for a stalled client
  std::atomic<uint64_t> malformed;          // records or slots that were not packets
  std::atomic<uint64_t> given_up;           // lane records reserved and never committed
};

struct alignas(64) LaneHeader {
  // What the object is; written by the relay that makes it, `magic` last.
  std::atomic<uint32_t> magic;
  uint16_t version;
  uint16_t header_bytes;  // kLaneHeaderBytes: the ring starts there
  uint32_t ring_bytes;    // a multiple of kLaneAlign
  uint32_t node;
  // Who serves it: written by each relay that takes it over.
  std::atomic<uint32_t> relay_state;  // LaneRelayState
  std::atomic<uint32_t> relay_process_id;
  std::atomic<uint64_t> relay_start_ns;  // since 1970 UTC: tells one relay from the next
  uint8_t reserved_32[32];
  // Offset 64.
  LaneCounts counts;
  uint8_t reserved_112[16];
  // Offset 128: the producers' line.
  alignas(64) std::atomic<uint32_t> reserve_lock;  // 0, or the holder's process id
  uint32_t reserved_132;
  std::atomic<uint64_t> head;  // the end of what is reserved
  uint8_t reserved_144[48];
  // Offset 192: the relay's line.
  alignas(64) std::atomic<uint64_t> tail;  // the end of what the relay has taken
  std::atomic<uint32_t> relay_sleeps;      // 1 while the relay waits for a signal
  uint8_t reserved_204[52];
};

struct LaneRecord {
  std::atomic<uint32_t> state;  // LaneRecordState; kLaneCommitted last
  uint32_t length;              // the packet's bytes; for padding, the bytes skipped
  uint32_t producer_process_id;
  // The low 32 bits of the record's own position: bytes that are not a
  // record almost never carry it, so the relay can tell a record from
  // garbage and find the next record after garbage.
  uint32_t position_check;
  uint64_t time_ns;  // since 1970 UTC
};

static_assert(sizeof(std::atomic<uint32_t>) == 4 && sizeof(std::atomic<uint64_t>) == 8,
              "atomics with the size of their values");
static_assert(std::atomic<uint32_t>::is_always_lock_free &&
                  std::atomic<uint64_t>::is_always_lock_free,
              "lock-free atomics: they are shared with other processes");
static_assert(offsetof(LaneHeader, version) == 4 && offsetof(LaneHeader, header_bytes) == 6 &&
                  offsetof(LaneHeader, ring_bytes) == 8 && offsetof(LaneHeader, node) == 12 &&
                  offsetof(LaneHeader, relay_state) == 16 &&
                  offsetof(LaneHeader, relay_process_id) == 20 &&
                  offsetof(LaneHeader, relay_start_ns) == 24,
              "LaneHeader: what the object is and who serves it");
static_assert(offsetof(LaneHeader, counts) == 64 &&
                  offsetof(LaneHeader, counts.records_written) == 72 &&
                  offsetof(LaneHeader, counts.dropped_no_client) == 80 &&
                  offsetof(LaneHeader, counts.dropped_stalled) == 88 &&
                  offsetof(LaneHeader, counts.malformed) == 96 &&
                  offsetof(LaneHeader, counts.given_up) == 104,
              "LaneHeader: the relay's counts");
static_assert(offsetof(LaneHeader, reserve_lock) == 128 && offsetof(LaneHeader, head) == 136 &&
                  offsetof(LaneHeader, tail) == 192 && offsetof(LaneHeader, relay_sleeps) == 200 &&
                  sizeof(LaneHeader) == 256,
              "LaneHeader: the producers' and the relay's lines");
static_assert(sizeof(LaneRecord) == 24 && offsetof(LaneRecord, length) == 4 &&
                  offsetof(LaneRecord, producer_process_id) == 8 &&
                  offsetof(LaneRecord, position_check) == 12 &&
                  offsetof(LaneRecord, time_ns) == 16,
              "LaneRecord: the 24 bytes before each packet");
static_assert(kLaneRingBytes % kLaneAlign == 0 && sizeof(LaneRecord) % kLaneAlign == 0,
              "records stay aligned");

// The bytes a record of a `length`-byte packet takes in the ring.
constexpr uint32_t LaneRecordBytes(uint32_t length) {
  return (uint32_t(sizeof(LaneRecord)) + length + kLaneAlign - 1) / kLaneAlign * kLaneAlign;
}

// The record at `position` of the ring that follows `lane`. The ring's
// size is this version's, never the header's `ring_bytes`, which any
// process that maps the lane may overwrite.
inline LaneRecord* LaneRecordAt(LaneHeader* lane, uint64_t position) {
  uint8_t* ring = reinterpret_cast<uint8_t*>(lane) + kLaneHeaderBytes;
  return reinterpret_cast<LaneRecord*>(ring + position % kLaneRingBytes);
}

// A record's packet bytes, right after its LaneRecord.
inline uint8_t* LanePacketBytes(LaneRecord* record) {
  return reinterpret_cast<uint8_t*>(record + 1);
}

// ---- The producer's half, on a lane mapped read-write.

enum LaneReserveResult {
  kLaneReserveOk = 0,  // every record asked for was reserved
  kLaneReserveNoRoom,     // the ring has no room for the next one now: wait and try again
  kLaneReserveNotServed,  // relay_state is not kLaneServed: no relay takes the records
  kLaneReserveLockHeld,   // another live process held reserve_lock for the whole try
};

// Reserves, in one hold of reserve_lock, records for as many of the
// `count` packets of `lengths` (each at most kLaneMaxPacket) as the ring
// has room for, in order, and sets records[i] to each. Returns how many,
// with `why` telling why the rest were not (kLaneReserveOk when all were).
// The records must then be filled (LanePacketBytes) and committed.
int ReserveLaneRecords(LaneHeader* lane, const uint32_t* lengths, int count,
                       uint32_t process_id, LaneRecord** records, LaneReserveResult* why);

// Sets a reserved record's time and commits it. True when the relay sleeps
// and must be woken (the node's event), once the last of a batch is in.
bool CommitLaneRecord(LaneHeader* lane, LaneRecord* record, uint64_t time_ns);

// ---- The relay's half, on the lane it serves.

// A reserved record's producer is looked at (OsIsProcessAlive) once the
// record has waited this long at the tail, and again each time as long.
constexpr uint32_t kLaneLookAliveMs = 10;

// What a relay found in the lane it took on at start-up.
struct LaneTakeOver {
  bool was_new;              // nothing was there: made empty, said nothing
  bool kept;                 // a relay's lane with sane positions: its records stay
  uint32_t records_waiting;  // when kept: the records left between tail and head
  // When neither: what was wrong (the lane was then started empty).
  char why_emptied[96];
};

// The relay's own side of its lane. It trusts its own `tail` only: the
// header's copy is for producers, and anyone who maps the lane can write it.
struct LaneReader {
  LaneHeader* lane;
  uint32_t node;
  uint32_t process_id;
  uint64_t start_ns;
  uint64_t tail;
  // The reserved record at `tail` that is waited for: since when, and when
  // its producer was last found alive.
  bool waiting;
  uint64_t waited_since_ms;
  uint64_t looked_alive_ms;
};

// Makes `lane` (a mapped lane object of kLaneObjectBytes, all zero when it
// was just made) the lane this relay serves: a lane of this layout whose
// positions are sane keeps its records (a relay before this one left
// them, or its producers went on writing after it ended); anything else is
// started empty. Then relay_state, relay_process_id and relay_start_ns say
// who serves it, and its counts start at zero.
LaneTakeOver ServeLane(LaneHeader* lane, LaneReader* reader, uint32_t node,
                       uint32_t process_id, uint64_t start_ns);

// What the record at the tail is.
enum LaneLook {
  kLaneEmpty,    // nothing past the tail
  kLaneWaits,    // a record still reserved, not yet given up: look again later
  kLanePacket,   // a committed record: copy its packet, then ReleaseLaneRecord
  kLaneSkipped,  // something that is no packet was passed: `problem` says what
};

enum LaneProblem {
  kLaneNoProblem,
  kLaneGivenUpDead,     // reserved by a process that has ended
  kLaneGivenUpLate,     // reserved and not committed within kLaneGiveUpMs
  kLaneBadPositions,    // head behind the tail, too far ahead or unaligned
  kLaneBadRecord,       // a state, length or position check that no record has
};

struct LaneFound {
  uint64_t position;
  // The record's fields, read once.
  uint32_t length;
  uint32_t producer_process_id;
  uint64_t time_ns;
  const uint8_t* packet;   // kLanePacket: its `length` bytes, in the ring
  LaneProblem problem;     // kLaneSkipped: what
  uint64_t skipped_bytes;  // kLaneSkipped: how far the tail moved
};

// Looks at the record at the tail, passing padding and records given up
// before. A record reserved for kLaneLookAliveMs has its producer looked
// at; one whose producer has ended, or that waited kLaneGiveUpMs, is given
// up (state kLaneGivenUp) and skipped. Garbage is skipped so that the lane
// never wedges: a record that is no record moves the tail to the next
// place that holds one (by its position check), or to the head; positions
// that cannot be (head behind the tail or more than the ring ahead of it)
// set the head back to the tail, under reserve_lock. `now_ms` is the
// monotonic clock.
LaneLook LookAtLane(LaneReader* reader, uint64_t now_ms, LaneFound* found);

// Passes the record LookAtLane found, once its packet has been copied.
// The tail that producers see moves at PublishLaneTail.
void ReleaseLaneRecord(LaneReader* reader, const LaneFound& found);
// Lets producers see the tail: the room it freed is theirs again.
void PublishLaneTail(LaneReader* reader);

// Null when `packet` (a copy the relay holds: a producer may still write
// the ring) is a well-formed IP packet of exactly `length` bytes: version 4
// with a header length of 5 words or more within the packet and a total
// length of `length`, or version 6 with 40 + its payload length equal to
// `length`. Otherwise what is wrong, for a console line.
const char* LanePacketProblem(const uint8_t* packet, uint32_t length, char* text,
                              uint32_t text_size);

// The relay goes to sleep: relay_sleeps is set, then the tail looked at
// once more. False, with relay_sleeps cleared again, when something there
// can be taken or passed now: the relay must not sleep. True when it may
// wait for the node's event; LaneAwake after the wait.
bool LaneMaySleep(LaneReader* reader);
void LaneAwake(LaneReader* reader);

// The relay's counts, as it keeps them.
struct LaneCountValues {
  uint64_t records_taken, records_written, dropped_no_client, dropped_stalled, malformed,
      given_up;
};
// The counts into the header, and the relay's own fields there (what the
// lane is, who serves it, the tail) again where another process overwrote
// them.
void PublishLaneCounts(LaneReader* reader, const LaneCountValues& counts);
