// The ns-3 bridge: hooks the nodes' IPv4 trace sources and submits every UDP
// and TCP packet through the producer library to the relay of its node.
#include "brellowin-helper.h"

#include <iostream>
#include <map>
#include <string>

#include "ipv4_packet.h"
#include "ns3/callback.h"
#include "ns3/ipv4-l3-protocol.h"
#include "ns3/ipv4.h"
#include "ns3/ipv6-l3-protocol.h"
#include "ns3/ipv6.h"
#include "ns3/node-list.h"
#include "ns3/node.h"
#include "ns3/object.h"
#include "ns3/packet.h"
#include "ns3/simple-ref-count.h"
#include "producer/brellowin_producer.h"

namespace ns3 {

// What all hooked nodes share: the producer handle (the simulation runs in
// one thread, so one handle serves every node), the options and the one
// buffer a packet is copied into.
struct BrellowinLink : public SimpleRefCount<BrellowinLink> {
  // Null until OpenProducer succeeds. The first Enable call that has a node to hook opens it, and
  // later calls reuse the handle.
  BrellowinProducer* producer = nullptr;
  // Read for each packet, so a change through SetReceived also takes effect on nodes hooked
  // earlier. The same holds for keepEmptySegments and timeoutMs.
  bool received = false;
  bool keepEmptySegments = false;
  int timeoutMs = -1;
  // One flag for all nodes: the notice about a full area prints once per link, however often the
  // simulation waits.
  bool fullReported = false;
  // Resized to each packet's length. The capacity stays, so a smaller packet needs no new
  // allocation.
  std::vector<uint8_t> buffer;
  // Runs when the last Ptr to the link goes. Hooked callbacks hold the node states and these hold
  // the link, so the producer stays open for packets traced after the last helper is gone.
  ~BrellowinLink() { brellowin_close(producer); }
};

// Bound into a node's trace callbacks and also listed in BrellowinBridge::nodes, so the counts
// outlive whichever of the two goes first.
struct BrellowinNodeState : public SimpleRefCount<BrellowinNodeState> {
  Ptr<BrellowinLink> link;
  BrellowinNodeStats stats;
  bool failureReported = false;
};

struct BrellowinBridge {
  uint64_t id = 0;  // tells the helpers' bridges apart, also one gone from one made later
  Ptr<BrellowinLink> link = Create<BrellowinLink>();
  // The result is 64 bits wide and signed, so a negative or too large number reaches the range
  // check in Enable instead of wrapping into a valid one.
  std::function<int64_t(uint32_t)> mapping = [](uint32_t id) { return static_cast<int64_t>(id); };
  std::vector<Ptr<BrellowinNodeState>> nodes;
};

namespace {

// Aggregated to each node a bridge has hooked, for as long as the node
// lives: what another helper that hooks the node too, or maps another node
// to the same relay, is refused by (every packet would go twice, or two
// nodes' packets into one capture).
class BrellowinHook : public Object {
 public:
  static TypeId GetTypeId() {
    static TypeId type = TypeId("ns3::BrellowinHook").SetParent<Object>().SetGroupName("Brellowin");
    return type;
  }
  uint64_t bridge = 0;
  uint32_t relayNode = 0;
};

// Prints the first failure of a node and stays silent afterwards, even if a later one has another
// cause. The lost packets still show in dropped, which Submit raises before the call.
void ReportFailure(BrellowinNodeState& state, BrellowinResult result) {
  if (state.failureReported) return;
  state.failureReported = true;
  if (result == BRELLOWIN_NO_RELAY) {
    std::cerr << "brellowin: no relay serves node " << state.stats.relayNode << " (ns-3 node "
              << state.stats.nodeId << "): its packets are dropped; start one with: brellowin-relay "
              << state.stats.relayNode << std::endl;
  } else {
    std::cerr << "brellowin: packets of ns-3 node " << state.stats.nodeId << " (relay node "
              << state.stats.relayNode << ") are dropped: " << brellowin_result_text(result)
              << std::endl;
  }
}

void Submit(BrellowinNodeState& state, const BrellowinPacket& packet) {
  BrellowinLink& link = *state.link;
  const int node = static_cast<int>(state.stats.relayNode);
  // A first try without waiting tells a full area (the simulation is about
  // to wait for the relays) from the ordinary case.
  BrellowinResult result = brellowin_submit(link.producer, node, &packet, 0);
  if ((result == BRELLOWIN_AREA_FULL || result == BRELLOWIN_AREA_LOCKED) && link.timeoutMs != 0) {
    const bool full = result == BRELLOWIN_AREA_FULL;
    if (full) {
      ++state.stats.waits;
      if (!link.fullReported) {
        link.fullReported = true;
        std::cerr << "brellowin: the slot area is full: the simulation waits for the relays" << std::endl;
      }
    }
    result = brellowin_submit(link.producer, node, &packet, link.timeoutMs);
    // Having had the mutex in the first try, the packet found no room.
    if (full && result == BRELLOWIN_AREA_LOCKED) result = BRELLOWIN_AREA_FULL;
  }
  if (result == BRELLOWIN_OK) {
    ++state.stats.submitted;
    return;
  }
  ++state.stats.dropped;
  // A time-out drops quietly, as asked for; anything else is a fault to see.
  switch (result) {
    case BRELLOWIN_AREA_FULL:
      ++state.stats.droppedNoRoom;
      break;
    case BRELLOWIN_AREA_LOCKED:
      ++state.stats.droppedMutexHeld;
      break;
    case BRELLOWIN_NO_RELAY:
      ++state.stats.droppedNoRelay;
      ReportFailure(state, result);
      break;
    default:
      ++state.stats.droppedFailed;
      ReportFailure(state, result);
      break;
  }
}

// Trace sink for both directions: state and received are bound when the node is hooked, the rest
// comes from ns-3 with each packet. A received packet is ignored without being counted unless
// SetReceived is on.
void OnIpv4Packet(Ptr<BrellowinNodeState> state, bool received, Ptr<const Packet> packet,
                  Ptr<Ipv4> /*ipv4*/, uint32_t /*interface*/) {
  BrellowinLink& link = *state->link;
  if (received && !link.received) return;
  const uint32_t size = packet->GetSize();
  link.buffer.resize(size);
  // ns-3 fires these traces with the IPv4 header still in place, so the copy starts with the
  // header the parser needs.
  packet->CopyData(link.buffer.data(), size);
  const Ipv4PacketView view = ParseIpv4Packet(link.buffer.data(), size);
  if (view.kind != Ipv4PacketKind::kUdp && view.kind != Ipv4PacketKind::kTcp) {
    ++state->stats.skipped;
    return;
  }
  const bool tcp = view.kind == Ipv4PacketKind::kTcp;
  // A pure ACK of 40 bytes (20 of IPv4 header, 20 of TCP header) has payload length 0 and raises
  // both counters. UDP datagrams without payload are not held back here.
  if (tcp && view.payload_length == 0 && !link.keepEmptySegments) {
    ++state->stats.skipped;
    ++state->stats.emptySegments;
    return;
  }
  // The payload comes from the view of the shared buffer, so nothing may refill that buffer before
  // Submit returns.
  const BrellowinPacket out{view.src_addr,
                            view.dst_addr,
                            view.src_port,
                            view.dst_port,
                            tcp ? BRELLOWIN_TCP : BRELLOWIN_UDP,
                            // The relay's clock gives the seconds; a fraction
                            // of simulated time beside them would mislead.
                            0,
                            view.payload,
                            static_cast<uint32_t>(view.payload_length)};
  Submit(*state, out);
}

// Submits nothing; it is hooked so that IPv6 traffic shows up in the skipped count.
void OnIpv6Packet(Ptr<BrellowinNodeState> state, bool received, Ptr<const Packet> /*packet*/,
                  Ptr<Ipv6> /*ipv6*/, uint32_t /*interface*/) {
  if (received && !state->link->received) return;
  ++state->stats.skipped;
}

bool OpenProducer(BrellowinLink& link) {
  if (link.producer != nullptr) return true;
  const BrellowinResult result = brellowin_open(&link.producer);
  if (result == BRELLOWIN_OK) {
    // The slot area, as the bridge's counts and time-outs describe it.
    brellowin_set_way(link.producer, BRELLOWIN_WAY_SLOT_AREA);
    return true;
  }
  std::cerr << "brellowin: cannot open the relays' slot area: " << brellowin_result_text(result);
  if (result == BRELLOWIN_OBJECTS_MISSING) {
    std::cerr << " (" << brellowin_failed_object() << ", error " << brellowin_system_error() << ")";
  }
  std::cerr << "; no node is enabled" << std::endl;
  return false;
}

}  // namespace

BrellowinHelper::BrellowinHelper() : m_bridge(std::make_shared<BrellowinBridge>()) {
  static uint64_t bridges = 0;
  m_bridge->id = ++bridges;
}

void BrellowinHelper::SetNodeMapping(std::function<int64_t(uint32_t)> mapping) {
  m_bridge->mapping = std::move(mapping);
}

void BrellowinHelper::SetNodeOffset(int64_t offset) {
  // With offset 180, node 1 goes to relay node 181. The mapping is read in Enable, so a new offset
  // leaves nodes enabled earlier where they are.
  m_bridge->mapping = [offset](uint32_t id) { return static_cast<int64_t>(id) + offset; };
}

void BrellowinHelper::SetReceived(bool received) { m_bridge->link->received = received; }

void BrellowinHelper::SetKeepEmptySegments(bool keep) { m_bridge->link->keepEmptySegments = keep; }

void BrellowinHelper::SetTimeout(int timeoutMs) { m_bridge->link->timeoutMs = timeoutMs; }

bool BrellowinHelper::Enable(NodeContainer nodes) {
  BrellowinBridge& bridge = *m_bridge;
  struct Planned {
    Ptr<Node> node;
    uint32_t relayNode;
  };
  std::vector<Planned> plan;
  std::vector<uint32_t> withoutIpv4;
  bool enabledBefore = false;
  // The relay nodes taken, each by the ns-3 node that maps to it: by the
  // nodes hooked before, through any helper, and by those of the plan.
  std::map<uint32_t, uint32_t> taken;
  for (auto it = NodeList::Begin(); it != NodeList::End(); ++it) {
    const Ptr<BrellowinHook> hook = (*it)->GetObject<BrellowinHook>();
    if (hook != nullptr) taken[hook->relayNode] = (*it)->GetId();
  }
  // Every node is checked before any is hooked: a refused call hooks none.
  for (auto it = nodes.Begin(); it != nodes.End(); ++it) {
    const Ptr<Node> node = *it;
    const uint32_t id = node->GetId();
    const Ptr<BrellowinHook> hook = node->GetObject<BrellowinHook>();
    if (hook != nullptr && hook->bridge != bridge.id) {
      std::cerr << "brellowin: ns-3 node " << id
                << " is enabled by another BrellowinHelper already (its packets would go twice); "
                   "no node is enabled"
                << std::endl;
      return false;
    }
    bool known = hook != nullptr;
    for (const auto& planned : plan) known = known || planned.node->GetId() == id;
    enabledBefore = enabledBefore || hook != nullptr;
    if (known) continue;
    const int64_t relayNode = bridge.mapping(id);
    if (relayNode < 0 || relayNode > 255) {
      std::cerr << "brellowin: ns-3 node " << id << " maps to relay node " << relayNode
                << ", outside 0..255; no node is enabled (map the ids with SetNodeMapping or "
                   "SetNodeOffset)"
                << std::endl;
      return false;
    }
    const auto holder = taken.find(static_cast<uint32_t>(relayNode));
    if (holder != taken.end()) {
      std::cerr << "brellowin: ns-3 nodes " << holder->second << " and " << id
                << " both map to relay node " << relayNode << "; no node is enabled" << std::endl;
      return false;
    }
    if (node->GetObject<Ipv4L3Protocol>() == nullptr) {
      withoutIpv4.push_back(id);
      continue;
    }
    plan.push_back({node, static_cast<uint32_t>(relayNode)});
    taken[static_cast<uint32_t>(relayNode)] = id;
  }
  // A call that leaves every one of its nodes unhooked is a mistake to see.
  if (plan.empty() && !enabledBefore) {
    if (withoutIpv4.empty()) {
      std::cerr << "brellowin: no ns-3 node to enable (create the nodes first)" << std::endl;
    } else {
      std::cerr << "brellowin: no ns-3 node has an IPv4 stack yet; no node is enabled (install "
                   "the internet stack before Enable)"
                << std::endl;
    }
    return false;
  }
  for (const uint32_t id : withoutIpv4) {
    std::cerr << "brellowin: ns-3 node " << id
              << " has no IPv4 stack and is left out (install the internet stack before Enable)"
              << std::endl;
  }
  if (!plan.empty() && !OpenProducer(*bridge.link)) return false;
  for (const auto& planned : plan) {
    const Ptr<BrellowinNodeState> state = Create<BrellowinNodeState>();
    state->link = bridge.link;
    state->stats = BrellowinNodeStats{};
    state->stats.nodeId = planned.node->GetId();
    state->stats.relayNode = planned.relayNode;
    const Ptr<BrellowinHook> hook = CreateObject<BrellowinHook>();
    hook->bridge = bridge.id;
    hook->relayNode = planned.relayNode;
    planned.node->AggregateObject(hook);
    const Ptr<Ipv4L3Protocol> ipv4 = planned.node->GetObject<Ipv4L3Protocol>();
    ipv4->TraceConnectWithoutContext("Tx", MakeBoundCallback(&OnIpv4Packet, state, false));
    ipv4->TraceConnectWithoutContext("Rx", MakeBoundCallback(&OnIpv4Packet, state, true));
    const Ptr<Ipv6L3Protocol> ipv6 = planned.node->GetObject<Ipv6L3Protocol>();
    if (ipv6 != nullptr) {
      ipv6->TraceConnectWithoutContext("Tx", MakeBoundCallback(&OnIpv6Packet, state, false));
      ipv6->TraceConnectWithoutContext("Rx", MakeBoundCallback(&OnIpv6Packet, state, true));
    }
    bridge.nodes.push_back(state);
  }
  return true;
}

// Covers the nodes that exist at the time of the call; nodes created later need another call.
bool BrellowinHelper::EnableAll() { return Enable(NodeContainer::GetGlobal()); }

std::vector<BrellowinNodeStats> BrellowinHelper::Stats() const {
  std::vector<BrellowinNodeStats> stats;
  for (const auto& state : m_bridge->nodes) stats.push_back(state->stats);
  return stats;
}

void BrellowinHelper::PrintStats(std::ostream& out) const {
  for (const auto& state : m_bridge->nodes) {
    const BrellowinNodeStats& s = state->stats;
    out << "node " << s.nodeId << " (relay " << s.relayNode << "): submitted " << s.submitted
        << ", skipped " << s.skipped << " (" << s.emptySegments << " empty TCP segments), dropped "
        << s.dropped << " (no room " << s.droppedNoRoom << ", mutex held " << s.droppedMutexHeld
        << ", no relay " << s.droppedNoRelay << ", failed " << s.droppedFailed << "), waited "
        << s.waits << "\n";
  }
}

}  // namespace ns3
