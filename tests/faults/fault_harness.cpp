// The shared part of the fault tests on Linux; see fault_harness.h.
#include "faults/fault_harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <sstream>
#include <thread>

#include "platform/platform.h"
#include "slot_area/slot_area.h"

namespace {

// Runs the child processes of each fault test and gathers what the tests judge: files, pipe fill
// levels and tshark's reading of captures. BeginFaultTest must come first, since it sets the work
// directory and the list of node paths that EndFaultTest later compares against. Spawn starts the
// children the wrappers and TsharkRead ask for and keeps them in one shared list, with their
// output under the work directory. EndFaultTest kills them before it removes pipes, locks, lanes
// and files, so no live relay loses its pipe. This state is global and unguarded, so one test runs
// at a time.
std::string work_dir;
// A deque, because push_back leaves earlier elements where they are: the pointers Spawn hands out
// stay valid while more children start. A vector could move them.
std::deque<Child> children;
std::vector<std::string> node_paths_before;  // the node pipes and locks that were there

std::vector<std::string> NodePathsPresent() {
  std::vector<std::string> present;
  for (int node = 0; node < 256; ++node) {
    for (const std::string& path : {PipePath(node), PipePath(node) + ".lock"}) {
      struct stat status;
      // lstat looks at the path itself, so even a link that leads nowhere counts as present.
      if (lstat(path.c_str(), &status) == 0) present.push_back(path);
    }
  }
  return present;
}

// The relays this test started made their pipes and locks; once they are
// dead, those that were not there before go, if they are still ours.
void RemoveNodePathsMadeSince(const std::vector<std::string>& before) {
  for (const std::string& path : NodePathsPresent()) {
    if (std::find(before.begin(), before.end(), path) != before.end()) continue;
    struct stat status;
    // Looks again, as the path may have gone since the listing. lstat gives the owner and type of
    // a link itself, so a link matches neither type below and stays.
    if (lstat(path.c_str(), &status) != 0 || status.st_uid != geteuid()) continue;
    if (S_ISFIFO(status.st_mode) || S_ISREG(status.st_mode)) unlink(path.c_str());
  }
}

// Removes a directory tree that this test made; no links are followed.
void RemoveTree(const std::string& path) {
  if (path.empty()) return;
  const std::string command = "rm -rf -- '" + path + "'";
  if (std::system(command.c_str()) != 0)
    std::fprintf(stderr, "could not remove %s\n", path.c_str());
}

// Packets left for a node no relay serves would wait for the next relay of
// that node: the area, where there is one of ours, goes back to all free
// before and after each test, and the lanes go.
void FreeTheArea() {
  // And the lanes: a relay takes over the lane its node's last relay left,
  // records and all.
  for (int node = 0; node < 256; ++node) {
    char name[64];
    std::snprintf(name, sizeof name, "/dev/shm/BRELLOWIN_LANE_%d", node);
    struct stat lane;
    // A lane of another user is left in place.
    if (stat(name, &lane) == 0 && lane.st_uid == geteuid()) unlink(name);
  }
  struct stat status;
  const std::string path = std::string("/dev/shm/") + kSlotAreaName;
  // An area of any other size is left alone, because FreeEverySlot is handed it as a whole
  // SlotArea.
  if (stat(path.c_str(), &status) != 0 || status.st_uid != geteuid() ||
      status.st_size != off_t(sizeof(SlotArea))) {
    return;
  }
  MutexHandle mutex = OsOpenMutex(kSharedMutexName);
  SlotArea* area = OpenSlotArea();
  if (mutex != nullptr && area != nullptr) {
    // Producers fill slots under this same mutex, so holding it keeps the freeing from cutting
    // into a fill.
    OsLockMutex(mutex);
    FreeEverySlot(area);
    OsUnlockMutex(mutex);
  }
  OsCloseSection(area, uint32_t(sizeof(SlotArea)));
  OsCloseMutex(mutex);
}

}  // namespace

void BeginFaultTest() {
  const char* base = std::getenv("TMPDIR");
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                        "/brellowin-faults-" + test->name() + "-XXXXXX";
  // mkdtemp writes the final name over the six X characters, so it needs a writable buffer ending
  // in a zero byte.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  // ASSERT_NE returns from the function on failure, which gtest allows only where the return type
  // is void.
  ASSERT_NE(mkdtemp(buffer.data()), nullptr) << std::strerror(errno);
  work_dir = buffer.data();
  // Taken before the test can start a relay; a pipe made earlier than this is never removed at the
  // end.
  node_paths_before = NodePathsPresent();
  // What another test left in the area (a tool's parked slots, a hostile
  // fill's slots for any node) would reach this test's relays: a relay's
  // start keeps every whole packet that waits.
  FreeTheArea();
  // The children run as nobody in some cases and write here.
  chmod(work_dir.c_str(), 0777);
}

void EndFaultTest() {
  KillAll();
  // Pointers from Spawn are dead from here on.
  children.clear();
  RemoveNodePathsMadeSince(node_paths_before);
  FreeTheArea();
  if (::testing::Test::HasFailure()) {
    std::printf("kept for inspection: %s\n", work_dir.c_str());
  } else {
    RemoveTree(work_dir);
  }
  work_dir.clear();
}

