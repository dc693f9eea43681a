// A producer of the lane for the tests, speaking lane.h's producer half
// directly (OsOpenLane, ReserveLaneRecords, CommitLaneRecord, the node's
// event when the relay sleeps). One program for Linux and Windows.
//
//   lane_producer kinds --node N --expected FILE
//       Whole IP packets of every kind (a TCP handshake with options, pure
//       ACK, data, FIN, ICMP, IPv6/UDP and ICMPv6, IPv4 fragments), times
//       kKindsTime + i * 1,000,003 + 999 ns; FILE gets the pcap records the
//       client must see, byte for byte (global header first).
//   lane_producer stream --node N --id ID --count C [--first-seq S]
//       [--sizes small|mixed] [--batch B] [--stop-at SEQ] [--seconds T]
//       Packets S .. S+C-1 of producer ID (faults/fault_payload.h: the very
//       packets a relay builds from fault_producer's slots), in batches of
//       B, each record's time its commit's. --stop-at: reserves SEQ, writes
//       half of it, says "stopped mid-record" and waits to be killed. Waits
//       out a full lane, and a lane no relay serves, for up to T seconds
//       (default 60). --then N: once they are in, waits (the lane open)
//       until another relay serves it, and sends the next N.
//   lane_producer hostile --node N --seconds T [--seed X]
//       For T seconds, garbage of every kind a producer can make without
//       touching other producers' records or the positions: committed
//       records of random bytes, records overwritten whole (their header
//       too), records reserved for a process that has ended and never
//       committed, one reserved by itself and never committed, random bytes
//       in the free part of the ring (under the lock) and in the header's
//       counts, identity and spare bytes, and relay_sleeps.
//   lane_producer hold-lock --node N
//       Takes reserve_lock, says "locked" and waits to be killed.
//   lane_producer counts --node N
//       The header: "relay_state=.. relay_process_id=.. taken=.. written=..
//       dropped_no_client=.. dropped_stalled=.. malformed=.. given_up=..".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture_stream.h"
#include "capture/packet_headers.h"
#include "faults/fault_payload.h"
#include "formats/pcap_format.h"
#include "lane/lane.h"
#include "platform/platform.h"
#include "slot_area/slot_area.h"

namespace {

typedef std::vector<uint8_t> Bytes;

constexpr uint64_t kKindsTime = 1700000000123456789ull;

struct Options {
  std::string command;
  int node = 1;
  unsigned id = 1;
  uint64_t count = 0;
  uint64_t first_seq = 0;
  SizeMix sizes = kSizesSmall;
  int batch = 1;
  int64_t stop_at = -1;
  uint64_t then = 0;
  double seconds = 60;
  uint32_t seed = 1;
  std::string expected;
};

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "lane_producer: %s [err: %ld]\n", what, OsLastError());
  std::exit(1);
}

uint64_t NowNs() {
  return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count());
}

struct Node {
  LaneHeader* lane;
  EventHandle event;
};

Node OpenNode(int node) {
  char name[64];
  std::snprintf(name, sizeof name, kLaneNameFormat, node);
  Node opened;
  opened.lane = static_cast<LaneHeader*>(OsOpenLane(name, kLaneObjectBytes));
  if (opened.lane == nullptr) Fail("cannot open the lane");
  std::snprintf(name, sizeof name, kNodeEventNameFormat, node);
  opened.event = OsOpenEvent(name);
  if (opened.event == nullptr) Fail("cannot open the node's event");
  return opened;
}

