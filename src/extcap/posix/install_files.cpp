// The files of an installation on POSIX: the extcap copied into Wireshark's
// personal extcap folder, and the configuration profile beside it.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "extcap/extcap_os.h"

// Standard error is discarded so that a missing tshark leaves no shell message on the user's
// terminal; the exit status alone reports it.
const char kOsFoldersCommand[] = "tshark -G folders 2>/dev/null";
const char* const kOsVersionCommands[] = {"dumpcap --version 2>/dev/null",
                                          "wireshark --version 2>/dev/null", nullptr};
const char kOsExtcapFileName[] = "brellowin-extcap";
const char kOsPathSeparator[] = "/";

static int last_error = 0;

// Saves errno at once, before cleanup such as close or unlink can overwrite it, and returns false
// so that a caller can write "return Failed()".
static bool Failed() {
  last_error = errno;
  return false;
}

const char* OsErrorText() { return std::strerror(last_error); }

// Needs a size of at least 1, for the terminator. A command the shell cannot find still gets a
// pipe and shows up only as a non-zero status from pclose; that path leaves last_error unchanged.
bool OsCommandOutput(const char* command, char* output, size_t size) {
  FILE* pipe = popen(command, "r");
  if (pipe == nullptr) return Failed();
  const size_t count = std::fread(output, 1, size - 1, pipe);
  output[count] = '\0';
  const int status = pclose(pipe);
  return status == 0;
}

// Wireshark's documented defaults: the configuration under
// $XDG_CONFIG_HOME (else ~/.config), the extcap folder of Wireshark 4.2 and
// later under ~/.local/lib.
bool OsDefaultPersonalFolders(char* configuration, char* extcap, size_t size) {
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] == '\0') {
    errno = ENOENT;
    return Failed();
  }
  const char* config_home = std::getenv("XDG_CONFIG_HOME");
  int length;
  // A relative XDG_CONFIG_HOME counts as unset, as the XDG specification asks.
  if (config_home != nullptr && config_home[0] == '/') {
    length = std::snprintf(configuration, size, "%s/wireshark", config_home);
  } else {
    length = std::snprintf(configuration, size, "%s/.config/wireshark", home);
  }
  const int extcap_length = std::snprintf(extcap, size, "%s/.local/lib/wireshark/extcap", home);
  if (length < 0 || size_t(length) >= size || extcap_length < 0 || size_t(extcap_length) >= size) {
    errno = ENAMETOOLONG;
    return Failed();
  }
  return true;
}

bool OsMakeFolders(const char* path) {
  char partial[PATH_MAX];
  const size_t length = std::strlen(path);
  if (length >= sizeof partial) {
    errno = ENAMETOOLONG;
    return Failed();
  }
  std::memcpy(partial, path, length + 1);
  // Cuts the path at each slash in turn: "/a/b" makes "/a", then "/a/b" when i reaches the
  // terminator. Starting at 1 keeps the leading slash from yielding an empty path.
  for (size_t i = 1; i <= length; ++i) {
    if (partial[i] != '/' && partial[i] != '\0') continue;
    const char kept = partial[i];
    partial[i] = '\0';
    if (mkdir(partial, 0755) != 0 && errno != EEXIST) return Failed();
    partial[i] = kept;
  }
  struct stat status;
  // EEXIST is also what mkdir gives for a plain file of that name, so the result is checked to be
  // a folder.
  if (stat(path, &status) != 0) return Failed();
  if (!S_ISDIR(status.st_mode)) {
    errno = ENOTDIR;
    return Failed();
  }
  return true;
}

static bool SelfPath(char* path, size_t size) {
  // readlink adds no terminator; one byte is kept free for it.
  const ssize_t length = readlink("/proc/self/exe", path, size - 1);
  if (length < 0) return Failed();
  path[length] = '\0';
  return true;
}

bool OsIsSelf(const char* path) {
  // Comparing device and inode also recognises links to this program. A missing path gives false,
  // so a first installation goes on to copy.
  struct stat self, other;
  return stat("/proc/self/exe", &self) == 0 && stat(path, &other) == 0 &&
         self.st_dev == other.st_dev && self.st_ino == other.st_ino;
}

// Written beside the target and renamed over it, so that a copy Wireshark
// is running at that moment keeps its file.
bool OsInstallSelf(const char* path) {
  char self[PATH_MAX];
  if (!SelfPath(self, sizeof self)) return false;
  char temporary[PATH_MAX];
  const int length = std::snprintf(temporary, sizeof temporary, "%s.new", path);
  if (length < 0 || size_t(length) >= sizeof temporary) {
    errno = ENAMETOOLONG;
    return Failed();
  }
  const int from = open(self, O_RDONLY | O_CLOEXEC);
  if (from < 0) return Failed();
  const int to = open(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (to < 0) {
    Failed();
    close(from);
    return false;
  }
  char buffer[65536];
  bool copied = true;
  for (;;) {
    const ssize_t count = read(from, buffer, sizeof buffer);
    if (count == 0) break;
    if (count < 0 || write(to, buffer, size_t(count)) != count) {
      copied = Failed();
      break;
    }
  }
  close(from);
  // The umask can reduce the mode given to open, and a leftover temporary file keeps its old one.
  // "copied &&" preserves the first error's reason.
  if (fchmod(to, 0755) != 0) copied = copied && Failed();
  // close can report a delayed write error, so it comes before the rename.
  if (close(to) != 0) copied = copied && Failed();
  if (copied && rename(temporary, path) != 0) copied = Failed();
  if (!copied) unlink(temporary);
  return copied;
}

bool OsFileExists(const char* path) {
  // lstat sees a dangling symbolic link too, so Uninstall removes it instead of passing over it.
  struct stat status;
  return lstat(path, &status) == 0;
}

bool OsRemoveFile(const char* path) {
  if (unlink(path) == 0 || errno == ENOENT) return true;
  return Failed();
}

bool OsRemoveEmptyFolder(const char* path) { return rmdir(path) == 0 || Failed(); }
