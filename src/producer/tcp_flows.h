// The sequence numbers of the TCP flows whose headers the library builds
// for the lane, one table per node: each flow's next byte, moved on by
// every payload as a real sender moves it, so that a capture shows each
// segment following the one before (no "retransmission", reassembly that
// works). A flow is its addresses and ports, one direction of a connection.
#pragma once

#include <cstdint>

struct TcpFlowKey {
  uint32_t src_addr;
  uint32_t dst_addr;
  uint16_t src_port;
  uint16_t dst_port;
};

struct TcpFlow {
  TcpFlowKey key;
  uint32_t next_sequence;
  bool used;
};

// An open-addressed table that grows; empty until its first flow.
struct TcpFlows {
  TcpFlow* flows;
  uint32_t capacity;  // 0 or a power of two
  uint32_t count;
};

// The other direction of the flow: the one whose bytes this one acknowledges.
TcpFlowKey ReverseFlow(const TcpFlowKey& key);

// Grows the table, when needed, so that `more` flows can be added without
// allocating. False when memory ran out (the table stays as it was).
bool MakeRoomForFlows(TcpFlows* flows, uint32_t more);

// The flow's next sequence number, a number drawn from its key for a flow
// not seen before (as a real sender's first one is its own), then moves it
// on by `length` bytes. Room for one more flow must have been made.
uint32_t TakeSequence(TcpFlows* flows, const TcpFlowKey& key, uint32_t length);

// The flow's next sequence number, without adding the flow.
uint32_t NextSequence(const TcpFlows* flows, const TcpFlowKey& key);
