// The relay's start-up and loop against the scripted platform: what it
// opens, in which order it locks, scans and clears, and what it keeps when a
// client is lost.
#include "relay/relay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "capture/pipe_connection.h"
#include "fake_platform/fake_platform.h"
#include "version.h"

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

// The payloads of the whole records in a captured stream, after its global
// header.
std::vector<std::string> RecordPayloads(const std::string& stream) {
  std::vector<std::string> payloads;
  size_t at = 24;
  while (at + 16 <= stream.size()) {
    uint32_t length;
    std::memcpy(&length, stream.data() + at + 8, 4);
    if (at + 16 + length > stream.size()) break;  // a torn last record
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
    pipe_state = PipeState{nullptr, {0}, 0, 0, 0};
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
  // The first connect drops nothing: a client that came early stays.
  EXPECT_EQ(Fake().calls, (std::vector<std::string>{"wait_for_client", "wait_event", "lock",
                                                    "reset_event", "unlock"}));
  EXPECT_EQ(Fake().event_wait_ms, (std::vector<uint32_t>{300}));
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

TEST_F(Relay, ADroppedSlotComesBackWithFullCapacity) {
  Start({});
  Cycle();
  Fill(4, 1, "bad");
  Area()->slots[4].ring.capacity = 70000;
  EXPECT_EQ(Cycle(),
            "Dropped slot 4: malformed payload ring (capacity 70000, read_index 0, "
            "write_index 3)\n\r");
  EXPECT_EQ(Area()->slots[4].empty, 1);
  EXPECT_EQ(Area()->slots[4].ring.capacity, kRingCapacity);
  EXPECT_EQ(Area()->slots[4].ring.read_index, 0);
  EXPECT_EQ(Area()->slots[4].ring.write_index, 0);

  // A producer that leaves capacity alone, as producers do, is served again.
  PacketSlot& slot = Area()->slots[4];
  std::memcpy(slot.ring.data, "next", 4);
  slot.ring.write_index = 4;
  slot.empty = 0;
  EXPECT_EQ(Cycle(), "");
  EXPECT_EQ(RecordPayloads(Fake().written), (std::vector<std::string>{"next"}));
}

TEST_F(Relay, AScanGoesOutInAsFewWritesAsTheBatchAllowsAfterItsFirstRecord) {
  const struct {
    const char* name;
    int slots;
    uint32_t payload;
    std::vector<int> pieces_per_write;
  } cases[] = {
      {"one record", 1, 3, {4}},
      {"two records: the first at once", 2, 3, {4, 4}},
      {"all 1000 slots, then 256 records a write", 1000, 64, {4, 1024, 1024, 1024, 924}},
      {"largest payloads, one a write", 4, 65495, {4, 4, 4, 4}},
      {"1400-byte payloads, 12 (16,800 bytes) a write", 30, 1400, {4, 48, 48, 20}},
      {"empty payloads", 300, 0, {4, 1024, 172}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    Start({});
    Cycle();
    std::vector<std::string> sent;
    for (int i = 0; i < c.slots; ++i) {
      std::string payload(c.payload, char('a' + i % 26));
      if (c.payload >= 4) std::memcpy(&payload[0], &i, 4);
      Fill(999 - i * (1000 / c.slots), 1, payload, i % 2 == 0 ? 17 : 1);
      sent.push_back(payload);
    }
    std::reverse(sent.begin(), sent.end());
    Fake().pieces_per_write.clear();
    EXPECT_EQ(Cycle(), "");
    EXPECT_EQ(Fake().pieces_per_write, c.pieces_per_write);
    EXPECT_TRUE(RecordPayloads(Fake().written) == sent) << "records differ from the slots";
    for (const PacketSlot& slot : Area()->slots) ASSERT_EQ(slot.empty, 1);
  }
}

// 300 ready slots, three writes (the first record alone, 256, then 43); the
// client leaves at one piece. The slots whose records it got whole are released; the rest,
// from the first torn or missing record on, go to the next client, whole,
// right after its global header.
TEST_F(Relay, AFailedBatchReleasesOnlyTheRecordsThatArrivedWhole) {
  const struct {
    const char* name;
    int failing_piece;  // counted over the whole scan, from 0
    int records_kept_by_first_client;
  } cases[] = {
      {"first piece of the scan", 0, 0},
      {"payload of the first record", 3, 0},
      {"record header of the second record, the second write's first piece", 4, 1},
      {"transport header of record 100", 402, 100},
      {"last piece of the second write", 1027, 256},
      {"first piece of the third write", 1028, 257},
      {"last piece of the scan", 1199, 299},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    Start({});
    Cycle();
    const size_t header_only = Fake().written.size();
    std::vector<std::string> sent;
    for (int i = 0; i < 300; ++i) {
      std::string payload = "p" + std::to_string(i);
      Fill(i * 3, 1, payload);
      sent.push_back(payload);
    }
    Fake().write.assign(size_t(c.failing_piece), FakeResult{true, 0});
    Fake().write.push_back(FakeResult{false, 232});
    EXPECT_EQ(Cycle(),
              "Error communicating to the client due to the connection lost [err: 232]\n\r");
    const std::string first_client = Fake().written.substr(header_only);
    const std::vector<std::string> first_records =
        RecordPayloads(std::string(24, '\0') + first_client);
    EXPECT_EQ(first_records, std::vector<std::string>(
                                 sent.begin(), sent.begin() + c.records_kept_by_first_client));
    for (int i = 0; i < 300; ++i) {
      const PacketSlot& slot = Area()->slots[i * 3];
      const bool released = i < c.records_kept_by_first_client;
      ASSERT_EQ(slot.empty, released ? 1 : 0) << "slot " << i * 3;
      if (!released) {
        ASSERT_EQ(slot.ring.read_index, 0) << "slot " << i * 3;
      }
    }

    Fake().written.clear();
    Cycle();
    std::vector<std::string> expected(sent.begin() + c.records_kept_by_first_client, sent.end());
    EXPECT_EQ(RecordPayloads(Fake().written), expected);
    EXPECT_EQ(Fake().written.substr(0, 4), std::string("\xD4\xC3\xB2\xA1", 4));
  }
}

TEST_F(Relay, NoClientMeansNoDrainUntilTheNextSignal) {
  Start({});
  Fill(0, 1, "kept");
  Fake().wait_for_client = {kOsClientWaitFailed};
  Fake().wait_error = 2;
  Fake().calls.clear();
  const std::string output = Cycle();
  EXPECT_NE(output.find("Error in pipe connection [err: 2]\n\r"), std::string::npos);
  EXPECT_EQ(Fake().calls, (std::vector<std::string>{"wait_for_client", "wait_event"}));
  EXPECT_EQ(Area()->slots[0].empty, 0);
  Cycle();
  EXPECT_EQ(RecordPayloads(Fake().written), (std::vector<std::string>{"kept"}));
}

const char kWaiting1[] = "Waiting for Wireshark to connect on the pipe: \\\\.\\pipe\\Brellowin1 ...\n\r";
const char kConnected[] = "Wireshark connected. Packages are on their way... \n\r";
const char kHeaderLine[] = "Wrote pcap global header.\n\r";
const char kGlobalHeader[] =
    "\xd4\xc3\xb2\xa1\x02\x00\x04\x00\x00\x00\x00\x00\x00\x00\x00\x00\xff\xff\x00\x00\x65\x00\x00\x00";

typedef std::vector<std::string> Calls;

TEST_F(Relay, AQuietClientIsLookedAtEveryTimeOutAndReplacedOnceGone) {
  Start({});
  Cycle();  // connected, header sent
  const std::string first_client = Fake().written;
  // Quiet, and the client is there: no message, nothing written.
  Fake().calls.clear();
  Fake().event_wait = {kFakeTimesOut, kFakeTimesOut};
  Fake().client_probe = {{true, 0}, {false, 32}};
  EXPECT_EQ(Cycle(), "");
  EXPECT_EQ(Fake().calls, (Calls{"wait_event (timed out)", "probe_client"}));
  // Quiet, and it has left: reported as a failed write would report it.
  EXPECT_EQ(Cycle(), "Error communicating to the client due to the connection lost [err: 32]\n\r");
  EXPECT_EQ(Fake().calls, (Calls{"wait_event (timed out)", "probe_client", "wait_event (timed out)",
                                 "probe_client"}));
  EXPECT_EQ(Fake().event_wait_ms, (std::vector<uint32_t>{300, 300, 300}));
  EXPECT_EQ(Fake().written, first_client);
  // The next client gets its header at once, without a packet or a signal.
  Fake().calls.clear();
  Fake().written.clear();
  Fake().event_wait = {kFakeTimesOut};
  EXPECT_EQ(Cycle(), std::string(kWaiting1) + kConnected + kHeaderLine);
  EXPECT_EQ(Fake().written, std::string(kGlobalHeader, 24));
  EXPECT_EQ(Fake().calls, (Calls{"drop", "wait_for_client", "wait_event (timed out)", "probe_client"}));
  EXPECT_EQ(Fake().signals_taken, 1);  // only the first cycle's
}

TEST_F(Relay, AClientFoundGoneCostsNoPendingPacket) {
  Start({});
  Cycle();
  // A producer fills a slot and signals while the relay looks at the client.
  Fake().event_wait = {kFakeTimesOut};
  Fake().client_probe = {{false, 32}};
  Cycle();
  Fill(7, 1, "pending");
  Fake().signal_pending = true;
  Fake().written.clear();
  Fake().calls.clear();
  Cycle();  // the next client: header, then the signal is taken and scanned
  EXPECT_EQ(Fake().calls, (Calls{"drop", "wait_for_client", "wait_event", "lock", "reset_event",
                                 "unlock"}));
  EXPECT_EQ(RecordPayloads(Fake().written), (Calls{"pending"}));
  EXPECT_FALSE(Fake().signal_pending);
}

// A failed connect pauses one time-out before the next try, reports each
// failure, and keeps the scan owed to any signal taken in the pause for the
// next client, which gets those slots right after its header.
struct FailedConnectCase {
  const char* name;
  std::vector<FakeEventWait> pauses;  // what each failing cycle's pause meets
  bool scan_owed;                     // a signal was taken in some pause
};

TEST_F(Relay, AFailedConnectLosesNoSignalAndIsRetriedAfterAPause) {
  const FailedConnectCase cases[] = {
      {"a signal in the only pause", {kFakeSignalArrives}, true},
      {"the only pause times out", {kFakeTimesOut}, false},
      {"three failures, a signal in the first pause", {kFakeSignalArrives, kFakeTimesOut, kFakeTimesOut}, true},
      {"three failures, a signal in the last pause", {kFakeTimesOut, kFakeTimesOut, kFakeSignalArrives}, true},
  };
  for (const FailedConnectCase& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    Start({});
    Fill(0, 1, "kept");
    Fake().calls.clear();
    Fake().wait_error = 2;
    std::string expected_output;
    Calls expected_calls;
    for (size_t i = 0; i < c.pauses.size(); ++i) {
      Fake().wait_for_client.push_back(kOsClientWaitFailed);
      Fake().event_wait.push_back(c.pauses[i]);
      if (i > 0) expected_calls.push_back("drop");
      expected_calls.push_back("wait_for_client");
      expected_calls.push_back(c.pauses[i] == kFakeTimesOut ? "wait_event (timed out)" : "wait_event");
      expected_output += std::string(kWaiting1) + "Error in pipe connection [err: 2]\n\r";
    }
    std::string output;
    for (size_t i = 0; i < c.pauses.size(); ++i) output += Cycle();
    EXPECT_EQ(output, expected_output);
    EXPECT_EQ(Fake().calls, expected_calls);
    EXPECT_EQ(Fake().event_wait_ms, std::vector<uint32_t>(c.pauses.size(), 300));
    EXPECT_EQ(Area()->slots[0].empty, 0);

    // The connect that works: the owed scan comes without a wait, even
    // with no further signal; otherwise the relay waits for one.
    Fake().calls.clear();
    Fake().event_wait = {kFakeTimesOut};
    Fake().client_probe = {{true, 0}};
    EXPECT_EQ(Cycle(), std::string(kWaiting1) + kConnected + kHeaderLine);
    if (c.scan_owed) {
      EXPECT_EQ(Fake().calls, (Calls{"drop", "wait_for_client", "lock", "reset_event", "unlock"}));
      EXPECT_EQ(RecordPayloads(Fake().written), (Calls{"kept"}));
    } else {
      EXPECT_EQ(Fake().calls, (Calls{"drop", "wait_for_client", "wait_event (timed out)",
                                     "probe_client"}));
      EXPECT_EQ(Fake().written, std::string(kGlobalHeader, 24));
    }
    // Afterwards the relay waits for a signal again instead of scanning on.
    Fake().calls.clear();
    Fake().event_wait = {kFakeTimesOut};
    Fake().client_probe = {{true, 0}};
    EXPECT_EQ(Cycle(), "");
    EXPECT_EQ(Fake().calls, (Calls{"wait_event (timed out)", "probe_client"}));
  }
}

TEST_F(Relay, SlotsHeldBackByALostClientOutliveAFailedConnect) {
  Start({});
  Cycle();
  Fill(1, 1, "one");
  Fake().write = {{false, 232}, {false, 232}};
  Cycle();  // lost during slot 1's record: slot 1 is held back
  ASSERT_EQ(Area()->slots[1].empty, 0);
  // One connect fails and its pause passes without a signal.
  Fake().wait_for_client = {kOsClientWaitFailed};
  Fake().event_wait = {kFakeTimesOut};
  Cycle();
  // The next client gets slot 1 without waiting for any signal.
  Fake().written.clear();
  Fake().calls.clear();
  Cycle();
  EXPECT_EQ(Fake().calls, (Calls{"drop", "wait_for_client", "lock", "reset_event", "unlock"}));
  EXPECT_EQ(RecordPayloads(Fake().written), (Calls{"one"}));
}

TEST_F(Relay, EveryScanClearsTheHeldBackSlots) {
  // After a scan that forwarded everything, the next cycle waits: a relay
  // that kept scanning would spin on the shared mutex.
  Start({});
  Cycle();
  Fill(2, 1, "two");
  Fake().write = {{false, 232}};
  Cycle();
  Fake().calls.clear();
  Cycle();  // new client, slot 2 forwarded
  Fake().event_wait = {kFakeTimesOut, kFakeTimesOut};
  Cycle();
  Cycle();
  EXPECT_EQ(Fake().calls, (Calls{"drop", "wait_for_client", "lock", "reset_event", "unlock",
                                 "wait_event (timed out)", "probe_client",
                                 "wait_event (timed out)", "probe_client"}));
}

TEST(InformationRequests, AreAnsweredWithoutOpeningAnything) {
  const struct {
    const char* argument;
    bool answered;
    const char* output_begins;
  } cases[] = {
      {"--version", true, "brellowin-relay " BRELLOWIN_VERSION "\n"},
      {"--help", true, "usage: brellowin-relay [node]\n"},
      {"-h", true, "usage: brellowin-relay [node]\n"},
      {"/?", true, "usage: brellowin-relay [node]\n"},
      // Node numbers, as before.
      {"1", false, ""},
      {"-1", false, ""},
      {"--5", false, ""},
      {"", false, ""},
      {"-help", false, ""},
      {"--HELP", false, ""},
      {"--version2", false, ""},
      {"/", false, ""},
  };
  for (const auto& c : cases) {
    ResetFakePlatform();
    testing::internal::CaptureStdout();
    EXPECT_EQ(AnswerInformationRequest(c.argument), c.answered) << c.argument;
    const std::string output = testing::internal::GetCapturedStdout();
    EXPECT_EQ(output.substr(0, std::strlen(c.output_begins)), c.output_begins) << c.argument;
    if (!c.answered) {
      EXPECT_EQ(output, "") << c.argument;
    }
    EXPECT_TRUE(Fake().opened_names.empty()) << c.argument;
    EXPECT_TRUE(Fake().calls.empty()) << c.argument;
  }
}

TEST(InformationRequests, UsageNamesTheNodeArgumentAndThisPlatformsPipe) {
  testing::internal::CaptureStdout();
  AnswerInformationRequest("--help");
  const std::string usage = testing::internal::GetCapturedStdout();
  for (const char* part : {"[node]", "0 to 255, default 1", "\\\\.\\pipe\\Brellowin1",
                           "wireshark -k -i \\\\.\\pipe\\Brellowin1", "tshark -i", "--version"}) {
    EXPECT_NE(usage.find(part), std::string::npos) << part << " not in:\n" << usage;
  }
}

}  // namespace
