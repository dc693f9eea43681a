// The relay's start-up and loop against the scripted platform: what it
// opens, what reaches the client, which slots are released, what it keeps
// when a client is lost and what it drops, and says, when it must.
#include "relay/relay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <cstring>
#include <string>
#include <vector>

#include "capture/pipe_connection.h"
#include "fake_platform/fake_platform.h"
#include "formats/pcap_format.h"
#include "support/relay_lines.h"
#include "version.h"

namespace {

TEST(NodeNumberArgument, ReadsADecimalNumberKeepingItsLowEightBits) {
  const std::string nines(100, '9');  // 10^100 - 1
  const struct {
    std::string argument;
    NodeNumber node;
  } cases[] = {
      {"", 1},      {"12", 12},    {"abc", 1},  {"300", 44},   {"12abc", 12},  {"-1", 255},
      {"+5", 5},    {"  \t7", 7},  {"\n\r\v\f9", 9}, {"-", 1}, {"+", 1},     {"- 3", 1},
      {"0", 0},     {"256", 0},    {"-256", 0}, {"-255", 1},  {" 0044", 44},  {"1 2", 1},
      {"-0", 0},    {"-7x", 249},  {"0x1F", 0}, {"1e3", 1},   {"42 ", 42},    {" ", 1},
      {"+-3", 1},
      {"\xd9\xa3", 1},              // ARABIC-INDIC DIGIT THREE: not a digit here
      {"4294967297", 1},            // 2^32 + 1
      {"18446744073709551617", 1},  // 2^64 + 1
      // The low 8 bits survive any length.
      {"999999999999999999999999999999", 255},    // 10^30 - 1
      {"-1000000000000000000000000000007", 249},  // -(10^30 + 7)
      {nines, 255},
      {"-" + nines, 1},  // -(10^100 - 1)
      {std::string(50, '0') + "255", 255},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseNodeNumber(c.argument.c_str()), c.node) << c.argument;
  }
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

class RelayLoop : public testing::Test {
 protected:
  void SetUp() override {
    ResetFakePlatform();
    relay.reset(new Relay());
  }

  // Starts the relay and returns what it printed.
  std::string Start(std::vector<const char*> arguments, int expected_status = 0) {
    arguments.insert(arguments.begin(), "brellowin-relay");
    testing::internal::CaptureStdout();
    EXPECT_EQ(StartRelay(relay.get(), int(arguments.size()), const_cast<char**>(arguments.data())),
              expected_status);
    return testing::internal::GetCapturedStdout();
  }

  std::string Cycle() {
    testing::internal::CaptureStdout();
    RunRelayCycle(relay.get());
    return testing::internal::GetCapturedStdout();
  }

  // Started, connected, the global header sent, nothing pending.
  void Connected() {
    Start({});
    Fake().event_wait = {kFakeTimesOut};
    Fake().client_probe = {{true, 0}};
    Cycle();
    ASSERT_TRUE(IsConnected(&relay->pipe_state));
    Fake().written.clear();
    Fake().calls.clear();
  }

  // Cycles, quiet ones (no signal), until the client has everything the
  // relay holds (writes go a pipe's worth at a time); returns what was said.
  std::string CycleUntilWritten() {
    std::string said;
    for (int i = 0; i < 10000; ++i) {
      const size_t before = Fake().written.size();
      Fake().event_wait = {kFakeTimesOut};
      Fake().client_probe = {{true, 0}};
      said += Cycle();
      if (Fake().written.size() == before) break;
    }
    Fake().event_wait.clear();
    Fake().client_probe.clear();
    return said;
  }

  // The payloads of the whole records written since Connected() cleared
  // what the client had (its global header among it).
  std::vector<std::string> WrittenPayloads() {
    return RecordPayloads(std::string(24, '\0') + Fake().written);
  }

  // Cycles without signals while slots stay ready (a scan owed needs
  // none), the client taking nothing if one is connected; returns how many
  // slots each cycle's turn of the mutex released, and appends what was said.
  std::vector<int> DrainTurns(std::string* said = nullptr) {
    std::vector<int> turns;
    for (int i = 0; i < 1000 && ReadySlots() > 0; ++i) {
      const int before = ReadySlots();
      Fake().write_for = {FakeWrite{0, false, 0}};
      Fake().event_wait = {kFakeTimesOut};
      const std::string output = Cycle();
      if (said != nullptr) *said += output;
      turns.push_back(before - ReadySlots());
    }
    Fake().write_for.clear();
    Fake().event_wait.clear();
    return turns;
  }

