// A test driver for the capture stream with real capture clients: serves the
// pipe of one node with the real platform layer and writes what its steps
// say, so that a client outside (tshark, dumpcap, cat, pipe_client.exe) reads
// a live capture whose every record is known to the test.
//
//   capture_stream_driver NODE STEP...
//     connect                                   ConnectClient()
//     header                                    WriteGlobalHeader()
//     record PROTO SRC SPORT DST DPORT N TS SEED
//                                               one record, built as the relay
//                                               builds it (BuildRecordHeaders)
//                                               and written whole; SRC and DST
//                                               dotted
//     flood COUNT SIZE                          up to COUNT UDP records of SIZE
//                                               bytes, each starting with its
//                                               big-endian sequence number from
//                                               0, until one is not delivered
//     hold                                      reads a line of standard input
//
// The pipe is created first; the driver exits 1 when that fails, 2 on bad
// usage, 0 otherwise. Besides the pipe connection's own console lines it
// prints "record delivered", "record lost" and "flood delivered K".
// Payload byte i of a record with SEED is (SEED + i + 3 * (i / 256)) % 256.
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "capture/capture_stream.h"
#include "capture/console.h"
#include "capture/pipe_connection.h"

namespace {

bool ParseNumber(const char* text, long long low, long long high, long long* value) {
  char* end = nullptr;
  *value = std::strtoll(text, &end, 10);
  return end != text && *end == '\0' && *value >= low && *value <= high;
}

bool ParseAddress(const char* text, uint32_t* address) {
  unsigned parts[4];
  char tail;
  if (std::sscanf(text, "%u.%u.%u.%u%c", &parts[0], &parts[1], &parts[2], &parts[3], &tail) != 4) {
    return false;
  }
  *address = 0;
  for (unsigned part : parts) {
    if (part > 255) return false;
    *address = *address << 8 | part;
  }
  return true;
}

// The one pipe this driver serves.
PipeState pipe_state = {};

// One record at a time, laid out as the relay lays out a held record: the
// payload is filled in at `Payload(protocol)`, the headers in front of it.
std::vector<uint8_t> record(kMaxRecordBytes);

uint8_t* Payload(int32_t protocol) { return record.data() + RecordHeadersLength(protocol); }

bool WriteRecord(const SlotHeader& slot, uint32_t payload_length) {
  const uint32_t length = BuildRecordHeaders(record.data(), slot, payload_length);
  return PipeWrite(&pipe_state, record.data(), length);
}

bool Record(char** words) {
  long long protocol, src_port, dst_port, payload_length, fraction, seed;
  SlotHeader slot;
  std::memset(&slot, 0, sizeof slot);
  if (!ParseNumber(words[0], INT32_MIN, INT32_MAX, &protocol) ||
      !ParseAddress(words[1], &slot.src_addr) ||
      !ParseNumber(words[2], 0, UINT32_MAX, &src_port) ||
      !ParseAddress(words[3], &slot.dst_addr) ||
      !ParseNumber(words[4], 0, UINT32_MAX, &dst_port) ||
      !ParseNumber(words[5], 0, kMaxPayload, &payload_length) ||
      !ParseNumber(words[6], 0, 65535, &fraction) ||
      !ParseNumber(words[7], 0, UINT32_MAX, &seed)) {
    return false;
  }
  slot.protocol = int32_t(protocol);
  slot.src_port = uint32_t(src_port);
  slot.dst_port = uint32_t(dst_port);
  slot.time_fraction = uint16_t(fraction);
  uint8_t* payload = Payload(slot.protocol);
  for (long long i = 0; i < payload_length; ++i) {
    payload[i] = uint8_t((seed + i + 3 * (i / 256)) % 256);
  }
  const bool delivered = WriteRecord(slot, uint32_t(payload_length));
  ConsolePrint(delivered ? "record delivered\n" : "record lost\n");
  return true;
}

bool Flood(const char* count_text, const char* size_text) {
  long long count, size;
  if (!ParseNumber(count_text, 1, INT32_MAX, &count) || !ParseNumber(size_text, 8, kMaxPayload, &size)) {
    return false;
  }
  SlotHeader slot;
  std::memset(&slot, 0, sizeof slot);
  slot.protocol = 17;
  slot.src_addr = 0x0A010001;
  slot.src_port = 40000;
  slot.dst_addr = 0x0A010002;
  slot.dst_port = 9;
  uint8_t* payload = Payload(slot.protocol);
  std::memset(payload, 0x5A, size_t(size));
  long long delivered = 0;
  for (; delivered < count; ++delivered) {
    for (int b = 0; b < 8; ++b) payload[b] = uint8_t(uint64_t(delivered) >> (56 - 8 * b));
    if (!WriteRecord(slot, uint32_t(size))) break;
  }
  ConsolePrint("flood delivered %lld\n", delivered);
  return true;
}

int Usage() {
  std::fprintf(stderr, "usage: capture_stream_driver NODE STEP... (see the source)\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  long long node;
  if (argc < 2 || !ParseNumber(argv[1], 0, 255, &node)) return Usage();
  if (!CreatePipe(&pipe_state, NodeNumber(node))) return 1;
  for (int at = 2; at < argc;) {
    const char* step = argv[at++];
    const int left = argc - at;
    if (std::strcmp(step, "connect") == 0) {
      ConnectClient(&pipe_state);
    } else if (std::strcmp(step, "header") == 0) {
      WriteGlobalHeader(&pipe_state);
    } else if (std::strcmp(step, "record") == 0) {
      if (left < 8 || !Record(argv + at)) return Usage();
      at += 8;
    } else if (std::strcmp(step, "flood") == 0) {
      if (left < 2 || !Flood(argv[at], argv[at + 1])) return Usage();
      at += 2;
    } else if (std::strcmp(step, "hold") == 0) {
      for (int c = std::getchar(); c != EOF && c != '\n'; c = std::getchar()) {
      }
    } else {
      return Usage();
    }
  }
  return 0;
}
