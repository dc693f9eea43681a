// The relay's watch over the objects it shares with producers and other
// relays; see shared_objects.h.
#include "relay/shared_objects.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "capture/console.h"
#include "capture/pipe_connection.h"
#include "platform/platform.h"
#include "relay/relay.h"
#include "slot_area/slot_area.h"

void ExplainStartFailure(const Relay* relay) {
  if (relay->pipe_state.pipe != kOsInvalidPipe || relay->pipe_state.pipe_name[0] == '\0') return;
  if (OsNodeServed(relay->node) == kOsServed) {
    ConsoleLine("Another relay already serves node %d on %s: end it first, or start this one "
                "for another node.",
                int(relay->node), relay->pipe_state.pipe_name);
    return;
  }
  long process = 0;
  if (!OsPipeOfOtherProgram(relay->pipe_state.pipe_name, &process)) return;
  if (process > 0) {
    ConsoleLine("Another program, process %ld, serves the pipe %s, not a relay of this user: end "
                "it first, or start this relay for another node.",
                process, relay->pipe_state.pipe_name);
  } else {
    ConsoleLine("Another program serves the pipe %s, not a relay of this user: end it first, or "
                "start this relay for another node.",
                relay->pipe_state.pipe_name);
  }
}

bool SayObjectRefused(const char* what, const char* name) {
  const char* refused = OsRefusedObject();
  if (refused == nullptr) return false;
  ConsoleLine("Refused the %s %s: %s. A relay takes only objects of its own user that nobody "
              "else may open, so the relays of one machine serve one user at a time: end that "
              "user's relays and producers, remove the object and start again.",
              what, name, refused);
  return true;
}

bool CanServeAClient() {
  if (OsCanOpenAnotherHandle()) return true;
  // Saved before OsHandleLimit and the console call, which could change the last error.
  const long error = OsLastError();
  ConsoleLine("Cannot serve a client: no file descriptor is left for one (the process may have "
              "%ld) [err: %ld]. Raise the limit (ulimit -n).",
              OsHandleLimit(), error);
  return false;
}

// The one line for an area cut short, whether a look or a fault finds it.
static const char* CutShortLine() {
  // Static, so the pointer outlives the call. EndOnCutShortArea passes it on ahead of any fault,
  // when formatting is still possible.
  static char line[256];
  std::snprintf(line, sizeof line,
                "The shared memory section %s was cut short under the running relay: producers "
                "and this relay no longer share it. Stopping; start the relays again, then the "
                "producers." CONSOLE_LINE_END,
                kSlotAreaName);
  return line;
}

void EndOnCutShortArea() { OsEndOnMemoryFault(CutShortLine()); }

// Ends the relay: what it relays no longer reaches it, or could be torn.
[[noreturn]] static void Stop(const char* what, const char* name, long error) {
  // EFBIG is taken to mean the area was cut short; that line already carries its own line end,
  // hence ConsolePrint.
  if (error == EFBIG) {
    ConsolePrint("%s", CutShortLine());
    std::exit(1);
  }
  ConsoleLine("The %s %s was %s under the running relay [err: %ld]: producers and this relay no "
              "longer share it. Stopping; start the relays again, then the producers.",
              what, name, "removed or replaced", error);
  std::exit(1);
}

void LookAtSharedObjects(Relay* relay) {
  static auto last_look = std::chrono::steady_clock::now();
  const auto now = std::chrono::steady_clock::now();
  if (now - last_look < std::chrono::milliseconds(500)) return;
  last_look = now;

  if (!OsIsMutexNamed(relay->shared_mutex, kSharedMutexName)) {
    Stop("mutex", kSharedMutexName, OsLastError());
  }
  if (!OsIsSectionIntact(relay->slot_area, kSlotAreaName, uint32_t(sizeof(SlotArea)))) {
    Stop("shared memory section", kSlotAreaName, OsLastError());
  }
  if (relay->pipe_state.pipe != nullptr && relay->pipe_state.pipe != kOsInvalidPipe &&
      !OsKeepsPipeName(relay->pipe_state.pipe)) {
    ConsoleLine("The lock of the pipe %s was removed, and another relay for node %d has taken "
                "it anew. Stopping: one relay serves a node.",
                relay->pipe_state.pipe_name, int(relay->node));
    std::exit(1);
  }
  char event_name[60];
  std::snprintf(event_name, sizeof event_name, kNodeEventNameFormat, relay->node);
  if (!OsIsEventNamed(relay->node_event, event_name)) {
    const long error = OsLastError();
    EventHandle renewed = OsOpenEvent(event_name);
    if (renewed == nullptr && SayObjectRefused("event", event_name)) std::exit(1);
    if (renewed == nullptr) Stop("event", event_name, error);
    OsCloseEvent(relay->node_event);
    relay->node_event = renewed;
    // Producers signalled the old one meanwhile: a scan finds their slots.
    relay->scan_owed = true;
    ConsoleLine("The event %s was removed [err: %ld]; made it anew.", event_name, error);
  }
}
