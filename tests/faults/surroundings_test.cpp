// Hostile surroundings: what lies at the pipe's path or its lock's path (a
// link, a file, a directory, another user's FIFO, a FIFO others may open),
// a shared section of the wrong size, objects of another user. The relay
// refuses with its one line and exit status 1, before it empties the slot
// area, and follows or changes nothing it found. Named objects that another
// user made first, open to everyone or not, are refused by the relay, the
// injector, the producer library and the extcap alike, and one made in place
// of a removed one under a running relay ends it.
//
// The cases make objects of another user and run the relay as nobody, so
// they need root (CI runs as root; as anyone else they are skipped). Each
// runs in a mount namespace of its own with fresh /tmp and /dev/shm, so the
// machine's real pipes and slot area are never touched. The same namespace
// gives the objects' modes under a hostile umask and a /dev/shm too small
// for the slot area.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sched.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "faults/fault_harness.h"
#include "platform/platform.h"
#include "producer/brellowin_producer.h"
#include "slot_area/slot_area.h"

namespace {

constexpr int kNode = 215;
constexpr uid_t kNobody = 65534;
const std::string kPipe = PipePath(kNode);
const std::string kLock = PipePath(kNode) + ".lock";
const std::string kShm = "/dev/shm/";
const std::string kMutexFile = kShm + kSharedMutexName;
constexpr char kEventName[] = "IPNET_215_MONITORING_SIGNAL_EVENT";
const std::string kEventFile = kShm + "sem." + kEventName;
const std::string kSectionFile = kShm + kSlotAreaName;

// The directory right below /tmp on the way to `path`, or "" when `path`
// does not lie under /tmp.
std::string TopDirectoryUnderTmp(const std::string& path) {
  if (path.compare(0, 5, "/tmp/") != 0) return "";
  const size_t end = path.find('/', 5);
  return end == std::string::npos ? "" : path.substr(0, end);
}

// A fresh /tmp. A build that lies under /tmp (a checkout there) must stay
// visible at its own path, for the programs under test: its top directory is
// bound into the fresh /tmp from the old one.
bool MountFreshTmp() {
  char program[PATH_MAX];
  if (realpath("/proc/self/exe", program) == nullptr) return false;
  const std::string keep = TopDirectoryUnderTmp(program);
  const int old_tmp = keep.empty() ? -1 : open("/tmp", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (!keep.empty() && old_tmp < 0) return false;
  bool mounted = mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") == 0;
  if (mounted && !keep.empty()) {
    const std::string from = "/proc/self/fd/" + std::to_string(old_tmp) + keep.substr(4);
    mounted = mkdir(keep.c_str(), 0755) == 0 &&
              mount(from.c_str(), keep.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0;
  }
  if (old_tmp >= 0) close(old_tmp);
  return mounted;
}

class Surroundings : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: makes objects of another user";
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 || !MountFreshTmp() ||
        mount("tmpfs", "/dev/shm", "tmpfs", 0, "mode=1777") != 0) {
      GTEST_SKIP() << "no private mount namespace: " << std::strerror(errno);
    }
    BeginFaultTest();
  }
  void TearDown() override {
    if (!WorkDir().empty()) EndFaultTest();
  }
};

// What a path is, as far as anyone could tell: kind, owner, mode, size,
// inode, time of change, and a link's target or a file's content.
std::string Describe(const std::string& path) {
  struct stat status;
  if (lstat(path.c_str(), &status) != 0) return "absent";
  std::ostringstream text;
  text << "mode " << std::oct << status.st_mode << std::dec << " uid " << status.st_uid << " gid "
       << status.st_gid << " size " << status.st_size << " inode " << status.st_ino << " changed "
       << status.st_ctim.tv_sec << "." << status.st_ctim.tv_nsec;
  if (S_ISLNK(status.st_mode)) {
    char target[4096] = {0};
    if (readlink(path.c_str(), target, sizeof target - 1) > 0) text << " -> " << target;
  } else if (S_ISREG(status.st_mode) && status.st_size < 100000) {
    text << " content " << ReadFile(path);
  }
  return text.str();
}

void Check(bool done, const std::string& what) {
  ASSERT_TRUE(done) << what << ": " << std::strerror(errno);
}

