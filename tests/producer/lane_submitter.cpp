// A producer program of the tests on the shared producer library, which
// takes the lane of a relay that offers one. One program for Linux and
// Windows.
//
//   lane_submitter kinds --node N --expected FILE
//       Whole IP packets of every kind (a TCP handshake with options, a pure
//       ACK, data, FIN, ICMP, IPv6/UDP, ICMPv6, both fragments of an IPv4
//       datagram), times kKindsTime + i * 1,000,003 + 999 ns: the first half
//       one by one (brellowin_submit_ip), the rest in one batch. FILE gets the
//       capture the client must see, byte for byte (global header first).
//   lane_submitter flow --node N --net K --segments C [--slot-area]
//       The old calls: a one-way TCP flow 10.K.0.1:47000 -> 10.K.0.2:47001 of C
//       segments of 1 to 1,400 bytes, then ten requests and answers between
//       10.K.0.3:47002 and 10.K.0.4:47003, then ten UDP packets, single
//       submits and batches of five in turn; packet i's time_fraction is
//       i % 1000. --slot-area: the handle takes the slot area.
//   lane_submitter stream --node N --id P [--count C] [--first-seq S]
//       [--batch B] [--sizes small|mixed] [--slot-area] [--whole]
//       [--until FILE] [--pause-us U]
//       Packets S .. S+C-1 of producer P (faults/fault_payload.h) in batches
//       of B, through the old calls, or --whole as whole IPv4/UDP packets
//       (which only the lane carries). A submit that finds no relay is tried
//       again: "no relay at SEQ" says when one was first refused, "relay back
//       at SEQ" when one went in again. --until: goes on, U us between
//       submits, until FILE exists. Prints "sent N" at the end.
//   lane_submitter bytes --id P --count C [--first-seq S] [--sizes ...] [--whole]
//       Prints how many bytes the capture records of those packets take.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "faults/fault_payload.h"
#include "producer/brellowin_producer.h"

