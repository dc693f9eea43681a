// Shared by the POSIX platform files: the names of the kernel objects and the
// keeping of handles, which live until the process ends.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>

// POSIX object names are the shared name with a leading slash.
constexpr size_t kObjectNameSize = 256;

inline bool FormatObjectName(const char* name, char (&path)[kObjectNameSize]) {
  if (name == nullptr) {
    errno = EINVAL;
    return false;
  }
  const int length = std::snprintf(path, sizeof path, "/%s", name);
  if (length < 0 || size_t(length) >= sizeof path) {
    errno = ENAMETOOLONG;
    return false;
  }
  return true;
}

// Runs `create` (a call that takes a mode) with the umask cleared of the
// owner's bits and of nothing else the mode grants, so that it creates with
// exactly the mode it was given, for objects with no descriptor to fchmod.
// The umask is the process's: a file another thread creates at this moment
// gets group and other bits masked, never more access.
template <typename Create>
auto WithOwnerOnlyUmask(Create create) -> decltype(create()) {
  const mode_t previous = umask(S_IRWXG | S_IRWXO);
  const auto result = create();
  const int error = errno;
  umask(previous);
  errno = error;
  return result;
}

// Where glibc keeps the POSIX shared-memory objects and named semaphores
// ("sem." + name): the objects' names are looked up there, so that a check
// needs no descriptor.
constexpr char kSharedObjectDirectory[] = "/dev/shm";

// The identity of a named object, to tell it from one made anew in its place.
struct ObjectIdentity {
  dev_t device;
  ino_t inode;
};

// The file in kSharedObjectDirectory that the object `path` (its name with
// the leading slash) is, with `prefix` before the name (e.g. "sem.").
constexpr size_t kObjectFileSize = kObjectNameSize + 32;
inline bool NamedObjectFile(const char* path, const char* prefix, char (&file)[kObjectFileSize]) {
  const int length = std::snprintf(file, sizeof file, "%s/%s%s", kSharedObjectDirectory, prefix,
                                   path + 1);
  if (length < 0 || size_t(length) >= sizeof file) {
    errno = ENAMETOOLONG;
    return false;
  }
  return true;
}

// The identity of what `path` (an object name with its leading slash, with
// `prefix` before the name, e.g. "sem.") names now; false with the error
// when nothing does.
inline bool IdentifyNamedObject(const char* path, const char* prefix, ObjectIdentity* identity,
                                off_t* size = nullptr) {
  char file[kObjectFileSize];
  if (!NamedObjectFile(path, prefix, file)) return false;
  struct stat status;
  if (stat(file, &status) != 0) return false;
  *identity = ObjectIdentity{status.st_dev, status.st_ino};
  if (size != nullptr) *size = status.st_size;
  return true;
}

// Who may use a named object (object_owner.cpp; platform.h says why).
// Clears what OsRefusedObject says: called first by every open.
void ForgetRefusal();
// True when the object `file` whose status this is belongs to this user
// and nobody else may open it; else false with kOsObjectRefused (EPERM),
// the object described for OsRefusedObject.
bool AcceptObject(const struct stat& status, const char* file);
// After an open that the system denied (EACCES): refuses `file` the same
// way when it is there and not this user's private object; else errno
// stays EACCES.
void ExplainDeniedOpen(const char* file);

// Opens the POSIX shared-memory object `path` read-write, creating it when
// absent. A new object is 0600 whatever the umask (the umask would leave it
// unopenable for writing, e.g. 0400 under 0277); an existing one is
// accepted only as AcceptObject says, so that nobody else's object carries
// this user's traffic.
inline int OpenSharedMemoryObject(const char* path) {
  char file[kObjectFileSize];
  if (!NamedObjectFile(path, "", file)) return -1;
  for (;;) {
    const int created = shm_open(path, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (created >= 0) {
      if (fchmod(created, 0600) != 0) {
        const int error = errno;
        close(created);
        shm_unlink(path);
        errno = error;
        return -1;
      }
      return created;
    }
    if (errno != EEXIST) return -1;
    const int opened = shm_open(path, O_RDWR, 0);
    if (opened >= 0) {
      struct stat status;
      if (fstat(opened, &status) == 0 && AcceptObject(status, file)) return opened;
      const int error = errno;
      close(opened);
      errno = error;
      return -1;
    }
    if (errno == EACCES) ExplainDeniedOpen(file);
    // Gone again between the two calls: create it after all.
    if (errno != ENOENT) return -1;
  }
}

// True while `path` names the object open at `fd`. False with ENOENT when
// the name is gone or names another object; a check that cannot be made
// (e.g. no memory) is no sign of a change and says true.
inline bool IsSameObject(int fd, const char* path) {
  struct stat held;
  if (fstat(fd, &held) != 0) return true;
  ObjectIdentity now;
  if (!IdentifyNamedObject(path, "", &now)) return errno != ENOENT && errno != ENOTDIR;
  if (now.device == held.st_dev && now.inode == held.st_ino) return true;
  errno = ENOENT;
  return false;
}

// Links a handle into its kind's list, so that it stays reachable (and is
// not taken for a leak) for the life of the process.
template <typename Handle>
void KeepHandle(std::atomic<Handle*>& list, Handle* handle) {
  handle->next = list.load();
  while (!list.compare_exchange_weak(handle->next, handle)) {
  }
}