void MakeFile(const std::string& path, mode_t mode, uid_t owner, const std::string& content) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode);
  Check(fd >= 0, "create " + path);
  Check(write(fd, content.data(), content.size()) == ssize_t(content.size()), "write " + path);
  close(fd);
  Check(fchmodat(AT_FDCWD, path.c_str(), mode, 0) == 0, "chmod " + path);
  Check(lchown(path.c_str(), owner, owner) == 0, "chown " + path);
}

void MakeFifo(const std::string& path, mode_t mode, uid_t owner) {
  Check(mkfifo(path.c_str(), mode) == 0, "mkfifo " + path);
  Check(chmod(path.c_str(), mode) == 0, "chmod " + path);
  Check(lchown(path.c_str(), owner, owner) == 0, "chown " + path);
}

void MakeLink(const std::string& path, const std::string& target) {
  Check(symlink(target.c_str(), path.c_str()) == 0, "symlink " + path);
}

// The section, of `size` bytes. When it has the right size, slot 7 is left
// holding a packet for another node with a capacity no reset leaves: the
// relay must refuse before it empties the area.
void MakeSection(uint32_t size, mode_t mode, uid_t owner) {
  const int fd = open(kSectionFile.c_str(), O_RDWR | O_CREAT | O_EXCL, mode);
  Check(fd >= 0, "create the section");
  Check(ftruncate(fd, off_t(size)) == 0, "size the section");
  if (size == sizeof(SlotArea)) {
    void* view = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    Check(view != MAP_FAILED, "map the section");
    SlotArea* area = static_cast<SlotArea*>(view);
    for (PacketSlot& slot : area->slots) slot.empty = 1;
    area->slots[7].empty = 0;
    area->slots[7].header.node = 42;
    area->slots[7].ring.capacity = 1234;
    munmap(view, size);
  }
  close(fd);
  Check(chmod(kSectionFile.c_str(), mode) == 0, "chmod the section");
  Check(chown(kSectionFile.c_str(), owner, owner) == 0, "chown the section");
}

// Slot 7 as MakeSection left it.
bool AreaUntouched() {
  const int fd = open(kSectionFile.c_str(), O_RDONLY);
  if (fd < 0) return false;
  void* view = mmap(nullptr, sizeof(SlotArea), PROT_READ, MAP_SHARED, fd, 0);
  close(fd);
  if (view == MAP_FAILED) return false;
  const PacketSlot& slot = static_cast<const SlotArea*>(view)->slots[7];
  const bool untouched = slot.empty == 0 && slot.header.node == 42 && slot.ring.capacity == 1234;
  munmap(view, sizeof(SlotArea));
  return untouched;
}

// The node's event of `owner` with `mode`, made under another name first and
// then moved to the event's, so that it takes the place of one there at once.
void MakeEvent(mode_t mode, uid_t owner) {
  const char kMaking[] = "/brellowin-surroundings-event";
  const std::string making = kShm + "sem." + (kMaking + 1);
  sem_t* semaphore = sem_open(kMaking, O_CREAT | O_EXCL, 0600, 0);
  Check(semaphore != SEM_FAILED, "create the event");
  sem_close(semaphore);
  Check(chmod(making.c_str(), mode) == 0, "chmod the event");
  Check(chown(making.c_str(), owner, owner) == 0, "chown the event");
  Check(rename(making.c_str(), kEventFile.c_str()) == 0, "move the event into place");
}

// The mutex and the event as a relay of `owner` would have made them.
void MakeObjects(uid_t owner, bool mutex, bool event) {
  if (mutex) MakeFile(kMutexFile, 0600, owner, "");
  if (event) MakeEvent(0600, owner);
}

// A lock that the mutex's maker holds all along; -1 when none.
int held_mutex = -1;

// Another user's object where the relays' objects go, as a user who started
// first leaves it: open to everyone (0666) or to root alone (0600), the
// mutex held too.
struct Squat {
  const char* kind;  // as the relay names it
  const char* name;
  std::string file;
  mode_t mode;
  bool held;
};

std::vector<Squat> Squats() {
  const std::string area = kSectionFile, mutex = kMutexFile, event = kEventFile;
  return {
      {"shared memory section", kSlotAreaName, area, 0666, false},
      {"shared memory section", kSlotAreaName, area, 0600, false},
      {"mutex", kSharedMutexName, mutex, 0666, false},
      {"mutex", kSharedMutexName, mutex, 0600, false},
      {"mutex", kSharedMutexName, mutex, 0666, true},
      {"event", kEventName, event, 0666, false},
      {"event", kEventName, event, 0600, false},
  };
}

