// bench-e2e: the end-to-end runs, real processes throughout. Producers using
// the producer library feed the relay, which serves a capture client; side by
// side, in the same run, the same packets take the two other roads: the
// ceiling (bench-ceiling, a trivial writer pushing the same record bytes
// through the relay's own pipe layer to the same client) and the loopback
// alternative (UDP over 127.0.0.1, captured by dumpcap on lo). Every run
// checks that the client got every packet, in order. Each relay run starts a
// relay of its own on the node (which resets the slot area). Figures are
// printed, and written as Markdown with --markdown.
//
//   bench-e2e --relay PATH --tools DIR [--node 240] [--reps 3] [--smoke]
//             [--ceiling-writes 1|4] [--payloads 64,1400,60000] [--markdown FILE]
//             [--baseline RELAY,TOOLS,NAME]
//
// --baseline adds the same relay runs with another build (its relay and its
// bench-producer), side by side in every repetition: a change against the
// build before it.
//
// Exit status 1 when a relay or ceiling run lost, duplicated or reordered a
// packet or failed to finish; the figures themselves are never judged here.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_common.h"

namespace {

// ---- child processes --------------------------------------------------------

struct Child {
  pid_t pid = -1;
  int out = -1;  // read ends of its stdout and stderr
  int err = -1;
  std::string out_text;
  std::string err_text;
  int status = 0;
  uint64_t ended_ns = 0;
  struct rusage usage = {};
};

// Every child still running, so that an early exit or a signal ends them.
std::vector<pid_t> running;

void Forget(pid_t pid) {
  running.erase(std::remove(running.begin(), running.end(), pid), running.end());
}

void KillRunning() {
  for (pid_t pid : running) kill(pid, SIGKILL);
  for (pid_t pid : running) waitpid(pid, nullptr, 0);
  running.clear();
}

void OnSignal(int) {
  for (pid_t pid : running) kill(pid, SIGKILL);
  _exit(130);
}

bool Spawn(Child& child, const std::vector<std::string>& arguments) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return false;
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    const int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    std::fprintf(stderr, "cannot run %s: %s\n", argv[0], std::strerror(errno));
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  child = Child();
  child.pid = pid;
  child.out = out[0];
  child.err = err[0];
  running.push_back(pid);
  return true;
}

// Moves whatever the child printed into its texts; waits up to timeout_ms
// for something to happen. False once both streams have ended.
bool Pump(Child& child, int timeout_ms) {
  pollfd fds[2] = {{child.out, POLLIN, 0}, {child.err, POLLIN, 0}};
  if (child.out < 0 && child.err < 0) return false;
  if (poll(fds, 2, timeout_ms) <= 0) return true;
  for (int i = 0; i < 2; ++i) {
    if (fds[i].revents == 0) continue;
    int& fd = i == 0 ? child.out : child.err;
    char buffer[4096];
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got > 0) {
      (i == 0 ? child.out_text : child.err_text).append(buffer, size_t(got));
    } else {
      close(fd);
      fd = -1;
    }
  }
  return child.out >= 0 || child.err >= 0;
}

bool WaitForText(Child& child, const char* text, int timeout_ms) {
  const uint64_t deadline = MonotonicNs() + uint64_t(timeout_ms) * 1000000u;
  while (child.out_text.find(text) == std::string::npos &&
         child.err_text.find(text) == std::string::npos) {
    if (MonotonicNs() > deadline) return false;
    if (!Pump(child, 10) && child.out_text.find(text) == std::string::npos &&
        child.err_text.find(text) == std::string::npos) {
      return false;
    }
  }
  return true;
}

// Waits for the child to end (both its streams closed, then reaped); kills
// it at the deadline. True when it ended by itself with status 0.
bool WaitExit(Child& child, int timeout_ms) {
  if (child.pid < 0) return false;
  const uint64_t deadline = MonotonicNs() + uint64_t(timeout_ms) * 1000000u;
  bool timed_out = false;
  while (Pump(child, 10)) {
    if (MonotonicNs() > deadline) {
      timed_out = true;
      kill(child.pid, SIGKILL);
      break;
    }
  }
  wait4(child.pid, &child.status, 0, &child.usage);
  child.ended_ns = MonotonicNs();
  Forget(child.pid);
  child.pid = -1;
  if (child.out >= 0) close(child.out);
  if (child.err >= 0) close(child.err);
  child.out = child.err = -1;
  return !timed_out && WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0;
}

void Stop(Child& child, int signal_number) {
  if (child.pid < 0) return;
  kill(child.pid, signal_number);
  WaitExit(child, 5000);
}

double CpuNs(const struct rusage& usage) {
  return (double(usage.ru_utime.tv_sec) + double(usage.ru_stime.tv_sec)) * 1e9 +
         (double(usage.ru_utime.tv_usec) + double(usage.ru_stime.tv_usec)) * 1e3;
}

// CPU time a running process has used so far, in ns.
double ProcessCpuNs(pid_t pid) {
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
  const char* at = std::strrchr(text, ')');
  unsigned long long utime = 0, stime = 0;
  if (at == nullptr ||
      std::sscanf(at + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime,
                  &stime) != 2) {
    return 0;
  }
  return double(utime + stime) * 1e9 / double(sysconf(_SC_CLK_TCK));
}

