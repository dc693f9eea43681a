// make-demo-capture FILE: writes the small Ethernet capture that ./demo
// replays through the relay. A laptop joins a home network, looks up a name,
// fetches a web page, asks for the time and logs to a syslog server; among
// these are frames the injector cannot carry (ARP, IPv6, ICMP, IPv4
// fragments, a frame cut short by the capture), so its skip counts show.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "formats/ipv4_numbers.h"
#include "formats/pcap_format.h"

namespace {

// Builds a fixed set of Ethernet frames in memory, byte by byte, then writes them as one pcap
// file. Payload builders such as DnsQuery and Dhcp return bytes, Udp or Tcp puts a header before
// them, and Ipv4Frame adds the IPv4 and Ethernet headers. AddFrame stamps the result and appends
// it to `frames`. That list, the running clock and the IPv4 identification are shared globals, so
// the order of calls in BuildFrames sets both times and identifications. WriteCapture runs last
// and turns each entry into a record.
typedef std::vector<uint8_t> Bytes;

constexpr uint32_t kStartSeconds = 1714564800;  // 2024-05-01 12:00:00 UTC
constexpr uint16_t kEtherTypeArp = 0x0806;
constexpr uint16_t kEtherTypeIpv6 = 0x86DD;
constexpr uint8_t kIcmp = 1;
constexpr uint8_t kTcpAck = 0x10, kTcpPush = 0x08;

constexpr uint8_t kLaptopMac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x0a};
constexpr uint8_t kRouterMac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
constexpr uint8_t kLoggerMac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x05};
constexpr uint8_t kBroadcastMac[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

constexpr uint32_t kLaptop = 0xC0A8010A;  // 192.168.1.10
constexpr uint32_t kRouter = 0xC0A80101;  // 192.168.1.1: DNS and NTP
constexpr uint32_t kLogger = 0xC0A80105;  // 192.168.1.5: syslog
constexpr uint32_t kWeb = 0xCB007150;     // 203.0.113.80: www.example.com

struct Frame {
  uint32_t microseconds;  // since kStartSeconds
  Bytes bytes;
  uint32_t original_length;  // more than bytes.size() when the capture cut it
};

std::vector<Frame> frames;
// Capture time of the newest frame. AddFrame only ever adds to it, which keeps the records in time
// order.
uint32_t clock_us = 0;
// Ipv4Frame takes one per packet; AddFragments winds it back so that two pieces share a value.
uint16_t ip_identification = 0x1000;

// High byte first, as network headers want it. Only the low 16 bits are kept, so a length above
// 65535 would be cut without notice.
void Put16(Bytes& out, uint32_t value) {
  out.push_back(uint8_t(value >> 8));
  out.push_back(uint8_t(value));
}

void Put32(Bytes& out, uint32_t value) {
  Put16(out, value >> 16);
  Put16(out, value);
}

void PutBytes(Bytes& out, const void* bytes, size_t length) {
  const uint8_t* at = static_cast<const uint8_t*>(bytes);
  out.insert(out.end(), at, at + length);
}

void PutText(Bytes& out, const char* text) { PutBytes(out, text, std::strlen(text)); }

// The gap counts from the frame added before, not from the start. An `original_length` of 0 means
// the frame was captured whole.
void AddFrame(uint32_t gap_us, const Bytes& bytes, uint32_t original_length = 0) {
  clock_us += gap_us;
  frames.push_back({clock_us, bytes, original_length == 0 ? uint32_t(bytes.size()) : original_length});
}

Bytes Ethernet(const uint8_t* to, const uint8_t* from, uint16_t ether_type) {
  Bytes out;
  out.reserve(64);  // also keeps GCC 12's -O3 from a false stringop-overflow
  PutBytes(out, to, 6);
  PutBytes(out, from, 6);
  Put16(out, ether_type);
  return out;
}

// The Internet checksum: 16-bit big-endian words summed, carries folded back in, then inverted.
// One fold may not be enough: 0x2FFFE folds to 0x10000, which folds to 1, giving 0xFFFE. A last
// odd byte would be left out, so `length` must be even.
uint16_t HeaderChecksum(const uint8_t* header, size_t length) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < length; i += 2) sum += uint32_t(header[i] << 8 | header[i + 1]);
  while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
  return uint16_t(~sum);
}

