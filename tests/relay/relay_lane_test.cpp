// The relay's lane intake against the scripted platform: what its start
// says of the lane, lane records on the client's stream with their own
// times and bytes, the held-bytes rules (a reading client makes the lane
// wait, no client drops the oldest, counted), records that are no packets
// said at a bounded rate, the counts in the lane's header, and the sleep
// that producers are told of.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "capture/pipe_connection.h"
#include "fake_platform/fake_platform.h"
#include "formats/pcap_format.h"
#include "lane/lane.h"
#include "relay/relay.h"
#include "support/relay_lines.h"

namespace {

LaneHeader* Lane() { return static_cast<LaneHeader*>(FakeLane()); }

// An IPv4 packet of `length` bytes (at least 24) whose bytes 20..23 hold
// `number`.
std::string Packet(int number, uint32_t length) {
  std::string packet(length < 24 ? 24 : length, char(number));
  packet[0] = 0x45;
  packet[1] = 0;
  packet[2] = char(length >> 8);
  packet[3] = char(length & 0xFF);
  std::memcpy(&packet[20], &number, 4);
  packet.resize(length);
  return packet;
}

// Writes `packet` into the lane as producer 1 would; false when it is full.
bool Produce(const std::string& packet, uint64_t time_ns = 1) {
  const uint32_t length = uint32_t(packet.size());
  LaneRecord* record = nullptr;
  LaneReserveResult why;
  if (ReserveLaneRecords(Lane(), &length, 1, 1, &record, &why) != 1) return false;
  std::memcpy(LanePacketBytes(record), packet.data(), length);
  CommitLaneRecord(Lane(), record, time_ns);
  return true;
}

struct Written {
  PcapRecordHeader header;
  std::string packet;
};

// The whole records of a stream without its global header.
std::vector<Written> Records(const std::string& stream) {
  std::vector<Written> records;
  size_t at = 0;
  while (at + 16 <= stream.size()) {
    Written record;
    std::memcpy(&record.header, stream.data() + at, 16);
    if (at + 16 + record.header.incl_len > stream.size()) break;
    record.packet = stream.substr(at + 16, record.header.incl_len);
    records.push_back(record);
    at += 16 + record.header.incl_len;
  }
  return records;
}

int NumberOf(const Written& record) {
  int number = -1;
  if (record.packet.size() >= 24) std::memcpy(&number, record.packet.data() + 20, 4);
  return number;
}

class RelayLane : public testing::Test {
 protected:
  void SetUp() override {
    ResetFakePlatform();
    relay.reset(new Relay());
  }

  std::string Start(int expected_status = 0) {
    const char* arguments[] = {"brellowin-relay"};
    testing::internal::CaptureStdout();
    EXPECT_EQ(StartRelay(relay.get(), 1, const_cast<char**>(arguments)), expected_status);
    return testing::internal::GetCapturedStdout();
  }

  std::string Cycle() {
    testing::internal::CaptureStdout();
    RunRelayCycle(relay.get());
    return testing::internal::GetCapturedStdout();
  }

  void Connected() {
    Start();
    Fake().event_wait = {kFakeTimesOut};
    Fake().client_probe = {{true, 0}};
    Cycle();
    ASSERT_TRUE(IsConnected(&relay->pipe_state));
    Fake().written.clear();
  }

  // Quiet cycles (no signal) until the client has all the relay holds
  // and the lane is empty; what was said.
  std::string CycleUntilWritten() {
    std::string said;
    for (int i = 0; i < 10000; ++i) {
      const size_t before = Fake().written.size();
      Fake().event_wait = {kFakeTimesOut};
      Fake().client_probe = {{true, 0}};
      said += Cycle();
      if (Fake().written.size() == before && Lane()->head.load() == Lane()->tail.load() &&
          !HoldsAnything(&relay->held)) {
        break;
      }
    }
    Fake().event_wait.clear();
    Fake().client_probe.clear();
    return said;
  }

