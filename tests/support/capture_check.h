// The one capture checker of the tests, for C++ and the scripts alike: pcap
// files read byte by byte and the fault producer's packets found in them
// (the fault tests), and tshark's decoding of a capture checked field by
// field against the records it must hold (the capture_check program, which
// the end-to-end scripts call). Plain file reading only, so it builds for
// both systems and, for scripts run without a build tree, by itself.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "faults/fault_payload.h"

// ---- pcap files ---------------------------------------------------------------

struct CaptureRecord {
  uint64_t offset;  // of the record header in the file
  uint32_t ts_sec, ts_usec, incl_len, orig_len;
};

struct Capture {
  std::string path;
  std::vector<uint8_t> bytes;
  bool header_ok;                      // the exact 24-byte global header
  std::vector<CaptureRecord> records;  // the whole ones
  uint64_t cut_bytes;                  // bytes of a last record cut short
};

Capture ReadCapture(const std::string& path);

struct DecodedPacket {
  bool ok;  // a well-formed IPv4 packet with valid checksums
  std::string error;
  uint32_t src, dst;
  uint16_t sport, dport;
  int protocol;  // 6 or 17
  const uint8_t* payload;
  uint32_t payload_length;
};

DecodedPacket DecodeRecord(const Capture& capture, const CaptureRecord& record);

struct SyntheticPacket {
  uint16_t producer;
  uint64_t seq;
};

// A record holding a whole, unchanged fault_producer packet for `node`; on
// false, `why` says what is wrong with it.
bool ReadSynthetic(const Capture& capture, const CaptureRecord& record, SizeMix sizes, uint8_t node,
                   SyntheticPacket* packet, std::string* why);

// ---- tshark's decoding ----------------------------------------------------------

// The fields tshark prints for each record (-T fields, tab-separated), by
// position: the order of kFields in tests/e2e/e2e_lib.sh, which runs tshark.
enum DecodedField {
  kFrameLen, kFrameCapLen, kFrameTimeEpoch, kIpVersion, kIpHdrLen, kIpLen, kIpTtl, kIpProto,
  kIpSrc, kIpDst, kIpChecksumStatus, kIpFlags, kTcpSrcport, kTcpDstport, kTcpFlags,
  kTcpWindowSizeValue, kTcpChecksumStatus, kTcpPayload, kUdpSrcport, kUdpDstport, kUdpLength,
  kUdpChecksumStatus, kUdpPayload, kDecodedFieldCount
};

// Checks DECODED (the fields above, one line per record) against EXPECTED,
// one line per record the capture must hold, in order:
//   PROTO SRC SPORT DST DPORT SIZE FRACTION PAYLOAD
// PROTO is the slot's protocol value (1 is TCP, anything else UDP), prefixed
// "lane:" when the producer library built the headers for a node's lane
// (TCP flags PSH|ACK, or ACK without payload, not none), ports as the slot held them, SIZE the payload's bytes, FRACTION the record's
// microseconds or * for any, and PAYLOAD one of
//   seed:S    byte i is (S + i + 3 * (i / 256)) % 256
//   inject:Q  bytes 0..7 are Q big-endian, then "brellowin " over and over
//   flood:Q   bytes 0..7 are Q big-endian, then 0x5A bytes
// Every time stamp's second lies in [first_second - 1, last_second + 1].
// Packets longer than 65,535 bytes can't be decoded past the IPv4 header
// (their length fields hold the low 16 bits); for them only the frame, the
// IPv4 length field, addresses and header checksum are checked. Each problem
// found is added to `problems` as "record N: what is wrong".
bool CheckDecodedRecords(const std::string& decoded, const std::string& expected,
                         long long first_second, long long last_second,
                         std::vector<std::string>* problems);

// Checks DECODED (the same fields) holds fault_producer packets first ..
// first + count - 1 of `producer`, in order, every checksum right.
bool CheckProducerSequence(const std::string& decoded, uint16_t producer, uint64_t first,
                           uint64_t count, std::vector<std::string>* problems);
