// Capture clients that die. In a soak the client is killed with SIGKILL
// again and again at random points of the stream, often mid-record, and
// replaced. Across all captures no packet appears twice or out of order,
// every capture reads in tshark, and the only packets missing are the ones
// the relay had already written into the dead client's pipe buffer, unread:
// nothing the relay still held is lost.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstring>
#include <random>
#include <sstream>
#include <string>

#include "faults/fault_harness.h"

namespace {

constexpr int kSoakNode = BRELLOWIN_TEST_NODE;
constexpr int kLeaveNode = BRELLOWIN_TEST_NODE + 1;
constexpr uint16_t kProducer = 1;

class ClientsDie : public FaultTest {};

uint64_t FileSize(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 ? uint64_t(status.st_size) : 0;
}

bool WaitForSize(const std::string& path, uint64_t size, int timeout_ms) {
  const long long deadline = NowMs() + timeout_ms;
  while (NowMs() < deadline) {
    if (FileSize(path) >= size) return true;
    SleepMs(1);
  }
  return false;
}

struct KillRecord {
  int index;
  bool measured;  // stopped first and the unread bytes measured
  uint64_t read;  // bytes the client had taken (its file)
  long unread;    // measured bytes in the pipe at the kill, or -1
  int pipe_size;  // F_GETPIPE_SZ of the client's pipe
};

int PipeSizeOf(const Child* client) {
  std::istringstream words(Output(client));
  std::string word;
  int size = -1;
  words >> word >> size;
  return word == "connected" ? size : -1;
}

// The records the relay said it dropped, per kill: while the killed client
// took nothing (said when it left) and while no client was connected (said
// when the next one connected).
std::vector<long long> DroppedPerKill(const std::string& console, int kills) {
  std::vector<long long> dropped(size_t(kills) + 1, 0);
  int connections = 0;
  size_t at = 0;
  while (at < console.size()) {
    size_t end = console.find('\n', at);
    if (end == std::string::npos) end = console.size();
    const std::string line = console.substr(at, end - at);
    at = end + 1;
    if (line.find("Wireshark connected.") != std::string::npos) ++connections;
    long long count = 0;
    if (std::sscanf(line.c_str(), "%lld records were dropped while no client", &count) == 1) {
      // Said once connection `connections` is made: the gap before it.
      if (connections >= 2 && connections - 2 < kills) dropped[size_t(connections - 2)] += count;
    } else if (line.find("records were dropped while it took nothing") != std::string::npos) {
      const size_t number = line.find("; ");
      if (number != std::string::npos &&
          std::sscanf(line.c_str() + number + 2, "%lld", &count) == 1 && connections >= 1 &&
          connections - 1 < kills) {
        dropped[size_t(connections - 1)] += count;
      }
    }
  }
  dropped.resize(size_t(kills));
  return dropped;
}

TEST_F(ClientsDie, KilledMidRecordSixtyTimesDuringASoak) {
  constexpr uint64_t kPackets = 200000;
  constexpr int kKills = 60;
  const int node = kSoakNode;
  Child* relay = StartRelay("relay", node);
  ASSERT_TRUE(WaitForText(relay, WaitingLine(node), 10000)) << Output(relay);

  std::mt19937_64 random(4242);
  std::vector<std::string> paths;
  std::vector<Child*> clients;
  auto start_client = [&]() {
    const std::string path = WorkPath("capture-" + std::to_string(paths.size()) + ".pcap");
    paths.push_back(path);
    // Small chunks seldom end where a record does.
    clients.push_back(StartClient("client-" + std::to_string(clients.size()), node, path, 0,
                                  random(), 120, 1 + unsigned(random() % 3000)));
  };
  start_client();
  ASSERT_TRUE(WaitForText(relay, kHeaderLine, 10000)) << Output(relay);

  Child* producer =
      Spawn("producer", {ProducerProgram(), "send", "--node", std::to_string(node), "--id",
                         std::to_string(kProducer), "--count", std::to_string(kPackets), "--sizes",
                         "mixed", "--timeout-ms", "60000"});
  std::vector<KillRecord> kills;
  for (int k = 0; k < kKills; ++k) {
    Child* client = clients.back();
    ASSERT_TRUE(WaitForText(client, "connected ", 10000)) << "client " << k << " never connected";
    const uint64_t threshold = 20000 + random() % 1200000;
    ASSERT_TRUE(WaitForSize(paths.back(), threshold, 20000))
        << "client " << k << " got no more than " << FileSize(paths.back()) << " bytes";
    ASSERT_TRUE(IsRunning(producer)) << "the soak ran out of packets before kill " << k;
    KillRecord kill = {k, k % 2 == 0, 0, -1, PipeSizeOf(client)};
    if (kill.measured) {
      Signal(client, SIGSTOP);
      kill.unread = SettledUnreadBytes(client->pid);
      ASSERT_GE(kill.unread, 0) << "could not measure the pipe of client " << k;
    } else {
      // Anywhere in the stream: the client reads chunks of random size.
      SleepMs(int(random() % 5));
    }
    Kill(client);
    kill.read = FileSize(paths.back());
    kills.push_back(kill);
    start_client();
  }
  ASSERT_TRUE(WaitExit(producer, 90000)) << "the producer did not finish";
  ASSERT_EQ(ExitStatus(producer), 0) << Output(producer);
  // The last client takes the rest; the stream is done when it stops growing.
  for (uint64_t size = FileSize(paths.back()), stable = 0; stable < 10; SleepMs(100)) {
    const uint64_t now = FileSize(paths.back());
    stable = now == size ? stable + 1 : 0;
    size = now;
  }
  Kill(clients.back());
  // Idle by now, the relay notices that one too.
  EXPECT_TRUE(WaitForText(relay, kConnectionLostPrefix, 20000, kKills + 1)) << Output(relay);
  EXPECT_TRUE(IsRunning(relay)) << Output(relay);

  // Every capture: the global header, whole synthetic records, perhaps one
  // last record cut short, and tshark reading it all.
  std::vector<Capture> captures;
  for (const std::string& path : paths) captures.push_back(ReadCapture(path));
  const std::vector<TsharkReport> reports = TsharkRead(paths);
  std::vector<std::vector<uint64_t>> seqs(captures.size());
  for (size_t c = 0; c < captures.size(); ++c) {
    ASSERT_TRUE(captures[c].header_ok) << paths[c];
    std::string why;
    EXPECT_TRUE(TsharkAgrees(reports[c], captures[c], &why)) << why;
    for (const CaptureRecord& record : captures[c].records) {
      SyntheticPacket packet;
      ASSERT_TRUE(ReadSynthetic(captures[c], record, kSizesMixed, node, &packet, &why)) << why;
      ASSERT_EQ(packet.producer, kProducer);
      seqs[c].push_back(packet.seq);
    }
    ASSERT_FALSE(seqs[c].empty()) << paths[c] << " holds no whole record";
  }

  // Across all captures: in order, none twice, the last one there.
  long long delivered = 0, duplicated = 0;
  int64_t previous = -1;
  for (size_t c = 0; c < captures.size(); ++c) {
    for (uint64_t seq : seqs[c]) {
      if (int64_t(seq) <= previous) {
        ++duplicated;
        ADD_FAILURE() << "seq " << seq << " after " << previous << " in " << paths[c];
      }
      previous = int64_t(seq);
      ++delivered;
    }
  }
  EXPECT_EQ(seqs.back().back(), kPackets - 1) << "the last packets never arrived";

  // Each kill: the packets between the last whole record of one capture and
  // the first of the next were lost. They must have been in the dead
  // client's pipe, written whole, or dropped by the relay and counted on its
  // console: while no client was connected its buffer filled (the oldest
  // go), or while the stopped client took nothing for a second. Those drops
  // are the oldest records the relay held: right after what the dead pipe
  // had, or, when the client had part of a record, right after that record,
  // which the next client gets whole first. `resume`, offset of the old
  // stream, is where the first record the relay still held would have begun.
  const std::vector<long long> dropped = DroppedPerKill(Output(relay), kKills);
  long long lost = 0;
  long max_unread = 0;
  long long dropped_total = 0;
  std::ostringstream table;
  int cut_mid_record = 0, resent_whole = 0;
  table << "kill | measured | client read | last record cut at | lost packets | dropped | "
           "lost bytes unread | pipe holds | unread measured\n";
  for (size_t k = 0; k < kills.size(); ++k) {
    const Capture& dead = captures[k];
    const Capture& next = captures[k + 1];
    const uint64_t last_seq = seqs[k].back();
    const uint64_t first_next = seqs[k + 1].front();
    const CaptureRecord& last_record = dead.records.back();
    const uint64_t whole_end = last_record.offset + 16 + last_record.incl_len;
    ASSERT_EQ(whole_end + dead.cut_bytes, kills[k].read);
    const long long gap = (long long)(first_next - last_seq - 1);
    const long long gap_after_first =
        seqs[k + 1].size() > 1 ? (long long)(seqs[k + 1][1] - first_next - 1) : 0;
    const long long dropped_here = dropped[k];
    dropped_total += dropped_here;
    long long in_pipe = gap;
    if (dropped_here > 0 && gap_after_first == dropped_here) {
      lost += gap_after_first;  // dropped behind the record the client had part of
    } else {
      ASSERT_GE(gap, dropped_here) << "kill " << k << ": fewer lost than the relay dropped";
      in_pipe = gap - dropped_here;
    }
    const long long lost_here = gap;
    lost += gap;
    uint64_t resume = whole_end;
    for (uint64_t seq = last_seq + 1; seq < last_seq + 1 + uint64_t(in_pipe); ++seq) {
      resume += RecordSize(kSizesMixed, kProducer, seq);
    }
    const uint64_t first_held = last_seq + 1 + uint64_t(in_pipe);
    const long unread = long(resume) - long(kills[k].read);
    max_unread = std::max(max_unread, unread);
    EXPECT_GT(kills[k].pipe_size, 0);
    EXPECT_LE(unread, kills[k].pipe_size)
        << "kill " << k << ": lost more than the pipe holds: a packet the relay still held";
    if (unread < 0 && dropped_here == 0) {
      // The client had begun the record that the next client got whole: the
      // same packet, the same bytes after the time stamp's seconds. (With
      // drops, that record may have been the oldest held, and gone.)
      ASSERT_EQ(in_pipe, 0) << "kill " << k;
      const CaptureRecord& first = next.records.front();
      const uint64_t cut = dead.cut_bytes;
      EXPECT_LT(cut, 16 + uint64_t(first.incl_len));
      EXPECT_EQ(cut, uint64_t(-unread));
      if (cut > 4) {
        EXPECT_EQ(0, std::memcmp(dead.bytes.data() + whole_end + 4,
                                 next.bytes.data() + first.offset + 4, size_t(cut - 4)))
            << "kill " << k << ": the cut-off record is not the one sent again";
      }
    }
    if (kills[k].measured) {
      // What the relay had written to this client: read plus unread. Every
      // record written whole is lost or delivered; the one it was writing
      // (or about to write) goes to the next client.
      const uint64_t written = kills[k].read + uint64_t(kills[k].unread);
      EXPECT_LE(resume, written) << "kill " << k
                                 << ": lost packets that the relay had not written whole to the "
                                 << "dead client (" << written
                                 << " bytes written): it gave up a packet it held";
      EXPECT_LT(written, resume + RecordSize(kSizesMixed, kProducer, first_held))
          << "kill " << k << ": packet " << first_held
          << " was written whole to the dead client and sent again";
      if (written > resume) ++resent_whole;
    }
    if (dead.cut_bytes != 0) ++cut_mid_record;
    table << k << " | " << (kills[k].measured ? "yes" : "no") << " | " << kills[k].read << " | "
          << dead.cut_bytes << " | " << lost_here << " | " << dropped_here << " | "
          << std::max(0L, unread) << " | "
          << kills[k].pipe_size << " | " << kills[k].unread << "\n";
  }
  std::printf("%s", table.str().c_str());

  // The console: one loss report per dead client (the last one's included),
  // and one fresh start each.
  const std::string lost_line = std::string(kConnectionLostPrefix) + "32]\n\r";
  EXPECT_EQ(CountLines(relay, kConnectionLostPrefix), kKills + 1) << Output(relay);
  EXPECT_EQ(CountLines(relay, lost_line), kKills + 1);
  EXPECT_EQ(CountLines(relay, WaitingLine(node)), kKills + 2);
  EXPECT_EQ(CountLines(relay, kConnectedLine), kKills + 1);
  EXPECT_EQ(CountLines(relay, kHeaderLine), kKills + 1);

  std::ostringstream note;
  note << cut_mid_record << " captures end mid-record; " << dropped_total
       << " packets dropped by the relay, counted on its console; the other lost packets were "
       << "unread in the dead client's pipe: at most " << max_unread << " bytes per kill against a pipe of "
       << kills[0].pipe_size << "; " << resent_whole << " records the relay was mid-way through "
       << "went whole to the next client";
  PrintFigures("capture client killed mid-record (soak)", kKills, (long long)kPackets, delivered,
               (long long)kPackets - delivered, duplicated, note.str());
  EXPECT_EQ(delivered + lost, (long long)kPackets);
  EXPECT_LE(dropped_total, lost);
}

// A client that leaves having read everything costs no packet: the relay
// notices while idle, or at its next write, which it then keeps for the next
// client.
TEST_F(ClientsDie, LeavingWithNothingUnreadLosesNothing) {
  constexpr uint64_t kBatch = 500;
  const int node = kLeaveNode;
  Child* relay = StartRelay("relay", node);
  ASSERT_TRUE(WaitForText(relay, WaitingLine(node), 10000)) << Output(relay);
  uint64_t first_bytes = 24, second_bytes = 24;
  for (uint64_t seq = 0; seq < kBatch; ++seq) {
    first_bytes += RecordSize(kSizesMixed, kProducer, seq);
    second_bytes += RecordSize(kSizesMixed, kProducer, kBatch + seq);
  }
  const std::string first_path = WorkPath("first.pcap"), second_path = WorkPath("second.pcap");
  Child* first = StartClient("first", node, first_path, first_bytes, 1, 30);
  ASSERT_TRUE(WaitForText(relay, kHeaderLine, 10000));
  auto send = [&](const char* name, uint64_t from) {
    Child* producer =
        Spawn(name, {ProducerProgram(), "send", "--node", std::to_string(node), "--id",
                     std::to_string(kProducer), "--count", std::to_string(kBatch), "--first-seq",
                     std::to_string(from), "--sizes", "mixed"});
    EXPECT_TRUE(WaitExit(producer, 30000));
    EXPECT_EQ(ExitStatus(producer), 0) << Output(producer);
  };
  send("batch-1", 0);
  ASSERT_TRUE(WaitExit(first, 30000));
  ASSERT_EQ(ExitStatus(first), 0);
  send("batch-2", kBatch);
  EXPECT_TRUE(WaitForText(relay, kConnectionLostPrefix, 10000)) << Output(relay);
  Child* second = StartClient("second", node, second_path, second_bytes, 2, 30);
  ASSERT_TRUE(WaitExit(second, 30000));
  EXPECT_EQ(ExitStatus(second), 0) << "the second client did not get the whole second batch";

  long long delivered = 0;
  uint64_t expected = 0;
  for (const std::string& path : {first_path, second_path}) {
    const Capture capture = ReadCapture(path);
    ASSERT_TRUE(capture.header_ok);
    EXPECT_EQ(capture.cut_bytes, 0u);
    for (const CaptureRecord& record : capture.records) {
      SyntheticPacket packet;
      std::string why;
      ASSERT_TRUE(ReadSynthetic(capture, record, kSizesMixed, node, &packet, &why)) << why;
      EXPECT_EQ(packet.seq, expected);
      expected = packet.seq + 1;
      ++delivered;
    }
    std::string why;
    EXPECT_TRUE(TsharkAgrees(TsharkRead({path})[0], capture, &why)) << why;
  }
  EXPECT_EQ(delivered, (long long)(2 * kBatch));
  // The second client has left too.
  EXPECT_TRUE(WaitForText(relay, kConnectionLostPrefix, 20000, 2)) << Output(relay);
  EXPECT_EQ(CountLines(relay, kConnectionLostPrefix), 2);
  PrintFigures("capture client left with nothing unread", 1, 2 * kBatch, delivered,
               (long long)(2 * kBatch) - delivered, 0, "");
}

}  // namespace
