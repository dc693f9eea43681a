// The producer library on a real lane, the test playing its relay with the
// lane's relay half (lane/lane.h): the records the old calls write (the
// relay's headers, TCP sequence numbers that advance per flow), whole
// packets and their times, refusals that write nothing, the way each call
// takes (lane, slot area, none) as relays come, end, are replaced or die,
// waiting for room without spinning, and the wake-up only of a relay that
// sleeps.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "capture/packet_headers.h"
#include "lane/lane.h"
#include "platform/platform.h"
#include "producer/brellowin_producer.h"
#include "producer/resource_counts.h"
#include "producer/slot_header.h"
#include "producer/test_area.h"

#if !defined(_WIN32)
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

typedef std::vector<uint8_t> Bytes;

// Its lane and its pipe: a relay of this version.
constexpr int kNode = BRELLOWIN_TEST_NODE;
// Its pipe only: a relay before the lane.
constexpr int kPipeOnlyNode = BRELLOWIN_TEST_NODE + 1;
// Its lane only: the lane of a relay that has ended, or is ending.
constexpr int kLaneOnlyNode = BRELLOWIN_TEST_NODE + 2;
// A process id that no system here hands out (Linux: above pid_max;
// Windows: not a multiple of 4).
constexpr uint32_t kNoSuchProcess = 0x7FFFFFF1;
const auto kPatience = std::chrono::seconds(20);

uint64_t NowNs() {
  return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count());
}

// A lane the test serves as its relay would.
struct TestLane {
  int node = 0;
  LaneHeader* lane = nullptr;
  LaneReader reader = {};
  EventHandle event = nullptr;

  void Open(int lane_node) {
    node = lane_node;
    char name[64];
    std::snprintf(name, sizeof name, kLaneNameFormat, node);
    lane = static_cast<LaneHeader*>(OsServeLane(name, kLaneObjectBytes));
    std::snprintf(name, sizeof name, kNodeEventNameFormat, node);
    event = OsOpenEvent(name);
  }

  // A relay takes it over: `process_id` serves it from now on.
  void Serve(uint32_t process_id = uint32_t(OsProcessId()), uint64_t start_ns = 1) {
    ServeLane(lane, &reader, uint32_t(node), process_id, start_ns);
  }

  struct Record {
    Bytes packet;
    uint64_t time_ns;
    uint32_t producer_process_id;
  };

  // What the relay can take now.
  std::vector<Record> Take() {
    std::vector<Record> records;
    for (;;) {
      LaneFound found;
      const LaneLook look = LookAtLane(&reader, OsMonotonicMs(), &found);
      if (look == kLaneEmpty || look == kLaneWaits) break;
      if (look == kLaneSkipped) {
        ADD_FAILURE() << "the lane held something that is no record: problem " << found.problem;
        continue;
      }
      records.push_back(Record{Bytes(found.packet, found.packet + found.length), found.time_ns,
                               found.producer_process_id});
      ReleaseLaneRecord(&reader, found);
    }
    PublishLaneTail(&reader);
    return records;
  }

  uint64_t Head() const { return lane->head.load(); }
};

TestLane lane_of_node;
TestLane lane_only;

class ProducerLane : public TestArea {
 protected:
  static void SetUpTestSuite() {
    OpenTestArea({kNode, kPipeOnlyNode});
    lane_of_node.Open(kNode);
    lane_only.Open(kLaneOnlyNode);
  }

  void SetUp() override {
    TestArea::SetUp();
    if (HasFatalFailure()) return;
    for (TestLane* lane : {&lane_of_node, &lane_only}) {
      ASSERT_NE(lane->lane, nullptr) << "lane: " << OsLastError();
      ASSERT_NE(lane->event, nullptr) << "event: " << OsLastError();
      lane->Serve();
      lane->Take();
    }
    ASSERT_EQ(brellowin_open(&producer), BRELLOWIN_OK);
  }

  void TearDown() override {
    brellowin_close(producer);
    TestArea::TearDown();
  }

  bool AnySlotFilled() const {
    for (int i = 0; i < kSlotCount; ++i) {
      if (area->slots[i].empty == 0) return true;
    }
    return false;
  }

  BrellowinProducer* producer = nullptr;
};

