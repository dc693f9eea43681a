// The runs of bench-e2e; see end_to_end_runs.h.
#include "bench/end_to_end_runs.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/child_process.h"
#include "support/relay_lines.h"

// Drives one benchmark run at a time with real child processes and turns their printed figures
// into a Result. RunPipeRoads varies road, batch and producer count and calls Run, which picks the
// road's function, kills what is left, deletes the children's output and appends to `results`.
// Each road starts its receiving side first, waits for a line of text that shows it is ready, and
// then lets packets flow. Failures do not stop the bench: they go into result.failure and the run
// is recorded all the same. The code keeps its list of output files and the settings in globals,
// so runs must not overlap.
Settings settings;
std::vector<Result> results;
std::vector<uint32_t> kPayloads = {64, 1400, 60000};

namespace {

// The output files of this run's children, removed once the run is over.
std::vector<std::string> outputs;

// Starts a child of this run, its output in the work directory; standard
// error in a file of its own unless `join_errors`.
bool Spawn(Child& child, const std::vector<std::string>& argv, bool join_errors = false) {
  // The count of files listed so far serves as a unique number. A first child with its own error
  // file is child-0 and adds two entries, so the next one is child-2.
  const std::string base = settings.work + "/child-" + std::to_string(outputs.size());
  ChildOptions options;
  options.output_path = base + ".out";
  if (!join_errors) options.error_path = base + ".err";
  outputs.push_back(options.output_path);
  if (!join_errors) outputs.push_back(options.error_path);
  // Clears what an earlier start left in the object, since RunRelay passes the same Child again on
  // each attempt.
  child = Child();
  return StartChild(&child, argv, options);
}

// Must come after the last read of a child's output in the run. Clearing the list also starts the
// numbering in Spawn at 0 again.
void RemoveOutputs() {
  for (const std::string& path : outputs) unlink(path.c_str());
  outputs.clear();
}

// For children spawned without join_errors; with it, no error path is set and the messages are in
// Output instead.
std::string Errors(const Child& child) { return ReadFile(child.error_path); }

// Waits for the child to end; kills it at the deadline. True when it ended
// by itself with status 0.
bool Finish(Child& child, int timeout_ms) {
  // A pid below 0 leaves nothing to wait for and counts as failure. RunRelay ignores what Spawn
  // returns for its producers and relies on this answer.
  if (child.pid < 0) return false;
  const bool ended = WaitExit(&child, timeout_ms);
  if (!ended) Kill(&child);
  return ended && ExitStatus(&child) == 0;
}

// Gives the child five seconds to act on the signal, after which Finish kills it. The exit status
// is dropped, because a child ended by a signal need not return 0.
void Stop(Child& child, int signal_number) {
  Signal(&child, signal_number);
  Finish(child, 5000);
}

// CPU time of an ended child in ns; 0 when unknown.
double CpuNs(const Child& child) { return child.cpu_ns > 0 ? child.cpu_ns : 0; }

// CPU time a running process has used so far, in ns.
double ProcessCpuNs(pid_t pid) {
  // The first number in schedstat is the time spent on the CPU, already in ns. Kernels built
  // without it lack the file, and then the coarser stat file below is used.
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/schedstat", int(pid));
  FILE* file = std::fopen(path, "r");
  if (file != nullptr) {
    unsigned long long on_cpu = 0;
    const int read = std::fscanf(file, "%llu", &on_cpu);
    std::fclose(file);
    if (read == 1) return double(on_cpu);
  }
  std::snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
  file = std::fopen(path, "r");
  if (file == nullptr) return 0;
  char text[1024];
  const size_t length = std::fread(text, 1, sizeof text - 1, file);
  std::fclose(file);
  text[length] = 0;
  // The process name stands in parentheses and may itself hold spaces or parentheses, so fields
  // are counted from the last one. Two characters further on is the state letter; ten more fields
  // are skipped to reach utime and stime.
  const char* at = std::strrchr(text, ')');
  unsigned long long utime = 0, stime = 0;
  if (at == nullptr ||
      std::sscanf(at + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime,
                  &stime) != 2) {
    return 0;
  }
  // Both times are in clock ticks: at 100 ticks a second, 250 ticks give 2.5e9 ns.
  return double(utime + stime) * 1e9 / double(sysconf(_SC_CLK_TCK));
}

// The number after "key=" in a line of key=value figures; -1 when absent.
double Figure(const std::string& text, const char* key) {
  const std::string wanted = std::string(key) + "=";
  size_t at = 0;
  while ((at = text.find(wanted, at)) != std::string::npos) {
    // Accepts the key at the start of a word and nowhere else. Looking for "packets" thus passes
    // over a longer key that merely ends in "packets"; the search then goes on behind that match.
    if (at == 0 || text[at - 1] == ' ' || text[at - 1] == '\n') {
      return std::strtod(text.c_str() + at + wanted.size(), nullptr);
    }
    at += wanted.size();
  }
  return -1;
}

// The number after `label` in dumpcap's report; -1 when absent.
double AfterLabel(const std::string& text, const char* label) {
  // Searches from the end, so the last report in the text counts. strtod skips the blanks between
  // label and number.
  const size_t at = text.rfind(label);
  if (at == std::string::npos) return -1;
  return std::strtod(text.c_str() + at + std::strlen(label), nullptr);
}

// The name is the same in each run, so CheckCaptureFile must delete the file before the next run
// writes its own.
std::string CaptureFile(const char* what) {
  return settings.work + "/" + what + ".pcapng";
}

// Whether bench-reader's figures show every packet of every source, in order.
bool EveryPacketInOrder(const std::string& figures, long long packets, int sources,
                        long long per_source) {
  // A figure that is absent reads as -1 and so fails these comparisons; truncated output cannot
  // pass as complete.
  bool complete = Figure(figures, "packets") == double(packets) &&
                  Figure(figures, "order_errors") == 0 && Figure(figures, "foreign") == 0;
  for (int source = 0; source < sources; ++source) {
    const std::string key = "next_" + std::to_string(source);
    // With 100000 packets from 4 sources, next_0 to next_3 must each be 25000. The total alone
    // would not show one source's loss made up by another's surplus.
    complete &= Figure(figures, key.c_str()) == double(per_source);
  }
  return complete;
}

// Counts with capinfos, checks order and stamps with bench-reader; returns
// the earliest stamp (when the first packet was sent), or -1.
double CheckCaptureFile(Result& result, const std::string& file, int sources,
                        long long per_source) {
  Child capinfos;
  if (Spawn(capinfos, {"capinfos", "-c", "-M", file}) && Finish(capinfos, 60000)) {
    // If capinfos fails, got keeps its 0 and the comparison with result.packets below leaves the
    // run incomplete.
    result.got = (long long)AfterLabel(Output(&capinfos), "Number of packets:");
  } else {
    result.failure = "capinfos failed";
  }
  Child reader;
  const bool read = Spawn(reader, {Tool("bench-reader"), "--pcapng", file, "--sources",
                                   std::to_string(sources)}) &&
                    Finish(reader, 60000);
  // Both tools are done with the file here. Deleting it before the check on `read` covers the
  // failure path too.
  unlink(file.c_str());
  if (!read) {
    result.failure = "bench-reader on the capture file failed";
    return -1;
  }
  const std::string figures = Output(&reader);
  result.payload_bytes = Figure(figures, "payload_bytes");
  result.complete = result.got == result.packets &&
                    EveryPacketInOrder(figures, result.packets, sources, per_source);
  return Figure(figures, "first_sent_ns");
}

// Starts the client of a FIFO road; dumpcap stops by itself after `packets`.
bool StartClient(Child& client, Client kind, const std::string& fifo, long long packets,
                 int sources) {
  if (kind == kReader) {
    return Spawn(client, {Tool("bench-reader"), "--fifo", fifo, "--packets",
                          std::to_string(packets), "--sources", std::to_string(sources)});
  }
  // dumpcap writes its messages to standard error, so they are joined into the one output file.
  return Spawn(client, {"dumpcap", "-i", fifo, "-c", std::to_string(packets), "-w",
                        CaptureFile("fifo")}, true);
}

// What the client saw, once it has ended.
void FinishClient(Result& result, Child& client, Client kind, int sources, long long per_source,
                  int timeout_ms) {
  // A client that misses the deadline has been killed by Finish, and its figures are not read; got
  // and seconds stay 0.
  if (!Finish(client, timeout_ms)) {
    result.failure = "the client did not finish";
    return;
  }
  if (kind == kReader) {
    const std::string figures = Output(&client);
    result.got = (long long)Figure(figures, "packets");
    result.payload_bytes = Figure(figures, "payload_bytes");
    const double first_sent = Figure(figures, "first_sent_ns");
    const double last_read = Figure(figures, "last_read_ns");
    // Runs from the first packet's stamp to the last read, so the start of the processes is left
    // out.
    result.seconds = (last_read - first_sent) / 1e9;
    result.latency_p50_ns = Figure(figures, "latency_p50_ns");
    result.latency_p99_ns = Figure(figures, "latency_p99_ns");
    result.latency_max_ns = Figure(figures, "latency_max_ns");
    result.complete = EveryPacketInOrder(figures, result.packets, sources, per_source);
    return;
  }
  const double first_sent = CheckCaptureFile(result, CaptureFile("fifo"), sources, per_source);
  // dumpcap reports no time of its last packet, so the end of its process stands in, which
  // includes closing the file. Without a first stamp the time is 0, which PacketsPerSecond reports
  // as a rate of 0. Latencies stay at -1 for this client.
  result.seconds = first_sent > 0 ? (double(client.ended_ns) - first_sent) / 1e9 : 0;
}

int TimeoutMs(const Result& result) {
  // Generous: at the low rate, the packets' own time plus a margin.
  const double paced = result.rate > 0 ? double(result.packets) / double(result.rate) : 0;
  // 5000 packets at 1000 a second get 5 + 30 seconds, that is 35000 ms; a saturating run gets
  // 30000 ms.
  return int((paced + 30) * 1000);
}

void RunRelay(Result& result) {
  const std::string fifo = "/tmp/Brellowin" + std::to_string(settings.node);
  Child relay, client;
  std::vector<Child> producers(size_t(result.producers));
  const long long per_source = result.packets / result.producers;
  const bool baseline = result.road == kBaseline;  // the slot area, with the baseline's relay
  const std::string producer_tool =
      baseline ? settings.baseline_tools + "/bench-producer" : Tool("bench-producer");
  // Another relay may hold the node for a while (tests of others that start
  // relays for every node): wait for it rather than fail.
  for (int attempt = 1;; ++attempt) {
    if (Spawn(relay, {baseline ? settings.baseline_relay : settings.relay,
                      std::to_string(settings.node)}, true) &&
        WaitForText(&relay, kWaitingPrefix, 10000)) {
      break;
    }
    const std::string said = Output(&relay);
    const bool busy = said.find("Error creating pipe") != std::string::npos;
    Stop(relay, SIGKILL);
    if (!busy || attempt == 60) {
      result.failure = "the relay did not start: " + said;
      return;
    }
    if (attempt == 1) Say("(node %d is taken by another relay; waiting) ", settings.node);
    sleep(1);
  }
  if (!StartClient(client, result.client, fifo, result.packets, result.producers) ||
      !WaitForText(&relay, "Wrote pcap global header.", 10000)) {
    result.failure = "no client connected";
    Stop(client, SIGKILL);
    Stop(relay, SIGKILL);
    return;
  }
  const double relay_cpu_before = ProcessCpuNs(pid_t(relay.pid));
  for (int source = 0; source < result.producers; ++source) {
    std::vector<std::string> argv = {
        producer_tool, "--node", std::to_string(settings.node), "--source",
        std::to_string(source), "--packets", std::to_string(per_source), "--payload",
        std::to_string(result.payload), "--rate", std::to_string(result.rate / result.producers),
        "--batch", std::to_string(result.batch)};
    if (result.road == kLane) argv.push_back("--lane");
    Spawn(producers[size_t(source)], argv);
  }
  FinishClient(result, client, result.client, result.producers, per_source, TimeoutMs(result));
  usleep(20000);  // the relay finishes its scan
  result.road_cpu_ns = ProcessCpuNs(pid_t(relay.pid)) - relay_cpu_before;
  // The producers' CPU over their submits, as they tell it (a baseline
  // build's may not: then its whole run's).
  double sender_cpu = 0, sender_wait_cpu = 0;
  for (Child& producer : producers) {
    if (!Finish(producer, 10000) && result.failure.empty()) {
      result.failure = "a producer failed: " + Errors(producer);
    }
    const std::string figures = Output(&producer);
    const double cpu = Figure(figures, "cpu_ns");
    sender_cpu += cpu >= 0 ? cpu : CpuNs(producer);
    sender_wait_cpu += std::max(0.0, Figure(figures, "wait_cpu_ns"));
  }
  result.sender_cpu_ns = sender_cpu;
  result.sender_wait_cpu_ns = sender_wait_cpu;
  Stop(relay, SIGTERM);
}

// The writer is sender and road in one process: its whole CPU time goes to road_cpu_ns, and
// sender_cpu_ns stays -1. It acts as a single source, so that source has all the packets.
void RunCeiling(Result& result) {
  const std::string fifo = CeilingPipe();
  Child writer, client;
  if (!Spawn(writer, {Tool("bench-ceiling"), "--fifo", fifo, "--packets",
                      std::to_string(result.packets), "--payload", std::to_string(result.payload),
                      "--rate", std::to_string(result.rate), "--writes",
                      std::to_string(settings.ceiling_writes),
                      result.batch != 0 ? "--batch" : "--single"}) ||
      !WaitForText(&writer, "Waiting for a client", 10000)) {
    result.failure = "the ceiling writer did not start: " + Errors(writer);
    Stop(writer, SIGKILL);
    return;
  }
  if (!StartClient(client, result.client, fifo, result.packets, 1) ||
      !WaitForText(&writer, "Wrote pcap global header.", 10000)) {
    result.failure = "no client connected";
    Stop(client, SIGKILL);
    Stop(writer, SIGKILL);
    return;
  }
  FinishClient(result, client, result.client, 1, result.packets, TimeoutMs(result));
  if (!Finish(writer, 10000) && result.failure.empty()) {
    result.failure = "the ceiling writer failed: " + Errors(writer);
  }
  result.road_cpu_ns = CpuNs(writer);
}

// Receiver and capture must both be ready before the sender starts, or the first packets would be
// missed. Loss is an expected outcome here, so the receiver's exit status is not checked.
void RunLoopback(Result& result) {
  // Derived from the node, so benches on different nodes use different ports: node 240 gives
  // 47240.
  const std::string port = std::to_string(47000 + settings.node);
  const std::string file = CaptureFile("lo");
  Child receiver, dumpcap, sender;
  if (!Spawn(receiver, {Tool("bench-udp"), "receive", "--port", port, "--packets",
                        std::to_string(result.packets), "--idle-ms", "500"}) ||
      !WaitForText(&receiver, "bound", 10000)) {
    result.failure = "the UDP receiver did not start: " + Errors(receiver);
    Stop(receiver, SIGKILL);
    return;
  }
  if (!Spawn(dumpcap, {"dumpcap", "-i", "lo", "-f", "udp dst port " + port, "-w", file}, true) ||
      !WaitForText(&dumpcap, "File:", 10000)) {
    result.failure = "dumpcap -i lo did not start: " + Output(&dumpcap);
    Stop(dumpcap, SIGKILL);
    Stop(receiver, SIGKILL);
    return;
  }
  usleep(200000);  // dumpcap has opened its capture before it names the file; let it settle
  Spawn(sender, {Tool("bench-udp"), "send", "--port", port, "--packets",
                 std::to_string(result.packets), "--payload", std::to_string(result.payload),
                 "--rate", std::to_string(result.rate)});
  if (!Finish(sender, TimeoutMs(result))) result.failure = "the UDP sender failed";
  result.sender_cpu_ns = CpuNs(sender);
  const std::string sent = Output(&sender);
  result.seconds = (Figure(sent, "last_ns") - Figure(sent, "first_ns")) / 1e9;
  Finish(receiver, 30000);
  const std::string received = Output(&receiver);
  result.received = (long long)Figure(received, "received");
  result.latency_p50_ns = Figure(received, "latency_p50_ns");
  result.latency_p99_ns = Figure(received, "latency_p99_ns");
  result.latency_max_ns = Figure(received, "latency_max_ns");
  usleep(300000);  // what dumpcap still has in its buffers
  // On SIGINT dumpcap closes its file and prints its packet counts, which the code below reads.
  // SIGKILL would cut both off.
  Stop(dumpcap, SIGINT);
  const std::string report = Output(&dumpcap);
  // dumpcap ends with a line like "... on interface 'lo': 1000/5 (...)". The search finds the
  // quote and colon after the name, then the next slash; atoll reads the 5 and stops at the blank.
  // Without such a line, dropped stays -1 for unknown.
  const size_t slash = report.rfind("': ");
  if (slash != std::string::npos) {
    const size_t at = report.find('/', slash);
    result.dropped = at == std::string::npos ? -1 : std::atoll(report.c_str() + at + 1);
  }
  // The loopback road's rate is what dumpcap captured per second of sending.
  CheckCaptureFile(result, file, 1, result.packets);
}

}  // namespace

