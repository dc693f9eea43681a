// The relay: start-up and the endless scan-and-forward loop that moves one
// node's packets from the slot area to the capture client.
#pragma once

#include <cstdint>
#include <cstdio>

#include "platform/platform.h"
#include "slot_area/slot_area.h"

struct RelayState {
  NodeNumber node;
  MutexHandle shared_mutex;  // guards the whole slot area, for every node
  EventHandle node_event;    // producers signal it after filling a slot
  SlotArea* slot_area;
  // The node's ready slots are owed a scan that needs no further signal: a
  // scan stopped at a write that failed, or a signal was taken while no
  // client was connected. The next client gets them after its header.
  bool slots_held_back;
};

// One per process.
extern RelayState relay_state;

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
int StartRelay(int argc, char** argv);

// One turn of the loop: connect a client if none (after a failure, pause
// 300 ms), send it the global header if it has not had it, wait up to
// 300 ms for a signal and forward the ready slots, or, when none came, look
// whether the client has left.
void RunRelayCycle();
