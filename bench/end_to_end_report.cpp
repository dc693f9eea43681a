// The report of bench-e2e: Markdown tables of the runs in `results`, each
// figure the median over the repetitions, ratios taken run by run.
#include "bench/end_to_end_report.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace {

// One row of a table: a kind of run.
struct Row {
  Road road;
  Client client;
  int producers;
  // The number is read by road. For the ceiling, 0 is a record per write and 1 is gathered writes.
  // For the slot area and the baseline, 0 is single submits. For the lane, 1 is single submits.
  // Otherwise it is the slots per hold or records per call.
  int batch;
};

// The road's CPU time per packet that arrived; -1 when unknown.
double RoadCpuPerPacket(const Result& r) {
  // The divisor is what arrived, not what was sent, so a lossy run looks dearer per packet.
  // Testing got also keeps an empty run from dividing by zero.
  return r.road_cpu_ns >= 0 && r.got > 0 ? r.road_cpu_ns / double(r.got) : -1;
}

// Takes its own copy because it sorts. An empty list gives -1, the same mark for "unknown" that
// the figures use and that the formatters turn into a dash.
double Median(std::vector<double> values) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  // With three values the middle index is 1, the second smallest. With two, say 1.0 and 3.0, the
  // middle index is also 1 and the result is the mean of both, 2.0.
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Gathers pointers into `results` in the order the runs were recorded. They point at the elements
// themselves, so `results` must stay unchanged while a selection is in use; the tables are built
// after the last run.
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
    // A negative figure means unknown and is left out rather than pulling the median down. If no
    // run knows the figure, Median gets an empty list and the answer is -1.
    if (value >= 0) values.push_back(value);
  }
  return Median(values);
}

// Per repetition, this run's packet rate over the other's; the median.
double MedianRatio(const std::vector<const Result*>& runs, const std::vector<const Result*>& bases) {
  std::vector<double> ratios;
  for (const Result* run : runs) {
    for (const Result* base : bases) {
      // Pairs runs of the same repetition, which ran close together under similar conditions.
      // Rates of 50, 80, 100 over bases of 100, 100, 200 give ratios 0.5, 0.8, 0.5 and so a median
      // of 0.5, where dividing the two medians would give 0.8. A base without a rate is skipped to
      // avoid dividing by zero, and no pairs at all gives -1.
      if (base->rep == run->rep && base->PacketsPerSecond() > 0) {
        ratios.push_back(run->PacketsPerSecond() / base->PacketsPerSecond());
      }
    }
  }
  return Median(ratios);
}

// Shortens a rate for a table cell: 1234567 becomes "1.23 M", 45600 becomes "45.6 k" and 999 stays
// "999". The largest unit has to be tested first, since a million also passes the test for
// thousands.
std::string Rate(double per_second) {
  if (per_second < 0) return "–";
  if (per_second >= 1e6) return Text("%.2f M", per_second / 1e6);
  if (per_second >= 1e3) return Text("%.1f k", per_second / 1e3);
  return Text("%.0f", per_second);
}

// Nanoseconds in, microseconds out, without the unit because the column heading carries it: 12345
// gives "12.3".
std::string Micros(double ns) { return ns < 0 ? "–" : Text("%.1f", ns / 1e3); }

// For producer roads the pointer returned leads into one static string that the next such call
// overwrites. Use it before calling again, and never call this twice within one Text call or from
// two threads.
const char* RoadName(const Result& result) {
  if (result.road == kCeiling && result.batch == 0) return "ceiling, a record per write";
  if (result.road == kCeiling) return "ceiling, records batched as a scan's";
  if (result.road == kLoopback) return "UDP over lo, dumpcap -i lo";
  static std::string name;
  name = result.road == kBaseline ? "baseline (" + settings.baseline_name + "), slot area"
         : result.road == kLane   ? "lane"
                                  : "slot area";
  name += result.producers == 1 ? ", 1 producer" : ", 4 producers";
  // Single submits are batch 1 on the lane but batch 0 on the slot area and the baseline, so the
  // test depends on the road. A lane run with 4 producers and batch 64 ends up as "lane, 4
  // producers, 64 per call".
  const bool singly = result.road == kLane ? result.batch == 1 : result.batch == 0;
  name += singly ? ", singly"
                 : ", " + std::to_string(result.batch) +
                       (result.road == kLane ? " per call" : " per hold");
  return name.c_str();
}

