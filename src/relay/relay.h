// The relay: start-up and the endless loop that moves one node's packets
// from its two intakes, the slot area and the node's own lane, into the one
// queue of held records, and from there to the capture client. Under the
// shared mutex it only drains ready slots into records of its own and
// releases them; the lane needs no mutex; it writes to the client outside
// both, so a slow client never holds up producers.
#pragma once

#include <cstdint>
#include <cstdio>

#include "capture/capture_stream.h"
#include "capture/pipe_connection.h"
#include "lane/lane.h"
#include "platform/platform.h"
#include "relay/held_records.h"
#include "slot_area/slot_area.h"

// What the relay holds for a client that reads: once this much is held, and
// at least kHeldForReaderRecords records, it drains no more until the client
// takes some (the slots stay ready, the producers wait). 512 KiB, measured
// against 1, 2 and 4 MiB (bench/held_sweep.sh): a fast client's rate is the
// same or better, and a queue this short keeps latency at saturation near a
// millisecond (4 MiB: 5-7 ms). A build may set another size to measure it.
#ifndef BRELLOWIN_HELD_BYTES
#define BRELLOWIN_HELD_BYTES (512u << 10)
#endif
constexpr uint32_t kHeldForReaderBytes = BRELLOWIN_HELD_BYTES;
// 512 KiB are only 8 records of 60,000 bytes, less than a producer fills in
// one turn of the mutex (and the relay can drain nothing during that turn):
// the client would wait. 64 records of any size keep it fed; records of a
// few KiB or less pass that count long before 512 KiB.
constexpr uint32_t kHeldForReaderRecords = 64;
static_assert(kHeldForReaderBytes >= 4 * kMaxRecordBytes && kHeldForReaderBytes <= kHeldBytes,
              "room for a few of the largest records");
// A relay that drains for no reader (no client, or a stalled one) lets the
// mutex go after this many records in one turn, or kHeldBytes, and comes
// back for the rest at once: a backlog of the whole area would otherwise be
// one hold of milliseconds (600 records of 1,400 bytes: about 2 ms), and no
// producer of any node gets in meanwhile. Four producer batches of 64, so
// that it still drains faster than its producers fill; more than kHeldBytes
// in one turn would only be copied to be dropped.
constexpr uint32_t kNoReaderTurnRecords = 256;
// A client that takes nothing for this long, while there is something to
// take, is stalled: the relay drains on and drops the oldest records. Long
// enough for a capture client's pauses (a GUI redraw, a disk flush), short
// enough that 1,000 slots at a producer's 1,000 packets/s never fill.
constexpr uint32_t kStalledAfterMs = 1000;
// A stalled client reads again once it has taken this much: a full POSIX
// pipe still takes a few bytes into the free end of its last page now and
// then (a write whose length suits it), with nobody reading.
constexpr uint32_t kReadsAgainBytes = 16384;

// The relay's whole state. Zero-initialised, then StartRelay.
struct Relay {
  NodeNumber node;
  MutexHandle shared_mutex;  // guards the whole slot area, for every node
  EventHandle node_event;    // producers signal it after filling a slot
  SlotArea* slot_area;
  PipeState pipe_state;  // the pipe to the capture client and its flags
  // Ready slots may be left: the last scan found no room held or stopped at
  // a lone packet, or the mutex was busy. The next cycle scans without
  // waiting for a signal.
  bool scan_owed;
  // The last whole scan drained one record at most: packets come one at a
  // time, and a scan stops at its first (DrainReadySlots).
  bool lone_packets;
  // The node's slots that were ready when the relay last looked at all of
  // them, in index order; those from `look_next` on are still to drain.
  // They go before any slot that has become ready since (DrainReadySlots).
  int16_t looked_ready[kSlotCount];
  int looked_count;
  int look_next;
  uint64_t connect_after_ms;  // after a failed connect: no try before then
  uint64_t taken_at_ms;       // the client last took bytes, or had none to take
  bool stalled;
  uint64_t taken_while_stalled;  // bytes, since the stall was said
  uint64_t dropped_while_stalled;
  uint64_t dropped_without_client;
  // The node's lane, which this relay serves; null when it could not.
  LaneHeader* lane;
  LaneReader lane_reader;
  // Committed lane records were left: no room held for a reading client,
  // or the turn's bound. The next cycle takes them without waiting.
  bool lane_owed;
  // The counts the lane's header shows, since this relay started.
  LaneCountValues counts;
  // Lines about lane records that were not packets, said at most
  // kLaneLinesPerSecond a second: the second's start, the lines said in
  // it, and how many were not said since the last summary.
  uint64_t lane_lines_since_ms;
  uint32_t lane_lines;
  uint64_t lane_lines_unsaid;
  HeldRecords held;
};

// A writer that floods the lane with records that are not packets gets
// this many lines a second; the rest are counted in one line.
constexpr uint32_t kLaneLinesPerSecond = 10;

// The node number as a "%d" conversion reads it, cut to its low 8 bits
// however many digits it has; 1 when the argument holds no number.
NodeNumber ParseNodeNumber(const char* argument);

// The usage text, on `stream`.
void PrintUsage(std::FILE* stream);

// Prints the usage for -h, --help and /?, the version for --version, and
// says true; false for any other argument, which is a node number.
bool AnswerInformationRequest(const char* argument);

// Opens everything the relay needs. Returns 0 when the loop may start,
// otherwise the exit status, having printed why.
int StartRelay(Relay* relay, int argc, char** argv);

// One turn of the loop: look for a client if none (after a failure, not
// before 300 ms), send it the global header if it has not had it, write
// what is held (for a bounded time), then drain the node's ready slots when
// signalled, or look whether a quiet client has left.
void RunRelayCycle(Relay* relay);
