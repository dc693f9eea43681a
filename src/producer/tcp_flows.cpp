// The per-node table of TCP flows and their next sequence numbers.
#include "producer/tcp_flows.h"

#include <new>

namespace {

// A full 64-bit mix of the key (splitmix64's finaliser): its high half
// places the flow in the table, its low half is the flow's first sequence
// number.
uint64_t Mix(const TcpFlowKey& key) {
  uint64_t x = (uint64_t(key.src_addr) << 32 | key.dst_addr) ^
               (uint64_t(key.src_port) << 16 | key.dst_port) * 0x9E3779B97F4A7C15ull;
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

bool SameFlow(const TcpFlowKey& a, const TcpFlowKey& b) {
  return a.src_addr == b.src_addr && a.dst_addr == b.dst_addr && a.src_port == b.src_port &&
         a.dst_port == b.dst_port;
}

// The flow's place: where it is, or the free place where it goes.
uint32_t PlaceOf(const TcpFlow* flows, uint32_t capacity, const TcpFlowKey& key) {
  uint32_t at = uint32_t(Mix(key) >> 32) & (capacity - 1);
  while (flows[at].used && !SameFlow(flows[at].key, key)) at = (at + 1) & (capacity - 1);
  return at;
}

}  // namespace

TcpFlowKey ReverseFlow(const TcpFlowKey& key) {
  return TcpFlowKey{key.dst_addr, key.src_addr, key.dst_port, key.src_port};
}

bool MakeRoomForFlows(TcpFlows* flows, uint32_t more) {
  // At most half full: the probes stay short.
  uint64_t capacity = flows->capacity == 0 ? 64 : flows->capacity;
  while ((uint64_t(flows->count) + more) * 2 > capacity) capacity *= 2;
  if (capacity == flows->capacity) return true;
  if (capacity > (uint64_t(1) << 31)) return false;
  TcpFlow* grown = new (std::nothrow) TcpFlow[capacity]();
  if (grown == nullptr) return false;
  for (uint32_t i = 0; i < flows->capacity; ++i) {
    const TcpFlow& flow = flows->flows[i];
    if (flow.used) grown[PlaceOf(grown, uint32_t(capacity), flow.key)] = flow;
  }
  delete[] flows->flows;
  flows->flows = grown;
  flows->capacity = uint32_t(capacity);
  return true;
}

uint32_t TakeSequence(TcpFlows* flows, const TcpFlowKey& key, uint32_t length) {
  TcpFlow* flow = &flows->flows[PlaceOf(flows->flows, flows->capacity, key)];
  if (!flow->used) {
    *flow = TcpFlow{key, uint32_t(Mix(key)), true};
    ++flows->count;
  }
  const uint32_t sequence = flow->next_sequence;
  flow->next_sequence = sequence + length;  // wraps, as sequence numbers do
  return sequence;
}

uint32_t NextSequence(const TcpFlows* flows, const TcpFlowKey& key) {
  if (flows->capacity == 0) return uint32_t(Mix(key));
  const TcpFlow& flow = flows->flows[PlaceOf(flows->flows, flows->capacity, key)];
  return flow.used ? flow.next_sequence : uint32_t(Mix(key));
}
