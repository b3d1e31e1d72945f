// qdcc_daemon: the daemon controller qdccd, the long-lived supervisor of a
// node's daemons (components).
//
// The manager (qdccmgr start) creates the shared block and its named objects
// and starts the controller without arguments.  The controller attaches the
// block, takes the controller lock for its whole life, reports that it is up
// (state 7, a post of the manager semaphore), starts each component of the
// start-up order with its command line ({program, "-cc"}, never through a
// shell), waits up to the component's startup_timeout for its registration
// and again for its readiness, then watches the running components with one
// blocking wait on their process descriptors.  When one ends it shuts the
// node down (recovery modes node_shutdown, node_shutdown_and_restart) or
// stops the others and starts them all again (service_restart), giving up
// after restart_retry_count quick failures in a row.
//
// Invariants:
//  1. The controller lock is held by the main thread from before state 7
//     until the process ends: the manager's watcher never sees it free while
//     the controller lives.
//  2. The component stop lock is held by the main thread from the start of an
//     attempt until qdcc_stop_all releases it; every attempt that ends,
//     whatever way, runs qdcc_stop_all, so no component of a failed attempt
//     outlives it.
//  3. A component is terminated only through the process descriptor of the
//     controller's own child (opened at creation, before the child can be
//     reaped): a reused pid never reaches a stranger.
//  4. An exit watcher exists only during a component's readiness wait; once
//     cancelled it never posts the component semaphore.
//  5. Lock order in the controller: controller lock, component stop lock,
//     block lock (the block lock is given up while the stop lock is taken).
//
// Attempt states (the block's state word):
//
//   from        event                              to   function
//   0 (manager) controller up                      7    qdcc_daemon_main
//   1, 4, 8     component ends while starting      3    exit watcher
//   1, 3, 4, 8  registration/readiness times out    4    qdcc_start_all
//   1, 4, 8     every component runs               8    qdcc_watch
//   4, 8        retry count exhausted              5    qdcc_run
//   any         component asks for node shutdown   2    (component side)
//
// Exit codes: 0 normal end (also after giving up), 1 after a node shutdown
// was initiated, 0xFFFFFFFF when the supervision loop failed, 0x20000000
// (database path or shared-memory name unknown), 0x2009000d (block or a lock
// not attachable), 0x20020006 (manager semaphore not postable).
//
// Threads: the main thread runs everything; an exit watcher thread exists
// during each readiness wait.
#pragma once

// The controller's program: start-up, supervision, end.  Returns the exit code.
int qdcc_daemon_main(int argc, char** argv);
