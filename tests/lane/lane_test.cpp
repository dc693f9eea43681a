// Both halves of the lane's protocol in one process, on a lane in plain
// memory, with the real platform's process looks: records in order and
// whole across the ring's end, room and refusals, the lock of a producer
// that died, records never committed, garbage of every kind passed without
// losing the good records after it, a relay's start on what a relay
// before it left, the sleep protocol, and the check of the packets.
#include "lane/lane.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace {

// A process id that no system here hands out (Linux: above pid_max;
// Windows: not a multiple of 4).
constexpr uint32_t kNoSuchProcess = 0x7FFFFFF1;
constexpr uint32_t kNode = 7;

struct Lane {
  // The trailing () zeroes the block. Tests that build a second Lane depend on it: a zeroed header
  // refuses reservations as not served, and ServeLane reports it as new.
  std::unique_ptr<uint8_t[]> bytes{new uint8_t[kLaneObjectBytes]()};
  LaneHeader* header() { return reinterpret_cast<LaneHeader*>(bytes.get()); }
};

class LaneProtocol : public testing::Test {
 protected:
  // Some tests call this again between their cases. It serves the same memory anew without
  // clearing it, and a sane lane is kept, so a case must leave the lane drained or its records
  // turn up in the next one.
  void SetUp() override { Serve(); }

  LaneTakeOver Serve() {
    return ServeLane(lane.header(), &reader, kNode, uint32_t(OsProcessId()), 12345);
  }

  // Reserves one record of `packet` for `process_id` and fills it; commits
  // it unless told not to.
  LaneRecord* Write(const std::string& packet, uint64_t time_ns = 1,
                    uint32_t process_id = uint32_t(OsProcessId()), bool commit = true) {
    const uint32_t length = uint32_t(packet.size());
    // Starts as null so that a refused reservation shows below. EXPECT is used with a hand-written
    // return because gtest's ASSERT macros need a function that returns void.
    LaneRecord* record = nullptr;
    LaneReserveResult why;
    EXPECT_EQ(ReserveLaneRecords(lane.header(), &length, 1, process_id, &record, &why), 1);
    EXPECT_EQ(why, kLaneReserveOk);
    if (record == nullptr) return nullptr;
    std::memcpy(LanePacketBytes(record), packet.data(), packet.size());
    // Commit comes after the copy, since a committed record may be taken at once. Its result,
    // whether the relay must be woken, is dropped here: Take() looks by itself without being
    // signalled.
    if (commit) CommitLaneRecord(lane.header(), record, time_ns);
    return record;
  }

  // Takes what the relay can take now: the packets, and the problems of
  // what it skipped.
  std::vector<std::string> Take(uint64_t now_ms = 0, std::vector<LaneProblem>* problems = nullptr,
                                std::vector<uint64_t>* times = nullptr) {
    std::vector<std::string> packets;
    for (int looks = 0; looks < 100000; ++looks) {
      LaneFound found;
      const LaneLook look = LookAtLane(&reader, now_ms, &found);
      // kLaneWaits means the front record is reserved but not committed. Taking stops there even
      // when committed records lie behind it, which keeps the order.
      if (look == kLaneEmpty || look == kLaneWaits) break;
      if (look == kLaneSkipped) {
        if (problems != nullptr) problems->push_back(found.problem);
        continue;
      }
      // Copied before the release, because the room of a released record goes back to producers
      // once the tail is published.
      packets.emplace_back(reinterpret_cast<const char*>(found.packet), found.length);
      if (times != nullptr) times->push_back(found.time_ns);
      ReleaseLaneRecord(&reader, found);
    }
    PublishLaneTail(&reader);
    return packets;
  }

  Lane lane;
  LaneReader reader;
};

// A packet that says which it is, of `length` bytes (not an IP packet:
// the lane itself carries any bytes; the relay checks them).
std::string Numbered(int number, uint32_t length) {
  std::string packet(length, char('A' + number % 26));
  if (length >= 4) std::memcpy(&packet[0], &number, 4);
  return packet;
}

