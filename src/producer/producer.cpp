// The producer library: hands packets to the relays through a node's lane
// (lane/lane.h) or the slot protocol (slot_area/slot_area.h), keeping each
// node's packets in submission order, over the named objects of the
// platform layer.
#include "producer/brellowin_producer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "lane/lane.h"
#include "platform/platform.h"
#include "producer/lane_packets.h"
#include "producer/slot_header.h"
#include "producer/tcp_flows.h"
#include "slot_area/slot_area.h"
#include "version.h"

namespace {

constexpr int kNodeCount = 256;
static_assert(BRELLOWIN_MAX_UDP_PAYLOAD + 28 == 65535 && BRELLOWIN_MAX_TCP_PAYLOAD + 40 == 65535,
              "a payload and its headers fill an IPv4 packet at most");
static_assert(BRELLOWIN_MAX_PAYLOAD <= kMaxPayload, "a payload fits a slot's ring");
// How long a producer that found no free slot gives the relay before it
// looks again.
constexpr std::chrono::microseconds kRetryPause(100);
// The longest a submit waits at a stretch before it looks whether its
// handle is being closed.
constexpr int kWaitSliceMs = 100;
// How often a submit looks whether the named objects are still the ones
// the process opened (they can be removed under it on POSIX), in
// nanoseconds of the calendar clock that a submit reads anyway.
constexpr uint64_t kObjectLookIntervalNs = 500000000;
// The least a call waits for the shared mutex, whatever its time-out (0
// included): a producer or a relay holds it for microseconds at a time,
// which is no reason to give up. The 2 ms for which a bounded wait on Linux
// keeps trying before it queues (posix/mutex.cpp): a wait this short never
// starts the helper thread.
constexpr int kLeastMutexWaitMs = 2;
// How often a node's lane is looked up again by its name, and the process
// of the relay serving it looked at: a relay that was killed leaves its
// lane marked served.
constexpr uint64_t kLaneLookIntervalNs = 1000000000;
// The records reserved at a time in a lane: a batch goes in chunks of this
// many, each under one reservation.
constexpr int kLaneChunk = 64;
// How long a submit that needs the lane waits for a relay that serves the
// node's pipe and has not yet served the lane that is there: one starting
// does within milliseconds; an older relay with a lane left by a newer one
// never does.
constexpr std::chrono::seconds kLaneStartWait(1);
// The pause between two looks at it.
constexpr std::chrono::milliseconds kLaneStartPause(1);
// The largest time a capture record can hold: its seconds have 32 bits.
constexpr uint64_t kLatestTimeNs = (uint64_t(1) << 32) * 1000000000u - 1;

// A node's lane mapped, with the submits that use the mapping: it is
// unmapped only once the last of them has ended.
struct LaneView {
  LaneHeader* lane;
  int users;
  bool retired;     // no longer the node's: unmapped when its users are 0
  LaneView* next;   // among the retired ones
};

// What the process knows of a node's lane.
struct NodeLane {
  LaneView* view;  // the object the lane's name gave at the last look, or null
  // When the name was last looked up, or the relay's process found running.
  uint64_t looked_ns;
  bool looked_once;
  // The last submit found no relay: the next one looks again at once.
  bool no_relay;
  // The relay found gone while the lane still says it serves (it was
  // killed): the lane is not served until another relay takes it over.
  uint32_t gone_relay_process_id;
  uint64_t gone_relay_start_ns;
};

// The process's one connection to the named objects, shared by all its
// handles and closed with the last of them. Guarded by `registry`.
struct Connection {
  int handles;         // open handles that hold it
  MutexHandle mutex;   // null after a fork until the child's first submit
  SlotArea* area;
  EventHandle node_events[kNodeCount];  // null until the node's first packet
  // Events replaced after theirs was removed: another thread may still be
  // about to signal one, so they stay open until the connection closes.
  EventHandle retired_events[kNodeCount];
  NodeLane lanes[kNodeCount];
  LaneView* retired_lanes;
  // The process's id, refreshed in a child of fork: the owner of the mutex
  // handle, and what the lanes are told.
  long process;
  uint64_t last_look_ns;
};

}  // namespace

// A handle is little more than a user count and a way: the slot hints are
// the process's (slot_after_last).
struct BrellowinProducer {
  int users;                    // submits under way on it; guarded by `registry`
  std::atomic<bool> closing;    // closed while a submit was under way
  std::atomic<int> way;         // BrellowinWay
  BrellowinProducer* previous;  // the process's handles, guarded by `registry`
  BrellowinProducer* next;
};

