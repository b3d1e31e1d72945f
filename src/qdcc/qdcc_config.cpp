// The daemon manager's reading of the daemon-control tables (qdcc_config.h).
//
// Steps of qdcc_read_config, each failing the whole read:
//   open database -> qdccmgr_environment -> qdcc_environment ->
//   qdccd_environment -> qd_components -> both sequences -> programs exist
// The pool is filled from its first byte on, in the order written
// (block lock, stop lock, controller lock, then per component its id,
// program path, lock name and command line).
#include "qdcc_config.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "qdcf.h"
#include "qdlg.h"
#include "qdpl.h"
#include "qdql_api.h"
#include "qdcc_trace.h"
#include "qdtr.h"

namespace {

constexpr unsigned long kLogId = 0x13c0000;
constexpr auto kOpenExisting = static_cast<qdql_action_requested>(18);

// A qdpl_malloc'd string freed at scope end.
struct owned {
  char* p = nullptr;
  ~owned() { qdpl_free(p); }
  owned() = default;
  // Two holders of one pointer would free it twice, so copying is ruled out.
  owned(const owned&) = delete;
  owned& operator=(const owned&) = delete;
};

// The length counts the terminating NUL, so an empty text still gives a one-byte copy. *value is
// written only once the copy is complete; without memory the caller's pointer stays as it was.
uint32_t copy_out(const char* text, char** value) {
  const size_t n = std::strlen(text) + 1;
  char* copy = static_cast<char*>(qdpl_malloc(static_cast<int>(n)));
  if (!copy) return QDCC_RC_NO_MEMORY;
  std::memcpy(copy, text, n);
  *value = copy;
  return 0;
}

// Shared body of qdcc_get_program and qdcc_get_name: it reads the column's text and has
// qdcf_get_name turn it into a new string, which passes to the caller. The wrappers differ in the
// kind of mapping and in unreadable, the code returned when the column cannot be read or yields no
// text. *value is set only on success.
uint32_t get_mapped(qdql_cursor* row, const char* column, char** value, qdcf_name_kind kind,
                    uint32_t unreadable) {
  QDCC_ENTRY(0x4B010500u, " row = %p, name = %s, value = %p ", static_cast<void*>(row),
             column ? column : "", static_cast<void*>(value));
  if (!row || !column || !value) return QDCC_RC_INVALID_PARAMETER;
  const char* text = nullptr;
  if (qdql_row_iter_get_char(row, column, &text) != 0 || !text) return unreadable;
  char* mapped = nullptr;
  const uint32_t rc = qdcf_get_name(kind, text, &mapped);
  // Lack of memory keeps its own code; any other mapping failure, including a success that
  // delivers no string, becomes QDCC_RC_NAME.
  if (rc == QDCC_RC_NO_MEMORY) return rc;
  if (rc != 0 || !mapped) return QDCC_RC_NAME;
  *value = mapped;
  return 0;
}

// Appends text to the pool; false when it does not fit (invariant 3).
bool pool_put(QDCC_CONFIG& b, uint32_t& cursor, const std::string& text, uint32_t* offset) {
  // The cursor advances only after this test, so it stays at or below QDCC_POOL_SIZE and the
  // unsigned subtraction cannot wrap. With the cursor at 3100, 8 bytes are left: a 7-character
  // text and its NUL just fit and move the cursor to 3108, after which even an empty text is
  // refused.
  if (text.size() + 1 > QDCC_POOL_SIZE - cursor) return false;
  std::memcpy(b.pool + cursor, text.c_str(), text.size() + 1);
  *offset = cursor;
  cursor += static_cast<uint32_t>(text.size() + 1);
  return true;
}

// One table being read: its database, table and first row.
struct table_read {
  qdql_context* db;
  qdql_relation* table = nullptr;
  qdql_cursor* row = nullptr;
  // Fails the read with code, closing everything.
  uint32_t abort(uint32_t code) {
    // There is no destructor, so a read that fails after the database is open has to come through
    // here. Only db is cleared; row and table still hold the deleted pointers, so the caller must
    // return without using this object again.
    uint32_t rc = qdcc_read_abort(db, row, table, code);
    db = nullptr;
    return rc;
  }
  // Closes the table and its iterator, keeping the database open.
  void done() {
    if (row) qdql_row_iter_delete(row);
    if (table) qdql_table_delete(table);
    // Without the reset, a failure while the next table is being selected would make abort delete
    // these two objects a second time.
    row = nullptr;
    table = nullptr;
  }
};

// Selects table; a table that cannot be selected logs and prints its
// texts, an empty one is refused (invariant 1).
uint32_t select_table(table_read& t, const char* table, const char* log_text,
                      const char* print_text) {
  if (qdql_table_new(&t.table, t.db, "select * from %i", table) != 0) {
    qdlg_log_write(kLogId, "%s", log_text);
    std::printf("%s", print_text);
    return t.abort(QDCC_RC_CONFIGURATION);
  }
  const uint32_t rc = qdql_row_iter_new(&t.row, t.table);
  // An empty table is already reported when the iterator is created. On success the iterator
  // therefore stands on the first row, and the column readers can be called without a step
  // forward.
  if (rc == QDQL_NO_MORE) {
    qdlg_log_write(kLogId, " QDCC Table %s has no rows \n", table);
    return t.abort(QDCC_RC_CONFIGURATION);
  }
  return rc == 0 ? 0 : t.abort(QDCC_RC_CONFIGURATION);
}

// Runs one of the column readers on the current row and moves its result into a std::string; the
// temporary C string is freed by owned on both paths. On failure the database is already closed
// when the code comes back, so the caller has nothing left to release.
uint32_t read_text(table_read& t, const char* column, std::string* out,
                   uint32_t (*reader)(qdql_cursor*, const char*, char**)) {
  owned v;
  const uint32_t rc = reader(t.row, column, &v.p);
  if (rc != 0) return t.abort(rc);
  *out = v.p;
  return 0;
}

uint32_t read_i32(table_read& t, const char* column, int32_t* out) {
  int v = 0;
  // Whatever the reason an integer cannot be read, the code is the same, and *out keeps its former
  // value.
  if (qdql_row_iter_get_i32(t.row, column, &v) != 0) return t.abort(QDCC_RC_DB_ACCESS);
  *out = v;
  return 0;
}

// "\"%s\" %s" when the path holds a blank, else "%s %s", with -cc.
std::string command_line(const std::string& path) {
  // Only the path is quoted, so that a blank inside it does not split it; the switch stays outside
  // the quotes as an argument of its own.
  return path.find(' ') != std::string::npos ? "\"" + path + "\" -cc" : path + " -cc";
}

// Leaves the enclosing function with the code and does no clean-up itself. It suits only calls
// that have closed the database through table_read::abort before they return a failure, as
// select_table, read_text and read_i32 do.
#define QDCC_TRY(expr)                  \
  do {                                  \
    const uint32_t rc_ = (expr);        \
    if (rc_ != 0) return rc_;           \
  } while (0)

uint32_t pool_full(table_read& t) {
  qdlg_log_write(kLogId, " QDCC The names do not fit the shared block \n");
  return t.abort(QDCC_RC_CONFIGURATION);
}

}  // namespace