// The lane's runs, and the slot area's of the same producers and kind of
// submit: singly against the library's single submits, 64 per call against
// 64 per hold.
int SlotAreaBatch(int lane_batch) { return lane_batch == 1 ? 0 : lane_batch; }

// The producers' CPU per packet: in all, or (`submits`) without the time
// they spent waiting for room before a call. -1 when unknown.
double SenderCpuPerPacket(const Result& r, bool submits) {
  // Unlike the road's CPU, this is divided by the packets sent, because a producer pays for a
  // packet whether or not it reaches the client.
  if (r.sender_cpu_ns < 0 || r.packets <= 0) return -1;
  // A negative waiting time counts as zero, otherwise subtracting it would add to the cost. For
  // 200000 packets, 60 ms of CPU with 20 ms of waiting gives 300 ns in all and 200 ns without the
  // waits.
  const double waits = submits ? std::max(0.0, r.sender_wait_cpu_ns) : 0;
  return (r.sender_cpu_ns - waits) / double(r.packets);
}

std::string CpuText(double ns) { return ns < 0 ? "–" : Text("%.2f µs", ns / 1e3); }

// Any client other than the first two is taken as kLo, so a new Client value needs a branch of its
// own here.
const char* ClientName(Client client) {
  return client == kReader ? "bench-reader" : client == kDumpcap ? "dumpcap" : "dumpcap -i lo";
}

// Rows of one kind of run: (road, client, producers), at a rate.
std::vector<const Result*> Runs(Road road, Client client, int producers, uint32_t payload,
                                long long rate, int batch = 0) {
  // Everything but the repetition must match, so the result holds the repetitions of one kind of
  // run. Rate 0 selects the saturating runs. The default batch of 0 suits the slot area, the
  // baseline and the plain ceiling; the lane's single submits need an explicit 1.
  return Select([&](const Result& r) {
    return r.road == road && r.client == client && r.producers == producers &&
           r.payload == payload && r.rate == rate && r.batch == batch;
  });
}

// No runs counts as not complete, so a missing measurement cannot pass as a success.
bool AllComplete(const std::vector<const Result*>& runs) {
  if (runs.empty()) return false;
  for (const Result* run : runs) {
    if (!run->complete) return false;
  }
  return true;
}

// The count that arrived is capped at the count sent, so surplus packets in one run cannot hide
// losses in another. With 100 sent per run, arrivals of 90 and 105 give 10 lost, not 5. A run can
// still be incomplete with nothing lost here, since `complete` is a separate flag.
long long Lost(const std::vector<const Result*>& runs) {
  long long lost = 0;
  for (const Result* run : runs) lost += run->packets - std::min(run->got, run->packets);
  return lost;
}

}  // namespace