namespace {

// Guards the connection and the list of handles; held briefly, never over a wait.
std::mutex registry;
// One thread of the process at a time holds the shared mutex: the lock a
// POSIX process holds is one for all its threads.
std::timed_mutex area_turn;
// One past the slot the process filled last for each node (0: none yet);
// guarded by area_turn. The process's, not a handle's, and kept when the
// connection closes: the relay forwards a node's ready slots in slot order,
// so a packet goes above the process's pending ones whatever handle submits
// it (a script that opens a handle per packet keeps its order too). A hint
// only: ChooseSlot follows it only while that slot still waits for the node.
int16_t slot_after_last[kNodeCount];
Connection connection = {};
BrellowinProducer* handles = nullptr;
std::atomic<bool> fork_handlers_set{false};
// One thread of the process at a time reserves records in a node's lane,
// numbering its TCP segments as it goes: the numbers follow the order in
// the ring. Each guards the node's flows.
std::mutex lane_turns[kNodeCount];
// The sequence numbers of each node's TCP flows. The process's, kept when
// the connection closes, as slot_after_last is.
TcpFlows tcp_flows[kNodeCount];

// The calendar clock, in nanoseconds since 1970: the records' times, and
// the looks made now and then (a clock that jumps only moves a look).
uint64_t NowNs() {
  return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count());
}

// Whether `interval` has passed since `last`, or the clock went back.
bool IsDue(uint64_t now_ns, uint64_t last_ns, uint64_t interval_ns) {
  return now_ns < last_ns || now_ns - last_ns >= interval_ns;
}

thread_local long failed_error = 0;
thread_local char failed_object[64] = "";
// Set while the thread is inside a call that takes the library's locks: a
// call from a signal handler that interrupted it would wait for ever for
// locks its own thread holds.
thread_local volatile sig_atomic_t inside_call = 0;

// Marks the thread inside a call while it lives; `entered` is false when
// the thread was inside one already (and so must not go on).
struct CallOnThisThread {
  bool entered;
  CallOnThisThread() : entered(inside_call == 0) {
    if (entered) inside_call = 1;
  }
  ~CallOnThisThread() {
    if (entered) inside_call = 0;
  }
};

BrellowinResult ObjectMissing(const char* name, long error) {
  failed_error = error;
  std::snprintf(failed_object, sizeof failed_object, "%s", name);
  return BRELLOWIN_OBJECTS_MISSING;
}

// Lets go of what a child of fork inherited: the parent's lock and state
// are of no use here (the child shares the lock's open file description
// and has none of the parent's other threads). The view and the events stay:
// they are the child's as much as the parent's. Called in the child, the
// forking thread its only thread.
void ForgetTheParent() {
  new (&registry) std::mutex;
  new (&area_turn) std::timed_mutex;
  for (std::mutex& turn : lane_turns) new (&turn) std::mutex;
  if (connection.mutex != nullptr) OsForgetMutex(connection.mutex);
  connection.mutex = nullptr;
  connection.process = OsProcessId();
  // Submits under way in the parent's other threads do not go on here.
  for (BrellowinProducer* handle = handles; handle != nullptr; handle = handle->next) {
    handle->users = 0;
  }
  for (NodeLane& node_lane : connection.lanes) {
    if (node_lane.view != nullptr) node_lane.view->users = 0;
  }
  for (LaneView* view = connection.retired_lanes; view != nullptr; view = view->next) {
    view->users = 0;
  }
}

// The lane turns too: a fork in the middle of a reservation would leave the
// child a half-grown table of flows.
void LockForFork() {
  registry.lock();
  for (std::mutex& turn : lane_turns) turn.lock();
}
void UnlockAfterFork() {
  for (std::mutex& turn : lane_turns) turn.unlock();
  registry.unlock();
}

void CloseLaneView(LaneView* view) {
  OsCloseLane(view->lane, kLaneObjectBytes);
  delete view;
}

// A view that is no longer the node's: unmapped now, or by its last user.
void RetireLaneView(LaneView* view) {
  if (view == nullptr) return;
  if (view->users == 0) {
    CloseLaneView(view);
    return;
  }
  view->retired = true;
  view->next = connection.retired_lanes;
  connection.retired_lanes = view;
}

void ReleaseLaneView(LaneView* view) {
  if (view->users > 0) --view->users;
  if (!view->retired || view->users > 0) return;
  for (LaneView** link = &connection.retired_lanes; *link != nullptr; link = &(*link)->next) {
    if (*link == view) {
      *link = view->next;
      break;
    }
  }
  CloseLaneView(view);
}

void CloseConnection() {
  if (connection.mutex != nullptr) OsCloseMutex(connection.mutex);
  for (int node = 0; node < kNodeCount; ++node) {
    if (connection.node_events[node] != nullptr) OsCloseEvent(connection.node_events[node]);
    if (connection.retired_events[node] != nullptr) OsCloseEvent(connection.retired_events[node]);
    if (connection.lanes[node].view != nullptr) CloseLaneView(connection.lanes[node].view);
  }
  while (connection.retired_lanes != nullptr) {
    LaneView* view = connection.retired_lanes;
    connection.retired_lanes = view->next;
    CloseLaneView(view);
  }
  OsCloseSection(connection.area, uint32_t(sizeof(SlotArea)));
  connection = Connection{};
}

