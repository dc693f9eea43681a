// The relay itself dies: killed with SIGKILL at random points (just after it
// made its pipe, mid-scan, mid-write with the shared mutex held) and started
// again while two producers keep sending. Each new relay starts cleanly, no
// producer deadlocks, no slot is corrupted, and each producer's packets
// submitted after a relay's start-up reset reach that relay's client without
// a gap for as long as it lives; the last relay, left running, gets every one.
//
// "After the reset": the reset runs, under the mutex, after "Pipe created!"
// and before the first "Waiting for Wireshark" line. Once that line is seen
// the test makes a mark file; a producer looks for it before each submit and
// reports the first sequence number whose submit started after it existed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <string>

#include "faults/fault_harness.h"

namespace {

constexpr int kNode = BRELLOWIN_TEST_NODE;
constexpr uint16_t kProducers[] = {1, 2};
constexpr uint64_t kCount = 40000;  // per producer
constexpr int kRestarts = 24;

class RelayDies : public FaultTest {};

enum KillPoint {
  kAfterPipeCreated,  // 0..3 ms after "Pipe created!": around the reset
  kAnyTime,           // while forwarding, at a random moment
  kMidWrite,          // client stopped, pipe full: blocked in a write, mutex held
};

struct Incarnation {
  KillPoint point;
  Child* relay;
  Child* client;  // null when the relay died before it had one
  int mark;       // the mark made once it was waiting, or 0
  std::string capture;
};

// The sequence number a producer printed for mark `mark`, or -1.
int64_t MarkSeq(const Child* producer, int mark) {
  std::istringstream lines(Output(producer));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string word;
    int number = 0;
    long long seq = 0;
    if (fields >> word >> number >> seq && word == "mark" && number == mark) return seq;
  }
  return -1;
}

// Everything a relay may say here; anything else is a fault. A relay
// started after one that died finds the packets that waited meanwhile, and
// any slot the dead one was draining.
bool IsExpectedLine(const std::string& line) {
  static const std::regex kStartUpLines(
      "(Emptied [0-9]+ slots? of node " + std::to_string(kNode) +
      " that a relay had begun to drain when it ended\\.|[0-9]+ packets? waits? for node " +
      std::to_string(kNode) + ": (it goes|they go) to the first client\\.)\r?");
  const std::string said = line + "\n\r";  // as printed, before OutputLines split it
  return said == kPipeCreatedLine || said == WaitingLine(kNode) || said == kConnectedLine ||
         said == kHeaderLine || line.empty() || std::regex_match(line, kStartUpLines);
}

bool HasAll(const std::map<uint16_t, uint64_t>& last, uint64_t count) {
  for (uint16_t id : kProducers) {
    auto found = last.find(id);
    if (found == last.end() || found->second != count - 1) return false;
  }
  return true;
}