void Say(const char* format, ...) {
  va_list list;
  va_start(list, format);
  std::vfprintf(stderr, format, list);
  va_end(list);
}

std::string Tool(const char* name) { return settings.tools + "/" + name; }

std::string CeilingPipe() { return "/tmp/brellowin-bench-ceiling" + std::to_string(settings.node); }

void Run(Result result) {
  Say("  %-8s %-8s P=%d batch=%-2d payload=%-6u rate=%-6lld rep=%d ... ",
      result.road == kRelay      ? "slots"
      : result.road == kLane     ? "lane"
      : result.road == kBaseline ? "baseline"
      : result.road == kCeiling  ? "ceiling"
                                 : "loopback",
      result.client == kReader ? "reader" : result.client == kDumpcap ? "dumpcap" : "lo",
      result.producers, result.batch, result.payload, result.rate, result.rep);
  if (result.road == kRelay || result.road == kLane || result.road == kBaseline) {
    RunRelay(result);
  }
  if (result.road == kCeiling) RunCeiling(result);
  if (result.road == kLoopback) RunLoopback(result);
  KillAll();
  RemoveOutputs();
  const char* verdict = result.complete              ? "complete"
                        : result.road == kLoopback ? "lossy (UDP may drop)"
                                                   : "INCOMPLETE";
  Say("%s %.0f pkt/s%s%s\n", verdict,
      result.PacketsPerSecond(), result.failure.empty() ? "" : " ", result.failure.c_str());
  results.push_back(result);
}