const std::string& WorkDir() { return work_dir; }

std::string WorkPath(const std::string& name) { return work_dir + "/" + name; }

// The name picks the output file, so two children of one test need different names. Returns
// nullptr when the start fails, and then no entry is kept.
Child* Spawn(const std::string& name, const std::vector<std::string>& argv,
             const SpawnOptions& options) {
  std::vector<std::string> full;
  if (options.as_nobody) {
    // The closing "--" ends setpriv's own options, so flags of the child such as --seed reach the
    // child.
    full = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
  }
  full.insert(full.end(), argv.begin(), argv.end());
  ChildOptions files;
  files.output_path = WorkPath(name + ".out");
  files.error_path = options.stderr_path;
  Child child;
  child.name = name;
  if (!StartChild(&child, full, files)) return nullptr;
  children.push_back(child);
  // Points at the copy in the list, not at the local Child.
  return &children.back();
}

std::string RelayProgram() { return FAULT_RELAY; }
std::string ProducerProgram() { return FAULT_PRODUCER; }
std::string ClientProgram() { return FAULT_CLIENT; }

// UnreadBytes recognises the pipe by the text "Brellowin" in this path, so the two must change
// together.
std::string PipePath(int node) { return "/tmp/Brellowin" + std::to_string(node); }

// Calls the overload that takes a path, not itself.
std::string WaitingLine(int node) { return WaitingLine(PipePath(node)); }

// Does not wait for the relay to open its pipe; a caller that needs that must wait for it.
Child* StartRelay(const std::string& name, int node, const SpawnOptions& options) {
  return Spawn(name, {RelayProgram(), std::to_string(node)}, options);
}

Child* StartClient(const std::string& name, int node, const std::string& output,
                   unsigned long long bytes, uint64_t seed, double seconds, unsigned chunk_max) {
  // The FIFO and the output come first because fault_client reads flags only from its third
  // argument on.
  std::vector<std::string> argv = {ClientProgram(),
                                   PipePath(node),
                                   output,
                                   "--seed",
                                   std::to_string(seed),
                                   "--seconds",
                                   std::to_string(seconds),
                                   "--chunk-max",
                                   std::to_string(chunk_max)};
  // Left out for 0, as the client's own default limit of 0 means no limit.
  if (bytes != 0) {
    argv.push_back("--bytes");
    argv.push_back(std::to_string(bytes));
  }
  return Spawn(name, argv);
}

// Found by its link, which names the pipe's path.
long UnreadBytes(pid_t client) {
  const std::string fd_dir = "/proc/" + std::to_string(client) + "/fd";
  DIR* dir = opendir(fd_dir.c_str());
  if (dir == nullptr) return -1;
  long unread = -1;
  while (dirent* entry = readdir(dir)) {
    const std::string path = fd_dir + "/" + entry->d_name;
    char target[256] = {0};
    // "." and ".." are no links, so readlink fails on them and they are skipped. It adds no zero
    // byte; the zeroed array and the spare last byte end the string.
    if (readlink(path.c_str(), target, sizeof target - 1) <= 0) continue;
    // The match is case-sensitive, so the "brellowin-faults-" in the work directory's name does
    // not count as the pipe.
    if (std::strstr(target, "Brellowin") == nullptr) continue;
    // Opening the link opens the same pipe anew. O_NONBLOCK keeps the open from waiting when no
    // writer is there.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) break;
    int count = 0;
    // FIONREAD counts the waiting bytes without taking any.
    if (ioctl(fd, FIONREAD, &count) == 0) unread = count;
    // Closed at once: while this second reader is open, a writer would get no broken pipe even if
    // the client had died.
    close(fd);
    break;
  }
  closedir(dir);
  return unread;
}

long SettledUnreadBytes(pid_t client) {
  long last = UnreadBytes(client);
  // Two equal looks in a row settle it, within about 2 seconds. Two failed looks are equal too, at
  // -1, so the value must also be at least 0.
  for (int i = 0; i < 100; ++i) {
    SleepMs(20);
    const long now = UnreadBytes(client);
    if (now == last && now >= 0) return now;
    last = now;
  }
  return -1;
}

size_t SettledFileSize(const std::string& path, int interval_ms, int max_looks) {
  size_t size = ReadFile(path).size();
  for (int stable = 0, look = 0; stable < 5 && look < max_looks; ++look) {
    SleepMs(interval_ms);
    const size_t now = ReadFile(path).size();
    // Any change starts the count again: sizes 100, 100, 150 leave it at 0, and five more looks at
    // 150 are needed. Running out of looks returns the last size with no sign that it was still
    // changing.
    stable = now == size ? stable + 1 : 0;
    size = now;
  }
  return size;
}

// ---- tshark -------------------------------------------------------------------