// The number after "key=" in a line of key=value figures; -1 when absent.
double Figure(const std::string& text, const char* key) {
  const std::string wanted = std::string(key) + "=";
  size_t at = 0;
  while ((at = text.find(wanted, at)) != std::string::npos) {
    if (at == 0 || text[at - 1] == ' ' || text[at - 1] == '\n') {
      return std::strtod(text.c_str() + at + wanted.size(), nullptr);
    }
    at += wanted.size();
  }
  return -1;
}

// The number after `label` in dumpcap's report; -1 when absent.
double AfterLabel(const std::string& text, const char* label) {
  const size_t at = text.rfind(label);
  if (at == std::string::npos) return -1;
  return std::strtod(text.c_str() + at + std::strlen(label), nullptr);
}

// ---- the runs ---------------------------------------------------------------

struct Settings {
  std::string relay;
  std::string tools;
  std::string baseline_relay;  // empty: no baseline runs
  std::string baseline_tools;
  std::string baseline_name;
  std::string work;  // where capture files go
  int node = 240;
  int reps = 3;
  int ceiling_writes = 1;
  bool smoke = false;
  bool have_dumpcap = false;
  bool have_loopback = false;
};
Settings settings;

std::string Tool(const char* name) { return settings.tools + "/" + name; }

enum Road { kCeiling, kRelay, kLoopback, kBaseline };
enum Client { kReader, kDumpcap, kLo };

struct Result {
  Road road;
  Client client;
  int producers = 1;
  // Relay roads: packets per hold of the mutex (0: the library, one
  // brellowin_submit per packet). Ceiling: 1 when it batches records.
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
  double latency_p50_ns = -1, latency_p99_ns = -1, latency_max_ns = -1;

  double PacketsPerSecond() const { return seconds > 0 ? double(got) / seconds : 0; }
  double MegabytesPerSecond() const { return seconds > 0 ? payload_bytes / seconds / 1e6 : 0; }
};
std::vector<Result> results;

void Say(const char* format, ...) {
  va_list list;
  va_start(list, format);
  std::vfprintf(stderr, format, list);
  va_end(list);
}

std::string CaptureFile(const char* what) {
  return settings.work + "/" + what + ".pcapng";
}

// Counts with capinfos, checks order and stamps with bench-reader; returns
// the earliest stamp (when the first packet was sent), or -1.
double CheckCaptureFile(Result& result, const std::string& file, int sources,
                        long long per_source) {
  Child capinfos;
  if (Spawn(capinfos, {"capinfos", "-c", "-M", file}) && WaitExit(capinfos, 60000)) {
    result.got = (long long)AfterLabel(capinfos.out_text, "Number of packets:");
  } else {
    result.failure = "capinfos failed";
  }
  Child reader;
  const bool read = Spawn(reader, {Tool("bench-reader"), "--pcapng", file, "--sources",
                                   std::to_string(sources)}) &&
                    WaitExit(reader, 60000);
  unlink(file.c_str());
  if (!read) {
    result.failure = "bench-reader on the capture file failed";
    return -1;
  }
  const std::string& figures = reader.out_text;
  result.payload_bytes = Figure(figures, "payload_bytes");
  bool complete = Figure(figures, "packets") == double(result.packets) &&
                  Figure(figures, "order_errors") == 0 && Figure(figures, "foreign") == 0 &&
                  result.got == result.packets;
  for (int source = 0; source < sources; ++source) {
    const std::string key = "next_" + std::to_string(source);
    complete &= Figure(figures, key.c_str()) == double(per_source);
  }
  result.complete = complete;
  return Figure(figures, "first_sent_ns");
}

// Starts the client of a FIFO road; dumpcap stops by itself after `packets`.
bool StartClient(Child& client, Client kind, const std::string& fifo, long long packets,
                 int sources) {
  if (kind == kReader) {
    return Spawn(client, {Tool("bench-reader"), "--fifo", fifo, "--packets",
                          std::to_string(packets), "--sources", std::to_string(sources)});
  }
  return Spawn(client, {"dumpcap", "-i", fifo, "-c", std::to_string(packets), "-w",
                        CaptureFile("fifo")});
}

// What the client saw, once it has ended.
void FinishClient(Result& result, Child& client, Client kind, int sources, long long per_source,
                  int timeout_ms) {
  if (!WaitExit(client, timeout_ms)) {
    result.failure = "the client did not finish";
    return;
  }
  if (kind == kReader) {
    const std::string& figures = client.out_text;
    result.got = (long long)Figure(figures, "packets");
    result.payload_bytes = Figure(figures, "payload_bytes");
    const double first_sent = Figure(figures, "first_sent_ns");
    const double last_read = Figure(figures, "last_read_ns");
    result.seconds = (last_read - first_sent) / 1e9;
    result.latency_p50_ns = Figure(figures, "latency_p50_ns");
    result.latency_p99_ns = Figure(figures, "latency_p99_ns");
    result.latency_max_ns = Figure(figures, "latency_max_ns");
    bool complete = result.got == result.packets && Figure(figures, "order_errors") == 0 &&
                    Figure(figures, "foreign") == 0;
    for (int source = 0; source < sources; ++source) {
      const std::string key = "next_" + std::to_string(source);
      complete &= Figure(figures, key.c_str()) == double(per_source);
    }
    result.complete = complete;
    return;
  }
  const double first_sent = CheckCaptureFile(result, CaptureFile("fifo"), sources, per_source);
  result.seconds = first_sent > 0 ? (double(client.ended_ns) - first_sent) / 1e9 : 0;
}

