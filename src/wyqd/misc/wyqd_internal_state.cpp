// wyqd_internal_state.cpp: the daemon-wide record and the configuration
// getters.
#include "wyqd_internal_state.h"

#include <string.h>

#include "qdgl_bits.h"
#include "qdgl_exc.h"
#include "qdgl_utf.h"
#include "wygl_gs_peer.h"
#include "wyqd_qdql.h"
#include "wyqd_trace.h"

wyqd_internal_state& wyqd_internal_state::wyqd_state() {
  // The record is made on the first call and never deleted, so no destructor runs at exit while
  // other threads may still use its lock or semaphores.
  static wyqd_internal_state* state = new wyqd_internal_state();  // lives to the exit
  return *state;
}

// The record is itself the lock that the monitor takes. Each accessor holds it for its own read or
// write only, so a get followed by a set is two separate steps and another thread may change the
// flag in between.
bool wyqd_internal_state::started_mscs_get() {
  qdgl_sync_monitor hold(*this);
  return started_mscs;
}
void wyqd_internal_state::started_mscs_set(bool v) {
  qdgl_sync_monitor hold(*this);
  started_mscs = v;
}
bool wyqd_internal_state::starting_mscs_get() {
  qdgl_sync_monitor hold(*this);
  return starting_mscs;
}
void wyqd_internal_state::starting_mscs_set(bool v) {
  qdgl_sync_monitor hold(*this);
  starting_mscs = v;
}
bool wyqd_internal_state::mscs_monitor_stop_get() {
  qdgl_sync_monitor hold(*this);
  return mscs_monitor_stop;
}
void wyqd_internal_state::mscs_monitor_stop_set(bool v) {
  qdgl_sync_monitor hold(*this);
  mscs_monitor_stop = v;
}

namespace {

// Every nonzero status throws, so callers free their tables first and filter out any status that
// is not an error to them.
void check(uint32_t rc) {
  if (rc != 0) exc_t::throw_qdgl_error(__FILE__, __LINE__, rc, "qd_rc");
}

// One SELECT, its table freed on every path.
class select_one {
 public:
  select_one(qdql_context* db, const char* table, const char* column) {
    check(qdql_table_new(&table_, db, "select %i from %i", column, table));
    unsigned rows = 0;
    uint32_t rc = qdql_table_size(table_, &rows);
    // A constructor that throws gets no destructor call, so the table is deleted by hand here and
    // on the failure path below.
    if (rc == 0 && rows != 1) {
      qdql_table_delete(table_);
      throw exc_assertion_failed_t(__FILE__, __LINE__, "assertion failed: size == 1");
    }
    if (rc == 0) rc = qdql_row_iter_new(&row_, table_);
    if (rc != 0) {
      qdql_table_delete(table_);
      check(rc);
    }
  }
  ~select_one() {
    // The cursor goes before the table it was made from.
    qdql_row_iter_delete(row_);
    qdql_table_delete(table_);
  }
  qdql_cursor* row() { return row_; }

 private:
  qdql_relation* table_ = nullptr;
  qdql_cursor* row_ = nullptr;
};

}  // namespace

int getenv_int(qdql_context* db, const char* table, const char* column) {
  select_one s(db, table, column);
  int v = 0;
  check(qdql_row_iter_get_i32(s.row(), column, &v));
  return v;
}

// Every failure ends in the fallback: a database error, a row count other than 1, an absent
// column. With fallback 30, a stored 45 gives 45, while 0 or -5 gives 30.
int getenv_int_or(qdql_context* db, const char* table, const char* column, int fallback) {
  try {
    select_one s(db, table, column);
    int has = 0, v = 0;
    if (qdql_row_iter_contains(s.row(), column, &has) != 0 || !has) return fallback;
    check(qdql_row_iter_get_i32(s.row(), column, &v));
    return v > 0 ? v : fallback;
  } catch (...) {
    return fallback;
  }
}

int getenv_bool(qdql_context* db, const char* table, const char* column) {
  select_one s(db, table, column);
  int v = 0;
  check(qdql_row_iter_get_bool(s.row(), column, &v));
  return v;
}

wyqd_str getenv_str(qdql_context* db, const char* table, const char* column) {
  select_one s(db, table, column);
  const char* v = nullptr;
  check(qdql_row_iter_get_char(s.row(), column, &v));
  // The result is built before s is destroyed, while the row still exists. A null value comes back
  // as empty text, so callers can't tell the two apart.
  return wyqd_str(v ? v : "");
}

wyqd_uni getenv_uni(qdql_context* db, const char* table, const char* column) {
  select_one s(db, table, column);
  const unsigned short* v = nullptr;
  check(qdql_row_iter_get_unichar(s.row(), column, &v));
  static const unsigned short empty[1] = {0};
  return wyqd_uni(v ? v : empty);
}