// Called with `registry` held: the connection open for this process.
BrellowinResult OpenConnection() {
  if (connection.handles > 0) return BRELLOWIN_OK;
  MutexHandle mutex = OsOpenMutex(kSharedMutexName);
  if (mutex == nullptr) return ObjectMissing(kSharedMutexName, OsLastError());
  void* view = OsOpenSection(kSlotAreaName, sizeof(SlotArea));
  if (view == nullptr) {
    const long error = OsLastError();
    OsCloseMutex(mutex);  // a caller that tries again must not pile up descriptors
    return ObjectMissing(kSlotAreaName, error);
  }
  connection = Connection{};
  connection.mutex = mutex;
  connection.area = static_cast<SlotArea*>(view);
  connection.process = OsProcessId();
  connection.last_look_ns = NowNs();
  return BRELLOWIN_OK;
}

// Called with `registry` held, by the last user of a closed handle.
void FreeHandle(BrellowinProducer* handle) {
  if (handle->previous != nullptr) handle->previous->next = handle->next;
  if (handle->next != nullptr) handle->next->previous = handle->previous;
  if (handles == handle) handles = handle->next;
  delete handle;
  if (--connection.handles == 0) CloseConnection();
}

// A fork that ran no handlers (a raw clone, or handlers that could not be
// set): noticed by the process id. A submit asks only when the handlers
// are not set: it makes no system call it can do without.
void NoticeFork() {
  if (connection.handles > 0 && connection.process != OsProcessId()) ForgetTheParent();
}

}  // namespace

BrellowinResult brellowin_open(BrellowinProducer** out) {
  if (out == nullptr) return BRELLOWIN_INVALID_ARGUMENT;
  *out = nullptr;
  const CallOnThisThread call;
  if (!call.entered) return BRELLOWIN_CALL_IN_PROGRESS;
  NoticeFork();
  std::lock_guard<std::mutex> hold(registry);
  if (!fork_handlers_set) fork_handlers_set = OsAtFork(LockForFork, UnlockAfterFork, ForgetTheParent);
  BrellowinProducer* producer = new (std::nothrow) BrellowinProducer;
  if (producer == nullptr) return BRELLOWIN_OUT_OF_MEMORY;
  const BrellowinResult opened = OpenConnection();
  if (opened != BRELLOWIN_OK) {
    delete producer;
    return opened;
  }
  producer->users = 0;
  producer->closing = false;
  producer->way = BRELLOWIN_WAY_LANE;
  producer->previous = nullptr;
  producer->next = handles;
  if (handles != nullptr) handles->previous = producer;
  handles = producer;
  ++connection.handles;
  *out = producer;
  return BRELLOWIN_OK;
}

void brellowin_close(BrellowinProducer* producer) {
  if (producer == nullptr) return;
  const CallOnThisThread call;
  if (!call.entered) return;
  NoticeFork();
  std::lock_guard<std::mutex> hold(registry);
  if (producer->closing) return;  // closed twice while in use: once is enough
  producer->closing = true;
  // A submit under way on another thread ends at its next look and frees it.
  if (producer->users == 0) FreeHandle(producer);
}

namespace {

// What a submit hands over: BrellowinPackets, with their times or none, or
// whole IP packets.
struct Submission {
  const BrellowinPacket* packets;       // null for whole packets
  const uint64_t* times_ns;             // the packets' times; null: the submit's
  const BrellowinIpPacket* ip_packets;  // null for BrellowinPackets
  int count;
  bool needs_lane;  // whole packets or given times: only the lane carries them
};

BrellowinResult CheckPacket(const BrellowinPacket* packet) {
  if (packet == nullptr) return BRELLOWIN_INVALID_ARGUMENT;
  if (packet->protocol != BRELLOWIN_TCP && packet->protocol != BRELLOWIN_UDP) {
    return BRELLOWIN_INVALID_ARGUMENT;
  }
  const uint32_t largest =
      packet->protocol == BRELLOWIN_TCP ? BRELLOWIN_MAX_TCP_PAYLOAD : BRELLOWIN_MAX_UDP_PAYLOAD;
  if (packet->payload_length > largest) return BRELLOWIN_PAYLOAD_TOO_LARGE;
  if (packet->payload == nullptr && packet->payload_length != 0) {
    return BRELLOWIN_INVALID_ARGUMENT;
  }
  return BRELLOWIN_OK;
}

// Every packet before any goes in: a refused submit leaves everything as it was.
BrellowinResult CheckSubmission(const Submission& submission) {
  for (int i = 0; i < submission.count; ++i) {
    uint64_t time_ns;
    if (submission.ip_packets != nullptr) {
      const BrellowinIpPacket& packet = submission.ip_packets[i];
      if (!IsWholeIpPacket(packet.bytes, packet.length)) return BRELLOWIN_INVALID_ARGUMENT;
      time_ns = packet.time_ns;
    } else {
      const BrellowinResult checked = CheckPacket(&submission.packets[i]);
      if (checked != BRELLOWIN_OK) return checked;
      time_ns = submission.times_ns != nullptr ? submission.times_ns[i] : BRELLOWIN_TIME_NOW;
    }
    if (time_ns > kLatestTimeNs) return BRELLOWIN_INVALID_ARGUMENT;
  }
  return BRELLOWIN_OK;
}

// A call's time-out, on the monotonic clock from the first time it is
// asked about: a call that never waits never reads that clock.
struct TimeOut {
  int ms;  // negative: none
  bool started;
  std::chrono::steady_clock::time_point start;

