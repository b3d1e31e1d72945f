// GsEnv: the group services daemon's settings and incarnation number.
//
// The settings are the one row of table qdgs_environment of the cluster
// database, read once at start-up (gs_get_env_init) and then handed out by
// column name (gs_get_env).  The node's computer database holds the same
// table, whose incarnation_number counts the daemon's starts on this node:
// gs_increment_incarnation_number adds one at every start.
//
// Result codes: 0 success, 5 out of memory, 33 any database or data failure,
// 30 unknown key (gs_get_env only).  Messages go to the product log.
//
// The incarnation update only counts as done when the row really holds the
// new value afterwards: an update that changed no row (the row was changed
// meanwhile) is a failure (33), because a reused incarnation would confuse
// every peer.  A new value whose low 16 bits would be 0xFFFF (the Nil
// incarnation) is stepped over: the stored number then grows by two.
//
// Threads: the main thread only; no locks.  Neither database stays open.
// The database calls go through qdgsd_env_os.h.
#pragma once

#include <cstdint>

constexpr int kGsOk = 0;
constexpr int kGsNoMemory = 5;
constexpr int kGsUnknownKey = 30;
constexpr int kGsDataFailure = 33;

// Reads the settings row.  Must run once before gs_get_env.
int gs_get_env_init();
// A new qdpl_malloc'd copy of the value of key in *value (text for
// logfile_names, remote_comm, local_comm; a 4-byte integer for
// incarnation_number, log_level, logfile_length).  *value is untouched on
// failure.  Keys are compared exactly (case-sensitive).
int gs_get_env(void** value, const char* key);
// Increments incarnation_number in the computer database; *value gets a
// qdpl_malloc'd 4-byte copy of the new number.
int gs_increment_incarnation_number(void** value);

// Seam for tests: forget the settings read (as in a fresh process).
void GsEnvResetForTest();
