// Hostile producers: slots filled with random bytes (header, ring capacity
// and indices, `empty`, node) while a well-behaved producer sends too. The
// relay never crashes and never reads outside a ring: every well-formed
// hostile slot arrives with exactly the bytes its ring held, every malformed
// one is dropped with its console line and released, and every packet of
// the good producer arrives. A second phase rewrites the indices of ready
// slots without the mutex, while the relay drains them. The sanitize build
// runs this case against a relay built with AddressSanitizer and UBSan.
#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>

#include "faults/fault_harness.h"
#include "platform/platform.h"
#include "slot_area/slot_area.h"

namespace {

constexpr int kNode = BRELLOWIN_TEST_NODE;
constexpr uint16_t kGood = 1;
constexpr uint64_t kGoodFirst = 8000;   // phase A, alongside the hostile one
constexpr uint64_t kGoodSecond = 2000;  // after the racing phase

class HostileProducers : public FaultTest {};

struct Fill {
  int slot;
  unsigned node, empty;
  long cap, r, w;
  unsigned long src, dst, sport, dport;
  long proto;
  unsigned tf;
  unsigned long long seed;
};

std::vector<Fill> ReadFills(const std::string& path) {
  std::vector<Fill> fills;
  std::istringstream lines(ReadFile(path));
  std::string line;
  while (std::getline(lines, line)) {
    Fill f;
    if (std::sscanf(line.c_str(),
                    "fill slot=%d node=%u empty=%u cap=%ld r=%ld w=%ld src=%lu dst=%lu "
                    "sport=%lu dport=%lu proto=%ld tf=%u seed=%llu",
                    &f.slot, &f.node, &f.empty, &f.cap, &f.r, &f.w, &f.src, &f.dst, &f.sport,
                    &f.dport, &f.proto, &f.tf, &f.seed) == 13) {
      fills.push_back(f);
    }
  }
  return fills;
}

bool RingValid(long cap, long r, long w) {
  return cap >= 0 && cap <= kRingCapacity && r >= 0 && r <= cap && w >= 0 && w <= cap;
}

// What the relay must send for a well-formed ring: the bytes from r up to w,
// wrapping after position cap.
std::vector<uint8_t> RingContent(const Fill& f) {
  const long used = f.r <= f.w ? f.w - f.r : f.cap + 1 - f.r + f.w;
  std::vector<uint8_t> bytes(static_cast<size_t>(used));
  for (long i = 0; i < used; ++i) {
    const uint64_t p = uint64_t((f.r + i) % (f.cap + 1));
    bytes[size_t(i)] = uint8_t(MixBits(f.seed + p / 8) >> (8 * (p % 8)));
  }
  return bytes;
}

typedef std::tuple<uint32_t, uint32_t, uint16_t, uint16_t, uint32_t> PacketKey;

PacketKey KeyOf(const Fill& f) {
  return PacketKey(uint32_t(f.src), uint32_t(f.dst), uint16_t(f.sport), uint16_t(f.dport), f.tf);
}

typedef std::tuple<int, long, long, long> DropKey;

// The relay's "Dropped slot" lines among `lines`.
std::multiset<DropKey> DropLines(const std::vector<std::string>& lines) {
  std::multiset<DropKey> drops;
  for (const std::string& line : lines) {
    int slot = 0;
    long cap = 0, r = 0, w = 0;
    char end = 0;
    if (std::sscanf(line.c_str(),
                    "Dropped slot %d: malformed payload ring (capacity %ld, read_index %ld, "
                    "write_index %ld%c",
                    &slot, &cap, &r, &w, &end) == 5 &&
        end == ')' && line.back() == ')') {
      drops.insert(DropKey(slot, cap, r, w));
    }
  }
  return drops;
}

Child* SendGood(const std::string& name, uint64_t first, uint64_t count, const char* rate) {
  return Spawn(name, {ProducerProgram(), "send", "--node", std::to_string(kNode), "--id",
                      std::to_string(kGood), "--count", std::to_string(count), "--first-seq",
                      std::to_string(first), "--rate", rate, "--sizes", "mixed"});
}

// Waits until the relay has taken every slot ready for the node (so every
// record it will write is in the pipe or the capture), then until the
// capture has stopped growing for half a second. However slow the machine,
// a phase's console lines and records are then all there.
void WaitUntilQuiet(const std::string& path) {
  static SlotArea* area = static_cast<SlotArea*>(OsOpenSection(kSlotAreaName, sizeof(SlotArea)));
  static MutexHandle mutex = OsOpenMutex(kSharedMutexName);
  ASSERT_NE(area, nullptr);
  ASSERT_NE(mutex, nullptr);
  for (long long deadline = NowMs() + 120000;; SleepMs(20)) {
    OsLockMutex(mutex);
    bool pending = false;
    for (int i = 0; i < kSlotCount && !pending; ++i) pending = IsSlotReady(&area->slots[i], kNode);
    OsUnlockMutex(mutex);
    if (!pending) break;
    ASSERT_LT(NowMs(), deadline) << "the relay left slots of the node ready for 120 s";
  }
  SettledFileSize(path, 100, 200);
}

TEST_F(HostileProducers, RandomSlotsBesideAGoodProducer) {
  Child* relay = StartRelay("relay", kNode);
  ASSERT_TRUE(WaitForText(relay, WaitingLine(kNode), 20000)) << Output(relay);
  const std::string capture_path = WorkPath("capture.pcap");
  Child* client = StartClient("client", kNode, capture_path, 0, 99, 300);
  ASSERT_TRUE(WaitForText(relay, kHeaderLine, 20000)) << Output(relay);

  // Phase A: the hostile producer keeps to the mutex; every fill is checked.
  const std::string log_a = WorkPath("hostile-a.log");
  Child* good = SendGood("good-a", 0, kGoodFirst, "2000");
  Child* hostile = Spawn(
      "hostile-a", {ProducerProgram(), "hostile", "--node", std::to_string(kNode), "--seconds", "4",
                    "--seed", "77", "--log", log_a, "--fills-per-second", "800"});
  ASSERT_TRUE(WaitExit(hostile, 60000)) << Output(hostile);
  EXPECT_EQ(ExitStatus(hostile), 0) << Output(hostile);
  ASSERT_TRUE(WaitExit(good, 60000)) << Output(good);
  EXPECT_EQ(ExitStatus(good), 0) << Output(good);
  WaitUntilQuiet(capture_path);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(IsRunning(relay)) << Output(relay);
  const size_t console_a = OutputLines(relay).size();

  // Phase B: indices rewritten without the mutex while the relay drains.
  const std::string log_b = WorkPath("hostile-b.log");
  hostile = Spawn("hostile-b",
                  {ProducerProgram(), "hostile", "--node", std::to_string(kNode), "--seconds", "2",
                   "--seed", "78", "--log", log_b, "--fills-per-second", "800", "--racing"});
  ASSERT_TRUE(WaitExit(hostile, 60000)) << Output(hostile);
  EXPECT_EQ(ExitStatus(hostile), 0) << Output(hostile);
  good = SendGood("good-b", kGoodFirst, kGoodSecond, "0");
  ASSERT_TRUE(WaitExit(good, 60000)) << Output(good);
  EXPECT_EQ(ExitStatus(good), 0) << Output(good);
  WaitUntilQuiet(capture_path);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(IsRunning(relay)) << "the relay died: " << Output(relay);
  Kill(client);

  const std::vector<std::string> lines = OutputLines(relay);
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find("Sanitizer"), std::string::npos) << Output(relay);
    EXPECT_EQ(line.find("runtime error"), std::string::npos) << Output(relay);
  }

  // What phase A must have produced.
  const std::vector<Fill> fills_a = ReadFills(log_a), fills_b = ReadFills(log_b);
  ASSERT_FALSE(fills_a.empty());
  std::map<PacketKey, const Fill*> forward_a, silent;
  std::multiset<DropKey> drops_a;
  long long ready_valid = 0, ready_malformed = 0, ready_oversized = 0, ignored = 0;
  for (const Fill& f : fills_a) {
    if (f.empty == 0 && f.node == kNode) {
      if (RingValid(f.cap, f.r, f.w) && RingContent(f).size() > (f.proto == 1 ? 65495u : 65507u)) {
        // Too much for an IPv4 packet: dropped with a line of its own.
        ++ready_oversized;
      } else if (RingValid(f.cap, f.r, f.w)) {
        forward_a[KeyOf(f)] = &f;
        ++ready_valid;
      } else {
        drops_a.insert(DropKey(f.slot, f.cap, f.r, f.w));
        ++ready_malformed;
      }
    } else {
      silent[KeyOf(f)] = &f;
      ++ignored;
    }
  }
  std::map<PacketKey, const Fill*> any_b;
  for (const Fill& f : fills_b) any_b[KeyOf(f)] = &f;

  // The console of phase A: one line per malformed ready slot, no other drop.
  const std::vector<std::string> phase_a_lines(lines.begin(), lines.begin() + long(console_a));
  EXPECT_TRUE(DropLines(phase_a_lines) == drops_a)
      << DropLines(phase_a_lines).size() << " drop lines for " << drops_a.size()
      << " malformed ready slots";
  // One line for each ready slot too large for an IPv4 packet.
  long long oversized_lines = 0;
  for (const std::string& line : phase_a_lines) {
    if (line.find("does not fit an IPv4 packet") != std::string::npos) ++oversized_lines;
  }
  EXPECT_EQ(oversized_lines, ready_oversized);
  // Phase B: whatever the racing left, a drop line names a malformed ring.
  const std::vector<std::string> phase_b_lines(lines.begin() + long(console_a), lines.end());
  for (const DropKey& drop : DropLines(phase_b_lines)) {
    EXPECT_FALSE(RingValid(std::get<1>(drop), std::get<2>(drop), std::get<3>(drop)))
        << "slot " << std::get<0>(drop) << " dropped with a well-formed ring";
  }

  const Capture capture = ReadCapture(capture_path);
  ASSERT_TRUE(capture.header_ok);
  std::string why;
  EXPECT_TRUE(TsharkAgrees(TsharkRead({capture_path})[0], capture, &why)) << why;
  uint64_t next_good = 0;
  long long good_delivered = 0, duplicated = 0, hostile_a = 0, hostile_b = 0;
  std::set<PacketKey> seen;
  for (const CaptureRecord& record : capture.records) {
    SyntheticPacket packet;
    if (ReadSynthetic(capture, record, kSizesMixed, kNode, &packet, &why) &&
        packet.producer == kGood) {
      if (packet.seq < next_good) ++duplicated;
      EXPECT_EQ(packet.seq, next_good);
      next_good = packet.seq + 1;
      ++good_delivered;
      continue;
    }
    const DecodedPacket decoded = DecodeRecord(capture, record);
    ASSERT_TRUE(decoded.ok) << "record @" << record.offset << ": " << decoded.error;
    const PacketKey key(decoded.src, decoded.dst, decoded.sport, decoded.dport, record.ts_usec);
    if (!seen.insert(key).second) ++duplicated;
    auto a = forward_a.find(key);
    if (a != forward_a.end()) {
      const Fill& f = *a->second;
      EXPECT_EQ(decoded.protocol, f.proto == 1 ? 6 : 17) << "slot " << f.slot;
      const std::vector<uint8_t> expected = RingContent(f);
      EXPECT_TRUE(decoded.payload_length == expected.size() &&
                  std::equal(expected.begin(), expected.end(), decoded.payload))
          << "slot " << f.slot << " (capacity " << f.cap << ", read " << f.r << ", write " << f.w
          << "): " << decoded.payload_length << " bytes that are not the ring's "
          << expected.size();
      ++hostile_a;
      continue;
    }
    EXPECT_EQ(silent.count(key), 0u) << "a slot that was not ready for the node was forwarded";
    EXPECT_EQ(any_b.count(key), 1u) << "a record nobody wrote, @" << record.offset;
    ++hostile_b;
  }
  EXPECT_EQ(hostile_a, ready_valid) << "well-formed hostile slots missing";
  EXPECT_EQ(good_delivered, (long long)(kGoodFirst + kGoodSecond));
  EXPECT_EQ(duplicated, 0);

  std::ostringstream note;
  note << fills_a.size() << " hostile fills under the mutex: " << ready_valid
       << " well-formed forwarded byte-exact, " << ready_malformed << " malformed dropped with "
       << "their line, " << ignored << " not ready for the node left alone; " << fills_b.size()
       << " racing fills, " << hostile_b << " of them forwarded";
  PrintFigures("hostile producers (good producer's packets)",
               (long long)fills_a.size() + (long long)fills_b.size(),
               (long long)(kGoodFirst + kGoodSecond), good_delivered,
               (long long)(kGoodFirst + kGoodSecond) - good_delivered, duplicated, note.str());
}

}  // namespace