uint32_t qdcc_get_char(qdql_cursor* row, const char* column, char** value) {
  QDCC_ENTRY(0x4B010400u, "qdql_row_iter = %p, name = %s, value = %p ", static_cast<void*>(row),
             column ? column : "", static_cast<void*>(value));
  if (!row || !column || !value) return QDCC_RC_INVALID_PARAMETER;
  const char* text = nullptr;
  if (qdql_row_iter_get_char(row, column, &text) != 0 || !text) return QDCC_RC_NAME;
  return copy_out(text, value);
}

uint32_t qdcc_get_program(qdql_cursor* row, const char* column, char** value) {
  return get_mapped(row, column, value, qdcf_name_exe, QDCC_RC_PROGRAM);
}

uint32_t qdcc_get_name(qdql_cursor* row, const char* column, char** value) {
  return get_mapped(row, column, value, qdcf_name_object, QDCC_RC_DB_ACCESS);
}

uint32_t qdcc_read_abort(qdql_context* database, qdql_cursor* row, qdql_relation* table,
                         uint32_t code) {
  QDCC_ENTRY(0x4B010600u, "qdql_database = %p, row = %p, table = %p  nRet = %x",
             static_cast<void*>(database), static_cast<void*>(row), static_cast<void*>(table),
             code);
  // The iterator goes before its table and the table before the database it was selected from.
  // With code 0 the same sequence serves as the normal close at the end of a read.
  if (row) qdql_row_iter_delete(row);
  if (table) qdql_table_delete(table);
  if (database) qdql_database_close(database);
  return code;
}

