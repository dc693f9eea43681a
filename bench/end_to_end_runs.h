// The runs of bench-e2e: what one run is (a road, a client, producers, a
// payload, a rate) and what it measured, and the code that runs it with real
// processes. The runs land in `results`, which the report reads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct Settings {
  std::string relay;
  std::string tools;
  std::string baseline_relay;  // empty: no baseline runs
  std::string baseline_tools;
  std::string baseline_name;
  std::string work;  // where capture files and the children's output go
  int node = 240;
  int reps = 3;
  int ceiling_writes = 1;
  bool smoke = false;
  bool have_dumpcap = false;
  bool have_loopback = false;
};
extern Settings settings;

// kRelay: the relay fed through the slot area; kLane: the same relay fed
// through the node's lane.
enum Road { kCeiling, kRelay, kLane, kLoopback, kBaseline };
enum Client { kReader, kDumpcap, kLo };

// Packets per hold of the mutex, or records per reservation in the lane,
// for batching producers.
constexpr int kProducerBatch = 64;

struct Result {
  Road road;
  Client client;
  int producers = 1;
  // Slot-area roads: packets per hold of the mutex (0: the library, one
  // brellowin_submit per packet). Lane: records per call (1: singly).
  // Ceiling: 1 when it batches records.
  int batch = 0;
  uint32_t payload = 0;
  long long rate = 0;  // 0: saturating
  int rep = 0;
  long long packets = 0;   // offered
  long long got = 0;       // what the client (or dumpcap on lo) got
  long long received = 0;  // loopback: what the UDP socket got
  long long dropped = -1;  // loopback: dumpcap's own drop count
  bool complete = false;   // every packet, in order
  std::string failure;
  double seconds = 0;
  double payload_bytes = 0;
  double road_cpu_ns = -1;    // relay, or ceiling writer
  double sender_cpu_ns = -1;  // producers, or UDP sender
  double sender_wait_cpu_ns = -1;  // producers: of it, waiting for room before a call
  double latency_p50_ns = -1, latency_p99_ns = -1, latency_max_ns = -1;

  double PacketsPerSecond() const { return seconds > 0 ? double(got) / seconds : 0; }
  double MegabytesPerSecond() const { return seconds > 0 ? payload_bytes / seconds / 1e6 : 0; }
};
extern std::vector<Result> results;

// The payload sizes measured; --payloads 64,1400 picks some.
extern std::vector<uint32_t> kPayloads;

// A progress line on standard error.
void Say(const char* format, ...);
std::string Tool(const char* name);
// The ceiling writer's pipe (and its lock file, "<pipe>.lock").
std::string CeilingPipe();

// Runs one, records it in `results` and reports it on standard error.
void Run(Result result);
// The same packets and client on every road through the pipe: the two
// ceilings, the relay with 1 and 4 producers submitting singly and (at the
// saturating rate) in batches, through the slot area and through the lane,
// and through the slot area with the baseline build's relay when there is
// one.
void RunPipeRoads(Result base);