BrellowinPacket Tcp(uint32_t src, uint32_t dst, uint16_t sport, uint16_t dport, const Bytes& data) {
  return BrellowinPacket{src, dst, sport, dport, BRELLOWIN_TCP, 0x1234, data.data(),
                         uint32_t(data.size())};
}

uint32_t Read32(const uint8_t* bytes) {
  return uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
}

// The packet the relay builds for `packet` from a slot.
Bytes RelaysPacket(const BrellowinPacket& packet) {
  const uint8_t* payload = static_cast<const uint8_t*>(packet.payload);
  const PacketHeaders headers =
      BuildPacketHeaders(SlotHeaderOf(0, packet), payload, packet.payload_length);
  Bytes bytes(reinterpret_cast<const uint8_t*>(&headers.ipv4),
              reinterpret_cast<const uint8_t*>(&headers.ipv4) + sizeof headers.ipv4);
  const uint8_t* transport = reinterpret_cast<const uint8_t*>(&headers.transport);
  bytes.insert(bytes.end(), transport, transport + headers.transport_length);
  if (packet.payload_length > 0) bytes.insert(bytes.end(), payload, payload + packet.payload_length);
  return bytes;
}

// --- The old calls ------------------------------------------------------------

// What the lane's record of a TCP packet holds beyond the relay's bytes.
struct TcpExpected {
  const char* name;
  uint32_t sequence;
  uint32_t acknowledgment;
  uint8_t flags;
};

TEST_F(ProducerLane, TheOldCallsWriteTheRelaysPacketsWithSequenceNumbersThatAdvance) {
  const uint32_t a = 0x0A010001, b = 0x0A010002;
  const Bytes hundred(100, 0x61), ten(10, 0x62), fifty(50, 0x63), largest(BRELLOWIN_MAX_TCP_PAYLOAD, 0x64);
  const Bytes seven = {1, 2, 3, 4, 5, 6, 7};
  const BrellowinPacket udp = {a, b, 53, 5353, BRELLOWIN_UDP, 0, seven.data(), 7};
  const uint64_t before = NowNs();
  const BrellowinPacket data = Tcp(a, b, 40000, 80, hundred);
  ASSERT_EQ(brellowin_submit(producer, kNode, &data, 0), BRELLOWIN_OK);
  const BrellowinPacket empty = Tcp(a, b, 40000, 80, {});
  ASSERT_EQ(brellowin_submit(producer, kNode, &empty, 0), BRELLOWIN_OK);
  const BrellowinPacket answer = Tcp(b, a, 80, 40000, ten);
  ASSERT_EQ(brellowin_submit(producer, kNode, &answer, 0), BRELLOWIN_OK);
  const BrellowinPacket batch[3] = {Tcp(a, b, 40000, 80, fifty), udp,
                                    Tcp(a, b, 40000, 80, largest)};
  int accepted = -1;
  ASSERT_EQ(brellowin_submit_batch(producer, kNode, batch, 3, 0, &accepted), BRELLOWIN_OK);
  EXPECT_EQ(accepted, 3);
  // Each node numbers its flows on its own: the same flow to another node
  // starts where this one started.
  ASSERT_EQ(brellowin_submit(producer, kLaneOnlyNode, &batch[0], 0), BRELLOWIN_OK);
  const uint64_t after = NowNs();
  EXPECT_FALSE(AnySlotFilled());

  const std::vector<TestLane::Record> records = lane_of_node.Take();
  ASSERT_EQ(records.size(), 6u);
  const std::vector<TestLane::Record> other = lane_only.Take();
  ASSERT_EQ(other.size(), 1u);
  const BrellowinPacket sent[6] = {data, empty, answer, batch[0], batch[1], batch[2]};
  // The first segment's numbers are drawn from its flow; the rest follow.
  const uint32_t s = Read32(records[0].packet.data() + 24);
  const uint32_t r = Read32(records[0].packet.data() + 28);
  const TcpExpected tcp[6] = {
      {"data", s, r, 0x18},
      {"an empty segment: a pure ACK, not moving on", s + 100, r, 0x10},
      {"the answer acknowledges what came", r, s + 100, 0x18},
      {"after the answer, acknowledged", s + 100, r + 10, 0x18},
      {"UDP", 0, 0, 0},
      {"the largest TCP payload", s + 150, r + 10, 0x18},
  };
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(tcp[i].name);
    const Bytes& got = records[size_t(i)].packet;
    Bytes want = RelaysPacket(sent[i]);
    ASSERT_EQ(got.size(), want.size());
    EXPECT_GE(records[size_t(i)].time_ns, before);
    EXPECT_LE(records[size_t(i)].time_ns, after);
    EXPECT_EQ(records[size_t(i)].producer_process_id, uint32_t(OsProcessId()));
    if (sent[i].protocol == BRELLOWIN_UDP) {
      EXPECT_EQ(got, want);
      continue;
    }
    EXPECT_EQ(Read32(got.data() + 24), tcp[i].sequence);
    EXPECT_EQ(Read32(got.data() + 28), tcp[i].acknowledgment);
    EXPECT_EQ(got[33], tcp[i].flags);
    // The checksum is right: the same as summing it all again.
    Bytes summed = got;
    SetTcpChecksum(reinterpret_cast<const Ipv4Header*>(summed.data()),
                   reinterpret_cast<TcpHeader*>(summed.data() + 20), summed.data() + 40,
                   uint32_t(summed.size() - 40));
    EXPECT_EQ(got, summed) << "checksum";
    // All else is the relay's: addresses, ports, TTL, window.
    for (size_t at : {24, 25, 26, 27, 28, 29, 30, 31, 33, 36, 37}) want[at] = got[at];
    EXPECT_EQ(got, want);
  }
  EXPECT_EQ(Read32(other[0].packet.data() + 24), s) << "the other node's flow starts anew";
}

