// The service manager's part in a system shutdown, on a node whose harness
// carries shutdowns out (QD_SVC_SHUTDOWNS=1 in the manager's environment):
// once the node's pending request (qdwin/shutdown.h) is due, the running
// services that accept shutdown get SERVICE_CONTROL_SHUTDOWN (5), the
// dependents before what they depend on, each given at most 20 s (divided
// by QD_SVC_TIME_DIVISOR) to stop; then every service process ends, the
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
//   idle      the pending request is due          stopping  carry_out_shutdown
//   stopping  each service stopped or its 20 s    stopping  carry_out_shutdown
//   stopping  all done: processes ended, complete down      carry_out_shutdown
//   any       the host asks to stop (stopping())  (return)  shutdown_watch
//
// Invariants:
//   1. Only services that run and accept shutdown get control 5, each once.
//   2. A service gets it only after every running service that depends on
//      it got it (and stopped or used its time).
//   3. Every wait is bounded: 20 s a service (scaled), 100 ms a poll.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ntnode {

// What the watcher needs of the manager; its calls take the manager's lock
// themselves.
class shutdown_host {
 public:
  struct running_service {
    std::string name;
    uint32_t accepted = 0;                  // SERVICE_ACCEPT_* bits
    std::vector<std::string> depends_on;    // its DependOnService names
  };
  virtual ~shutdown_host() = default;
  // The services that are not STOPPED.
  virtual std::vector<running_service> running() = 0;
  // Sends SERVICE_CONTROL_SHUTDOWN to name's handler (the manager's own
  // control); a Windows error number or 0.
  virtual uint32_t send_shutdown(const std::string& name) = 0;
  // Whether name is STOPPED (or gone).
  virtual bool stopped(const std::string& name) = 0;
  // Ends every service process (SIGKILL), each then STOPPED.
  virtual void end_processes() = 0;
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

// The order in which the services get shutdown: each after every running
// service that depends on it, directly or not; otherwise by name.
std::vector<std::string> shutdown_order(const std::vector<shutdown_host::running_service>& running);

// Carries one due request out (see above): the services' controls and waits
// of at most wait_ms each, their processes ended.
void carry_out_shutdown(shutdown_host& host, int wait_ms);

// The watcher: polls the node's request (instance: its directory) until it
// is due, carries it out, marks it complete and returns 3 for a reboot or 0
// for a power off; returns -1 when the host is stopping first.
int shutdown_watch(shutdown_host& host, const std::string& instance);

// 20 s divided by QD_SVC_TIME_DIVISOR (1 to 1000).
int shutdown_wait_ms();

}  // namespace ntnode