int TimeoutMs(const Result& result) {
  // Generous: at the low rate, the packets' own time plus a margin.
  const double paced = result.rate > 0 ? double(result.packets) / double(result.rate) : 0;
  return int((paced + 30) * 1000);
}

void RunRelay(Result& result) {
  const std::string fifo = "/tmp/Brellowin" + std::to_string(settings.node);
  Child relay, client;
  std::vector<Child> producers(size_t(result.producers));
  const long long per_source = result.packets / result.producers;
  const bool baseline = result.road == kBaseline;
  const std::string producer_tool =
      baseline ? settings.baseline_tools + "/bench-producer" : Tool("bench-producer");
  // Another relay may hold the node for a while (tests of others that start
  // relays for every node): wait for it rather than fail.
  for (int attempt = 1;; ++attempt) {
    if (Spawn(relay, {baseline ? settings.baseline_relay : settings.relay,
                      std::to_string(settings.node)}) &&
        WaitForText(relay, "Waiting for Wireshark", 10000)) {
      break;
    }
    const bool busy = relay.out_text.find("Error creating pipe") != std::string::npos;
    Stop(relay, SIGKILL);
    if (!busy || attempt == 60) {
      result.failure = "the relay did not start: " + relay.out_text;
      return;
    }
    if (attempt == 1) Say("(node %d is taken by another relay; waiting) ", settings.node);
    sleep(1);
  }
  if (!StartClient(client, result.client, fifo, result.packets, result.producers) ||
      !WaitForText(relay, "Wrote pcap global header.", 10000)) {
    result.failure = "no client connected";
    Stop(client, SIGKILL);
    Stop(relay, SIGKILL);
    return;
  }
  const double relay_cpu_before = ProcessCpuNs(relay.pid);
  for (int source = 0; source < result.producers; ++source) {
    Spawn(producers[size_t(source)],
          {producer_tool, "--node", std::to_string(settings.node), "--source",
           std::to_string(source), "--packets", std::to_string(per_source), "--payload",
           std::to_string(result.payload), "--rate",
           std::to_string(result.rate / result.producers), "--batch",
           std::to_string(result.batch)});
  }
  FinishClient(result, client, result.client, result.producers, per_source, TimeoutMs(result));
  usleep(20000);  // the relay finishes its scan
  result.road_cpu_ns = ProcessCpuNs(relay.pid) - relay_cpu_before;
  double sender_cpu = 0;
  for (Child& producer : producers) {
    if (!WaitExit(producer, 10000) && result.failure.empty()) {
      result.failure = "a producer failed: " + producer.err_text;
    }
    sender_cpu += CpuNs(producer.usage);
  }
  result.sender_cpu_ns = sender_cpu;
  Stop(relay, SIGTERM);
}

// The ceiling writer's pipe (and its lock file, "<pipe>.lock").
std::string CeilingPipe() { return "/tmp/brellowin-bench-ceiling" + std::to_string(settings.node); }

void RunCeiling(Result& result) {
  const std::string fifo = CeilingPipe();
  Child writer, client;
  if (!Spawn(writer, {Tool("bench-ceiling"), "--fifo", fifo, "--packets",
                      std::to_string(result.packets), "--payload", std::to_string(result.payload),
                      "--rate", std::to_string(result.rate), "--writes",
                      std::to_string(settings.ceiling_writes),
                      result.batch != 0 ? "--batch" : "--single"}) ||
      !WaitForText(writer, "Waiting for a client", 10000)) {
    result.failure = "the ceiling writer did not start: " + writer.err_text;
    Stop(writer, SIGKILL);
    return;
  }
  if (!StartClient(client, result.client, fifo, result.packets, 1) ||
      !WaitForText(writer, "Wrote pcap global header.", 10000)) {
    result.failure = "no client connected";
    Stop(client, SIGKILL);
    Stop(writer, SIGKILL);
    return;
  }
  FinishClient(result, client, result.client, 1, result.packets, TimeoutMs(result));
  if (!WaitExit(writer, 10000) && result.failure.empty()) {
    result.failure = "the ceiling writer failed: " + writer.err_text;
  }
  result.road_cpu_ns = CpuNs(writer.usage);
}

