/* qdcc: the component side of daemon control.
 *
 * A daemon that the daemon controller starts with "-cc" registers with it
 * (qdcc_service_alive, giving the callback that stops the component),
 * reports when it serves (qdcc_service_ready) and may ask for a node
 * shutdown (qdcc_node_shutdown) or for a crash dump after it ends
 * (qdcc_blue_screen).
 *
 * Until the controller's shared block is wired in, the controller is
 * reached through a report channel named in the environment:
 *
 *   QDCC_READY_FD    decimal number of an inherited, writable descriptor
 *                    (a pipe the controller reads); made close-on-exec on
 *                    first use, so programs the component starts never
 *                    hold it;
 *   QDCC_READY_FILE  path of a file to which each report is appended
 *                    (created with mode 0600 when missing).
 *
 * QDCC_READY_FD is used when both are set.  Every report is one line,
 * written with one write():
 *
 *   "alive <pid>\n"                   registration
 *   "ready <pid>\n"                   readiness
 *   "node_shutdown <pid> <reboot>\n"  node shutdown request
 *   "blue_screen <pid> <value>\n"     crash dump request (value > 0 asks
 *                                     for the dump, value <= 0 withdraws it)
 *
 * The stop signal is SIGTERM: qdcc_service_alive claims it from the
 * platform layer's console events (qdpl_stop.h) and starts a thread of its
 * own (stack of at least QDPL_MIN_STACK) that runs the stop callback once
 * when the first SIGTERM arrives, whichever thread the signal hit.  Later
 * SIGTERMs are absorbed.  The callback may end the process or return; the
 * thread ends after it returns.
 *
 * While the component is registered, SIGTERM is only the stop request: a
 * console CTRL-BREAK handler (qdpl_exception_enable kind 2) never sees it,
 * whether it was enabled before or after qdcc_service_alive.  Without a
 * registration (not under daemon control, or qdcc_service_alive failed)
 * SIGTERM stays CTRL-BREAK.  SIGINT (CTRL-C) is never taken.  A child made
 * by fork is not registered: SIGTERM takes its default action there.
 *
 * Status codes: 0 success;
 *   QDCC_RC_INVALID_PARAMETER  null callback, a second registration, or
 *                              readiness reported before registration or
 *                              twice;
 *   QDCC_RC_NOT_CONTROLLED     neither variable is set (the component was
 *                              not started by daemon control);
 *   QDCC_RC_NO_CHANNEL         the variable names no usable descriptor or
 *                              file, or the report could not be written;
 *   QDCC_RC_NO_THREAD          the stop thread or the claim on SIGTERM
 *                              could not be set up (nothing is registered).
 *
 * Threads: every call may be made from any thread; calls are serialised
 * inside.  The stop callback runs on qdcc's own thread, concurrently with
 * the component's threads.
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

/* Environment variables that name the report channel. */
#define QDCC_ENV_READY_FD "QDCC_READY_FD"
#define QDCC_ENV_READY_FILE "QDCC_READY_FILE"

typedef void (*qdcc_stop_callback)(void);

/* Registers the component and its stop callback; reports "alive".  On
 * failure nothing is registered and a later call may try again. */
qdcc_rc qdcc_service_alive(qdcc_stop_callback stop);

/* Reports that the component serves.  Needs a registration first. */
qdcc_rc qdcc_service_ready(void);

/* Asks daemon control to shut the node down; reboot 1 restarts it. */
qdcc_rc qdcc_node_shutdown(int reboot);

/* Asks daemon control for a crash dump when this component ends (value
 * above 0), or withdraws the request (value 0 or below). */
qdcc_rc qdcc_blue_screen(int value);

#ifdef __cplusplus
}
#endif

#endif /* QDCC_H */
