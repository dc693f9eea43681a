// --install and --uninstall: the extcap in Wireshark's personal extcap
// folder and the configuration profile "Brellowin". The folders come from
// the Wireshark on this machine ("tshark -G folders": the "Personal Extcap
// path" of 4.2 and later, else "Personal configuration" plus "extcap" as in
// 4.0), or Wireshark's documented defaults when there is no tshark.
//
// The profile turns TCP sequence analysis off: the relay's TCP headers carry
// sequence number 0, so with it every segment would be called a
// retransmission.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "extcap/extcap.h"
#include "extcap/extcap_os.h"

constexpr size_t kPathSize = 4096;

static const char kProfilePreferences[] =
    "# Wireshark configuration profile \"Brellowin\", written by brellowin-extcap --install.\n"
    "# The relay's TCP headers carry sequence number 0: without this, every TCP\n"
    "# segment would be marked as a retransmission.\n"
    "tcp.analyze_sequence_numbers: FALSE\n";

struct Folders {
  char configuration[kPathSize];
  char extcap[kPathSize];
};

// The value of "LABEL: value" in tshark's folder list, trimmed.
static bool FolderLine(const char* listing, const char* label, char* value, size_t size) {
  const size_t label_length = std::strlen(label);
  for (const char* line = listing; *line != '\0';) {
    const char* end = std::strchr(line, '\n');
    const size_t length = end != nullptr ? size_t(end - line) : std::strlen(line);
    if (length > label_length && std::strncmp(line, label, label_length) == 0 &&
        line[label_length] == ':') {
      const char* start = line + label_length + 1;
      const char* stop = line + length;
      while (start < stop && (*start == ' ' || *start == '\t')) ++start;
      while (stop > start && (stop[-1] == '\r' || stop[-1] == ' ' || stop[-1] == '\t')) --stop;
      if (size_t(stop - start) >= size || stop == start) return false;
      std::memcpy(value, start, size_t(stop - start));
      value[stop - start] = '\0';
      return true;
    }
    if (end == nullptr) break;
    line = end + 1;
  }
  return false;
}

static bool Join(char* out, const char* folder, const char* name) {
  const int length = std::snprintf(out, kPathSize, "%s%s%s", folder, kOsPathSeparator, name);
  return length > 0 && size_t(length) < kPathSize;
}

static bool FindFolders(Folders& folders) {
  static char listing[16384];
  if (OsCommandOutput(kOsFoldersCommand, listing, sizeof listing) &&
      FolderLine(listing, "Personal configuration", folders.configuration, kPathSize)) {
    if (FolderLine(listing, "Personal Extcap path", folders.extcap, kPathSize)) return true;
    return Join(folders.extcap, folders.configuration, "extcap");
  }
  if (OsDefaultPersonalFolders(folders.configuration, folders.extcap, kPathSize)) return true;
  std::fprintf(stderr, "brellowin-extcap: cannot tell where Wireshark's personal folders are: %s\n",
               OsErrorText());
  return false;
}

struct Paths {
  char extcap_folder[kPathSize];
  char extcap[kPathSize];
  char profiles[kPathSize];
  char profile[kPathSize];
  char preferences[kPathSize];
};

static bool FindPaths(Paths& paths) {
  static Folders folders;
  if (!FindFolders(folders)) return false;
  std::snprintf(paths.extcap_folder, kPathSize, "%s", folders.extcap);
  if (Join(paths.extcap, folders.extcap, kOsExtcapFileName) &&
      Join(paths.profiles, folders.configuration, "profiles") &&
      Join(paths.profile, paths.profiles, "Brellowin") &&
      Join(paths.preferences, paths.profile, "preferences")) {
    return true;
  }
  std::fprintf(stderr, "brellowin-extcap: Wireshark's folders have too long a path\n");
  return false;
}

static int Failure(const char* what, const char* path) {
  std::fprintf(stderr, "brellowin-extcap: cannot %s %s: %s\n", what, path, OsErrorText());
  return 1;
}

// False with the reason printed.
static bool WriteTextFile(const char* path, const char* text) {
  FILE* file = std::fopen(path, "w");
  bool written = file != nullptr && std::fputs(text, file) >= 0;
  if (file != nullptr && std::fclose(file) != 0) written = false;
  if (!written) {
    std::fprintf(stderr, "brellowin-extcap: cannot write %s: %s\n", path, std::strerror(errno));
  }
  return written;
}

int Install() {
  static Paths paths;
  if (!FindPaths(paths)) return 1;
  if (!OsMakeFolders(paths.extcap_folder)) return Failure("create", paths.extcap_folder);
  if (!OsIsSelf(paths.extcap) && !OsInstallSelf(paths.extcap)) {
    return Failure("install the extcap as", paths.extcap);
  }
  if (!OsMakeFolders(paths.profile)) return Failure("create", paths.profile);
  if (!WriteTextFile(paths.preferences, kProfilePreferences)) return 1;
  std::printf("Installed %s\n", paths.extcap);
  std::printf("Added the Wireshark configuration profile \"Brellowin\" in %s\n", paths.profile);
  std::printf("Restart Wireshark: the running relays are listed as brellowin<n>.\n");
  return 0;
}

int Uninstall() {
  static Paths paths;
  if (!FindPaths(paths)) return 1;
  if (!OsRemoveFile(paths.extcap)) return Failure("remove", paths.extcap);
  if (!OsRemoveFile(paths.preferences)) return Failure("remove", paths.preferences);
  std::printf("Removed %s\n", paths.extcap);
  // Wireshark keeps its own files (recent, ...) in a profile it has used.
  if (OsRemoveEmptyFolder(paths.profile)) {
    std::printf("Removed the Wireshark configuration profile \"Brellowin\"\n");
  } else {
    std::printf("Removed the profile's preferences; %s keeps Wireshark's own files\n",
                paths.profile);
  }
  return 0;
}
