// Both halves of the lane's protocol (lane.h): the producers' reservations
// and commits, and the relay's serving and reading of its lane. Nothing
// here trusts what it reads from the lane: positions, lengths and states
// are checked before they are used, so that a process that writes garbage
// into the lane can cost records but never an access outside it.
#include "lane/lane.h"

#include <cstdio>
#include <cstring>
#include <thread>

#include "platform/platform.h"

namespace {

constexpr uint64_t kRing = kLaneRingBytes;

// A holder of reserve_lock seen for this long is looked at: a process that
// has ended gives the lock up to whoever finds it so.
constexpr uint64_t kLockHolderLookMs = 10;

// Takes reserve_lock for `process_id`: spinning, then yielding; a holder
// that keeps it kLockHolderLookMs is looked at, and its lock taken over once
// its process has ended. False when a live process held it that long.
bool TakeReserveLock(LaneHeader* lane, uint32_t process_id) {
  uint32_t seen_holder = 0;
  uint64_t seen_since_ms = 0;
  for (uint32_t tries = 0;; ++tries) {
    uint32_t holder = 0;
    if (lane->reserve_lock.compare_exchange_weak(holder, process_id, std::memory_order_acquire,
                                                 std::memory_order_relaxed)) {
      return true;
    }
    if (holder == 0) continue;  // a spurious failure, or just let go
    if (tries >= 64) std::this_thread::yield();
    if (tries % 64 != 63) continue;
    const uint64_t now_ms = OsMonotonicMs();
    if (holder != seen_holder) {
      seen_holder = holder;
      seen_since_ms = now_ms;
      continue;
    }
    if (now_ms - seen_since_ms < kLockHolderLookMs) continue;
    if (OsIsProcessAlive(holder)) return false;
    // Ended holding it: whatever it had begun is behind a head it never
    // moved, or is a record it reserved, which the relay gives up.
    if (lane->reserve_lock.compare_exchange_strong(holder, process_id,
                                                   std::memory_order_acquire)) {
      return true;
    }
    seen_holder = 0;
  }
}

void LetGoOfReserveLock(LaneHeader* lane) {
  lane->reserve_lock.store(0, std::memory_order_release);
}

// A record's fields, read once: a producer that breaks the rules may write
// them meanwhile, and what the relay does must agree with what it checked.
struct RecordFields {
  uint32_t state, length, producer_process_id, position_check;
  uint64_t time_ns;
};

RecordFields ReadRecord(const LaneRecord* record) {
  RecordFields fields;
  fields.state = record->state.load(std::memory_order_acquire);
  const volatile uint32_t* words = reinterpret_cast<const volatile uint32_t*>(record);
  fields.length = words[1];
  fields.producer_process_id = words[2];
  fields.position_check = words[3];
  fields.time_ns = uint64_t(words[4]) | uint64_t(words[5]) << 32;
  return fields;
}

// The first 8 bytes alone, all that a padding record has.
RecordFields ReadPadding(const LaneRecord* record) {
  RecordFields fields = {};
  fields.state = record->state.load(std::memory_order_acquire);
  fields.length = reinterpret_cast<const volatile uint32_t*>(record)[1];
  return fields;
}

// Whether what lies at `position` can be a record (not padding) that ends
// by `head`: a known state, the position check, a length that fits.
bool IsPlausibleRecord(const RecordFields& record, uint64_t position, uint64_t head) {
  const uint32_t state = record.state;
  if (state != kLaneReserved && state != kLaneCommitted && state != kLaneGivenUp) return false;
  if (record.position_check != uint32_t(position)) return false;
  if (record.length > kLaneMaxPacket) return false;
  const uint64_t bytes = LaneRecordBytes(record.length);
  return bytes <= kRing - position % kRing && position + bytes <= head;
}

// Where the next record after `from` starts, found by its position check;
// `head` when none lies before it.
uint64_t NextPlausibleRecord(LaneHeader* lane, uint64_t from, uint64_t head) {
  for (uint64_t position = from; position < head; position += kLaneAlign) {
    if (kRing - position % kRing < sizeof(LaneRecord)) continue;
    const RecordFields record = ReadRecord(LaneRecordAt(lane, position));
    if (IsPlausibleRecord(record, position, head)) return position;
  }
  return head;
}

// The records a sane lane holds from `tail` to `head` (padding and records
// given up not counted), as far as its records are records.
uint32_t CountRecords(LaneHeader* lane, uint64_t tail, uint64_t head) {
  uint32_t count = 0;
  uint64_t position = tail;
  while (position < head) {
    const uint64_t to_end = kRing - position % kRing;
    const RecordFields padding = ReadPadding(LaneRecordAt(lane, position));
    if (padding.state == kLanePadding) {
      if (padding.length != to_end) break;
      position += to_end;
      continue;
    }
    if (to_end < sizeof(LaneRecord)) break;
    const RecordFields record = ReadRecord(LaneRecordAt(lane, position));
    if (!IsPlausibleRecord(record, position, head)) break;
    if (record.state != kLaneGivenUp) ++count;
    position += LaneRecordBytes(record.length);
  }
  return count;
}

// Why a lane's header cannot be taken over as it is; null when it can.
const char* WhyNotKept(const LaneHeader* lane, uint32_t node, uint64_t tail, uint64_t head) {
  if (lane->magic.load(std::memory_order_acquire) != kLaneMagic) return "not a lane (its magic)";
  if (lane->version != kLaneVersion) return "a lane of another version";
  if (lane->header_bytes != kLaneHeaderBytes || lane->ring_bytes != kLaneRingBytes) {
    return "a lane of another layout";
  }
  if (lane->node != node) return "the lane of another node";
  if (tail % kLaneAlign != 0 || head % kLaneAlign != 0) return "positions not aligned";
  if (head < tail) return "its head behind its tail";
  if (head - tail > kRing) return "its head more than the ring ahead of its tail";
  return nullptr;
}

void StoreCounts(LaneCounts* counts, const LaneCountValues& values) {
  counts->records_taken.store(values.records_taken, std::memory_order_relaxed);
  counts->records_written.store(values.records_written, std::memory_order_relaxed);
  counts->dropped_no_client.store(values.dropped_no_client, std::memory_order_relaxed);
  counts->dropped_stalled.store(values.dropped_stalled, std::memory_order_relaxed);
  counts->malformed.store(values.malformed, std::memory_order_relaxed);
  counts->given_up.store(values.given_up, std::memory_order_relaxed);
}

// Sets the head back to the relay's tail, under reserve_lock, when it is
// still where no producer could have put it. False when the lock could not
// be had.
bool ResetHead(LaneReader* reader) {
  LaneHeader* lane = reader->lane;
  if (!TakeReserveLock(lane, reader->process_id)) return false;
  const uint64_t head = lane->head.load(std::memory_order_relaxed);
  if (head < reader->tail || head - reader->tail > kRing || head % kLaneAlign != 0) {
    lane->tail.store(reader->tail, std::memory_order_release);
    lane->head.store(reader->tail, std::memory_order_release);
  }
  LetGoOfReserveLock(lane);
  return true;
}

}  // namespace