namespace {

typedef std::vector<uint8_t> Bytes;

constexpr uint64_t kKindsTime = 1700000000123456789ull;

struct Options {
  std::string command;
  int node = 1;
  int net = 61;
  int segments = 100;
  unsigned id = 1;
  uint64_t count = 0;
  uint64_t first_seq = 0;
  int batch = 1;
  SizeMix sizes = kSizesSmall;
  bool slot_area = false;
  bool whole = false;
  std::string until;
  int pause_us = 0;
  std::string expected;
};

[[noreturn]] void Fail(const std::string& what, BrellowinResult result) {
  std::fprintf(stderr, "lane_submitter: %s: %s\n", what.c_str(), brellowin_result_text(result));
  std::exit(1);
}

BrellowinProducer* Open(const Options& o) {
  BrellowinProducer* producer = nullptr;
  const BrellowinResult opened = brellowin_open(&producer);
  if (opened != BRELLOWIN_OK) Fail("open", opened);
  if (o.slot_area) {
    const BrellowinResult set = brellowin_set_way(producer, BRELLOWIN_WAY_SLOT_AREA);
    if (set != BRELLOWIN_OK) Fail("set_way", set);
  }
  return producer;
}

// ---- Packets of every kind.

uint16_t Sum(const uint8_t* bytes, size_t length, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < length; i += 2) sum += uint32_t(bytes[i]) << 8 | bytes[i + 1];
  if (length % 2 != 0) sum += uint32_t(bytes[length - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return uint16_t(sum);
}

void Put16(Bytes& bytes, size_t at, uint32_t value) {
  bytes[at] = uint8_t(value >> 8);
  bytes[at + 1] = uint8_t(value);
}

void Put32(Bytes& bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + size_t(i)] = uint8_t(value >> (24 - 8 * i));
}

// An IPv4 packet around `transport`, whose checksum at `checksum_at` (-1:
// none) covers the pseudo-header when `pseudo`; `datagram_length` is the
// transport's length in the pseudo-header (its own, unless fragmented).
Bytes Ipv4(uint8_t protocol, uint32_t src, uint32_t dst, Bytes transport, int checksum_at,
           bool pseudo, uint16_t flags_and_offset = 0x4000, uint16_t id = 0x1234) {
  Bytes packet(20);
  packet[0] = 0x45;
  Put16(packet, 2, uint32_t(20 + transport.size()));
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
    const uint16_t checksum = uint16_t(~Sum(transport.data(), transport.size(), start));
    // UDP's 0 means "none": a computed 0 goes out as its twin.
    Put16(transport, size_t(checksum_at), protocol == 17 && checksum == 0 ? 0xFFFF : checksum);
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
  Put16(packet, 4, uint32_t(transport.size()));
  packet[6] = next;
  packet[7] = 64;
  std::memcpy(packet.data() + 8, kSrc, 16);
  std::memcpy(packet.data() + 24, kDst, 16);
  const uint32_t start = Sum(kSrc, 16) + Sum(kDst, 16) + uint32_t(transport.size()) + next;
  Put16(transport, size_t(checksum_at), uint16_t(~Sum(transport.data(), transport.size(), start)));
  packet.insert(packet.end(), transport.begin(), transport.end());
  return packet;
}

std::vector<Bytes> Kinds() {
  const uint32_t client = 0x0A3C0001, server = 0x0A3C0002;
  // MSS 1460, SACK permitted, time stamps, NOP, window scale 7.
  const Bytes syn_options = {2, 4, 0x05, 0xB4, 4, 2, 8, 10, 0, 0, 0, 1, 0, 0, 0, 0, 1, 3, 3, 7};
  std::vector<Bytes> packets;
  packets.push_back(Ipv4(6, client, server, Tcp(40000, 443, 1000, 0, 0x02, syn_options, ""), 16, true));
  packets.push_back(Ipv4(6, server, client, Tcp(443, 40000, 5000, 1001, 0x12, syn_options, ""), 16, true));
  packets.push_back(Ipv4(6, client, server, Tcp(40000, 443, 1001, 5001, 0x10, {}, ""), 16, true));
  packets.push_back(Ipv4(6, client, server, Tcp(40000, 443, 1001, 5001, 0x18, {}, "hello, lane"), 16, true));
  packets.push_back(Ipv4(6, client, server, Tcp(40000, 443, 1012, 5001, 0x11, {}, ""), 16, true));
  Bytes echo = {8, 0, 0, 0, 0, 7, 0, 1, 'p', 'i', 'n', 'g'};
  packets.push_back(Ipv4(1, client, server, echo, 2, false));
  Bytes udp(8 + 30, 'q');
  Put16(udp, 0, 5353);
  Put16(udp, 2, 53);
  Put16(udp, 4, uint32_t(udp.size()));
  Put16(udp, 6, 0);
  packets.push_back(Ipv6(17, udp, 6));
  Bytes echo6 = {128, 0, 0, 0, 0, 5, 0, 1, 'p', 'i', 'n', 'g'};
  packets.push_back(Ipv6(58, echo6, 2));
  // One UDP datagram of 1,208 bytes in two fragments of 1,200 and 8.
  Bytes datagram(8 + 1200, 'f');
  Put16(datagram, 0, 7000);
  Put16(datagram, 2, 7001);
  Put16(datagram, 4, uint32_t(datagram.size()));
  Put16(datagram, 6, 0);
  packets.push_back(Ipv4(17, client, server, Bytes(datagram.begin(), datagram.begin() + 1200), -1,
                         false, 0x2000, 0x4242));
  packets.push_back(Ipv4(17, client, server, Bytes(datagram.begin() + 1200, datagram.end()), -1,
                         false, 1200 / 8, 0x4242));
  return packets;
}

void PutLittle32(std::FILE* file, uint32_t value) {
  const uint8_t bytes[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16),
                            uint8_t(value >> 24)};
  std::fwrite(bytes, 1, 4, file);
}

