// The producer library: hands packets to the relays through the slot
// protocol (slot_area/slot_area.h), keeping each node's packets in
// submission order, over the named objects of the platform layer.
#include "producer/brellowin_producer.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "platform/platform.h"
#include "producer/slot_header.h"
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
// the process opened (they can be removed under it on POSIX).
constexpr std::chrono::milliseconds kObjectLookInterval(500);
// The least a call waits for the shared mutex, whatever its time-out (0
// included): a producer or a relay holds it for microseconds at a time,
// which is no reason to give up. The 2 ms for which a bounded wait on Linux
// keeps trying before it queues (posix/mutex.cpp): a wait this short never
// starts the helper thread.
constexpr int kLeastMutexWaitMs = 2;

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
  long process;        // the process that the mutex handle belongs to
  std::chrono::steady_clock::time_point last_look;
};

}  // namespace

// A handle is little more than a user count: the slot hints are the
// process's (slot_after_last).
struct BrellowinProducer {
  int users;                    // submits under way on it; guarded by `registry`
  std::atomic<bool> closing;    // closed while a submit was under way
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
bool fork_handlers_set = false;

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
  if (connection.mutex != nullptr) OsForgetMutex(connection.mutex);
  connection.mutex = nullptr;
  connection.process = OsProcessId();
  // Submits under way in the parent's other threads do not go on here.
  for (BrellowinProducer* handle = handles; handle != nullptr; handle = handle->next) {
    handle->users = 0;
  }
}

void LockRegistryForFork() { registry.lock(); }
void UnlockRegistryAfterFork() { registry.unlock(); }

