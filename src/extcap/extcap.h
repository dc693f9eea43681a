// The parts of brellowin-extcap: its captures and its installation.
#pragma once

// "brellowin<n>": one relay's node; "brellowin-all": every running relay.
constexpr int kAllNodes = -1;

// How packets are stamped: when they reached the extcap (the default), or
// as the relay wrote them (its clock's seconds, the producer's fraction).
enum Timestamps { kArrivalTimestamps, kRelayTimestamps };

struct CaptureRequest {
  const char* fifo;
  int node;                // 0..255 or kAllNodes
  const char* filter;      // null or empty: none
  bool wait_for_relay;     // a node's capture may start before its relay
  Timestamps timestamps;
  const bool* included;    // the all-nodes capture: included[node], 256 entries
};

// Runs a capture until Wireshark ends it; the process's exit status.
int RunCapture(const CaptureRequest& request);

// --install and --uninstall; the process's exit status.
int Install();
int Uninstall();
