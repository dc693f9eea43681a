// BrellowinHelper: shows an ns-3 simulation's traffic live in Wireshark, one
// capture interface per node, through the brellowin relays. Two lines in a
// simulation script, after the internet stack is installed:
//
//   #include "brellowin-helper.h"
//   ns3::BrellowinHelper brellowin;  brellowin.EnableAll();
//
// Each enabled node's IPv4 packets (those it sends, by default; those it
// receives too with SetReceived) go, while the simulation runs, to the relay
// of the node number the ns-3 node id maps to (by default the id itself):
// UDP and TCP packets with the IPv4 addresses, ports and payload that ns-3
// carried. The relay builds the headers anew: a TCP segment shows its ports
// and payload with sequence and acknowledgment numbers 0 and no flags, so
// segments without payload (handshake, pure ACKs, FIN) are left out unless
// SetKeepEmptySegments is set. Everything else (ICMP, IPv6, fragments) is
// skipped and counted; ARP never passes IPv4 and is not seen at all.
//
// When the relays can't keep up, the simulation waits for them (no packet
// is lost); SetTimeout bounds the wait and drops what does not get in.
// The capture's time stamps are the wall clock at which the relay wrote
// each packet, in whole seconds: simulated time is not carried.
#ifndef BRELLOWIN_HELPER_H
#define BRELLOWIN_HELPER_H

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <vector>

#include "ns3/node-container.h"

namespace ns3 {

struct BrellowinBridge;

// What the bridge did with one node's packets.
struct BrellowinNodeStats {
  uint32_t nodeId;        // the ns-3 node id
  uint32_t relayNode;     // the relay's node number it maps to
  uint64_t submitted;     // handed to the relay
  uint64_t skipped;       // not UDP or TCP, IPv6, fragments, TCP segments left out
  uint64_t emptySegments; // of those skipped: TCP segments without payload
  uint64_t dropped;       // lost: the time-out passed, or no relay serves the node
  uint64_t waits;         // submissions that found the slot area full and waited
};

class BrellowinHelper {
 public:
  BrellowinHelper();

  // The relay node number of an ns-3 node id; numbers outside 0..255 are
  // refused by Enable. Default: the id itself.
  void SetNodeMapping(std::function<int64_t(uint32_t nodeId)> mapping);
  // Shorthand for the mapping id + offset.
  void SetNodeOffset(int64_t offset);
  // Also the packets each node receives (default: sent only).
  void SetReceived(bool received);
  // Also TCP segments without payload, shown as empty segments.
  void SetKeepEmptySegments(bool keep);
  // Milliseconds one packet may wait for room in the slot area before it is
  // dropped; negative (the default) waits as long as it takes.
  void SetTimeout(int timeoutMs);

  // Hook the nodes' IPv4 traffic. False, with a message on standard error
  // and no node of the call hooked, when a node maps outside 0..255, two
  // nodes map to one relay node or the slot area can't be opened. Nodes
  // without an IPv4 stack are left out with a note; a node enabled before
  // stays as it is.
  bool Enable(NodeContainer nodes);
  bool EnableAll();

  // Per enabled node, in the order enabled.
  std::vector<BrellowinNodeStats> Stats() const;
  // One line per node: "node 1 (relay 181): submitted 12, skipped 3, ...".
  void PrintStats(std::ostream& out) const;

 private:
  std::shared_ptr<BrellowinBridge> m_bridge;  // shared by copies of the helper
};

}  // namespace ns3

#endif  // BRELLOWIN_HELPER_H