// An IPv4 packet in an Ethernet frame. `fragment` is the flags and offset
// word; the transport checksums stay 0, which the relay does not read.
Bytes Ipv4Frame(const uint8_t* to_mac, const uint8_t* from_mac, uint32_t src, uint32_t dst,
                uint8_t protocol, const Bytes& transport, uint16_t fragment = 0x4000) {
  Bytes out = Ethernet(to_mac, from_mac, kEtherTypeIpv4);
  const size_t ip_start = out.size();
  // Version 4 and a header of 5 words, 20 bytes: no options. The 20s below rely on this.
  out.push_back(0x45);
  out.push_back(0);
  // The total length counts the IPv4 header and what follows, but not the Ethernet header.
  Put16(out, uint32_t(20 + transport.size()));
  Put16(out, ip_identification++);
  // The default, 0x4000, is the "don't fragment" flag with offset 0.
  Put16(out, fragment);
  out.push_back(64);
  out.push_back(protocol);
  // The checksum field must be 0 while the header is summed; bytes 10 and 11 are filled in
  // afterwards.
  Put16(out, 0);
  Put32(out, src);
  Put32(out, dst);
  const uint16_t checksum = HeaderChecksum(out.data() + ip_start, 20);
  out[ip_start + 10] = uint8_t(checksum >> 8);
  out[ip_start + 11] = uint8_t(checksum);
  PutBytes(out, transport.data(), transport.size());
  return out;
}

Bytes Udp(uint16_t src_port, uint16_t dst_port, const Bytes& payload) {
  Bytes out;
  Put16(out, src_port);
  Put16(out, dst_port);
  // The UDP length includes its own 8-byte header.
  Put16(out, uint32_t(8 + payload.size()));
  Put16(out, 0);
  PutBytes(out, payload.data(), payload.size());
  return out;
}

// A TCP segment carrying the time-stamp option, as most do, so its header
// is 32 bytes long.
Bytes Tcp(uint16_t src_port, uint16_t dst_port, uint32_t sequence, uint32_t ack,
          uint32_t stamp, uint32_t echoed_stamp, const Bytes& payload) {
  Bytes out;
  Put16(out, src_port);
  Put16(out, dst_port);
  Put32(out, sequence);
  Put32(out, ack);
  out.push_back(0x80);  // 8 words
  out.push_back(kTcpPush | kTcpAck);
  Put16(out, 502);
  Put16(out, 0);
  Put16(out, 0);
  // The option itself is 10 bytes (kind 8, length 10). The two no-ops pad it to 12, so 20 + 12 =
  // 32 bytes agrees with the 8 words declared above.
  Put32(out, 0x0101080A);  // no-op, no-op, time stamps
  Put32(out, stamp);
  Put32(out, echoed_stamp);
  PutBytes(out, payload.data(), payload.size());
  return out;
}

Bytes Text(const char* text) {
  Bytes out;
  PutText(out, text);
  return out;
}

// Writes each label after a length byte and ends with a zero byte: "pool.ntp.org" becomes 4 pool 3
// ntp 3 org 0. A label may have at most 63 bytes, because the top two bits of the length byte mark
// a compression pointer.
void PutDnsName(Bytes& out, const char* name) {
  const char* label = name;
  while (*label != '\0') {
    const char* dot = std::strchr(label, '.');
    const size_t length = dot != nullptr ? size_t(dot - label) : std::strlen(label);
    out.push_back(uint8_t(length));
    PutBytes(out, label, length);
    label += length;
    // Without this step the next search would find the same dot, give length 0 and never move on.
    if (*label == '.') ++label;
  }
  out.push_back(0);
}

Bytes DnsQuery(uint16_t id, const char* name) {
  Bytes out;
  Put16(out, id);
  Put16(out, 0x0100);  // standard query, recursion desired
  Put16(out, 1);       // one question
  Put16(out, 0);
  Put16(out, 0);
  Put16(out, 0);
  PutDnsName(out, name);
  Put16(out, 1);  // A
  Put16(out, 1);  // IN
  return out;
}

