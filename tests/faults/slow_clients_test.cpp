// Capture clients that read slowly or not at all, and nodes that nobody
// captures, beside nodes that work normally. Real relays, producers and
// clients; a client "that never reads" is a fault_client stopped with
// SIGSTOP once connected, so its pipe fills and stays full.
//
// What the relay can promise, and these tests assert exactly: it never holds
// up another node's producers; the records it still holds reach the next
// client whole, in order and once; bytes it had already written into a
// client's pipe die with that client (at most a pipe's worth); and whatever
// it drops (a stalled client or none, with its buffer full) are its oldest
// records, counted on its console.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "faults/fault_harness.h"
#include "relay/relay.h"

namespace {

// The eight nodes handed to this test (tests/CMakeLists.txt).
constexpr int kStalledNode = BRELLOWIN_TEST_NODE;
constexpr int kBesideNode = BRELLOWIN_TEST_NODE + 1;
constexpr int kCapturedNode = BRELLOWIN_TEST_NODE + 2;
constexpr int kUncapturedNode = BRELLOWIN_TEST_NODE + 3;
constexpr int kHeldNode = BRELLOWIN_TEST_NODE + 4;
constexpr int kSlowNode = BRELLOWIN_TEST_NODE + 5;
constexpr int kFullNode = BRELLOWIN_TEST_NODE + 6;
constexpr int kBlockedNode = BRELLOWIN_TEST_NODE + 7;
constexpr uint16_t kProducer = 3;

// How many packets of `sizes`, from seq 0, make records of more than `bytes`.
uint64_t PacketsOver(SizeMix sizes, uint64_t bytes) {
  uint64_t count = 0;
  for (uint64_t total = 0; total <= bytes; ++count) total += RecordSize(sizes, kProducer, count);
  return count;
}

// Mixed packets: ten times the area's slots at least, and more than the
// relay's buffer holds by an eighth.
const uint64_t kFlood = std::max<uint64_t>(10000, PacketsOver(kSizesMixed, kHeldBytes + kHeldBytes / 8));

const char kStalledLine[] =
    "The client has taken nothing for 1000 ms: dropping the oldest records until it reads again.";

class SlowClients : public FaultTest {};

Child* Send(const std::string& name, int node, uint64_t count, uint64_t first_seq = 0,
            const char* sizes = "small", double rate = 0) {
  std::vector<std::string> argv = {ProducerProgram(), "send", "--node", std::to_string(node),
                                   "--id", std::to_string(kProducer), "--count",
                                   std::to_string(count), "--first-seq",
                                   std::to_string(first_seq), "--sizes", sizes,
                                   "--timeout-ms", "60000"};
  if (rate > 0) {
    argv.push_back("--rate");
    argv.push_back(std::to_string(rate));
  }
  return Spawn(name, argv);
}

// The sequence numbers of a capture's whole records, each checked as an
// unchanged packet of kProducer for `node`; the capture read in tshark too.
std::vector<uint64_t> Sequences(const std::string& path, int node, SizeMix sizes) {
  std::vector<uint64_t> seqs;
  const Capture capture = ReadCapture(path);
  EXPECT_TRUE(capture.header_ok) << path;
  std::string why;
  for (const CaptureRecord& record : capture.records) {
    SyntheticPacket packet;
    if (!ReadSynthetic(capture, record, sizes, uint8_t(node), &packet, &why)) {
      ADD_FAILURE() << path << ": " << why;
      break;
    }
    EXPECT_EQ(packet.producer, kProducer);
    seqs.push_back(packet.seq);
  }
  EXPECT_TRUE(TsharkAgrees(TsharkRead({path})[0], capture, &why)) << why;
  return seqs;
}

// Every seq once and in order: first, first + 1, ...
::testing::AssertionResult Consecutive(const std::vector<uint64_t>& seqs, uint64_t first) {
  for (size_t i = 0; i < seqs.size(); ++i) {
    if (seqs[i] != first + i) {
      return ::testing::AssertionFailure()
             << "record " << i << " is packet " << seqs[i] << ", expected " << first + i;
    }
  }
  return ::testing::AssertionSuccess();
}

long long LongestSubmitUs(const Child* producer) {
  const std::string output = Output(producer);
  const size_t at = output.find("longest submit ");
  long long us = -1;
  if (at != std::string::npos) std::sscanf(output.c_str() + at, "longest submit %lld", &us);
  return us;
}

// The count in the relay's line that ends with `tail` (the first such line).
long long DroppedCount(const Child* relay, const std::string& tail) {
  for (const std::string& line : OutputLines(relay)) {
    if (line.find(tail) == std::string::npos) continue;
    const size_t digits = line.find_first_of("0123456789");
    if (digits != std::string::npos) return std::stoll(line.substr(digits));
  }
  return -1;
}

// A client on one node never reads. Another node's producer is never held
// up and its client gets every packet, while the stalled node's producer
// sends ten times the area's slots and is never refused: its relay drops
// its oldest records once the client has stalled, says so once, and counts
// them. The stalled client, killed, is replaced by one that gets the latest
// records whole and in order.
TEST_F(SlowClients, AClientThatNeverReadsHoldsUpNoOtherNode) {
  Child* stalled_relay = StartRelay("stalled-relay", kStalledNode);
  Child* beside_relay = StartRelay("beside-relay", kBesideNode);
  ASSERT_TRUE(WaitForText(stalled_relay, WaitingLine(kStalledNode), 10000));
  ASSERT_TRUE(WaitForText(beside_relay, WaitingLine(kBesideNode), 10000));
  Child* stalled = StartClient("stalled", kStalledNode, WorkPath("stalled.pcap"), 0, 1);
  const std::string beside_path = WorkPath("beside.pcap");
  Child* beside = StartClient("beside", kBesideNode, beside_path, 0, 2);
  ASSERT_TRUE(WaitForText(stalled, "connected ", 10000));
  ASSERT_TRUE(WaitForText(stalled_relay, kHeaderLine, 10000));
  ASSERT_TRUE(WaitForText(beside_relay, kHeaderLine, 10000));
  Signal(stalled, SIGSTOP);

  Child* flood = Send("flood", kStalledNode, kFlood, 0, "mixed");
  ASSERT_TRUE(WaitForText(stalled_relay, kStalledLine, 30000)) << Output(stalled_relay);
  // 1,000 packets at 1,000 a second beside it, each submit timed.
  Child* paced = Send("paced", kBesideNode, 1000, 0, "small", 1000);
  ASSERT_TRUE(WaitExit(paced, 60000));
  EXPECT_EQ(ExitStatus(paced), 0) << Output(paced);
  ASSERT_TRUE(WaitExit(flood, 120000));
  EXPECT_EQ(ExitStatus(flood), 0) << "the stalled node's producer was refused: " << Output(flood);
  const long long longest_beside_us = LongestSubmitUs(paced);

  // The stalled client goes; the relay says how many it dropped meanwhile.
  Kill(stalled);
  ASSERT_TRUE(WaitForText(stalled_relay, "records were dropped while it took nothing", 20000))
      << Output(stalled_relay);
  const long long dropped = DroppedCount(stalled_relay, "records were dropped while it took nothing");
  EXPECT_GT(dropped, 0);
  EXPECT_EQ(CountLines(stalled_relay, kStalledLine), 1) << Output(stalled_relay);

  // The next client gets the latest records, whole, in order, to the last.
  const std::string next_path = WorkPath("next.pcap");
  Child* next = StartClient("next", kStalledNode, next_path, 0, 3);
  ASSERT_TRUE(WaitForText(next, "connected ", 10000));
  // Both streams are done once they stop growing; then the clients go.
  for (const std::string& path : {next_path, beside_path}) {
    long long last = -1;
    for (int stable = 0; stable < 10; SleepMs(100)) {
      const long long size = (long long)ReadFile(path).size();
      stable = size == last ? stable + 1 : 0;
      last = size;
    }
  }
  Kill(next);
  Kill(beside);

  const std::vector<uint64_t> beside_seqs = Sequences(beside_path, kBesideNode, kSizesSmall);
  EXPECT_EQ(beside_seqs.size(), 1000u) << "the other node's client missed packets";
  EXPECT_TRUE(Consecutive(beside_seqs, 0));

  const std::vector<uint64_t> stalled_seqs =
      Sequences(WorkPath("stalled.pcap"), kStalledNode, kSizesMixed);
  const std::vector<uint64_t> next_seqs = Sequences(next_path, kStalledNode, kSizesMixed);
  ASSERT_FALSE(next_seqs.empty());
  EXPECT_EQ(next_seqs.back(), kFlood - 1) << "the latest records never arrived";
  // The next client's records run without a gap to the last one: the
  // relay's drops, and what died in the stalled client's pipe, lie before.
  // (Its first record may be one the stalled client had part of.)
  const size_t from = next_seqs.size() > 1 && next_seqs[1] != next_seqs[0] + 1 ? 1 : 0;
  EXPECT_TRUE(Consecutive(std::vector<uint64_t>(next_seqs.begin() + long(from), next_seqs.end()),
                          next_seqs[from]));
  const uint64_t stalled_last = stalled_seqs.empty() ? 0 : stalled_seqs.back() + 1;
  EXPECT_TRUE(Consecutive(stalled_seqs, 0));
  EXPECT_GE(next_seqs.front(), stalled_last) << "a record twice";
  const long long missing =
      (long long)kFlood - (long long)stalled_seqs.size() - (long long)next_seqs.size();
  EXPECT_GE(missing, dropped) << "fewer records missing than the relay said it dropped";

  std::ostringstream note;
  note << "longest submit on the other node " << longest_beside_us << " us; the stalled relay "
       << "dropped " << dropped << " of its oldest records; the next client got "
       << next_seqs.size() << ", to the last";
  PrintFigures("a client that never reads, beside another node", 1, (long long)kFlood + 1000,
               (long long)(beside_seqs.size() + stalled_seqs.size() + next_seqs.size()), missing, 0,
               note.str());
  EXPECT_TRUE(IsRunning(stalled_relay));
  EXPECT_TRUE(IsRunning(beside_relay));
}

// The uncaptured node's relay has no client while its producer sends ten
// times the area's slots: it drains them all the same, so the captured
// node's client, beside it, gets every packet. The client that comes to the
// uncaptured node afterwards is told how many of the oldest went and gets the latest, in order.
TEST_F(SlowClients, ANodeNobodyCapturesStarvesNoOtherNode) {
  Child* captured_relay = StartRelay("captured-relay", kCapturedNode);
  Child* uncaptured_relay = StartRelay("uncaptured-relay", kUncapturedNode);
  ASSERT_TRUE(WaitForText(captured_relay, WaitingLine(kCapturedNode), 10000));
  ASSERT_TRUE(WaitForText(uncaptured_relay, WaitingLine(kUncapturedNode), 10000));
  const std::string captured_path = WorkPath("captured.pcap");
  Child* captured = StartClient("captured", kCapturedNode, captured_path, 0, 1);
  ASSERT_TRUE(WaitForText(captured_relay, kHeaderLine, 10000));

  uint64_t flood_bytes = 0;
  for (uint64_t seq = 0; seq < kFlood; ++seq) flood_bytes += RecordSize(kSizesMixed, kProducer, seq);
  ASSERT_GT(flood_bytes, uint64_t(kHeldBytes) + kHeldBytes / 8) << "the flood must overflow the relay's buffer";
  Child* flood = Send("flood", kUncapturedNode, kFlood, 0, "mixed");
  Child* steady = Send("steady", kCapturedNode, 2000, 0, "small", 2000);
  ASSERT_TRUE(WaitExit(flood, 120000));
  EXPECT_EQ(ExitStatus(flood), 0) << Output(flood);
  ASSERT_TRUE(WaitExit(steady, 120000));
  EXPECT_EQ(ExitStatus(steady), 0) << Output(steady);

  const std::string late_path = WorkPath("late.pcap");
  Child* late = StartClient("late", kUncapturedNode, late_path, 0, 2);
  ASSERT_TRUE(WaitForText(uncaptured_relay, kHeaderLine, 10000));
  for (const std::string& path : {captured_path, late_path}) {
    long long last = -1;
    for (int stable = 0; stable < 10; SleepMs(100)) {
      const long long size = (long long)ReadFile(path).size();
      stable = size == last ? stable + 1 : 0;
      last = size;
    }
  }
  Kill(captured);
  Kill(late);

  const std::vector<uint64_t> captured_seqs = Sequences(captured_path, kCapturedNode, kSizesSmall);
  EXPECT_EQ(captured_seqs.size(), 2000u);
  EXPECT_TRUE(Consecutive(captured_seqs, 0));

  const std::vector<uint64_t> late_seqs = Sequences(late_path, kUncapturedNode, kSizesMixed);
  ASSERT_FALSE(late_seqs.empty());
  const long long dropped =
      DroppedCount(uncaptured_relay, "records were dropped while no client was connected");
  // Exactly the oldest went: the late client has the rest, to the last.
  EXPECT_GT(dropped, 0) << Output(uncaptured_relay);
  EXPECT_EQ(late_seqs.front(), uint64_t(dropped));
  EXPECT_TRUE(Consecutive(late_seqs, uint64_t(dropped)));
  EXPECT_EQ(late_seqs.back(), kFlood - 1);
  PrintFigures("a node nobody captures, beside a captured one", 1, (long long)kFlood + 2000,
               (long long)(captured_seqs.size() + late_seqs.size()), dropped, 0,
               "the uncaptured relay dropped its " + std::to_string(dropped) +
                   " oldest records and said so at the next connect");
}

// A client that reads nothing is killed while the relay holds records it
// could not write (the pipe is full, the buffer is not). The next client
// gets every record the relay held, whole, in order, once; the only ones
// missing are those that sat in the dead client's pipe: one run from the
// first packet on, no more bytes than that pipe holds.
TEST_F(SlowClients, AClientKilledWhileTheRelayHeldRecordsLosesOnlyItsPipe) {
  // Mixed: far more than a pipe, half the relay's buffer.
  const uint64_t kPackets = PacketsOver(kSizesMixed, kHeldBytes / 2);
  Child* relay = StartRelay("relay", kHeldNode);
  ASSERT_TRUE(WaitForText(relay, WaitingLine(kHeldNode), 10000));
  Child* first = StartClient("first", kHeldNode, WorkPath("first.pcap"), 0, 1);
  ASSERT_TRUE(WaitForText(first, "connected ", 10000));
  ASSERT_TRUE(WaitForText(relay, kHeaderLine, 10000));
  std::istringstream words(Output(first));
  std::string word;
  long pipe_size = -1;
  words >> word >> pipe_size;
  ASSERT_GT(pipe_size, 0);
  ASSERT_GT(kHeldBytes / 2, 2 * uint64_t(pipe_size)) << "the packets must fill the pipe by far";
  Signal(first, SIGSTOP);
  Child* producer = Send("producer", kHeldNode, kPackets, 0, "mixed");
  ASSERT_TRUE(WaitExit(producer, 60000));
  ASSERT_EQ(ExitStatus(producer), 0) << Output(producer);
  // All drained (the relay holds them or wrote them) once it says the
  // client has stalled; the buffer never filled, so it dropped nothing.
  ASSERT_TRUE(WaitForText(relay, kStalledLine, 30000)) << Output(relay);
  const std::string first_bytes = ReadFile(WorkPath("first.pcap"));
  Kill(first);
  ASSERT_TRUE(WaitForText(relay, "The client left; 0 records were dropped", 20000))
      << Output(relay);

  const std::string next_path = WorkPath("next.pcap");
  Child* next = StartClient("next", kHeldNode, next_path, 0, 2);
  ASSERT_TRUE(WaitForText(next, "connected ", 10000));
  long long last = -1;
  for (int stable = 0; stable < 10; SleepMs(100)) {
    const long long size = (long long)ReadFile(next_path).size();
    stable = size == last ? stable + 1 : 0;
    last = size;
  }
  Kill(next);

  const std::vector<uint64_t> seqs = Sequences(next_path, kHeldNode, kSizesMixed);
  ASSERT_FALSE(seqs.empty());
  EXPECT_TRUE(Consecutive(seqs, seqs.front()));
  EXPECT_EQ(seqs.back(), kPackets - 1);
  // What is missing sat in the dead pipe: the global header and whole
  // records from packet 0 on, within the pipe's size; the client took
  // nothing (it was stopped before the first record).
  ASSERT_LE(first_bytes.size(), 24u);
  uint64_t in_pipe = 24 - first_bytes.size();
  for (uint64_t seq = 0; seq < seqs.front(); ++seq) {
    in_pipe += RecordSize(kSizesMixed, kProducer, seq);
  }
  EXPECT_LE(in_pipe, uint64_t(pipe_size)) << "lost more than the dead client's pipe held";
  PrintFigures("client killed while the relay held records", 1, (long long)kPackets,
               (long long)seqs.size(), (long long)seqs.front(), 0,
               std::to_string(seqs.front()) + " records (" + std::to_string(in_pipe) +
                   " bytes with the header) died in a pipe of " + std::to_string(pipe_size));
}

// A client that reads, but slower than its producer (it pauses 150 ms
// between bursts, far from the second that counts as stalled even on a
// loaded machine): nothing is lost;
// the producer is slowed, its slots waiting while the relay's buffer is full.
TEST_F(SlowClients, ASlowClientLosesNothingAndSlowsItsProducer) {
  const uint64_t kPackets = PacketsOver(kSizesMixed, 2 * uint64_t(kHeldBytes));  // mixed sizes
  Child* relay = StartRelay("relay", kSlowNode);
  ASSERT_TRUE(WaitForText(relay, WaitingLine(kSlowNode), 10000));
  const std::string path = WorkPath("slow.pcap");
  Child* client = StartClient("slow", kSlowNode, path, 0, 1, 600);
  ASSERT_TRUE(WaitForText(client, "connected ", 10000));
  ASSERT_TRUE(WaitForText(relay, kHeaderLine, 10000));
  Child* producer = Send("producer", kSlowNode, kPackets, 0, "mixed");
  int pauses = 0;
  while (IsRunning(producer) && pauses < 4000) {
    Signal(client, SIGSTOP);
    SleepMs(150);
    Signal(client, SIGCONT);
    SleepMs(50);
    ++pauses;
  }
  ASSERT_TRUE(WaitExit(producer, 240000));
  EXPECT_EQ(ExitStatus(producer), 0) << Output(producer);
  long long last = -1;
  for (int stable = 0; stable < 20; SleepMs(100)) {
    const long long size = (long long)ReadFile(path).size();
    stable = size == last ? stable + 1 : 0;
    last = size;
  }
  Kill(client);
  const std::vector<uint64_t> seqs = Sequences(path, kSlowNode, kSizesMixed);
  EXPECT_EQ(seqs.size(), kPackets);
  EXPECT_TRUE(Consecutive(seqs, 0));
  EXPECT_EQ(CountLines(relay, kStalledLine), 0) << Output(relay);
  PrintFigures("a client slower than its producer", pauses, (long long)kPackets,
               (long long)seqs.size(), (long long)kPackets - (long long)seqs.size(), 0,
               std::to_string(pauses) + " pauses of the client; longest submit " +
                   std::to_string(LongestSubmitUs(producer)) + " us");
}

// A full area is blamed on the node whose slots fill it, not on the node the
// injector sends to. The full node's relay is stopped (SIGSTOP: it still
// serves the node, holding its pipe's lock, but drains nothing) while a
// producer fills every slot for that node; an injector for the blocked node,
// whose relay runs, finds no free slot and says who holds them.
TEST_F(SlowClients, AFullAreaIsBlamedOnTheNodesWhoseSlotsFillIt) {
  Child* stopped_relay = StartRelay("stopped-relay", kFullNode);
  Child* running_relay = StartRelay("running-relay", kBlockedNode);
  ASSERT_TRUE(WaitForText(stopped_relay, WaitingLine(kFullNode), 10000));
  ASSERT_TRUE(WaitForText(running_relay, WaitingLine(kBlockedNode), 10000));
  Signal(stopped_relay, SIGSTOP);
  Child* fill = Send("fill", kFullNode, kSlotCount);
  ASSERT_TRUE(WaitExit(fill, 60000));
  ASSERT_EQ(ExitStatus(fill), 0) << Output(fill);

  // The hint comes after 3 s without a free slot; the injector gives up later.
  Child* inject = Spawn("inject", {FAULT_INJECT, "--node", std::to_string(kBlockedNode),
                                   "--count", "1", "--max-wait", "10"});
  ASSERT_TRUE(WaitExit(inject, 60000));
  EXPECT_NE(ExitStatus(inject), 0);
  EXPECT_NE(Output(inject).find("the area's slots are held by node " + std::to_string(kFullNode) +
                                " (1000 slots); is the relay of each running, and its capture "
                                "client reading?"),
            std::string::npos)
      << Output(inject);
  Signal(stopped_relay, SIGCONT);
  EXPECT_TRUE(IsRunning(running_relay));
}

}  // namespace
