// The capture checker; see capture_check.h.
#include "support/capture_check.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "formats/pcap_format.h"

namespace {

// Checks captures in two independent ways. The first works on pcap bytes: ReadCapture splits a
// file into whole records, DecodeRecord checks one record's headers and checksums, and
// ReadSynthetic compares the result with what the payload's own producer and sequence number call
// for. The second works on tshark's text, cut up by Lines and Fields: CheckDecodedRecords holds it
// against a list of expected records, CheckProducerSequence against a run of sequence numbers. A
// decoded packet's payload points into its Capture's bytes, so the Capture must outlive it and
// stay unchanged.
std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

// ---- pcap files ---------------------------------------------------------------


static uint32_t Le32(const uint8_t* p) {
  // Built byte by byte, so it works at any alignment and host byte order; a packet of odd length
  // leaves the next record header at an odd offset.
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
static uint16_t Be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
static uint32_t Be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// A file that can't be read comes out as empty text, and so as header_ok false with no records and
// cut_bytes 0.
Capture ReadCapture(const std::string& path) {
  Capture capture;
  capture.path = path;
  const std::string text = ReadWholeFile(path);
  capture.bytes.assign(text.begin(), text.end());
  capture.cut_bytes = 0;
  const PcapGlobalHeader expected = MakePcapGlobalHeader();
  // The size test must come first, or memcmp would read past the end of a short file.
  capture.header_ok = capture.bytes.size() >= sizeof expected &&
                      std::memcmp(capture.bytes.data(), &expected, sizeof expected) == 0;
  if (!capture.header_ok) return capture;
  uint64_t at = sizeof expected;
  const uint64_t size = capture.bytes.size();
  while (at < size) {
    // The loop condition keeps at below size, so the subtraction can't wrap. A tail of 10 bytes is
    // too short for a record header and gives cut_bytes 10.
    if (size - at < 16) {
      capture.cut_bytes = size - at;
      break;
    }
    const uint8_t* p = capture.bytes.data() + at;
    CaptureRecord record = {at, Le32(p), Le32(p + 4), Le32(p + 8), Le32(p + 12)};
    // Compares with what is left instead of adding to at, so a garbage length can't lead past the
    // end. The cut count includes the record header: with 50 bytes left and incl_len 60, 34 < 60
    // and cut_bytes is 50.
    if (size - at - 16 < record.incl_len) {
      capture.cut_bytes = size - at;
      break;
    }
    capture.records.push_back(record);
    at += 16 + uint64_t(record.incl_len);
  }
  return capture;
}

// The one's-complement sum of RFC 1071, not yet complemented.
static uint32_t SumWords(const uint8_t* bytes, uint32_t length, uint32_t sum) {
  // The caller's starting sum lets a pseudo-header be counted in ahead of the bytes.
  for (uint32_t i = 0; i + 1 < length; i += 2) sum += uint32_t(bytes[i] << 8 | bytes[i + 1]);
  // An odd last byte is the high half of a word padded with zero: 12 34 56 sums as 0x1234 + 0x5600
  // = 0x6834.
  if (length % 2 != 0) sum += uint32_t(bytes[length - 1] << 8);
  while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
  // Folding the carries back in can take more than one round: 0x2FFFF becomes 0x10001, then 2.
  return sum;
}

// The tests run in an order where each one makes the reads after it valid, and the first to fail
// sets error and returns with ok still false. The record must come from this capture's own list,
// as its offset and length aren't checked against the file again.
DecodedPacket DecodeRecord(const Capture& capture, const CaptureRecord& record) {
  DecodedPacket packet = {false, "", 0, 0, 0, 0, 0, nullptr, 0};
  const uint8_t* p = capture.bytes.data() + record.offset + 16;
  const uint32_t length = record.incl_len;
  if (record.orig_len != length) {
    packet.error = "orig_len differs from incl_len";
    return packet;
  }
  // 28 bytes is an IPv4 header plus a UDP header. 0x45 means version 4 and five 32-bit words, so
  // there are no options and the transport header starts at byte 20.
  if (length < 28 || p[0] != 0x45) {
    packet.error = "not an IPv4 header";
    return packet;
  }
  packet.protocol = p[9];
  const uint32_t transport_length = packet.protocol == 6 ? 20 : 8;
  if ((packet.protocol != 6 && packet.protocol != 17) || length < 20 + transport_length) {
    packet.error = "not TCP or UDP";
    return packet;
  }
  // The length field has 16 bits, so the record's length is cut to match: a record of 65,576 bytes
  // must carry 40.
  if (Be16(p + 2) != uint16_t(length)) {
    packet.error = "IPv4 total length differs from the record";
    return packet;
  }
  // The sum takes in the stored checksum, which is the complement of the rest, so a correct header
  // gives 0xFFFF.
  if (SumWords(p, 20, 0) != 0xFFFF) {
    packet.error = "IPv4 header checksum wrong";
    return packet;
  }
  packet.src = Be32(p + 12);
  packet.dst = Be32(p + 16);
  const uint8_t* t = p + 20;
  packet.sport = Be16(t);
  packet.dport = Be16(t + 2);
  const uint32_t segment = length - 20;
  // The pseudo-header both transports include in their checksum: the addresses as 16-bit halves,
  // the protocol and the segment length. It seeds the sum over the segment.
  uint32_t pseudo = (packet.src >> 16) + (packet.src & 0xFFFF) + (packet.dst >> 16) +
                    (packet.dst & 0xFFFF) + uint32_t(packet.protocol) + (segment & 0xFFFF);
  if (SumWords(t, segment, pseudo) != 0xFFFF) {
    packet.error = "transport checksum wrong";
    return packet;
  }
  packet.payload = t + transport_length;
  packet.payload_length = segment - transport_length;
  packet.ok = true;
  return packet;
}

// Producer and seq are read from the payload first, because the later checks derive their expected
// values from them. out is written only on success and why only on failure.
bool ReadSynthetic(const Capture& capture, const CaptureRecord& record, SizeMix sizes, uint8_t node,
                   SyntheticPacket* out, std::string* why) {
  const DecodedPacket packet = DecodeRecord(capture, record);
  std::ostringstream error;
  error << capture.path << " @" << record.offset << ": ";
  if (!packet.ok) {
    *why = error.str() + packet.error;
    return false;
  }
  uint16_t producer = 0;
  uint64_t seq = 0;
  if (!ReadPayloadPrefix(packet.payload, packet.payload_length, &producer, &seq)) {
    *why = error.str() + "payload too short";
    return false;
  }
  // Added only once the prefix is read, so the messages from here on also name the packet.
  error << "producer " << producer << " seq " << seq << ": ";
  if (packet.src != PacketSource(producer, node) ||
      packet.dst != PacketDestination(producer, node) ||
      packet.sport != PacketSourcePort(producer) || packet.dport != PacketDestinationPort(node)) {
    *why = error.str() + "addresses or ports of another packet";
    return false;
  }
  // The slot's protocol value 1 stands for TCP, which the IPv4 header writes as 6; any other value
  // must appear as UDP, 17.
  if (packet.protocol != (PacketProtocol(seq) == 1 ? 6 : 17)) {
    *why = error.str() + "wrong transport";
    return false;
  }
  if (record.ts_usec != PacketTimeFraction(seq)) {
    *why = error.str() + "ts_usec is not the slot's time fraction";
    return false;
  }
  if (!IsIntactPayload(packet.payload, packet.payload_length, sizes, producer, seq)) {
    *why = error.str() + "payload torn or changed";
    return false;
  }
  out->producer = producer;
  out->seq = seq;
  return true;
}


// ---- tshark's decoding ----------------------------------------------------------

namespace {

// A final newline adds no empty line, but empty lines in between are kept so later ones keep their
// numbers: "a\n\nb\n" gives "a", "", "b".
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    at = end + 1;
  }
  return lines;
}

// A line's tab-separated fields, "" for those past its end.
std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> fields;
  size_t at = 0;
  while (true) {
    const size_t end = line.find('\t', at);
    fields.push_back(line.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  // Makes every DecodedField a valid index, even for an empty line, so callers needn't check the
  // size.
  if (fields.size() < size_t(kDecodedFieldCount)) fields.resize(kDecodedFieldCount);
  return fields;
}

// Runs of white space count as one separator, so an expected field can't be left empty; that would
// shift the ones after it.
std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  std::string word;
  while (in >> word) words.push_back(word);
  return words;
}

// The whole text as a decimal number; false when it is not one.
bool ParseNumber(const std::string& text, unsigned long long* value) {
  // Empty text is refused, so a field tshark left blank doesn't pass for 0.
  if (text.empty() || text.size() > 20) return false;
  unsigned long long v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + unsigned(c - '0');
  }
  *value = v;
  return true;
}