TEST_F(LaneProtocol, RecordsComeWholeAndInOrderWithTheirTimesAcrossTheRingsEnd) {
  // Enough records of awkward sizes to go round the ring several times,
  // the relay taking them as they come.
  const uint32_t lengths[] = {1, 7, 8, 9, 1500, 65535, 20, 333, 4096, 40000};
  std::vector<std::string> written, taken;
  std::vector<uint64_t> times;
  for (int i = 0; i < 400; ++i) {
    // Anyone who maps the lane may write its header: the ring's size is
    // the version's, whatever ring_bytes says.
    if (i == 10) lane.header()->ring_bytes = 1u << 30;
    const std::string packet = Numbered(i, lengths[i % 10]);
    written.push_back(packet);
    Write(packet, 1700000000123456789ull + uint64_t(i));
    // Takes after records 6, 13 and so on up to 398; record 399 is left for the Take() behind the
    // loop.
    if (i % 7 == 6) {
      for (const std::string& p : Take(0, nullptr, &times)) taken.push_back(p);
    }
  }
  for (const std::string& p : Take(0, nullptr, &times)) taken.push_back(p);
  ASSERT_EQ(taken, written);
  for (size_t i = 0; i < times.size(); ++i) EXPECT_EQ(times[i], 1700000000123456789ull + i);
  // Positions count on past the ring's end instead of wrapping to 0, so a tail above three ring
  // sizes proves that many rounds.
  EXPECT_GT(lane.header()->tail.load(), uint64_t(3) * kLaneRingBytes);
  EXPECT_EQ(lane.header()->tail.load(), lane.header()->head.load());
  PublishLaneCounts(&reader, LaneCountValues{});
  EXPECT_EQ(lane.header()->ring_bytes, kLaneRingBytes);
}

TEST_F(LaneProtocol, AFullRingRefusesUntilTheRelayReleasesAndABatchStopsWhereRoomEnds) {
  std::vector<uint32_t> lengths(100, 60000);
  std::vector<LaneRecord*> records(100);
  LaneReserveResult why;
  const int reserved = ReserveLaneRecords(lane.header(), lengths.data(), 100, 1, records.data(), &why);
  // A batch may succeed in part: the return value counts what was reserved, and `why` tells why it
  // stopped. On a fresh lane the records start at the ring's beginning, so plain integer division
  // gives the count.
  EXPECT_EQ(reserved, int(kLaneRingBytes / LaneRecordBytes(60000)));
  EXPECT_EQ(why, kLaneReserveNoRoom);
  for (int i = 0; i < reserved; ++i) CommitLaneRecord(lane.header(), records[i], 1);
  EXPECT_EQ(ReserveLaneRecords(lane.header(), lengths.data(), 1, 1, records.data(), &why), 0);
  EXPECT_EQ(why, kLaneReserveNoRoom);
  // Taken, but the tail not yet shown to producers: still no room.
  LaneFound found;
  ASSERT_EQ(LookAtLane(&reader, 0, &found), kLanePacket);
  ReleaseLaneRecord(&reader, found);
  EXPECT_EQ(ReserveLaneRecords(lane.header(), lengths.data(), 1, 1, records.data(), &why), 0);
  PublishLaneTail(&reader);
  // One released record is enough for one of the same length: what is left at the ring's end can
  // become padding, and the record takes the released place at its start.
  EXPECT_EQ(ReserveLaneRecords(lane.header(), lengths.data(), 1, 1, records.data(), &why), 1);
  EXPECT_EQ(why, kLaneReserveOk);
}

TEST_F(LaneProtocol, ALaneNoRelayServesTakesNothing) {
  const uint32_t length = 20;
  LaneRecord* record;
  LaneReserveResult why;
  lane.header()->relay_state.store(kLaneNoRelay);
  EXPECT_EQ(ReserveLaneRecords(lane.header(), &length, 1, 1, &record, &why), 0);
  EXPECT_EQ(why, kLaneReserveNotServed);
  Lane fresh;
  EXPECT_EQ(ReserveLaneRecords(fresh.header(), &length, 1, 1, &record, &why), 0);
  EXPECT_EQ(why, kLaneReserveNotServed);
}

