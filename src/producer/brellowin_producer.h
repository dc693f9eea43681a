/* The producer library: hands packets to the relay of a node, with each
 * producer's order per node kept. A C interface, for producer programs in C
 * or C++ on Linux and Windows.
 *
 *   BrellowinProducer* producer;
 *   if (brellowin_open(&producer) != BRELLOWIN_OK) ...;
 *   BrellowinPacket packet = {0x0A000001, 0x0A000002, 5000, 6000,
 *                             BRELLOWIN_UDP, 0, payload, length};
 *   brellowin_submit(producer, 1, &packet, -1);
 *   brellowin_submit_ip(producer, 1, ip_bytes, ip_length, BRELLOWIN_TIME_NOW, -1);
 *   brellowin_close(producer);
 *
 * Two ways to a relay:
 *  - The node's lane, a ring of the node's own in shared memory, which
 *    relays from version 1.1 on offer: it carries whole IP packets (IPv4 or
 *    IPv6, any protocol, every header as given) with their times in
 *    nanoseconds (the capture keeps microseconds, rounded down). A submit
 *    makes no system call in the common case: one wakes the relay only
 *    when it sleeps, and whether the relay still runs is looked at once a
 *    second. For a BrellowinPacket the library builds the IPv4 and TCP or
 *    UDP headers that the relay builds for a slot (TTL 128, identification
 *    0, checksums right), but TCP's sequence numbers advance with the
 *    payload per node and flow (addresses and ports), starting from a
 *    number drawn from the flow, and each segment acknowledges the other
 *    direction's bytes (flags PSH|ACK, an empty segment ACK), as a real
 *    sender's do; the record's time is the submit's (time_fraction is not
 *    used). Sequence numbers are this process's: two processes that submit
 *    one flow to one node each number it on their own.
 *  - The slot area, which every relay serves: addresses, ports, TCP or UDP
 *    and the payload; the relay builds the headers (every TCP segment with
 *    sequence number 0 and no flags) and stamps the record with its own
 *    clock's second, time_fraction as its microseconds.
 * A handle takes the lane for every node whose relay offers one, and the
 * slot area otherwise (an older relay, or one that could not make its
 * lane); brellowin_set_way makes it take the slot area always. Whole IP
 * packets and given times go through the lane only: elsewhere their
 * submits end with BRELLOWIN_NO_LANE.
 *
 * Order: per node, the packets that one process submits through one way
 * reach the client in submission order, through any of its handles and
 * calls. Between the lane and the slot area, and between processes, no
 * order is promised.
 *
 * Many packets at a time go faster with the batch calls: in the slot area
 * one hold of the shared mutex and one signal for all the slots a batch
 * fills; in the lane one reservation for as many records as there is room
 * for.
 *
 * Handles: every handle of a process shares one connection to the named
 * objects (one descriptor or handle each for the mutex, the slot area, the
 * lanes and the events of the nodes it has submitted to, and on Linux at
 * most one helper thread); it is opened with the first handle and closed
 * with the last, so brellowin_open and brellowin_close may be called as
 * often as wanted. Handles may be used by several threads at once: the
 * threads of a process take turns in the slot area and in each lane. A
 * handle closed while another thread submits on it makes that submit end
 * with BRELLOWIN_INVALID_ARGUMENT (within 100 ms); any use after
 * brellowin_close has returned is an error.
 *
 * Signals: no call is async-signal-safe. A call made on a thread that is
 * already inside a call of the library (from a signal handler that
 * interrupted it) would wait for ever for locks its own thread holds; it
 * returns BRELLOWIN_CALL_IN_PROGRESS at once instead, having done nothing
 * (brellowin_close, which returns nothing, then leaves the handle open).
 *
 * fork (Linux): a child may go on using the handles it inherited; its first
 * submit opens the mutex anew for the child (the parent's lock and helper
 * thread are the parent's), transparently. It goes on with the TCP sequence
 * numbers where the parent was at the fork. A payload holds at most
 * BRELLOWIN_MAX_UDP_PAYLOAD (65,507) bytes for UDP and
 * BRELLOWIN_MAX_TCP_PAYLOAD (65,495) for TCP: an IPv4 packet is built
 * around it, which may have 65,535 bytes at most. */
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
  /* A null or closed handle, a null packet or payload pointer, a node outside 0..255, a
   * protocol other than BRELLOWIN_TCP or BRELLOWIN_UDP, a whole IP packet that is not one
   * (see brellowin_submit_ip), a time past the year 2106 (a capture record's seconds have
   * 32 bits) or an unknown way. */
  BRELLOWIN_INVALID_ARGUMENT = 1,
  /* More than BRELLOWIN_MAX_UDP_PAYLOAD bytes for UDP, or more than
   * BRELLOWIN_MAX_TCP_PAYLOAD for TCP. */
  BRELLOWIN_PAYLOAD_TOO_LARGE = 2,
  /* No slot could take the packet for that node within the time-out, or the node's lane
   * had no room for it: its relay takes records more slowly than they come, or its client
   * does not read. */
  BRELLOWIN_AREA_FULL = 3,
  /* A named object could not be created or opened, or (Linux) it was
   * removed or cut short under the running process, or it was refused
   * (EPERM) for being another user's or open to others: only objects of the
   * process's own user that nobody else may open are used. See
   * brellowin_system_error and brellowin_failed_object. */
  BRELLOWIN_OBJECTS_MISSING = 4,
  BRELLOWIN_OUT_OF_MEMORY = 5,
  /* The shared mutex, or the lane's reservation lock, stayed locked for the whole
   * time-out: the call never had it (another process holds it: a producer that hangs
   * holding it, say). A call that had it and found no room says BRELLOWIN_AREA_FULL. */
  BRELLOWIN_AREA_LOCKED = 6,
  /* No relay serves the node (none runs for it: a mistyped node number?), or the one that
   * served its lane has ended. Nothing was put into the slot area or the lane: packets
   * that nobody captures would only fill room that others need. */
  BRELLOWIN_NO_RELAY = 7,
  /* The calling thread is already inside a call of the library (a signal
   * handler called it): nothing was done. */
  BRELLOWIN_CALL_IN_PROGRESS = 8,
  /* Whole IP packets and given times need the node's lane, and the submit would go through
   * the slot area: the node's relay offers no lane (a relay before version 1.1), or the
   * handle takes the slot area (brellowin_set_way). Nothing was done. Since 1.1. */
  BRELLOWIN_NO_LANE = 9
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
  /* Through the slot area, goes unchanged into the capture record's microseconds field.
   * Not used through the lane, whose records carry their own times. */
  uint16_t time_fraction;
  const void* payload; /* may be null when payload_length is 0 */
  uint32_t payload_length;
} BrellowinPacket;