void RunPipeRoads(Result base) {
  base.road = kCeiling;
  Run(base);
  // The batched roads and the lane's feed a fast reader up to ten times as
  // fast as the others (millions of 64-byte packets a second): ten times
  // the packets keep their runs as long, so that start-up does not weigh in
  // their rate.
  const long long packets = base.packets;
  const long long fast_packets =
      base.client == kReader && base.rate == 0 && !settings.smoke ? 10 * packets : packets;
  if (base.rate == 0) {
    base.batch = 1;
    base.packets = fast_packets;
    Run(base);
  }
  std::vector<Road> slot_roads = {kRelay};
  if (!settings.baseline_relay.empty()) slot_roads.push_back(kBaseline);
  for (int batch : {0, kProducerBatch}) {
    if (batch != 0 && base.rate != 0) continue;
    for (Road road : slot_roads) {
      for (int producers : {1, 4}) {
        base.road = road;
        base.batch = batch;
        base.producers = producers;
        base.packets = batch != 0 ? fast_packets : packets;
        Run(base);
      }
    }
  }
  for (int batch : {1, kProducerBatch}) {
    if (batch != 1 && base.rate != 0) continue;
    for (int producers : {1, 4}) {
      base.road = kLane;
      base.batch = batch;
      base.producers = producers;
      base.packets = fast_packets;
      Run(base);
    }
  }
}