Bytes DnsAnswer(uint16_t id, const char* name, uint32_t address) {
  Bytes out;
  Put16(out, id);
  Put16(out, 0x8180);  // response, recursion desired and available
  Put16(out, 1);
  Put16(out, 1);  // one answer
  Put16(out, 0);
  Put16(out, 0);
  PutDnsName(out, name);
  Put16(out, 1);
  Put16(out, 1);
  // The top two bits mark a pointer and the rest, 0x00C, is an offset: 12 bytes in, right after
  // the DNS header, where the question's name starts.
  Put16(out, 0xC00C);  // the name of the question
  Put16(out, 1);
  Put16(out, 1);
  Put32(out, 300);  // TTL
  // Length of the record's data, the four address bytes that follow.
  Put16(out, 4);
  Put32(out, address);
  return out;
}

// Mode 3 is a client's request, mode 4 a server's reply. Fields not set here stay zero.
Bytes Ntp(uint8_t mode, uint32_t transmit_seconds) {
  Bytes out(48, 0);
  out[0] = uint8_t(0 << 6 | 4 << 3 | mode);  // no leap warning, version 4
  if (mode == 4) {
    out[1] = 2;     // stratum
    out[2] = 6;     // poll
    // A signed power of two: 0xEC is -20, about a microsecond.
    out[3] = 0xEC;  // precision
    const uint8_t reference[4] = {0x55, 0x0A, 0x00, 0x01};  // the upstream server
    std::memcpy(&out[12], reference, 4);
    // Four 8-byte time stamps start at 16, 24, 32 and 40. Only the seconds half of each is set;
    // the fraction stays 0. The one at 24 echoes the client's transmit time, which holds here
    // because both calls get the same seconds.
    for (int field = 16; field < 48; field += 8) {  // reference .. transmit
      out[field] = uint8_t(transmit_seconds >> 24);
      out[field + 1] = uint8_t(transmit_seconds >> 16);
      out[field + 2] = uint8_t(transmit_seconds >> 8);
      out[field + 3] = uint8_t(transmit_seconds);
    }
  } else {
    // A request fills only the transmit time stamp, at offset 40.
    out[40] = uint8_t(transmit_seconds >> 24);
    out[41] = uint8_t(transmit_seconds >> 16);
    out[42] = uint8_t(transmit_seconds >> 8);
    out[43] = uint8_t(transmit_seconds);
  }
  return out;
}

Bytes Arp(uint16_t operation, const uint8_t* sender_mac, uint32_t sender, const uint8_t* target_mac,
          uint32_t target) {
  Bytes out;
  Put16(out, 1);       // Ethernet
  Put16(out, 0x0800);  // IPv4
  // Address lengths: 6 bytes for a MAC, 4 for an IPv4 address.
  out.push_back(6);
  out.push_back(4);
  Put16(out, operation);
  PutBytes(out, sender_mac, 6);
  Put32(out, sender);
  PutBytes(out, target_mac, 6);
  Put32(out, target);
  return out;
}

void AddArp() {
  // The request leaves the target's MAC zero, since that is what it asks for.
  const uint8_t unknown[6] = {0, 0, 0, 0, 0, 0};
  Bytes request = Ethernet(kBroadcastMac, kLaptopMac, kEtherTypeArp);
  const Bytes who_has = Arp(1, kLaptopMac, kLaptop, unknown, kRouter);
  PutBytes(request, who_has.data(), who_has.size());
  AddFrame(2000, request);
  Bytes reply = Ethernet(kLaptopMac, kRouterMac, kEtherTypeArp);
  const Bytes is_at = Arp(2, kRouterMac, kRouter, kLaptopMac, kLaptop);
  PutBytes(reply, is_at.data(), is_at.size());
  AddFrame(900, reply);
}

// The answer repeats the query's id and goes back to its port, which is how a resolver client
// matches the two.
void AddDnsLookup(uint16_t id, uint16_t port, const char* name, uint32_t address) {
  AddFrame(2000, Ipv4Frame(kRouterMac, kLaptopMac, kLaptop, kRouter, kIpProtocolUdp,
                           Udp(port, 53, DnsQuery(id, name))));
  AddFrame(14000, Ipv4Frame(kLaptopMac, kRouterMac, kRouter, kLaptop, kIpProtocolUdp,
                            Udp(53, port, DnsAnswer(id, name, address))));
}

