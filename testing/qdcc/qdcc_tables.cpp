// Writing a node's daemon-control tables.
#include "qdcc_tables.h"

#include <cstring>

#include "qdcf.h"
#include "qdpl.h"
#include "qdpl_session.h"
#include "qdql_class.h"

namespace qdcc_test {

namespace {
const auto kChange = static_cast<qdql_action_requested>(18);
}

// For ids a, b, c, reverse takes index 2 first and gives "c,b,a". No components give an empty
// string.
std::string sequence(const std::vector<component>& components, bool reverse) {
  std::string out;
  for (size_t n = 0; n < components.size(); ++n) {
    const component& c = components[reverse ? components.size() - 1 - n : n];
    out += (n ? "," : "") + c.id;
  }
  return out;
}

// Each table is emptied before its insert, so repeated calls leave only the rows of the latest
// settings.
void write_tables(const std::string& computer_db, const std::string& cluster_db,
                  const settings& s) {
  {
    // The inner scope ends this context before the one on the cluster database is opened.
    qdql_context c(computer_db.c_str(), kChange, qdql_process_scope);
    c.exec("delete from qdccmgr_environment where 1=1");
    // read_block looks the block up by the logical name "qdcc_block", so the two must change
    // together.
    c.exec(
        "insert into qdccmgr_environment ( sem_shared_daemon_mgr_name, mem_shared_name, "
        "lock_shared_mgr_name, lock_shared_name ) values ( %s, %s, %s, %s )",
        "qdcc_mgr_sem", "qdcc_block", "qdcc_mgr_lock", "qdcc_block_lock");
    c.exec("delete from qdcc_environment where 1=1");
    // An empty sequence is derived from the component list: a, b starts as "a,b" and stops as
    // "b,a". The temporary strings behind c_str() live until the end of this whole statement, so
    // the pointers stay valid during exec.
    c.exec(
        "insert into qdcc_environment ( restart_retry_count, restart_time_wait, "
        "restart_time_span, recovery_mode, node_shutdown_timeout, executable_name, "
        "startup_sequence, shutdown_sequence, startup_timeout, shutdown_timeout ) values ( %d, "
        "%d, %d, %s, %d, %s, %s, %s, %d, %d )",
        s.restart_retry_count, s.restart_time_wait, s.restart_time_span,
        s.recovery_mode.c_str(), s.node_shutdown_timeout, s.controller.c_str(),
        (s.startup_sequence.empty() ? sequence(s.components, false) : s.startup_sequence).c_str(),
        (s.shutdown_sequence.empty() ? sequence(s.components, true) : s.shutdown_sequence).c_str(),
        s.startup_timeout, s.shutdown_timeout);
    c.exec("delete from qdccd_environment where 1=1");
    c.exec(
        "insert into qdccd_environment ( lock_shared_daemon_comp_name, lock_shared_daemon_name, "
        "sem_shared_daemon_comp_name ) values ( %s, %s, %s )",
        "qdcc_stop_lock", "qdcc_controller_lock", "qdcc_comp_sem");
    // One row per component follows. The lock name is built from the id ("db" gives
    // "qdcc_lock_db"), so ids must differ for components to have separate locks.
    c.exec("delete from qd_components where 1=1");
    for (const component& k : s.components)
      c.exec(
          "insert into qd_components ( id, executable_name, lock_name, startup_timeout, "
          "shutdown_timeout ) values ( %s, %s, %s, %d, %d )",
          k.id.c_str(), k.program.c_str(), ("qdcc_lock_" + k.id).c_str(), k.startup_timeout_ms,
          k.shutdown_timeout_ms);
  }
  qdql_context c(cluster_db.c_str(), kChange, qdql_process_scope);
  // Removes every row, not just the one with the key inserted below.
  c.exec("delete from qdtr_environment where 1=1");
  c.exec(
      "insert into qdtr_environment ( envkey, trc_exec_name, private_trace_buffer, "
      "default_params, trcfile_names ) values ( %s, %s, %b, %s, %s )",
      "MVXTRC", s.trace_command.c_str(), 1, "on", s.trcfile_names.c_str());
}

// Turns the logical name into this node's own object name, attaches, copies and detaches. *copy is
// left untouched when the result is false.
bool read_block(QDCC_CONFIG* copy) {
  char* name = nullptr;
  if (qdcf_get_name(qdcf_name_object, "qdcc_block", &name) != 0) return false;
  qdpl_mem mem = nullptr;
  void* at = nullptr;
  const uint32_t rc = qdpl_mem_shared_new(&mem, &at, name, 1, static_cast<int>(QDCC_BLOCK_SIZE));
  // Freed before rc is checked, so the failure path doesn't leak the name.
  qdpl_free(name);
  if (rc != 0) return false;
  // The copy must come before the detach, as the mapping behind at is gone afterwards.
  std::memcpy(copy, at, sizeof *copy);
  qdpl_mem_shared_delete(mem, 3);
  return true;
}

// Ids are found through offsets into the block's string pool, not pointers, so the lookup also
// works on a detached copy. The first match wins.
uint32_t component_pid(const QDCC_CONFIG& b, const std::string& id) {
  // The second bound keeps the index inside the array whatever count the copied block holds.
  for (uint32_t i = 0; i < b.count && i < QDCC_MAX_COMPONENTS; ++i) {
    const char* s = qdcc_pool_string(b, b.components[i].id_offset);
    if (s && id == s) return b.components[i].pid;
  }
  return 0;
}

}  // namespace qdcc_test