  std::unique_ptr<Relay> relay;
};

TEST_F(RelayLane, ItsStartServesTheLaneAndSaysWhatWaitsInIt) {
  EXPECT_EQ(Start(), kPipeCreatedLine);
  EXPECT_EQ(Lane()->relay_state.load(), uint32_t(kLaneServed));
  EXPECT_EQ(Lane()->node, 1u);
  EXPECT_EQ(Fake().zeroed_at_end, (std::vector<std::atomic<uint32_t>*>{&Lane()->relay_state}));
  // Records that producers left in the lane of a relay before this one go
  // to this one's first client.
  SetUp();
  LaneReader reader;
  ServeLane(Lane(), &reader, 1, 99, 1);
  ASSERT_TRUE(Produce(Packet(1, 40)));
  ASSERT_TRUE(Produce(Packet(2, 40)));
  Lane()->relay_state.store(kLaneNoRelay);
  EXPECT_EQ(Start(), std::string(kPipeCreatedLine) +
                         "2 records wait in the lane of node 1: they go to the first client.\n\r");
  EXPECT_EQ(Lane()->relay_process_id.load(), 1u);

  SetUp();
  Lane()->magic.store(7);
  EXPECT_EQ(Start(), std::string(kPipeCreatedLine) +
                         "Started the lane BRELLOWIN_LANE_1 empty: it was not a lane (its magic).\n\r");

  SetUp();
  Fake().lane_fails = true;
  Fake().open_error = 5;
  EXPECT_EQ(Start(), std::string(kPipeCreatedLine) +
                         "Cannot serve the lane BRELLOWIN_LANE_1 of 1052672 bytes in the paging "
                         "file [err: 5]: this relay takes packets from the slot area only.\n\r");
  // It serves the slot area as ever.
  Fake().event_wait = {kFakeTimesOut};
  Fake().client_probe = {{true, 0}};
  EXPECT_EQ(Cycle(), WaitingLine("\\\\.\\pipe\\Brellowin1") + kConnectedLine + kHeaderLine);
}

TEST_F(RelayLane, RecordsReachTheClientWithTheirOwnTimesAndBytesAndAreCounted) {
  Connected();
  const std::string packets[] = {Packet(1, 20), std::string("\x60\0\0\0\0\x04\x11\x40", 8) +
                                                    std::string(32, '\x01') + "abcd",
                                 Packet(3, 1500)};
  const uint64_t times[] = {1700000000999999999ull, 1700000001000000000ull, 5};
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Produce(packets[i], times[i]));
  Fake().event_wait_ms.clear();
  EXPECT_EQ(CycleUntilWritten(), "");
  EXPECT_EQ(Fake().event_wait_ms.front(), 0u) << "the relay waited with records to take";
  const std::vector<Written> got = Records(Fake().written);
  ASSERT_EQ(got.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(got[i].packet, packets[i]);
    EXPECT_EQ(got[i].header.ts_sec, uint32_t(times[i] / 1000000000u));
    EXPECT_EQ(got[i].header.ts_usec, uint32_t(times[i] % 1000000000u / 1000u));
    EXPECT_EQ(got[i].header.incl_len, packets[i].size());
    EXPECT_EQ(got[i].header.orig_len, packets[i].size());
  }
  EXPECT_EQ(got[0].header.ts_usec, 999999u) << "rounded down";
  EXPECT_EQ(Lane()->counts.records_taken.load(), 3u);
  EXPECT_EQ(Lane()->counts.records_written.load(), 3u);
}

TEST_F(RelayLane, RecordsThatAreNoPacketsAreDroppedCountedAndSaidAtABoundedRate) {
  Connected();
  for (int i = 0; i < 25; ++i) ASSERT_TRUE(Produce(std::string(30, '\0')));
  ASSERT_TRUE(Produce(Packet(9, 60)));
  std::string expected;
  for (uint32_t i = 0; i < kLaneLinesPerSecond; ++i) {
    expected += "Dropped a lane record of process 1: IP version 0, not an IP packet.\n\r";
  }
  EXPECT_EQ(CycleUntilWritten(), expected);
  Fake().now_ms += 1000;
  EXPECT_EQ(CycleUntilWritten(),
            "15 more lane records were dropped or given up (not said one by one).\n\r");
  const std::vector<Written> got = Records(Fake().written);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(NumberOf(got[0]), 9);
  EXPECT_EQ(Lane()->counts.malformed.load(), 25u);
  EXPECT_EQ(Lane()->counts.records_taken.load(), 1u);
}