// Lowercase digits with no separators, because the result is compared with tshark's payload text
// as a string.
std::string Hex(const uint8_t* bytes, size_t length) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out(2 * length, '0');
  for (size_t i = 0; i < length; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 15];
  }
  return out;
}

// The payload PATTERN (seed:S, inject:Q, flood:Q) names, `size` bytes of it
// as tshark prints them; false when the pattern is not one of those.
bool PatternHex(const std::string& pattern, uint32_t size, std::string* hex) {
  const size_t colon = pattern.find(':');
  if (colon == std::string::npos) return false;
  const std::string kind = pattern.substr(0, colon);
  unsigned long long value = 0;
  if (!ParseNumber(pattern.substr(colon + 1), &value)) return false;
  std::vector<uint8_t> bytes(size);
  if (kind == "seed") {
    // The last term shifts each block of 256 bytes, so blocks differ from their neighbours: with
    // seed:5, byte 0 is 5 and byte 256 is (5 + 256 + 3) % 256 = 8.
    for (uint32_t i = 0; i < size; ++i) bytes[i] = uint8_t(value + i + 3 * (i / 256));
  } else if (kind == "inject" || kind == "flood") {
    // The eight bytes of the number must fit; a seed pattern has no such minimum and may be empty.
    if (size < 8) return false;
    for (int i = 0; i < 8; ++i) bytes[size_t(i)] = uint8_t(value >> (56 - 8 * i));
    static const char kText[] = "brellowin ";
    for (uint32_t i = 8; i < size; ++i) {
      // 10 is the text's length without its terminating null, so bytes 8 and 18 are both 'b'.
      bytes[i] = kind == "inject" ? uint8_t(kText[(i - 8) % 10]) : uint8_t(0x5A);
    }
  } else {
    return false;
  }
  *hex = Hex(bytes.data(), bytes.size());
  return true;
}