// ---- The producer's half.

int ReserveLaneRecords(LaneHeader* lane, const uint32_t* lengths, int count,
                       uint32_t process_id, LaneRecord** records, LaneReserveResult* why) {
  *why = kLaneReserveOk;
  if (count <= 0) return 0;
  if (!TakeReserveLock(lane, process_id)) {
    *why = kLaneReserveLockHeld;
    return 0;
  }
  if (lane->relay_state.load(std::memory_order_acquire) != kLaneServed) {
    LetGoOfReserveLock(lane);
    *why = kLaneReserveNotServed;
    return 0;
  }
  uint64_t head = lane->head.load(std::memory_order_relaxed);
  const uint64_t tail = lane->tail.load(std::memory_order_acquire);
  // Positions that cannot be: no room until the relay has set them right.
  const uint64_t used = head - tail;
  int reserved = 0;
  if (head < tail || used > kRing || head % kLaneAlign != 0) {
    *why = kLaneReserveNoRoom;
  } else {
    uint64_t free_bytes = kRing - used;
    for (; reserved < count; ++reserved) {
      const uint32_t length = lengths[reserved];
      const uint32_t bytes = LaneRecordBytes(length);
      const uint32_t to_end = uint32_t(kRing - head % kRing);
      const uint32_t padding = bytes > to_end ? to_end : 0;
      if (length > kLaneMaxPacket || uint64_t(padding) + bytes > free_bytes) {
        *why = kLaneReserveNoRoom;
        break;
      }
      if (padding > 0) {
        LaneRecord* pad = LaneRecordAt(lane, head);
        pad->length = padding;
        pad->state.store(kLanePadding, std::memory_order_relaxed);
        head += padding;
        free_bytes -= padding;
      }
      LaneRecord* record = LaneRecordAt(lane, head);
      record->length = length;
      record->producer_process_id = process_id;
      record->position_check = uint32_t(head);
      record->time_ns = 0;
      record->state.store(kLaneReserved, std::memory_order_relaxed);
      records[reserved] = record;
      head += bytes;
      free_bytes -= bytes;
    }
    // The records' fields are in before the head shows them.
    lane->head.store(head, std::memory_order_release);
  }
  LetGoOfReserveLock(lane);
  return reserved;
}

