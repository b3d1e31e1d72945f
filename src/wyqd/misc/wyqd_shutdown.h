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

#include "wyqd_shutdown_codes.h"

[[noreturn]] void wyqd_shutdown(uint32_t code);
// The stop callback for daemon control: shuts down on a thread of its own
// and returns when everything but the exit is done; later calls return.
void wyqd_daemon_shutdown();
void wyqd_log_error(uint32_t code);
void wyqd_log_warning(uint32_t type);
// The reason's message text.
const char* wyqd_shutdown_message(uint32_t reason);
