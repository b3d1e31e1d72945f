/* qdcc: the component side of daemon control.
 *
 * A daemon that the daemon controller starts with "-cc" registers with it
 * (qdcc_service_alive, giving the callback that stops the component),
 * reports when it serves (qdcc_service_ready) and may ask for a node
 * shutdown (qdcc_node_shutdown) or for a crash dump after it ends
 * (qdcc_blue_screen).  All of it goes through the node's daemon-control
 * block (qdcc_block.h), found through the computer configuration database:
 *
 *   registration  attaches the block, its three locks and the component
 *                 semaphore (held until the process ends, as a Windows
 *                 component holds what it inherits); takes the record
 *                 components[startup_order[start_position]] when its
 *                 program is this process's executable and no other live
 *                 process holds its pid; starts the
 *                 watcher thread, which takes the component's own lock and
 *                 holds it while the process lives; writes pid and
 *                 watcher_thread (the watcher's kernel thread id); posts
 *                 comp_sem.
 *   readiness     posts comp_sem again.
 *   stop          the watcher waits on the component stop lock; once it is
 *                 free (released by the controller, or abandoned when the
 *                 controller died) it releases it at once, waits until
 *                 the components before it in the shut-down order have
 *                 ended (each at most its shutdown_timeout), runs the stop
 *                 callback on its own thread and sets pid to 0.  A normal
 *                 exit of the process sets pid to 0 too.  A watcher deleted
 *                 by the controller's crash path (qdcc_watcher_delete of
 *                 qdcc_misc.h) ends at the stop without the callback and
 *                 leaves pid, so the controller terminates the process.
 *   node shutdown sets state to 2 (QDCC_STATE_NODE_SHUTDOWN); without a
 *                 running controller it also makes the shutdown request.
 *   crash dump    sets the record's dump_requested to the value when it is
 *                 above 0, else to 0 (the request withdrawn).
 * SIGTERM is not touched: it stays the console's CTRL-BREAK.
 *
 * Status codes: 0 success;
 *   QDCC_RC_INVALID_PARAMETER  null callback, a second registration, or
 *                              readiness reported before registration or
 *                              twice;
 *   QDCC_RC_NOT_CONTROLLED     no daemon control runs on the node (no
 *                              computer database, no block of its name), or
 *                              a request made before a registration;
 *   QDCC_RC_NO_CHANNEL         the block, a lock or the semaphore cannot be
 *                              attached, the block's record is out of
 *                              bounds or another program's or process's,
 *                              or a post failed;
 *   QDCC_RC_NO_THREAD          the watcher thread could not be started
 *                              (nothing is registered).
 *
 * Threads: every call may be made from any thread; calls are serialised
 * inside.  The stop callback runs on qdcc's watcher thread, concurrently
 * with the component's threads.
 */
#ifndef QDCC_H
#define QDCC_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t qdcc_rc;

#define QDCC_RC_OK 0x00000000U
#define QDCC_RC_INVALID_PARAMETER 0x20000000U
#define QDCC_RC_NO_CHANNEL 0x2009000DU
#define QDCC_RC_NO_THREAD 0x20090013U
#define QDCC_RC_NOT_CONTROLLED 0x20090019U

typedef void (*qdcc_stop_callback)(void);

/* Registers the component and its stop callback.  On failure nothing is
 * registered and a later call may try again. */
qdcc_rc qdcc_service_alive(qdcc_stop_callback stop);

/* Reports that the component serves.  Needs a registration first. */
qdcc_rc qdcc_service_ready(void);

/* Asks daemon control to shut the node down (the recovery settings say
 * whether it restarts; reboot is accepted and not used).  When the
 * controller that the block names no longer runs (daemon control is being
 * stopped), the request is made here (InitiateSystemShutdown with the
 * block's delay and restart setting); QDCC_RC_NO_CHANNEL when that fails. */
qdcc_rc qdcc_node_shutdown(int reboot);

/* Asks daemon control for a crash dump when this component ends (value
 * above 0), or withdraws the request (value 0 or below). */
qdcc_rc qdcc_blue_screen(int value);

#ifdef __cplusplus
}
#endif

#endif /* QDCC_H */