TEST_F(LaneProtocol, TheLockOfAProducerThatEndedIsTakenOverAndALiveHoldersIsNot) {
  // Stored directly, as a producer that died between lock and unlock would leave it. The
  // reservation inside Write() has to find the holder dead, take the lock and leave it at 0, which
  // means free.
  lane.header()->reserve_lock.store(kNoSuchProcess);
  Write("after a dead holder");
  EXPECT_EQ(lane.header()->reserve_lock.load(), 0u);
  EXPECT_EQ(Take(), (std::vector<std::string>{"after a dead holder"}));

  lane.header()->reserve_lock.store(uint32_t(OsProcessId()));
  const uint32_t length = 20;
  LaneRecord* record;
  LaneReserveResult why;
  EXPECT_EQ(ReserveLaneRecords(lane.header(), &length, 1, 99, &record, &why), 0);
  EXPECT_EQ(why, kLaneReserveLockHeld);
  EXPECT_EQ(lane.header()->reserve_lock.load(), uint32_t(OsProcessId()));
}

TEST_F(LaneProtocol, ARecordNeverCommittedIsGivenUpAndTheRecordsBehindItCome) {
  const struct {
    uint32_t process_id;
    uint64_t give_up_at_ms;  // when the relay passes it
    LaneProblem problem;
  } cases[] = {
      {kNoSuchProcess, kLaneLookAliveMs, kLaneGivenUpDead},
      {uint32_t(OsProcessId()), kLaneGiveUpMs, kLaneGivenUpLate},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.process_id);
    SetUp();
    // Not 0, so that the limits must count from the relay's first look at the stuck record and not
    // from the start of the clock.
    const uint64_t start = 5000;
    LaneRecord* stuck = Write("never committed", 1, c.process_id, false);
    Write("behind it");
    std::vector<LaneProblem> problems;
    // This first look starts the wait. One millisecond short of the limit nothing has changed; at
    // the limit the same Take() passes the stuck record and goes on to the next.
    EXPECT_TRUE(Take(start, &problems).empty());
    EXPECT_TRUE(Take(start + c.give_up_at_ms - 1, &problems).empty());
    EXPECT_TRUE(problems.empty());
    EXPECT_EQ(Take(start + c.give_up_at_ms, &problems), (std::vector<std::string>{"behind it"}));
    EXPECT_EQ(problems, (std::vector<LaneProblem>{c.problem}));
    // A commit that comes too late leaves it given up.
    CommitLaneRecord(lane.header(), stuck, 1);
    // Had the late commit won, a record the relay has passed would count as committed again in
    // room that may be reused.
    EXPECT_EQ(stuck->state.load(), uint32_t(kLaneGivenUp));
  }
}