// --- Whole packets --------------------------------------------------------------

void Put16(Bytes& bytes, size_t at, uint32_t value) {
  bytes[at] = uint8_t(value >> 8);
  bytes[at + 1] = uint8_t(value);
}

// An IPv4 packet of `length` bytes whose header has `words` words.
Bytes Ipv4(uint32_t length, uint8_t protocol, uint32_t words = 5, uint16_t flags_offset = 0x4000) {
  Bytes packet(length, 0x5A);
  packet[0] = uint8_t(0x40 | words);
  packet[1] = 0;
  Put16(packet, 2, length);
  Put16(packet, 6, flags_offset);
  packet[8] = 64;
  packet[9] = protocol;
  return packet;
}

// The first `length` bytes.
Bytes Cut(Bytes bytes, size_t length) {
  bytes.resize(length);
  return bytes;
}

Bytes Ipv6(uint32_t payload_length, uint8_t next) {
  Bytes packet(40 + payload_length, 0x6B);
  packet[0] = 0x60;
  Put16(packet, 4, payload_length);
  packet[6] = next;
  return packet;
}

TEST_F(ProducerLane, WholePacketsGoAsTheyAreWithTheirTimes) {
  struct Case {
    const char* name;
    Bytes packet;
    uint64_t time_ns;  // BRELLOWIN_TIME_NOW: the submit's
  };
  const Case cases[] = {
      {"TCP with options", Ipv4(64, 6), 1700000000123456789ull},
      {"IPv4 options", Ipv4(60, 17, 7), 1},
      {"an IPv4 fragment, more to come", Ipv4(1500, 17, 5, 0x2000), BRELLOWIN_TIME_NOW},
      {"ICMP, only a header", Ipv4(20, 1), 2},
      {"IPv6/UDP", Ipv6(30, 17), 1700000000999999999ull},
      {"IPv6, no payload", Ipv6(0, 59), BRELLOWIN_TIME_NOW},
      {"the largest IPv4 packet", Ipv4(65535, 253), 3},
      {"the largest IPv6 packet that fits", Ipv6(65495, 17), (uint64_t(1) << 32) * 1000000000u - 1},
  };
  // One at a time, then all in one batch.
  for (bool batch : {false, true}) {
    SCOPED_TRACE(batch ? "a batch" : "one by one");
    const uint64_t before = NowNs();
    std::vector<BrellowinIpPacket> packets;
    for (const Case& c : cases) {
      packets.push_back(BrellowinIpPacket{c.packet.data(), uint32_t(c.packet.size()), c.time_ns});
      if (!batch) {
        EXPECT_EQ(brellowin_submit_ip(producer, kNode, c.packet.data(), uint32_t(c.packet.size()),
                                      c.time_ns, 0),
                  BRELLOWIN_OK)
            << c.name;
      }
    }
    if (batch) {
      int accepted = -1;
      EXPECT_EQ(brellowin_submit_ip_batch(producer, kNode, packets.data(), int(packets.size()), 0,
                                          &accepted),
                BRELLOWIN_OK);
      EXPECT_EQ(accepted, int(packets.size()));
    }
    const uint64_t after = NowNs();
    const std::vector<TestLane::Record> records = lane_of_node.Take();
    ASSERT_EQ(records.size(), std::size(cases));
    for (size_t i = 0; i < records.size(); ++i) {
      SCOPED_TRACE(cases[i].name);
      EXPECT_EQ(records[i].packet, cases[i].packet);
      if (cases[i].time_ns == BRELLOWIN_TIME_NOW) {
        EXPECT_GE(records[i].time_ns, before);
        EXPECT_LE(records[i].time_ns, after);
      } else {
        EXPECT_EQ(records[i].time_ns, cases[i].time_ns);
      }
    }
  }
  EXPECT_FALSE(AnySlotFilled());
}

