/* The producer library: hands packets to the relay of a node through the
 * shared slot area, the way every producer must, with per-node order kept.
 * A C interface, for producer programs in C or C++ on Linux and Windows.
 *
 *   BrellowinProducer* producer;
 *   if (brellowin_open(&producer) != BRELLOWIN_OK) ...;
 *   BrellowinPacket packet = {0x0A000001, 0x0A000002, 5000, 6000,
 *                             BRELLOWIN_UDP, 0, payload, length};
 *   brellowin_submit(producer, 1, &packet, -1);
 *   brellowin_close(producer);
 *
 * Many packets at a time go faster with brellowin_submit_batch: one hold
 * of the shared mutex and one signal for all the slots it fills.
 *
 * Handles: every handle of a process shares one connection to the named
 * objects (one descriptor or handle each for the mutex, the slot area and
 * the events of the nodes it has submitted to, and on Linux at most one
 * helper thread); it is opened with the first handle and closed with the
 * last, so brellowin_open and brellowin_close may be called as often as
 * wanted. Handles may be used by several threads at once: the threads of a
 * process take turns in the slot area. A handle closed while another thread
 * submits on it makes that submit end with BRELLOWIN_INVALID_ARGUMENT (within
 * 100 ms); any use after brellowin_close has returned is an error.
 *
 * Signals: no call is async-signal-safe. A call of brellowin_open,
 * brellowin_close, brellowin_submit or brellowin_submit_batch made on a
 * thread that is already inside one of them (from a signal handler that
 * interrupted it) would wait for ever for locks its own thread holds; it
 * returns BRELLOWIN_CALL_IN_PROGRESS at once instead, having done nothing
 * (brellowin_close, which returns nothing, then leaves the handle open).
 *
 * fork (Linux): a child may go on using the handles it inherited; its first
 * submit opens the mutex anew for the child (the parent's lock and helper
 * thread are the parent's), transparently. A payload holds at most
 * BRELLOWIN_MAX_UDP_PAYLOAD (65,507) bytes for UDP and
 * BRELLOWIN_MAX_TCP_PAYLOAD (65,495) for TCP: the relay builds an IPv4
 * packet around it, which may have 65,535 bytes at most. */
#ifndef BRELLOWIN_PRODUCER_H
#define BRELLOWIN_PRODUCER_H

#include <stdint.h>

/* BRELLOWIN_PRODUCER_STATIC: linking the static library.
 * BRELLOWIN_PRODUCER_BUILDING: building the shared library. */
#if defined(BRELLOWIN_PRODUCER_STATIC)
#define BRELLOWIN_API
#elif defined(_WIN32)
#if defined(BRELLOWIN_PRODUCER_BUILDING)
#define BRELLOWIN_API __declspec(dllexport)
#else
#define BRELLOWIN_API __declspec(dllimport)
#endif
#else
#define BRELLOWIN_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct BrellowinProducer BrellowinProducer;

typedef enum BrellowinResult {
  BRELLOWIN_OK = 0,
  /* A null or closed handle, a null packet or payload pointer, a node outside 0..255 or a
   * protocol other than BRELLOWIN_TCP or BRELLOWIN_UDP. */
  BRELLOWIN_INVALID_ARGUMENT = 1,
  /* More than BRELLOWIN_MAX_UDP_PAYLOAD bytes for UDP, or more than
   * BRELLOWIN_MAX_TCP_PAYLOAD for TCP. */
  BRELLOWIN_PAYLOAD_TOO_LARGE = 2,
  /* No slot could take the packet for that node within the time-out. */
  BRELLOWIN_AREA_FULL = 3,
  /* A named object could not be created or opened, or (Linux) it was
   * removed or cut short under the running process, or it was refused
   * (EPERM) for being another user's or open to others: only objects of the
   * process's own user that nobody else may open are used. See
   * brellowin_system_error and brellowin_failed_object. */
  BRELLOWIN_OBJECTS_MISSING = 4,
  BRELLOWIN_OUT_OF_MEMORY = 5,
  /* The shared mutex stayed locked for the whole time-out: the call never
   * had it (another process holds it: a producer that hangs holding it,
   * say). A call that had it and found no room says BRELLOWIN_AREA_FULL. */
  BRELLOWIN_AREA_LOCKED = 6,
  /* No relay serves the node (none runs for it: a mistyped node number?).
   * Nothing was put into the slot area: packets that nobody captures would
   * only fill slots that every node shares. */
  BRELLOWIN_NO_RELAY = 7,
  /* The calling thread is already inside a call of the library (a signal
   * handler called it): nothing was done. */
  BRELLOWIN_CALL_IN_PROGRESS = 8
} BrellowinResult;