// One request and its response, each in one segment of a connection of
// its own.
void AddWebRequest(uint16_t port, const char* path, const char* status, const char* body) {
  char request_text[256];
  std::snprintf(request_text, sizeof request_text,
                "GET %s HTTP/1.1\r\n"
                "Host: www.example.com\r\n"
                "User-Agent: brellowin-demo/1.0\r\n"
                "Accept: */*\r\n"
                "\r\n",
                path);
  // Must hold headers and body together: snprintf cuts what does not fit, while Content-Length
  // would still state the whole body's length.
  char response_text[512];
  std::snprintf(response_text, sizeof response_text,
                "HTTP/1.1 %s\r\n"
                "Content-Type: text/html; charset=utf-8\r\n"
                "Content-Length: %zu\r\n"
                "\r\n%s",
                status, std::strlen(body), body);
  // Adding the port gives each connection sequence numbers of its own.
  const uint32_t client_sequence = 0x1A2B3C4D + port, server_sequence = 0x5E6F7081 + port;
  const Bytes request = Text(request_text);
  AddFrame(3000, Ipv4Frame(kRouterMac, kLaptopMac, kLaptop, kWeb, kIpProtocolTcp,
                           Tcp(port, 80, client_sequence, server_sequence, 1000 + port, 7000,
                               request)));
  // The response starts at the sequence number the request acknowledged, and acknowledges the
  // request's first byte plus its size. It echoes the client's time stamp; its own moves from 7000
  // to 7024, in step with the 24 ms gap.
  AddFrame(24000, Ipv4Frame(kLaptopMac, kRouterMac, kWeb, kLaptop, kIpProtocolTcp,
                            Tcp(80, port, server_sequence,
                                client_sequence + uint32_t(request.size()), 7024, 1000 + port,
                                Text(response_text))));
}

void AddWebPage() {
  AddWebRequest(49152, "/index.html", "200 OK",
                "<!DOCTYPE html>\n<html><head><title>Example</title></head>\n"
                "<body><h1>Hello from www.example.com</h1></body></html>\n");
  AddWebRequest(49153, "/favicon.ico", "404 Not Found",
                "<html><body>No icon here.</body></html>\n");
}

// BOOTP's fixed part, then the DHCP options.
Bytes Dhcp(uint8_t message_type, uint32_t offered) {
  // Types 2 (offer) and 5 (acknowledgement) come from the server, 1 (discover) and 3 (request)
  // from the client.
  const bool from_server = message_type == 2 || message_type == 5;
  Bytes out;
  out.push_back(from_server ? 2 : 1);  // reply / request
  out.push_back(1);                    // Ethernet
  out.push_back(6);
  out.push_back(0);
  Put32(out, 0x5EED1234);  // transaction
  Put16(out, 0);
  Put16(out, 0x8000);  // broadcast
  Put32(out, 0);
  // The address given to the client; a client's own messages leave it zero.
  Put32(out, from_server ? offered : 0);
  Put32(out, from_server ? kRouter : 0);
  Put32(out, 0);
  PutBytes(out, kLaptopMac, 6);
  // The 10 bytes fill the 6-byte MAC up to its 16-byte field. The fixed part then ends at 236
  // bytes, where the cookie must stand.
  out.resize(out.size() + 10 + 64 + 128, 0);  // hardware address padding, sname, file
  Put32(out, 0x63825363);                      // magic cookie
  // Options are a code, a length and that many bytes of value; 53 is the message type.
  const uint8_t type_option[3] = {53, 1, message_type};
  PutBytes(out, type_option, 3);
  if (message_type == 1) {
    const uint8_t host_name[8] = {12, 6, 'l', 'a', 'p', 't', 'o', 'p'};
    PutBytes(out, host_name, 8);
  }
  // Option 50 names the address wanted, as the fixed part of a request carries none here.
  if (message_type == 3) {
    out.insert(out.end(), {50, 4});
    Put32(out, offered);
  }
  // Option 54 identifies the server: in the request it says whose offer is taken.
  if (message_type == 3 || from_server) {
    out.insert(out.end(), {54, 4});
    Put32(out, kRouter);
  }
  // What the client is granted: a lease of 86400 seconds (one day), the subnet mask, the gateway
  // and the DNS server.
  if (from_server) {
    out.insert(out.end(), {51, 4});
    Put32(out, 86400);
    out.insert(out.end(), {1, 4});
    Put32(out, 0xFFFFFF00);
    out.insert(out.end(), {3, 4});
    Put32(out, kRouter);
    out.insert(out.end(), {6, 4});
    Put32(out, kRouter);
  }
  // The end option, after which a reader looks no further.
  out.push_back(255);
  return out;
}

