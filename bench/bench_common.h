// Shared by the benchmark programs: the stamp every load generator writes at
// the front of each payload, so that a client can check it got every packet
// in order and tell how long the packet took, and a few small helpers.
#pragma once

#include <time.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

// At the front of every benchmark payload (host order). Payloads are at
// least sizeof(BenchStamp) bytes long.
struct BenchStamp {
  uint32_t magic;     // kBenchStampMagic
  uint32_t source;    // which producer (or writer, or sender) sent it
  uint64_t sequence;  // 0, 1, 2, ... per source
  uint64_t sent_ns;   // CLOCK_MONOTONIC just before the packet was handed on
};
static_assert(sizeof(BenchStamp) == 24, "BenchStamp");

constexpr uint32_t kBenchStampMagic = 0xB5E11017u;
constexpr int kBenchMaxSources = 64;

// The addressing every benchmark packet carries: 10.24.0.1:40001 -> 10.24.0.2:40002, UDP.
constexpr uint32_t kBenchSrcAddr = 0x0A180001u;
constexpr uint32_t kBenchDstAddr = 0x0A180002u;
constexpr uint16_t kBenchSrcPort = 40001;
constexpr uint16_t kBenchDstPort = 40002;

inline uint64_t ClockNs(clockid_t clock) {
  struct timespec now;
  clock_gettime(clock, &now);
  return uint64_t(now.tv_sec) * 1000000000u + uint64_t(now.tv_nsec);
}

inline uint64_t MonotonicNs() { return ClockNs(CLOCK_MONOTONIC); }

// The CPU time this process has used, in ns.
inline uint64_t ProcessCpuNs() { return ClockNs(CLOCK_PROCESS_CPUTIME_ID); }

// Sleeps until the CLOCK_MONOTONIC instant `deadline_ns`.
inline void SleepUntilNs(uint64_t deadline_ns) {
  struct timespec at;
  at.tv_sec = time_t(deadline_ns / 1000000000u);
  at.tv_nsec = long(deadline_ns % 1000000000u);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) != 0) {
  }
}

// A payload of `length` bytes: a fixed pattern that the stamp overwrites.
inline void FillPattern(uint8_t* payload, uint32_t length) {
  for (uint32_t i = 0; i < length; ++i) payload[i] = uint8_t(i * 7 + 3);
}

// The stamp of a packet handed on at `sent_ns` (the packets of one call or
// write share the clock read taken just before it).
inline void WriteStamp(uint8_t* payload, uint32_t source, uint64_t sequence,
                       uint64_t sent_ns = MonotonicNs()) {
  BenchStamp stamp;
  stamp.magic = kBenchStampMagic;
  stamp.source = source;
  stamp.sequence = sequence;
  stamp.sent_ns = sent_ns;
  std::memcpy(payload, &stamp, sizeof stamp);
}

// "--name value" options: the value after `name`, or `fallback`.
inline const char* OptionText(int argc, char** argv, const char* name, const char* fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
  }
  return fallback;
}

inline long long OptionNumber(int argc, char** argv, const char* name, long long fallback) {
  const char* text = OptionText(argc, argv, name, nullptr);
  return text == nullptr ? fallback : std::strtoll(text, nullptr, 10);
}

// A "--name" option without a value.
inline bool OptionFlag(int argc, char** argv, const char* name) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return true;
  }
  return false;
}