#define BRELLOWIN_TCP 1
#define BRELLOWIN_UDP 17
/* The largest payloads: an IPv4 packet has at most 65,535 bytes, of which
 * 20 are its header and 8 the UDP header or 20 the TCP header. */
#define BRELLOWIN_MAX_UDP_PAYLOAD 65507u
#define BRELLOWIN_MAX_TCP_PAYLOAD 65495u
/* The larger of the two, for buffers. */
#define BRELLOWIN_MAX_PAYLOAD BRELLOWIN_MAX_UDP_PAYLOAD

typedef struct BrellowinPacket {
  uint32_t src_addr; /* host order: 0x0A000001 is 10.0.0.1 */
  uint32_t dst_addr;
  uint16_t src_port;
  uint16_t dst_port;
  int32_t protocol; /* BRELLOWIN_TCP or BRELLOWIN_UDP */
  /* Goes unchanged into the capture record's microseconds field. */
  uint16_t time_fraction;
  const void* payload; /* may be null when payload_length is 0 */
  uint32_t payload_length;
} BrellowinPacket;

/* Opens, creating when absent, the shared mutex and the slot area. On
 * success *out holds a new handle; otherwise *out is null. */
BRELLOWIN_API BrellowinResult brellowin_open(BrellowinProducer** out);

/* Puts one packet into a free slot for `node` and signals the node's event
 * (opened on a node's first packet). Packets that one process submits to
 * one node, through any of its handles, reach the client in submission
 * order. timeout_ms bounds the whole call, the wait for the shared mutex
 * and the wait for a free slot: 0 looks for a free slot once, a negative
 * value waits for ever. The mutex gets at least 2 ms, whatever the time-out
 * (0 included): another producer or a relay holds it for microseconds at a
 * time, which is no reason to drop a packet (on Linux, 2 ms is how long a
 * bounded wait keeps trying before it queues, below, so a wait that short
 * never starts the helper thread). Past the time-out the result
 * is BRELLOWIN_AREA_LOCKED when the call never had the mutex, and
 * BRELLOWIN_AREA_FULL when it had it and found no free slot.
 * BRELLOWIN_NO_RELAY, at once, when no relay serves the node (looked at no
 * more than once a second while one does). The slot area is touched only
 * once the arguments are found valid. On Linux, a bounded wait that finds
 * the mutex held keeps trying for up to 2 ms, giving up the CPU between
 * tries, then starts the process's helper thread, which waits in the
 * kernel's queue for it (flock has no time-out); it lasts until the last
 * handle is closed and takes no signal. */
BRELLOWIN_API BrellowinResult brellowin_submit(BrellowinProducer* producer, int node,
                                               const BrellowinPacket* packet, int timeout_ms);

/* Puts packets[0..count) into free slots for `node`, in that order, as many
 * as there are free slots under one hold of the shared mutex, and signals
 * the node's event once per hold. Order is kept as for brellowin_submit,
 * also between batches and single submits. Every packet is checked before
 * any is written: for an invalid one the result is the one brellowin_submit
 * would give, and nothing is written. timeout_ms bounds the
 * whole call as for brellowin_submit. *accepted (may be null) is set to the
 * number of packets that went in, always the first ones; the result is
 * BRELLOWIN_OK when all of them did, otherwise why the rest did not
 * (BRELLOWIN_AREA_FULL or BRELLOWIN_AREA_LOCKED), or BRELLOWIN_NO_RELAY or
 * BRELLOWIN_CALL_IN_PROGRESS with none accepted. count 0 is allowed. */
BRELLOWIN_API BrellowinResult brellowin_submit_batch(BrellowinProducer* producer, int node,
                                                     const BrellowinPacket* packets, int count,
                                                     int timeout_ms, int* accepted);

/* Frees the handle, and with the process's last handle everything the
 * handles had open; null is allowed. */
BRELLOWIN_API void brellowin_close(BrellowinProducer* producer);

/* A short English text for a result, never null. */
BRELLOWIN_API const char* brellowin_result_text(BrellowinResult result);

/* For the last BRELLOWIN_OBJECTS_MISSING of the calling thread: the system
 * error code (errno on Linux, GetLastError() on Windows) and the name of the
 * object that could not be opened. 0 and "" before any such result. */
BRELLOWIN_API long brellowin_system_error(void);
BRELLOWIN_API const char* brellowin_failed_object(void);

/* The library's version, "MAJOR.MINOR.PATCH". */
BRELLOWIN_API const char* brellowin_version(void);

#ifdef __cplusplus
}
#endif

#endif /* BRELLOWIN_PRODUCER_H */
