// bench-e2e: the end-to-end runs, real processes throughout. Producers feed
// the relay through the slot area (the producer library, or the contract
// spoken directly) and through the node's lane, and the relay serves a
// capture client; side by side, in the same run, the same packets take the
// two other roads: the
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
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_common.h"
#include "bench/end_to_end_report.h"
#include "bench/end_to_end_runs.h"
#include "support/child_process.h"

namespace {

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
  KillAllOnInterrupt();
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
  // What the roads, clients and columns are: bench/README.md.
  report.Line(Text("Saturating rate: producers (or the writer, or the UDP sender) as fast as "
                   "they can; the median of %d run%s, ratios taken run by run; the per-record "
                   "ceiling writes each record %s; batching producers fill %d slots per hold "
                   "of the mutex, or reserve as many records per call in the lane. What each "
                   "road, client and column is: bench/README.md.",
                   settings.reps, settings.reps == 1 ? "" : "s",
                   settings.ceiling_writes == 1 ? "in one OsWritePipePieces (one gathered write)"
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