  explicit TimeOut(int timeout_ms) : ms(timeout_ms), started(false), start() {}

  // The milliseconds left: negative stays negative (no limit), and a spent
  // time-out gives 0.
  int Left() {
    if (ms < 0) return -1;
    const auto now = std::chrono::steady_clock::now();
    if (!started) {
      start = now;
      started = true;
    }
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
    return spent >= ms ? 0 : int(ms - spent);
  }
};

// Called with `registry` held: the node's event, for the slot area the
// mutex of this process (a child of fork opens its own), and a look, now
// and then, whether the named objects are still those it has open.
BrellowinResult PrepareObjects(int node, bool slot_area, uint64_t now_ns) {
  if (slot_area && connection.mutex == nullptr) {
    connection.mutex = OsOpenMutex(kSharedMutexName);
    if (connection.mutex == nullptr) return ObjectMissing(kSharedMutexName, OsLastError());
  }
  const bool have_event = connection.node_events[node] != nullptr;
  const bool look = IsDue(now_ns, connection.last_look_ns, kObjectLookIntervalNs);
  if (have_event && !look) return BRELLOWIN_OK;
  char name[64];
  std::snprintf(name, sizeof name, kNodeEventNameFormat, node);
  if (!have_event) {
    connection.node_events[node] = OsOpenEvent(name);
    if (connection.node_events[node] == nullptr) return ObjectMissing(name, OsLastError());
  }
  if (!look) return BRELLOWIN_OK;
  connection.last_look_ns = now_ns;
  // A mutex or an area made anew would no longer be the relay's: nothing
  // submitted would reach it, or two producers could fill one slot.
  if (slot_area && !OsIsMutexNamed(connection.mutex, kSharedMutexName)) {
    return ObjectMissing(kSharedMutexName, OsLastError());
  }
  if (slot_area &&
      !OsIsSectionIntact(connection.area, kSlotAreaName, uint32_t(sizeof(SlotArea)))) {
    return ObjectMissing(kSlotAreaName, OsLastError());
  }
  // An event made anew is healed: the relay opens the new one too, and
  // finds what was signalled meanwhile on its next look.
  if (!OsIsEventNamed(connection.node_events[node], name)) {
    EventHandle renewed = OsOpenEvent(name);
    if (renewed == nullptr) return ObjectMissing(name, OsLastError());
    // One retired event per node at most: an older one has had half a
    // second for the signal a submit was about to give it.
    if (connection.retired_events[node] != nullptr) OsCloseEvent(connection.retired_events[node]);
    connection.retired_events[node] = connection.node_events[node];
    connection.node_events[node] = renewed;
  }
  return BRELLOWIN_OK;
}

// ---- Which way.

enum Way { kWayLane, kWaySlotArea, kWayNoRelay };

// Whether the lane says that a relay serves it, and that relay is not one
// the process found gone.
bool IsServed(const NodeLane& node_lane, const LaneView* view) {
  if (view == nullptr) return false;
  const LaneHeader* lane = view->lane;
  return lane->magic.load(std::memory_order_acquire) == kLaneMagic &&
         lane->relay_state.load(std::memory_order_acquire) == kLaneServed &&
         (lane->relay_process_id.load(std::memory_order_relaxed) !=
              node_lane.gone_relay_process_id ||
          lane->relay_start_ns.load(std::memory_order_relaxed) != node_lane.gone_relay_start_ns);
}

// Called with `registry` held, for a lane that says it is served: whether
// its relay's process runs; one that does not is remembered as gone.
bool IsRelayAlive(NodeLane* node_lane, const LaneView* view) {
  const uint32_t process_id = view->lane->relay_process_id.load(std::memory_order_relaxed);
  const uint64_t start_ns = view->lane->relay_start_ns.load(std::memory_order_relaxed);
  if (OsIsProcessAlive(process_id)) return true;
  node_lane->gone_relay_process_id = process_id;
  node_lane->gone_relay_start_ns = start_ns;
  return false;
}

// Called with `registry` held: the node's lane as its name gives it now
// (none, when it gives none), in place of the one the process had.
void LookUpLane(int node, uint64_t now_ns) {
  char name[64];
  std::snprintf(name, sizeof name, kLaneNameFormat, node);
  void* mapped = OsOpenLane(name, kLaneObjectBytes);
  LaneView* view = nullptr;
  if (mapped != nullptr) {
    view = new (std::nothrow) LaneView{static_cast<LaneHeader*>(mapped), 0, false, nullptr};
    if (view == nullptr) OsCloseLane(mapped, kLaneObjectBytes);
  }
  NodeLane& node_lane = connection.lanes[node];
  RetireLaneView(node_lane.view);
  node_lane.view = view;
  node_lane.looked_ns = now_ns;
  node_lane.looked_once = true;
}

// Called with `registry` held: which way the handle's next packets to
// `node` go; for the lane, its view, which has one more user. The lane's
// state is looked at on every call (a relay that ends says so there), its
// relay's process and its name at most once a second, or at once after a
// submit that found no relay.
Way ChooseWay(const BrellowinProducer* producer, int node, uint64_t now_ns, LaneView** lane_view) {
  NodeLane& node_lane = connection.lanes[node];
  if (producer->way != BRELLOWIN_WAY_SLOT_AREA) {
    LaneView* view = node_lane.view;
    bool served = IsServed(node_lane, view);
    if (!node_lane.looked_once || node_lane.no_relay ||
        IsDue(now_ns, node_lane.looked_ns, kLaneLookIntervalNs)) {
      if (!served || !IsRelayAlive(&node_lane, view)) {
        LookUpLane(node, now_ns);
        view = node_lane.view;
        served = IsServed(node_lane, view) && IsRelayAlive(&node_lane, view);
      }
      node_lane.looked_ns = now_ns;
    }
    if (served) {
      node_lane.no_relay = false;
      ++view->users;
      *lane_view = view;
      return kWayLane;
    }
  }
  node_lane.no_relay = OsNodeServed(node) == kOsNotServed;
  return node_lane.no_relay ? kWayNoRelay : kWaySlotArea;
}

// ---- The lane.

uint32_t RecordLength(const Submission& submission, int i) {
  return submission.ip_packets != nullptr ? submission.ip_packets[i].length
                                          : BuiltPacketLength(submission.packets[i]);
}

uint64_t RecordTime(const Submission& submission, int i, uint64_t now_ns) {
  uint64_t time_ns = BRELLOWIN_TIME_NOW;
  if (submission.ip_packets != nullptr) {
    time_ns = submission.ip_packets[i].time_ns;
  } else if (submission.times_ns != nullptr) {
    time_ns = submission.times_ns[i];
  }
  return time_ns == BRELLOWIN_TIME_NOW ? now_ns : time_ns;
}

// Writes packet `i` into its record: a whole packet as it is, a
// BrellowinPacket with its headers built, a TCP segment numbered in its
// flow. Called with the node's lane turn held.
void WriteRecord(const Submission& submission, int i, TcpFlows* flows, LaneRecord* record) {
  uint8_t* bytes = LanePacketBytes(record);
  if (submission.ip_packets != nullptr) {
    std::memcpy(bytes, submission.ip_packets[i].bytes, submission.ip_packets[i].length);
    return;
  }
  const BrellowinPacket& packet = submission.packets[i];
  uint32_t sequence = 0, acknowledgment = 0;
  if (packet.protocol == BRELLOWIN_TCP) {
    const TcpFlowKey flow = {packet.src_addr, packet.dst_addr, packet.src_port, packet.dst_port};
    sequence = TakeSequence(flows, flow, packet.payload_length);
    acknowledgment = NextSequence(flows, ReverseFlow(flow));
  }
  BuildPacket(packet, sequence, acknowledgment, bytes);
}

// A wait for room in a lane: a few turns of giving up the CPU, then sleeps
// that double from 50 us to 1 ms, and stay there. (Windows sleeps whole
// milliseconds: the shorter ones only give up the CPU there.)
void PauseForRoom(int round) {
  constexpr int kYields = 16;
  if (round < kYields) {
    std::this_thread::yield();
    return;
  }
  const int step_us = 50 << std::min(round - kYields, 5);
  std::this_thread::sleep_for(std::chrono::microseconds(std::min(step_us, 1000)));
}

// Puts the packets from `from` on into the lane of `view`, a chunk per
// reservation, waiting for room within the time-out; the arguments have
// been checked. `now_ns` is the submit's time. *done counts the packets
// that went in. *relay_ended: the lane's relay ended meanwhile, and the
// rest must find their way anew.
BrellowinResult SubmitToLane(BrellowinProducer* producer, int node, LaneView* view,
                             EventHandle event, uint32_t process_id, const Submission& submission,
                             int from, uint64_t now_ns, TimeOut* timeout, int* done,
                             bool* relay_ended) {
  LaneHeader* lane = view->lane;
  int next = from;
  bool had_lock = false;
  int round = 0;
  uint64_t looked_ns = now_ns;
  while (next < submission.count) {
    const int chunk = std::min(kLaneChunk, submission.count - next);
    uint32_t lengths[kLaneChunk];
    LaneRecord* records[kLaneChunk];
    for (int i = 0; i < chunk; ++i) lengths[i] = RecordLength(submission, next + i);
    LaneReserveResult why = kLaneReserveOk;
    bool wake = false;
    int reserved = 0;
    {
      std::lock_guard<std::mutex> turn(lane_turns[node]);
      TcpFlows* flows = &tcp_flows[node];
      // Room for every flow of the chunk first: no record is reserved that
      // could not be numbered.
      if (submission.packets != nullptr && !MakeRoomForFlows(flows, uint32_t(chunk))) {
        return BRELLOWIN_OUT_OF_MEMORY;
      }
      reserved = ReserveLaneRecords(lane, lengths, chunk, process_id, records, &why);
      for (int i = 0; i < reserved; ++i) {
        WriteRecord(submission, next + i, flows, records[i]);
        wake = CommitLaneRecord(lane, records[i], RecordTime(submission, next + i, now_ns)) || wake;
      }
    }
    if (wake) OsSetEvent(event);
    next += reserved;
    *done = next - from;
    if (why != kLaneReserveLockHeld) had_lock = true;
    if (why == kLaneReserveOk) {
      round = 0;
      continue;
    }
    if (why == kLaneReserveNotServed) {
      *relay_ended = true;
      return BRELLOWIN_OK;
    }
    if (producer->closing) return BRELLOWIN_INVALID_ARGUMENT;
    if (timeout->Left() == 0) return had_lock ? BRELLOWIN_AREA_FULL : BRELLOWIN_AREA_LOCKED;
    PauseForRoom(round++);
    // The records after a wait have its end's time. A relay that was killed
    // leaves its lane served, and full: its process is looked at once a
    // second of waiting.
    now_ns = NowNs();
    if (IsDue(now_ns, looked_ns, kLaneLookIntervalNs)) {
      if (!OsIsProcessAlive(lane->relay_process_id.load(std::memory_order_acquire))) {
        *relay_ended = true;
        return BRELLOWIN_OK;
      }
      looked_ns = now_ns;
    }
  }
  return BRELLOWIN_OK;
}

// ---- The slot area.

// The next wait's length: the time left, but at most one slice.
int NextWaitMs(TimeOut* timeout) {
  const int left = timeout->Left();
  return left < 0 || left > kWaitSliceMs ? kWaitSliceMs : left;
}

// Takes this process's turn and the shared mutex, within the time-out, in
// slices after each of which a handle being closed gives up. kOk, or why not.
BrellowinResult HoldArea(BrellowinProducer* producer, TimeOut* timeout) {
  for (;;) {
    if (area_turn.try_lock_for(std::chrono::milliseconds(NextWaitMs(timeout)))) break;
    if (producer->closing) return BRELLOWIN_INVALID_ARGUMENT;
    if (timeout->Left() == 0) return BRELLOWIN_AREA_LOCKED;
  }
  // The wait for the mutex counts against the time-out too: a relay blocked
  // writing to a client that does not read holds it for as long as that lasts.
  for (;;) {
    if (OsLockMutexFor(connection.mutex, NextWaitMs(timeout))) return BRELLOWIN_OK;
    if (producer->closing || timeout->Left() == 0) {
      area_turn.unlock();
      return producer->closing ? BRELLOWIN_INVALID_ARGUMENT : BRELLOWIN_AREA_LOCKED;
    }
  }
}

// Submits packets[0..count) in order, as many per hold of the mutex as free
// slots allow, one signal per hold that filled any; the arguments have been
// checked. *done counts the packets that went in.
BrellowinResult SubmitToSlotArea(BrellowinProducer* producer, int node, EventHandle event,
                                 const BrellowinPacket* packets, int count, TimeOut* timeout,
                                 int* done) {
  // The area stays while a handle is in use (the connection closes with the
  // last handle).
  SlotArea* area = connection.area;
  const NodeNumber slot_node = NodeNumber(node);
  // The same start, a longer time-out.
  timeout->Left();
  TimeOut mutex_timeout = *timeout;
  if (mutex_timeout.ms >= 0 && mutex_timeout.ms < kLeastMutexWaitMs) mutex_timeout.ms = kLeastMutexWaitMs;
  bool looked_for_room = false;
  int filled = 0;
  for (;;) {
    const BrellowinResult held = HoldArea(producer, &mutex_timeout);
    if (held != BRELLOWIN_OK) {
      // Locked now, but it had the mutex before and found no room then.
      return held == BRELLOWIN_AREA_LOCKED && looked_for_room ? BRELLOWIN_AREA_FULL : held;
    }
    looked_for_room = true;
    const int before = filled;
    while (filled < count) {
      const int index = ChooseSlot(area, slot_node, slot_after_last[node] - 1);
      if (index < 0) break;
      const BrellowinPacket& packet = packets[filled];
      FillSlot(&area->slots[index], SlotHeaderOf(slot_node, packet), packet.payload,
               packet.payload_length);
      slot_after_last[node] = int16_t(index + 1);
      ++filled;
    }
    OsUnlockMutex(connection.mutex);
    area_turn.unlock();

    // After the unlock, as the slot protocol has it.
    if (filled > before) OsSetEvent(event);
    *done = filled;
    if (filled == count) return BRELLOWIN_OK;
    if (producer->closing) return BRELLOWIN_INVALID_ARGUMENT;
    if (timeout->Left() == 0) return BRELLOWIN_AREA_FULL;
    // Not under the mutex: the relay needs it to drain.
    std::this_thread::sleep_for(kRetryPause);
  }
}

// ---- Both.

// Submits under the handle's registration as a user, so that a close from
// another thread meanwhile frees it only once the submit has ended; the
// arguments have been checked. A lane whose relay ends on the way sends the
// rest to find their way anew.
BrellowinResult SubmitOnHandle(BrellowinProducer* producer, int node, const Submission& submission,
                               int timeout_ms, int* accepted) {
  const CallOnThisThread call;
  if (!call.entered) return BRELLOWIN_CALL_IN_PROGRESS;
  if (!fork_handlers_set) NoticeFork();
  TimeOut timeout(timeout_ms);
  std::chrono::steady_clock::time_point lane_wait_start;
  bool lane_waited = false;
  for (;;) {
    LaneView* view = nullptr;
    Way way;
    EventHandle event;
    uint32_t process_id;
    // The one clock read of a submit that does not wait.
    const uint64_t now_ns = NowNs();
    {
      std::unique_lock<std::mutex> hold(registry);
      if (producer->closing) return BRELLOWIN_INVALID_ARGUMENT;
      way = ChooseWay(producer, node, now_ns, &view);
      // After the objects: one removed under the process is the graver news.
      const BrellowinResult prepared = PrepareObjects(node, way != kWayLane, now_ns);
      BrellowinResult refused = prepared;
      if (refused == BRELLOWIN_OK && way == kWayNoRelay) refused = BRELLOWIN_NO_RELAY;
      if (refused == BRELLOWIN_OK && way == kWaySlotArea && submission.needs_lane) {
        refused = BRELLOWIN_NO_LANE;
        // A lane there, a relay on the pipe: one starting, which serves it soon.
        const auto now = std::chrono::steady_clock::now();
        if (!lane_waited) lane_wait_start = now;
        lane_waited = true;
        if (producer->way == BRELLOWIN_WAY_LANE && connection.lanes[node].view != nullptr &&
            now - lane_wait_start < kLaneStartWait && timeout.Left() != 0) {
          hold.unlock();
          std::this_thread::sleep_for(kLaneStartPause);
          continue;
        }
      }
      if (refused != BRELLOWIN_OK) {
        if (view != nullptr) ReleaseLaneView(view);
        return refused;
      }
      ++producer->users;
      event = connection.node_events[node];
      process_id = uint32_t(connection.process);
    }
    int done = 0;
    bool relay_ended = false;
    const BrellowinResult result =
        way == kWayLane
            ? SubmitToLane(producer, node, view, event, process_id, submission, *accepted, now_ns,
                           &timeout, &done, &relay_ended)
            : SubmitToSlotArea(producer, node, event, submission.packets + *accepted,
                               submission.count - *accepted, &timeout, &done);
    *accepted += done;
    std::lock_guard<std::mutex> hold(registry);
    if (view != nullptr) ReleaseLaneView(view);
    // The next choice looks at the lane's name and relay again at once.
    if (relay_ended) connection.lanes[node].no_relay = true;
    // A fork meanwhile (in another thread) left this child without the count.
    if (producer->users > 0) --producer->users;
    if (producer->closing) {
      if (producer->users == 0) FreeHandle(producer);
      return relay_ended ? BRELLOWIN_INVALID_ARGUMENT : result;
    }
    if (!relay_ended) return result;
  }
}

BrellowinResult Submit(BrellowinProducer* producer, int node, const Submission& submission,
                       int timeout_ms, int* accepted) {
  int not_asked = 0;
  if (accepted == nullptr) accepted = &not_asked;
  *accepted = 0;
  if (producer == nullptr || node < 0 || node >= kNodeCount || submission.count < 0) {
    return BRELLOWIN_INVALID_ARGUMENT;
  }
  const BrellowinResult checked = CheckSubmission(submission);
  if (checked != BRELLOWIN_OK) return checked;
  if (submission.count == 0) return BRELLOWIN_OK;
  return SubmitOnHandle(producer, node, submission, timeout_ms, accepted);
}

}  // namespace

