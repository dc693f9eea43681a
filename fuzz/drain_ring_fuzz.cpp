// Drains rings built from arbitrary bytes, as a faulty or hostile producer
// could leave them, and checks every outcome against the ring rules: a
// well-formed ring gives up exactly its content, in order; anything else is
// refused untouched. The ring and the destination are heap blocks of their
// exact sizes, so AddressSanitizer reports any access outside them.
//
// Input: a mode byte; then capacity, read index and write index as 32-bit
// little-endian numbers; then bytes for the start of the storage. With an
// even mode byte the three numbers are bent into range, so that most inputs
// exercise the copying rather than the refusal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "slot_area/slot_area.h"

namespace {

uint32_t Little32(const uint8_t* bytes) {
  return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 |
         uint32_t(bytes[3]) << 24;
}

void Check(bool condition) {
  if (!condition) std::abort();
}

constexpr uint8_t kUntouched = 0xEE;

struct Patterns {
  uint8_t storage[sizeof(PayloadRing::data)];  // distinct neighbouring bytes
  uint8_t untouched[kMaxPayload];
};

const Patterns& MakePatterns() {
  static Patterns patterns;
  for (size_t i = 0; i < sizeof patterns.storage; ++i) {
    patterns.storage[i] = uint8_t(i * 167 + (i >> 8));
  }
  std::memset(patterns.untouched, kUntouched, sizeof patterns.untouched);
  return patterns;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 13) return 0;
  const bool raw = data[0] & 1;
  uint32_t numbers[3] = {Little32(data + 1), Little32(data + 5), Little32(data + 9)};
  if (!raw) {
    numbers[0] %= uint32_t(kRingCapacity) + 1;
    numbers[1] %= numbers[0] + 1;
    numbers[2] %= numbers[0] + 1;
  }
  data += 13;
  size -= 13;

  static const Patterns& patterns = MakePatterns();
  std::unique_ptr<PayloadRing> ring(new PayloadRing);
  std::memcpy(ring->data, patterns.storage, sizeof ring->data);
  std::memcpy(ring->data, data, size < sizeof ring->data ? size : sizeof ring->data);
  ring->capacity = int32_t(numbers[0]);
  ring->read_index = int32_t(numbers[1]);
  ring->write_index = int32_t(numbers[2]);
  std::unique_ptr<PayloadRing> before(new PayloadRing(*ring));

  std::unique_ptr<uint8_t[]> destination(new uint8_t[kMaxPayload]);
  std::memcpy(destination.get(), patterns.untouched, kMaxPayload);

  const int32_t count = DrainRing(ring.get(), destination.get());

  const int32_t cap = before->capacity, r = before->read_index, w = before->write_index;
  const bool well_formed =
      cap >= 0 && cap <= kRingCapacity && r >= 0 && r <= cap && w >= 0 && w <= cap;
  if (!well_formed) {
    Check(count == kRingMalformed);
    Check(std::memcmp(ring.get(), before.get(), sizeof(PayloadRing)) == 0);
    Check(std::memcmp(destination.get(), patterns.untouched, kMaxPayload) == 0);
    return 0;
  }

  const int32_t storage = cap + 1;
  const int32_t used = r <= w ? w - r : storage - r + w;
  Check(count == used);
  Check(count >= 0 && uint32_t(count) <= kMaxPayload);
  Check(ring->read_index == (r + count) % storage);
  Check(ring->write_index == w);
  Check(ring->capacity == cap);
  Check(std::memcmp(ring->data, before->data, sizeof ring->data) == 0);
  // The content read around the ring: the storage laid out twice in a row
  // holds it as one run from r on.
  std::unique_ptr<uint8_t[]> twice(new uint8_t[2 * size_t(storage)]);
  std::memcpy(twice.get(), before->data, size_t(storage));
  std::memcpy(twice.get() + storage, before->data, size_t(storage));
  Check(std::memcmp(destination.get(), twice.get() + r, size_t(count)) == 0);
  Check(std::memcmp(destination.get() + count, patterns.untouched, kMaxPayload - count) == 0);
  return 0;
}