// Checked before anything is written: nothing goes in, a batch's good
// packets before the bad one neither.
TEST_F(ProducerLane, WhatIsNotAWholePacketIsRefusedAndWritesNothing) {
  Bytes too_long = Ipv4(40, 6);
  too_long.push_back(0);
  Bytes header_too_long = Ipv4(40, 6);
  header_too_long[0] = 0x4F;  // 60 bytes of header in 40
  struct Case {
    const char* name;
    Bytes packet;
    uint64_t time_ns;
    bool null_bytes;
  };
  const uint64_t kPast2106 = (uint64_t(1) << 32) * 1000000000u;
  const Case cases[] = {
      {"empty", Bytes(), 1, false},
      {"null bytes", Ipv4(40, 6), 1, true},
      {"a header of 4 words", Ipv4(40, 6, 4), 1, false},
      {"a header longer than the packet", header_too_long, 1, false},
      {"a total length one short of the bytes", too_long, 1, false},
      {"shorter than an IPv4 header", Cut(Ipv4(20, 6), 19), 1, false},
      {"an IPv6 payload length one over", Cut(Ipv6(30, 17), 69), 1, false},
      {"shorter than an IPv6 header", Cut(Ipv6(0, 59), 39), 1, false},
      {"an IPv6 packet over 65,535 bytes", Ipv6(65496, 17), 1, false},
      {"IP version 5", [] { Bytes p = Ipv4(40, 6); p[0] = 0x55; return p; }(), 1, false},
      {"a time past 2106", Ipv4(40, 6), kPast2106, false},
  };
  const Bytes good = Ipv4(40, 6);
  const uint64_t head = lane_of_node.Head();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const void* bytes = c.null_bytes ? nullptr : c.packet.data();
    EXPECT_EQ(brellowin_submit_ip(producer, kNode, bytes, uint32_t(c.packet.size()), c.time_ns, 0),
              BRELLOWIN_INVALID_ARGUMENT);
    const BrellowinIpPacket batch[2] = {{good.data(), uint32_t(good.size()), 1},
                                        {bytes, uint32_t(c.packet.size()), c.time_ns}};
    int accepted = -1;
    EXPECT_EQ(brellowin_submit_ip_batch(producer, kNode, batch, 2, 0, &accepted),
              BRELLOWIN_INVALID_ARGUMENT);
    EXPECT_EQ(accepted, 0);
    EXPECT_EQ(lane_of_node.Head(), head);
  }
  const uint8_t payload[4] = {1, 2, 3, 4};
  const BrellowinPacket packet = UdpPacket(payload, 4);
  EXPECT_EQ(brellowin_submit_at(producer, kNode, &packet, kPast2106, 0),
            BRELLOWIN_INVALID_ARGUMENT);
  const uint64_t times[2] = {1, kPast2106};
  const BrellowinPacket two[2] = {packet, packet};
  EXPECT_EQ(brellowin_submit_batch_at(producer, kNode, two, times, 2, 0, nullptr),
            BRELLOWIN_INVALID_ARGUMENT);
  EXPECT_EQ(brellowin_submit_ip_batch(producer, kNode, nullptr, 1, 0, nullptr),
            BRELLOWIN_INVALID_ARGUMENT);
  EXPECT_EQ(brellowin_submit_ip(nullptr, kNode, good.data(), uint32_t(good.size()), 1, 0),
            BRELLOWIN_INVALID_ARGUMENT);
  EXPECT_EQ(brellowin_submit_ip(producer, 256, good.data(), uint32_t(good.size()), 1, 0),
            BRELLOWIN_INVALID_ARGUMENT);
  EXPECT_EQ(lane_of_node.Head(), head);
  EXPECT_FALSE(AnySlotFilled());
  // The times of the old calls, given.
  const uint64_t given[2] = {1700000000000000001ull, BRELLOWIN_TIME_NOW};
  ASSERT_EQ(brellowin_submit_at(producer, kNode, &packet, 5, 0), BRELLOWIN_OK);
  const uint64_t before = NowNs();
  ASSERT_EQ(brellowin_submit_batch_at(producer, kNode, two, given, 2, 0, nullptr), BRELLOWIN_OK);
  const std::vector<TestLane::Record> records = lane_of_node.Take();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].time_ns, 5u);
  EXPECT_EQ(records[1].time_ns, given[0]);
  EXPECT_GE(records[2].time_ns, before);
}

