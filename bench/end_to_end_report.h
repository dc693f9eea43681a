// The report of bench-e2e: the tables that bench/RESULTS.md shows, built from
// the runs in `results` (end_to_end_runs.h).
#pragma once

#include <string>

#include "bench/end_to_end_runs.h"

struct Report {
  std::string text;
  void Line(const std::string& line) { text += line + "\n"; }
};

// printf-style formatting into a string (up to 1 KiB).
std::string Text(const char* format, ...);

void ThroughputTable(Report& report);
// This build's relay against the baseline's, run by run.
void BaselineTable(Report& report);
// Latency at `rate` packets/s in all (0: saturating).
void LatencyTable(Report& report, long long rate);
void TargetTable(Report& report, long long low_rate);