std::string Named(const Squat& squat) {
  std::ostringstream name;
  name << "nobody's " << squat.kind << " of mode 0" << std::oct << squat.mode
       << (squat.held ? ", held" : "");
  return name.str();
}

void MakeSquat(const Squat& squat) {
  if (squat.file == kSectionFile) {
    MakeSection(sizeof(SlotArea), squat.mode, kNobody);
  } else if (squat.file == kMutexFile) {
    MakeFile(kMutexFile, squat.mode, kNobody, "");
  } else {
    MakeEvent(squat.mode, kNobody);
  }
  if (squat.held) {
    held_mutex = open(kMutexFile.c_str(), O_RDONLY | O_CLOEXEC);
    Check(held_mutex >= 0 && flock(held_mutex, LOCK_EX) == 0, "hold the mutex");
  }
}

// How the platform layer describes an object it refused.
std::string Refusal(const std::string& file, const std::string& owner, mode_t mode) {
  std::ostringstream text;
  text << file << " is owned by " << owner << ", mode 0" << std::oct << mode;
  return text.str();
}

const char kNobodyOwner[] = "uid 65534 (nobody)";
const char kRootOwner[] = "uid 0 (root)";

std::string RelayRefusal(const std::string& kind, const std::string& name,
                         const std::string& refusal) {
  return "Refused the " + kind + " " + name + ": " + refusal +
         ". A relay takes only objects of its own user that nobody else may open, so the relays "
         "of one machine serve one user at a time: end that user's relays and producers, "
         "remove the object and start again.";
}

struct SurroundingsRow {
  std::string what;
  bool as_nobody;
  std::function<void()> set_up;
  std::vector<std::string> watched;  // paths that must stay exactly as they were
  // The relay's one line; one that ends in "[err: " goes on with the code.
  std::string line;
  bool area_made;  // MakeSection(right size) ran: check it was not reset
};

const char kPipeError[] = "Error creating pipe! [err: ";
const char kSectionError[] =
    "Cannot open the shared memory section BRELLOWINMONITORING of 65596000 bytes in /dev/shm "
    "[err: ";