  int ReadySlots() {
    int ready = 0;
    for (const PacketSlot& slot : Area()->slots) ready += slot.empty == 0 ? 1 : 0;
    return ready;
  }

  std::unique_ptr<Relay> relay;
};

// A payload that says which packet it is: its number in the first 4 bytes.
std::string Numbered(int number, uint32_t size) {
  std::string payload(size, char('a' + number % 26));
  if (size >= 4) std::memcpy(&payload[0], &number, 4);
  return payload;
}

int NumberOf(const std::string& payload) {
  int number = -1;
  if (payload.size() >= 4) std::memcpy(&number, payload.data(), 4);
  return number;
}

// Fills the first `count` slots with packets first..first+count-1.
void FillNumbered(int first, int count, uint32_t size) {
  for (int i = 0; i < count; ++i) Fill(i, 1, Numbered(first + i, size), i % 2 == 0 ? 17 : 1);
}

// The length of a stream that holds the global header and whole records only.
size_t WholeLength(const std::string& stream) {
  size_t at = 24;
  while (at + 16 <= stream.size()) {
    uint32_t length;
    std::memcpy(&length, stream.data() + at + 8, 4);
    if (at + 16 + length > stream.size()) break;
    at += 16 + length;
  }
  return at;
}

const std::string kWaiting1 = WaitingLine("\\\\.\\pipe\\Brellowin1");
const char kConnected[] = "Wireshark connected. Packages are on their way... \n\r";
const char kLostLine[] = "Error communicating to the client due to the connection lost [err: 232]\n\r";
const char kStalledLine[] =
    "The client has taken nothing for 1000 ms: dropping the oldest records until it reads "
    "again.\n\r";
// What a client gets first: the pcap global header, 24 bytes.
std::string GlobalHeader() {
  const PcapGlobalHeader header = MakePcapGlobalHeader();
  return std::string(reinterpret_cast<const char*>(&header), sizeof header);
}

typedef std::vector<std::string> Calls;

TEST_F(RelayLoop, StartsWithNodeOneAndTheSharedNames) {
  EXPECT_EQ(Start({}), "Pipe created! \n\r");
  EXPECT_EQ(relay->node, 1);
  EXPECT_EQ(Fake().opened_names, (std::vector<std::string>{"BRELLOWINMONITORINGMUTEX",
                                                            "IPNET_1_MONITORING_SIGNAL_EVENT",
                                                            "BRELLOWINMONITORING"}));
  EXPECT_EQ(Fake().created_pipe_name, "\\\\.\\pipe\\Brellowin1");
}

// The start-up looks at the slots under the mutex, once the pipe is its
// own: what waits for the node goes to the first client in slot order, no
// signal needed; other nodes' slots stay; the broken and the half drained
// are emptied, and said.
TEST_F(RelayLoop, KeepsWhatWaitsForTheFirstClientAndSaysWhatItEmptied) {
  Fill(5, 44, "five");
  Fill(2, 44, "two", 1);
  Fill(3, 9, "other node");
  Fill(7, 44, "half taken");
  Area()->slots[7].ring.read_index = 4;
  Fill(8, 9, "broken");
  Area()->slots[8].ring.capacity = 2;
  EXPECT_EQ(Start({"44", "ignored"}),
            std::string(kPipeCreatedLine) +
                "Emptied 1 slot that was not well-formed (a flag, a capacity or an index out of "
                "range).\n\r"
                "Emptied 1 slot of node 44 that a relay had begun to drain when it ended.\n\r"
                "2 packets wait for node 44: they go to the first client.\n\r");
  EXPECT_EQ(relay->node, 44);
  EXPECT_EQ(Fake().calls, (std::vector<std::string>{"create_pipe", "lock", "unlock"}));
  EXPECT_EQ(Area()->slots[3].empty, 0);
  EXPECT_EQ(Area()->slots[3].ring.write_index, 10);
  EXPECT_EQ(Area()->slots[7].empty, 1);
  EXPECT_EQ(Area()->slots[8].empty, 1);
  EXPECT_EQ(Area()->slots[8].ring.capacity, kRingCapacity);

  Fake().event_wait = {kFakeTimesOut, kFakeTimesOut};
  Fake().client_probe = {{true, 0}};
  Cycle();
  Fake().event_wait = {kFakeTimesOut};
  Cycle();
  EXPECT_EQ(Fake().signals_taken, 0);
  EXPECT_EQ(RecordPayloads(Fake().written), (Calls{"two", "five"}));
  EXPECT_EQ(Area()->slots[3].empty, 0) << "another node's packet";
}

TEST_F(RelayLoop, SaysTheGlobalHeaderWentOutOnlyWhenItDid) {
  Start({});
  Fake().event_wait = {kFakeTimesOut};
  Fake().client_probe = {{true, 0}};
  Fake().write_for = {{0, true, 232}};
  Fake().write = {{false, 232}};
  const std::string said = Cycle();
  EXPECT_EQ(said.find(kHeaderLine), std::string::npos) << said;
  EXPECT_FALSE(IsConnected(&relay->pipe_state));
}

TEST_F(RelayLoop, StartUpFailuresSayWhatFailedAndExitWithOne) {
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
      // Refused for another user's (the platform's words say whose).
      {[](FakePlatform& f) {
         f.mutex_fails = true;
         f.refused_object = "the mutex of uid 7";
       },
       "Refused the mutex BRELLOWINMONITORINGMUTEX: the mutex of uid 7. A relay takes only "
       "objects of its own user that nobody else may open, so the relays of one machine serve "
       "one user at a time: end that user's relays and producers, remove the object and start "
       "again.\n\r"},
      {[](FakePlatform& f) {
         f.event_fails = true;
         f.refused_object = "the event of uid 7";
       },
       "Refused the event IPNET_1_MONITORING_SIGNAL_EVENT: the event of uid 7. A relay takes "
       "only objects of its own user that nobody else may open, so the relays of one machine "
       "serve one user at a time: end that user's relays and producers, remove the object and "
       "start again.\n\r"},
      {[](FakePlatform& f) {
         f.section_fails = true;
         f.refused_object = "the section of uid 7";
       },
       "Refused the shared memory section BRELLOWINMONITORING: the section of uid 7. A relay "
       "takes only objects of its own user that nobody else may open, so the relays of one "
       "machine serve one user at a time: end that user's relays and producers, remove the "
       "object and start again.\n\r"},
  };
  for (const auto& c : cases) {
    c.script(ResetFakePlatform());
    Fake().open_error = 5;
    EXPECT_EQ(Start({}, 1), c.output);
    EXPECT_TRUE(Fake().calls.empty());
  }
}

