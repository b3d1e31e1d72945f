// The node's service control manager ntsvcd: the services of the node's
// registry (keys below SYSTEM\CurrentControlSet\Services, kept by ntnoded)
// and the processes that run them, behind the local socket
// <instance>/run/ntsvc.sock, speaking qdwin/svc_wire.h.
//
// Threads: the caller of server_run accepts clients; each client has a
// thread that reads one request at a time and answers it; each service
// process has a thread that reads its channel; one thread starts the
// auto-start services at start-up.  One lock guards every table below; a
// thread that waits (a start for its program to connect or its dependency
// to run, a control for its handler) waits on the one condition variable,
// so the others go on meanwhile.
//
// A service's state as the manager keeps it (what QueryServiceStatus reads):
//
//   from            event                                to              function
//   STOPPED         StartService                         START_PENDING   start_service
//   START_PENDING   program missing / no connect in time STOPPED         start_service
//   any but STOPPED SetServiceStatus(state)              state           on_status
//   any but STOPPED its process ends without STOPPED     STOPPED, 1067   on_process_end
//   STOPPED         marked, last handle closed           (key deleted)   maybe_delete
//
// Invariants:
//   1. A service not STOPPED has its process (p); a STOPPED one has none.
//   2. A process takes further share-process services only while it is
//      connected and has one service not stopped; the end of its last makes
//      it end (its dispatcher returns).
//   3. Only processes of the manager's own user are served (peer
//      credentials); requests are bounded (svc_wire.h); a password is
//      never received, stored nor logged.
//   4. Every wait is bounded: 30 s (divided by QD_SVC_TIME_DIVISOR) for a
//      program to connect and a handler to return; for a dependency to
//      run, 30 s and longer while it reports progress within its wait hint,
//      20 minutes at most; 20 s for a service to stop at a shutdown.
//   5. A process in the table is not reaped yet: its pid is its own (a
//      zombie at worst), so a kill of a table's process never reaches a
//      process that took a reused pid.
#pragma once
#include <string>

namespace ntnode {

// Listens on the node's manager socket; false (with a message on standard
// error) when it cannot, or when another manager of the node runs.
bool svc_server_start(const std::string& instance_dir);
// Starts the auto-start services, then serves until SIGTERM or SIGINT; then
// ends the service processes and the manager's own (status 0): it never
// returns.
[[noreturn]] void svc_server_run();

}  // namespace ntnode