void CloseConnection() {
  if (connection.mutex != nullptr) OsCloseMutex(connection.mutex);
  for (int node = 0; node < kNodeCount; ++node) {
    if (connection.node_events[node] != nullptr) OsCloseEvent(connection.node_events[node]);
    if (connection.retired_events[node] != nullptr) OsCloseEvent(connection.retired_events[node]);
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
  connection.last_look = std::chrono::steady_clock::now();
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

// A fork that ran no handlers (a raw clone): noticed by the process id.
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
  if (!fork_handlers_set) {
    fork_handlers_set = OsAtFork(LockRegistryForFork, UnlockRegistryAfterFork, ForgetTheParent);
  }
  BrellowinProducer* producer = new (std::nothrow) BrellowinProducer;
  if (producer == nullptr) return BRELLOWIN_OUT_OF_MEMORY;
  const BrellowinResult opened = OpenConnection();
  if (opened != BRELLOWIN_OK) {
    delete producer;
    return opened;
  }
  producer->users = 0;
  producer->closing = false;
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

// The milliseconds left of `timeout_ms` since `start`: negative stays
// negative (no limit), and a spent time-out gives 0.
int MillisecondsLeft(std::chrono::steady_clock::time_point start, int timeout_ms) {
  if (timeout_ms < 0) return -1;
  const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - start)
                         .count();
  return spent >= timeout_ms ? 0 : int(timeout_ms - spent);
}

// Called with `registry` held: the mutex of this process (a child of fork
// opens its own), the node's event, and a look, now and then, whether the
// named objects are still those it has open.
BrellowinResult PrepareObjects(int node) {
  if (connection.mutex == nullptr) {
    connection.mutex = OsOpenMutex(kSharedMutexName);
    if (connection.mutex == nullptr) return ObjectMissing(kSharedMutexName, OsLastError());
    connection.process = OsProcessId();
  }
  const bool have_event = connection.node_events[node] != nullptr;
  const auto now = std::chrono::steady_clock::now();
  const bool look = now - connection.last_look >= kObjectLookInterval;
  if (have_event && !look) return BRELLOWIN_OK;
  char name[64];
  std::snprintf(name, sizeof name, kNodeEventNameFormat, node);
  if (!have_event) {
    connection.node_events[node] = OsOpenEvent(name);
    if (connection.node_events[node] == nullptr) return ObjectMissing(name, OsLastError());
  }
  if (!look) return BRELLOWIN_OK;
  connection.last_look = now;
  // A mutex or an area made anew would no longer be the relay's: nothing
  // submitted would reach it, or two producers could fill one slot.
  if (!OsIsMutexNamed(connection.mutex, kSharedMutexName)) {
    return ObjectMissing(kSharedMutexName, OsLastError());
  }
  if (!OsIsSectionIntact(connection.area, kSlotAreaName, uint32_t(sizeof(SlotArea)))) {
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

// The next wait's length: the time left, but at most one slice.
int NextWaitMs(std::chrono::steady_clock::time_point start, int timeout_ms) {
  const int left = MillisecondsLeft(start, timeout_ms);
  return left < 0 || left > kWaitSliceMs ? kWaitSliceMs : left;
}

// Takes this process's turn and the shared mutex, within the time-out, in
// slices after each of which a handle being closed gives up. kOk, or why not.
BrellowinResult HoldArea(BrellowinProducer* producer, std::chrono::steady_clock::time_point start,
                         int timeout_ms) {
  for (;;) {
    if (area_turn.try_lock_for(std::chrono::milliseconds(NextWaitMs(start, timeout_ms)))) break;
    if (producer->closing) return BRELLOWIN_INVALID_ARGUMENT;
    if (MillisecondsLeft(start, timeout_ms) == 0) return BRELLOWIN_AREA_LOCKED;
  }
  // The wait for the mutex counts against the time-out too: a relay blocked
  // writing to a client that does not read holds it for as long as that lasts.
  for (;;) {
    if (OsLockMutexFor(connection.mutex, NextWaitMs(start, timeout_ms))) return BRELLOWIN_OK;
    if (producer->closing || MillisecondsLeft(start, timeout_ms) == 0) {
      area_turn.unlock();
      return producer->closing ? BRELLOWIN_INVALID_ARGUMENT : BRELLOWIN_AREA_LOCKED;
    }
  }
}

// Submits packets[0..count) in order, as many per hold of the mutex as free
// slots allow, one signal per hold that filled any; the arguments have been
// checked. *accepted counts the packets that went in.
BrellowinResult SubmitPackets(BrellowinProducer* producer, int node,
                              const BrellowinPacket* packets, int count, int timeout_ms,
                              int* accepted) {
  // The area stays while a handle is in use (the connection closes with the
  // last handle); an event renewed meanwhile by another thread stays open
  // as a retired one.
  EventHandle event = connection.node_events[node];
  SlotArea* area = connection.area;
  const NodeNumber slot_node = NodeNumber(node);
  const auto start = std::chrono::steady_clock::now();
  const int mutex_timeout_ms =
      timeout_ms < 0 ? -1 : (timeout_ms < kLeastMutexWaitMs ? kLeastMutexWaitMs : timeout_ms);
  bool looked_for_room = false;
  int done = 0;
  for (;;) {
    const BrellowinResult held = HoldArea(producer, start, mutex_timeout_ms);
    if (held != BRELLOWIN_OK) {
      *accepted = done;
      // Locked now, but it had the mutex before and found no room then.
      return held == BRELLOWIN_AREA_LOCKED && looked_for_room ? BRELLOWIN_AREA_FULL : held;
    }
    looked_for_room = true;
    const int before = done;
    while (done < count) {
      const int index = ChooseSlot(area, slot_node, slot_after_last[node] - 1);
      if (index < 0) break;
      const BrellowinPacket& packet = packets[done];
      FillSlot(&area->slots[index], SlotHeaderOf(slot_node, packet), packet.payload,
               packet.payload_length);
      slot_after_last[node] = int16_t(index + 1);
      ++done;
    }
    OsUnlockMutex(connection.mutex);
    area_turn.unlock();

    // After the unlock, as the slot protocol has it.
    if (done > before) OsSetEvent(event);
    *accepted = done;
    if (done == count) return BRELLOWIN_OK;
    if (producer->closing) return BRELLOWIN_INVALID_ARGUMENT;
    if (MillisecondsLeft(start, timeout_ms) == 0) return BRELLOWIN_AREA_FULL;
    // Not under the mutex: the relay needs it to drain.
    std::this_thread::sleep_for(kRetryPause);
  }
}

// Submits under the handle's registration as a user, so that a close from
// another thread meanwhile frees it only once the submit has ended.
BrellowinResult SubmitOnHandle(BrellowinProducer* producer, int node,
                               const BrellowinPacket* packets, int count, int timeout_ms,
                               int* accepted) {
  const CallOnThisThread call;
  if (!call.entered) return BRELLOWIN_CALL_IN_PROGRESS;
  NoticeFork();
  {
    std::lock_guard<std::mutex> hold(registry);
    if (producer->closing) return BRELLOWIN_INVALID_ARGUMENT;
    const BrellowinResult prepared = PrepareObjects(node);
    if (prepared != BRELLOWIN_OK) return prepared;
    // After the objects: one removed under the process is the graver news.
    if (OsNodeServed(node) == kOsNotServed) return BRELLOWIN_NO_RELAY;
    ++producer->users;
  }
  const BrellowinResult result = SubmitPackets(producer, node, packets, count, timeout_ms,
                                               accepted);
  std::lock_guard<std::mutex> hold(registry);
  // A fork meanwhile (in another thread) left this child without the count.
  if (producer->users > 0) --producer->users;
  if (producer->closing && producer->users == 0) FreeHandle(producer);
  return result;
}

}  // namespace

BrellowinResult brellowin_submit(BrellowinProducer* producer, int node,
                                 const BrellowinPacket* packet, int timeout_ms) {
  if (packet == nullptr) return BRELLOWIN_INVALID_ARGUMENT;
  int accepted = 0;
  return brellowin_submit_batch(producer, node, packet, 1, timeout_ms, &accepted);
}

BrellowinResult brellowin_submit_batch(BrellowinProducer* producer, int node,
                                       const BrellowinPacket* packets, int count, int timeout_ms,
                                       int* accepted) {
  int not_asked = 0;
  if (accepted == nullptr) accepted = &not_asked;
  *accepted = 0;
  if (producer == nullptr || node < 0 || node >= kNodeCount || count < 0 ||
      (packets == nullptr && count > 0)) {
    return BRELLOWIN_INVALID_ARGUMENT;
  }
  // All of them before any: a refused batch leaves the area as it was.
  for (int i = 0; i < count; ++i) {
    const BrellowinResult checked = CheckPacket(&packets[i]);
    if (checked != BRELLOWIN_OK) return checked;
  }
  if (count == 0) return BRELLOWIN_OK;
  return SubmitOnHandle(producer, node, packets, count, timeout_ms, accepted);
}

const char* brellowin_result_text(BrellowinResult result) {
  switch (result) {
    case BRELLOWIN_OK:
      return "done";
    case BRELLOWIN_INVALID_ARGUMENT:
      return "invalid argument: a null or closed handle, a null packet or payload, a node outside 0..255, "
             "or a protocol other than TCP (1) or UDP (17)";
    case BRELLOWIN_PAYLOAD_TOO_LARGE:
      return "payload too large for an IPv4 packet: at most 65507 bytes for UDP, "
             "65495 for TCP";
    case BRELLOWIN_AREA_FULL:
      return "no slot free for this node: the slot area is full, or this producer's "
             "earlier packets to the node are still waiting for its relay";
    case BRELLOWIN_OBJECTS_MISSING:
      return "a shared object (the mutex, the slot area or a node's event) could not be "
             "created or opened, was another user's or open to others (Linux), or was "
             "removed or cut short while in use";
    case BRELLOWIN_OUT_OF_MEMORY:
      return "out of memory";
    case BRELLOWIN_AREA_LOCKED:
      return "the shared mutex stayed locked for the whole time-out: another process holds it";
    case BRELLOWIN_NO_RELAY:
      return "no relay serves this node: start brellowin-relay for it (is the node number "
             "right?); nothing was put into the slot area";
    case BRELLOWIN_CALL_IN_PROGRESS:
      return "this thread is already inside a call of the library (called from a signal "
             "handler?): nothing was done";
  }
  return "unknown result";
}

long brellowin_system_error(void) { return failed_error; }

const char* brellowin_failed_object(void) { return failed_object; }

const char* brellowin_version(void) { return BRELLOWIN_VERSION; }
