// The configuration tables and their creation.
#include "qdql_tables.h"

#include <string.h>

#include <string>

#include "qdql_class.h"

namespace {

// Holds the configuration schema as constant data and turns it into SQL on request. Each column
// list is a static array, and kTables joins such an array to a table name and the database it
// belongs to, with the column count taken from the array's size. The lookup functions walk or hand
// out kTables itself, so their results point into static storage and are not to be freed. Creation
// walks the same array, skips tables of other databases and tables already present, and builds one
// create statement from the column list. A new table therefore needs a column list and a kTables
// row, and no other code.
constexpr cr_value_type C = cr_value_type_char;
constexpr cr_value_type I = cr_value_type_integer;
// The column lists use just these three kinds; type_name below must keep a spelling for each of
// them.
constexpr cr_value_type B = cr_value_type_boolean;

// The preprocessor splits the braced column entries at their commas, so the macro takes them as
// variable arguments and __VA_ARGS__ puts them back together unchanged as the array's initializer.
#define QDQL_COLUMNS(name, ...) const qdql_config_column name[] = {__VA_ARGS__};

QDQL_COLUMNS(meta_configuration, {"computer_configuration_name", C},
             {"cluster_configuration_name", C})
QDQL_COLUMNS(qdgs_env_cluster, {"logfile_names", C}, {"remote_comm", C}, {"local_comm", C},
             {"log_level", I}, {"logfile_length", I})
QDQL_COLUMNS(qdgs_env_computer, {"incarnation_number", I})
QDQL_COLUMNS(qdql_env_cluster, {"local_comm", C}, {"server_connect_retry_count", I},
             {"server_connect_retry_timeout", I}, {"tidy_interval", I}, {"prefix", C})
QDQL_COLUMNS(qdql_env_computer, {"prefix", C})
QDQL_COLUMNS(qdtr_env, {"envkey", C}, {"trc_exec_name", C}, {"private_trace_buffer", B},
             {"default_params", C}, {"trcfile_names", C})
QDQL_COLUMNS(qdts_env_cluster, {"local_comm", C})
QDQL_COLUMNS(qdts_env_computer, {"mem_shared_1_name", C}, {"mem_shared_2_name", C})
QDQL_COLUMNS(wyqd_env, {"local_comm", C}, {"group_name", C}, {"debug", B}, {"quorum_timeout", I},
             {"is_mscs_alive_interval", I}, {"shared_anything", I}, {"ha_ping_timeout", I},
             {"ha_max_retries", I}, {"ha_sleep_before_retry", I}, {"handshake_limit", I},
             {"handshake_limit_per_address", I}, {"handshake_timeout", I})
QDQL_COLUMNS(qdts_tunables, {"heartbeat_interval", I})
QDQL_COLUMNS(qd_topology, {"computer_id", I}, {"network_name", C}, {"priority", I},
             {"ip_address", C})
QDQL_COLUMNS(qd_computer, {"id", I})
QDQL_COLUMNS(wyrs_env_cluster, {"agent_name", C}, {"debug_flags", C}, {"qdgs_group_name", C},
             {"initial_smd_file", C}, {"wait_for_qdgs_timeout", I}, {"shutdown_timeout", I},
             {"qdpa_hb_interval", I}, {"qdpa_join_timeout", I}, {"qdpa_leave_timeout", I},
             {"qdpa_partition_name", C}, {"use_qdpa_partition", B}, {"shutdown_timeout_go_sm", I},
             {"shutdown_timeout_cl_sm", I}, {"shutdown_timeout_gs_sm", I},
             {"shutdown_timeout_rg_sm", I}, {"panic", B})
QDQL_COLUMNS(wyrs_env_computer, {"state", C})
QDQL_COLUMNS(qdccmgr_env, {"sem_shared_daemon_mgr_name", C}, {"mem_shared_name", C},
             {"lock_shared_mgr_name", C}, {"lock_shared_name", C})
QDQL_COLUMNS(qdcc_env, {"restart_retry_count", I}, {"restart_time_wait", I},
             {"restart_time_span", I}, {"recovery_mode", C}, {"node_shutdown_timeout", I},
             {"executable_name", C}, {"startup_sequence", C}, {"shutdown_sequence", C},
             {"startup_timeout", I}, {"shutdown_timeout", I})
QDQL_COLUMNS(qdccd_env, {"lock_shared_daemon_comp_name", C}, {"lock_shared_daemon_name", C},
             {"sem_shared_daemon_comp_name", C})
QDQL_COLUMNS(qd_components, {"id", C}, {"executable_name", C}, {"lock_name", C},
             {"startup_timeout", I}, {"shutdown_timeout", I})
QDQL_COLUMNS(qdql_config_info, {"start_mode", C}, {"computer_id", I}, {"instance_id", I},
             {"group_name", C}, {"qd_install_dir", C}, {"qd_instance_dir", C},
             {"last_restart_at", C})
QDQL_COLUMNS(diag_info, {"DIAG_INFO", C})

#define QDQL_TABLE(db, name, cols) \
  { db, name, cols, sizeof(cols) / sizeof(cols[0]) }

const qdql_config_table kTables[] = {
    QDQL_TABLE(qdql_config_meta, "meta_configuration", meta_configuration),
    QDQL_TABLE(qdql_config_cluster, "qdgs_environment", qdgs_env_cluster),
    QDQL_TABLE(qdql_config_cluster, "qdql_environment", qdql_env_cluster),
    QDQL_TABLE(qdql_config_cluster, "qdtr_environment", qdtr_env),
    QDQL_TABLE(qdql_config_cluster, "qdts_environment", qdts_env_cluster),
    QDQL_TABLE(qdql_config_cluster, "wyqd_environment", wyqd_env),
    QDQL_TABLE(qdql_config_cluster, "wyrs_environment", wyrs_env_cluster),
    QDQL_TABLE(qdql_config_cluster, "qdts_tunables", qdts_tunables),
    QDQL_TABLE(qdql_config_cluster, "qd_topology", qd_topology),
    QDQL_TABLE(qdql_config_computer, "qdgs_environment", qdgs_env_computer),
    QDQL_TABLE(qdql_config_computer, "qdql_environment", qdql_env_computer),
    QDQL_TABLE(qdql_config_computer, "qdts_environment", qdts_env_computer),
    QDQL_TABLE(qdql_config_computer, "wyrs_environment", wyrs_env_computer),
    QDQL_TABLE(qdql_config_computer, "qd_computer", qd_computer),
    QDQL_TABLE(qdql_config_computer, "qdccmgr_environment", qdccmgr_env),
    QDQL_TABLE(qdql_config_computer, "qdcc_environment", qdcc_env),
    QDQL_TABLE(qdql_config_computer, "qdccd_environment", qdccd_env),
    QDQL_TABLE(qdql_config_computer, "qd_components", qd_components),
    QDQL_TABLE(qdql_config_qdql_info, "qdql_config_info", qdql_config_info),
    QDQL_TABLE(qdql_config_qdgs_info, "Snapshot_Info", diag_info),
    QDQL_TABLE(qdql_config_qdgs_info, "NameServer_Info", diag_info),
    QDQL_TABLE(qdql_config_qdgs_info, "MetaGroup_Info", diag_info),
    QDQL_TABLE(qdql_config_qdgs_info, "Client_Info", diag_info),
    QDQL_TABLE(qdql_config_qdgs_info, "Group_Info", diag_info),
    QDQL_TABLE(qdql_config_qdgs_info, "Vote_Info", diag_info),
    QDQL_TABLE(qdql_config_qdgs_info, "Counts_Info", diag_info),
    QDQL_TABLE(qdql_config_qdgs_info, "PBS_Info", diag_info),
};

// Gives the SQL type word that follows a column name in the create statement.
const char* type_name(cr_value_type t) {
  switch (t) {
    case cr_value_type_boolean: return "BOOLEAN";
    case cr_value_type_integer: return "INTEGER";
    // Covers the char kind and everything not listed above, so a column list that starts using a
    // further kind needs its own case here or the column would be declared CHAR.
    default: return "CHAR";
  }
}

}  // namespace