/* A whole IP packet, for brellowin_submit_ip_batch. Since 1.1. */
typedef struct BrellowinIpPacket {
  const void* bytes; /* from the IP header on, as on the wire */
  uint32_t length;
  uint64_t time_ns; /* since 1970-01-01 UTC; BRELLOWIN_TIME_NOW: the time of the submit */
} BrellowinIpPacket;

/* A time that stands for the time of the submit. */
#define BRELLOWIN_TIME_NOW 0u

/* Which way a handle's packets go (brellowin_set_way). Since 1.1. */
typedef enum BrellowinWay {
  /* The node's lane where its relay offers one, the slot area otherwise. The default. */
  BRELLOWIN_WAY_LANE = 0,
  /* The slot area always. */
  BRELLOWIN_WAY_SLOT_AREA = 1
} BrellowinWay;

/* Opens, creating when absent, the shared mutex and the slot area. On
 * success *out holds a new handle; otherwise *out is null. */
BRELLOWIN_API BrellowinResult brellowin_open(BrellowinProducer** out);

/* Hands one packet to the relay of `node`: into its lane, with the headers built (see the
 * top of this file), or into a free slot, and signals the node's event (opened on a node's
 * first packet) when the relay must be woken. Packets that one process submits to one
 * node, through any of its handles, reach the client in submission order (between the
 * lane and the slot area, no order is promised). timeout_ms bounds the whole call, the
 * wait for the shared mutex and the wait for a free slot or for room in the lane: 0 looks
 * for room once, a negative value waits for ever. A lane that is full is waited for as
 * slots are (briefly spinning, then sleeping in short steps); BRELLOWIN_AREA_FULL when it
 * stays full. The mutex gets at least 2 ms, whatever the time-out
 * (0 included): another producer or a relay holds it for microseconds at a
 * time, which is no reason to drop a packet (on Linux, 2 ms is how long a
 * bounded wait keeps trying before it queues, below, so a wait that short
 * never starts the helper thread). Past the time-out the result
 * is BRELLOWIN_AREA_LOCKED when the call never had the mutex, and
 * BRELLOWIN_AREA_FULL when it had it and found no free slot.
 * BRELLOWIN_NO_RELAY, at once, when no relay serves the node (looked at no
 * more than once a second while one does), or when the relay serving the
 * node's lane ends and no other serves it (a relay that replaces it, or
 * serves a new lane, is taken at once, or within a second). Nothing is
 * touched before the arguments are found valid. On Linux, a bounded wait that finds
 * the mutex held keeps trying for up to 2 ms, giving up the CPU between
 * tries, then starts the process's helper thread, which waits in the
 * kernel's queue for it (flock has no time-out); it lasts until the last
 * handle is closed and takes no signal. */
