// Every node at once: 256 relays, one per node 0..255, each with its own
// producer and a light client saving to a file. Each capture holds exactly
// its node's packets, all of them, in order, and reads in tshark.
//
// Order matters: each relay's start-up empties the whole slot area, so all
// relays are up (waiting for a client) before any producer sends.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "faults/fault_harness.h"

namespace {

constexpr int kNodes = 256;
constexpr uint64_t kPerNode = 200;

class ManyNodes : public FaultTest {};

// Each node's producer has the node as its id.
uint64_t StreamBytes(int node) {
  uint64_t bytes = 24;
  for (uint64_t seq = 0; seq < kPerNode; ++seq)
    bytes += RecordSize(kSizesSmall, uint16_t(node), seq);
  return bytes;
}

TEST_F(ManyNodes, TwoHundredFiftySixRelaysAtOnce) {
  std::vector<Child*> relays, clients, producers;
  for (int node = 0; node < kNodes; ++node) {
    relays.push_back(StartRelay("relay-" + std::to_string(node), node));
  }
  for (int node = 0; node < kNodes; ++node) {
    ASSERT_TRUE(WaitForText(relays[size_t(node)], WaitingLine(node), 30000))
        << "relay " << node << ": " << Output(relays[size_t(node)]);
  }
  std::vector<std::string> paths;
  for (int node = 0; node < kNodes; ++node) {
    paths.push_back(WorkPath("node-" + std::to_string(node) + ".pcap"));
    clients.push_back(StartClient("client-" + std::to_string(node), node, paths.back(),
                                  StreamBytes(node), uint64_t(node) + 1, 90));
  }
  for (int node = 0; node < kNodes; ++node) {
    ASSERT_TRUE(WaitForText(relays[size_t(node)], kHeaderLine, 30000))
        << "relay " << node << ": " << Output(relays[size_t(node)]);
  }
  for (int node = 0; node < kNodes; ++node) {
    producers.push_back(Spawn(
        "producer-" + std::to_string(node),
        {ProducerProgram(), "send", "--node", std::to_string(node), "--id", std::to_string(node),
         "--count", std::to_string(kPerNode), "--timeout-ms", "60000"}));
  }
  for (int node = 0; node < kNodes; ++node) {
    Child* producer = producers[size_t(node)];
    ASSERT_TRUE(WaitExit(producer, 90000)) << "producer " << node;
    EXPECT_EQ(ExitStatus(producer), 0) << "producer " << node << ": " << Output(producer);
  }
  int short_captures = 0;
  for (int node = 0; node < kNodes; ++node) {
    Child* client = clients[size_t(node)];
    if (!WaitExit(client, 30000) || ExitStatus(client) != 0) ++short_captures;
    EXPECT_TRUE(IsRunning(relays[size_t(node)])) << "relay " << node << " ended";
  }
  EXPECT_EQ(short_captures, 0) << "captures that did not get all their packets";

  const std::vector<TsharkReport> reports = TsharkRead(paths);
  long long delivered = 0, duplicated = 0, foreign = 0;
  for (int node = 0; node < kNodes; ++node) {
    const Capture capture = ReadCapture(paths[size_t(node)]);
    ASSERT_TRUE(capture.header_ok) << paths[size_t(node)];
    std::string why;
    EXPECT_TRUE(TsharkAgrees(reports[size_t(node)], capture, &why)) << why;
    uint64_t next = 0;
    for (const CaptureRecord& record : capture.records) {
      SyntheticPacket packet;
      if (!ReadSynthetic(capture, record, kSizesSmall, uint8_t(node), &packet, &why) ||
          packet.producer != node) {
        ++foreign;
        ADD_FAILURE() << "node " << node << ": a packet not its own: " << why;
        continue;
      }
      if (packet.seq < next) ++duplicated;
      EXPECT_EQ(packet.seq, next) << "node " << node;
      next = packet.seq + 1;
      ++delivered;
    }
    EXPECT_EQ(next, kPerNode) << "node " << node;
  }
  const long long sent = kNodes * (long long)kPerNode;
  PrintFigures("256 relays at once", kNodes, sent, delivered, sent - delivered, duplicated,
               foreign == 0 ? "every capture held exactly its node's packets"
                            : "packets of other nodes found");
}

}  // namespace
