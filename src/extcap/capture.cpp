// The captures: one node's records passed on as the pcap stream they came
// in, or every node's as one pcapng stream with an interface per node.
// Wireshark's fifo gets its header at once, before any relay is reached:
// until then dumpcap neither stops on its own nor notices its parent's end.
// On standard output (a capture run over ssh) a node's capture is pcapng
// too, and a quiet second brings an empty block: ssh learns that its reader
// left only when it writes, and the write that then fails ends the capture.
// A relay that ends mid-capture is waited for again; its successor's
// global header is dropped and only whole records go on.
//
// Time stamps: by default each packet is stamped when the extcap read it,
// in microseconds of the wall clock at the capture's start plus a
// monotonic clock's time since, so that they never go back within a
// capture. The relay's own stamps (its seconds and the producer's
// fraction, never reconciled) are kept when asked for.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include "extcap/capture_filter.h"
#include "extcap/extcap.h"
#include "extcap/extcap_os.h"
#include "extcap/relay_records.h"
#include "formats/pcap_format.h"
#include "formats/pcapng_format.h"
#include "platform/platform.h"
#include "slot_area/slot_area.h"

// Wireshark ends a capture within this time (a wait never takes longer).
constexpr int kWaitMs = 100;
// How often the all-nodes capture looks for relays that started.
constexpr int kRelayScanMs = 250;
// The longest a pcapng capture stays without a write.
constexpr int kQuietWriteMs = 1000;

static Timestamps timestamps = kArrivalTimestamps;
static uint64_t start_wall_us = 0;
static std::chrono::steady_clock::time_point start_steady;

static void StartClock() {
  start_steady = std::chrono::steady_clock::now();
  start_wall_us = uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count());
}

// Now, in microseconds since 1970, on a clock that never goes back.
static uint64_t ArrivalMicroseconds() {
  return start_wall_us + uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(
                                      std::chrono::steady_clock::now() - start_steady)
                                      .count());
}

// Output gathered per wake-up, so that a burst of small records is a few
// writes.
static uint8_t output[1 << 20];
static size_t output_used = 0;
static std::chrono::steady_clock::time_point last_write;

static bool Write(const void* bytes, size_t length) {
  last_write = std::chrono::steady_clock::now();
  return OsWriteCaptureFifo(bytes, length);
}

static bool Flush() {
  const bool written = output_used == 0 || Write(output, output_used);
  output_used = 0;
  return written;
}

static bool Emit(const void* bytes, size_t length) {
  if (output_used + length > sizeof output && !Flush()) return false;
  if (length > sizeof output) return Write(bytes, length);
  std::memcpy(output + output_used, bytes, length);
  output_used += length;
  return true;
}

static void Report(const char* message, int node) {
  std::fprintf(stderr, "brellowin-extcap: ");
  std::fprintf(stderr, message, node);
  std::fprintf(stderr, "\n");
}

static bool EmitPcapHeader() {
  const PcapGlobalHeader header = MakePcapGlobalHeader();
  return Emit(&header, sizeof header) && Flush();
}

static bool EmitPcapRecord(const RelayRecords& records) {
  return Emit(&records.record, sizeof records.record) &&
         Emit(records.packet, records.record.incl_len);
}

static bool EmitSectionHeader() {
  const PcapngSectionHeader header = MakePcapngSectionHeader();
  const uint32_t total = header.block_total_length;
  return Emit(&header, sizeof header) && Emit(&total, 4) && Flush();
}

static bool EmitOption(uint16_t code, const char* text) {
  const PcapngOptionHeader option = MakePcapngOptionHeader(code, uint16_t(std::strlen(text)));
  static const uint8_t kPadding[4] = {0, 0, 0, 0};
  return Emit(&option, sizeof option) && Emit(text, option.length) &&
         Emit(kPadding, PaddedTo4(option.length) - option.length);
}

static bool EmitInterface(int node) {
  char name[32], description[32];
  std::snprintf(name, sizeof name, "brellowin%d", node);
  std::snprintf(description, sizeof description, "Brellowin node %d", node);
  const uint32_t options = 4 + PaddedTo4(uint32_t(std::strlen(name))) + 4 +
                           PaddedTo4(uint32_t(std::strlen(description))) + 4;
  const PcapngInterfaceHeader header = MakePcapngInterfaceHeader(options);
  const uint32_t total = header.block_total_length;
  const PcapngOptionHeader end = MakePcapngOptionHeader(kOptionEnd, 0);
  return Emit(&header, sizeof header) && EmitOption(kOptionInterfaceName, name) &&
         EmitOption(kOptionInterfaceDescription, description) && Emit(&end, sizeof end) &&
         Emit(&total, 4);
}