// Turns a comma-separated list of ids into component indexes. It needs block.count and the ids in
// the pool, so the components must have been read first. With ids a and b at indexes 0 and 1, "b,
// a" gives the order {1, 0}.
uint32_t qdcc_parse_sequence(const char* text, qdcc_record* record, int startup) {
  QDCC_ENTRY(0x4B010200u, "qdpl_name = %p, QDCC_CONFIG = %p, bStartup= %d ",
             static_cast<const void*>(text), static_cast<void*>(record), startup);
  if (!text || !record) return QDCC_RC_INVALID_PARAMETER;
  QDCC_CONFIG& b = record->block;
  const uint32_t count = b.count;
  if (count == 0 || count > QDCC_MAX_COMPONENTS) return QDCC_RC_CONFIGURATION;
  // The order is built locally so that a refused sequence leaves the block untouched. Entries from
  // count upwards stay 0.
  uint32_t order[QDCC_MAX_COMPONENTS] = {};
  bool used[QDCC_MAX_COMPONENTS] = {};
  uint32_t n = 0;
  const std::string all(text);
  size_t begin = 0;
  // The last item ends at all.size(), which sets begin one past it and stops the loop. An empty
  // text makes one pass with an empty item, leaves n at 0 and is refused by the count test below.
  while (begin <= all.size()) {
    size_t end = all.find(',', begin);
    if (end == std::string::npos) end = all.size();
    const std::string raw = all.substr(begin, end - begin);
    begin = end + 1;
    if (raw.empty()) continue;  // between two commas
    const size_t first = raw.find_first_not_of(' ');
    if (first == std::string::npos) return QDCC_RC_CONFIGURATION;  // blanks only
    const std::string item = raw.substr(first, raw.find_last_not_of(' ') - first + 1);
    // The search takes the first component with a matching id. Ids stored by pool_put are
    // terminated inside the pool, so the lookup yields no null here. An id that is empty, holds a
    // comma or has blanks at its ends can match no item, and the sequence then fails.
    uint32_t i = 0;
    while (i < count && item != qdcc_pool_string(b, b.components[i].id_offset)) ++i;
    // A repeated item finds its index already used. Two components with the same id fail here as
    // well: the search returns the first of them both times.
    if (i == count || used[i] || n == QDCC_MAX_COMPONENTS) {
      if (trcevents & kQdtrInternalEvents)
        qdtr_formater_local(qdtr_fun, 0x4B010200u, QDCC_DETAIL_HOOK, 0)(
            " qdcc_parse_sequence # of components = %d ", static_cast<int>(count));
      return QDCC_RC_CONFIGURATION;
    }
    used[i] = true;
    order[n++] = i;
  }
  // No index was taken twice, so n equal to count proves that the order is a permutation.
  if (n != count) return QDCC_RC_CONFIGURATION;  // some component left out
  std::memcpy(startup ? b.startup_order : b.shutdown_order, order, sizeof order);
  return 0;
}

uint32_t qdcc_copy_config(const qdcc_record* record, QDCC_CONFIG* block, int full) {
  if (!record || !block) return QDCC_RC_INVALID_PARAMETER;
  // Only the timeouts change, so pids, state and orders in a block already in use survive.
  // Components are paired by index and not by id, so the record must list them in the same
  // sequence as the block.
  if (!full) {
    const uint32_t count = std::min(record->block.count, QDCC_MAX_COMPONENTS);
    for (uint32_t i = 0; i < count; ++i) {
      block->components[i].startup_timeout = record->block.components[i].startup_timeout;
      block->components[i].shutdown_timeout = record->block.components[i].shutdown_timeout;
    }
    return 0;
  }
  // This also overwrites the words that qdcc_read_config does not fill, such as state, the
  // semaphores and the pids, with the record's values, which are 0 straight after a read.
  std::memcpy(static_cast<void*>(block), &record->block, QDCC_BLOCK_SIZE);
  const std::string& mode = record->priv.recovery_mode;
  if (mode == "node_shutdown_and_restart") {
    block->node_shutdown = 1;
    block->reboot = 1;
  } else if (mode == "service_restart") {
    block->node_shutdown = 0;
    block->reboot = 0;
  } else if (mode == "node_shutdown") {
    block->node_shutdown = 1;
    block->reboot = 0;
  } else {
    return QDCC_RC_RECOVERY_MODE;
  }
  return 0;
}

