/* qdpl stop hook: daemon control's claim on SIGTERM.
 *
 * SIGTERM has one owner in the process, the console events of
 * qdpl_session.h.  While a stop hook is set, every SIGTERM calls the hook
 * and raises no CTRL-BREAK event, whether or not a CTRL-BREAK handler is
 * enabled and whichever of the two was set first.  With no hook set,
 * SIGTERM is CTRL-BREAK again: the enabled handler gets it, or the signal
 * takes its default action (the process ends) when none is enabled.
 * SIGINT is never affected.
 *
 * The hook runs inside the signal handler, on whichever thread the signal
 * hit, once per SIGTERM: it must be async-signal-safe and decide itself what
 * a repeated signal means.  A child made by fork starts without a hook.
 *
 * For daemon control's component side (qdcc), which turns the first SIGTERM
 * into the component's stop request; components do not call it.
 */
#ifndef QDPL_STOP_H
#define QDPL_STOP_H

#include "qdpl.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*qdpl_stop_hook)(void);

/* Sets the hook, replacing any earlier one; null removes it.  Any thread.
 * QDPL_RC_FAILED when the signal handler could not be installed (the
 * earlier hook then stays). */
qdpl_rc qdpl_stop_hook_set(qdpl_stop_hook hook);

#ifdef __cplusplus
}
#endif

#endif /* QDPL_STOP_H */
