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

// What the bridge did with one node's packets. What a relay drops after it
// took them (its buffer full while no client reads, a relay killed) is
// not here: the relay says it on its console.
struct BrellowinNodeStats {
  uint32_t nodeId;        // the ns-3 node id
  uint32_t relayNode;     // the relay's node number it maps to
  uint64_t submitted;     // handed to the relay: put into the slot area
  uint64_t skipped;       // not UDP or TCP, IPv6, fragments, TCP segments left out
  uint64_t emptySegments; // of those skipped: TCP segments without payload
  uint64_t dropped;       // not handed to the relay, for one of the four reasons below
  uint64_t waits;         // submissions that found the slot area full and waited
  // The dropped ones by reason:
  uint64_t droppedNoRoom;     // the time-out passed without a free slot
  uint64_t droppedMutexHeld;  // the time-out passed and the shared mutex was never free
  uint64_t droppedNoRelay;    // no relay serves the node
  uint64_t droppedFailed;     // another failure, said on standard error (an object removed)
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
  // dropped; negative (the default) waits as long as it takes. 0 waits for
  // no slot, but gives the shared mutex, which other producers and the
  // relays hold for microseconds at a time, 2 ms.
  void SetTimeout(int timeoutMs);

  // Hook the nodes' IPv4 traffic. False, with a message on standard error
  // and no node of the call hooked, when a node maps outside 0..255, two
  // nodes map to one relay node (also through two helpers), a node is
  // enabled by another helper already, or the slot area can't be opened;
  // also when the call would hook no node at all (none given, or none with
  // an IPv4 stack yet). Nodes without an IPv4 stack are left out with a
  // note; a node this helper enabled before stays as it is.
  bool Enable(NodeContainer nodes);
  bool EnableAll();

  // Per enabled node, in the order enabled.
  std::vector<BrellowinNodeStats> Stats() const;
  // One line per node: "node 1 (relay 181): submitted 12, skipped 3 (0 empty
  // TCP segments), dropped 2 (no room 2, mutex held 0, no relay 0, failed 0),
  // waited 1".
  void PrintStats(std::ostream& out) const;

 private:
  std::shared_ptr<BrellowinBridge> m_bridge;  // shared by copies of the helper
};

}  // namespace ns3

#endif  // BRELLOWIN_HELPER_H
