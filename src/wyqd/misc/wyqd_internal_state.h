// wyqd_internal_state.h: the cluster service's daemon-wide state, its
// configuration getters and paths.
//
// wyqd_internal_state::wyqd_state() is the one record of the process: its
// flags, settings and the semaphores through which the daemon's threads
// meet.  The daemon program fills the settings on its main thread before
// any other thread starts (the first call of wyqd_state() is made there);
// the three MSCS flags are read and set under the record's own lock, every
// other field directly (single bytes and words whose order the semaphores
// give).
//
// Flags move one way during a run: config_read, hive_loaded,
// managers_created, rpc_server_started, gs_joined and wyqd_server_ready
// become true during start-up and join; wyqd_shutdown clears
// wyqd_server_ready, gs_joined and rpc_server_started and sets
// rpc_server_stop and mscs_monitor_stop.
//
// Getters (getenv_*) read the one value of a column of a table with exactly
// one row; a database status throws through exc_t::throw_qdgl_error (text
// "qd_rc"), another row count throws exc_assertion_failed_t "assertion
// failed: size == 1".  The database handle is the caller's.
#pragma once

#include <stdint.h>

#include <atomic>

#include "qdgl_ntarray.h"
#include "qdgl_sync.h"

struct qdql_context;

using wyqd_str = qdgl_ntarray_of<char, 0>;
using wyqd_uni = qdgl_ntarray_of<unsigned short, 0>;

class wyqd_internal_state : public qdgl_sync_lock_private {
 public:
  static wyqd_internal_state& wyqd_state();

  bool started_mscs_get();
  void started_mscs_set(bool v);
  bool starting_mscs_get();
  void starting_mscs_set(bool v);
  bool mscs_monitor_stop_get();
  void mscs_monitor_stop_set(bool v);

 private:
  bool started_mscs = false;
  bool starting_mscs = false;
  bool mscs_monitor_stop = false;

 public:
  qdgl_sync_lock_private shutdown_lock;
  int32_t cc_enabled = 0;
  int32_t debug = 0;
  std::atomic<bool> gs_joined{false};
  std::atomic<bool> wyqd_server_ready{false};
  std::atomic<bool> hive_loaded{false};
  wyqd_str local_comm;
  wyqd_str group_name;
  wyqd_str log_path;
  wyqd_uni sm_name;
  bool config_read = false;
  std::atomic<bool> rpc_server_started{false};
  qdgl_sync_sema_private wyqd_rpc_sema;
  int32_t computer_id = 0;
  int32_t heartbeat_interval = 0;
  int32_t node_count = 0;
  int32_t quorum_timeout = 0;
  int32_t is_mscs_alive_interval = 0;
  std::atomic<bool> rpc_server_stop{false};
  qdgl_sync_sema_private rpc_end_sema;
  qdgl_sync_sema_private mscs_monitor_sema;
  qdgl_sync_sema_private hive_sema;
  qdgl_sync_sema_private shutdown_sema;
  qdgl_sync_sema_private mscs_stopped_sema;
  int32_t shared_anything = 0;
  wyqd_uni local_quorum;
  uint32_t bid_timestamp = 0;
  int32_t bid_winner = 0;
  std::atomic<bool> needs_replication{false};
  std::atomic<bool> managers_created{false};
  int32_t ha_ping_timeout = 130;
  int32_t ha_max_retries = 2;
  int32_t ha_sleep_before_retry = 30;
  // Connections in their handshake at once, in all and from one peer
  // address, and the handshake's wait for its first request (ms); beyond
  // the limits a connection is closed at once (wyqd_ha_rpc_server.h).
  int32_t handshake_limit = 128;
  int32_t handshake_limit_per_address = 32;
  int32_t handshake_timeout = 5000;

 private:
  wyqd_internal_state() = default;
};

// Which database get_db_path_name names.
enum wyqd_cfg_type { wyqd_cfg_cluster = 0, wyqd_cfg_computer = 1 };

int getenv_int(qdql_context* db, const char* table, const char* column);
// The same, or fallback when the value is absent, null or not positive.
int getenv_int_or(qdql_context* db, const char* table, const char* column, int fallback);
int getenv_bool(qdql_context* db, const char* table, const char* column);
wyqd_str getenv_str(qdql_context* db, const char* table, const char* column);
wyqd_uni getenv_uni(qdql_context* db, const char* table, const char* column);
// The number of distinct values of the column.
int getenv_table_size(qdql_context* db, const char* table, const char* column);
// Registers every node's address on the first network (by priority) with
// the group-services table of node addresses.
void getenv_peer_ip(qdql_context* db, const char* table, const char* network_column,
                    const char* priority_column, const char* id_column,
                    const char* address_column);
void echo_usage(const char* program_name);
// The log directory with its trailing separator.
wyqd_str get_log_path();
wyqd_str get_db_path_name(wyqd_cfg_type type);
// %SystemRoot%\Cluster\CLUSDB (wide), the cluster hive file.
wyqd_uni get_local_quorum();