bool CommitLaneRecord(LaneHeader* lane, LaneRecord* record, uint64_t time_ns) {
  record->time_ns = time_ns;
  // Only a record still reserved: one the relay has given up stays so.
  uint32_t reserved = kLaneReserved;
  record->state.compare_exchange_strong(reserved, kLaneCommitted, std::memory_order_release,
                                        std::memory_order_relaxed);
  // The commit before the look at relay_sleeps, as the relay's store of it
  // goes before its last look at the ring: one of the two sees the other.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  return lane->relay_sleeps.load(std::memory_order_relaxed) != 0;
}

// ---- The relay's half.

LaneTakeOver ServeLane(LaneHeader* lane, LaneReader* reader, uint32_t node,
                       uint32_t process_id, uint64_t start_ns) {
  LaneTakeOver take_over = {};
  const uint64_t tail = lane->tail.load(std::memory_order_acquire);
  const uint64_t head = lane->head.load(std::memory_order_acquire);
  const char* why = WhyNotKept(lane, node, tail, head);
  take_over.was_new = lane->magic.load(std::memory_order_relaxed) == 0 && head == 0 && tail == 0;
  take_over.kept = why == nullptr;
  lane->relay_state.store(kLaneNoRelay, std::memory_order_release);
  if (take_over.kept) {
    take_over.records_waiting = CountRecords(lane, tail, head);
  } else {
    if (!take_over.was_new) std::snprintf(take_over.why_emptied, sizeof take_over.why_emptied, "%s", why);
    // Made anew, what it is last: a producer that opens it meanwhile finds
    // no lane, or one not served.
    lane->magic.store(0, std::memory_order_release);
    lane->version = kLaneVersion;
    lane->header_bytes = uint16_t(kLaneHeaderBytes);
    lane->ring_bytes = kLaneRingBytes;
    lane->node = node;
    lane->reserve_lock.store(0, std::memory_order_relaxed);
    lane->head.store(0, std::memory_order_relaxed);
    lane->tail.store(0, std::memory_order_relaxed);
    lane->magic.store(kLaneMagic, std::memory_order_release);
  }
  StoreCounts(&lane->counts, LaneCountValues{});
  lane->relay_sleeps.store(0, std::memory_order_relaxed);
  lane->relay_process_id.store(process_id, std::memory_order_relaxed);
  lane->relay_start_ns.store(start_ns, std::memory_order_relaxed);
  lane->relay_state.store(kLaneServed, std::memory_order_release);

  *reader = LaneReader{};
  reader->lane = lane;
  reader->node = node;
  reader->process_id = process_id;
  reader->start_ns = start_ns;
  reader->tail = take_over.kept ? tail : 0;
  return take_over;
}