BrellowinResult brellowin_submit(BrellowinProducer* producer, int node,
                                 const BrellowinPacket* packet, int timeout_ms) {
  if (packet == nullptr) return BRELLOWIN_INVALID_ARGUMENT;
  return Submit(producer, node, Submission{packet, nullptr, nullptr, 1, false}, timeout_ms,
                nullptr);
}

BrellowinResult brellowin_submit_batch(BrellowinProducer* producer, int node,
                                       const BrellowinPacket* packets, int count, int timeout_ms,
                                       int* accepted) {
  if (accepted != nullptr) *accepted = 0;
  if (packets == nullptr && count > 0) return BRELLOWIN_INVALID_ARGUMENT;
  return Submit(producer, node, Submission{packets, nullptr, nullptr, count, false}, timeout_ms,
                accepted);
}

BrellowinResult brellowin_submit_at(BrellowinProducer* producer, int node,
                                    const BrellowinPacket* packet, uint64_t time_ns,
                                    int timeout_ms) {
  if (packet == nullptr) return BRELLOWIN_INVALID_ARGUMENT;
  return Submit(producer, node, Submission{packet, &time_ns, nullptr, 1, true}, timeout_ms,
                nullptr);
}

BrellowinResult brellowin_submit_batch_at(BrellowinProducer* producer, int node,
                                          const BrellowinPacket* packets, const uint64_t* times_ns,
                                          int count, int timeout_ms, int* accepted) {
  if (accepted != nullptr) *accepted = 0;
  if (packets == nullptr && count > 0) return BRELLOWIN_INVALID_ARGUMENT;
  return Submit(producer, node, Submission{packets, times_ns, nullptr, count, true}, timeout_ms,
                accepted);
}