// --- Which way --------------------------------------------------------------------

struct Sent {
  BrellowinResult result;
  bool into_lane;  // of the node
  bool into_slot;
};

TEST_F(ProducerLane, EachSubmitTakesTheWayItsRelayOffers) {
  const uint8_t payload[4] = {1, 2, 3, 4};
  const BrellowinPacket packet = UdpPacket(payload, 4);
  const Bytes whole = Ipv4(40, 17);
  // What a submit to `node` did.
  auto submit = [&](int node, bool whole_packet) {
    TestLane* lane = node == kNode ? &lane_of_node : node == kLaneOnlyNode ? &lane_only : nullptr;
    const uint64_t head = lane != nullptr ? lane->Head() : 0;
    ResetArea();
    const BrellowinResult result =
        whole_packet
            ? brellowin_submit_ip(producer, node, whole.data(), uint32_t(whole.size()), 1, 0)
            : brellowin_submit(producer, node, &packet, 0);
    const Sent sent = {result, lane != nullptr && lane->Head() != head, AnySlotFilled()};
    if (lane != nullptr) lane->Take();
    return sent;
  };
  auto expect = [](const Sent& sent, BrellowinResult result, bool lane, bool slot) {
    EXPECT_EQ(sent.result, result);
    EXPECT_EQ(sent.into_lane, lane) << "into the lane";
    EXPECT_EQ(sent.into_slot, slot) << "into a slot";
  };
  {
    SCOPED_TRACE("a relay with a lane");
    expect(submit(kNode, false), BRELLOWIN_OK, true, false);
    expect(submit(kNode, true), BRELLOWIN_OK, true, false);
  }
  {
    SCOPED_TRACE("the handle takes the slot area");
    ASSERT_EQ(brellowin_set_way(producer, BRELLOWIN_WAY_SLOT_AREA), BRELLOWIN_OK);
    expect(submit(kNode, false), BRELLOWIN_OK, false, true);
    expect(submit(kNode, true), BRELLOWIN_NO_LANE, false, false);
    EXPECT_EQ(brellowin_submit_at(producer, kNode, &packet, 1, 0), BRELLOWIN_NO_LANE);
    EXPECT_EQ(brellowin_set_way(producer, BrellowinWay(2)), BRELLOWIN_INVALID_ARGUMENT);
    EXPECT_EQ(brellowin_set_way(nullptr, BRELLOWIN_WAY_LANE), BRELLOWIN_INVALID_ARGUMENT);
    // Another handle of the process keeps its own way.
    BrellowinProducer* other = nullptr;
    ASSERT_EQ(brellowin_open(&other), BRELLOWIN_OK);
    const uint64_t head = lane_of_node.Head();
    EXPECT_EQ(brellowin_submit(other, kNode, &packet, 0), BRELLOWIN_OK);
    EXPECT_NE(lane_of_node.Head(), head);
    brellowin_close(other);
    lane_of_node.Take();
    ASSERT_EQ(brellowin_set_way(producer, BRELLOWIN_WAY_LANE), BRELLOWIN_OK);
    expect(submit(kNode, false), BRELLOWIN_OK, true, false);
  }
  {
    SCOPED_TRACE("a relay without a lane");
    expect(submit(kPipeOnlyNode, false), BRELLOWIN_OK, false, true);
    expect(submit(kPipeOnlyNode, true), BRELLOWIN_NO_LANE, false, false);
    EXPECT_NE(std::string(brellowin_result_text(BRELLOWIN_NO_LANE)).find("lane"), std::string::npos);
  }
  {
    SCOPED_TRACE("a relay on the pipe, its lane not yet served: one starting, or an older one");
    lane_of_node.lane->relay_state.store(kLaneNoRelay);
    expect(submit(kNode, false), BRELLOWIN_OK, false, true);
    expect(submit(kNode, true), BRELLOWIN_NO_LANE, false, false);
    // A whole packet waits for it a little, within its time-out.
    std::thread relay([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      lane_of_node.Serve();
    });
    EXPECT_EQ(brellowin_submit_ip(producer, kNode, whole.data(), uint32_t(whole.size()), 1, -1),
              BRELLOWIN_OK);
    relay.join();
    EXPECT_EQ(lane_of_node.Take().size(), 1u);
  }
  {
    SCOPED_TRACE("the relay replaced by another: at once");
    lane_of_node.Serve(uint32_t(OsProcessId()), 2);
    expect(submit(kNode, false), BRELLOWIN_OK, true, false);
  }
  {
    SCOPED_TRACE("the relay ended, saying so, and none serves the node: at once");
    lane_only.lane->relay_state.store(kLaneNoRelay);
    expect(submit(kLaneOnlyNode, false), BRELLOWIN_NO_RELAY, false, false);
    expect(submit(kLaneOnlyNode, true), BRELLOWIN_NO_RELAY, false, false);
    lane_only.Serve();
    expect(submit(kLaneOnlyNode, false), BRELLOWIN_OK, true, false);
  }
  {
    SCOPED_TRACE("the relay killed, another on the pipe without the lane: the slot area");
    lane_of_node.lane->relay_process_id.store(kNoSuchProcess);
    const auto give_up = std::chrono::steady_clock::now() + kPatience;
    Sent sent = submit(kNode, false);
    while (sent.into_lane && std::chrono::steady_clock::now() < give_up) sent = submit(kNode, false);
    expect(sent, BRELLOWIN_OK, false, true);
    // Found gone, it stays gone: no submit waits for a lane it serves no more.
    for (int i = 0; i < 20; ++i) expect(submit(kNode, false), BRELLOWIN_OK, false, true);
    lane_of_node.Serve(uint32_t(OsProcessId()), 4);
    expect(submit(kNode, false), BRELLOWIN_OK, true, false);
  }
  {
    SCOPED_TRACE("the relay killed: its lane still says served, its process is looked at");
    lane_only.lane->relay_process_id.store(kNoSuchProcess);
    const auto give_up = std::chrono::steady_clock::now() + kPatience;
    Sent sent = submit(kLaneOnlyNode, false);
    while (sent.result == BRELLOWIN_OK && std::chrono::steady_clock::now() < give_up) {
      EXPECT_TRUE(sent.into_lane);
      sent = submit(kLaneOnlyNode, false);
    }
    expect(sent, BRELLOWIN_NO_RELAY, false, false);
    // A relay that serves it again is taken at the next submit.
    lane_only.Serve(uint32_t(OsProcessId()), 3);
    expect(submit(kLaneOnlyNode, false), BRELLOWIN_OK, true, false);
  }
}

