// wyqd_shutdown.h: the one way the cluster service ends, and its product
// log entries.
//
// Code: bits 0-15 the reason, bit 31 a node shutdown after the daemon has
// stopped.  wyqd_shutdown runs once (shutdown_lock held to the end; a second
// caller blocks until the process ends): install the quiet top-level
// exception handler, log the reason, leave the group,
// (MSCS steps when this daemon started it: the monitor thread's end
// awaited, bounded, MSCS stopped; a failed stop, or an MSCS process still
// running after it, means a node shutdown), and while the cluster hive is
// still loaded (MSCS never came up) MSCS's persistent state put back from
// the product subtree, the privileges given up and the hive unloaded (so
// that the next start can load it again); post hive_sema and
// mscs_stopped_sema, stop the RPC server (rpc_server_stop is set first, the
// wait for the stop request's reply is bounded, so the RPC thread itself
// may call it), destroy the managers, ask daemon control for the node
// shutdown when bit 31 says so (warnings instead in debug mode), post
// shutdown_sema and end the process with the code's low byte as exit
// status (_exit, once the logs are written).
//
// Log identifiers: reason | 0x3650000 (0x650000 for reason 0), the node
// shutdown notice reason | 0x3650000, warnings type | 0x1650000.
#pragma once

#include <stdint.h>

enum : uint32_t {
  WYQD_SHUTDOWN_NORMAL = 0,
  WYQD_SHUTDOWN_ALIVE_FAIL = 1,
  WYQD_SHUTDOWN_CLUSTER_CFG_FAIL = 2,
  WYQD_SHUTDOWN_COMPUTER_CFG_FAIL = 3,
  WYQD_SHUTDOWN_LOAD_CLUSTER_HIVE_FAIL = 16,
  WYQD_SHUTDOWN_QUOLOG_BACKUP_FAIL = 17,
  WYQD_SHUTDOWN_JOIN_FAIL = 32,
  WYQD_SHUTDOWN_DCRP_FAIL = 33,
  WYQD_SHUTDOWN_CONFIG_RETRIEVE_FAIL = 34,
  WYQD_SHUTDOWN_CONFIG_RETRIEVE_ABORT = 35,
  WYQD_SHUTDOWN_BAD_STATE = 36,
  WYQD_SHUTDOWN_MSCS_TEST_FAIL = 48,
  WYQD_SHUTDOWN_MSCS_WAS_RUNNING = 49,
  WYQD_SHUTDOWN_MSCS_START_FAIL = 50,
  WYQD_SHUTDOWN_MSCS_STOP_FAIL = 51,
  WYQD_SHUTDOWN_MSCS_ALIVE_FAIL = 52,
  WYQD_SHUTDOWN_DLL_INIT_FAIL = 53,
  WYQD_SHUTDOWN_STATUS_INIT_FAIL = 54,
  WYQD_SHUTDOWN_NOT_READY = 64,
  WYQD_SHUTDOWN_CLIENT_THREAD_FAIL = 65,
  WYQD_SHUTDOWN_TERMINATION_FAIL = 66,
  WYQD_SHUTDOWN_CONSISTENCY_FAIL = 80,
  WYQD_SHUTDOWN_CONSISTENCY_FATAL = 81,
  WYQD_SHUTDOWN_CONSISTENCY_MSCS_DOWN = 82,
  WYQD_SHUTDOWN_MANAGERS_FAIL = 88,
  WYQD_SHUTDOWN_FATAL = 96,
  WYQD_SHUTDOWN_FATAL_RPC = 97,
  WYQD_NODE_SHUTDOWN = 0x80000000u,
  WYQD_TERMINATE_LOGIC = WYQD_NODE_SHUTDOWN | WYQD_SHUTDOWN_CONSISTENCY_FAIL,
  WYQD_TERMINATE_FATAL_RC = WYQD_NODE_SHUTDOWN | WYQD_SHUTDOWN_CONSISTENCY_FATAL,
  WYQD_TERMINATE_MSCS_DEAD = WYQD_NODE_SHUTDOWN | WYQD_SHUTDOWN_CONSISTENCY_MSCS_DOWN,
};

[[noreturn]] void wyqd_shutdown(uint32_t code);
// The stop callback for daemon control: shuts down on a thread of its own
// and returns when everything but the exit is done; later calls return.
void wyqd_daemon_shutdown();
void wyqd_log_error(uint32_t code);
void wyqd_log_warning(uint32_t type);
// The reason's message text.
const char* wyqd_shutdown_message(uint32_t reason);
