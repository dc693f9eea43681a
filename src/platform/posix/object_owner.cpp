// Which named objects a process takes on POSIX: its own user's, that nobody
// else may open (platform.h says why); and, for messages, the last one
// refused to each thread.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/platform.h"
#include "platform/posix/handles.h"

const long kOsObjectRefused = EPERM;

namespace {
// The producer library's threads open objects each for itself.
thread_local bool refused = false;
thread_local char refused_object[kObjectFileSize + 128];
}  // namespace

const char* OsRefusedObject() { return refused ? refused_object : nullptr; }

void ForgetRefusal() { refused = false; }

bool AcceptObject(const struct stat& status, const char* file) {
  if (status.st_uid == geteuid() && (status.st_mode & (S_IRWXG | S_IRWXO)) == 0) return true;
  char user[96] = "";
  struct passwd account;
  struct passwd* found = nullptr;
  char entry[1024];
  if (getpwuid_r(status.st_uid, &account, entry, sizeof entry, &found) == 0 && found != nullptr) {
    std::snprintf(user, sizeof user, " (%s)", found->pw_name);
  }
  std::snprintf(refused_object, sizeof refused_object, "%s is owned by uid %lu%s, mode 0%03o",
                file, static_cast<unsigned long>(status.st_uid), user,
                static_cast<unsigned>(status.st_mode & 07777));
  refused = true;
  errno = EPERM;
  return false;
}

void ExplainDeniedOpen(const char* file) {
  struct stat status;
  if (lstat(file, &status) == 0 && !AcceptObject(status, file)) return;
  errno = EACCES;
}

bool OsIsObjectRefused(OsObjectKind kind, const char* name) {
  ForgetRefusal();
  char path[kObjectNameSize];
  char file[kObjectFileSize];
  if (!FormatObjectName(name, path) ||
      !NamedObjectFile(path, kind == kOsEventObject ? "sem." : "", file)) {
    return false;
  }
  struct stat status;
  return lstat(file, &status) == 0 && !AcceptObject(status, file);
}
