// The relay's reading of a lane filled with arbitrary bytes, as a producer
// that breaks the rules could leave it, and a producer's reservations on
// such a lane. The lane is one heap block of its exact size, so
// AddressSanitizer reports any access outside it. Checked: every look
// terminates and moves the tail forward, never past the head; a packet
// handed out lies whole inside the ring; records reserved afterwards lie
// inside the ring too; and the relay never waits on one record for longer
// than kLaneGiveUpMs.
//
// Input: a mode byte; the tail (64 bits), the head's distance from it (32
// bits), the reserve_lock word and the relay_state word, little-endian;
// then bytes laid into the ring from the tail on. With an even mode byte
// the positions are bent into a sane range, so that most inputs exercise
// the records rather than the positions; with bit 1 set the relay takes
// the lane over through ServeLane (its start-up look) first.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "lane/lane.h"
#include "platform/platform.h"

namespace {

uint64_t Little(const uint8_t* bytes, int count) {
  uint64_t value = 0;
  for (int i = count - 1; i >= 0; --i) value = value << 8 | bytes[i];
  return value;
}

void Fail(int line) {
  std::fprintf(stderr, "lane_fuzz.cpp:%d: check failed\n", line);
  std::abort();
}
#define Check(condition) ((condition) ? void(0) : Fail(__LINE__))

uint64_t clock_ms = 0;

}  // namespace

// The platform as the lane's code uses it: a clock that moves a
// millisecond a look, and processes alive when their id is odd.
uint64_t OsMonotonicMs() { return ++clock_ms; }
bool OsIsProcessAlive(uint32_t process_id) { return process_id % 2 == 1; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t kFixed = 1 + 8 + 4 + 4 + 4;
  if (size < kFixed) return 0;
  static uint8_t* const object = new uint8_t[kLaneObjectBytes];
  std::memset(object, 0, kLaneObjectBytes);
  LaneHeader* lane = reinterpret_cast<LaneHeader*>(object);
  uint8_t* const ring = object + kLaneHeaderBytes;

  const uint8_t mode = data[0];
  uint64_t tail = Little(data + 1, 8);
  uint64_t head = tail + Little(data + 9, 4);
  const uint32_t lock = uint32_t(Little(data + 13, 4));
  const uint32_t relay_state = uint32_t(Little(data + 17, 4));
  data += kFixed;
  size -= kFixed;
  if ((mode & 1) == 0) {
    tail = tail / kLaneAlign * kLaneAlign;
    const uint64_t span = size < kLaneRingBytes ? size : kLaneRingBytes;
    head = tail + (span == 0 ? 0 : (head - tail) % (span + 1)) / kLaneAlign * kLaneAlign;
  }
  for (size_t i = 0; i < size && i < kLaneRingBytes; ++i) ring[(tail + i) % kLaneRingBytes] = data[i];
  lane->head.store(head);
  lane->tail.store(tail);
  lane->reserve_lock.store(lock);

  LaneReader reader;
  if (mode & 2) {
    lane->magic.store(kLaneMagic);
    lane->version = kLaneVersion;
    lane->header_bytes = uint16_t(kLaneHeaderBytes);
    lane->ring_bytes = kLaneRingBytes;
    lane->node = 3;
    const LaneTakeOver take_over = ServeLane(lane, &reader, 3, 2, 1);
    Check(take_over.records_waiting <= kLaneRingBytes / sizeof(LaneRecord));
    if (!take_over.kept) Check(reader.tail == 0 && lane->head.load() == 0);
  } else {
    reader = LaneReader{};
    reader.lane = lane;
    reader.node = 3;
    reader.process_id = 2;
    // The relay's own tail is always aligned; the header's may be anything.
    reader.tail = tail / kLaneAlign * kLaneAlign;
    lane->relay_state.store(kLaneServed);
  }

  // Every record passed moves the tail by 8 bytes at least, and a record
  // is waited for kLaneGiveUpMs at most.
  const uint64_t now_step_ms = 5;
  const int max_looks = int(kLaneRingBytes / kLaneAlign) + 1000;
  int waits_in_a_row = 0;
  for (int looks = 0;; ++looks) {
    Check(looks < max_looks);
    const uint64_t before = reader.tail;
    LaneFound found;
    clock_ms += now_step_ms;
    const LaneLook look = LookAtLane(&reader, clock_ms, &found);
    const uint64_t head_now = lane->head.load();
    Check(reader.tail >= before);
    if (look == kLaneEmpty) {
      Check(reader.tail == head_now);
      break;
    }
    if (look == kLaneWaits) {
      Check(reader.tail == before);
      // Only a live holder of the lock (when the positions need setting
      // right) or a record not yet given up makes the relay wait.
      const uint32_t holder = lane->reserve_lock.load();
      if (holder == 0 || !OsIsProcessAlive(holder)) {
        Check(++waits_in_a_row <= int(kLaneGiveUpMs / now_step_ms) + 2);
      } else if (++waits_in_a_row > 3) {
        break;
      }
      continue;
    }
    waits_in_a_row = 0;
    Check(reader.tail <= head_now);
    if (look == kLaneSkipped) {
      Check(reader.tail > before || found.problem == kLaneBadPositions);
      continue;
    }
    Check(found.position >= before && found.position == reader.tail);  // padding passed
    Check(found.length <= kLaneMaxPacket);
    Check(found.packet >= ring && found.packet + found.length <= ring + kLaneRingBytes);
    // The relay checks a copy: one heap block of the packet's size.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[found.length + 1]);
    std::memcpy(copy.get(), found.packet, found.length);
    char text[96];
    LanePacketProblem(copy.get(), found.length, text, sizeof text);
    ReleaseLaneRecord(&reader, found);
    Check(reader.tail > before && reader.tail <= head_now);
    PublishLaneTail(&reader);
  }
  LaneMaySleep(&reader);
  LaneAwake(&reader);
  PublishLaneCounts(&reader, LaneCountValues{});

  // Producers reserving on what is left, the lock free or not, the lane
  // served or not: whatever they get lies inside the ring.
  lane->relay_state.store(relay_state & 1);
  const uint32_t lengths[4] = {0, 1, uint32_t(size % (kLaneMaxPacket + 1)), kLaneMaxPacket};
  LaneRecord* records[4];
  LaneReserveResult why;
  const int reserved = ReserveLaneRecords(lane, lengths, 4, 1, records, &why);
  Check(reserved >= 0 && reserved <= 4);
  for (int i = 0; i < reserved; ++i) {
    const uint8_t* at = reinterpret_cast<const uint8_t*>(records[i]);
    Check(at >= ring && at + LaneRecordBytes(lengths[i]) <= ring + kLaneRingBytes);
    CommitLaneRecord(lane, records[i], 1);
  }
  return 0;
}