void RunLoopback(Result& result) {
  const std::string port = std::to_string(47000 + settings.node);
  const std::string file = CaptureFile("lo");
  Child receiver, dumpcap, sender;
  if (!Spawn(receiver, {Tool("bench-udp"), "receive", "--port", port, "--packets",
                        std::to_string(result.packets), "--idle-ms", "500"}) ||
      !WaitForText(receiver, "bound", 10000)) {
    result.failure = "the UDP receiver did not start: " + receiver.err_text;
    Stop(receiver, SIGKILL);
    return;
  }
  if (!Spawn(dumpcap, {"dumpcap", "-i", "lo", "-f", "udp dst port " + port, "-w", file}) ||
      !WaitForText(dumpcap, "File:", 10000)) {
    result.failure = "dumpcap -i lo did not start: " + dumpcap.err_text;
    Stop(dumpcap, SIGKILL);
    Stop(receiver, SIGKILL);
    return;
  }
  usleep(200000);  // dumpcap has opened its capture before it names the file; let it settle
  Spawn(sender, {Tool("bench-udp"), "send", "--port", port, "--packets",
                 std::to_string(result.packets), "--payload", std::to_string(result.payload),
                 "--rate", std::to_string(result.rate)});
  if (!WaitExit(sender, TimeoutMs(result))) result.failure = "the UDP sender failed";
  result.sender_cpu_ns = CpuNs(sender.usage);
  const double first = Figure(sender.out_text, "first_ns");
  const double last = Figure(sender.out_text, "last_ns");
  result.seconds = (last - first) / 1e9;
  WaitExit(receiver, 30000);
  result.received = (long long)Figure(receiver.out_text, "received");
  result.latency_p50_ns = Figure(receiver.out_text, "latency_p50_ns");
  result.latency_p99_ns = Figure(receiver.out_text, "latency_p99_ns");
  result.latency_max_ns = Figure(receiver.out_text, "latency_max_ns");
  usleep(300000);  // what dumpcap still has in its buffers
  Stop(dumpcap, SIGINT);
  const size_t slash = dumpcap.err_text.rfind("': ");
  if (slash != std::string::npos) {
    const size_t at = dumpcap.err_text.find('/', slash);
    result.dropped = at == std::string::npos ? -1 : std::atoll(dumpcap.err_text.c_str() + at + 1);
  }
  // The loopback road's rate is what dumpcap captured per second of sending.
  CheckCaptureFile(result, file, 1, result.packets);
}

void Run(Result result) {
  Say("  %-8s %-8s P=%d batch=%-2d payload=%-6u rate=%-6lld rep=%d ... ",
      result.road == kRelay      ? "relay"
      : result.road == kBaseline ? "baseline"
      : result.road == kCeiling  ? "ceiling"
                                 : "loopback",
      result.client == kReader ? "reader" : result.client == kDumpcap ? "dumpcap" : "lo",
      result.producers, result.batch, result.payload, result.rate, result.rep);
  if (result.road == kRelay || result.road == kBaseline) RunRelay(result);
  if (result.road == kCeiling) RunCeiling(result);
  if (result.road == kLoopback) RunLoopback(result);
  KillRunning();
  const char* verdict = result.complete              ? "complete"
                        : result.road == kLoopback ? "lossy (UDP may drop)"
                                                   : "INCOMPLETE";
  Say("%s %.0f pkt/s%s%s\n", verdict,
      result.PacketsPerSecond(), result.failure.empty() ? "" : " ", result.failure.c_str());
  results.push_back(result);
}

// Packets per hold of the mutex for batching producers.
constexpr int kProducerBatch = 64;

// The same packets and client on every road through the pipe: the two
// ceilings, the relay with 1 and 4 producers submitting singly and (at the
// saturating rate) in batches, and the same with the baseline build's relay
// when there is one.
void RunPipeRoads(Result base) {
  base.road = kCeiling;
  Run(base);
  if (base.rate == 0) {
    base.batch = 1;
    Run(base);
  }
  std::vector<Road> relays = {kRelay};
  if (!settings.baseline_relay.empty()) relays.push_back(kBaseline);
  for (int batch : {0, kProducerBatch}) {
    if (batch != 0 && base.rate != 0) continue;
    for (Road road : relays) {
      for (int producers : {1, 4}) {
        base.road = road;
        base.batch = batch;
        base.producers = producers;
        Run(base);
      }
    }
  }
}

// ---- the report -------------------------------------------------------------

double Median(std::vector<double> values) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

template <typename Pick>
std::vector<const Result*> Select(Pick pick) {
  std::vector<const Result*> chosen;
  for (const Result& result : results) {
    if (pick(result)) chosen.push_back(&result);
  }
  return chosen;
}

// The median over the repetitions of a figure of one kind of run.
template <typename Figure>
double MedianOf(const std::vector<const Result*>& runs, Figure figure) {
  std::vector<double> values;
  for (const Result* run : runs) {
    const double value = figure(*run);
    if (value >= 0) values.push_back(value);
  }
  return Median(values);
}

// Per repetition, this run's packet rate over the other's; the median.
double MedianRatio(const std::vector<const Result*>& runs, const std::vector<const Result*>& bases) {
  std::vector<double> ratios;
  for (const Result* run : runs) {
    for (const Result* base : bases) {
      if (base->rep == run->rep && base->PacketsPerSecond() > 0) {
        ratios.push_back(run->PacketsPerSecond() / base->PacketsPerSecond());
      }
    }
  }
  return Median(ratios);
}

std::string Text(const char* format, ...) {
  char buffer[1024];
  va_list list;
  va_start(list, format);
  std::vsnprintf(buffer, sizeof buffer, format, list);
  va_end(list);
  return buffer;
}

std::string Rate(double per_second) {
  if (per_second < 0) return "–";
  if (per_second >= 1e6) return Text("%.2f M", per_second / 1e6);
  if (per_second >= 1e3) return Text("%.1f k", per_second / 1e3);
  return Text("%.0f", per_second);
}

std::string Micros(double ns) { return ns < 0 ? "–" : Text("%.1f", ns / 1e3); }

