// Producers that die: one killed while it holds the shared mutex, one killed
// halfway through filling a slot. The relay and the other producers go on,
// and nothing half-written reaches the client.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>

#include "faults/fault_harness.h"

namespace {

constexpr int kNode = BRELLOWIN_TEST_NODE;
constexpr uint16_t kGoodProducer = 1;
constexpr uint64_t kGoodCount = 4000;

class ProducersDie : public FaultTest {};

uint64_t GoodStreamBytes() {
  uint64_t bytes = 24;
  for (uint64_t seq = 0; seq < kGoodCount; ++seq) {
    bytes += RecordSize(kSizesSmall, kGoodProducer, seq);
  }
  return bytes;
}

// Waits until the file is larger than `size`.
bool WaitForGrowth(const std::string& path, size_t size, int timeout_ms) {
  const long long deadline = NowMs() + timeout_ms;
  while (NowMs() < deadline) {
    if (ReadFile(path).size() > size) return true;
    SleepMs(2);
  }
  return false;
}

// The file's size once it has not changed for 50 ms.
size_t SettledSize(const std::string& path) { return SettledFileSize(path, 10, 500); }

struct HalfFillRow {
  const char* stop;
  bool forwarded;  // the packet was whole when its producer died
};

const HalfFillRow kHalfFillRows[] = {
    {"header", false},   // header written, no payload yet
    {"payload", false},  // half of the payload copied
    {"indices", false},  // everything but `empty`
    // Complete and marked full, but its signal never sent: it goes out with
    // the next producer's signal.
    {"unsignalled", true},
};

TEST_F(ProducersDie, KilledHoldingTheMutexOrHalfwayThroughASlot) {
  Child* relay = StartRelay("relay", kNode);
  ASSERT_TRUE(WaitForText(relay, WaitingLine(kNode), 10000)) << Output(relay);
  const std::string capture_path = WorkPath("capture.pcap");
  // The expected stream: the good producer's packets and the one complete
  // half-filler's packet, each exactly once.
  uint64_t expected_bytes = GoodStreamBytes();
  for (const HalfFillRow& row : kHalfFillRows) {
    const uint16_t id = uint16_t(&row - kHalfFillRows + 100);
    if (row.forwarded) expected_bytes += RecordSize(kSizesSmall, id, 0);
  }
  Child* client = StartClient("client", kNode, capture_path, expected_bytes, 7, 60);
  ASSERT_TRUE(WaitForText(relay, kHeaderLine, 10000)) << Output(relay);

  Child* good = Spawn("good", {ProducerProgram(), "send", "--node", std::to_string(kNode), "--id",
                               std::to_string(kGoodProducer), "--count", std::to_string(kGoodCount),
                               "--rate", "1000"});
  ASSERT_TRUE(WaitForGrowth(capture_path, 24, 10000));

  std::mt19937 random(20261218);
  int lock_kills = 0;
  for (int round = 0; round < 8; ++round) {
    Child* holder = Spawn("holder-" + std::to_string(round), {ProducerProgram(), "hold-lock"});
    ASSERT_TRUE(WaitForText(holder, "locked\n", 10000)) << Output(holder);
    // While the lock is held nothing is forwarded: the relay waits for the
    // mutex. (A scan that began before the holder got the lock has ended by
    // the time the holder has it; the client soon takes what it wrote.)
    const size_t held_size = SettledSize(capture_path);
    SleepMs(20 + int(random() % 130));
    EXPECT_EQ(ReadFile(capture_path).size(), held_size) << "the relay forwarded without the mutex";
    Kill(holder);
    ++lock_kills;
    EXPECT_TRUE(WaitForGrowth(capture_path, held_size, 5000))
        << "nothing forwarded after the mutex holder died: round " << round;
    SleepMs(int(random() % 100));
  }

  for (const HalfFillRow& row : kHalfFillRows) {
    const uint16_t id = uint16_t(&row - kHalfFillRows + 100);
    Child* half = Spawn(std::string("half-") + row.stop,
                        {ProducerProgram(), "half-fill", "--node", std::to_string(kNode), "--id",
                         std::to_string(id), "--seq", "0", "--stop", row.stop});
    ASSERT_TRUE(WaitForText(half, std::string("stopped ") + row.stop + " slot ", 10000))
        << Output(half);
    SleepMs(int(random() % 50));
    Kill(half);
    SleepMs(50);
  }

  ASSERT_TRUE(WaitExit(good, 30000)) << "the good producer did not finish: " << Output(good);
  EXPECT_EQ(ExitStatus(good), 0) << Output(good);
  EXPECT_TRUE(WaitExit(client, 20000)) << "the capture never got every packet";
  EXPECT_TRUE(IsRunning(relay)) << Output(relay);

  const Capture capture = ReadCapture(capture_path);
  ASSERT_TRUE(capture.header_ok);
  uint64_t next_good = 0;
  long long good_delivered = 0, duplicated = 0, half_forwarded = 0, foreign = 0;
  std::set<uint16_t> half_ids_seen;
  for (const CaptureRecord& record : capture.records) {
    SyntheticPacket packet;
    std::string why;
    if (!ReadSynthetic(capture, record, kSizesSmall, kNode, &packet, &why)) {
      ADD_FAILURE() << why;
      ++foreign;
      continue;
    }
    if (packet.producer == kGoodProducer) {
      if (packet.seq < next_good) ++duplicated;
      EXPECT_EQ(packet.seq, next_good) << "out of order or missing";
      next_good = packet.seq + 1;
      ++good_delivered;
      continue;
    }
    const size_t row = size_t(packet.producer - 100);
    ASSERT_LT(row, std::size(kHalfFillRows)) << "a packet of producer " << packet.producer;
    EXPECT_TRUE(kHalfFillRows[row].forwarded) << "the half-written packet of stop point "
                                              << kHalfFillRows[row].stop << " reached the client";
    if (!half_ids_seen.insert(packet.producer).second) ++duplicated;
    ++half_forwarded;
  }
  EXPECT_EQ(good_delivered, (long long)kGoodCount);
  EXPECT_EQ(half_forwarded, 1) << "the complete, unsignalled packet was not forwarded once";
  EXPECT_EQ(capture.cut_bytes, 0u);
  EXPECT_EQ(duplicated, 0);
  EXPECT_EQ(foreign, 0);

  const std::vector<TsharkReport> reports = TsharkRead({capture_path});
  std::string why;
  EXPECT_TRUE(TsharkAgrees(reports[0], capture, &why)) << why;

  PrintFigures("producer killed holding the mutex", lock_kills, (long long)kGoodCount,
               good_delivered, (long long)kGoodCount - good_delivered, duplicated,
               "relay kept forwarding after every kill");
  PrintFigures("producer killed halfway through a slot", std::size(kHalfFillRows),
               std::size(kHalfFillRows), half_forwarded, 0, 0,
               "3 half-written slots never forwarded; the complete unsignalled one forwarded once");
}

}  // namespace