BrellowinResult brellowin_submit_ip(BrellowinProducer* producer, int node, const void* bytes,
                                    uint32_t length, uint64_t time_ns, int timeout_ms) {
  const BrellowinIpPacket packet = {bytes, length, time_ns};
  return Submit(producer, node, Submission{nullptr, nullptr, &packet, 1, true}, timeout_ms,
                nullptr);
}

BrellowinResult brellowin_submit_ip_batch(BrellowinProducer* producer, int node,
                                          const BrellowinIpPacket* packets, int count,
                                          int timeout_ms, int* accepted) {
  if (accepted != nullptr) *accepted = 0;
  if (packets == nullptr && count > 0) return BRELLOWIN_INVALID_ARGUMENT;
  return Submit(producer, node, Submission{nullptr, nullptr, packets, count, true}, timeout_ms,
                accepted);
}

BrellowinResult brellowin_set_way(BrellowinProducer* producer, BrellowinWay way) {
  if (producer == nullptr || (way != BRELLOWIN_WAY_LANE && way != BRELLOWIN_WAY_SLOT_AREA)) {
    return BRELLOWIN_INVALID_ARGUMENT;
  }
  const CallOnThisThread call;
  if (!call.entered) return BRELLOWIN_CALL_IN_PROGRESS;
  std::lock_guard<std::mutex> hold(registry);
  if (producer->closing) return BRELLOWIN_INVALID_ARGUMENT;
  producer->way = way;
  return BRELLOWIN_OK;
}