const char* RoadName(const Result& result) {
  if (result.road == kCeiling && result.batch == 0) return "ceiling, a record per write";
  if (result.road == kCeiling) return "ceiling, records batched as a scan's";
  if (result.road == kLoopback) return "UDP over lo, dumpcap -i lo";
  static std::string name;
  name = result.road == kBaseline ? "baseline (" + settings.baseline_name + ")" : "relay";
  name += result.producers == 1 ? ", 1 producer" : ", 4 producers";
  name += result.batch == 0 ? ", singly" : ", " + std::to_string(result.batch) + " per hold";
  return name.c_str();
}

const char* ClientName(Client client) {
  return client == kReader ? "bench-reader" : client == kDumpcap ? "dumpcap" : "dumpcap -i lo";
}

struct Report {
  std::string text;
  void Line(const std::string& line) { text += line + "\n"; }
};

// The payload sizes measured; --payloads 64,1400 picks some.
std::vector<uint32_t> kPayloads = {64, 1400, 60000};

// Rows of one kind of run: (road, client, producers), at a rate.
std::vector<const Result*> Runs(Road road, Client client, int producers, uint32_t payload,
                                long long rate, int batch = 0) {
  return Select([&](const Result& r) {
    return r.road == road && r.client == client && r.producers == producers &&
           r.payload == payload && r.rate == rate && r.batch == batch;
  });
}

bool AllComplete(const std::vector<const Result*>& runs) {
  if (runs.empty()) return false;
  for (const Result* run : runs) {
    if (!run->complete) return false;
  }
  return true;
}

long long Lost(const std::vector<const Result*>& runs) {
  long long lost = 0;
  for (const Result* run : runs) lost += run->packets - std::min(run->got, run->packets);
  return lost;
}

void ThroughputTable(Report& report) {
  report.Line("| payload | client | road | packets/s | payload MB/s | × ceiling, a record per "
              "write | × batching ceiling | relay (writer) CPU/pkt | producers (sender) CPU/pkt | "
              "every packet, in order |");
  report.Line("|---:|---|---|---:|---:|---:|---:|---:|---:|---|");
  for (uint32_t payload : kPayloads) {
    for (Client client : {kReader, kDumpcap}) {
      const auto ceiling = Runs(kCeiling, client, 1, payload, 0);
      const auto batching_ceiling = Runs(kCeiling, client, 1, payload, 0, 1);
      if (ceiling.empty()) continue;
      struct Row {
        Road road;
        Client client;
        int producers;
        int batch;
      };
      std::vector<Row> rows = {{kCeiling, client, 1, 0}, {kCeiling, client, 1, 1}};
      for (Road road : {kRelay, kBaseline}) {
        for (int batch : {0, kProducerBatch}) {
          for (int producers : {1, 4}) rows.push_back({road, client, producers, batch});
        }
      }
      if (client == kDumpcap) rows.push_back({kLoopback, kLo, 1, 0});
      for (const Row& row : rows) {
        const auto runs = Runs(row.road, row.client, row.producers, payload, 0, row.batch);
        if (runs.empty()) continue;
        const double pps = MedianOf(runs, [](const Result& r) { return r.PacketsPerSecond(); });
        const double mbps = MedianOf(runs, [](const Result& r) { return r.MegabytesPerSecond(); });
        const double road_cpu = MedianOf(runs, [](const Result& r) {
          return r.road_cpu_ns >= 0 && r.got > 0 ? r.road_cpu_ns / double(r.got) : -1;
        });
        const double sender_cpu = MedianOf(runs, [](const Result& r) {
          return r.sender_cpu_ns >= 0 && r.packets > 0 ? r.sender_cpu_ns / double(r.packets) : -1;
        });
        std::string verdict;
        if (row.road == kLoopback) {
          const double captured = MedianOf(runs, [](const Result& r) { return double(r.got); });
          const double dropped = MedianOf(runs, [](const Result& r) { return double(r.dropped); });
          const double received = MedianOf(runs, [](const Result& r) { return double(r.received); });
          verdict = Text("captured %.0f of %lld (dumpcap dropped %.0f), socket received %.0f",
                         captured, runs[0]->packets, dropped, received);
        } else {
          verdict = AllComplete(runs) ? Text("yes (%lld × %zu runs)", runs[0]->packets, runs.size())
                                      : Text("**NO**: %lld lost", Lost(runs));
        }
        report.Line(Text("| %u | %s | %s | %s | %.1f | %.2f | %.2f | %s | %s | %s |", payload,
                         ClientName(row.client), RoadName(*runs[0]), Rate(pps).c_str(), mbps,
                         MedianRatio(runs, ceiling), MedianRatio(runs, batching_ceiling), road_cpu < 0 ? "–" : Text("%.2f µs", road_cpu / 1e3).c_str(),
                         sender_cpu < 0 ? "–" : Text("%.2f µs", sender_cpu / 1e3).c_str(),
                         verdict.c_str()));
      }
    }
  }
}

