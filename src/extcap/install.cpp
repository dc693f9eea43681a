// --install and --uninstall: the extcap in Wireshark's personal extcap
// folder and the configuration profile "Brellowin". The folders come from
// the Wireshark on this machine: "tshark -G folders" (the "Personal Extcap
// path" of 4.2 and later, else "Personal configuration" plus "extcap" as in
// 4.0); without tshark (Debian's wireshark package does not bring it) the
// version dumpcap or wireshark gives, with that version's documented folder;
// with no Wireshark at all, both folders, so that whichever version comes
// later finds it. --uninstall looks in all of them.
//
// The profile turns TCP sequence analysis off: the relay's TCP headers carry
// sequence number 0, so with it every segment would be called a
// retransmission. A "Brellowin" profile whose preferences are there is left
// alone, as the Windows installer does; the one --uninstall removes is
// told by its content: the preferences exactly as --install writes them
// (and the installer copies them). Any other text is the user's, theirs
// from the start or ours edited (Wireshark rewrites the file when a
// preference changes).
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "extcap/extcap.h"
#include "extcap/extcap_os.h"

constexpr size_t kPathSize = 4096;

// The profile's preferences (src/extcap/profile/preferences, which the
// Windows installer copies too), as kProfilePreferences.
#include "extcap_profile.h"

// Wireshark 4.2 moved the personal extcap folder out of the configuration.
constexpr int kNewFoldersMajor = 4, kNewFoldersMinor = 2;