// The laptop joins the network: discover, offer, request, acknowledgement.
void AddDhcp() {
  const uint8_t types[4] = {1, 2, 3, 5};
  for (const uint8_t type : types) {
    const bool from_server = type == 2 || type == 5;
    AddFrame(from_server ? 1200 : 800,
             Ipv4Frame(kBroadcastMac, from_server ? kRouterMac : kLaptopMac,
                       from_server ? kRouter : 0, 0xFFFFFFFF, kIpProtocolUdp,
                       Udp(from_server ? 67 : 68, from_server ? 68 : 67, Dhcp(type, kLaptop))));
  }
}

void AddTimeQuery() {
  // The sum, 3923553600, still fits in 32 unsigned bits.
  const uint32_t ntp_seconds = kStartSeconds + 2208988800u;  // NTP counts from 1900
  AddFrame(60000, Ipv4Frame(kRouterMac, kLaptopMac, kLaptop, kRouter, kIpProtocolUdp,
                            Udp(123, 123, Ntp(3, ntp_seconds))));
  AddFrame(1800, Ipv4Frame(kLaptopMac, kRouterMac, kRouter, kLaptop, kIpProtocolUdp,
                           Udp(123, 123, Ntp(4, ntp_seconds))));
}

void AddSyslog(uint32_t gap, const char* message) {
  AddFrame(gap, Ipv4Frame(kLoggerMac, kLaptopMac, kLaptop, kLogger, kIpProtocolUdp,
                          Udp(51514, 514, Text(message))));
}

// Request and reply share identifier and sequence, which pairs them.
void AddPing() {
  for (int reply = 0; reply < 2; ++reply) {
    Bytes icmp;
    icmp.push_back(reply ? 0 : 8);  // echo reply / echo request
    icmp.push_back(0);
    Put16(icmp, 0);
    Put16(icmp, 0x0042);  // identifier
    Put16(icmp, 1);       // sequence
    PutText(icmp, "brellowin ping data");
    if (reply) {
      AddFrame(700, Ipv4Frame(kLaptopMac, kRouterMac, kRouter, kLaptop, kIcmp, icmp));
    } else {
      AddFrame(30000, Ipv4Frame(kRouterMac, kLaptopMac, kLaptop, kRouter, kIcmp, icmp));
    }
  }
}

// An mDNS query over IPv6 link-local multicast.
void AddIpv6() {
  // An IPv6 multicast MAC is 33:33 followed by the group address's last four bytes, so it must
  // change along with `group`.
  const uint8_t multicast_mac[6] = {0x33, 0x33, 0x00, 0x00, 0x00, 0xfb};
  const uint8_t source[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0a};
  const uint8_t group[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xfb};
  const Bytes udp = Udp(5353, 5353, DnsQuery(0, "printer.local"));
  Bytes out = Ethernet(multicast_mac, kLaptopMac, kEtherTypeIpv6);
  Put32(out, 0x60000000);
  // Unlike IPv4's total length, this leaves out the IP header's own 40 bytes.
  Put16(out, uint32_t(udp.size()));
  out.push_back(kIpProtocolUdp);
  out.push_back(255);
  PutBytes(out, source, 16);
  PutBytes(out, group, 16);
  PutBytes(out, udp.data(), udp.size());
  AddFrame(45000, out);
}

