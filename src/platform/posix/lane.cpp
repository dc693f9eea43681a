// A node's lane on POSIX: the POSIX shared-memory object "/" + name, mapped
// shared. The relay creates it 0600 and of its own user, and serves only
// such an object, as it serves only such a FIFO; producers open it, never
// create it, and check it the same way. Its memory is reserved when it is
// given its size, as a section's is (section.cpp): a full /dev/shm then
// fails the relay's start, not a producer's write.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/platform.h"
#include "platform/posix/end_words.h"
#include "platform/posix/handles.h"

const char kOsLanePlace[] = "/dev/shm";

namespace {

void CloseKeepingError(int fd) {
  const int error = errno;
  close(fd);
  errno = error;
}

// Of this user, and nobody else may open it.
bool IsPrivateObject(const struct stat& status) {
  if (status.st_uid != geteuid()) {
    errno = EPERM;
    return false;
  }
  if ((status.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    errno = EACCES;
    return false;
  }
  return true;
}

void* MapAndClose(int fd, uint32_t size) {
  void* view = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  CloseKeepingError(fd);
  return view == MAP_FAILED ? nullptr : view;
}

bool Reserve(int fd, uint32_t size) {
  int reserved;
  do {
    reserved = posix_fallocate(fd, 0, off_t(size));
  } while (reserved == EINTR);
  if (reserved == 0) return true;
  const bool emptied = ftruncate(fd, 0) == 0;  // for the next relay to try again
  (void)emptied;
  errno = reserved;
  return false;
}

}  // namespace

void* OsServeLane(const char* name, uint32_t size) {
  char path[kObjectNameSize];
  if (!FormatObjectName(name, path)) return nullptr;
  // A second round only after an object of another size was removed.
  for (int round = 0; round < 2; ++round) {
    int fd = shm_open(path, O_RDWR | O_CREAT | O_EXCL, 0600);
    const bool created = fd >= 0;
    if (created) {
      // 0600 whatever the umask.
      if (fchmod(fd, 0600) != 0) {
        CloseKeepingError(fd);
        shm_unlink(path);
        return nullptr;
      }
    } else {
      if (errno != EEXIST) return nullptr;
      fd = shm_open(path, O_RDWR, 0);
      if (fd < 0) {
        if (errno == ENOENT) continue;  // gone between the two calls
        return nullptr;
      }
    }
    struct stat status;
    if (fstat(fd, &status) != 0 || !IsPrivateObject(status)) {
      CloseKeepingError(fd);
      return nullptr;
    }
    if (status.st_size == 0) {
      if (!Reserve(fd, size)) {
        CloseKeepingError(fd);
        return nullptr;
      }
    } else if (status.st_size != off_t(size)) {
      // No lane of this version: made anew. Producers that still map the
      // old one find it never served again.
      close(fd);
      if (shm_unlink(path) != 0 && errno != ENOENT) return nullptr;
      continue;
    }
    return MapAndClose(fd, size);
  }
  errno = EEXIST;
  return nullptr;
}

void* OsOpenLane(const char* name, uint32_t size) {
  char path[kObjectNameSize];
  if (!FormatObjectName(name, path)) return nullptr;
  const int fd = shm_open(path, O_RDWR, 0);
  if (fd < 0) return nullptr;
  struct stat status;
  if (fstat(fd, &status) != 0 || !IsPrivateObject(status)) {
    CloseKeepingError(fd);
    return nullptr;
  }
  if (status.st_size != off_t(size)) {
    close(fd);
    errno = EINVAL;
    return nullptr;
  }
  return MapAndClose(fd, size);
}

void OsCloseLane(void* view, uint32_t size) {
  if (view != nullptr) munmap(view, size);
}

namespace {

constexpr int kEndWords = 8;
std::atomic<std::atomic<uint32_t>*> end_words[kEndWords];
std::atomic<pid_t> end_words_owner{0};

}  // namespace

void ZeroWordsAtEnd() {
  if (end_words_owner.load() != getpid()) return;  // a child of fork
  for (std::atomic<std::atomic<uint32_t>*>& slot : end_words) {
    std::atomic<uint32_t>* word = slot.load();
    if (word != nullptr) word->store(0, std::memory_order_release);
  }
}

void OsZeroAtEnd(std::atomic<uint32_t>* word) {
  static bool registered = false;
  if (!registered) registered = std::atexit(ZeroWordsAtEnd) == 0;
  end_words_owner.store(getpid());
  for (std::atomic<std::atomic<uint32_t>*>& slot : end_words) {
    std::atomic<uint32_t>* free_slot = nullptr;
    if (slot.load() == word || slot.compare_exchange_strong(free_slot, word)) return;
  }
}