TEST_F(RelayDies, KilledAtRandomPointsAndStartedAgain) {
  std::mt19937 random(1312);
  const std::string marks = WorkPath("mark");
  std::vector<Incarnation> lives;
  int next_mark = 1;

  // Starts a relay and, unless it is to die at once, a client; false when
  // the relay did not come up cleanly.
  auto start = [&](KillPoint point) -> bool {
    const std::string name = "relay-" + std::to_string(lives.size());
    Incarnation life = {point, StartRelay(name, kNode), nullptr, 0, ""};
    if (point == kAfterPipeCreated) {
      EXPECT_TRUE(WaitForText(life.relay, kPipeCreatedLine, 10000)) << Output(life.relay);
      SleepMs(int(random() % 4));
      lives.push_back(life);
      return true;
    }
    if (!WaitForText(life.relay, WaitingLine(kNode), 10000)) {
      ADD_FAILURE() << name << " did not start: " << Output(life.relay);
      return false;
    }
    life.mark = next_mark++;
    std::FILE* file = std::fopen((marks + "." + std::to_string(life.mark)).c_str(), "w");
    EXPECT_NE(file, nullptr);
    if (file != nullptr) std::fclose(file);
    life.capture = WorkPath(name + ".pcap");
    life.client = StartClient(name + "-client", kNode, life.capture, 0, random(), 120);
    lives.push_back(life);
    if (!WaitForText(life.relay, kHeaderLine, 10000)) {
      ADD_FAILURE() << name << " got no client: " << Output(life.relay);
      return false;
    }
    return true;
  };

  // The first relay empties the area before any producer runs.
  ASSERT_TRUE(start(kAnyTime));
  std::vector<Child*> producers;
  for (uint16_t id : kProducers) {
    producers.push_back(Spawn("producer-" + std::to_string(id),
                              {ProducerProgram(), "send", "--node", std::to_string(kNode), "--id",
                               std::to_string(id), "--count", std::to_string(kCount), "--rate",
                               "4000", "--mark-prefix", marks, "--timeout-ms", "60000"}));
  }
  std::map<KillPoint, int> kills;
  for (int restart = 0; restart < kRestarts; ++restart) {
    Incarnation& life = lives.back();
    if (life.point == kAnyTime) SleepMs(50 + int(random() % 350));
    if (life.point == kMidWrite) {
      SleepMs(50 + int(random() % 150));
      Signal(life.client, SIGSTOP);
      EXPECT_GE(SettledUnreadBytes(life.client->pid), 0) << "relay " << restart;
    }
    ASSERT_TRUE(IsRunning(life.relay)) << "relay ended by itself: " << Output(life.relay);
    Kill(life.relay);
    ++kills[life.point];
    if (life.client != nullptr) {
      // It reads what the dead relay left in the pipe, then the end.
      Signal(life.client, SIGCONT);
      EXPECT_TRUE(WaitExit(life.client, 10000)) << "client of relay " << restart;
    }
    for (Child* producer : producers) {
      ASSERT_TRUE(IsRunning(producer)) << "the producers ran out before restart " << restart;
    }
    ASSERT_TRUE(start(KillPoint((restart + 1) % 3)));
  }
  // The last relay lives: everything from its reset on must arrive.
  if (lives.back().point == kAfterPipeCreated) {
    Kill(lives.back().relay);
    ++kills[kAfterPipeCreated];
    ASSERT_TRUE(start(kAnyTime));
  }
  for (Child* producer : producers) {
    ASSERT_TRUE(WaitExit(producer, 60000)) << "a producer never finished: " << Output(producer);
    EXPECT_EQ(ExitStatus(producer), 0) << Output(producer);
  }
  const Incarnation& final_life = lives.back();
  std::map<uint16_t, uint64_t> last_seen;
  for (long long deadline = NowMs() + 10000; NowMs() < deadline; SleepMs(100)) {
    const Capture capture = ReadCapture(final_life.capture);
    for (const CaptureRecord& record : capture.records) {
      SyntheticPacket packet;
      std::string why;
      if (ReadSynthetic(capture, record, kSizesSmall, kNode, &packet, &why)) {
        last_seen[packet.producer] = packet.seq;
      }
    }
    if (HasAll(last_seen, kCount)) break;
  }
  Kill(final_life.client);
  EXPECT_TRUE(IsRunning(final_life.relay)) << Output(final_life.relay);

  // Each relay came up cleanly and said nothing unexpected.
  for (const Incarnation& life : lives) {
    EXPECT_EQ(CountLines(life.relay, kPipeCreatedLine), 1) << Output(life.relay);
    for (const std::string& line : OutputLines(life.relay)) {
      EXPECT_TRUE(IsExpectedLine(line)) << life.relay->name << ": " << line;
    }
  }

  // The captures, in the order the relays lived.
  std::vector<std::string> paths;
  for (const Incarnation& life : lives) {
    if (!life.capture.empty()) paths.push_back(life.capture);
  }
  const std::vector<TsharkReport> reports = TsharkRead(paths);
  std::map<uint16_t, int64_t> previous;
  long long delivered = 0, duplicated = 0, after_reset = 0;
  size_t report = 0;
  for (const Incarnation& life : lives) {
    if (life.capture.empty()) continue;
    const Capture capture = ReadCapture(life.capture);
    ASSERT_TRUE(capture.header_ok) << life.capture;
    std::string why;
    EXPECT_TRUE(TsharkAgrees(reports[report++], capture, &why)) << why;
    std::map<uint16_t, int64_t> mark_seq, expected_next;
    for (size_t p = 0; p < std::size(kProducers); ++p) {
      mark_seq[kProducers[p]] = MarkSeq(producers[p], life.mark);
      EXPECT_GE(mark_seq[kProducers[p]], 0) << "no mark " << life.mark;
      expected_next[kProducers[p]] = mark_seq[kProducers[p]];
    }
    for (const CaptureRecord& record : capture.records) {
      SyntheticPacket packet;
      ASSERT_TRUE(ReadSynthetic(capture, record, kSizesSmall, kNode, &packet, &why)) << why;
      auto seen = previous.find(packet.producer);
      if (seen != previous.end() && int64_t(packet.seq) <= seen->second) {
        ++duplicated;
        ADD_FAILURE() << "producer " << packet.producer << " seq " << packet.seq << " after "
                      << seen->second << " in " << life.capture;
      }
      previous[packet.producer] = int64_t(packet.seq);
      ++delivered;
      // From its mark on, a producer's packets arrive without a gap.
      int64_t& next = expected_next[packet.producer];
      if (int64_t(packet.seq) >= mark_seq[packet.producer]) {
        EXPECT_EQ(int64_t(packet.seq), next)
            << life.relay->name << ": packets submitted after its reset went missing";
        next = int64_t(packet.seq) + 1;
        ++after_reset;
      }
    }
    if (&life == &final_life) {
      for (uint16_t id : kProducers) {
        EXPECT_EQ(expected_next[id], int64_t(kCount))
            << "producer " << id << ": packets after the last reset went missing";
      }
    }
  }
  std::ostringstream note;
  note << kills[kAfterPipeCreated] << " after pipe created, " << kills[kAnyTime] << " at any time, "
       << kills[kMidWrite] << " mid-write; " << after_reset
       << " packets submitted after the reset of the relay that took them arrived without a "
          "gap, and so did every one after the last reset";
  const long long sent = (long long)(kCount * std::size(kProducers));
  PrintFigures("relay killed and restarted",
               kills[kAfterPipeCreated] + kills[kAnyTime] + kills[kMidWrite], sent, delivered,
               sent - delivered, duplicated, note.str());
}

}  // namespace