std::vector<SurroundingsRow> Rows() {
  const uid_t root = 0;
  auto area = [](uid_t owner) { return [owner] { MakeSection(sizeof(SlotArea), 0600, owner); }; };
  auto with_area = [](uid_t owner, std::function<void()> more) {
    return [owner, more] {
      MakeSection(sizeof(SlotArea), 0600, owner);
      more();
    };
  };
  std::vector<SurroundingsRow> rows = {
      {"pipe path: a link to a file",
       false,
       with_area(root,
                 [] {
                   MakeFile("/tmp/target", 0644, 0, "not a pipe\n");
                   MakeLink(kPipe, "/tmp/target");
                 }),
       {kPipe, "/tmp/target"},
       kPipeError,
       true},
      {"pipe path: a link to nowhere",
       false,
       with_area(root, [] { MakeLink(kPipe, "/tmp/nowhere"); }),
       {kPipe, "/tmp/nowhere"},
       kPipeError,
       true},
      {"pipe path: a link to a FIFO of the relay's user",
       false,
       with_area(root,
                 [] {
                   MakeFifo("/tmp/fifo", 0600, 0);
                   MakeLink(kPipe, "/tmp/fifo");
                 }),
       {kPipe, "/tmp/fifo"},
       kPipeError,
       true},
      {"pipe path: a regular file",
       false,
       with_area(root, [] { MakeFile(kPipe, 0600, 0, "a file\n"); }),
       {kPipe},
       kPipeError,
       true},
      {"pipe path: a directory",
       false,
       with_area(root, [] { Check(mkdir(kPipe.c_str(), 0700) == 0, "mkdir"); }),
       {kPipe},
       kPipeError,
       true},
      {"pipe path: another user's FIFO (relay as root)",
       false,
       with_area(root, [] { MakeFifo(kPipe, 0600, kNobody); }),
       {kPipe},
       kPipeError,
       true},
      {"pipe path: another user's FIFO (relay as nobody)",
       true,
       with_area(kNobody, [] { MakeFifo(kPipe, 0600, 0); }),
       {kPipe},
       kPipeError,
       true},
      {"lock path: a link to a file",
       false,
       with_area(root,
                 [] {
                   MakeFile("/tmp/target", 0644, 0, "not a lock\n");
                   MakeLink(kLock, "/tmp/target");
                 }),
       {kLock, "/tmp/target", kPipe},
       kPipeError,
       true},
      {"lock path: a FIFO",
       false,
       with_area(root, [] { MakeFifo(kLock, 0600, 0); }),
       {kLock, kPipe},
       kPipeError,
       true},
      {"lock path: another user's file",
       false,
       with_area(root, [] { MakeFile(kLock, 0600, kNobody, ""); }),
       {kLock, kPipe},
       kPipeError,
       true},
      {"lock path: a directory",
       false,
       with_area(root, [] { Check(mkdir(kLock.c_str(), 0700) == 0, "mkdir"); }),
       {kLock, kPipe},
       kPipeError,
       true},
      {"section of 4096 bytes",
       false,
       [] { MakeSection(4096, 0600, 0); },
       {kSectionFile, kPipe},
       kSectionError,
       false},
      {"section one byte too large",
       false,
       [] { MakeSection(sizeof(SlotArea) + 1, 0600, 0); },
       {kSectionFile, kPipe},
       kSectionError,
       false},
      {"section one byte too small",
       false,
       [] { MakeSection(sizeof(SlotArea) - 1, 0600, 0); },
       {kSectionFile, kPipe},
       kSectionError,
       false},
      // Root's objects, which the system itself denies nobody.
      {"mutex of another user",
       true,
       [] { MakeObjects(0, true, false); },
       {kMutexFile, kPipe},
       RelayRefusal("mutex", kSharedMutexName, Refusal(kMutexFile, kRootOwner, 0600)),
       false},
      {"event of another user",
       true,
       [] {
         MakeObjects(kNobody, true, false);
         MakeObjects(0, false, true);
       },
       {kMutexFile, kEventFile, kPipe},
       RelayRefusal("event", kEventName, Refusal(kEventFile, kRootOwner, 0600)),
       false},
      {"section of another user",
       true,
       [area] {
         MakeObjects(kNobody, true, true);
         area(0)();
       },
       {kMutexFile, kEventFile, kSectionFile, kPipe},
       RelayRefusal("shared memory section", kSlotAreaName,
                    Refusal(kSectionFile, kRootOwner, 0600)),
       true},
  };
  // Nobody's objects, which root could use: refused all the same.
  for (const Squat& squat : Squats()) {
    rows.push_back({Named(squat) + " (relay as root)",
                    false,
                    [squat] { MakeSquat(squat); },
                    {squat.file, kPipe},
                    RelayRefusal(squat.kind, squat.name,
                                 Refusal(squat.file, kNobodyOwner, squat.mode)),
                    squat.file == kSectionFile});
  }
  // A FIFO of the relay's user that its group or others may open.
  for (mode_t mode : {0660, 0640, 0620, 0606, 0604, 0602, 0666, 0610, 0601}) {
    std::ostringstream name;
    name << "pipe path: a FIFO of mode " << std::oct << mode;
    rows.push_back({name.str(),
                    false,
                    with_area(root, [mode] { MakeFifo(kPipe, mode, 0); }),
                    {kPipe},
                    kPipeError,
                    true});
  }
  return rows;
}

// "<prefix><digits>]" and nothing else.
bool IsErrorLine(const std::string& line, const std::string& prefix) {
  if (line.compare(0, prefix.size(), prefix) != 0 || line.size() < prefix.size() + 2) return false;
  if (line.back() != ']') return false;
  for (size_t at = prefix.size(); at + 1 < line.size(); ++at) {
    if (line[at] < '0' || line[at] > '9') return false;
  }
  return true;
}

// The line a row expects, exactly or with its code.
bool SaysLine(const std::string& said, const std::string& line) {
  const std::string code_follows = "[err: ";
  const bool with_code = line.size() >= code_follows.size() &&
                         line.compare(line.size() - code_follows.size(), std::string::npos,
                                      code_follows) == 0;
  return with_code ? IsErrorLine(said, line) : said == line;
}

void Clear() {
  if (held_mutex >= 0) close(held_mutex);
  held_mutex = -1;
  for (const std::string& path : {kPipe, kLock, std::string("/tmp/target"),
                                  std::string("/tmp/fifo"), std::string("/tmp/nowhere")}) {
    rmdir(path.c_str());
    unlink(path.c_str());
  }
  Check(std::system("find /dev/shm -mindepth 1 -delete") == 0, "empty /dev/shm");
}