// A client that reads slowly holds the lane back: the relay takes records
// until kHeldForReaderBytes are held, the producers wait for room, and in
// the end every record arrives, in order.
TEST_F(RelayLane, ASlowClientMakesTheLaneWaitAndLosesNothing) {
  Connected();
  int made = 0;
  while (Produce(Packet(made, 1000))) ++made;
  ASSERT_GT(made, 900);
  Fake().write_for = {FakeWrite{0, false, 0}};
  Fake().event_wait = {kFakeTimesOut};
  Cycle();
  EXPECT_GE(relay->held.bytes_held, kHeldForReaderBytes);
  EXPECT_LT(relay->held.bytes_held, kHeldForReaderBytes + 2000u);
  EXPECT_NE(Lane()->head.load(), Lane()->tail.load()) << "the rest waits in the lane";
  std::string said;
  for (int i = 0; i < 2000 && made < 5000; ++i) {
    while (made < 5000 && Produce(Packet(made, 1000))) ++made;
    Fake().write_for = {FakeWrite{20000, false, 0}};
    Fake().event_wait = {kFakeTimesOut};
    said += Cycle();
  }
  said += CycleUntilWritten();
  EXPECT_EQ(said, "");
  const std::vector<Written> got = Records(Fake().written);
  ASSERT_EQ(got.size(), 5000u);
  for (int i = 0; i < 5000; ++i) ASSERT_EQ(NumberOf(got[size_t(i)]), i);
  EXPECT_EQ(Lane()->counts.dropped_stalled.load() + Lane()->counts.dropped_no_client.load(), 0u);
}

TEST_F(RelayLane, WithoutAClientTheOldestLaneRecordsAreDroppedAndCounted) {
  Start();
  Fake().wait_for_client.assign(1000, kOsClientNotYet);
  int made = 0;
  for (int round = 0; round < 8; ++round) {
    while (Produce(Packet(made, 60000))) ++made;
    for (int i = 0; i < 5; ++i) {
      Fake().event_wait = {kFakeTimesOut};
      Cycle();
    }
  }
  Fake().wait_for_client.clear();
  const std::string said = CycleUntilWritten();
  const std::vector<Written> got = Records(Fake().written.substr(24));
  ASSERT_GT(got.size(), 0u);
  const int dropped = made - int(got.size());
  EXPECT_GT(dropped, 0);
  EXPECT_EQ(said.find(std::to_string(dropped) +
                      " records were dropped while no client was connected"),
            said.find(kConnectedLine) + std::strlen(kConnectedLine))
      << said;
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(NumberOf(got[i]), dropped + int(i));
  EXPECT_EQ(Lane()->counts.dropped_no_client.load(), uint64_t(dropped));
}

// The relay says it sleeps for as long as it waits for the event, and
// only then; the header's counts and its own fields come back when
// another process spoils them.
TEST_F(RelayLane, ItSaysItSleepsWhileItWaitsAndKeepsItsHeaderFields) {
  Connected();
  uint32_t sleeps_seen = 7;
  Fake().on_wait_event = [&] { sleeps_seen = Lane()->relay_sleeps.load(); };
  Fake().event_wait = {kFakeSignalArrives};
  Fake().client_probe = {{true, 0}};
  Cycle();
  EXPECT_EQ(sleeps_seen, 1u);
  EXPECT_EQ(Lane()->relay_sleeps.load(), 0u);

  Lane()->relay_state.store(kLaneNoRelay);
  Lane()->relay_process_id.store(77);
  Lane()->counts.records_taken.store(12345);
  Lane()->ring_bytes = 5;
  Fake().event_wait = {kFakeTimesOut};
  Fake().client_probe = {{true, 0}};
  Cycle();
  EXPECT_EQ(Lane()->relay_state.load(), uint32_t(kLaneServed));
  EXPECT_EQ(Lane()->relay_process_id.load(), 1u);
  EXPECT_EQ(Lane()->counts.records_taken.load(), 0u);
  EXPECT_EQ(Lane()->ring_bytes, kLaneRingBytes);
}

}  // namespace