TEST_F(RelayLoop, APipeItCantOwnLeavesTheAreaUntouched) {
  Fill(8, 1, "pending");
  Fake().create_pipe = {{false, 231}};
  EXPECT_EQ(Start({}, 1), "Error creating pipe! [err: 231]\n\r");
  EXPECT_EQ(Area()->slots[8].empty, 0);
  EXPECT_EQ(Fake().calls, (std::vector<std::string>{"create_pipe"}));
}

TEST_F(RelayLoop, ForwardsTheReadySlotsOfItsNodeInSlotOrderAndReleasesThem) {
  Start({});
  Fake().on_wait_event = [] {
    Fill(5, 1, "five");
    Fill(2, 1, "two", 1);
    Fill(3, 2, "other node");
  };
  EXPECT_EQ(Cycle(), std::string(kWaiting1) + kConnected + kHeaderLine);
  Fake().on_wait_event = nullptr;
  // Drained in this cycle, written at the next one's start.
  Fake().event_wait = {kFakeTimesOut};
  Cycle();
  EXPECT_EQ(Fake().written.substr(0, 24), GlobalHeader());
  EXPECT_EQ(RecordPayloads(Fake().written), (Calls{"two", "five"}));
  EXPECT_EQ(Area()->slots[2].empty, 1);
  EXPECT_EQ(Area()->slots[5].empty, 1);
  EXPECT_EQ(Area()->slots[3].empty, 0);
  EXPECT_EQ(Area()->slots[3].ring.write_index, 10);
  EXPECT_EQ(Fake().writes_under_mutex, 0);
}