// Covers the saturating runs only: one group of rows per payload and client, each row compared
// with that client's two ceilings.
void ThroughputTable(Report& report) {
  report.Line("| payload | client | road | packets/s | payload MB/s | × ceiling, a record per "
              "write | × batching ceiling | lane ÷ slot area | relay (writer) CPU/pkt | producers "
              "(sender) CPU/pkt | producer CPU/submit, waits for room aside | every packet, in "
              "order |");
  report.Line("|---:|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---|");
  for (uint32_t payload : kPayloads) {
    for (Client client : {kReader, kDumpcap}) {
      const auto ceiling = Runs(kCeiling, client, 1, payload, 0);
      const auto batching_ceiling = Runs(kCeiling, client, 1, payload, 0, 1);
      // Without a plain ceiling for this client, as when dumpcap is not installed, the whole group
      // is left out.
      if (ceiling.empty()) continue;
      // The ceilings are rows too, so each shows 1.00 in the column where it is compared with
      // itself.
      std::vector<Row> rows = {{kCeiling, client, 1, 0}, {kCeiling, client, 1, 1}};
      for (Road road : {kRelay, kLane, kBaseline}) {
        for (int batch : {road == kLane ? 1 : 0, kProducerBatch}) {
          for (int producers : {1, 4}) rows.push_back({road, client, producers, batch});
        }
      }
      // Loopback is captured by dumpcap as well, so it is listed in dumpcap's group and measured
      // against dumpcap's ceilings. Its runs are recorded under kLo, which is why the row carries
      // its own client.
      if (client == kDumpcap) rows.push_back({kLoopback, kLo, 1, 0});
      for (const Row& row : rows) {
        const auto runs = Runs(row.road, row.client, row.producers, payload, 0, row.batch);
        // The row list names every combination, run or not. Those without runs, such as the
        // baseline when none was given, drop out here, which also makes runs[0] valid below.
        if (runs.empty()) continue;
        const double pps = MedianOf(runs, [](const Result& r) { return r.PacketsPerSecond(); });
        const double mbps = MedianOf(runs, [](const Result& r) { return r.MegabytesPerSecond(); });
        const double road_cpu = MedianOf(runs, RoadCpuPerPacket);
        const double sender_cpu =
            MedianOf(runs, [](const Result& r) { return SenderCpuPerPacket(r, false); });
        const double submit_cpu =
            MedianOf(runs, [](const Result& r) { return SenderCpuPerPacket(r, true); });
        std::string over_slot_area = "–";
        // Only lane rows fill this column. The slot area runs chosen have the same client,
        // producers and kind of submit, with the batch number translated by SlotAreaBatch.
        if (row.road == kLane) {
          const auto slot_area =
              Runs(kRelay, row.client, row.producers, payload, 0, SlotAreaBatch(row.batch));
          if (!slot_area.empty()) over_slot_area = Text("%.2f", MedianRatio(runs, slot_area));
        }
        std::string verdict;
        // Loss on loopback is a finding and not a failure, so this row reports median counts where
        // the other roads get a yes or no.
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
        const bool producers = row.road == kRelay || row.road == kLane || row.road == kBaseline;
        // The strings made inside this call live until the whole statement ends, so their c_str()
        // pointers stay valid while Text formats them.
        report.Line(Text("| %u | %s | %s | %s | %.1f | %.2f | %.2f | %s | %s | %s | %s | %s |",
                         payload, ClientName(row.client), RoadName(*runs[0]), Rate(pps).c_str(),
                         mbps, MedianRatio(runs, ceiling), MedianRatio(runs, batching_ceiling),
                         over_slot_area.c_str(), CpuText(road_cpu).c_str(),
                         CpuText(sender_cpu).c_str(),
                         producers ? CpuText(submit_cpu).c_str() : "–", verdict.c_str()));
      }
    }
  }
}

// Serves both latency sections: the low-rate runs when given their rate, the saturating runs when
// given 0. The rate must equal the runs' own exactly.
void LatencyTable(Report& report, long long rate) {
  report.Line("| payload | road | client | median µs | p99 µs | p99 of each run, µs | worst µs | "
              "relay (writer) CPU/pkt | every packet, in order |");
  report.Line("|---:|---|---|---:|---:|---|---:|---:|---|");
  for (uint32_t payload : kPayloads) {
    std::vector<Row> rows = {{kCeiling, kReader, 1, 0}, {kCeiling, kReader, 1, 1}};
    // Here the batch is the outer loop, so the single submits of all roads stand together,
    // followed by the batched ones. The throughput table groups by road instead.
    for (int batch : {0, kProducerBatch}) {
      for (Road road : {kRelay, kLane, kBaseline}) {
        // The loop's 0 stands for single submits, which the lane records as 1.
        const int road_batch = road == kLane && batch == 0 ? 1 : batch;
        for (int producers : {1, 4}) rows.push_back({road, kReader, producers, road_batch});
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
        // Lists the p99 of each repetition because the median hides one bad run: 40, 42 and 900 µs
        // have a median of 42.
        each += (each.empty() ? "" : ", ") + Micros(run->latency_p99_ns);
        // The maximum over all repetitions, not a median. It starts at -1, so it prints as a dash
        // if no run has a latency.
        worst = std::max(worst, run->latency_max_ns);
      }
      const double road_cpu = MedianOf(runs, RoadCpuPerPacket);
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
        // A comparison needs both builds measured with the same client, producers and batch;
        // otherwise the row is left out.
        if (relay.empty() || baseline.empty()) continue;
        const auto cpu = [](const std::vector<const Result*>& runs) {
          return MedianOf(runs, RoadCpuPerPacket);
        };
        // The rate column pairs the runs by repetition, while the CPU column divides one median by
        // the other. Above 1 is better in the first, below 1 in the second.
        report.Line(Text("| %u | %s | %d | %s | %.2f | %.2f |", payload, ClientName(client),
                         producers, batch == 0 ? "singly" : "64 per hold",
                         MedianRatio(relay, baseline), cpu(relay) / cpu(baseline)));
      }
    }
  }
}