// After a quiet second, a block that readers skip.
static bool EmitWhenQuiet() {
  if (std::chrono::steady_clock::now() - last_write < std::chrono::milliseconds(kQuietWriteMs)) {
    return true;
  }
  const PcapngEmptyNameResolution block = MakePcapngEmptyNameResolution();
  return Emit(&block, sizeof block) && Flush();
}

static bool EmitPacketBlock(uint32_t interface_id, const RelayRecords& records) {
  const uint32_t length = records.record.incl_len;
  const uint64_t microseconds =
      uint64_t(records.record.ts_sec) * 1000000 + records.record.ts_usec;
  const PcapngPacketHeader header =
      MakePcapngPacketHeader(interface_id, microseconds, length, records.record.orig_len);
  const uint32_t total = header.block_total_length;
  static const uint8_t kPadding[4] = {0, 0, 0, 0};
  return Emit(&header, sizeof header) && Emit(records.packet, length) &&
         Emit(kPadding, PaddedTo4(length) - length) && Emit(&total, 4);
}

// One node's connection and where its stream stands.
struct NodeSource {
  int node;
  bool joined;            // its interface block is out (all-nodes capture)
  uint32_t interface_id;  // in the all-nodes capture
  OsRelayStream* stream;  // null while there is no relay to connect to
  RelayRecords records;
};

// Reads what the relay has sent and passes on every whole record that the
// filter keeps, stamped as asked. False once Wireshark's fifo can take no
// more.
static bool ForwardRecords(NodeSource& source, bool pcapng) {
  static uint8_t input[1 << 20];
  for (int reads = 0; reads < 8 && source.stream != nullptr; ++reads) {
    size_t got = 0;
    const OsRelayRead read = OsReadRelay(source.stream, input, sizeof input, &got);
    if (read == kOsRelayNothing) break;
    if (read == kOsRelayEnded) {
      // Its successor opens the pipe again; a torn record goes with it.
      OsCloseRelay(source.stream);
      source.stream = nullptr;
      break;
    }
    // Every record completed by this read arrived now.
    const uint64_t arrival = timestamps == kArrivalTimestamps ? ArrivalMicroseconds() : 0;
    const uint8_t* next = input;
    size_t left = got;
    while (left > 0) {
      const RecordStep step = TakeRelayBytes(source.records, &next, &left);
      if (step == kRecordNeedMore) break;
      if (step == kRecordBroken) {
        Report("node %d's pipe does not carry a relay's capture; connecting again", source.node);
        OsCloseRelay(source.stream);
        source.stream = nullptr;
        break;
      }
      if (!PassesCaptureFilter(source.records.packet, source.records.record.incl_len)) continue;
      if (timestamps == kArrivalTimestamps) {
        source.records.record.ts_sec = uint32_t(arrival / 1000000);
        source.records.record.ts_usec = uint32_t(arrival % 1000000);
      }
      const bool emitted = pcapng ? EmitPacketBlock(source.interface_id, source.records)
                                  : EmitPcapRecord(source.records);
      if (!emitted) return false;
    }
  }
  return true;
}

static bool Connect(NodeSource& source) {
  source.stream = OsConnectRelay(source.node);
  if (source.stream == nullptr) return false;
  ResetRelayRecords(source.records);
  return true;
}

// A relay that was listed a moment ago gets a second or so to be seen
// again (a restart, a busy lock table) before the capture gives up.
static bool RelayShowsUp(int node) {
  constexpr int kTries = 10;
  for (int attempt = 0; attempt < kTries && !OsStopRequested(); ++attempt) {
    if (OsRelayRunning(node)) return true;
    OsWaitForActivity(nullptr, 0, kWaitMs);
  }
  return false;
}

// A relay of another user is never connected: its FIFO is closed to this
// user, and trying would only show its console a client coming and going.
static bool OtherUsersRelay(int node) {
  char owner[64];
  if (!OsRelayOfOtherUser(node, owner, sizeof owner)) return false;
  std::fprintf(stderr,
               "brellowin-extcap: the relay of node %d belongs to user %s; only that user "
               "can capture it\n",
               node, owner);
  return true;
}