// Collects "record N: ..." lines for one record.
struct RecordCheck {
  // Counted from 1, while the loop that fills it in counts from 0.
  long record;
  std::vector<std::string>* problems;

  void Bad(const std::string& what) const {
    problems->push_back("record " + std::to_string(record) + ": " + what);
  }
  void Same(const char* what, const std::string& got, const std::string& want) const {
    // Compares text, not values, so a blank field or another notation for the same number is a
    // mismatch.
    if (got != want) Bad(std::string(what) + " is \"" + got + "\", expected \"" + want + "\"");
  }
  void Same(const char* what, const std::string& got, unsigned long long want) const {
    Same(what, got, std::to_string(want));
  }
};

}  // namespace

bool CheckDecodedRecords(const std::string& decoded, const std::string& expected,
                         long long first_second, long long last_second,
                         std::vector<std::string>* problems) {
  const size_t problems_before = problems->size();
  const std::vector<std::string> wanted = Lines(expected);
  const std::vector<std::string> records = Lines(decoded);
  for (size_t k = 0; k < records.size(); ++k) {
    const RecordCheck check = {long(k + 1), problems};
    if (k >= wanted.size()) {
      check.Bad("is one more than expected");
      continue;
    }
    const std::vector<std::string> f = Fields(records[k]);
    std::vector<std::string> w = Words(wanted[k]);
    if (w.size() < 8) {
      check.Bad("its expected line \"" + wanted[k] + "\" is not PROTO SRC SPORT DST DPORT SIZE FRACTION PAYLOAD");
      continue;
    }
    // "lane:": the producer library built the headers, for a node's lane.
    const std::string lane_prefix = "lane:";
    const bool lane = w[0].compare(0, lane_prefix.size(), lane_prefix) == 0;
    if (lane) w[0] = w[0].substr(lane_prefix.size());
    // Any protocol value but 1 (a negative one too) is UDP.
    unsigned long long proto = 0, sport = 0, dport = 0, size = 0;
    const bool proto_ok = w[0][0] == '-' ? ParseNumber(w[0].substr(1), &proto)
                                         : ParseNumber(w[0], &proto);
    if (!proto_ok || !ParseNumber(w[2], &sport) || !ParseNumber(w[4], &dport) ||
        !ParseNumber(w[5], &size) || size > 0xFFFFFFFFull) {
      check.Bad("its expected line \"" + wanted[k] + "\" has a field that is not a number");
      continue;
    }
    const bool tcp = w[0][0] != '-' && proto == 1;
    const unsigned long long length_expected = size + (tcp ? 40 : 28);
    check.Same("frame.len", f[kFrameLen], length_expected);
    check.Same("frame.cap_len", f[kFrameCapLen], length_expected);
    const std::string& stamp = f[kFrameTimeEpoch];
    const size_t dot = stamp.find('.');
    unsigned long long second = 0;
    if (!ParseNumber(stamp.substr(0, dot), &second) || (long long)second < first_second - 1 ||
        (long long)second > last_second + 1) {
      check.Bad("time stamp " + stamp + " is outside the run");
    }
    if (w[6] != "*") {
      unsigned long long fraction = 0;
      if (!ParseNumber(w[6], &fraction)) {
        check.Bad("its expected time fraction \"" + w[6] + "\" is not a number");
      } else {
        char want[32];
        std::snprintf(want, sizeof want, "%06llu000", fraction);
        check.Same("time fraction", dot == std::string::npos ? "" : stamp.substr(dot + 1), want);
      }
    }
    check.Same("ip.version", f[kIpVersion], 4);
    check.Same("ip.hdr_len", f[kIpHdrLen], 20);
    check.Same("ip.len", f[kIpLen], length_expected % 65536);
    check.Same("ip.src", f[kIpSrc], w[1]);
    check.Same("ip.dst", f[kIpDst], w[3]);
    check.Same("ip.checksum.status", f[kIpChecksumStatus], 1);
    if (length_expected > 65535) continue;
    check.Same("ip.ttl", f[kIpTtl], 128);
    check.Same("ip.proto", f[kIpProto], tcp ? 6 : 17);
    check.Same("ip.flags", f[kIpFlags], "0x00");
    std::string payload;
    if (tcp) {
      check.Same("tcp.srcport", f[kTcpSrcport], sport % 65536);
      check.Same("tcp.dstport", f[kTcpDstport], dport % 65536);
      // The lane's segments push their data and acknowledge; the relay's
      // carry no flags.
      check.Same("tcp.flags", f[kTcpFlags], !lane ? "0x0000" : size > 0 ? "0x0018" : "0x0010");
      check.Same("tcp.window_size_value", f[kTcpWindowSizeValue], 64240);
      check.Same("tcp.checksum.status", f[kTcpChecksumStatus], 1);
      payload = f[kTcpPayload];
      check.Same("udp.length", f[kUdpLength], "");
    } else {
      check.Same("udp.srcport", f[kUdpSrcport], sport % 65536);
      check.Same("udp.dstport", f[kUdpDstport], dport % 65536);
      check.Same("udp.length", f[kUdpLength], size + 8);
      check.Same("udp.checksum.status", f[kUdpChecksumStatus], 1);
      payload = f[kUdpPayload];
      check.Same("tcp.srcport", f[kTcpSrcport], "");
    }
    std::string want;
    if (!PatternHex(w[7], uint32_t(size), &want) || payload != want) {
      check.Bad("payload is not " + w[7] + " of " + std::to_string(size) +
                " bytes: " + payload.substr(0, 40) + "...");
    }
  }
  if (records.size() < wanted.size()) {
    problems->push_back("the capture holds " + std::to_string(records.size()) +
                        " records, expected " + std::to_string(wanted.size()));
  }
  return problems->size() == problems_before;
}