// Each group below states a target, measures it and prints whether it was met. A target whose runs
// are absent gets no row, so a missing row does not mean a failed one. The verdicts are only
// printed: the exit status depends on complete delivery, not on them.
void TargetTable(Report& report, long long low_rate) {
  report.Line("| target | payload | measured | met |");
  report.Line("|---|---:|---|---|");
  const auto Met = [](bool met) { return met ? "yes" : "**no**"; };
  const auto Producers = [](int producers) { return producers == 1 ? "1 producer" : "4 producers"; };
  // Uses the lane's numbering, where 1 is a single submit. The 64 in the label is plain text and
  // does not follow kProducerBatch.
  const auto Submits = [](int batch) { return batch == 1 ? "singly" : "64 per call"; };

  // The lane's: against the batching ceiling of the same client, and the
  // slot area of the same producers and submits, run by run.
  struct LaneShare {
    uint32_t payload;
    int producers, batch;
    // The smallest share of the batching ceiling's packet rate that meets the target.
    double wanted;
  };
  for (const LaneShare& want : {LaneShare{64, 1, kProducerBatch, 0.6},
                                LaneShare{64, 4, kProducerBatch, 0.8}, LaneShare{64, 1, 1, 0.25},
                                LaneShare{1400, 1, kProducerBatch, 0.6},
                                LaneShare{1400, 4, kProducerBatch, 0.6}}) {
    const auto lane = Runs(kLane, kReader, want.producers, want.payload, 0, want.batch);
    // The ceiling has a single writer, so lanes with 1 and with 4 producers are held against the
    // same runs.
    const auto ceiling = Runs(kCeiling, kReader, 1, want.payload, 0, 1);
    if (lane.empty() || ceiling.empty()) continue;
    const double ratio = MedianRatio(lane, ceiling);
    // The unrounded ratio is judged: 0.597 prints as 0.60 but does not meet a target of 0.6.
    report.Line(Text("| lane, %s, %s, bench-reader ≥ %.2g × batching ceiling | %u | %.2f × | %s |",
                     Producers(want.producers), Submits(want.batch), want.wanted, want.payload,
                     ratio, Met(ratio >= want.wanted)));
  }
  for (uint32_t payload : kPayloads) {
    // Only the largest payloads are held against the slot area; the shares of the ceiling above
    // cover 64 and 1400 bytes.
    if (payload < 60000) continue;
    for (int producers : {1, 4}) {
      const auto lane = Runs(kLane, kReader, producers, payload, 0, kProducerBatch);
      const auto slot_area = Runs(kRelay, kReader, producers, payload, 0, kProducerBatch);
      if (lane.empty() || slot_area.empty()) continue;
      const double ratio = MedianRatio(lane, slot_area);
      report.Line(Text("| lane, %s, 64 per call, bench-reader no worse than the slot area (64 "
                       "per hold) | %u | %.2f × | %s |",
                       Producers(producers), payload, ratio, Met(ratio >= 1)));
    }
  }
  for (uint32_t payload : kPayloads) {
    const auto ceiling = Runs(kCeiling, kDumpcap, 1, payload, 0, 1);
    for (int producers : {1, 4}) {
      const auto lane = Runs(kLane, kDumpcap, producers, payload, 0, kProducerBatch);
      if (lane.empty() || ceiling.empty()) continue;
      const double ratio = MedianRatio(lane, ceiling);
      report.Line(Text("| lane, %s, 64 per call, dumpcap ≥ 0.97 × dumpcap's batching ceiling | "
                       "%u | %.2f × | %s |",
                       Producers(producers), payload, ratio, Met(ratio >= 0.97)));
    }
  }
  for (int batch : {kProducerBatch, 1}) {
    const auto lane = Runs(kLane, kReader, 1, 64, 0, batch);
    if (lane.empty()) continue;
    const double cpu = MedianOf(lane, [](const Result& r) { return SenderCpuPerPacket(r, true); });
    const double all = MedianOf(lane, [](const Result& r) { return SenderCpuPerPacket(r, false); });
    // Only the figure without waits is judged; the one in brackets is for information. The test
    // for cpu >= 0 matters because an unknown -1 would otherwise pass as under 150 ns.
    report.Line(Text("| lane, 1 producer, %s: the producer's CPU per submit ≤ 150 ns (waits for "
                     "room aside) | 64 | %.0f ns (%.0f ns with its waits) | %s |",
                     Submits(batch), cpu, all, Met(cpu >= 0 && cpu <= 150)));
  }
  for (uint32_t payload : kPayloads) {
    for (int batch : {kProducerBatch, 1}) {
      for (int producers : {1, 4}) {
        const auto lane = Runs(kLane, kReader, producers, payload, 0, batch);
        if (lane.empty()) continue;
        const double median = MedianOf(lane, [](const Result& r) { return r.latency_p50_ns; });
        // Latencies are in ns, so the limit of 1 ms is 1e6. An unknown median fails instead of
        // passing as a very small one.
        report.Line(Text("| lane, %s, %s, bench-reader: median latency at saturation ≤ 1 ms | "
                         "%u | %.2f ms | %s |",
                         Producers(producers), Submits(batch), payload, median / 1e6,
                         Met(median >= 0 && median <= 1e6)));
      }
    }
  }
  for (uint32_t payload : kPayloads) {
    for (int producers : {1, 4}) {
      // Batch 1 on the lane and batch 0 on the slot area both mean single submits, so like is
      // compared with like.
      const auto lane = Runs(kLane, kReader, producers, payload, low_rate, 1);
      const auto slot_area = Runs(kRelay, kReader, producers, payload, low_rate, 0);
      if (lane.empty() || slot_area.empty()) continue;
      const double p99 = MedianOf(lane, [](const Result& r) { return r.latency_p99_ns; });
      const double slot_p99 = MedianOf(slot_area, [](const Result& r) { return r.latency_p99_ns; });
      report.Line(Text("| lane, %s, singly: latency p99 at %lld pkt/s no worse than the slot "
                       "area's | %u | %.1f µs (slot area %.1f µs) | %s |",
                       Producers(producers), low_rate, payload, p99 / 1e3, slot_p99 / 1e3,
                       Met(p99 <= slot_p99)));
    }
  }

  // The slot area's, from before the lane.
  for (uint32_t payload : kPayloads) {
    // Bands instead of exact sizes, because --payloads can name any length: 64 needs 0.6, 512 and
    // 1400 need 0.85, and 60000 needs 0.9.
    const double wanted = payload <= 64 ? 0.6 : payload <= 1400 ? 0.85 : 0.9;
    const auto ceiling = Runs(kCeiling, kReader, 1, payload, 0, 1);
    for (int producers : {1, 4}) {
      const auto relay = Runs(kRelay, kReader, producers, payload, 0, kProducerBatch);
      if (relay.empty() || ceiling.empty()) continue;
      const double ratio = MedianRatio(relay, ceiling);
      report.Line(Text("| slot area, %s, 64 per hold, bench-reader ≥ %.2g × batching ceiling | %u | "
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
      report.Line(Text("| slot area, %s, 64 per hold, dumpcap ≥ 0.97 × dumpcap's batching ceiling | "
                       "%u | %.2f × | %s |",
                       Producers(producers), payload, ratio, Met(ratio >= 0.97)));
      // Loopback runs may be absent even when dumpcap ran, as they also need root. The ceiling row
      // above is kept and only this comparison is skipped.
      if (loopback.empty()) continue;
      const double over_loopback = MedianRatio(relay, loopback);
      const double loopback_lost = MedianOf(loopback, [](const Result& r) {
        // The percentage lost in one run: 200000 sent and 150000 captured is 25. A run that sent
        // nothing yields -1, which MedianOf leaves out.
        return r.packets > 0 ? 100.0 * double(r.packets - std::min(r.got, r.packets)) / double(r.packets) : -1;
      });
      // Both conditions must hold: a higher rate than loopback captured, and every relay run
      // complete. Speed gained by losing packets does not count.
      report.Line(Text("| slot area, %s, 64 per hold, dumpcap > loopback's captured rate, none lost | "
                       "%u | %.2f × loopback (which lost %.0f%%); relay: %s | %s |",
                       Producers(producers), payload, over_loopback, loopback_lost,
                       AllComplete(relay) ? "none lost" : "PACKETS LOST",
                       Met(over_loopback > 1 && AllComplete(relay))));
    }
  }
  for (Client client : {kReader, kDumpcap}) {
    for (int producers : {1, 4}) {
      // No batch is passed, so these are the single submits of both builds, compared at 64 bytes
      // only.
      const auto relay = Runs(kRelay, client, producers, 64, 0);
      const auto baseline = Runs(kBaseline, client, producers, 64, 0);
      if (relay.empty() || baseline.empty()) continue;
      const double ratio = MedianRatio(relay, baseline);
      report.Line(Text("| slot area, %s, singly, %s ≥ 2.5 × baseline (%s) | 64 | %.2f × | %s |",
                       Producers(producers), ClientName(client), settings.baseline_name.c_str(),
                       ratio, Met(ratio >= 2.5)));
    }
  }
  for (Client client : {kReader, kDumpcap}) {
    for (int producers : {1, 4}) {
      const auto relay = Runs(kRelay, client, producers, 64, 0, kProducerBatch);
      if (relay.empty()) continue;
      const double cpu = MedianOf(relay, RoadCpuPerPacket);
      report.Line(Text("| relay CPU per packet ≤ 1 µs, slot area, %s, 64 per hold, %s | 64 | %.2f µs | %s |",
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
      // With no baseline there is nothing to judge against, so the figure is printed with a dash
      // for the verdict.
      if (baseline.empty()) {
        report.Line(Text("| slot area: latency p99 at %lld pkt/s, %s | %u | %.1f µs | – |", low_rate,
                         Producers(producers), payload, p99 / 1e3));
        continue;
      }
      const double base_p99 = MedianOf(baseline, [](const Result& r) { return r.latency_p99_ns; });
      // Only the row with 1 producer is judged; with 4 producers both figures are shown without a
      // verdict.
      report.Line(Text("| slot area: latency p99 at %lld pkt/s, %s, no worse than baseline's | %u | "
                       "%.1f µs (baseline %.1f µs) | %s |",
                       low_rate, Producers(producers), payload, p99 / 1e3, base_p99 / 1e3,
                       producers == 1 ? Met(p99 <= base_p99) : "(reported)"));
    }
  }
}

// Formats like printf into a std::string. Arguments must be plain C values, so strings are passed
// through c_str(). Anything beyond 1023 bytes is cut off, which would cost a long table row its
// closing bar; the longest headings go to Line directly.
std::string Text(const char* format, ...) {
  char buffer[1024];
  va_list list;
  va_start(list, format);
  std::vsnprintf(buffer, sizeof buffer, format, list);
  va_end(list);
  return buffer;
}