// One 1,600-byte UDP datagram to the discard service, in two fragments.
void AddFragments() {
  Bytes data;
  while (data.size() < 1600 - 8) data.push_back(uint8_t(data.size()));
  const Bytes datagram = Udp(51515, 9, data);
  // With the 20-byte IPv4 header this fills a 1500-byte Ethernet payload. Offsets are stored in
  // units of 8 bytes, so another size must divide by 8 too.
  const size_t first = 1480;  // a multiple of 8
  // Only this piece holds the UDP header; the second has the last 120 bytes of data and no ports.
  const Bytes part1(datagram.begin(), datagram.begin() + first);
  const Bytes part2(datagram.begin() + first, datagram.end());
  // Saved before Ipv4Frame advances it.
  const uint16_t id = ip_identification;
  AddFrame(25000, Ipv4Frame(kLoggerMac, kLaptopMac, kLaptop, kLogger, kIpProtocolUdp, part1,
                            0x2000 /* more fragments */));
  // Both pieces need the same identification to belong to one datagram. The next call advances it
  // again, so later packets still get fresh values.
  ip_identification = id;
  // Offset 1480 / 8 = 185, with the "more fragments" flag clear to mark the last piece.
  AddFrame(30, Ipv4Frame(kLoggerMac, kLaptopMac, kLaptop, kLogger, kIpProtocolUdp, part2,
                         uint16_t(first / 8)));
}

// A syslog datagram of which the capture kept only the first 60 bytes.
void AddTruncated() {
  Bytes text;
  PutText(text, "<13>May  1 12:00:05 laptop demo: this line was cut short by the capture's "
                "snapshot length, so the injector skips it as truncated");
  const Bytes frame = Ipv4Frame(kLoggerMac, kLaptopMac, kLaptop, kLogger, kIpProtocolUdp,
                                Udp(51514, 514, text));
  // Keeps 14 + 20 + 8 header bytes and 18 of text, while the IPv4 and UDP lengths still state the
  // whole datagram. The frame must be longer than 60 bytes for this copy to be valid.
  AddFrame(5000, Bytes(frame.begin(), frame.begin() + 60), uint32_t(frame.size()));
}

void BuildFrames() {
  AddDhcp();
  AddArp();
  AddDnsLookup(0x3A01, 53001, "www.example.com", kWeb);
  AddWebPage();
  // The name resolves to the router, which is where AddTimeQuery then sends its request.
  AddDnsLookup(0x3A02, 53002, "pool.ntp.org", kRouter);
  AddTimeQuery();
  AddSyslog(12000, "<13>May  1 12:00:01 laptop demo: clock set from pool.ntp.org");
  AddPing();
  AddIpv6();
  AddSyslog(8000, "<11>May  1 12:00:02 laptop sshd[4242]: Failed password for invalid user "
                  "admin from 192.168.1.66 port 51022 ssh2");
  AddFragments();
  AddTruncated();
  AddSyslog(9000, "<14>May  1 12:00:06 laptop demo: that's all, folks");
}

// Classic pcap, in this machine's byte order as the format allows.
bool WriteCapture(FILE* file) {
  const PcapGlobalHeader header = MakePcapGlobalHeader(kLinkTypeEthernet);
  bool written = std::fwrite(&header, sizeof header, 1, file) == 1;
  for (const Frame& frame : frames) {
    if (!written) break;
    // Splits the offset into whole seconds and the rest: 1250000 would become one second after the
    // start and 250000 microseconds.
    const PcapRecordHeader record = MakePcapRecordHeader(
        kStartSeconds + frame.microseconds / 1000000, frame.microseconds % 1000000,
        uint32_t(frame.bytes.size()), frame.original_length);
    // The header goes first, and its captured length must equal the bytes written next, or a
    // reader would lose its place for the records after it.
    written = std::fwrite(&record, sizeof record, 1, file) == 1 &&
              std::fwrite(frame.bytes.data(), 1, frame.bytes.size(), file) == frame.bytes.size();
  }
  return written;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "Usage: make-demo-capture FILE\n");
    return 2;
  }
  BuildFrames();
  FILE* file = std::fopen(argv[1], "wb");
  if (file == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  const bool written = WriteCapture(file);
  // Closing comes first in the condition so that it happens even after a failed write. It also
  // flushes buffered data, so a full disk may show only here.
  if (std::fclose(file) != 0 || !written) {
    std::perror(argv[1]);
    return 1;
  }
  std::printf("Wrote %zu frames to %s.\n", frames.size(), argv[1]);
  return 0;
}
