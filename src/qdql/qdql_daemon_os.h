// The platform calls of the database daemon's client, behind a table that
// tests may replace to count attempts and inject faults.
//
// Called by the computer- and cluster-scope calls of the database interface,
// on the thread that made them, with the client's request lock held.
// Replace entries only while no other thread uses the database; a
// replacement must stay valid until qdql_daemon_reset_os() restores the real
// calls (tests use qdtest::scoped_os), and connect's clients until
// qdql_daemon_disconnect.
#pragma once

#include <cstdint>

#include "qdgl_rpc.h"

struct qdql_daemon_os_calls {
  // One connection attempt to the service on this node; throws on failure.
  qdgl_rpc_client* (*connect)(const char* service);
  // The pause between two attempts.
  void (*pause)(int milliseconds);
  // The cluster database's path (qdcf_get_db_name kind 2): 0 and a path to
  // free with qdpl_free, or a status code.
  uint32_t (*cluster_db_name)(char** path);
};

// The table in use.
qdql_daemon_os_calls& qdql_daemon_os();
// Back to the real calls.
void qdql_daemon_reset_os();
