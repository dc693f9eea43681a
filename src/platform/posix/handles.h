// Shared by the POSIX platform files: the names of the kernel objects and the
// keeping of handles, which live until the process ends.
#pragma once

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

// Links a handle into its kind's list, so that it stays reachable (and is
// not taken for a leak) for the life of the process.
template <typename Handle>
void KeepHandle(std::atomic<Handle*>& list, Handle* handle) {
  handle->next = list.load();
  while (!list.compare_exchange_weak(handle->next, handle)) {
  }
}