TEST_F(Surroundings, RelayRefusesAndChangesNothing) {
  int tried = 0, refused = 0;
  for (const SurroundingsRow& row : Rows()) {
    SCOPED_TRACE(row.what);
    Clear();
    row.set_up();
    if (::testing::Test::HasFatalFailure()) return;
    std::map<std::string, std::string> before;
    for (const std::string& path : row.watched) before[path] = Describe(path);

    SpawnOptions options;
    options.as_nobody = row.as_nobody;
    Child* relay = StartRelay("relay-" + std::to_string(tried), kNode, options);
    ++tried;
    const bool ended = WaitExit(relay, 10000);
    EXPECT_TRUE(ended) << "the relay did not refuse: " << Output(relay);
    if (!ended) {
      Kill(relay);
      continue;
    }
    EXPECT_EQ(ExitStatus(relay), 1) << Output(relay);
    const std::vector<std::string> lines = OutputLines(relay);
    const bool one_line = !lines.empty() && SaysLine(lines.back(), row.line);
    EXPECT_TRUE(one_line) << "expected \"" << row.line << "\", got:\n" << Output(relay);
    // Only "Pipe created!" never came: a refused pipe is reported, not announced.
    for (const std::string& line : lines) {
      EXPECT_EQ(line.find(kWaitingPrefix), std::string::npos) << line;
      EXPECT_EQ(line.find("Pipe created"), std::string::npos) << line;
    }
    const std::string text = Output(relay);
    EXPECT_EQ(text.substr(text.size() >= 2 ? text.size() - 2 : 0), "\n\r") << text;
    for (const std::string& path : row.watched) {
      EXPECT_EQ(Describe(path), before[path]) << path << " changed";
    }
    if (row.area_made) {
      EXPECT_TRUE(AreaUntouched()) << "the relay emptied the slot area first";
    }
    if (ExitStatus(relay) == 1 && one_line) ++refused;
  }

  PrintFigures("hostile surroundings", tried, tried, refused, tried - refused, 0,
               "refused with its line and status 1, nothing it found changed");
}

// It ended by itself with exit status 1, having said `line` once (with
// other lines perhaps, such as the injector's summary).
bool RefusedWith(Child* child, const std::string& line) {
  if (!WaitExit(child, 20000)) {
    Kill(child);
    return false;
  }
  const std::vector<std::string> lines = OutputLines(child);
  return ExitStatus(child) == 1 && std::count(lines.begin(), lines.end(), line) == 1;
}