// Named objects that another user made, or that others may open, keep every
// relay of this user from starting (the relays refuse them): a capture that
// would wait for one says so instead. `node` < 0: the objects of every node.
static bool SharedObjectsRefused(int node) {
  char event_name[64];
  std::snprintf(event_name, sizeof event_name, kNodeEventNameFormat, node);
  if (!OsIsObjectRefused(kOsSectionObject, kSlotAreaName) &&
      !OsIsObjectRefused(kOsMutexObject, kSharedMutexName) &&
      (node < 0 || !OsIsObjectRefused(kOsEventObject, event_name))) {
    return false;
  }
  std::fprintf(stderr,
               "brellowin-extcap: no relay of this user can run: %s. Relays take only objects "
               "of their own user that nobody else may open, so the relays of one machine "
               "serve one user at a time.\n",
               OsRefusedObject());
  return true;
}

static int CaptureNode(const CaptureRequest& request, bool pcapng) {
  static NodeSource source;
  source.node = request.node;
  source.stream = nullptr;
  source.interface_id = 0;
  if (pcapng ? !EmitSectionHeader() || !EmitInterface(request.node) || !Flush()
             : !EmitPcapHeader()) {
    return 0;
  }
  if (OtherUsersRelay(request.node) || SharedObjectsRefused(request.node)) return 1;
  if (!request.wait_for_relay && !RelayShowsUp(request.node)) {
    Report("no relay is running for node %d (start brellowin-relay, or choose "
           "\"Wait for the relay to start\")", request.node);
    return 1;
  }
  while (!OsStopRequested()) {
    if (pcapng && !EmitWhenQuiet()) break;
    if (source.stream == nullptr && !Connect(source)) {
      if (OtherUsersRelay(request.node) || SharedObjectsRefused(request.node)) return 1;
      OsWaitForActivity(nullptr, 0, kWaitMs);
      continue;
    }
    OsWaitForActivity(&source.stream, 1, kWaitMs);
    if (!ForwardRecords(source, pcapng) || !Flush()) break;
  }
  OsCloseRelay(source.stream);
  return 0;
}

static int CaptureAllNodes(const bool* included) {
  if (!EmitSectionHeader()) return 0;
  if (SharedObjectsRefused(-1)) return 1;
  static NodeSource* sources[256];
  static OsRelayStream* streams[256];
  uint32_t interfaces = 0;
  auto next_scan = std::chrono::steady_clock::now();
  while (!OsStopRequested()) {
    if (std::chrono::steady_clock::now() >= next_scan) {
      next_scan = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRelayScanMs);
      for (int node = 0; node <= 255; ++node) {
        NodeSource*& source = sources[node];
        if (source != nullptr && source->stream != nullptr) continue;
        // A node joins when its relay is first seen; one that went away is
        // connected again, under the same interface, when it is back.
        if (source == nullptr) {
          if (!included[node] || !OsRelayRunning(node)) continue;
          source = new (std::nothrow) NodeSource;
          if (source == nullptr) continue;
          source->node = node;
          source->joined = false;
          source->stream = nullptr;
        }
        if (!Connect(*source)) continue;
        if (!source->joined) {
          source->joined = true;
          source->interface_id = interfaces++;
          if (!EmitInterface(node) || !Flush()) return 0;
        }
      }
    }
    for (int node = 0; node <= 255; ++node) {
      streams[node] = sources[node] != nullptr ? sources[node]->stream : nullptr;
    }
    OsWaitForActivity(streams, 256, kWaitMs);
    // A fair turn: each node passes on at most a few reads per round.
    for (int node = 0; node <= 255; ++node) {
      if (sources[node] == nullptr || sources[node]->stream == nullptr) continue;
      if (!ForwardRecords(*sources[node], true)) return 0;
    }
    if (!Flush() || !EmitWhenQuiet()) return 0;
  }
  return 0;
}

int RunCapture(const CaptureRequest& request) {
  const bool filtered = request.filter != nullptr && request.filter[0] != '\0';
  char error[512];
  const bool filter_ok = !filtered || CompileCaptureFilter(request.filter, error, sizeof error);
  if (!OsOpenCaptureFifo(request.fifo)) return OsStopRequested() ? 0 : 1;
  if (!filter_ok) {
    std::fprintf(stderr, "brellowin-extcap: invalid capture filter \"%s\": %s\n", request.filter,
                 error);
    return 1;
  }
  timestamps = request.timestamps;
  StartClock();
  const bool standard_output = std::strcmp(request.fifo, "-") == 0;
  const int status = request.node == kAllNodes ? CaptureAllNodes(request.included)
                                               : CaptureNode(request, standard_output);
  return OsCaptureFifoFailed() ? 1 : status;
}