BRELLOWIN_API BrellowinResult brellowin_submit(BrellowinProducer* producer, int node,
                                               const BrellowinPacket* packet, int timeout_ms);

/* Puts packets[0..count) into the lane of `node` or into free slots, in that order, as
 * many as there is room for under one reservation or one hold of the shared mutex, and
 * signals the node's event at most once per reservation or hold. Order is kept as for brellowin_submit,
 * also between batches and single submits. Every packet is checked before
 * any is written: for an invalid one the result is the one brellowin_submit
 * would give, and nothing is written. timeout_ms bounds the
 * whole call as for brellowin_submit. *accepted (may be null) is set to the
 * number of packets that went in, always the first ones; the result is
 * BRELLOWIN_OK when all of them did, otherwise why the rest did not
 * (BRELLOWIN_AREA_FULL, BRELLOWIN_AREA_LOCKED, or BRELLOWIN_NO_RELAY when the
 * lane's relay ended meanwhile), or BRELLOWIN_CALL_IN_PROGRESS with none
 * accepted. A batch whose lane's relay ends while it waits may go on in the
 * slot area (a relay without a lane took over). count 0 is allowed. */
BRELLOWIN_API BrellowinResult brellowin_submit_batch(BrellowinProducer* producer, int node,
                                                     const BrellowinPacket* packets, int count,
                                                     int timeout_ms, int* accepted);

/* As brellowin_submit and brellowin_submit_batch, with the capture record's time given in
 * nanoseconds since 1970-01-01 UTC (BRELLOWIN_TIME_NOW: the submit's). times_ns may be
 * null: every packet's time is the submit's. Only the lane carries the time:
 * BRELLOWIN_NO_LANE where the packets would go into the slot area. Since 1.1. */
BRELLOWIN_API BrellowinResult brellowin_submit_at(BrellowinProducer* producer, int node,
                                                  const BrellowinPacket* packet, uint64_t time_ns,
                                                  int timeout_ms);
BRELLOWIN_API BrellowinResult brellowin_submit_batch_at(BrellowinProducer* producer, int node,
                                                        const BrellowinPacket* packets,
                                                        const uint64_t* times_ns, int count,
                                                        int timeout_ms, int* accepted);

/* Hands a whole IP packet, `length` bytes from its IP header on, to the relay of `node`
 * through its lane, with its time in nanoseconds since 1970-01-01 UTC (BRELLOWIN_TIME_NOW:
 * the submit's); the client gets its bytes unchanged. The packet is checked first: an IPv4
 * header of 5 words or more within the packet and a total length of `length`, or an IPv6
 * header whose 40 bytes and payload length make `length`; at most 65,535 bytes. Anything
 * else (a null `bytes`, length 0) is BRELLOWIN_INVALID_ARGUMENT, and nothing is written.
 * Any protocol, fragments and IPv6 extension headers included; what lies beyond the IP
 * header's lengths is not looked at. BRELLOWIN_NO_LANE where the node's relay offers no
 * lane or the handle takes the slot area; a relay that serves the node's pipe and not yet
 * the lane that is there (one starting) is waited for, within the time-out, for a second at
 * most. Otherwise as brellowin_submit. Since 1.1. */
BRELLOWIN_API BrellowinResult brellowin_submit_ip(BrellowinProducer* producer, int node,
                                                  const void* bytes, uint32_t length,
                                                  uint64_t time_ns, int timeout_ms);

/* packets[0..count) as brellowin_submit_ip, in that order, as brellowin_submit_batch puts
 * them: every packet checked before any is written, *accepted the first ones that went
 * in. Since 1.1. */
BRELLOWIN_API BrellowinResult brellowin_submit_ip_batch(BrellowinProducer* producer, int node,
                                                        const BrellowinIpPacket* packets,
                                                        int count, int timeout_ms,
                                                        int* accepted);

/* Which way the handle's later submits go: BRELLOWIN_WAY_LANE (the default) or
 * BRELLOWIN_WAY_SLOT_AREA. BRELLOWIN_INVALID_ARGUMENT for a null or closed handle or
 * another value. Since 1.1. */
BRELLOWIN_API BrellowinResult brellowin_set_way(BrellowinProducer* producer, BrellowinWay way);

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