// Reserves records for `packets` (as many as fit, again and again until
// all are in), fills and commits them, and wakes the relay when it sleeps.
void Submit(const Node& node, const std::vector<Bytes>& packets, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(int64_t(seconds * 1000));
  const uint32_t process_id = uint32_t(OsProcessId());
  size_t next = 0;
  std::vector<uint32_t> lengths;
  for (const Bytes& packet : packets) lengths.push_back(uint32_t(packet.size()));
  std::vector<LaneRecord*> records(packets.size());
  while (next < packets.size()) {
    LaneReserveResult why;
    const int reserved = ReserveLaneRecords(node.lane, lengths.data() + next,
                                            int(packets.size() - next), process_id,
                                            records.data(), &why);
    bool wake = false;
    for (int i = 0; i < reserved; ++i) {
      const Bytes& packet = packets[next + size_t(i)];
      std::memcpy(LanePacketBytes(records[size_t(i)]), packet.data(), packet.size());
      wake = CommitLaneRecord(node.lane, records[size_t(i)], NowNs()) || wake;
    }
    if (wake) OsSetEvent(node.event);
    next += size_t(reserved);
    if (why == kLaneReserveOk) continue;
    if (std::chrono::steady_clock::now() > deadline) {
      std::fprintf(stderr, "lane_producer: still %s after %.0f s\n",
                   why == kLaneReserveNotServed ? "not served" : "no room", seconds);
      std::exit(1);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

// ---- Packets of every kind.

uint16_t Sum(const uint8_t* bytes, size_t length, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < length; i += 2) sum += uint32_t(bytes[i]) << 8 | bytes[i + 1];
  if (length % 2 != 0) sum += uint32_t(bytes[length - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return uint16_t(sum);
}

void Put16(Bytes& bytes, size_t at, uint16_t value) {
  bytes[at] = uint8_t(value >> 8);
  bytes[at + 1] = uint8_t(value);
}

void Put32(Bytes& bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + size_t(i)] = uint8_t(value >> (24 - 8 * i));
}

// An IPv4 packet around `transport`, whose checksum at `checksum_at` (-1:
// none) covers the pseudo-header when `pseudo`.
Bytes Ipv4(uint8_t protocol, uint32_t src, uint32_t dst, Bytes transport, int checksum_at,
           bool pseudo, uint16_t flags_and_offset = 0x4000, uint16_t id = 0x1234) {
  Bytes packet(20);
  packet[0] = 0x45;
  Put16(packet, 2, uint16_t(20 + transport.size()));
  Put16(packet, 4, id);
  Put16(packet, 6, flags_and_offset);
  packet[8] = 64;
  packet[9] = protocol;
  Put32(packet, 12, src);
  Put32(packet, 16, dst);
  Put16(packet, 10, uint16_t(~Sum(packet.data(), 20)));
  if (checksum_at >= 0) {
    uint32_t start = 0;
    if (pseudo) {
      start = (src >> 16) + (src & 0xFFFF) + (dst >> 16) + (dst & 0xFFFF) + protocol +
              uint32_t(transport.size());
    }
    Put16(transport, size_t(checksum_at), uint16_t(~Sum(transport.data(), transport.size(), start)));
  }
  packet.insert(packet.end(), transport.begin(), transport.end());
  return packet;
}

Bytes Tcp(uint16_t sport, uint16_t dport, uint32_t seq, uint32_t ack, uint8_t flags,
          const Bytes& options, const std::string& payload) {
  Bytes tcp(20 + options.size());
  Put16(tcp, 0, sport);
  Put16(tcp, 2, dport);
  Put32(tcp, 4, seq);
  Put32(tcp, 8, ack);
  tcp[12] = uint8_t((tcp.size() / 4) << 4);
  tcp[13] = flags;
  Put16(tcp, 14, 64240);
  if (!options.empty()) std::memcpy(tcp.data() + 20, options.data(), options.size());
  tcp.insert(tcp.end(), payload.begin(), payload.end());
  return tcp;
}

Bytes Ipv6(uint8_t next, Bytes transport, int checksum_at) {
  static const uint8_t kSrc[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static const uint8_t kDst[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
  Bytes packet(40);
  packet[0] = 0x60;
  Put16(packet, 4, uint16_t(transport.size()));
  packet[6] = next;
  packet[7] = 64;
  std::memcpy(packet.data() + 8, kSrc, 16);
  std::memcpy(packet.data() + 24, kDst, 16);
  uint32_t start = Sum(kSrc, 16) + Sum(kDst, 16) + uint32_t(transport.size()) + next;
  Put16(transport, size_t(checksum_at), uint16_t(~Sum(transport.data(), transport.size(), start)));
  packet.insert(packet.end(), transport.begin(), transport.end());
  return packet;
}

std::vector<Bytes> EveryKind() {
  const uint32_t client = 0x0A010001, server = 0x0A010002;  // 10.1.0.1, 10.1.0.2
  // MSS 1460, SACK permitted, time stamps, NOP, window scale 7.
  const Bytes syn_options = {2, 4, 0x05, 0xB4, 4, 2, 8, 10, 0, 0, 0, 1, 0, 0, 0, 0, 1, 3, 3, 7};
  const Bytes ack_options = {1, 1, 8, 10, 0, 0, 0, 2, 0, 0, 0, 1};
  std::vector<Bytes> packets;
  packets.push_back(Ipv4(6, client, server, Tcp(40000, 80, 1000, 0, 0x02, syn_options, ""), 16, true));
  packets.push_back(Ipv4(6, server, client, Tcp(80, 40000, 5000, 1001, 0x12, syn_options, ""), 16, true));
  packets.push_back(Ipv4(6, client, server, Tcp(40000, 80, 1001, 5001, 0x10, ack_options, ""), 16, true));
  packets.push_back(Ipv4(6, client, server,
                         Tcp(40000, 80, 1001, 5001, 0x18, ack_options, "GET / HTTP/1.1\r\n\r\n"), 16, true));
  packets.push_back(Ipv4(6, client, server, Tcp(40000, 80, 1019, 5001, 0x11, {}, ""), 16, true));
  Bytes icmp = {8, 0, 0, 0, 0x12, 0x34, 0, 1};
  for (int i = 0; i < 56; ++i) icmp.push_back(uint8_t(i));
  packets.push_back(Ipv4(1, client, server, icmp, 2, false));
  Bytes udp6 = {0x1E, 0x61, 0x1E, 0x62, 0, 0, 0, 0};  // 7777 to 7778
  const std::string text = "lane over IPv6";
  udp6.insert(udp6.end(), text.begin(), text.end());
  Put16(udp6, 4, uint16_t(udp6.size()));
  packets.push_back(Ipv6(17, udp6, 6));
  Bytes icmp6 = {128, 0, 0, 0, 0x43, 0x21, 0, 7, 'p', 'i', 'n', 'g'};
  packets.push_back(Ipv6(58, icmp6, 2));
  // A UDP datagram of 1,208 bytes in two fragments: the first (more
  // fragments, offset 0) with the UDP header, the second (offset 150 x 8).
  Bytes datagram(1208);
  for (size_t i = 8; i < datagram.size(); ++i) datagram[i] = uint8_t(i * 7);
  Put16(datagram, 0, 5000);
  Put16(datagram, 2, 6000);
  Put16(datagram, 4, uint16_t(datagram.size()));
  const Bytes first(datagram.begin(), datagram.begin() + 1200);
  const Bytes second(datagram.begin() + 1200, datagram.end());
  packets.push_back(Ipv4(17, client, server, first, -1, false, 0x2000, 0x4242));
  packets.push_back(Ipv4(17, client, server, second, -1, false, 150, 0x4242));
  return packets;
}

void Kinds(const Options& o) {
  const Node node = OpenNode(o.node);
  const std::vector<Bytes> packets = EveryKind();
  std::FILE* expected = std::fopen(o.expected.c_str(), "wb");
  if (expected == nullptr) Fail("cannot write the expected capture");
  const PcapGlobalHeader global = MakePcapGlobalHeader();
  std::fwrite(&global, sizeof global, 1, expected);
  const uint32_t process_id = uint32_t(OsProcessId());
  for (size_t i = 0; i < packets.size(); ++i) {
    const uint64_t time_ns = kKindsTime + i * 1000003u + 999u;
    const uint32_t length = uint32_t(packets[i].size());
    LaneRecord* record = nullptr;
    LaneReserveResult why = kLaneReserveNoRoom;
    while (ReserveLaneRecords(node.lane, &length, 1, process_id, &record, &why) != 1) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::memcpy(LanePacketBytes(record), packets[i].data(), length);
    if (CommitLaneRecord(node.lane, record, time_ns)) OsSetEvent(node.event);
    const PcapRecordHeader header = {uint32_t(time_ns / 1000000000u),
                                     uint32_t(time_ns % 1000000000u / 1000u), length, length};
    std::fwrite(&header, sizeof header, 1, expected);
    std::fwrite(packets[i].data(), 1, length, expected);
  }
  if (std::fclose(expected) != 0) Fail("cannot write the expected capture");
  std::printf("sent %u\n", unsigned(packets.size()));
}

// ---- Streams of numbered packets.

// The packet the relay builds for fault_producer's slot of (id, seq).
Bytes StreamPacket(uint16_t id, int node, SizeMix sizes, uint64_t seq) {
  const uint32_t length = PayloadSize(sizes, id, seq);
  SlotHeader slot = {};
  slot.node = uint8_t(node);
  slot.src_addr = PacketSource(id, uint8_t(node));
  slot.dst_addr = PacketDestination(id, uint8_t(node));
  slot.src_port = PacketSourcePort(id);
  slot.dst_port = PacketDestinationPort(uint8_t(node));
  slot.protocol = PacketProtocol(seq);
  const uint32_t headers = RecordHeadersLength(slot.protocol);
  Bytes record(headers + length);
  FillPayload(record.data() + headers, length, id, seq);
  BuildRecordHeaders(record.data(), slot, length);
  return Bytes(record.begin() + sizeof(PcapRecordHeader), record.end());
}

void SendStream(const Node& node, const Options& o) {
  const uint16_t id = uint16_t(o.id);
  for (uint64_t seq = o.first_seq; seq < o.first_seq + o.count;) {
    if (o.stop_at >= 0 && seq == uint64_t(o.stop_at)) {
      const Bytes packet = StreamPacket(id, o.node, o.sizes, seq);
      const uint32_t length = uint32_t(packet.size());
      LaneRecord* record = nullptr;
      LaneReserveResult why;
      while (ReserveLaneRecords(node.lane, &length, 1, uint32_t(OsProcessId()), &record, &why) != 1) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      std::memcpy(LanePacketBytes(record), packet.data(), length / 2);
      std::printf("stopped mid-record\n");
      std::fflush(stdout);
      for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    std::vector<Bytes> batch;
    while (batch.size() < size_t(o.batch) && seq < o.first_seq + o.count &&
           !(o.stop_at >= 0 && seq == uint64_t(o.stop_at))) {
      batch.push_back(StreamPacket(id, o.node, o.sizes, seq++));
    }
    Submit(node, batch, o.seconds);
  }
  std::printf("sent %llu\n", (unsigned long long)o.count);
  std::fflush(stdout);
}

void Stream(const Options& o) {
  const Node node = OpenNode(o.node);
  const uint32_t first_relay = node.lane->relay_process_id.load();
  SendStream(node, o);
  if (o.then == 0) return;
  while (node.lane->relay_process_id.load() == first_relay ||
         node.lane->relay_state.load() != kLaneServed) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  Options next = o;
  next.first_seq = o.first_seq + o.count;
  next.count = o.then;
  SendStream(node, next);
}

// ---- Garbage.

void Hostile(const Options& o) {
  const Node node = OpenNode(o.node);
  LaneHeader* lane = node.lane;
  std::mt19937 random(o.seed);
  const uint32_t self = uint32_t(OsProcessId());
  const uint32_t kEnded = 0x7FFFFFF1;  // no such process (lane_test.cpp)
  bool stuck_once = false;
  // Each record reserved for an ended process holds the lane up for
  // kLaneLookAliveMs: a few of them.
  int ended_left = 30;
  unsigned long long made = 0;
  const auto end = std::chrono::steady_clock::now() +
                   std::chrono::milliseconds(int64_t(o.seconds * 1000));
  uint8_t* header_bytes = reinterpret_cast<uint8_t*>(lane);
  while (std::chrono::steady_clock::now() < end) {
    uint32_t what = random() % 8;
    if (what == 2 && ended_left-- <= 0) what = 0;
    const uint32_t length = 1 + random() % 2000;
    LaneRecord* record = nullptr;
    LaneReserveResult why;
    if (what <= 3) {
      if (ReserveLaneRecords(lane, &length, 1, what == 2 ? kEnded : self, &record, &why) != 1) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        continue;
      }
      uint8_t* packet = LanePacketBytes(record);
      for (uint32_t i = 0; i < length; ++i) packet[i] = uint8_t(random());
      if (what == 0) {
        CommitLaneRecord(lane, record, NowNs());  // random bytes
      } else if (what == 1) {
        // Its header too.
        uint8_t* whole = reinterpret_cast<uint8_t*>(record);
        for (uint32_t i = 0; i < sizeof(LaneRecord); ++i) whole[i] = uint8_t(random());
      } else if (what == 3) {
        // One record reserved by a live process and never committed: the
        // relay waits kLaneGiveUpMs for it.
        if (stuck_once) CommitLaneRecord(lane, record, NowNs());
        stuck_once = true;
      }
    } else if (what == 4) {
      // The free part of the ring, with the lock held: nobody reserves there now.
      uint32_t holder = 0;
      if (!lane->reserve_lock.compare_exchange_strong(holder, self)) continue;
      const uint64_t head = lane->head.load();
      const uint64_t tail = lane->tail.load();
      if (head >= tail && head - tail + 4096 <= kLaneRingBytes) {
        uint8_t* ring = header_bytes + kLaneHeaderBytes;
        for (uint64_t at = head + 8; at < head + 4096; ++at) ring[at % kLaneRingBytes] = uint8_t(random());
      }
      lane->reserve_lock.store(0);
    } else {
      // The header's bytes that no producer relies on: identity, who
      // serves it, the counts, the spare bytes, relay_sleeps.
      static const uint32_t kSpoilable[][2] = {{0, 32}, {32, 64}, {64, 128}, {132, 136},
                                               {144, 192}, {200, 256}};
      const uint32_t* range = kSpoilable[random() % 6];
      const uint32_t at = range[0] + random() % (range[1] - range[0]);
      header_bytes[at] = uint8_t(random());
    }
    ++made;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  std::printf("made %llu\n", made);
}

void HoldLock(const Options& o) {
  const Node node = OpenNode(o.node);
  uint32_t free_lock = 0;
  while (!node.lane->reserve_lock.compare_exchange_strong(free_lock, uint32_t(OsProcessId()))) {
    free_lock = 0;
    std::this_thread::yield();
  }
  std::printf("locked\n");
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

void Counts(const Options& o) {
  const Node node = OpenNode(o.node);
  const LaneHeader* lane = node.lane;
  std::printf("relay_state=%u relay_process_id=%u taken=%llu written=%llu dropped_no_client=%llu "
              "dropped_stalled=%llu malformed=%llu given_up=%llu\n",
              unsigned(lane->relay_state.load()), unsigned(lane->relay_process_id.load()),
              (unsigned long long)lane->counts.records_taken.load(),
              (unsigned long long)lane->counts.records_written.load(),
              (unsigned long long)lane->counts.dropped_no_client.load(),
              (unsigned long long)lane->counts.dropped_stalled.load(),
              (unsigned long long)lane->counts.malformed.load(),
              (unsigned long long)lane->counts.given_up.load());
}

Options Parse(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: lane_producer kinds|stream|hostile|hold-lock|counts --node N ...\n");
    std::exit(2);
  }
  Options o;
  o.command = argv[1];
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    const char* value = argv[i + 1];
    if (option == "--node") o.node = std::atoi(value);
    else if (option == "--id") o.id = unsigned(std::atoi(value));
    else if (option == "--count") o.count = std::strtoull(value, nullptr, 10);
    else if (option == "--first-seq") o.first_seq = std::strtoull(value, nullptr, 10);
    else if (option == "--batch") o.batch = std::atoi(value);
    else if (option == "--stop-at") o.stop_at = std::atoll(value);
    else if (option == "--then") o.then = std::strtoull(value, nullptr, 10);
    else if (option == "--seconds") o.seconds = std::atof(value);
    else if (option == "--seed") o.seed = uint32_t(std::strtoul(value, nullptr, 10));
    else if (option == "--expected") o.expected = value;
    else if (option == "--sizes" && ParseSizeMix(value, &o.sizes)) continue;
    else {
      std::fprintf(stderr, "lane_producer: unknown option %s\n", option.c_str());
      std::exit(2);
    }
  }
  if (o.batch < 1) o.batch = 1;
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = Parse(argc, argv);
  if (o.command == "kinds") Kinds(o);
  else if (o.command == "stream") Stream(o);
  else if (o.command == "hostile") Hostile(o);
  else if (o.command == "hold-lock") HoldLock(o);
  else if (o.command == "counts") Counts(o);
  else Fail("unknown command");
  std::fflush(stdout);
  return 0;
}
