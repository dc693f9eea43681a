// The files of an installation on Windows: the extcap copied into
// Wireshark's personal extcap folder, and the configuration profile.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "extcap/extcap_os.h"

// Wraps the Win32 calls an installation needs: finding folders, running a command, and making,
// copying and removing files. Functions here answer with a bool, and a failing system call is
// mostly returned through Failed, which stores the error code in last_error. OsErrorText later
// turns that code into text, so it must be asked before another failure replaces it.
const char kOsFoldersCommand[] = "tshark -G folders 2>NUL";
const char* const kOsVersionCommands[] = {"dumpcap --version 2>NUL", nullptr};
const char kOsExtcapFileName[] = "brellowin-extcap.exe";
const char kOsPathSeparator[] = "\\";

static DWORD last_error = 0;

// Call this right after the failing call, since a further Win32 call may overwrite the thread's
// error code. Checks made here by hand use SetLastError first, so that they are reported the same
// way.
static bool Failed() {
  last_error = GetLastError();
  return false;
}

const char* OsErrorText() {
  static char text[256];
  if (FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, NULL, last_error, 0,
                     text, sizeof text, NULL) == 0) {
    std::snprintf(text, sizeof text, "error %lu", static_cast<unsigned long>(last_error));
  }
  // System messages end in a line break, which is cut so that the text fits inside a sentence. The
  // buffer is static: the next call overwrites it.
  for (char* end = text + std::strlen(text); end > text && (end[-1] == '\n' || end[-1] == '\r');) *--end = '\0';
  return text;
}

bool OsCommandOutput(const char* command, char* output, size_t size) {
  FILE* pipe = _popen(command, "r");
  if (pipe == nullptr) return Failed();
  // One byte is kept back for the terminator, so size must be at least 1; output beyond that is
  // not stored.
  const size_t count = std::fread(output, 1, size - 1, pipe);
  output[count] = '\0';
  return _pclose(pipe) == 0;
}

// Wireshark's documented per-user folders on Windows.
bool OsDefaultPersonalFolders(char* configuration, char* extcap, size_t size) {
  const char* app_data = std::getenv("APPDATA");
  if (app_data == nullptr || app_data[0] == '\0') {
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return Failed();
  }
  const int length = std::snprintf(configuration, size, "%s\\Wireshark", app_data);
  const int extcap_length = std::snprintf(extcap, size, "%s\\Wireshark\\extcap", app_data);
  // snprintf returns the length it needed, so a value of size or more means the path was cut.
  if (length < 0 || size_t(length) >= size || extcap_length < 0 || size_t(extcap_length) >= size) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return Failed();
  }
  return true;
}

bool OsMakeFolders(const char* path) {
  char partial[MAX_PATH];
  const size_t length = std::strlen(path);
  if (length >= sizeof partial) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return Failed();
  }
  std::memcpy(partial, path, length + 1);
  // From the first separator after the drive ("C:\") on.
  for (size_t i = 3; i <= length; ++i) {
    if (partial[i] != '\\' && partial[i] != '/' && partial[i] != '\0') continue;
    const char kept = partial[i];
    partial[i] = '\0';
    if (CreateDirectoryA(partial, NULL) == 0 && GetLastError() != ERROR_ALREADY_EXISTS) return Failed();
    partial[i] = kept;
  }
  // ERROR_ALREADY_EXISTS is also given when a plain file has the name, so the end result must be
  // checked to be a folder.
  const DWORD attributes = GetFileAttributesA(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) return Failed();
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    SetLastError(ERROR_DIRECTORY);
    return Failed();
  }
  return true;
}

static bool SelfPath(char* path, DWORD size) {
  const DWORD length = GetModuleFileNameA(NULL, path, size);
  // A path too long for the buffer is cut and its length returned as size, hence >= here.
  if (length == 0 || length >= size) return Failed();
  return true;
}

bool OsIsSelf(const char* path) {
  char self[MAX_PATH], self_full[MAX_PATH], other_full[MAX_PATH];
  if (!SelfPath(self, sizeof self)) return false;
  if (GetFullPathNameA(self, MAX_PATH, self_full, NULL) == 0) return false;
  if (GetFullPathNameA(path, MAX_PATH, other_full, NULL) == 0) return false;
  return lstrcmpiA(self_full, other_full) == 0;
}

bool OsInstallSelf(const char* path) {
  char self[MAX_PATH];
  if (!SelfPath(self, sizeof self)) return false;
  // FALSE lets the copy replace an extcap installed earlier.
  return CopyFileA(self, path, FALSE) != 0 || Failed();
}

bool OsFileExists(const char* path) { return GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES; }

bool OsRemoveFile(const char* path) {
  if (DeleteFileA(path) != 0) return true;
  const DWORD error = GetLastError();
  // A file that is already gone counts as removed, so removing twice succeeds.
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return true;
  return Failed();
}

// RemoveDirectoryA refuses a folder that still holds something, so other files in it survive.
bool OsRemoveEmptyFolder(const char* path) { return RemoveDirectoryA(path) != 0 || Failed(); }