// Fills the record table by table over one database connection, with one pool cursor running
// through all of them. The sequences are checked last, once the ids they refer to are known.
// Failures up to the end of the table reads close the database through table_read; the later ones
// return plainly because it is closed by then.
uint32_t qdcc_read_config(qdcc_record* record, const char* database_path) {
  QDCC_ENTRY(0x4B010100u, "QDCC_CONFIG = %p, qdpl_name = %p", static_cast<void*>(record),
             static_cast<const void*>(database_path));
  if (!record || !database_path) return QDCC_RC_INVALID_PARAMETER;
  *record = qdcc_record{};
  QDCC_CONFIG& b = record->block;
  qdcc_record_private& p = record->priv;
  uint32_t cursor = 0;
  table_read t{nullptr};
  if (qdql_database_open(&t.db, database_path, kOpenExisting, qdql_snapshot_scope) != 0) {
    qdlg_log_write(kLogId, " QDCC Failed to locate the pathname \n");
    std::printf("Failed to locate the pathname \n");
    return QDCC_RC_CONFIGURATION;
  }

  QDCC_TRY(select_table(t, "qdccmgr_environment", " QDCC Failed to open the QDCC_MGR_TABLE \n",
                        "Failed to open the QDCC_MGR_TABLE \n"));
  QDCC_TRY(read_text(t, "sem_shared_daemon_mgr_name", &p.sem_shared_daemon_mgr_name, qdcc_get_name));
  QDCC_TRY(read_text(t, "mem_shared_name", &p.mem_shared_name, qdcc_get_name));
  QDCC_TRY(read_text(t, "lock_shared_mgr_name", &p.lock_shared_mgr_name, qdcc_get_name));
  QDCC_TRY(read_text(t, "lock_shared_name", &p.lock_shared_name, qdcc_get_name));
  // The name is kept twice: in the private part for the manager, and in the pool, where the other
  // processes find it by its offset.
  if (!pool_put(b, cursor, p.lock_shared_name, &b.lock_shared_name_offset)) return pool_full(t);
  t.done();

  // Both texts are held back until qd_components has been read, since parsing them needs the ids
  // and the count.
  std::string startup_sequence, shutdown_sequence;
  QDCC_TRY(select_table(t, "qdcc_environment", " QDCC Failed to open the QDCC_DAEMON_TABLE \n",
                        "Failed to open the QDCC_DAEMON_TABLE \n"));
  QDCC_TRY(read_i32(t, "restart_retry_count", &b.restart_retry_count));
  QDCC_TRY(read_i32(t, "restart_time_wait", &b.restart_time_wait));
  QDCC_TRY(read_i32(t, "restart_time_span", &b.restart_time_span));
  // The text is stored unchecked; an unknown mode is first refused by a full qdcc_copy_config.
  QDCC_TRY(read_text(t, "recovery_mode", &p.recovery_mode, qdcc_get_char));
  int32_t node_shutdown_timeout = 0;
  QDCC_TRY(read_i32(t, "node_shutdown_timeout", &node_shutdown_timeout));
  // The table holds milliseconds and the block whole seconds, with the rest cut off: 90500 becomes
  // 90, and 999 becomes 0.
  b.node_shutdown_seconds = static_cast<uint32_t>(node_shutdown_timeout) / 1000;
  QDCC_TRY(read_text(t, "executable_name", &p.controller_path, qdcc_get_program));
  QDCC_TRY(read_text(t, "startup_sequence", &startup_sequence, qdcc_get_char));
  QDCC_TRY(read_text(t, "shutdown_sequence", &shutdown_sequence, qdcc_get_char));
  QDCC_TRY(read_i32(t, "startup_timeout", &p.startup_timeout));
  QDCC_TRY(read_i32(t, "shutdown_timeout", &p.shutdown_timeout));
  t.done();

  QDCC_TRY(select_table(t, "qdccd_environment",
                        " QDCC Failed to open the QDCC_DAEMON_ENVIRONMENT table \n",
                        "Failed to open the QDCC_DAEMON_ENVIRONMENT table \n"));
  QDCC_TRY(read_text(t, "lock_shared_daemon_comp_name", &p.lock_shared_daemon_comp_name,
                     qdcc_get_name));
  if (!pool_put(b, cursor, p.lock_shared_daemon_comp_name, &b.lock_shared_daemon_comp_name_offset))
    return pool_full(t);
  QDCC_TRY(read_text(t, "lock_shared_daemon_name", &p.lock_shared_daemon_name, qdcc_get_name));
  if (!pool_put(b, cursor, p.lock_shared_daemon_name, &b.lock_shared_daemon_name_offset))
    return pool_full(t);
  QDCC_TRY(read_text(t, "sem_shared_daemon_comp_name", &p.sem_shared_daemon_comp_name,
                     qdcc_get_name));
  t.done();

  QDCC_TRY(select_table(t, "qd_components", " QDCC Failed to open the QDCC_COMPONENT_TABLE \n",
                        "Failed to open the QDCC_COMPONENT_TABLE  \n "));
  uint32_t i = 0;
  for (;; ++i) {
    // The test comes before the row is stored: a twelfth row arrives with i at 11 and is refused
    // before components[11], one past the array, could be touched.
    if (i == QDCC_MAX_COMPONENTS) {
      qdlg_log_write(kLogId, " QDCC More than %u components \n", QDCC_MAX_COMPONENTS);
      return t.abort(QDCC_RC_CONFIGURATION);
    }
    QDCC_COMPONENT& c = b.components[i];
    std::string id, program;
    QDCC_TRY(read_text(t, "id", &id, qdcc_get_char));
    if (!pool_put(b, cursor, id, &c.id_offset)) return pool_full(t);
    QDCC_TRY(read_text(t, "executable_name", &program, qdcc_get_program));
    if (!pool_put(b, cursor, program, &c.program_offset)) return pool_full(t);
    QDCC_TRY(read_text(t, "lock_name", &p.component_lock_names[i], qdcc_get_name));
    if (!pool_put(b, cursor, p.component_lock_names[i], &c.lock_name_offset)) return pool_full(t);
    int32_t v = 0;
    QDCC_TRY(read_i32(t, "startup_timeout", &v));
    c.startup_timeout = static_cast<uint32_t>(v);
    QDCC_TRY(read_i32(t, "shutdown_timeout", &v));
    c.shutdown_timeout = static_cast<uint32_t>(v);
    if (!pool_put(b, cursor, command_line(program), &c.command_line_offset)) return pool_full(t);
    // The iterator already stood on the first row, so stepping comes at the end of the pass.
    // Running out of rows is the normal way out; any other code fails the read.
    const uint32_t next = qdql_row_iter_next(t.row, t.table);
    if (next == QDQL_NO_MORE) break;
    if (next != 0) return t.abort(QDCC_RC_CONFIGURATION);
  }
  // The break leaves i at the index of the last row, so three rows end with i at 2 and a count of
  // 3.
  b.count = i + 1;
  // Closes the last table and the database with success as the code. What is needed later has been
  // copied into the record or the local strings, so nothing below depends on the database.
  t.abort(0);

  uint32_t rc = qdcc_parse_sequence(startup_sequence.c_str(), record, 1);
  if (rc != 0) {
    qdlg_log_write(kLogId, " QDCC Failed to parse the STARTUP sequence \n");
    return rc;
  }
  rc = qdcc_parse_sequence(shutdown_sequence.c_str(), record, 0);
  if (rc != 0) {
    qdlg_log_write(kLogId, " QDCC Failed to parse the SHUTDOWN sequence \n");
    return rc;
  }
  for (uint32_t k = 0; k < b.count; ++k) {
    const char* path = qdcc_pool_string(b, b.components[k].program_offset);
    // Opening for reading shows that the file exists and is readable, not that it can be executed.
    // O_CLOEXEC keeps the descriptor from being inherited by a program that another thread starts
    // in the meantime.
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      qdlg_log_write(kLogId, " QDCC Failed to locate the component %s \n", path);
      std::printf("Failed to locate the component %s \n", path);
      return QDCC_RC_PROGRAM_MISSING;
    }
    close(fd);
  }
  return 0;
}
