// The relay's queue of held records; see held_records.h.
#include "relay/held_records.h"

#include <cstring>

bool HoldsAnything(const HeldRecords* held) {
  return held->count > 0 || held->unfinished_length > 0;
}

const HeldRecord& HeldAt(const HeldRecords* held, uint32_t i) {
  return held->records[(held->first + i) % kHeldRecordsMax];
}

static const HeldRecord& Oldest(const HeldRecords* held) { return HeldAt(held, 0); }

static const HeldRecord& Newest(const HeldRecords* held) { return HeldAt(held, held->count - 1); }

static void PopOldest(HeldRecords* held) {
  held->first = (held->first + 1) % kHeldRecordsMax;
  --held->count;
  if (held->unbuilt > held->count) held->unbuilt = held->count;
}

int64_t RoomFor(const HeldRecords* held, uint32_t length) {
  // No look at `records`: every record takes 36 bytes of `bytes` at least,
  // so `bytes` is full long before `records` could be.
  if (held->count == 0) return 0;
  const uint32_t oldest = Oldest(held).offset;
  const uint32_t tail = Newest(held).offset + Newest(held).length;
  if (Newest(held).offset >= oldest) {  // one run, from oldest to tail
    if (kHeldBytes - tail >= length) return tail;
    if (oldest >= length) return 0;
    return -1;
  }
  if (oldest - tail >= length) return tail;  // two runs; free between them
  return -1;
}

void PushHeld(HeldRecords* held, uint32_t offset, uint32_t length) {
  held->records[(held->first + held->count) % kHeldRecordsMax] = HeldRecord{offset, length};
  ++held->count;
  held->bytes_held += length;
}

void DropOldest(HeldRecords* held, uint64_t* dropped) {
  const HeldRecord oldest = Oldest(held);
  if (held->front_written > 0 && held->unfinished_length == 0) {
    std::memcpy(held->unfinished, held->bytes + oldest.offset, oldest.length);
    held->unfinished_length = oldest.length;
  } else {
    held->bytes_held -= oldest.length;
    ++*dropped;
  }
  PopOldest(held);
}

int HeldPieces(const HeldRecords* held, OsBytes pieces[3]) {
  int count = 0;
  uint32_t skip = held->front_written;
  if (held->unfinished_length > 0) {
    pieces[count++] = OsBytes{held->unfinished + skip, held->unfinished_length - skip};
    skip = 0;
  }
  if (held->count == 0) return count;
  const HeldRecord& oldest = Oldest(held);
  const HeldRecord& newest = Newest(held);
  if (newest.offset >= oldest.offset) {
    pieces[count++] = OsBytes{held->bytes + oldest.offset + skip,
                              newest.offset + newest.length - oldest.offset - skip};
    return count;
  }
  // The records from the oldest to the ring's end, then those from 0 on.
  uint32_t end = oldest.offset;
  for (uint32_t i = 0; i < held->count; ++i) {
    const HeldRecord& record = HeldAt(held, i);
    if (record.offset < oldest.offset) break;
    end = record.offset + record.length;
  }
  pieces[count++] = OsBytes{held->bytes + oldest.offset + skip, end - oldest.offset - skip};
  pieces[count++] = OsBytes{held->bytes, newest.offset + newest.length};
  return count;
}

uint64_t OfferedBytes(const HeldRecords* held, uint64_t limit) {
  uint64_t offered = 0;
  if (held->unfinished_length > 0) offered = held->unfinished_length - held->front_written;
  for (uint32_t i = 0; i < held->count; ++i) {
    const uint32_t length = HeldAt(held, i).length;
    const uint32_t left = offered == 0 ? length - held->front_written : length;
    if (offered > 0 && offered + left > limit) break;
    offered += left;
  }
  return offered;
}

uint32_t TakeWritten(HeldRecords* held, uint64_t written) {
  uint32_t whole = 0;
  while (written > 0 && HoldsAnything(held)) {
    const uint32_t length =
        held->unfinished_length > 0 ? held->unfinished_length : Oldest(held).length;
    const uint32_t left = length - held->front_written;
    if (written < left) {
      held->front_written += uint32_t(written);
      return whole;
    }
    written -= left;
    ++whole;
    held->front_written = 0;
    held->bytes_held -= length;
    if (held->unfinished_length > 0) {
      held->unfinished_length = 0;
    } else {
      PopOldest(held);
    }
  }
  return whole;
}

void RestartFront(HeldRecords* held) { held->front_written = 0; }