// Hands out the array itself and its length; count is written without a check, so it must not be
// null.
const qdql_config_table* qdql_config_tables(unsigned* count) {
  *count = sizeof(kTables) / sizeof(kTables[0]);
  return kTables;
}

// Both keys are needed, because a name can occur in more than one database: qdgs_environment is a
// five-column table in the cluster database and a one-column table in the computer database.
const qdql_config_table* qdql_config_table_find(qdql_config_db db, const char* name) {
  // The comparison is case-sensitive, so "snapshot_info" does not find "Snapshot_Info".
  for (const auto& t : kTables)
    if (t.db == db && strcmp(t.name, name) == 0) return &t;
  return nullptr;
}

// Works through kTables in array order and issues one statement per table of db that is absent.
// Because present tables are skipped, a repeated call creates only what is still lacking.
void qdql_tables_create(qdql_context& ctx, qdql_config_db db) {
  for (const auto& t : kTables) {
    // ctx must already be open on the database that db stands for; db merely selects the rows of
    // kTables and is not compared with the context.
    if (t.db != db) continue;
    qdql_db* d = ctx.get_imp()->get_db();
    {
      // The monitor covers the look into the table collection and is released at the end of this
      // block, also when continue leaves it, so it is not held while the statement below runs.
      qdgl_sync_monitor m(*d);
      if (d->tables().contains(qdql_name(t.name))) continue;
    }
    // For qd_computer the finished text is "create table qd_computer ( id INTEGER )".
    std::string sql = std::string("create table ") + t.name + " ( ";
    for (unsigned i = 0; i < t.column_count; ++i) {
      // The separator goes before each column but the first, which leaves no trailing comma.
      if (i) sql += ", ";
      sql += t.columns[i].name;
      sql += ' ';
      sql += type_name(t.columns[i].type);
    }
    sql += " )";
    ctx.exec(sql.c_str());
  }
}
