// The operating-system services that the relay, the producer library and the
// extcap share, in this project's own words. The build picks one
// implementation (posix/ or win32/); tests of exact messages and failure
// paths link a scripted fake. Every call reports failure through its
// result; OsLastError() then tells why.
#pragma once

#include <atomic>
#include <cstdint>

// Opaque handles. Null means "none". A handle lives until it is closed;
// the relay never closes its own.
struct OsMutex;
struct OsEvent;
struct OsPipe;
typedef OsMutex* MutexHandle;
typedef OsEvent* EventHandle;
typedef OsPipe* PipeHandle;

// The system error code of the last failed call: errno on POSIX,
// GetLastError() on Windows.
long OsLastError();

// The named objects below (mutexes, events, sections) carry the traffic: one
// that another user made, or that others may open, would let that user read
// the packets, slip packets in or hold the mutex. So an open takes an
// existing object only when it is the process's own user's and nobody else
// may open it, root's process too; else it fails with kOsObjectRefused.
// POSIX: EPERM, also for an object the system itself denied because it is
// another user's. Windows: never; the objects there live in the namespace of
// the user's session.
extern const long kOsObjectRefused;
// For messages: the object that the calling thread's last open (or
// OsIsObjectRefused) refused, with its owner and mode, e.g.
// "/dev/shm/BRELLOWINMONITORING is owned by uid 1000 (ann), mode 0666";
// null when it refused none.
const char* OsRefusedObject();
enum OsObjectKind { kOsMutexObject, kOsEventObject, kOsSectionObject };
// Looks at a named object without opening or creating it: true when one is
// there that an open would refuse.
bool OsIsObjectRefused(OsObjectKind kind, const char* name);

// A named mutex shared by every process that opens the same name; created
// when absent, opened when present. Null on failure. A handle belongs to the
// process that opened it: in a child of fork every call on an inherited
// handle fails (EBADF), and the child drops it with OsForgetMutex and opens
// its own.
MutexHandle OsOpenMutex(const char* name);
// Waits without time-out. A mutex whose holder died is taken like any other.
// The same call as OsLockMutexFor with a negative time-out, so it knows of
// a bounded wait given up before.
void OsLockMutex(MutexHandle mutex);
// Waits at most `timeout_ms` milliseconds (0: only tries; negative: without
// time-out). True when the mutex was taken, also from a holder that died;
// false when it stayed held for the whole time-out (OsLastError() then
// tells EWOULDBLOCK or WAIT_TIMEOUT) or the wait failed (the error of the
// failing call). One thread at a time per handle.
bool OsLockMutexFor(MutexHandle mutex, int timeout_ms);
void OsUnlockMutex(MutexHandle mutex);
// Closes a handle that is not locked: its descriptor, and the thread a
// bounded wait may have started (at once when it is idle, else as soon as
// its queued wait returns). Null is allowed.
void OsCloseMutex(MutexHandle mutex);
// In a child of fork: lets go of the child's copy of an inherited handle
// without unlocking or touching anything the parent still uses.
void OsForgetMutex(MutexHandle mutex);
// True while `name` still names the object the handle opened (on POSIX
// the object can be unlinked under a running process; on Windows a named
// object lives as long as a handle to it). False, with the error, when the
// name is gone or names another object.
bool OsIsMutexNamed(MutexHandle mutex, const char* name);

// A named auto-reset event, created not signalled when absent. Null on failure.
EventHandle OsOpenEvent(const char* name);
// Waits at most `timeout_ms` for a signal. True when it took (and so
// consumed) one; false when the time ran out or the wait failed.
bool OsWaitEventFor(EventHandle event, uint32_t timeout_ms);
void OsSetEvent(EventHandle event);
// Clears a pending signal, if any.
void OsResetEvent(EventHandle event);
// Closes an event handle; null is allowed.
void OsCloseEvent(EventHandle event);
// As OsIsMutexNamed, for an event.
bool OsIsEventNamed(EventHandle event, const char* name);

// A named shared-memory section of exactly `size` bytes, mapped read-write,
// its memory reserved when it is created (so that no later write can find
// the system out of memory for it). Null on failure, also when an existing
// section has another size or its memory cannot be reserved.
void* OsOpenSection(const char* name, uint32_t size);
// Unmaps a view that OsOpenSection returned, of that `size`.
void OsCloseSection(void* view, uint32_t size);
// True while `name` names the section of `view` with all its `size` bytes.
// False, with the error, when it was removed or replaced (ENOENT) or cut
// short (EFBIG): a view of a section cut short faults beyond the new end.
bool OsIsSectionIntact(const void* view, const char* name, uint32_t size);
// Where the sections live, for messages: "/dev/shm" on POSIX.
extern const char kOsSectionPlace[];

// The name of node `%d`'s pipe, for its relay and every capture client.
extern const char kOsPipeNameFormat[];

// The handle a failed pipe creation yields; every operation on it fails.
extern PipeHandle const kOsInvalidPipe;

// Creates the server end of the named pipe; one server per name.
// kOsInvalidPipe on failure.
PipeHandle OsCreatePipe(const char* name);

