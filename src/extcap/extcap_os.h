// What brellowin-extcap needs from the operating system beyond what it
// shares with the relay (platform/platform.h: the pipe's name, whether a node
// is served, and on POSIX platform/posix/pipe_files.h): finding running
// relays without touching them, reading a relay's pipe as its capture
// client, writing Wireshark's fifo, noticing that Wireshark wants the capture
// to end, and the files of an installation. One implementation per system
// (posix/, win32/), chosen by CMake.
#pragma once

#include <cstddef>
#include <cstdint>

// True when a relay for `node` is running and this user can capture it.
// Changes nothing and never waits: no lock is taken or created and no pipe
// is connected.
bool OsRelayRunning(int node);

// True when the relay running for `node` belongs to another user, whose
// name (or number) goes into `owner`. Its pipe is not touched.
bool OsRelayOfOtherUser(int node, char* owner, size_t size);

// A connection to one relay's pipe, as its capture client.
struct OsRelayStream;

// Starts a connection to node's pipe without waiting for the relay to
// accept it. Null when there is no pipe to connect to yet, or when it is
// another user's (never opened then).
OsRelayStream* OsConnectRelay(int node);
void OsCloseRelay(OsRelayStream* stream);

enum OsRelayRead {
  kOsRelayData,     // *got bytes were read
  kOsRelayNothing,  // nothing to read now
  kOsRelayEnded,    // the relay went away; close the stream
};
OsRelayRead OsReadRelay(OsRelayStream* stream, void* buffer, size_t size, size_t* got);

// Waits at most timeout_ms for data or an end on one of the streams (null
// entries are skipped), for Wireshark's fifo to close or for a stop request.
void OsWaitForActivity(OsRelayStream* const* streams, int count, int timeout_ms);

// Opens Wireshark's fifo for writing and starts watching for the end of the
// capture: a termination request, the fifo closed by its reader, the parent
// process gone. "-" is standard output (a capture run over ssh); a path
// that is no FIFO (on Windows: no named pipe) is a regular file, made or
// emptied; anything else there (a folder, a device) is refused. False (with
// a reason printed) when the fifo can't be opened.
bool OsOpenCaptureFifo(const char* path);
// Writes all the bytes, or false when the fifo's reader went away, a stop
// was requested meanwhile or the write failed.
bool OsWriteCaptureFifo(const void* bytes, size_t length);
// True once a write failed for another reason than the reader leaving (a
// full disk, an I/O error); the reason was printed.
bool OsCaptureFifoFailed();
bool OsStopRequested();

// Installation. The text a command printed on its standard output, at most
// size - 1 bytes; false when it could not be run or failed.
bool OsCommandOutput(const char* command, char* output, size_t size);
// The command that prints Wireshark's folders ("tshark -G folders").
extern const char kOsFoldersCommand[];
// Commands that print Wireshark's version when there is no tshark
// ("dumpcap --version", "wireshark --version"); a null entry ends the list.
extern const char* const kOsVersionCommands[];
// The documented per-user folders when no tshark says otherwise: Wireshark's
// personal configuration, and the personal extcap folder of Wireshark 4.2
// and later (earlier versions: "extcap" in the configuration folder).
bool OsDefaultPersonalFolders(char* configuration, char* extcap, size_t size);
// The file name the extcap is installed under ("brellowin-extcap[.exe]").
extern const char kOsExtcapFileName[];
extern const char kOsPathSeparator[];
bool OsMakeFolders(const char* path);
// Copies this running program to `path` as an executable, replacing it.
bool OsInstallSelf(const char* path);
// True when `path` is this running program.
bool OsIsSelf(const char* path);
bool OsFileExists(const char* path);
// Removes a file; true also when there was none.
bool OsRemoveFile(const char* path);
// Removes an empty folder; false when it is not empty or not there.
bool OsRemoveEmptyFolder(const char* path);
// The reason the last of these calls failed, as text.
const char* OsErrorText();