LaneLook LookAtLane(LaneReader* reader, uint64_t now_ms, LaneFound* found) {
  LaneHeader* lane = reader->lane;
  *found = LaneFound{};
  for (;;) {
    const uint64_t at = reader->tail;
    found->position = at;
    const uint64_t head = lane->head.load(std::memory_order_acquire);
    if (head == at) {
      reader->waiting = false;
      return kLaneEmpty;
    }
    if (head < at || head - at > kRing || head % kLaneAlign != 0) {
      reader->waiting = false;
      // A lock a live process keeps: the next look tries again.
      if (!ResetHead(reader)) return kLaneWaits;
      found->problem = kLaneBadPositions;
      return kLaneSkipped;
    }
    LaneRecord* in_ring = LaneRecordAt(lane, at);
    const uint64_t to_end = kRing - at % kRing;
    const RecordFields padding = ReadPadding(in_ring);
    if (padding.state == kLanePadding && padding.length == to_end && at + to_end <= head) {
      reader->tail += to_end;
      continue;
    }
    const RecordFields record =
        to_end >= sizeof(LaneRecord) ? ReadRecord(in_ring) : RecordFields{};
    found->length = record.length;
    found->producer_process_id = record.producer_process_id;
    found->time_ns = record.time_ns;
    const uint32_t state = record.state;
    if (to_end < sizeof(LaneRecord) || !IsPlausibleRecord(record, at, head)) {
      reader->waiting = false;
      reader->tail = NextPlausibleRecord(lane, at + kLaneAlign, head);
      found->problem = kLaneBadRecord;
      found->skipped_bytes = reader->tail - at;
      return kLaneSkipped;
    }
    const uint32_t bytes = LaneRecordBytes(record.length);
    if (state == kLaneCommitted) {
      reader->waiting = false;
      found->packet = LanePacketBytes(in_ring);
      return kLanePacket;
    }
    if (state == kLaneGivenUp) {
      reader->tail += bytes;
      continue;
    }
    // Reserved.
    if (!reader->waiting) {
      reader->waiting = true;
      reader->waited_since_ms = now_ms;
      reader->looked_alive_ms = now_ms;
      return kLaneWaits;
    }
    LaneProblem problem = kLaneNoProblem;
    if (now_ms - reader->waited_since_ms >= kLaneGiveUpMs) {
      problem = kLaneGivenUpLate;
    } else if (now_ms - reader->looked_alive_ms >= kLaneLookAliveMs) {
      reader->looked_alive_ms = now_ms;
      if (!OsIsProcessAlive(record.producer_process_id)) problem = kLaneGivenUpDead;
    }
    if (problem == kLaneNoProblem) return kLaneWaits;
    uint32_t reserved = kLaneReserved;
    // Committed (or overwritten) meanwhile: looked at again.
    if (!in_ring->state.compare_exchange_strong(reserved, kLaneGivenUp,
                                                std::memory_order_acq_rel)) {
      continue;
    }
    reader->waiting = false;
    reader->tail += bytes;
    found->problem = problem;
    found->skipped_bytes = bytes;
    return kLaneSkipped;
  }
}

void ReleaseLaneRecord(LaneReader* reader, const LaneFound& found) {
  reader->tail = found.position + LaneRecordBytes(found.length);
  reader->waiting = false;
}

void PublishLaneTail(LaneReader* reader) {
  reader->lane->tail.store(reader->tail, std::memory_order_release);
}