int RunKinds(const Options& o) {
  const std::vector<Bytes> packets = Kinds();
  std::vector<uint64_t> times;
  for (size_t i = 0; i < packets.size(); ++i) times.push_back(kKindsTime + i * 1000003 + 999);
  BrellowinProducer* producer = Open(o);
  const size_t singly = packets.size() / 2;
  for (size_t i = 0; i < singly; ++i) {
    const BrellowinResult result = brellowin_submit_ip(
        producer, o.node, packets[i].data(), uint32_t(packets[i].size()), times[i], 60000);
    if (result != BRELLOWIN_OK) Fail("submit_ip", result);
  }
  std::vector<BrellowinIpPacket> batch;
  for (size_t i = singly; i < packets.size(); ++i) {
    batch.push_back(BrellowinIpPacket{packets[i].data(), uint32_t(packets[i].size()), times[i]});
  }
  int accepted = 0;
  const BrellowinResult result = brellowin_submit_ip_batch(producer, o.node, batch.data(),
                                                           int(batch.size()), 60000, &accepted);
  if (result != BRELLOWIN_OK) Fail("submit_ip_batch", result);
  brellowin_close(producer);

  std::FILE* expected = std::fopen(o.expected.c_str(), "wb");
  if (expected == nullptr) {
    std::fprintf(stderr, "lane_submitter: cannot write %s\n", o.expected.c_str());
    return 1;
  }
  const uint8_t global[24] = {0xd4, 0xc3, 0xb2, 0xa1, 2, 0, 4, 0, 0, 0, 0, 0,
                              0,    0,    0,    0,    0xff, 0xff, 0, 0, 101, 0, 0, 0};
  std::fwrite(global, 1, sizeof global, expected);
  for (size_t i = 0; i < packets.size(); ++i) {
    PutLittle32(expected, uint32_t(times[i] / 1000000000u));
    PutLittle32(expected, uint32_t(times[i] % 1000000000u / 1000u));
    PutLittle32(expected, uint32_t(packets[i].size()));
    PutLittle32(expected, uint32_t(packets[i].size()));
    std::fwrite(packets[i].data(), 1, packets[i].size(), expected);
  }
  std::fclose(expected);
  std::printf("sent %zu\n", packets.size());
  return 0;
}

// ---- The old calls.

int RunFlow(const Options& o) {
  const uint32_t net = uint32_t(0x0A000000 | o.net << 16);
  std::vector<BrellowinPacket> packets;
  std::vector<Bytes> payloads;
  auto add = [&](uint32_t src, uint32_t dst, uint16_t sport, uint16_t dport, int32_t protocol,
                 uint32_t length) {
    Bytes payload(length);
    for (uint32_t at = 0; at < length; ++at) payload[at] = uint8_t('a' + (packets.size() + at) % 26);
    payloads.push_back(payload);
    packets.push_back(BrellowinPacket{src, dst, sport, dport, protocol,
                                      uint16_t(packets.size() % 1000), nullptr, length});
  };
  for (int i = 0; i < o.segments; ++i) {
    add(net | 1, net | 2, 47000, 47001, BRELLOWIN_TCP, 1 + uint32_t(i) * 37 % 1400);
  }
  for (int i = 0; i < 10; ++i) {
    add(net | 3, net | 4, 47002, 47003, BRELLOWIN_TCP, 100);
    add(net | 4, net | 3, 47003, 47002, BRELLOWIN_TCP, 1000);
  }
  for (int i = 0; i < 10; ++i) add(net | 5, net | 6, 47004, 47005, BRELLOWIN_UDP, 64);
  for (size_t i = 0; i < packets.size(); ++i) packets[i].payload = payloads[i].data();

  BrellowinProducer* producer = Open(o);
  for (size_t at = 0; at < packets.size();) {
    const size_t count = (at / 5) % 2 == 0 ? 1 : std::min<size_t>(5, packets.size() - at);
    BrellowinResult result;
    if (count == 1) {
      result = brellowin_submit(producer, o.node, &packets[at], 60000);
    } else {
      int accepted = 0;
      result = brellowin_submit_batch(producer, o.node, &packets[at], int(count), 60000, &accepted);
    }
    if (result != BRELLOWIN_OK) Fail("submit", result);
    at += count;
  }
  brellowin_close(producer);
  std::printf("sent %zu\n", packets.size());
  return 0;
}

// ---- Streams of numbered packets.

bool Exists(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  std::fclose(file);
  return true;
}

// Packet `seq` of producer `id` as the old calls take it, or whole.
void MakePacket(const Options& o, uint64_t seq, Bytes* payload, Bytes* whole,
                BrellowinPacket* packet) {
  const uint16_t id = uint16_t(o.id);
  const uint8_t node = uint8_t(o.node);
  const uint32_t length = PayloadSize(o.sizes, id, seq);
  payload->resize(length);
  FillPayload(payload->data(), length, id, seq);
  *packet = BrellowinPacket{PacketSource(id, node),       PacketDestination(id, node),
                            PacketSourcePort(id),         PacketDestinationPort(node),
                            PacketProtocol(seq),          PacketTimeFraction(seq),
                            payload->data(),              length};
  if (!o.whole) return;
  Bytes udp(8);
  Put16(udp, 0, packet->src_port);
  Put16(udp, 2, packet->dst_port);
  Put16(udp, 4, 8 + length);
  udp.insert(udp.end(), payload->begin(), payload->end());
  *whole = Ipv4(17, packet->src_addr, packet->dst_addr, udp, 6, true, 0, 0);
}

