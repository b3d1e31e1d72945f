// The service manager's part in a system shutdown, on a node whose harness
// carries shutdowns out (QD_SVC_SHUTDOWNS=1 in the manager's environment):
// once the node's pending request (qdwin/shutdown.h) is due, the manager
// shuts its services down (shutdown, 5, to those that accept it,
// dependents first, each given 20 s; then every service process ends), the
// request is marked complete and the manager ends with 0 (power off) or 3
// (reboot), as the machine would go down.  The harness ends the node's
// other processes and, for a reboot, boots the node again, whose new
// manager starts the auto-start services.  Elsewhere a request stays a
// line of the shutdown log.
//
// States of the watcher (one thread of the manager, shutdown_watch):
//
//   from      event                               to        function
//   idle      no request pending, or not yet due  idle      shutdown_watch
//   idle      the pending request is due          stopping  shutdown_watch
//   stopping  the services are down               down      shutdown_watch
//   any       the host is ending (stopping())     (return)  shutdown_watch
//
// Invariants:
//   1. A request is carried out once, not before its due time by the
//      manager's clock (a seam: host.now_ms).
//   2. It is marked complete only after the services are down.
//   3. Every wait is bounded: 100 ms a poll; the services' own waits are
//      the manager's (20 s each, divided by QD_SVC_TIME_DIVISOR).
#pragma once

#include <cstdint>
#include <string>

namespace ntnode {

// What the watcher needs of the manager.
class shutdown_host {
 public:
  virtual ~shutdown_host() = default;
  // Shuts the node's services down (see above); returns when done.
  virtual void shut_down_services() = 0;
  // The wall clock in ms since 1970 (the manager's clock: a seam).
  virtual int64_t now_ms() = 0;
  // Sleeps about ms (a seam: tests go on at once).
  virtual void pause_ms(int ms) = 0;
  // Whether the manager is ending (the watcher returns).
  virtual bool stopping() = 0;
  // A line for the manager's log.
  virtual void log(const std::string& line) = 0;
};

// Whether the harness asked for shutdowns to be carried out
// (QD_SVC_SHUTDOWNS=1).
bool shutdowns_carried_out();

// The watcher: polls the node's request (instance: its directory) until it
// is due, has the services shut down, marks the request complete and
// returns 3 for a reboot or 0 for a power off; -1 when the host is
// stopping first.
int shutdown_watch(shutdown_host& host, const std::string& instance);

}  // namespace ntnode