const char* brellowin_result_text(BrellowinResult result) {
  switch (result) {
    case BRELLOWIN_OK:
      return "done";
    case BRELLOWIN_INVALID_ARGUMENT:
      return "invalid argument: a null or closed handle, a null packet or payload, a node outside 0..255, "
             "a protocol other than TCP (1) or UDP (17), a whole packet that is not an IPv4 or "
             "IPv6 packet of its length (at most 65535 bytes), a time past 2106, or an unknown way";
    case BRELLOWIN_PAYLOAD_TOO_LARGE:
      return "payload too large for an IPv4 packet: at most 65507 bytes for UDP, "
             "65495 for TCP";
    case BRELLOWIN_AREA_FULL:
      return "no room for this node: the slot area or the node's lane is full, or this "
             "producer's earlier packets to the node are still waiting for its relay";
    case BRELLOWIN_OBJECTS_MISSING:
      return "a shared object (the mutex, the slot area or a node's event) could not be "
             "created or opened, was another user's or open to others (Linux), or was "
             "removed or cut short while in use";
    case BRELLOWIN_OUT_OF_MEMORY:
      return "out of memory";
    case BRELLOWIN_AREA_LOCKED:
      return "the shared mutex stayed locked for the whole time-out (in a lane: its "
             "reservation lock): another process holds it";
    case BRELLOWIN_NO_RELAY:
      return "no relay serves this node: start brellowin-relay for it (is the node number "
             "right?); nothing was put into the slot area or the lane";
    case BRELLOWIN_CALL_IN_PROGRESS:
      return "this thread is already inside a call of the library (called from a signal "
             "handler?): nothing was done";
    case BRELLOWIN_NO_LANE:
      return "whole IP packets and given times go through a node's lane only: this node's "
             "relay offers none (a relay before 1.1), or the handle takes the slot area";
  }
  return "unknown result";
}

long brellowin_system_error(void) { return failed_error; }

const char* brellowin_failed_object(void) { return failed_object; }

const char* brellowin_version(void) { return BRELLOWIN_VERSION; }
