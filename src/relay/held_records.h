// The relay's queue of held records: whole pcap records, oldest first, the
// one queue that both intakes (the slot area, the lane) feed and the one
// client writer empties. Records go in at the back, leave from the front
// once the client has taken them whole, or are dropped from the front
// when room is needed and no client reads. A client that leaves with part
// of the front record costs nothing: the next one gets it whole.
#pragma once

#include <cstdint>

#include "capture/capture_stream.h"
#include "platform/platform.h"

// What the relay holds at most: for no client, or a stalled one, it takes
// on and drops its oldest records only once this much is held, so that the
// next client (or the stalled one, reading again) gets the latest 4 MiB.
constexpr uint32_t kHeldBytes = 4u << 20;
// Every record takes 36 bytes at least (a pcap record header and an IPv4
// header of 20).
constexpr uint32_t kHeldRecordsMax = kHeldBytes / 36 + 1;

struct HeldRecord {
  uint32_t offset;  // in HeldRecords::bytes
  uint32_t length;
};

// Whole records in the order they were taken, each contiguous in `bytes`,
// which is used as a ring: a record that does not fit before the end
// starts at 0. Records are only ever taken from the front.
struct HeldRecords {
  uint32_t first;  // index in `records` of the oldest
  uint32_t count;
  uint64_t bytes_held;
  // Bytes of the front record (`unfinished` when it holds one, else
  // records[first]) that the present client already has.
  uint32_t front_written;
  // A front record moved out of the ring to make room while the client had
  // part of it; it goes out first, and whole to the next client.
  uint32_t unfinished_length;
  // The newest records whose headers are still to be built (slot records:
  // their headers are built once the shared mutex is let go of).
  uint32_t unbuilt;
  HeldRecord records[kHeldRecordsMax];
  uint8_t unfinished[kMaxRecordBytes];
  uint8_t bytes[kHeldBytes];
};

bool HoldsAnything(const HeldRecords* held);

// Where a record of up to `length` bytes (at most kMaxRecordBytes) can go
// in `bytes`, or -1 while the oldest records are in the way.
int64_t RoomFor(const HeldRecords* held, uint32_t length);

// Appends the record of `length` bytes written at `offset`, which RoomFor
// gave (its `length` may have been more).
void PushHeld(HeldRecords* held, uint32_t offset, uint32_t length);

// Makes room by dropping the oldest record, counted in `dropped`. A record
// the client has part of is not dropped (its stream would tear): it moves
// out of the ring, to go out first. The ring must hold a record.
void DropOldest(HeldRecords* held, uint64_t* dropped);

// The held bytes the client does not have yet, in order: at most the
// unfinished record and two runs of the ring.
int HeldPieces(const HeldRecords* held, OsBytes pieces[3]);

// What one write offers: whole records, up to about `limit` bytes (at
// least the front record's rest).
uint64_t OfferedBytes(const HeldRecords* held, uint64_t limit);

// Forgets the `written` bytes from the front: whole records go, a part
// stays counted in front_written. Returns how many records went whole.
uint32_t TakeWritten(HeldRecords* held, uint64_t written);

// The client left, or a new one came: the front record goes out whole to
// the next one.
void RestartFront(HeldRecords* held);

// The record `i` places behind the oldest in the ring.
const HeldRecord& HeldAt(const HeldRecords* held, uint32_t i);
