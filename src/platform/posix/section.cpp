// The named shared-memory section on POSIX: the POSIX shared-memory object
// "/" + name, mapped shared. Whoever finds it empty gives it its size; an
// object of any other size is refused, since touching a view beyond its end
// would fault.
//
// Giving a tmpfs object a size reserves none of its memory: a /dev/shm too
// small for it (containers get 64 MiB by default) would let the open succeed
// and kill the first process that writes past the limit with SIGBUS. So
// whoever sizes the object reserves all of it, and fails the open when it
// cannot.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>

#include "platform/platform.h"
#include "platform/posix/handles.h"

const char kOsSectionPlace[] = "/dev/shm";

// Sizing is done under a flock on the object, so that two first openers
// asking for different sizes cannot both succeed.
static bool GiveSize(int fd, uint32_t size) {
  while (flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return false;
  }
  struct stat status;
  bool sized = fstat(fd, &status) == 0;
  if (sized && status.st_size == 0) {
    int reserved;
    do {
      reserved = posix_fallocate(fd, 0, off_t(size));
    } while (reserved == EINTR);
    if (reserved != 0) {
      // Left empty, for the next opener to try again. Should that fail
      // too, the object keeps a wrong size, which every opener refuses.
      const bool emptied = ftruncate(fd, 0) == 0;
      (void)emptied;
      errno = reserved;
      sized = false;
    }
  } else if (sized && status.st_size != off_t(size)) {
    errno = EINVAL;
    sized = false;
  }
  const int error = errno;
  flock(fd, LOCK_UN);
  errno = error;
  return sized;
}

// What a view was mapped from, to tell a section removed or made anew.
// Records are reused, never freed.
struct SectionRecord {
  std::atomic<bool> in_use;
  SectionRecord* next;
  const void* view;
  ObjectIdentity identity;
};

static std::atomic<SectionRecord*> open_sections{nullptr};

static void RememberSection(const void* view, const struct stat& status) {
  SectionRecord* record = nullptr;
  for (SectionRecord* at = open_sections.load(); at != nullptr; at = at->next) {
    bool free_record = false;
    if (at->in_use.compare_exchange_strong(free_record, true)) {
      record = at;
      break;
    }
  }
  if (record == nullptr) {
    record = new (std::nothrow) SectionRecord;
    if (record == nullptr) return;  // the view then cannot be checked
    record->in_use = true;
    KeepHandle(open_sections, record);
  }
  record->identity = ObjectIdentity{status.st_dev, status.st_ino};
  record->view = view;
}

static SectionRecord* FindSection(const void* view) {
  for (SectionRecord* at = open_sections.load(); at != nullptr; at = at->next) {
    if (at->in_use.load() && at->view == view) return at;
  }
  return nullptr;
}

void* OsOpenSection(const char* name, uint32_t size) {
  ForgetRefusal();
  char path[kObjectNameSize];
  if (!FormatObjectName(name, path)) return nullptr;
  const int fd = OpenSharedMemoryObject(path);
  if (fd < 0) return nullptr;
  void* view = nullptr;
  struct stat status;
  if (GiveSize(fd, size) && fstat(fd, &status) == 0) {
    view = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (view == MAP_FAILED) {
      view = nullptr;
    } else {
      RememberSection(view, status);
    }
  }
  // The view outlives the descriptor.
  const int error = errno;
  close(fd);
  errno = error;
  return view;
}

void OsCloseSection(void* view, uint32_t size) {
  if (view == nullptr) return;
  SectionRecord* record = FindSection(view);
  munmap(view, size);
  if (record != nullptr) {
    record->view = nullptr;
    record->in_use = false;
  }
}

bool OsIsSectionIntact(const void* view, const char* name, uint32_t size) {
  char path[kObjectNameSize];
  if (!FormatObjectName(name, path)) return false;
  const SectionRecord* record = FindSection(view);
  if (record == nullptr) return true;  // nothing to compare with
  ObjectIdentity now;
  off_t now_size = 0;
  if (!IdentifyNamedObject(path, "", &now, &now_size)) return errno != ENOENT;
  if (now.device != record->identity.device || now.inode != record->identity.inode) {
    errno = ENOENT;
    return false;
  }
  if (now_size < off_t(size)) {
    errno = EFBIG;
    return false;
  }
  return true;
}
