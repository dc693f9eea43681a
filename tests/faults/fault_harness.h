// What the fault tests on Linux share: child processes with their output in
// files, the relay's console, captures read byte by byte (support's capture
// checker), tshark as the independent reader, and the figures each test
// prints to its log.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "faults/fault_payload.h"
#include "support/capture_check.h"
#include "support/child_process.h"
#include "support/relay_lines.h"

// ---- Work directory and children ----------------------------------------

// Makes the test's own directory (under $TMPDIR or /tmp); removed by
// EndFaultTest when the test passed, kept and named when it failed.
void BeginFaultTest();
void EndFaultTest();
const std::string& WorkDir();

// The fixture of a fault test: its work directory around each case.
class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override { BeginFaultTest(); }
  void TearDown() override { EndFaultTest(); }
};

std::string WorkPath(const std::string& name);

struct SpawnOptions {
  bool as_nobody = false;   // through setpriv, as user and group 65534
  std::string stderr_path;  // empty: standard error goes with standard output
};

// Starts argv[0] (a path) with its output in WorkPath(name + ".out"). Every
// child is killed by EndFaultTest, and when the test program dies; the rest
// of the child's life is support/child_process.h's.
Child* Spawn(const std::string& name, const std::vector<std::string>& argv,
             const SpawnOptions& options = SpawnOptions());

// ---- The relay and the tools ------------------------------------------------

std::string RelayProgram();
std::string ProducerProgram();
std::string ClientProgram();
std::string PipePath(int node);  // /tmp/Brellowin<n>
std::string WaitingLine(int node);

Child* StartRelay(const std::string& name, int node, const SpawnOptions& options = SpawnOptions());
// A fault_client on the node's FIFO; `bytes` 0 reads until the stream ends.
// It reads chunks of 1..chunk_max bytes.
Child* StartClient(const std::string& name, int node, const std::string& output,
                   unsigned long long bytes, uint64_t seed, double seconds = 120,
                   unsigned chunk_max = 9000);

// The bytes waiting unread in the pipe that a fault_client reads, through a
// reader of our own on the same pipe, opened and closed while the client is
// stopped; -1 when it cannot be found.
long UnreadBytes(pid_t client);
// The same once the relay has stopped adding to them: with the client
// stopped and packets to send, the relay blocks on the full pipe, mid-write.
long SettledUnreadBytes(pid_t client);

// The file's size once five looks `interval_ms` apart found it unchanged,
// or after `max_looks` looks.
size_t SettledFileSize(const std::string& path, int interval_ms, int max_looks);

// ---- tshark -------------------------------------------------------------------

struct TsharkReport {
  std::string path;
  int status;
  long packets;        // frames tshark listed
  long bad_checksums;  // IPv4, TCP or UDP checksums tshark found wrong, in
                       // packets of at most 65,535 bytes
  std::string errors;  // standard error, without its warning about root
};

// Runs tshark on every file, several at a time, checksums checked.
std::vector<TsharkReport> TsharkRead(const std::vector<std::string>& paths);
// tshark read the capture from its first byte to its last whole record:
// everything listed, no checksum wrong, and no complaint but the one about
// a last record cut short, when there is one.
bool TsharkAgrees(const TsharkReport& report, const Capture& capture, std::string* why);

// ---- Figures ----------------------------------------------------------------

// One line in the test log, the same shape for every case.
void PrintFigures(const std::string& fault_case, long long tried, long long sent,
                  long long delivered, long long lost, long long duplicated,
                  const std::string& note = "");
