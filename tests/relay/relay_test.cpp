// The relay's start-up and loop against the scripted platform: what it
// opens, in which order it locks, scans and clears, and what it keeps when a
// client is lost.
#include "relay/relay.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "capture/pipe_connection.h"
#include "fake_platform/fake_platform.h"

namespace {

TEST(NodeNumberArgument, ReadsADecimalNumberKeepingItsLowEightBits) {
  const struct {
    const char* argument;
    NodeNumber node;
  } cases[] = {
      {"", 1},      {"12", 12},    {"abc", 1},  {"300", 44},   {"12abc", 12},  {"-1", 255},
      {"+5", 5},    {"  \t7", 7},  {"\n\r\v\f9", 9}, {"-", 1}, {"+", 1},     {"- 3", 1},
      {"0", 0},     {"256", 0},    {"-256", 0}, {"-255", 1},  {" 0044", 44},  {"1 2", 1},
      // 10^30 - 1 and -(10^30 + 7): the low 8 bits survive any length.
      {"999999999999999999999999999999", 255},
      {"-1000000000000000000000000000007", 249},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseNodeNumber(c.argument), c.node) << c.argument;
}

SlotArea* Area() { return static_cast<SlotArea*>(FakeSection()); }

void Fill(int index, NodeNumber node, const std::string& payload, int32_t protocol = 17) {
  PacketSlot& slot = Area()->slots[index];
  slot.header = SlotHeader{};
  slot.header.node = node;
  slot.header.src_addr = 0xC0A80001;
  slot.header.dst_addr = 0xC0A80002;
  slot.header.src_port = 5000 + index;
  slot.header.dst_port = 53;
  slot.header.protocol = protocol;
  slot.ring.capacity = kRingCapacity;
  slot.ring.read_index = 0;
  slot.ring.write_index = int32_t(payload.size());
  std::memcpy(slot.ring.data, payload.data(), payload.size());
  slot.empty = 0;
}

// The payloads of the records in a captured stream, after its global header.
std::vector<std::string> RecordPayloads(const std::string& stream) {
  std::vector<std::string> payloads;
  size_t at = 24;
  while (at + 16 <= stream.size()) {
    uint32_t length;
    std::memcpy(&length, stream.data() + at + 8, 4);
    const size_t headers = 20 + (stream[at + 16 + 9] == 6 ? 20 : 8);
    payloads.push_back(stream.substr(at + 16 + headers, length - headers));
    at += 16 + length;
  }
  return payloads;
}

class Relay : public testing::Test {
 protected:
  void SetUp() override {
    ResetFakePlatform();
    pipe_state = PipeState{nullptr, {0}, 0, 0};
    relay_state = RelayState{1, nullptr, nullptr, nullptr, false};
  }

  // Starts the relay and returns what it printed.
  std::string Start(std::vector<const char*> arguments, int expected_status = 0) {
    arguments.insert(arguments.begin(), "brellowin-relay");
    testing::internal::CaptureStdout();
    EXPECT_EQ(StartRelay(int(arguments.size()), const_cast<char**>(arguments.data())),
              expected_status);
    return testing::internal::GetCapturedStdout();
  }

