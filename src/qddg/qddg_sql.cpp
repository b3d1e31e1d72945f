// qddg_sql: the configuration database reporter (qddg_sql.h).
#include "qddg_sql.h"

#include <unistd.h>

#include <string>

#include "qdcf.h"
#include "qddg_os.h"
#include "qdpl.h"
#include "qdql_api.h"

namespace {

enum class kind { text, number };
struct column {
  const char* name;
  kind type;
  const char* label;
};
// The order of the entries is the order of the report's lines; the kind picks the getter that
// reads the column.
constexpr column kColumns[] = {
    {"start_mode", kind::text, "Start mode:\t\t"},
    {"computer_id", kind::number, "Computer ID:\t\t"},
    {"instance_id", kind::number, "Instance ID:\t\t"},
    {"group_name", kind::text, "Group name:\t\t"},
    {"qd_install_dir", kind::text, "QD_INSTALL_DIR:\t\t"},
    {"qd_instance_dir", kind::text, "QD_INSTANCE_DIR:\t"},
    {"last_restart_at", kind::text, "Last restarted:\t\t"},
};

// The caller passes its own line, so the exception names the step that failed.
void require(uint32_t rc, int line) {
  if (rc != 0) throw exc_postcondition_failed_t(__FILE__, line, "exc_postcondition_failed");
}

}  // namespace

// Called with the output lock held, so it must not take it again.
void qddg_sql::usage() { qddg_detail_usage(_out, "qdql"); }

void qddg_sql::set_option(const qdgl_ntarray_of<char, 0>& word) {
  _mode = qddg_detail_option(_out, word);
}

void qddg_sql::run() {
  qddg_component::run();
  // Copies: the interrupt handler may destroy the reporter while the
  // daemon is asked.
  const qddg_mode mode = _mode;
  // Refers to the library's standard stream, not to the reporter, so it stays usable if the
  // reporter is destroyed.
  qdgl_output& out = _out;
  if (mode == QDDG_HELP) {
    std::lock_guard<std::mutex> g(qddg_output_lock());
    usage();
    return;
  }
  require(qddg_os().qdql_diagnostic(), __LINE__);
  char* name = nullptr;
  require(qdcf_get_name(qdcf_name_diag, "qdql_info.db", &name), __LINE__);
  // The path is kept for the deletion at the end; the library's copy is
  // freed at once.
  const std::string path = name;
  qdql_context* db = nullptr;
  // The status is kept until the name is freed; checking it at once would leak the name when the
  // open fails.
  const uint32_t opened =
      qdql_database_open(&db, name, static_cast<qdql_action_requested>(18), qdql_process_scope);
  qdpl_free(name);
  require(opened, __LINE__);
  qdql_relation* table = nullptr;
  require(qdql_table_new(&table, db, "select * from %i", "qdql_config_info"), __LINE__);
  // Starts as 1, so the table counts as empty unless the call says otherwise. An empty table ends
  // the run with the exception, as there is no row to report.
  int empty = 1;
  require(qdql_table_empty(table, &empty), __LINE__);
  require(empty ? 1u : 0u, __LINE__);
  qdql_cursor* row = nullptr;
  require(qdql_row_iter_new(&row, table), __LINE__);
  // Taken only now, after the daemon was asked, and held to the end of the function.
  std::lock_guard<std::mutex> g(qddg_output_lock());
  bool first = true;
  for (const column& c : kColumns) {
    // Line ends go between the columns: seven columns give six, with none after the last value.
    if (!first) out << kEol;
    first = false;
    if (c.type == kind::text) {
      const char* value = nullptr;
      require(qdql_row_iter_get_char(row, c.name, &value), __LINE__);
      out << c.label << value;
    } else {
      int value = 0;
      require(qdql_row_iter_get_i32(row, c.name, &value), __LINE__);
      out << c.label << value;
    }
  }
  out.flush();
  // Released in the reverse order of their creation, once the last value has been written.
  qdql_row_iter_delete(row);
  qdql_table_delete(table);
  qdql_database_close(db);
  // A summary deletes the database file after closing it; a detailed run leaves it in place.
  if (mode != QDDG_DETAIL) unlink(path.c_str());
}