void LatencyTable(Report& report, long long rate) {
  report.Line("| payload | road | client | median µs | p99 µs | p99 of each run, µs | worst µs | "
              "relay (writer) CPU/pkt | every packet, in order |");
  report.Line("|---:|---|---|---:|---:|---|---:|---:|---|");
  for (uint32_t payload : kPayloads) {
    struct Row {
      Road road;
      Client client;
      int producers;
      int batch;
    };
    std::vector<Row> rows = {{kCeiling, kReader, 1, 0}, {kCeiling, kReader, 1, 1}};
    for (int batch : {0, kProducerBatch}) {
      for (Road road : {kRelay, kBaseline}) {
        for (int producers : {1, 4}) rows.push_back({road, kReader, producers, batch});
      }
    }
    rows.push_back({kLoopback, kLo, 1, 0});
    for (const Row& row : rows) {
      const auto runs = Runs(row.road, row.client, row.producers, payload, rate, row.batch);
      if (runs.empty()) continue;
      const char* client = row.road == kLoopback ? "UDP socket" : "bench-reader";
      std::string verdict;
      if (row.road == kLoopback) {
        verdict = Text("socket received %.0f of %lld",
                       MedianOf(runs, [](const Result& r) { return double(r.received); }),
                       runs[0]->packets);
      } else {
        verdict = AllComplete(runs) ? "yes" : Text("**NO**: %lld lost", Lost(runs));
      }
      std::string each;
      double worst = -1;
      for (const Result* run : runs) {
        each += (each.empty() ? "" : ", ") + Micros(run->latency_p99_ns);
        worst = std::max(worst, run->latency_max_ns);
      }
      const double road_cpu = MedianOf(runs, [](const Result& r) {
        return r.road_cpu_ns >= 0 && r.got > 0 ? r.road_cpu_ns / double(r.got) : -1;
      });
      report.Line(Text("| %u | %s | %s | %s | %s | %s | %s | %s | %s |", payload, RoadName(*runs[0]),
                       client,
                       Micros(MedianOf(runs, [](const Result& r) { return r.latency_p50_ns; })).c_str(),
                       Micros(MedianOf(runs, [](const Result& r) { return r.latency_p99_ns; })).c_str(),
                       each.c_str(), Micros(worst).c_str(),
                       road_cpu < 0 ? "–" : Text("%.1f µs", road_cpu / 1e3).c_str(),
                       verdict.c_str()));
    }
  }
}

// This build's relay against the baseline's, run by run.
void BaselineTable(Report& report) {
  report.Line(Text("| payload | client | producers | submits | relay ÷ baseline (%s), "
                   "packets/s | relay ÷ baseline, relay CPU/pkt |",
                   settings.baseline_name.c_str()));
  report.Line("|---:|---|---:|---|---:|---:|");
  for (uint32_t payload : kPayloads) {
    for (Client client : {kReader, kDumpcap}) {
      for (int batch : {0, kProducerBatch})
      for (int producers : {1, 4}) {
        const auto relay = Runs(kRelay, client, producers, payload, 0, batch);
        const auto baseline = Runs(kBaseline, client, producers, payload, 0, batch);
        if (relay.empty() || baseline.empty()) continue;
        const auto cpu = [](const std::vector<const Result*>& runs) {
          return MedianOf(runs, [](const Result& r) {
            return r.road_cpu_ns >= 0 && r.got > 0 ? r.road_cpu_ns / double(r.got) : -1;
          });
        };
        report.Line(Text("| %u | %s | %d | %s | %.2f | %.2f |", payload, ClientName(client),
                         producers, batch == 0 ? "singly" : "64 per hold",
                         MedianRatio(relay, baseline), cpu(relay) / cpu(baseline)));
      }
    }
  }
}