TEST_F(RelayLoop, NeverWritesToTheClientWhileItHoldsTheMutex) {
  Connected();
  for (int round = 0; round < 5; ++round) {
    FillNumbered(round * 300, 300, 1400);
    Fake().signal_pending = true;
    Cycle();
    CycleUntilWritten();
  }
  EXPECT_EQ(Fake().writes_under_mutex, 0);
  const std::vector<std::string> got = WrittenPayloads();
  ASSERT_EQ(got.size(), 1500u);
  for (int i = 0; i < 1500; ++i) ASSERT_EQ(NumberOf(got[size_t(i)]), i);
}

TEST_F(RelayLoop, ASignalWithNothingReadyForwardsNothingAndLooksAtTheClient) {
  Connected();
  Fake().client_probe = {{false, 32}};
  // A signal for nothing (an extra post, a malformed slot): the look for a
  // departed client still happens.
  Fake().signal_pending = true;
  EXPECT_EQ(Cycle(),
            "Error communicating to the client due to the connection lost [err: 32]\n\r");
  EXPECT_EQ(Fake().written, "");
  EXPECT_FALSE(IsConnected(&relay->pipe_state));
}

// The client takes some bytes and leaves. The records it did not get whole
// go, whole and in order, to the next client, right after its global
// header; none twice.
TEST_F(RelayLoop, ALostClientCostsNoRecordTheRelayHeld) {
  const struct {
    const char* name;
    int64_t takes;  // bytes of the held records the client takes before it leaves
  } cases[] = {
      {"nothing", 0},
      {"part of the first record header", 5},
      {"the first record whole", 44 + 1400},
      {"the first record and part of the second's payload", 44 + 1400 + 56 + 700},
      {"all but the last byte of the first write", -2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    Connected();
    FillNumbered(0, 300, 1400);
    Fake().signal_pending = true;
    Cycle();  // drained
    ASSERT_EQ(ReadySlots(), 0);
    // A write offers the whole records that fit a pipe's worth (64 KiB).
    int64_t first_write = 0;
    for (int i = 0; i < 300; ++i) {
      const int64_t length = 1400 + (i % 2 == 0 ? 44 : 56);
      if (first_write + length > 65536) break;
      first_write += length;
    }
    const int64_t takes = c.takes >= 0 ? c.takes : first_write - 1;
    Fake().write_for = {FakeWrite{takes, true, 232}};
    Fake().event_wait = {kFakeTimesOut};
    EXPECT_EQ(Cycle(), kLostLine);
    const std::string first_client = std::string(24, '\0') + Fake().written;
    const std::vector<std::string> first = RecordPayloads(first_client);
    Fake().written.clear();

    Fake().event_wait = {kFakeTimesOut, kFakeTimesOut};
    Fake().client_probe = {{true, 0}};
    EXPECT_EQ(Cycle(), std::string(kWaiting1) + kConnected + kHeaderLine);
    EXPECT_EQ(CycleUntilWritten(), "");
    EXPECT_EQ(Fake().written.substr(0, 24), GlobalHeader());
    EXPECT_EQ(WholeLength(Fake().written), Fake().written.size()) << "a torn record";
    const std::vector<std::string> second = RecordPayloads(Fake().written);
    ASSERT_EQ(first.size() + second.size(), 300u);
    for (size_t i = 0; i < first.size(); ++i) ASSERT_EQ(NumberOf(first[i]), int(i));
    for (size_t i = 0; i < second.size(); ++i) ASSERT_EQ(NumberOf(second[i]), int(first.size() + i));
  }
}

TEST_F(RelayLoop, MalformedSlotsAreDroppedSaidAndReleased) {
  Connected();
  Fill(4, 1, "bad");
  Area()->slots[4].ring.write_index = 70000;
  Fill(6, 1, "good");
  Fake().signal_pending = true;
  EXPECT_EQ(Cycle(),
            "Dropped slot 4: malformed payload ring (capacity 65535, read_index 0, "
            "write_index 70000)\n\r");
  EXPECT_EQ(Area()->slots[4].empty, 1);
  EXPECT_EQ(Area()->slots[4].ring.capacity, kRingCapacity);
  Fake().event_wait = {kFakeTimesOut};
  Cycle();
  EXPECT_EQ(WrittenPayloads(), (Calls{"good"}));
}

TEST_F(RelayLoop, WithoutAClientItStillDrainsAndTheNextClientGetsThePackets) {
  Start({});
  Fake().wait_for_client = {kOsClientNotYet, kOsClientNotYet};
  Fill(0, 1, "kept");
  Fake().signal_pending = true;
  EXPECT_EQ(Cycle(), kWaiting1);
  EXPECT_EQ(Area()->slots[0].empty, 1) << "not drained while nobody was connected";
  Fake().event_wait = {kFakeTimesOut};
  EXPECT_EQ(Cycle(), "");  // still nobody, and nothing said again
  Fake().event_wait = {kFakeTimesOut};
  EXPECT_EQ(Cycle(), std::string(kConnected) + kHeaderLine);
  EXPECT_EQ(RecordPayloads(Fake().written), (Calls{"kept"}));
}

// Nobody connected while 3,000 large packets come: the relay drains every
// slot (the other nodes keep theirs free), keeps the latest records that fit,
// and says at the next connect how many of the oldest it dropped.
TEST_F(RelayLoop, WithoutAClientTheOldestRecordsGoWhenTheBufferIsFull) {
  Start({});
  Fake().wait_for_client.assign(1000, kOsClientNotYet);
  Cycle();
  for (int round = 0; round < 3; ++round) {
    FillNumbered(round * 1000, 1000, 60000);
    Fake().signal_pending = true;
    DrainTurns();
    ASSERT_EQ(ReadySlots(), 0) << "round " << round;
  }
  Fake().wait_for_client.clear();
  Fake().event_wait = {kFakeTimesOut};
  const std::string said = Cycle();
  CycleUntilWritten();
  const std::vector<std::string> got = RecordPayloads(Fake().written);
  ASSERT_GT(got.size(), 0u);
  const int dropped = 3000 - int(got.size());
  EXPECT_EQ(said, std::string(kConnected) + std::to_string(dropped) +
                      " records were dropped while no client was connected (the oldest; the "
                      "latest follow).\n\r" + kHeaderLine);
  EXPECT_LE(got.size() * (60000 + 56), size_t(kHeldBytes));
  EXPECT_GE(got.size() * (60000 + 56), size_t(kHeldBytes) - 2 * kMaxRecordBytes);
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(NumberOf(got[i]), dropped + int(i));
}

// Draining for nobody, the relay lets the mutex go every few producer
// batches (or every buffer's worth of bytes) and comes back for the rest
// without waiting for a signal; the next client gets every record, in order.
TEST_F(RelayLoop, DrainingForNoReaderLetsTheMutexGoEveryFewBatches) {
  Start({});
  Fake().wait_for_client.assign(1000, kOsClientNotYet);
  Cycle();
  FillNumbered(0, 1000, 64);
  Fake().signal_pending = true;
  EXPECT_EQ(DrainTurns(), (std::vector<int>{256, 256, 256, 232}));
  // Records of 60,000-byte payloads, UDP and TCP in turn: a turn ends once
  // it has taken kHeldBytes.
  int per_turn = 0;
  for (uint64_t bytes = 0; bytes < kHeldBytes; ++per_turn) {
    bytes += 60000 + (per_turn % 2 == 0 ? 44 : 56);
  }
  FillNumbered(0, 100, 60000);
  Fake().signal_pending = true;
  EXPECT_EQ(DrainTurns(), (std::vector<int>{per_turn, 100 - per_turn}));

  FillNumbered(1000, 1000, 64);
  Fake().signal_pending = true;
  DrainTurns();
  Fake().wait_for_client.clear();
  Fake().event_wait = {kFakeTimesOut};
  Cycle();
  CycleUntilWritten();
  const std::vector<std::string> got = RecordPayloads(Fake().written);
  ASSERT_GE(got.size(), 1000u);
  const size_t first = got.size() - 1000;
  for (size_t i = first; i < got.size(); ++i) ASSERT_EQ(NumberOf(got[i]), 1000 + int(i - first));
}

// A scan cut short (by what a reading client is held, or by a turn's worth
// drained for nobody) leaves slots owed; slots that other producers refill
// meanwhile below them are newer and wait for them, however often it
// happens. Before, every scan began at slot 0 again and such slots passed
// the owed ones for as long as producers kept refilling them.
TEST_F(RelayLoop, SlotsOwedFromACutScanGoBeforeSlotsFilledSince) {
  for (const bool client : {true, false}) {
    SCOPED_TRACE(client ? "a client that reads" : "no client");
    SetUp();
    if (client) {
      Connected();
    } else {
      Start({});
      Fake().wait_for_client.assign(1000, kOsClientNotYet);
      Cycle();
    }
    FillNumbered(0, 1000, 1400);
    Fake().signal_pending = true;
    Fake().event_wait = {kFakeTimesOut};
    Cycle();
    ASSERT_GT(ReadySlots(), 0) << "the scan was cut short";
    ASSERT_EQ(Area()->slots[0].empty, 1);
    int next = 1000;
    for (int round = 0; round < 20 && ReadySlots() > 0; ++round) {
      // Other producers refill the slots the relay has freed, below the owed ones.
      for (int index = 0; index < 100 && Area()->slots[index].empty == 1; ++index) {
        Fill(index, 1, Numbered(next++, 1400));
      }
      Fake().signal_pending = true;
      Fake().event_wait = {kFakeTimesOut};
      Fake().client_probe = {{true, 0}};
      Cycle();
    }
    DrainTurns();
    Fake().wait_for_client.clear();
    Fake().event_wait = {kFakeTimesOut};
    Cycle();
    CycleUntilWritten();
    const std::vector<std::string> got =
        client ? WrittenPayloads() : RecordPayloads(Fake().written);
    ASSERT_GT(got.size(), 1000u);
    for (size_t i = 1; i < got.size(); ++i) {
      ASSERT_LT(NumberOf(got[i - 1]), NumberOf(got[i])) << "record " << i;
    }
  }
}

// A client that reads, but slower than its producer: once the buffer is
// full the slots stay ready (the producer is slowed), nothing is dropped,
// and everything arrives in order.
TEST_F(RelayLoop, ASlowClientLosesNothingAndItsSlotsWait) {
  Connected();
  FillNumbered(0, 1000, 60000);
  Fake().signal_pending = true;
  Cycle();
  const int waiting = ReadySlots();
  EXPECT_GT(waiting, 0) << "the buffer took all 60 MB";
  EXPECT_LT(waiting, 1000);
  // The client takes 100 KB a write, slowly, never stalling.
  std::string output;
  for (int i = 0; i < 2000 && (ReadySlots() > 0 || Fake().written.size() < 1000u * 60044); ++i) {
    Fake().write_for = {FakeWrite{100000, false, 0}};
    Fake().event_wait = {kFakeTimesOut};
    output += Cycle();
  }
  EXPECT_EQ(output, "");
  EXPECT_EQ(ReadySlots(), 0);
  const std::vector<std::string> got = WrittenPayloads();
  ASSERT_EQ(got.size(), 1000u);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(NumberOf(got[size_t(i)]), i);
}

// Each write offers whole records, as many as fit 64 KiB (a larger record
// alone): a client that reads what one write gave finds no record cut short
// at its end, and need not wait for the rest while the relay scans.
TEST_F(RelayLoop, EachWriteOffersWholeRecordsAboutAPipesWorth) {
  for (const uint32_t payload : {64u, 1400u, 30000u, 60000u, 65400u}) {
    SCOPED_TRACE(payload);
    SetUp();
    Connected();
    FillNumbered(0, 200, payload);
    Fake().signal_pending = true;
    Cycle();
    const size_t longest = std::max<size_t>(65536, payload + 56);
    size_t before = 0;
    for (int i = 0; i < 1000 && ReadySlots() + relay->held.count > 0; ++i) {
      Fake().event_wait = {kFakeTimesOut};
      Cycle();
      const std::string stream = std::string(24, '\0') + Fake().written;
      ASSERT_EQ(WholeLength(stream), stream.size()) << "write " << i;
      const size_t write = Fake().written.size() - before;
      ASSERT_LE(write, longest) << "write " << i;
      if (relay->held.count > 0) {
        ASSERT_GT(write + payload + 56, size_t(65536)) << "write " << i;
      }
      before = Fake().written.size();
    }
    EXPECT_EQ(WrittenPayloads().size(), 200u);
  }
}

// While a producer holds the mutex the relay does not wait for it as long as
// the client has records to take: it writes them, and drains the slots once
// the mutex is free or it has nothing left to write.
TEST_F(RelayLoop, WhileTheMutexIsBusyTheClientGetsWhatTheRelayHolds) {
  Connected();
  FillNumbered(0, 300, 1400);
  Fake().signal_pending = true;
  Cycle();
  ASSERT_EQ(ReadySlots(), 0);
  FillNumbered(300, 300, 1400);
  Fake().signal_pending = true;
  Fake().mutex_stays_locked = true;
  // Until the client has the first 300, the others stay in their slots.
  for (int i = 0; i < 100 && WrittenPayloads().size() < 300; ++i) {
    ASSERT_EQ(ReadySlots(), 300) << "drained under a mutex it could not have";
    Fake().event_wait = {kFakeTimesOut};
    Cycle();
  }
  // With nothing left to write it waits for the mutex (the fake's blocking
  // lock is granted), and drains.
  Fake().mutex_stays_locked = false;
  CycleUntilWritten();
  EXPECT_EQ(ReadySlots(), 0);
  const std::vector<std::string> got = WrittenPayloads();
  ASSERT_EQ(got.size(), 600u);
  for (int i = 0; i < 600; ++i) ASSERT_EQ(NumberOf(got[size_t(i)]), i);
  EXPECT_EQ(Fake().writes_under_mutex, 0);
}

// While packets come one at a time, the scan that finds one stops there, so
// that it goes out at once, and the rest of the scan follows. A burst, once
// a whole scan has met it, is drained whole.
TEST_F(RelayLoop, ALonePacketGoesOutBeforeTheRestOfItsScan) {
  Connected();
  Fill(10, 1, Numbered(0, 64));
  Fake().signal_pending = true;
  Cycle();
  CycleUntilWritten();
  ASSERT_EQ(WrittenPayloads().size(), 1u);

  Fill(3, 1, Numbered(1, 64));
  Fill(700, 1, Numbered(2, 64));
  Fake().signal_pending = true;
  Cycle();
  EXPECT_EQ(Area()->slots[3].empty, 1);
  EXPECT_EQ(Area()->slots[700].empty, 0) << "the scan went on past its first record";
  Fake().event_wait = {kFakeTimesOut};
  Cycle();
  EXPECT_EQ(WrittenPayloads().size(), 2u);
  EXPECT_EQ(Area()->slots[700].empty, 1) << "the rest of the scan is owed";
  CycleUntilWritten();

  FillNumbered(3, 100, 64);
  Fake().signal_pending = true;
  Cycle();
  Fake().event_wait = {kFakeTimesOut};
  Cycle();
  EXPECT_EQ(ReadySlots(), 0);
  FillNumbered(103, 100, 64);
  Fake().signal_pending = true;
  Cycle();
  EXPECT_EQ(ReadySlots(), 0) << "a burst met: whole scans again";
  CycleUntilWritten();
  const std::vector<std::string> got = WrittenPayloads();
  ASSERT_EQ(got.size(), 203u);
  for (int i = 0; i < 203; ++i) ASSERT_EQ(NumberOf(got[size_t(i)]), i);
  EXPECT_EQ(Fake().writes_under_mutex, 0);
}

// A client that takes nothing for a second is stalled: said once; the relay
// drains on, dropping the oldest whole records, and when the client reads
// again it says how many went. The record the client had part of is
// finished first: the stream stays whole.
TEST_F(RelayLoop, AStalledClientCostsTheOldestRecordsSaidAndCounted) {
  Connected();
  FillNumbered(0, 10, 1400);
  Fake().signal_pending = true;
  Cycle();
  // It takes part of the first record, then nothing.
  Fake().write_for = {FakeWrite{100, false, 0}};
  Fake().event_wait = {kFakeTimesOut};
  Cycle();
  std::string said;
  for (int i = 0; i < 200 && said.empty(); ++i) {
    Fake().write_for = {FakeWrite{0, false, 0}};
    Fake().event_wait = {kFakeTimesOut};
    said = Cycle();
  }
  EXPECT_EQ(said, kStalledLine);
  // Its producer goes on: 3,000 packets of 60,000 bytes, all drained.
  std::string output;
  for (int round = 0; round < 3; ++round) {
    FillNumbered(10 + round * 1000, 1000, 60000);
    Fake().signal_pending = true;
    DrainTurns(&output);
    ASSERT_EQ(ReadySlots(), 0) << "round " << round;
  }
  EXPECT_EQ(output, "") << "said once";
  // It reads again.
  const std::string again = CycleUntilWritten();
  EXPECT_EQ(WholeLength(std::string(24, '\0') + Fake().written), 24 + Fake().written.size());
  const std::vector<std::string> got = WrittenPayloads();
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(NumberOf(got[0]), 0) << "the record it had part of, finished";
  const int dropped = 3010 - int(got.size());
  EXPECT_EQ(again, "The client reads again; " + std::to_string(dropped) +
                       " records were dropped while it took nothing.\n\r");
  for (size_t i = 1; i < got.size(); ++i) ASSERT_EQ(NumberOf(got[i]), dropped + int(i));
}

TEST_F(RelayLoop, AQuietClientIsLookedAtEveryTimeOutAndReplacedOnceGone) {
  Connected();
  Fake().event_wait = {kFakeTimesOut, kFakeTimesOut};
  Fake().client_probe = {{true, 0}, {false, 32}};
  EXPECT_EQ(Cycle(), "");
  EXPECT_EQ(Cycle(), "Error communicating to the client due to the connection lost [err: 32]\n\r");
  EXPECT_EQ(Fake().event_wait_ms, (std::vector<uint32_t>{300, 300, 300}));
  EXPECT_EQ(Fake().written, "");
  // The next client gets its header at once, without a packet or a signal.
  Fake().event_wait = {kFakeTimesOut};
  EXPECT_EQ(Cycle(), std::string(kWaiting1) + kConnected + kHeaderLine);
  EXPECT_EQ(Fake().written, GlobalHeader());
}

// A failed connect is tried again after a real pause of 300 ms, however
// many signals come meanwhile; the slots are drained all the same.
TEST_F(RelayLoop, AFailedConnectIsRetriedAfterAPauseNotAtTheProducersRate) {
  Start({});
  Fake().wait_for_client = {kOsClientWaitFailed, kOsClientNotYet};
  Fake().wait_error = 2;
  const std::string failed = std::string(kWaiting1) + "Error in pipe connection [err: 2]\n\r";
  EXPECT_EQ(Cycle(), failed);
  const uint64_t failed_at = Fake().now_ms;
  std::string output;
  for (int i = 0; i < 20; ++i) {
    Fill(i, 1, "steady");
    Fake().signal_pending = true;
    output += Cycle();
  }
  EXPECT_EQ(output, "") << "retried before the pause was over";
  EXPECT_EQ(ReadySlots(), 0);
  int polls = 0;
  for (const std::string& call : Fake().calls) polls += call == "poll_for_client" ? 1 : 0;
  EXPECT_EQ(polls, 1);
  // Time passes without signals: the next try comes once 300 ms are over.
  while (Fake().now_ms < failed_at + 300) {
    Fake().event_wait = {kFakeTimesOut};
    EXPECT_EQ(Cycle(), "");
  }
  Fake().event_wait = {kFakeTimesOut};
  EXPECT_EQ(Cycle(), kWaiting1);
  Fake().event_wait = {kFakeTimesOut};
  EXPECT_EQ(Cycle(), std::string(kConnected) + kHeaderLine);
  EXPECT_EQ(RecordPayloads(Fake().written), Calls(20, "steady"));
}

TEST(InformationRequests, AreAnsweredWithoutOpeningAnything) {
  const struct {
    const char* argument;
    bool answered;
    const char* output_begins;
  } cases[] = {
      // -h, --help and /? are checked on the real relay (relay_e2e.information),
      // which shows the version only by its shape: this build's is checked here.
      {"--version", true, "brellowin-relay " BRELLOWIN_VERSION "\n"},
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