std::vector<TsharkReport> TsharkRead(const std::vector<std::string>& paths) {
  std::vector<TsharkReport> reports;
  // hardware_concurrency may return 0 when unknown, so at least two run at a time.
  const size_t parallel =
      std::thread::hardware_concurrency() > 2 ? std::thread::hardware_concurrency() : 2;
  std::vector<Child*> running;
  std::vector<size_t> running_index;
  size_t next = 0;
  // Sized ahead so that each report is stored by its path's index and the result keeps the order
  // of `paths`.
  reports.resize(paths.size());
  // Waits for the k-th running tshark, fills its report and drops it from both lists, which must
  // stay in step.
  auto finish = [&](size_t k) {
    Child* child = running[k];
    const size_t index = running_index[k];
    if (!WaitExit(child, 120000)) Kill(child);
    TsharkReport& report = reports[index];
    report.path = paths[index];
    report.status = ExitStatus(child);
    report.packets = 0;
    report.bad_checksums = 0;
    std::istringstream lines(Output(child));
    std::string line;
    while (std::getline(lines, line)) {
      if (line.empty()) continue;
      // Counted before the length test below, so overlong packets still count as listed.
      ++report.packets;
      std::istringstream fields(line);
      std::string field;
      std::getline(fields, field, '\t');  // frame number
      std::getline(fields, field, '\t');
      // A packet longer than an IPv4 length field can say carries the low
      // 16 bits there, so tshark sees a shorter packet and its checksums
      // fail; only the harness's own decoding judges those.
      if (std::strtoul(field.c_str(), nullptr, 10) > 65535) continue;
      // The IPv4, UDP and TCP statuses remain. "7, 1514, 1, empty, 0" between tabs is frame 7 with
      // a good IPv4 checksum and a bad TCP one, adding 1; an absent protocol leaves an empty
      // field, which adds nothing.
      while (std::getline(fields, field, '\t')) {
        if (field == "0") ++report.bad_checksums;  // 0: bad, 1: good, 2: not checked
      }
    }
    // Must name the same file as stderr_path below: both come to "tshark-0.out.err" for the first
    // path.
    std::istringstream errors(ReadFile(child->output_path + ".err"));
    while (std::getline(errors, line)) {
      if (line.empty() || line.find("Running as user \"root\"") != std::string::npos) continue;
      report.errors += line + "\n";
    }
    running.erase(running.begin() + long(k));
    running_index.erase(running_index.begin() + long(k));
  };
  while (next < paths.size() || !running.empty()) {
    while (next < paths.size() && running.size() < parallel) {
      SpawnOptions options;
      const std::string name = "tshark-" + std::to_string(next);
      options.stderr_path = WorkPath(name + ".out.err");
      // The three preferences turn checksum checking on; a status of 2, not checked, would pass
      // uncounted.
      running.push_back(Spawn(name,
                              {"/usr/bin/tshark",
                               "-n",
                               "-r",
                               paths[next],
                               "-o",
                               "ip.check_checksum:TRUE",
                               "-o",
                               "udp.check_checksum:TRUE",
                               "-o",
                               "tcp.check_checksum:TRUE",
                               "-T",
                               "fields",
                               "-e",
                               "frame.number",
                               "-e",
                               "frame.len",
                               "-e",
                               "ip.checksum.status",
                               "-e",
                               "udp.checksum.status",
                               "-e",
                               "tcp.checksum.status"},
                              options));
      running_index.push_back(next);
      ++next;
    }
    // Waits for the oldest one, while the others keep running; its place is then filled by the
    // next path.
    finish(0);
  }
  return reports;
}

bool TsharkAgrees(const TsharkReport& report, const Capture& capture, std::string* why) {
  std::ostringstream error;
  error << "tshark on " << report.path << " (status " << report.status << ", " << report.packets
        << " packets listed, " << capture.records.size() << " whole records): ";
  // Compared as a whole with the collected errors, so the closing newline that TsharkRead adds to
  // each line belongs here.
  const std::string cut_short = "tshark: The file \"" + report.path +
                                "\" appears to have been cut short in the middle of a packet.\n";
  if (capture.cut_bytes == 0 && (report.status != 0 || !report.errors.empty())) {
    *why = error.str() + report.errors;
    return false;
  }
  // A cut capture must fail in just this way: with 5 whole records and 12 cut bytes, tshark has to
  // exit with 2, give this one complaint and still list 5 packets.
  if (capture.cut_bytes != 0 && (report.status != 2 || report.errors != cut_short)) {
    *why = error.str() + "not exactly the cut-short report: " + report.errors;
    return false;
  }
  if (report.packets != long(capture.records.size())) {
    *why = error.str() + "not every record listed";
    return false;
  }
  if (report.bad_checksums != 0) {
    *why = error.str() + std::to_string(report.bad_checksums) + " checksums wrong";
    return false;
  }
  return true;
}

void PrintFigures(const std::string& fault_case, long long tried, long long sent,
                  long long delivered, long long lost, long long duplicated,
                  const std::string& note) {
  std::printf(
      "FIGURES | %s | tried %lld | sent %lld | delivered %lld | lost %lld | "
      "duplicated %lld | %s\n",
      fault_case.c_str(), tried, sent, delivered, lost, duplicated, note.c_str());
  // Flushed so that the line is in the log even if the test program dies afterwards.
  std::fflush(stdout);
}