// Needs no single row, unlike the getters above: values 1, 1, 2 give 2.
int getenv_table_size(qdql_context* db, const char* table, const char* column) {
  qdql_relation* t = nullptr;
  check(qdql_table_new(&t, db, "select distinct %i from %i ", column, table));
  unsigned rows = 0;
  uint32_t rc = qdql_table_size(t, &rows);
  // Freed before the status is checked, because check throws.
  qdql_table_delete(t);
  check(rc);
  return static_cast<int>(rows);
}

// Works in two queries: the first row in priority order names the network, then every row of that
// network hands its id and address to the peer table.
void getenv_peer_ip(qdql_context* db, const char* table, const char* network_column,
                    const char* priority_column, const char* id_column,
                    const char* address_column) {
  qdql_relation* t = nullptr;
  check(qdql_table_new(&t, db, "select distinct %i from %i order by %i", network_column, table,
                       priority_column));
  unsigned rows = 0;
  qdql_cursor* row = nullptr;
  uint32_t rc = qdql_table_size(t, &rows);
  if (rc == 0 && rows == 0) {
    qdql_table_delete(t);
    throw exc_assertion_failed_t(__FILE__, __LINE__, "assertion failed: size");
  }
  const char* network = nullptr;
  if (rc == 0) rc = qdql_row_iter_new(&row, t);
  if (rc == 0) rc = qdql_row_iter_get_char(row, network_column, &network);
  // Taken before the row and table are freed, since the second query needs the name.
  wyqd_str name(network ? network : "");
  qdql_row_iter_delete(row);
  qdql_table_delete(t);
  check(rc);
  wyqd_trace("network name = %s", static_cast<const char*>(name));

  check(qdql_table_new(&t, db, "select * from %i where %i = %s", table, network_column,
                       static_cast<const char*>(name)));
  // Cleared so that the delete after the loop can't meet the first query's freed cursor.
  row = nullptr;
  rc = qdql_row_iter_new(&row, t);
  qdgl_gs_environ& env = qdgl_gs_environ::peer_info(nullptr);
  while (rc == 0) {
    int id = 0;
    const char* address = nullptr;
    rc = qdql_row_iter_get_i32(row, id_column, &id);
    if (rc == 0) rc = qdql_row_iter_get_char(row, address_column, &address);
    if (rc != 0) break;
    wyqd_trace("Peer computer %d at %s", id, address);
    env.set_ip_addr(id, address);
    rc = qdql_row_iter_next(row, t);
  }
  qdql_row_iter_delete(row);
  qdql_table_delete(t);
  // The loop ends only on a nonzero status, and this one is accepted as its normal end. On any
  // other, the addresses already set stay registered.
  if (rc != 0x20040000u) check(rc);
}

void echo_usage(const char* program_name) {
  wyqd_trace_in(0x8u, "Usage: %s [-cc]\n-cc Cluster Coordinator enabled", program_name);
}

wyqd_str get_log_path() {
  char* temp = nullptr;
  if (qdcf_get_name(2, "dummy", &temp) != 0 || temp == nullptr)
    throw exc_assertion_failed_t(__FILE__, __LINE__,
                                 "assertion failed: 0 == qdcf_get_name(qdcf_name_log, dummy, &temp)");
  size_t n = strlen(temp);
  // Cuts the five letters of "dummy" to leave the directory: C:\log\dummy has 12 characters, and
  // the first 7 are C:\log\.
  wyqd_str path(temp, static_cast<unsigned>(n >= 5 ? n - 5 : 0));
  qdpl_free(temp);
  return path;
}

wyqd_str get_db_path_name(wyqd_cfg_type type) {
  char* temp = nullptr;
  // Any type other than wyqd_cfg_computer is treated as the cluster scope.
  bool computer = type == wyqd_cfg_computer;
  if (qdcf_get_db_name(computer ? 1 : 2, &temp) != 0 || temp == nullptr)
    throw exc_assertion_failed_t(
        __FILE__, __LINE__,
        computer ? "assertion failed: 0 == qdcf_get_db_name(qdcf_scope_computer, &temp)"
                 : "assertion failed: 0 == qdcf_get_db_name(qdcf_scope_cluster, &temp)");
  wyqd_str path(temp);
  qdpl_free(temp);
  return path;
}

wyqd_uni get_local_quorum() {
  const char* root = qdgl_env_get("SystemRoot");
  wyqd_str path = wyqd_str(root ? root : "") + "\\Cluster\\CLUSDB";
  return qdgl_str_to_qdgl_uni(path);
}
