// System shutdown requests: InitiateSystemShutdown and AbortSystemShutdown,
// and the calls through which the node's service manager takes a request.
//
// Nothing here touches the machine.  A request is recorded as a line of the
// node's "<instance>/log/shutdown.log"; the manager (on a node whose
// harness carries shutdowns out) reads the pending request, acts when it is
// due and marks it complete.  Lines, one JSON object each:
//
//   {"time":"...","event":"initiate","id":3,"seconds":2,"force":false,
//    "reboot":true,"due_ms":1797500000000,"message":"down"}
//   {"time":"...","event":"abort","id":3}
//   {"time":"...","event":"complete","id":3}
//
// id counts the node's requests from 1; due_ms is the wall clock (ms since
// 1970) at which the request is due.  A request is pending from its
// initiate line until the abort or complete line of its id.  Every caller
// holds an exclusive lock on the log (flock) while it reads and appends, so
// two requests never both pass the pending check.
//
// State of a node's request:
//   none --InitiateSystemShutdown--> pending
//   pending --AbortSystemShutdown--> none      (line "abort")
//   pending --shutdown_complete--> none        (line "complete")
//   pending --InitiateSystemShutdown--> pending, fails 1115
//   none --AbortSystemShutdown--> none, fails 1116
//
// Failures return false and set the last error (errors.h).  Thread-safe.
#pragma once
#include <cstdint>
#include <string>

namespace qdwin {

enum : uint32_t {
  ERROR_SHUTDOWN_IN_PROGRESS = 1115,
  ERROR_NO_SHUTDOWN_IN_PROGRESS = 1116,
};

// Longest message (characters) and delay (seconds) a request may carry;
// beyond either: ERROR_INVALID_PARAMETER (87).
constexpr size_t MAX_SHUTDOWN_MESSAGE = 512;
constexpr uint32_t MAX_SHUTDOWN_TIMEOUT = 10u * 365 * 24 * 60 * 60;

// Asks machine (null, "" or this node's name: this node; another node of the
// hosts table, "\\NODE2" or "NODE2") to shut down after seconds, closing
// programs without asking (force) and starting again (reboot).  Needs
// SeShutdownPrivilege enabled in the caller's token (else
// ERROR_PRIVILEGE_NOT_HELD, 1314); ERROR_SHUTDOWN_IN_PROGRESS (1115) while a
// request of that node is pending; 53 / 1722 for an unknown or silent node.
bool InitiateSystemShutdown(const char* machine, const char* message, uint32_t seconds, bool force,
                            bool reboot);
// Withdraws the pending request (1314 as above; ERROR_NO_SHUTDOWN_IN_PROGRESS,
// 1116, when there is none).
bool AbortSystemShutdown(const char* machine);

// ---- The manager's side ------------------------------------------------------------

struct shutdown_request {
  uint64_t id = 0;
  std::string message;
  uint32_t seconds = 0;
  bool force = false;
  bool reboot = false;
  int64_t due_ms = 0;  // wall clock, ms since 1970
};

// The pending request of the node with this instance directory: true and
// *out, or false (last error 0 when none is pending, else why the log could
// not be read).
bool shutdown_pending(const std::string& instance, shutdown_request* out);
// Records that the manager carried request id out; false with 1116 when it
// is not the pending one.
bool shutdown_complete(const std::string& instance, uint64_t id);

}  // namespace qdwin