// Record k must carry first + k, so after one lost packet every later frame is reported too.
bool CheckProducerSequence(const std::string& decoded, uint16_t producer, uint64_t first,
                           uint64_t count, std::vector<std::string>* problems) {
  const size_t problems_before = problems->size();
  const std::vector<std::string> records = Lines(decoded);
  for (size_t k = 0; k < records.size(); ++k) {
    const std::string frame = "frame " + std::to_string(k + 1);
    const std::vector<std::string> f = Fields(records[k]);
    // One good transport checksum is enough, since a packet fills only the columns of its own
    // transport.
    if (f[kIpChecksumStatus] != "1" ||
        (f[kUdpChecksumStatus] != "1" && f[kTcpChecksumStatus] != "1")) {
      problems->push_back("checksum wrong in " + frame);
    }
    std::string hex;
    // Takes the UDP payload unless it is blank, then TCP's. Colons are dropped, so "0a:0b" and
    // "0a0b" read the same.
    for (const char c : !f[kUdpPayload].empty() ? f[kUdpPayload] : f[kTcpPayload]) {
      if (c != ':') hex += c;
    }
    std::vector<uint8_t> payload;
    // An even length is what makes reading hex[i + 1] valid in the loop, which stops at the first
    // pair that isn't hex.
    bool hex_ok = hex.size() % 2 == 0;
    for (size_t i = 0; hex_ok && i < hex.size(); i += 2) {
      hex_ok = std::isxdigit(static_cast<unsigned char>(hex[i])) != 0 &&
               std::isxdigit(static_cast<unsigned char>(hex[i + 1])) != 0;
      payload.push_back(uint8_t(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
    }
    uint16_t read_producer = 0;
    uint64_t read_seq = 0;
    // hex_ok is tested first, so bytes gathered before a bad digit are never read as a prefix.
    if (!hex_ok || !ReadPayloadPrefix(payload.data(), uint32_t(payload.size()), &read_producer,
                                      &read_seq)) {
      problems->push_back(frame + ": payload \"" + hex.substr(0, 40) +
                          "\" does not start with a sequence number and a producer");
    } else if (read_producer != producer || read_seq != first + k) {
      problems->push_back(frame + ": producer " + std::to_string(read_producer) + " seq " +
                          std::to_string(read_seq) + ", expected producer " +
                          std::to_string(producer) + " seq " + std::to_string(first + k));
    }
  }
  // With a count of 0, an empty capture passes.
  if (records.size() != count) {
    problems->push_back(std::to_string(records.size()) + " packets, not " + std::to_string(count));
  }
  return problems->size() == problems_before;
}
