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
      // Left empty, for the next opener to try again.
      if (ftruncate(fd, 0) != 0) {
      }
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

void* OsOpenSection(const char* name, uint32_t size) {
  char path[kObjectNameSize];
  if (!FormatObjectName(name, path)) return nullptr;
  const int fd = OpenSharedMemoryObject(path);
  if (fd < 0) return nullptr;
  void* view = nullptr;
  if (GiveSize(fd, size)) {
    view = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (view == MAP_FAILED) view = nullptr;
  }
  // The view outlives the descriptor.
  const int error = errno;
  close(fd);
  errno = error;
  return view;
}