const char* LanePacketProblem(const uint8_t* packet, uint32_t length, char* text,
                              uint32_t text_size) {
  const unsigned version = length > 0 ? packet[0] >> 4 : 0;
  if (length == 0) {
    std::snprintf(text, text_size, "an empty record");
  } else if (version == 4) {
    const uint32_t header = uint32_t(packet[0] & 0x0F) * 4;
    const uint32_t total = length >= 4 ? uint32_t(packet[2]) << 8 | packet[3] : 0;
    if (length < 20) {
      std::snprintf(text, text_size, "%u bytes, shorter than an IPv4 header", unsigned(length));
    } else if (header < 20) {
      std::snprintf(text, text_size, "an IPv4 header length of %u bytes", unsigned(header));
    } else if (header > length) {
      std::snprintf(text, text_size, "an IPv4 header of %u bytes in %u", unsigned(header),
                    unsigned(length));
    } else if (total != length) {
      std::snprintf(text, text_size, "an IPv4 total length of %u in %u bytes", unsigned(total),
                    unsigned(length));
    } else {
      return nullptr;
    }
  } else if (version == 6) {
    const uint32_t payload = length >= 6 ? uint32_t(packet[4]) << 8 | packet[5] : 0;
    if (length < 40) {
      std::snprintf(text, text_size, "%u bytes, shorter than an IPv6 header", unsigned(length));
    } else if (40 + payload != length) {
      std::snprintf(text, text_size, "an IPv6 payload length of %u in %u bytes",
                    unsigned(payload), unsigned(length));
    } else {
      return nullptr;
    }
  } else {
    std::snprintf(text, text_size, "IP version %u", version);
  }
  return text;
}

bool LaneMaySleep(LaneReader* reader) {
  LaneHeader* lane = reader->lane;
  lane->relay_sleeps.store(1, std::memory_order_relaxed);
  // The store before the last look, as a producer's commit goes before its
  // look at relay_sleeps (CommitLaneRecord).
  std::atomic_thread_fence(std::memory_order_seq_cst);
  const uint64_t head = lane->head.load(std::memory_order_relaxed);
  if (head == reader->tail) return true;
  // Only a record still reserved, and its producer alive, lets the relay
  // wait: the producer's commit wakes it.
  const LaneRecord* record = LaneRecordAt(lane, reader->tail);
  if (kRing - reader->tail % kRing >= sizeof(LaneRecord) &&
      record->state.load(std::memory_order_relaxed) == kLaneReserved) {
    return true;
  }
  lane->relay_sleeps.store(0, std::memory_order_relaxed);
  return false;
}

void LaneAwake(LaneReader* reader) {
  reader->lane->relay_sleeps.store(0, std::memory_order_relaxed);
}

void PublishLaneCounts(LaneReader* reader, const LaneCountValues& counts) {
  LaneHeader* lane = reader->lane;
  StoreCounts(&lane->counts, counts);
  if (lane->tail.load(std::memory_order_relaxed) != reader->tail) PublishLaneTail(reader);
  if (lane->magic.load(std::memory_order_relaxed) != kLaneMagic || lane->version != kLaneVersion ||
      lane->header_bytes != kLaneHeaderBytes || lane->ring_bytes != kLaneRingBytes ||
      lane->node != reader->node) {
    lane->version = kLaneVersion;
    lane->header_bytes = uint16_t(kLaneHeaderBytes);
    lane->ring_bytes = kLaneRingBytes;
    lane->node = reader->node;
    lane->magic.store(kLaneMagic, std::memory_order_release);
  }
  if (lane->relay_process_id.load(std::memory_order_relaxed) != reader->process_id ||
      lane->relay_start_ns.load(std::memory_order_relaxed) != reader->start_ns ||
      lane->relay_state.load(std::memory_order_relaxed) != kLaneServed) {
    lane->relay_process_id.store(reader->process_id, std::memory_order_relaxed);
    lane->relay_start_ns.store(reader->start_ns, std::memory_order_relaxed);
    lane->relay_state.store(kLaneServed, std::memory_order_release);
  }
}