struct Folders {
  char configuration[kPathSize];
  char extcap[kPathSize];
  char second_extcap[kPathSize];  // empty unless the version is unknown
  char reason[160];               // where the folders came from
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

// "Dumpcap (Wireshark) 4.0.17 (...)", "Wireshark 4.2.5 (...)": the version
// after the word Wireshark.
static bool WiresharkVersion(int* major, int* minor, char* text, size_t size) {
  static char output[4096];
  for (int i = 0; kOsVersionCommands[i] != nullptr; ++i) {
    if (!OsCommandOutput(kOsVersionCommands[i], output, sizeof output)) continue;
    const char* word = std::strstr(output, "Wireshark");
    if (word == nullptr) continue;
    const char* digits = word + std::strlen("Wireshark");
    while (*digits == ')' || *digits == ' ') ++digits;
    if (std::sscanf(digits, "%d.%d", major, minor) != 2) continue;
    size_t length = 0;
    while (length + 1 < size && (digits[length] == '.' || (digits[length] >= '0' && digits[length] <= '9'))) {
      text[length] = digits[length];
      ++length;
    }
    text[length] = '\0';
    return true;
  }
  return false;
}

static bool FindFolders(Folders& folders) {
  static char listing[16384];
  folders.second_extcap[0] = '\0';
  if (OsCommandOutput(kOsFoldersCommand, listing, sizeof listing) &&
      FolderLine(listing, "Personal configuration", folders.configuration, kPathSize)) {
    std::snprintf(folders.reason, sizeof folders.reason, "as tshark -G folders says");
    if (FolderLine(listing, "Personal Extcap path", folders.extcap, kPathSize)) return true;
    return Join(folders.extcap, folders.configuration, "extcap");
  }
  static char old_extcap[kPathSize];
  if (!OsDefaultPersonalFolders(folders.configuration, folders.extcap, kPathSize)) {
    std::fprintf(stderr, "brellowin-extcap: cannot tell where Wireshark's personal folders are: %s\n",
                 OsErrorText());
    return false;
  }
  if (!Join(old_extcap, folders.configuration, "extcap")) return false;
  // One folder on systems where the versions agree.
  if (std::strcmp(old_extcap, folders.extcap) == 0) {
    std::snprintf(folders.reason, sizeof folders.reason, "Wireshark's personal extcap folder");
    return true;
  }
  int major, minor;
  char version[32];
  if (WiresharkVersion(&major, &minor, version, sizeof version)) {
    if (major < kNewFoldersMajor || (major == kNewFoldersMajor && minor < kNewFoldersMinor)) {
      std::snprintf(folders.extcap, kPathSize, "%s", old_extcap);
    }
    std::snprintf(folders.reason, sizeof folders.reason, "the folder Wireshark %s reads", version);
    return true;
  }
  std::snprintf(folders.second_extcap, kPathSize, "%s", old_extcap);
  std::snprintf(folders.reason, sizeof folders.reason,
                "no Wireshark found: the folders of Wireshark 4.2 and later and of earlier versions");
  return true;
}

struct Paths {
  Folders folders;
  char extcap[kPathSize];
  char second_extcap[kPathSize];  // empty when there is one folder
  char profiles[kPathSize];
  char profile[kPathSize];
  char preferences[kPathSize];
};

static bool FindPaths(Paths& paths) {
  if (!FindFolders(paths.folders)) return false;
  paths.second_extcap[0] = '\0';
  if (Join(paths.extcap, paths.folders.extcap, kOsExtcapFileName) &&
      (paths.folders.second_extcap[0] == '\0' ||
       Join(paths.second_extcap, paths.folders.second_extcap, kOsExtcapFileName)) &&
      Join(paths.profiles, paths.folders.configuration, "profiles") &&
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

// True when the file holds exactly the preferences --install writes (read
// as text: the line ends of Windows' text mode are no difference).
static bool IsOurProfile(const char* path) {
  FILE* file = std::fopen(path, "r");
  if (file == nullptr) return false;
  static char text[sizeof kProfilePreferences + 1];
  const size_t length = std::fread(text, 1, sizeof text, file);
  std::fclose(file);
  return length == sizeof kProfilePreferences - 1 &&
         std::memcmp(text, kProfilePreferences, length) == 0;
}

static void SayProfileKept(const char* profile) {
  std::printf("Kept the Wireshark configuration profile \"Brellowin\" in %s: it is not the one "
              "brellowin-extcap writes\n",
              profile);
}

static bool InstallInto(const char* folder, const char* path) {
  if (!OsMakeFolders(folder)) {
    Failure("create", folder);
    return false;
  }
  if (!OsIsSelf(path) && !OsInstallSelf(path)) {
    Failure("install the extcap as", path);
    return false;
  }
  std::printf("Installed %s\n", path);
  return true;
}

int Install() {
  static Paths paths;
  if (!FindPaths(paths)) return 1;
  if (!InstallInto(paths.folders.extcap, paths.extcap)) return 1;
  if (paths.second_extcap[0] != '\0' &&
      !InstallInto(paths.folders.second_extcap, paths.second_extcap)) {
    return 1;
  }
  std::printf("  (%s)\n", paths.folders.reason);
  if (!OsFileExists(paths.preferences)) {
    if (!OsMakeFolders(paths.profile)) return Failure("create", paths.profile);
    if (!WriteTextFile(paths.preferences, kProfilePreferences)) return 1;
    std::printf("Added the Wireshark configuration profile \"Brellowin\" in %s\n", paths.profile);
  } else if (IsOurProfile(paths.preferences)) {
    std::printf("The Wireshark configuration profile \"Brellowin\" is there already in %s\n",
                paths.profile);
  } else {
    SayProfileKept(paths.profile);
  }
  std::printf("Restart Wireshark: the running relays are listed as brellowin<n>.\n");
  return 0;
}

// Every place an installation may have used: the folder found now, and the
// personal extcap folders of the other Wireshark versions.
static int ExtcapCandidates(const Paths& paths, char (*candidates)[kPathSize]) {
  int count = 0;
  auto add = [&](const char* folder) {
    char path[kPathSize];
    if (folder[0] == '\0' || !Join(path, folder, kOsExtcapFileName)) return;
    for (int i = 0; i < count; ++i) {
      if (std::strcmp(candidates[i], path) == 0) return;
    }
    std::memcpy(candidates[count++], path, kPathSize);
  };
  add(paths.folders.extcap);
  add(paths.folders.second_extcap);
  static char configuration[kPathSize], extcap[kPathSize], old_extcap[kPathSize];
  if (OsDefaultPersonalFolders(configuration, extcap, kPathSize)) {
    add(extcap);
    if (Join(old_extcap, configuration, "extcap")) add(old_extcap);
  }
  if (Join(old_extcap, paths.folders.configuration, "extcap")) add(old_extcap);
  return count;
}

int Uninstall() {
  static Paths paths;
  if (!FindPaths(paths)) return 1;
  static char candidates[4][kPathSize];
  const int count = ExtcapCandidates(paths, candidates);
  bool removed = false;
  for (int i = 0; i < count; ++i) {
    if (!OsFileExists(candidates[i])) continue;
    if (!OsRemoveFile(candidates[i])) return Failure("remove", candidates[i]);
    std::printf("Removed %s\n", candidates[i]);
    removed = true;
  }
  const bool profile_there = OsFileExists(paths.preferences);
  if (profile_there && !IsOurProfile(paths.preferences)) {
    SayProfileKept(paths.profile);
  } else if (profile_there) {
    if (!OsRemoveFile(paths.preferences)) return Failure("remove", paths.preferences);
    removed = true;
    // Wireshark keeps its own files (recent, ...) in a profile it has used.
    if (OsRemoveEmptyFolder(paths.profile)) {
      std::printf("Removed the Wireshark configuration profile \"Brellowin\"\n");
    } else {
      std::printf("Removed the profile's preferences; %s keeps Wireshark's own files\n",
                  paths.profile);
    }
  }
  if (!removed) {
    std::printf("Nothing to remove: brellowin-extcap is not installed for this user (looked in %s",
                candidates[0]);
    for (int i = 1; i < count; ++i) std::printf(", %s", candidates[i]);
    std::printf(") and there is no profile \"Brellowin\" that it wrote\n");
  }
  return 0;
}
