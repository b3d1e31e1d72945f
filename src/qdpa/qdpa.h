/* qdpa: shared-disk heartbeat and partition arbitration.
 *
 * The nodes of a cluster that share one disk partition prove to each other
 * that they are alive, independently of the network, and decide from that
 * disk alone which of them may go on after the cluster's membership changed.
 * Each node owns one sector (its node information block); a heartbeat thread
 * rewrites it every interval with an increasing counter.  Three further
 * blocks describe the cluster (see qdpa_blocks.h for the disk layout).
 *
 * The library serves one process and keeps its state in process-wide
 * variables.  Every call is made from one caller thread (the thread that runs
 * the resource services' state machine actions); the calls are not meant to
 * run concurrently with each other.  The only other thread is the library's
 * heartbeat thread, which also runs the status callback.
 *
 * Every call returns a 32-bit status: 0 on success, else one of the
 * QDPA_RC_* codes below, or a code of the platform layer (qdpl.h) when a lock
 * or the thread could not be created.  A failed call leaves the library's
 * state as it was; only a failed qdpa_init leaves it not initialised.
 */
#ifndef QDPA_H
#define QDPA_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QDPA_RC_OK 0x00000000u
#define QDPA_RC_INVALID_ARGUMENT 0x20000000u
#define QDPA_RC_NOT_INITIALISED 0x20000003u /* also: qdpa_init twice */
#define QDPA_RC_DISK_IO 0x200A0001u         /* disk not opened, read or written */
#define QDPA_RC_FORMAT_WRITE 0x2002000Cu    /* qdpa_init could not format */
#define QDPA_RC_NO_BUFFER 0x20020005u       /* qdpa_init found no sector buffer */

/* Called on the heartbeat thread with QDPA_RC_DISK_IO when the heartbeat can
 * no longer be written (once per failure period) and with 0 when a write
 * succeeds again after such a report.  It must not call back into qdpa. */
typedef void (*qdpa_status_callback)(uint32_t status);

/* Initialises the library for node `node` of `nodes` (0 <= node < nodes < 32)
 * on the disk `diskName`, formats the disk when its cluster information
 * block does not carry the name's first four bytes, and starts the heartbeat
 * thread idle.  The name is referenced, not copied: the caller keeps it alive
 * until qdpa_terminate.  Interval and timeouts return to their defaults
 * (1000, 10000 and 60000 ms).
 * QDPA_RC_NOT_INITIALISED when already initialised; QDPA_RC_INVALID_ARGUMENT
 * for bad numbers or a null name or callback; QDPA_RC_DISK_IO when the disk
 * cannot be opened or its cluster information block read; QDPA_RC_NO_BUFFER,
 * QDPA_RC_FORMAT_WRITE, or the platform layer's code of a failed lock or
 * thread creation.  On failure nothing stays allocated. */
uint32_t qdpa_init(int node, int nodes, const char* diskName, qdpa_status_callback callback);

/* Turn the heartbeat writes on or off; the thread keeps running either way.
 * QDPA_RC_NOT_INITIALISED when not initialised. */
uint32_t qdpa_heartbeat_start(void);
uint32_t qdpa_heartbeat_stop(void);

/* Current interval and timeouts in milliseconds.  QDPA_RC_NOT_INITIALISED
 * when not initialised; QDPA_RC_INVALID_ARGUMENT for a null pointer. */
uint32_t qdpa_heartbeat_interval_get(int* ms);
uint32_t qdpa_join_timeout_get(int* ms);
uint32_t qdpa_leave_timeout_get(int* ms);

/* Store a new interval or timeout (ms > 0, else QDPA_RC_INVALID_ARGUMENT).
 * The retry counts of the membership check follow at its next run. */
uint32_t qdpa_heartbeat_interval_set(int ms);
uint32_t qdpa_join_timeout_set(int ms);
uint32_t qdpa_leave_timeout_set(int ms);

/* Stops the heartbeat thread, waits until it has ended (it may be inside a
 * write and its retries: up to about 4 s plus one interval), releases the
 * library's buffers and leaves it not initialised.
 * QDPA_RC_NOT_INITIALISED when not initialised. */
uint32_t qdpa_terminate(void);

/* Records that this node sees exactly the `count` nodes listed: the own
 * block announces the next generation (the cluster state map's generation
 * plus one) with that seen list and is written at once; every later
 * heartbeat repeats it.  QDPA_RC_NOT_INITIALISED; QDPA_RC_INVALID_ARGUMENT
 * for count <= 0 or above the number of nodes, a null list, or a node number
 * out of range; QDPA_RC_DISK_IO when the disk cannot be opened, the state
 * map read or the block written (the new image is then kept in memory and
 * the next heartbeat carries it). */
uint32_t qdpa_node_info_update(int count, const short* nodes);

/* Decides whether this node may go on: mode 0 when it joins (it may form
 * the cluster only when no other member's heartbeat moves during the join
 * wait), mode 1 after a failure (the rules of group size and lowest node
 * over the reconciled seen lists).  Blocks for up to 2 x interval x
 * (retries + 1).  *result is 1 (go on) or 0.  QDPA_RC_NOT_INITIALISED or
 * QDPA_RC_DISK_IO (disk not opened or state map not read) with *result 0;
 * QDPA_RC_INVALID_ARGUMENT for another mode or a null result (*result not
 * written). */
uint32_t qdpa_membership_check(int mode, int* result);

/* Advances the cluster generation on disk to the one this node announced,
 * with this node's seen list as its members, when the disk has not been
 * advanced to it already.  QDPA_RC_NOT_INITIALISED; QDPA_RC_DISK_IO on a
 * failed open, read or write. */
uint32_t qdpa_cluster_info_update(void);

#ifdef __cplusplus
}
#endif

#endif /* QDPA_H */