enum OsClientWait {
  kOsClientConnected,         // a client connected during the wait
  kOsClientAlreadyConnected,  // a client had connected before the wait began
  kOsClientWaitFailed,
  kOsClientNotYet,  // OsPollForClient: nobody has come yet
};
// True while the pipe's name is still the server's; a server lock removed
// under it is taken anew (POSIX). False when another server took it
// meanwhile. Always true on Windows, where a pipe's name lives with it.
bool OsKeepsPipeName(PipeHandle pipe);
// Blocks until a client connects to the pipe or the wait fails. On POSIX a
// FIFO removed meanwhile is made anew.
OsClientWait OsWaitForClient(PipeHandle pipe);
// Looks, without waiting, whether a client has connected; kOsClientNotYet
// while none has. Lets the relay keep draining while nobody is connected.
OsClientWait OsPollForClient(PipeHandle pipe);
// Drops the present client, if any, so that the next one starts clean.
bool OsDropClient(PipeHandle pipe);
// For a pipe whose client has connected: true once that client has left,
// found out without sending anything (OsLastError() then gives the code a
// write would fail with); false while it is there. True for kOsInvalidPipe.
bool OsIsClientGone(PipeHandle pipe);
// Writes all `length` bytes to the client, or fails (a client that left
// is a failed write, never a signal).
bool OsWritePipe(PipeHandle pipe, const void* bytes, uint32_t length);

// One piece of a record that goes out in one operation.
struct OsBytes {
  const void* bytes;
  uint32_t length;
};
// Writes all the pieces, in order, or fails: OsWritePipeFor without a
// time-out. POSIX: gathered writes of as many pieces as the system takes at
// once. Windows: the pieces gathered into writes of up to 64 KiB (a byte-mode
// reader sees no message boundaries); it stops at the first failed write.
// `written`, when given, receives how many bytes, from the start of
// the first piece, reached the client before a failure (all of them on
// success), so the caller knows which pieces arrived whole.
bool OsWritePipePieces(PipeHandle pipe, const OsBytes* pieces, int count,
                       uint64_t* written = nullptr);

// Frees the names of the pipes this process serves, so that a client finds
// no server rather than one that will never answer. Every end of a server
// but a forced kill calls it (POSIX: exit, the ending signals, a memory
// fault; async-signal-safe). Nothing on Windows, where a pipe ends with its
// server.
void OsRemoveServedPipes();

// Has the process print `message` and end with exit status 1 when it
// touches memory of a section that was cut short under it (SIGBUS on
// POSIX); nothing on Windows, where a section cannot shrink.
void OsEndOnMemoryFault(const char* message);

// The calling process's id.
long OsProcessId();
// Runs `prepare` in the parent before a fork, `parent` in it after, and
// `child` in the new child (one thread: the forking one). Nothing on
// Windows, which has no fork. False when the handlers could not be set.
bool OsAtFork(void (*prepare)(), void (*parent)(), void (*child)());

// True while the process can open one more descriptor or handle; false,
// with the error, when it has reached its limit (RLIMIT_NOFILE).
bool OsCanOpenAnotherHandle();
// The most descriptors the process may have open; -1 where there is no
// such limit.
long OsHandleLimit();
// Waits without end where a time-out is asked for.
constexpr uint32_t kOsForever = 0xFFFFFFFFu;

// Writes the pieces, in order, as far as the client takes them within
// `timeout_ms` (0: only what goes at once; kOsForever: all of them), in as
// few operations as the system allows. `written` receives how many bytes,
// from the start, were accepted: they reach the client unless it leaves.
// The pieces may be reused as soon as the call returns. False when the
// client has left or the pipe failed (OsLastError() tells why); true also
// when the time ran out before every byte was accepted.
bool OsWritePipeFor(PipeHandle pipe, const OsBytes* pieces, int count, uint32_t timeout_ms,
                    uint64_t* written);

// Whether a relay serves node `node`'s pipe, found out without connecting
// to it and without waiting: for a producer, which should not fill slots
// that nobody will drain, for a relay that could not create the pipe, and
// for a capture client's list. kOsMaybeServed when the system does not tell
// (a lock file this user may not open). Cheap: a kOsServed answer holds for
// a second.
enum OsServed { kOsNotServed, kOsServed, kOsMaybeServed };
OsServed OsNodeServed(int node);

// For a relay that could not create the pipe `name` and found it served by
// no relay of its user: true when another program holds the name, with its
// process id in `process` (0 when the pipe does not tell: busy with a
// client, or closed to this user). Windows asks the pipe, connecting to it
// as a client and letting go at once; POSIX, whose FIFO has no server to
// ask, says false (a path it may not use is refused with its own reason).
bool OsPipeOfOtherProgram(const char* name, long* process);

// Calendar time: seconds since 1970-01-01 UTC.
int64_t OsCalendarSeconds();
// A clock that only goes forward, in milliseconds from an arbitrary start.
uint64_t OsMonotonicMs();

// A node's lane (lane/lane.h): a named shared-memory object of exactly
// `size` bytes, mapped read-write. For the node's relay, OsServeLane
// creates it, of this user and open to nobody else (POSIX: mode 0600;
// Windows: a security descriptor that grants the current user alone), its
// memory reserved, or opens the one a relay before it left. One of
// another size is made anew; one of another user, or that others may open,
// is refused (EPERM, EACCES; Windows: ERROR_ACCESS_DENIED). Producers open
// it with OsOpenLane, which never creates one (ENOENT, ERROR_FILE_NOT_FOUND
// when there is none) and refuses the same. Null on failure.
void* OsServeLane(const char* name, uint32_t size);
void* OsOpenLane(const char* name, uint32_t size);
// Unmaps a view that OsServeLane or OsOpenLane returned, of that `size`.
void OsCloseLane(void* view, uint32_t size);
// Where the lanes live, for messages.
extern const char kOsLanePlace[];

// True while the process `process_id` runs, or might (one of another user
// that cannot be asked); false once it has ended. 0 is no process.
bool OsIsProcessAlive(uint32_t process_id);

// Has every end of the process but a forced kill store 0 in `word`: the
// ends at which OsRemoveServedPipes runs (POSIX), or exit and the
// console's Ctrl+C, Ctrl+Break and close (Windows). A few words at most.
void OsZeroAtEnd(std::atomic<uint32_t>* word);