// --- Room -------------------------------------------------------------------------

TEST_F(ProducerLane, AFullLaneIsWaitedForWithoutSpinning) {
  const Bytes big = Ipv4(65535, 17);
  int filled = 0;
  while (brellowin_submit_ip(producer, kNode, big.data(), uint32_t(big.size()), 1, 0) ==
         BRELLOWIN_OK) {
    ASSERT_LT(++filled, 100) << "the lane never filled";
  }
  EXPECT_EQ(filled, int(kLaneRingBytes / LaneRecordBytes(65535)));
  {
    SCOPED_TRACE("full for the whole time-out");
    const auto start = std::chrono::steady_clock::now();
    const double cpu_before = ProcessCpuSeconds();
    EXPECT_EQ(brellowin_submit_ip(producer, kNode, big.data(), uint32_t(big.size()), 1, 300),
              BRELLOWIN_AREA_FULL);
    const std::chrono::duration<double> waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited.count(), 0.3);
    // Sleeping in short steps: a loop that spins the whole time would use
    // as much CPU as time passed.
    EXPECT_LT(ProcessCpuSeconds() - cpu_before, waited.count() / 2);
  }
  {
    SCOPED_TRACE("a batch takes the room there is, from its front");
    LaneFound found;
    ASSERT_EQ(LookAtLane(&lane_of_node.reader, OsMonotonicMs(), &found), kLanePacket);
    ReleaseLaneRecord(&lane_of_node.reader, found);
    PublishLaneTail(&lane_of_node.reader);
    const BrellowinIpPacket three[3] = {{big.data(), uint32_t(big.size()), 1},
                                        {big.data(), uint32_t(big.size()), 2},
                                        {big.data(), uint32_t(big.size()), 3}};
    int accepted = -1;
    EXPECT_EQ(brellowin_submit_ip_batch(producer, kNode, three, 3, 0, &accepted),
              BRELLOWIN_AREA_FULL);
    EXPECT_EQ(accepted, 1);
  }
  {
    SCOPED_TRACE("room made while it waits");
    std::atomic<bool> waiting{false};
    std::thread relay([&] {
      while (!waiting) std::this_thread::yield();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      lane_of_node.Take();
    });
    waiting = true;
    EXPECT_EQ(brellowin_submit_ip(producer, kNode, big.data(), uint32_t(big.size()), 7, -1),
              BRELLOWIN_OK);
    relay.join();
    const std::vector<TestLane::Record> records = lane_of_node.Take();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].time_ns, 7u);
  }
  {
    SCOPED_TRACE("its reservation lock held by a live process");
    lane_of_node.lane->reserve_lock.store(uint32_t(OsProcessId()));
    EXPECT_EQ(brellowin_submit_ip(producer, kNode, big.data(), uint32_t(big.size()), 1, 0),
              BRELLOWIN_AREA_LOCKED);
    EXPECT_NE(std::string(brellowin_result_text(BRELLOWIN_AREA_LOCKED)).find("reservation lock"),
              std::string::npos);
    lane_of_node.lane->reserve_lock.store(0);
    EXPECT_EQ(brellowin_submit_ip(producer, kNode, big.data(), uint32_t(big.size()), 1, 0),
              BRELLOWIN_OK);
  }
}