// Beside the relay, the producers and the capture clients of the user who
// came second refuse another user's objects too, at once: the library (in
// this test's own process) and the injector name the object, the extcap
// says why no relay of this user can run, waiting for one or not.
TEST_F(Surroundings, ProducersAndCapturesRefuseAnotherUsersObjects) {
  int tried = 0, refused = 0;
  for (const Squat& squat : Squats()) {
    SCOPED_TRACE(Named(squat));
    Clear();
    MakeSquat(squat);
    if (::testing::Test::HasFatalFailure()) return;
    const std::string before = Describe(squat.file);
    const std::string refusal = Refusal(squat.file, kNobodyOwner, squat.mode);
    const bool event = squat.file == kEventFile;
    const std::string number = std::to_string(tried++);

    BrellowinProducer* producer = nullptr;
    BrellowinResult result = brellowin_open(&producer);
    if (result == BRELLOWIN_OK) {
      // The node's event is opened for the node's first packet.
      const BrellowinPacket packet = {1, 2, 3, 4, BRELLOWIN_UDP, 0, nullptr, 0};
      result = brellowin_submit(producer, kNode, &packet, 0);
      brellowin_close(producer);
    }
    EXPECT_EQ(result, BRELLOWIN_OBJECTS_MISSING);
    EXPECT_STREQ(brellowin_failed_object(), squat.name);
    EXPECT_EQ(brellowin_system_error(), EPERM);
    bool all_refused = result == BRELLOWIN_OBJECTS_MISSING;

    const std::string injector_line =
        std::string("brellowin-inject: ") + (event ? "sending" : "start-up") +
        ": refused the shared object " + squat.name + ": " + refusal +
        ". Producers take only objects of their own user that nobody else may open, so the "
        "relays of one machine serve one user at a time.";
    Child* inject = Spawn("inject-" + number,
                          {FAULT_INJECT, "--node", std::to_string(kNode), "--count", "1"});
    const bool injector_refused = RefusedWith(inject, injector_line);
    EXPECT_TRUE(injector_refused) << "expected \"" << injector_line << "\", exit status 1; got "
                                  << ExitStatus(inject) << ":\n" << Output(inject);
    all_refused = all_refused && injector_refused;

    const std::string extcap_line =
        "brellowin-extcap: no relay of this user can run: " + refusal +
        ". Relays take only objects of their own user that nobody else may open, so the relays "
        "of one machine serve one user at a time.";
    std::vector<std::vector<std::string>> captures = {
        {"--extcap-interface", "brellowin" + std::to_string(kNode)},
        {"--extcap-interface", "brellowin" + std::to_string(kNode), "--wait-for-relay"}};
    // Every node's capture looks at the objects that all nodes share.
    if (!event) captures.push_back({"--extcap-interface", "brellowin-all"});
    for (size_t at = 0; at < captures.size(); ++at) {
      const std::string name = "extcap-" + number + "-" + std::to_string(at);
      // A file stands in for Wireshark's fifo: the extcap opens what is there.
      const std::string output = WorkPath(name + ".pcap");
      MakeFile(output, 0600, 0, "");
      std::vector<std::string> argv = {FAULT_EXTCAP, "--capture", "--fifo", output};
      argv.insert(argv.end(), captures[at].begin(), captures[at].end());
      Child* extcap = Spawn(name, argv);
      const bool extcap_refused = RefusedWith(extcap, extcap_line);
      EXPECT_TRUE(extcap_refused) << captures[at].back() << ": expected \"" << extcap_line
                                  << "\", exit status 1; got " << ExitStatus(extcap) << ":\n"
                                  << Output(extcap);
      all_refused = all_refused && extcap_refused;
    }
    EXPECT_EQ(Describe(squat.file), before) << "changed";
    if (all_refused) ++refused;
  }
  PrintFigures("another user's objects, to producers and captures", tried, tried, refused,
               tried - refused, 0, "library, injector and extcap refused, naming the object");
}

// An event removed under a running relay (RemoveIPC) and made anew by
// another user before the relay looks: the relay ends with the refusal, and
// a producer is refused it on its own next look.
TEST_F(Surroundings, AnotherUsersEventInPlaceOfTheRelaysEndsIt) {
  Clear();
  Child* relay = StartRelay("relay", kNode);
  ASSERT_TRUE(WaitForText(relay, WaitingLine(kNode), 20000)) << Output(relay);
  StartClient("client", kNode, WorkPath("client.pcap"), 0, 1);
  ASSERT_TRUE(WaitForText(relay, kHeaderLine, 20000)) << Output(relay);
  BrellowinProducer* producer = nullptr;
  ASSERT_EQ(brellowin_open(&producer), BRELLOWIN_OK);
  const BrellowinPacket packet = {1, 2, 3, 4, BRELLOWIN_UDP, 0, nullptr, 0};
  ASSERT_EQ(brellowin_submit(producer, kNode, &packet, 10000), BRELLOWIN_OK);

  // In one step, so that nobody makes it anew in between.
  MakeEvent(0666, kNobody);
  if (::testing::Test::HasFatalFailure()) return;
  const std::string line =
      RelayRefusal("event", kEventName, Refusal(kEventFile, kNobodyOwner, 0666));
  EXPECT_TRUE(RefusedWith(relay, line)) << "expected \"" << line << "\", exit status 1; got "
                                       << ExitStatus(relay) << ":\n" << Output(relay);
  BrellowinResult result = BRELLOWIN_OK;
  for (long long give_up = NowMs() + 20000;
       result != BRELLOWIN_OBJECTS_MISSING && NowMs() < give_up; SleepMs(20)) {
    result = brellowin_submit(producer, kNode, &packet, 0);
  }
  EXPECT_EQ(result, BRELLOWIN_OBJECTS_MISSING);
  EXPECT_STREQ(brellowin_failed_object(), kEventName);
  EXPECT_EQ(brellowin_system_error(), EPERM);
  brellowin_close(producer);
}

}  // namespace

