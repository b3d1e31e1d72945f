// Trace settings from qdtr_environment and the runs of the trace command.
#include "qdtr_init.h"

#include <stdlib.h>
#include <string.h>

#include <new>
#include <string>

#include "qdcf.h"
#include "qdlg.h"
#include "qdpl.h"
#include "qdql_api.h"
#include "qdtr_init_os.h"

namespace {

// The last argument makes setenv replace a value that is already there.
int real_set_env(const char* name, const char* value) { return ::setenv(name, value, 1); }

const qdtr_init_os_calls kRealCalls = {qdwin::create_process, qdwin::wait_process,
                                       qdwin::get_exit_code_process, qdwin::close_process,
                                       real_set_env};

}  // namespace

// Returns a reference to one changeable table, so a caller can replace single entries and steer
// the process and environment calls made below. qdtr_init_reset_os puts the real ones back.
qdtr_init_os_calls& qdtr_init_os() {
  static qdtr_init_os_calls calls = kRealCalls;
  return calls;
}

void qdtr_init_reset_os() { qdtr_init_os() = kRealCalls; }

namespace {

constexpr auto kOpenExisting = static_cast<qdql_action_requested>(18);
constexpr size_t kCommandLine = 1024;  // the command line's buffer, NUL included
const char kTable[] = "qdtr_environment";

struct trace_settings {
  std::string envkey;
  std::string exec_name;
  int private_buffer = 0;
};

// Reads the first row's three columns; logs the first step that fails.
uint32_t read_settings(const char* db_path, trace_settings& out) {
  // Its destructor releases the row, table and database on every return path below.
  qdtr_settings_table h;
  if (!h.open(db_path, 0x35A0000, 0x35A0001)) return QDTR_RC_SETTINGS;
  const char* envkey = nullptr;
  const char* exec_name = nullptr;
  int private_buffer = 0;
  // A table without rows has no envkey to read.
  if (!h.row || qdql_row_iter_get_char(h.row, "envkey", &envkey) != 0) {
    qdlg_log_write(0x35A0008, "%s field can't be read\n", "envkey");
    return QDTR_RC_SETTINGS;
  }
  if (qdql_row_iter_get_char(h.row, "trc_exec_name", &exec_name) != 0) {
    qdlg_log_write(0x35A0009, "%s field can't be read\n", "trc_exec_name");
    return QDTR_RC_SETTINGS;
  }
  if (qdql_row_iter_get_bool(h.row, "private_trace_buffer", &private_buffer) != 0) {
    qdlg_log_write(0x35A000A, "%s field can't be read\n", "private_trace_buffer");
    return QDTR_RC_SETTINGS;
  }
  // The texts are copied while h still holds the row. As out is written only after all three reads
  // succeed, a failure leaves it unchanged.
  out.envkey = envkey;
  out.exec_name = exec_name;
  out.private_buffer = private_buffer;
  return 0;
}

uint32_t set_trace_key(const trace_settings& s) {
  // Only the value 1 selects a private buffer, whose key is the name qdcf_get_name makes from
  // envkey; otherwise envkey itself becomes the key.
  if (s.private_buffer != 1)
    return qdtr_init_os().set_env("QDTRCKEY", s.envkey.c_str()) == 0 ? 0 : QDTR_RC_SETTINGS;
  char* name = nullptr;
  uint32_t rc = qdcf_get_name(qdcf_name_trc_key, s.envkey.c_str(), &name);
  if (rc != 0) return rc;
  rc = qdtr_init_os().set_env("QDTRCKEY", name) == 0 ? 0 : QDTR_RC_SETTINGS;
  // The name can be freed here because setenv keeps its own copy.
  qdpl_free(name);
  return rc;
}

// The program as the first word of a command line: in double quotes, with
// the backslashes before the closing quote doubled; false for a name that
// cannot be quoted.
bool quoted_program(const char* program, std::string& out) {
  if (!*program || strchr(program, '"')) return false;
  out = "\"";
  out += program;
  size_t backslashes = 0;
  // Counts the backslashes at the end of the name and doubles them, as an odd one would escape the
  // closing quote. A name ending in one backslash ends in two inside the quotes. The loop stops
  // before the opening quote at index 0.
  for (size_t i = out.size(); i > 1 && out[i - 1] == '\\'; --i) ++backslashes;
  out.append(backslashes, '\\');
  out += '"';
  return true;
}

}  // namespace