  std::string Cycle() {
    testing::internal::CaptureStdout();
    RunRelayCycle();
    return testing::internal::GetCapturedStdout();
  }
};

TEST_F(Relay, StartsWithNodeOneAndTheSharedNames) {
  EXPECT_EQ(Start({}), "Pipe created! \n\r");
  EXPECT_EQ(relay_state.node, 1);
  EXPECT_EQ(Fake().opened_names, (std::vector<std::string>{"BRELLOWINMONITORINGMUTEX",
                                                            "IPNET_1_MONITORING_SIGNAL_EVENT",
                                                            "BRELLOWINMONITORING"}));
  EXPECT_EQ(Fake().created_pipe_name, "\\\\.\\pipe\\Brellowin1");
}

TEST_F(Relay, ResetsEverySlotUnderTheMutexAfterCreatingThePipe) {
  Fill(3, 9, "stale");
  Area()->slots[3].ring.capacity = 12;
  Start({"44", "ignored"});
  EXPECT_EQ(relay_state.node, 44);
  EXPECT_EQ(Fake().calls, (std::vector<std::string>{"create_pipe", "lock", "unlock"}));
  for (const PacketSlot& slot : Area()->slots) {
    ASSERT_EQ(slot.empty, 1);
    ASSERT_EQ(slot.ring.capacity, kRingCapacity);
    ASSERT_EQ(slot.ring.read_index, 0);
    ASSERT_EQ(slot.ring.write_index, 0);
  }
}

TEST_F(Relay, StartUpFailuresSayWhatFailedAndExitWithOne) {
  const struct {
    void (*script)(FakePlatform&);
    const char* output;
  } cases[] = {
      {[](FakePlatform& f) { f.mutex_fails = true; },
       "Cannot open the mutex BRELLOWINMONITORINGMUTEX [err: 5]\n\r"},
      {[](FakePlatform& f) { f.event_fails = true; },
       "Cannot open the event IPNET_1_MONITORING_SIGNAL_EVENT [err: 5]\n\r"},
      {[](FakePlatform& f) { f.section_fails = true; },
       "Cannot open the shared memory section BRELLOWINMONITORING of 65596000 bytes in the "
       "paging file [err: 5]\n\r"},
  };
  for (const auto& c : cases) {
    c.script(ResetFakePlatform());
    Fake().open_error = 5;
    EXPECT_EQ(Start({}, 1), c.output);
    EXPECT_TRUE(Fake().calls.empty());
  }
}

TEST_F(Relay, APipeItCantOwnLeavesTheAreaUntouched) {
  Fill(8, 1, "pending");
  Fake().create_pipe = {{false, 231}};
  EXPECT_EQ(Start({}, 1), "Error creating pipe! [err: 231]\n\r");
  EXPECT_EQ(Area()->slots[8].empty, 0);
  EXPECT_EQ(Fake().calls, (std::vector<std::string>{"create_pipe"}));
}

TEST_F(Relay, FirstCycleConnectsSendsTheHeaderAndForwardsInSlotOrder) {
  Start({});
  Fake().on_wait_event = [] {
    Fill(5, 1, "five");
    Fill(2, 1, "two", 1);
    Fill(3, 2, "other node");
  };
  Fake().calls.clear();
  EXPECT_EQ(Cycle(),
            "Waiting for Wireshark to connect on the pipe: \\\\.\\pipe\\Brellowin1 ...\n\r"
            "Wireshark connected. Packages are on their way... \n\r"
            "Wrote pcap global header.\n\r");
  EXPECT_EQ(Fake().calls, (std::vector<std::string>{"drop", "wait_for_client", "wait_event",
                                                    "lock", "reset_event", "unlock"}));
  EXPECT_EQ(RecordPayloads(Fake().written), (std::vector<std::string>{"two", "five"}));
  EXPECT_EQ(Area()->slots[2].empty, 1);
  EXPECT_EQ(Area()->slots[5].empty, 1);
  EXPECT_EQ(Area()->slots[3].empty, 0);
  EXPECT_EQ(Area()->slots[3].ring.write_index, 10);
}

TEST_F(Relay, ASignalWithNothingReadyForwardsNothing) {
  Start({});
  Cycle();
  const size_t header_only = Fake().written.size();
  EXPECT_EQ(Cycle(), "");
  EXPECT_EQ(Fake().written.size(), header_only);
}

TEST_F(Relay, ALostClientLosesNoPacketTheRelayHeld) {
  Start({});
  Cycle();  // connected, header sent
  Fill(1, 1, "one");
  Fill(2, 1, "two");
  Fill(3, 1, "three");
  // Record of slot 1 goes out whole; the client leaves during slot 2's.
  Fake().write = {{true, 0},    {true, 0},    {true, 0},   {true, 0},
                  {true, 0},    {false, 232}, {false, 32}, {false, 32}};
  const size_t header_only = Fake().written.size();
  EXPECT_EQ(Cycle(),
            "Error communicating to the client due to the connection lost [err: 232]\n\r");
  EXPECT_EQ(Area()->slots[1].empty, 1);
  EXPECT_EQ(Area()->slots[2].empty, 0);
  EXPECT_EQ(Area()->slots[2].ring.read_index, 0);
  EXPECT_EQ(Area()->slots[3].empty, 0);

  // The next client gets a fresh header, then the kept slots, without a signal.
  Fake().written.erase(0, header_only);
  const std::string first_client = Fake().written;
  Fake().written.clear();
  Fake().calls.clear();
  Cycle();
  EXPECT_EQ(Fake().calls, (std::vector<std::string>{"drop", "wait_for_client", "lock",
                                                    "reset_event", "unlock"}));
  EXPECT_EQ(RecordPayloads(Fake().written), (std::vector<std::string>{"two", "three"}));
  // The first client had slot 1's record whole and slot 2's record header.
  EXPECT_EQ(first_client.size(), (16 + 20 + 8 + 3) + 16u);
}

TEST_F(Relay, MalformedSlotsAreDroppedSaidAndReleased) {
  Start({});
  Cycle();
  Fill(4, 1, "bad");
  Area()->slots[4].ring.write_index = 70000;
  Fill(6, 1, "good");
  EXPECT_EQ(Cycle(),
            "Dropped slot 4: malformed payload ring (capacity 65535, read_index 0, "
            "write_index 70000)\n\r");
  EXPECT_EQ(Area()->slots[4].empty, 1);
  EXPECT_EQ(RecordPayloads(Fake().written), (std::vector<std::string>{"good"}));
}

TEST_F(Relay, NoClientMeansNoDrainUntilTheNextSignal) {
  Start({});
  Fill(0, 1, "kept");
  Fake().wait_for_client = {kOsClientWaitFailed};
  Fake().wait_error = 2;
  Fake().calls.clear();
  const std::string output = Cycle();
  EXPECT_NE(output.find("Error in pipe connection [err: 2]\n\r"), std::string::npos);
  EXPECT_EQ(Fake().calls, (std::vector<std::string>{"drop", "wait_for_client", "wait_event"}));
  EXPECT_EQ(Area()->slots[0].empty, 0);
  Cycle();
  EXPECT_EQ(RecordPayloads(Fake().written), (std::vector<std::string>{"kept"}));
}

}  // namespace