// --- Wake-ups ----------------------------------------------------------------------

TEST_F(ProducerLane, WakesTheRelayOnlyWhileItSleeps) {
  const Bytes whole = Ipv4(40, 17);
  OsResetEvent(lane_of_node.event);
  ASSERT_EQ(brellowin_submit_ip(producer, kNode, whole.data(), 40, 1, 0), BRELLOWIN_OK);
  EXPECT_FALSE(OsWaitEventFor(lane_of_node.event, 0)) << "signalled a relay that was awake";
  lane_of_node.lane->relay_sleeps.store(1);
  ASSERT_EQ(brellowin_submit_ip(producer, kNode, whole.data(), 40, 1, 0), BRELLOWIN_OK);
  EXPECT_TRUE(OsWaitEventFor(lane_of_node.event, 10000)) << "did not wake a relay that slept";
  lane_of_node.lane->relay_sleeps.store(0);
  EXPECT_EQ(lane_of_node.Take().size(), 2u);
}

#if !defined(_WIN32)
// A child of fork writes records in its own name: the relay gives up the
// records of a process that has ended, and the parent may end first.
TEST_F(ProducerLane, AChildOfForkWritesInItsOwnName) {
  const Bytes whole = Ipv4(40, 17);
  ASSERT_EQ(brellowin_submit_ip(producer, kNode, whole.data(), 40, 1, 0), BRELLOWIN_OK);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    _exit(brellowin_submit_ip(producer, kNode, whole.data(), 40, 2, 0) == BRELLOWIN_OK ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::vector<TestLane::Record> records = lane_of_node.Take();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].producer_process_id, uint32_t(getpid()));
  EXPECT_EQ(records[1].producer_process_id, uint32_t(child));
}
#endif

}  // namespace