// Releases in the reverse order of opening, and skips whatever open did not reach.
qdtr_settings_table::~qdtr_settings_table() {
  if (row) qdql_row_iter_delete(row);
  if (table) qdql_table_delete(table);
  if (db) qdql_database_close(db);
}

// On failure the handles opened so far stay in the object for the destructor to release. The
// caller passes the log ids so that its messages carry its own numbers.
bool qdtr_settings_table::open(const char* db_path, unsigned long db_log_id,
                               unsigned long table_log_id) {
  if (qdql_database_open(&db, db_path, kOpenExisting, qdql_snapshot_scope) != 0) {
    qdlg_log_write(db_log_id, "%s data base can't be open\n", db_path);
    return false;
  }
  if (qdql_table_new(&table, db, "select * from %i", kTable) != 0) {
    qdlg_log_write(table_log_id, "%s table can't be open\n", kTable);
    return false;
  }
  // Failing to get a row does not fail the open: row stays null and the caller has to test it, as
  // read_settings does.
  if (qdql_row_iter_new(&row, table) != 0) row = nullptr;
  return true;
}

// Sets path only on success, and the caller then releases it with qdpl_free. The key is set before
// the program name is looked up, so QDTRCKEY can be changed even when this returns an error.
uint32_t qdtr_init_exec_name(char*& path) {
  char* db_path = nullptr;
  uint32_t rc = qdcf_get_db_name(qdcf_scope_cluster, &db_path);
  if (rc != 0) return rc;
  try {
    trace_settings s;
    rc = read_settings(db_path, s);
    qdpl_free(db_path);
    // Cleared so that the handler below does not free it a second time if a later step runs out of
    // memory.
    db_path = nullptr;
    if (rc == 0) rc = set_trace_key(s);
    char* exe = nullptr;
    if (rc == 0) rc = qdcf_get_name(qdcf_name_exe, s.exec_name.c_str(), &exe);
    if (rc == 0) path = exe;
    return rc;
  } catch (const std::bad_alloc&) {
    qdpl_free(db_path);
    return QDPL_RC_NO_MEMORY;
  }
}

uint32_t qdtr_init() {
  char* path = nullptr;
  uint32_t rc = qdtr_init_exec_name(path);
  qdpl_free(path);  // only the key is wanted here
  return rc;
}

// A return of 0 means only that the command ran to its end; its own status is in exit_code, which
// is left untouched on every error.
uint32_t qdtr_run_command(const char* program, const char* parameters, uint32_t flags,
                          uint32_t& exit_code) {
  if (!program || !parameters) return QDTR_RC_INVALID;
  static const char kName[] = "qdtrc.exe ";
  // The limit counts the ten characters of kName and the terminating NUL, so parameters may have
  // up to 1013 characters: 10 + 1013 = 1023 is still below 1024.
  if (sizeof kName - 1 + strlen(parameters) >= kCommandLine) return QDTR_RC_INVALID;
  try {
    // The program goes in as the first word, as the process layer starts
    // the command line's first word; the trace command ignores its argv[0].
    std::string line;
    if (!quoted_program(program, line)) return QDTR_RC_PROCESS;
    line += ' ';
    line += parameters;
    qdwin::process_handle h = qdtr_init_os().create_process(line.c_str(), flags);
    if (!h) return QDTR_RC_PROCESS;
    uint32_t code = 0;
    // The exit code is fetched only after the wait reports that the process ended, and before the
    // handle is closed. The handle is closed whether or not these steps worked.
    bool ok = qdtr_init_os().wait_process(h, -1) == qdwin::WAIT_OBJECT_0 &&
              qdtr_init_os().get_exit_code(h, &code);
    qdtr_init_os().close_process(h);
    if (!ok) return QDTR_RC_PROCESS;
    exit_code = code;
    return 0;
  } catch (const std::bad_alloc&) {
    return QDPL_RC_NO_MEMORY;
  }
}

uint32_t qdtr_process_new(const char* program, const char* parameters, uint32_t& exit_code) {
  return qdtr_run_command(program, parameters, 0, exit_code);
}