// Each kind of garbage where a record should be: the relay passes it,
// says what it was, and the good records after it all come.
TEST_F(LaneProtocol, GarbageIsPassedAndTheGoodRecordsAfterItAllCome) {
  const struct {
    const char* what;
    void (*spoil)(LaneRecord*);
  } cases[] = {
      {"an unknown state", [](LaneRecord* r) { r->state.store(77); }},
      {"a length above the largest packet", [](LaneRecord* r) { r->length = kLaneMaxPacket + 1; }},
      {"a length past the head", [](LaneRecord* r) { r->length += 4096; }},
      {"a wrong position check", [](LaneRecord* r) { r->position_check ^= 1; }},
      {"padding that does not reach the ring's end",
       [](LaneRecord* r) { r->state.store(kLanePadding); }},
      {"every byte garbage", [](LaneRecord* r) { std::memset(static_cast<void*>(r), 0xA5, 64); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    Write("before");
    // Spoilt before the later records are written: the case that fills 64 bytes may reach past so
    // short a record, and the writes that follow put good bytes there again.
    c.spoil(Write("spoilt", 1, uint32_t(OsProcessId())));
    std::vector<std::string> after;
    for (int i = 0; i < 5; ++i) after.push_back(Numbered(i, 100 + i));
    for (const std::string& p : after) Write(p);
    std::vector<LaneProblem> problems;
    std::vector<std::string> expected = {"before"};
    expected.insert(expected.end(), after.begin(), after.end());
    EXPECT_EQ(Take(0, &problems), expected);
    // One piece of garbage gives one problem, however many steps the relay needs to find the next
    // good record.
    EXPECT_EQ(problems, (std::vector<LaneProblem>{kLaneBadRecord}));
    EXPECT_EQ(reader.tail, lane.header()->head.load());
  }
}

TEST_F(LaneProtocol, ImpossiblePositionsSetTheHeadBackAndTheLaneGoesOn) {
  const struct {
    const char* what;
    uint64_t (*head)(uint64_t tail);
  } cases[] = {
      {"behind the tail", [](uint64_t tail) { return tail - 8; }},
      {"more than the ring ahead", [](uint64_t tail) { return tail + kLaneRingBytes + 8; }},
      {"not aligned", [](uint64_t tail) { return tail + 3; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    Write("one");
    // Taking a record moves the tail off 0, so that tail - 8 is a position behind it and not a
    // huge number wrapped below zero.
    EXPECT_EQ(Take().size(), 1u);
    lane.header()->head.store(c.head(reader.tail));
    std::vector<LaneProblem> problems;
    EXPECT_TRUE(Take(0, &problems).empty());
    EXPECT_EQ(problems, (std::vector<LaneProblem>{kLaneBadPositions}));
    EXPECT_EQ(lane.header()->head.load(), reader.tail);
    Write("two");
    EXPECT_EQ(Take(), (std::vector<std::string>{"two"}));
  }
}

TEST_F(LaneProtocol, ARelaysStartKeepsTheRecordsOfASaneLaneAndEmptiesAnyOther) {
  Write("taken");
  // Moves the tail past the first record, so the new relay has to resume at a position other than
  // 0 and must not deliver it twice.
  Take();
  Write("committed");
  Write("reserved", 1, kNoSuchProcess, false);
  Write("also committed");
  lane.header()->relay_state.store(kLaneNoRelay);
  LaneTakeOver take_over = Serve();
  EXPECT_TRUE(take_over.kept);
  EXPECT_FALSE(take_over.was_new);
  // The reserved record counts as waiting too. It then blocks the one behind it until
  // kLaneLookAliveMs, when its process is found dead.
  EXPECT_EQ(take_over.records_waiting, 3u);
  EXPECT_EQ(lane.header()->relay_state.load(), uint32_t(kLaneServed));
  EXPECT_EQ(Take(0), (std::vector<std::string>{"committed"}));
  EXPECT_EQ(Take(kLaneLookAliveMs), (std::vector<std::string>{"also committed"}));

  const struct {
    const char* why;
    void (*spoil)(LaneHeader*);
  } cases[] = {
      {"not a lane (its magic)", [](LaneHeader* h) { h->magic.store(1); }},
      {"a lane of another version", [](LaneHeader* h) { h->version = 2; }},
      {"a lane of another layout", [](LaneHeader* h) { h->ring_bytes = 4096; }},
      {"the lane of another node", [](LaneHeader* h) { h->node = kNode + 1; }},
      {"its head behind its tail", [](LaneHeader* h) { h->tail.store(h->head.load() + 8); }},
      {"its head more than the ring ahead of its tail",
       [](LaneHeader* h) { h->head.store(h->tail.load() + 2 * kLaneRingBytes); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Serve();
    Write("left");
    c.spoil(lane.header());
    take_over = Serve();
    EXPECT_FALSE(take_over.kept);
    EXPECT_FALSE(take_over.was_new);
    EXPECT_STREQ(take_over.why_emptied, c.why);
    // Emptying starts the positions from 0, and the record left behind is lost: the Take() below
    // finds just the new one.
    EXPECT_EQ(lane.header()->head.load(), 0u);
    EXPECT_EQ(lane.header()->tail.load(), 0u);
    EXPECT_EQ(lane.header()->magic.load(), kLaneMagic);
    Write("new");
    EXPECT_EQ(Take(), (std::vector<std::string>{"new"}));
  }
  Lane fresh;
  // From here `reader` follows this local lane, so a Write() added below would fill the fixture's
  // lane while Take() looks at the other.
  take_over = ServeLane(fresh.header(), &reader, kNode, 1, 2);
  EXPECT_TRUE(take_over.was_new);
  EXPECT_FALSE(take_over.kept);
  EXPECT_STREQ(take_over.why_emptied, "");
}

TEST_F(LaneProtocol, TheRelaySleepsOnlyWhenNothingCanBeTakenAndACommitThenWakesIt) {
  // Returning true also sets relay_sleeps, the flag by which a commit knows that it has to ask for
  // a signal.
  EXPECT_TRUE(LaneMaySleep(&reader));
  EXPECT_EQ(lane.header()->relay_sleeps.load(), 1u);
  LaneRecord* record = Write("reserved", 1, uint32_t(OsProcessId()), false);
  EXPECT_TRUE(CommitLaneRecord(lane.header(), record, 1)) << "the relay sleeps: wake it";
  LaneAwake(&reader);
  // A refusal to sleep leaves the flag cleared, or producers would go on signalling a relay that
  // is awake.
  EXPECT_FALSE(LaneMaySleep(&reader)) << "a committed record waits";
  EXPECT_EQ(lane.header()->relay_sleeps.load(), 0u);
  Take();
  record = Write("reserved", 1, uint32_t(OsProcessId()), false);
  EXPECT_TRUE(LaneMaySleep(&reader)) << "a reserved record: its commit wakes the relay";
  LaneAwake(&reader);
  EXPECT_FALSE(CommitLaneRecord(lane.header(), record, 1)) << "an awake relay needs no signal";
}

TEST(LanePackets, OnlyWellFormedIpPacketsOfTheRecordsLengthPass) {
  // `length` is the record's real size, `ihl` the header length in 4-byte words and `total` the
  // length field, given apart so that they can disagree. 5 words with version 4 give a first byte
  // of 0x45, a 20-byte header.
  auto ipv4 = [](uint32_t length, uint8_t ihl, uint16_t total) {
    std::string packet(length, '\0');
    if (length > 0) packet[0] = char(0x40 | ihl);
    if (length > 3) {
      packet[2] = char(total >> 8);
      packet[3] = char(total & 0xFF);
    }
    return packet;
  };
  // The IPv6 field leaves out the 40-byte header: 1460 fits a record of 1500, while 61 in 100
  // bytes would need 101.
  auto ipv6 = [](uint32_t length, uint16_t payload) {
    std::string packet(length, '\0');
    if (length > 0) packet[0] = 0x60;
    if (length > 5) {
      packet[4] = char(payload >> 8);
      packet[5] = char(payload & 0xFF);
    }
    return packet;
  };
  const struct {
    std::string packet;
    const char* problem;  // null: a packet
  } cases[] = {
      {ipv4(20, 5, 20), nullptr},
      {ipv4(60, 15, 60), nullptr},
      {ipv4(65535, 5, 65535), nullptr},
      {ipv6(40, 0), nullptr},
      {ipv6(1500, 1460), nullptr},
      {"", "an empty record"},
      {ipv4(19, 5, 19), "19 bytes, shorter than an IPv4 header"},
      {ipv4(40, 4, 40), "an IPv4 header length of 16 bytes"},
      {ipv4(40, 15, 40), "an IPv4 header of 60 bytes in 40"},
      {ipv4(100, 5, 99), "an IPv4 total length of 99 in 100 bytes"},
      {ipv4(100, 5, 101), "an IPv4 total length of 101 in 100 bytes"},
      {ipv6(39, 0), "39 bytes, shorter than an IPv6 header"},
      {ipv6(100, 61), "an IPv6 payload length of 61 in 100 bytes"},
      {std::string(40, '\x50'), "IP version 5"},
      {std::string(40, '\0'), "IP version 0"},
  };
  for (const auto& c : cases) {
    // Room for messages that contain numbers; the returned pointer may point into it, so it has to
    // live until the comparison.
    char text[96];
    const char* problem = LanePacketProblem(reinterpret_cast<const uint8_t*>(c.packet.data()),
                                            uint32_t(c.packet.size()), text, sizeof text);
    if (c.problem == nullptr) {
      EXPECT_EQ(problem, nullptr) << problem;
    } else {
      ASSERT_NE(problem, nullptr) << c.problem;
      EXPECT_STREQ(problem, c.problem);
    }
  }
}

}  // namespace