namespace {

mode_t ModeOf(const std::string& path) {
  struct stat status;
  if (lstat(path.c_str(), &status) != 0) return mode_t(-1);
  return status.st_mode & 07777;
}

int OpenDescriptors() {
  int count = 0;
  DIR* directory = opendir("/proc/self/fd");
  if (directory == nullptr) return -1;
  while (readdir(directory) != nullptr) ++count;
  closedir(directory);
  return count;
}

// Sets the umask for the life of the object.
struct ScopedUmask {
  explicit ScopedUmask(mode_t mask) : previous(umask(mask)) {}
  ~ScopedUmask() { umask(previous); }
  mode_t previous;
};

// Under a umask that takes the owner's write bit too, every object is still
// created 0600: by the producer library (as root) and by a relay that is not
// root, which must still be able to serve its client.
TEST_F(Surroundings, ObjectsArePrivateWhateverTheUmask) {
  ScopedUmask hostile(0277);
  Clear();
  BrellowinProducer* producer = nullptr;
  ASSERT_EQ(brellowin_open(&producer), BRELLOWIN_OK);
  // As a relay leaves it; a new section holds zeros.
  SlotArea* area = static_cast<SlotArea*>(OsOpenSection(kSlotAreaName, sizeof(SlotArea)));
  ASSERT_NE(area, nullptr);
  FreeEverySlot(area);
  const BrellowinPacket packet = {1, 2, 3, 4, BRELLOWIN_UDP, 0, nullptr, 0};
  {
    // The test stands in for the node's relay, which holds this lock.
    const int lock = open(kLock.c_str(), O_RDONLY | O_CREAT, 0600);
    ASSERT_GE(lock, 0) << std::strerror(errno);
    ASSERT_EQ(flock(lock, LOCK_EX), 0);
    EXPECT_EQ(brellowin_submit(producer, kNode, &packet, 0), BRELLOWIN_OK);
    close(lock);
  }
  brellowin_close(producer);
  for (const std::string& path : {kMutexFile, kSectionFile, kEventFile}) {
    EXPECT_EQ(ModeOf(path), mode_t(0600)) << "made by the library: " << path;
  }

  Clear();
  SpawnOptions as_nobody;
  as_nobody.as_nobody = true;
  Child* relay = StartRelay("relay", kNode, as_nobody);
  ASSERT_TRUE(WaitForText(relay, WaitingLine(kNode), 10000)) << Output(relay);
  for (const std::string& path : {kMutexFile, kSectionFile, kEventFile, kPipe, kLock}) {
    EXPECT_EQ(ModeOf(path), mode_t(0600)) << "made by the relay: " << path;
  }
  Child* client = StartClient("client", kNode, WorkPath("capture"), 24, 1);
  EXPECT_TRUE(WaitForText(relay, kHeaderLine, 20000)) << Output(relay);
  EXPECT_TRUE(WaitExit(client, 20000));
  EXPECT_EQ(ReadFile(WorkPath("capture")).size(), 24u);
}

// A /dev/shm smaller than the slot area (as in a container) is found at
// once, by whoever would create the area, instead of as a SIGBUS when a
// write reaches the missing memory. The object is left empty, and the
// library keeps no descriptor of a failed open.
TEST_F(Surroundings, TooSmallSharedMemoryIsRefusedAtOnce) {
  ASSERT_EQ(mount("tmpfs", "/dev/shm", "tmpfs", 0, "mode=1777,size=32m"), 0)
      << std::strerror(errno);
  Child* relay = StartRelay("relay", kNode);
  ASSERT_TRUE(WaitExit(relay, 20000)) << Output(relay);
  EXPECT_EQ(ExitStatus(relay), 1) << Output(relay);
  const std::vector<std::string> lines = OutputLines(relay);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), std::string(kSectionError) + std::to_string(ENOSPC) + "]");
  struct stat status;
  ASSERT_EQ(stat(kSectionFile.c_str(), &status), 0);
  EXPECT_EQ(status.st_size, 0);

  const int descriptors = OpenDescriptors();
  for (int attempt = 0; attempt < 20; ++attempt) {
    BrellowinProducer* producer = nullptr;
    ASSERT_EQ(brellowin_open(&producer), BRELLOWIN_OBJECTS_MISSING);
    EXPECT_STREQ(brellowin_failed_object(), kSlotAreaName);
    EXPECT_EQ(brellowin_system_error(), ENOSPC);
  }
  EXPECT_EQ(OpenDescriptors(), descriptors) << "a failed open kept descriptors";
}

}  // namespace
