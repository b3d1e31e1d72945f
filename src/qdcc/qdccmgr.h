// qdccmgr: the daemon manager, a short-lived command-line program.
//
//   qdccmgr start | stop | restart
//
// start reads the daemon-control configuration of the node's computer
// database, creates the shared block and every named object of daemon
// control, starts the controller qdccd and waits until it reports that every
// component runs (or, while it retries, goes on waiting); the controller
// stays.  stop finds whatever daemon control left running on the node, ends
// the controller (whose death frees the component stop lock, the
// components' stop signal) and gives each component, in the shut-down
// order, its shut-down time before it is terminated.  restart is a stop
// whose result is ignored, then a start that first sleeps restart_time_wait.
//
// The result is a status code (qdcc_block.h), printed with its text and
// used as the exit code: 0 " Start command successfully completed " (and
// the like), 0x20090003 the usage line, 0x20090019 no computer database.
// "--help" (or "-h", "help") prints the usage and the two variables and
// ends with 0 before any database is looked for.  A missing computer
// database, or programs not found without QD_INSTALL_DIR (0x20090008,
// 0x20090009), add a line on standard error naming the variable.
//
// Invariants:
//  1. The manager lock is held exactly while a start command runs: a second
//     start (0x20090000) and a stop (which then ends that start) see it.
//  2. A process is terminated only when proven the one the record names:
//     its descriptor opened first, then its program checked and the lock
//     that shows it lives (controller lock, component lock) found held; the
//     controller of a failed start is the manager's own child.
//  3. The watcher thread of a start waits on the controller lock and a
//     cancel event; deleting it sets the event and joins it.
//
// Start command, state of the block as the manager sees it:
//
//   from   event                         to   function
//   -      block written                 0    qdcc_start
//   7      controller up (first post)    1    qdcc_launch
//   1      all running (second post)     8    (controller) -> success
//   4      retrying, wait ran out        4    qdcc_launch: wait again
//   any    controller ended (watcher)    6    qdcc_controller_watch
//          (2 and 5 are kept)
//
// Threads: the main thread, and the watcher during a start.
#pragma once

#include <cstdint>

// Runs the command of argv; returns the status code.
uint32_t qdccmgr_main(int argc, char** argv);