void TargetTable(Report& report, long long low_rate) {
  report.Line("| target | payload | measured | met |");
  report.Line("|---|---:|---|---|");
  const auto Met = [](bool met) { return met ? "yes" : "**no**"; };
  const auto Producers = [](int producers) { return producers == 1 ? "1 producer" : "4 producers"; };
  for (uint32_t payload : kPayloads) {
    const double wanted = payload <= 64 ? 0.5 : payload <= 1400 ? 0.8 : 0.9;
    const auto ceiling = Runs(kCeiling, kReader, 1, payload, 0, 1);
    for (int producers : {1, 4}) {
      const auto relay = Runs(kRelay, kReader, producers, payload, 0, kProducerBatch);
      if (relay.empty() || ceiling.empty()) continue;
      const double ratio = MedianRatio(relay, ceiling);
      report.Line(Text("| relay, %s, 64 per hold, bench-reader ≥ %.1f × batching ceiling | %u | "
                       "%.2f × | %s |",
                       Producers(producers), wanted, payload, ratio, Met(ratio >= wanted)));
    }
  }
  for (uint32_t payload : kPayloads) {
    const auto ceiling = Runs(kCeiling, kDumpcap, 1, payload, 0, 1);
    const auto loopback = Runs(kLoopback, kLo, 1, payload, 0);
    for (int producers : {1, 4}) {
      const auto relay = Runs(kRelay, kDumpcap, producers, payload, 0, kProducerBatch);
      if (relay.empty() || ceiling.empty()) continue;
      const double ratio = MedianRatio(relay, ceiling);
      report.Line(Text("| relay, %s, 64 per hold, dumpcap ≥ 0.95 × dumpcap's batching ceiling | "
                       "%u | %.2f × | %s |",
                       Producers(producers), payload, ratio, Met(ratio >= 0.95)));
      if (loopback.empty()) continue;
      const double over_loopback = MedianRatio(relay, loopback);
      const double loopback_lost = MedianOf(loopback, [](const Result& r) {
        return r.packets > 0 ? 100.0 * double(r.packets - std::min(r.got, r.packets)) / double(r.packets) : -1;
      });
      report.Line(Text("| relay, %s, 64 per hold, dumpcap > loopback's captured rate, none lost | "
                       "%u | %.2f × loopback (which lost %.0f%%); relay: %s | %s |",
                       Producers(producers), payload, over_loopback, loopback_lost,
                       AllComplete(relay) ? "none lost" : "PACKETS LOST",
                       Met(over_loopback > 1 && AllComplete(relay))));
    }
  }
  for (Client client : {kReader, kDumpcap}) {
    for (int producers : {1, 4}) {
      const auto relay = Runs(kRelay, client, producers, 64, 0);
      const auto baseline = Runs(kBaseline, client, producers, 64, 0);
      if (relay.empty() || baseline.empty()) continue;
      const double ratio = MedianRatio(relay, baseline);
      report.Line(Text("| relay, %s, singly, %s ≥ 2.5 × baseline (%s) | 64 | %.2f × | %s |",
                       Producers(producers), ClientName(client), settings.baseline_name.c_str(),
                       ratio, Met(ratio >= 2.5)));
    }
  }
  for (Client client : {kReader, kDumpcap}) {
    for (int producers : {1, 4}) {
      const auto relay = Runs(kRelay, client, producers, 64, 0, kProducerBatch);
      if (relay.empty()) continue;
      const double cpu = MedianOf(relay, [](const Result& r) {
        return r.road_cpu_ns >= 0 && r.got > 0 ? r.road_cpu_ns / double(r.got) : -1;
      });
      report.Line(Text("| relay CPU per packet ≤ 1 µs, %s, 64 per hold, %s | 64 | %.2f µs | %s |",
                       Producers(producers), ClientName(client), cpu / 1e3,
                       Met(cpu >= 0 && cpu <= 1000)));
    }
  }
  for (uint32_t payload : kPayloads) {
    for (int producers : {1, 4}) {
      const auto relay = Runs(kRelay, kReader, producers, payload, low_rate);
      const auto baseline = Runs(kBaseline, kReader, producers, payload, low_rate);
      if (relay.empty()) continue;
      const double p99 = MedianOf(relay, [](const Result& r) { return r.latency_p99_ns; });
      if (baseline.empty()) {
        report.Line(Text("| latency p99 at %lld pkt/s, %s | %u | %.1f µs | – |", low_rate,
                         Producers(producers), payload, p99 / 1e3));
        continue;
      }
      const double base_p99 = MedianOf(baseline, [](const Result& r) { return r.latency_p99_ns; });
      report.Line(Text("| latency p99 at %lld pkt/s, %s, no worse than baseline's | %u | "
                       "%.1f µs (baseline %.1f µs) | %s |",
                       low_rate, Producers(producers), payload, p99 / 1e3, base_p99 / 1e3,
                       producers == 1 ? Met(p99 <= base_p99) : "(reported)"));
    }
  }
}

