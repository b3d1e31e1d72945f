/*
 * Replaces the contents of four daemon-control tables in a computer database with rows built from
 * one description. All four are emptied before the first insert, so a cleared flag or an empty
 * component list leaves its table without rows, whatever an earlier call wrote.
 */
#include "qdcc_tables.h"

#include "qdql_class.h"

namespace qdcc_test {

void write_tables(const std::string& computer_db, const tables& t) {
  const auto kChange = static_cast<qdql_action_requested>(18);
  qdql_context c(computer_db.c_str(), kChange, qdql_process_scope);
  c.exec("delete from qdccmgr_environment where 1=1");
  c.exec("delete from qdcc_environment where 1=1");
  c.exec("delete from qdccd_environment where 1=1");
  c.exec("delete from qd_components where 1=1");
  if (t.mgr_row)
    c.exec(
        "insert into qdccmgr_environment ( sem_shared_daemon_mgr_name, mem_shared_name, "
        "lock_shared_mgr_name, lock_shared_name ) values ( %s, %s, %s, %s )",
        "qdcc_mgr_sem", "qdcc_mem", "qdcc_mgr_lock", "qdcc_block_lock");
  // Only the recovery mode, the node shutdown timeout and the two sequences come from the
  // description; the other values are fixed here. The arguments are matched to the columns by
  // position.
  if (t.cc_row)
    c.exec(
        "insert into qdcc_environment ( restart_retry_count, restart_time_wait, "
        "restart_time_span, recovery_mode, node_shutdown_timeout, executable_name, "
        "startup_sequence, shutdown_sequence, startup_timeout, shutdown_timeout ) values ( %d, "
        "%d, %d, %s, %d, %s, %s, %s, %d, %d )",
        3, 100, 60000, t.recovery_mode.c_str(), t.node_shutdown_timeout, "qdccd",
        t.startup_sequence.c_str(), t.shutdown_sequence.c_str(), 20000, 20000);
  if (t.ccd_row)
    c.exec(
        "insert into qdccd_environment ( lock_shared_daemon_comp_name, lock_shared_daemon_name, "
        "sem_shared_daemon_comp_name ) values ( %s, %s, %s )",
        "qdcc_stop_lock", "qdcc_controller_lock", "qdcc_comp_sem");
  // The startup and shutdown sequences are separate strings that are not checked against this
  // list, so a caller changing one has to adjust the other.
  for (const component_row& r : t.components)
    c.exec(
        "insert into qd_components ( id, executable_name, lock_name, startup_timeout, "
        "shutdown_timeout ) values ( %s, %s, %s, %d, %d )",
        r.id.c_str(), r.program.c_str(), r.lock.c_str(), r.startup_timeout, r.shutdown_timeout);
}

}  // namespace qdcc_test