int RunStream(const Options& o) {
  BrellowinProducer* producer = Open(o);
  const int most = o.batch < 1 ? 1 : o.batch;
  const size_t slots = static_cast<size_t>(most);
  std::vector<Bytes> payloads(slots), wholes(slots);
  std::vector<BrellowinPacket> packets(slots);
  std::vector<BrellowinIpPacket> ip_packets(slots);
  const bool endless = !o.until.empty();
  const uint64_t end = o.first_seq + o.count;
  uint64_t seq = o.first_seq;
  bool refused = false;
  while (endless ? !(seq % 256 == 0 && Exists(o.until)) : seq < end) {
    const int count = endless ? 1 : int(std::min<uint64_t>(uint64_t(most), end - seq));
    for (int i = 0; i < count; ++i) {
      MakePacket(o, seq + uint64_t(i), &payloads[size_t(i)], &wholes[size_t(i)],
                 &packets[size_t(i)]);
      ip_packets[size_t(i)] = BrellowinIpPacket{wholes[size_t(i)].data(),
                                                uint32_t(wholes[size_t(i)].size()),
                                                BRELLOWIN_TIME_NOW};
    }
    int accepted = 0;
    const BrellowinResult result =
        o.whole ? brellowin_submit_ip_batch(producer, o.node, ip_packets.data(), count, 60000,
                                            &accepted)
                : brellowin_submit_batch(producer, o.node, packets.data(), count, 60000,
                                         &accepted);
    seq += uint64_t(accepted);
    if (result == BRELLOWIN_NO_RELAY) {
      if (!refused) std::printf("no relay at %llu\n", static_cast<unsigned long long>(seq));
      std::fflush(stdout);
      refused = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    if (result != BRELLOWIN_OK) Fail("submit of packet " + std::to_string(seq), result);
    if (refused) std::printf("relay back at %llu\n", static_cast<unsigned long long>(seq));
    std::fflush(stdout);
    refused = false;
    if (o.pause_us > 0) std::this_thread::sleep_for(std::chrono::microseconds(o.pause_us));
  }
  brellowin_close(producer);
  std::printf("sent %llu\n", static_cast<unsigned long long>(seq - o.first_seq));
  return 0;
}

int RunBytes(const Options& o) {
  uint64_t bytes = 0;
  for (uint64_t seq = o.first_seq; seq < o.first_seq + o.count; ++seq) {
    const uint32_t transport = o.whole || PacketProtocol(seq) != 1 ? 8 : 20;
    bytes += 16 + 20 + transport + PayloadSize(o.sizes, uint16_t(o.id), seq);
  }
  std::printf("%llu\n", static_cast<unsigned long long>(bytes));
  return 0;
}

bool ParseOptions(int argc, char** argv, Options* o) {
  if (argc < 2) return false;
  o->command = argv[1];
  for (int i = 2; i < argc; ++i) {
    const std::string name = argv[i];
    if (name == "--slot-area") {
      o->slot_area = true;
      continue;
    }
    if (name == "--whole") {
      o->whole = true;
      continue;
    }
    if (i + 1 >= argc) return false;
    const std::string value = argv[++i];
    if (name == "--node") {
      o->node = std::atoi(value.c_str());
    } else if (name == "--net") {
      o->net = std::atoi(value.c_str());
    } else if (name == "--segments") {
      o->segments = std::atoi(value.c_str());
    } else if (name == "--id") {
      o->id = unsigned(std::atoi(value.c_str()));
    } else if (name == "--count") {
      o->count = std::strtoull(value.c_str(), nullptr, 10);
    } else if (name == "--first-seq") {
      o->first_seq = std::strtoull(value.c_str(), nullptr, 10);
    } else if (name == "--batch") {
      o->batch = std::atoi(value.c_str());
    } else if (name == "--sizes") {
      if (!ParseSizeMix(value, &o->sizes)) return false;
    } else if (name == "--until") {
      o->until = value;
    } else if (name == "--pause-us") {
      o->pause_us = std::atoi(value.c_str());
    } else if (name == "--expected") {
      o->expected = value;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ParseOptions(argc, argv, &o)) {
    std::fprintf(stderr, "usage: lane_submitter kinds|flow|stream [options] (see the source)\n");
    return 2;
  }
  if (o.command == "kinds") return RunKinds(o);
  if (o.command == "flow") return RunFlow(o);
  if (o.command == "stream") return RunStream(o);
  if (o.command == "bytes") return RunBytes(o);
  std::fprintf(stderr, "lane_submitter: unknown command %s\n", o.command.c_str());
  return 2;
}