bool Executable(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

bool OnPath(const char* name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::string dirs = path;
  size_t begin = 0;
  while (begin <= dirs.size()) {
    size_t end = dirs.find(':', begin);
    if (end == std::string::npos) end = dirs.size();
    if (Executable(dirs.substr(begin, end - begin) + "/" + name)) return true;
    begin = end + 1;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  settings.relay = OptionText(argc, argv, "--relay", "");
  settings.tools = OptionText(argc, argv, "--tools", "");
  settings.node = int(OptionNumber(argc, argv, "--node", 240));
  settings.ceiling_writes = int(OptionNumber(argc, argv, "--ceiling-writes", 1));
  for (int i = 1; i < argc; ++i) settings.smoke |= std::strcmp(argv[i], "--smoke") == 0;
  settings.reps = int(OptionNumber(argc, argv, "--reps", settings.smoke ? 1 : 3));
  const char* markdown = OptionText(argc, argv, "--markdown", nullptr);
  if (const char* baseline = OptionText(argc, argv, "--baseline", nullptr)) {
    const std::string text = baseline;
    const size_t first = text.find(','), second = text.find(',', first + 1);
    if (first == std::string::npos || second == std::string::npos) {
      std::fprintf(stderr, "bench-e2e: --baseline RELAY,TOOLS,NAME\n");
      return 2;
    }
    settings.baseline_relay = text.substr(0, first);
    settings.baseline_tools = text.substr(first + 1, second - first - 1);
    settings.baseline_name = text.substr(second + 1);
  }
  if (const char* payloads = OptionText(argc, argv, "--payloads", nullptr)) {
    kPayloads.clear();
    for (const char* at = payloads; *at != 0;) {
      char* end;
      kPayloads.push_back(uint32_t(std::strtoul(at, &end, 10)));
      at = *end == ',' ? end + 1 : end + std::strlen(end);
    }
  }
  if (!Executable(settings.relay) || !Executable(Tool("bench-producer"))) {
    std::fprintf(stderr, "usage: bench-e2e --relay PATH --tools DIR [--node N] [--reps R] "
                         "[--smoke] [--ceiling-writes 1|4] [--payloads LIST] "
                         "[--markdown FILE] [--baseline RELAY,TOOLS,NAME]\n");
    return 2;
  }
  signal(SIGINT, OnSignal);
  signal(SIGTERM, OnSignal);
  signal(SIGHUP, OnSignal);
  signal(SIGPIPE, SIG_IGN);

  char work[] = "/dev/shm/brellowin-bench-XXXXXX";
  char work_tmp[] = "/tmp/brellowin-bench-XXXXXX";
  const char* made = mkdtemp(work);
  if (made == nullptr) made = mkdtemp(work_tmp);
  if (made == nullptr) {
    std::perror("bench-e2e: mkdtemp");
    return 1;
  }
  settings.work = made;
  settings.have_dumpcap = OnPath("dumpcap") && OnPath("capinfos");
  settings.have_loopback = settings.have_dumpcap && geteuid() == 0;

  // Packet counts: about a second of saturated relay traffic each; a few
  // hundred packets in smoke mode.
  const auto Packets = [](uint32_t payload) -> long long {
    if (settings.smoke) return payload >= 60000 ? 100 : 400;
    return payload <= 64 ? 200000 : payload <= 1400 ? 100000 : 10000;
  };
  const long long low_rate = 1000;
  const long long low_rate_packets = settings.smoke ? 100 : 2000;

  Say("saturating runs (%d repetition%s, ceiling: %s):\n", settings.reps,
      settings.reps == 1 ? "" : "s",
      settings.ceiling_writes == 1 ? "gathered write" : "four writes per record");
  for (uint32_t payload : kPayloads) {
    for (int rep = 1; rep <= settings.reps; ++rep) {
      std::vector<Client> clients = {kReader};
      if (settings.have_dumpcap) clients.push_back(kDumpcap);
      for (Client client : clients) {
        Result base;
        base.client = client;
        base.payload = payload;
        base.rep = rep;
        base.packets = Packets(payload);
        RunPipeRoads(base);
      }
      if (settings.have_loopback) {
        Result loopback;
        loopback.road = kLoopback;
        loopback.client = kLo;
        loopback.payload = payload;
        loopback.rep = rep;
        loopback.packets = Packets(payload);
        Run(loopback);
      }
    }
  }
  Say("low-rate runs (%lld pkt/s):\n", low_rate);
  for (int rep = 1; rep <= settings.reps; ++rep) {
    for (uint32_t payload : kPayloads) {
      Result base;
      base.client = kReader;
      base.payload = payload;
      base.rate = low_rate;
      base.packets = low_rate_packets;
      base.rep = rep;
      RunPipeRoads(base);
      if (settings.have_loopback) {
        base.road = kLoopback;
        base.client = kLo;
        Run(base);
      }
    }
  }
  rmdir(settings.work.c_str());
  unlink(CeilingPipe().c_str());
  unlink((CeilingPipe() + ".lock").c_str());

  Report report;
  report.Line(Text("Saturating rate: producers (or the writer, or the UDP sender) as fast as "
                   "they can; the median of %d run%s, ratios taken run by run. Both ceilings "
                   "write through the relay's own platform layer: the per-record one each "
                   "record on its own, %s; the batching one as many records per "
                   "OsWritePipePieces as the relay gathers from one scan (at most 256, and no more "
                   "once 16 KiB of payload are in), laid out as the relay lays them out. Producers submit "
                   "singly (the library's brellowin_submit: lock, fill, unlock, signal) or "
                   "fill %d slots per hold of the flock and signal once (the documented "
                   "contract, spoken by bench-producer itself). Payload MB/s counts payload "
                   "bytes only. CPU per packet: the relay's from /proc/<pid>/schedstat over "
                   "the packets' span; the writer's, the producers' and the sender's from "
                   "their rusage.",
                   settings.reps, settings.reps == 1 ? "" : "s",
                   settings.ceiling_writes == 1 ? "one OsWritePipePieces (one gathered write)"
                                                : "in four OsWritePipe calls",
                   kProducerBatch));
  report.Line("");
  ThroughputTable(report);
  report.Line("");
  if (!settings.baseline_relay.empty()) {
    BaselineTable(report);
    report.Line("");
  }
  report.Line(Text("Latency, from the stamp taken just before the submit (or the write, or "
                   "the sendto) to the client's read, at %lld pkt/s in all (%lld packets per "
                   "run, %d run%s; medians over the runs):",
                   low_rate, low_rate_packets, settings.reps, settings.reps == 1 ? "" : "s"));
  report.Line("");
  LatencyTable(report, low_rate);
  report.Line("");
  report.Line("Latency at the saturating rate (queueing included):");
  report.Line("");
  LatencyTable(report, 0);
  if (!settings.smoke) {
    report.Line("");
    report.Line("Targets:");
    report.Line("");
    TargetTable(report, low_rate);
  }
  std::printf("%s", report.text.c_str());
  if (markdown != nullptr) {
    FILE* out = std::fopen(markdown, "w");
    if (out == nullptr) {
      std::perror("bench-e2e: markdown");
      return 1;
    }
    std::fputs(report.text.c_str(), out);
    std::fclose(out);
  }

  bool every_packet = true;
  for (const Result& result : results) {
    if (result.road != kLoopback && !result.complete) every_packet = false;
  }
  if (!every_packet) Say("bench-e2e: a relay or ceiling run did not deliver every packet in order\n");
  return every_packet ? 0 : 1;
}
