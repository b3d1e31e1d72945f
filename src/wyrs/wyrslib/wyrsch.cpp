// wyrsch: the configuration holder: settings, entry, readiness, panic and
// the daemon-control shutdown callback.
#include "wyrsch.h"

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "qdcc.h"
#include "qdcf.h"
#include "qdlg.h"
#include "qdpl.h"
#include "qdql_api.h"
#include "wygb_panic.h"
#include "wyrs_engine.h"
#include "wyrsagent.h"
#include "wyrsse_action.h"
#include "wytr.h"

namespace {

// Trace words of this component: entry records and texts.
constexpr uint32_t kEntryMask = 0x10000u;
constexpr uint32_t kTextMask = 0x40000u;
constexpr uint32_t kEntryHook = 0x06100000u;
constexpr uint32_t kTextHook = 0x06140000u;
constexpr uint32_t kId = 0x78000000u;

constexpr unsigned long kLogError = 0x02780001ul;
constexpr unsigned long kLogWarning = 0x01780001ul;
constexpr unsigned long kLogFatal = 0x03780001ul;
constexpr unsigned long kLogNoMemoryMain = 0x03780006ul;
// Result codes made here rather than passed on from a library call. They must be nonzero, because
// callers in this component test a result only against 0.
constexpr uint32_t kBadArgument = 0x20000000u;
constexpr uint32_t kNoMemory = 0x20000001u;
constexpr uint32_t kNoRows = 0x20040000u;

// Writes an entry record only when the kEntryMask bit is set in trcevents, so with that bit clear
// a call costs one test.
void entry(const char* function) {
  if (trcevents & kEntryMask) wytr_point{kId, kEntryHook, 0}("%s", function);
}

void trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
void trace(const char* format, ...) {
  if (!(trcevents & kTextMask)) return;
  va_list args;
  va_start(args, format);
  wytr_write(kTextHook, kId, 0, format, args);
  va_end(args);
}

// The process ends under running threads: flush, then leave at once.
[[noreturn]] void end_process(int code) {
  // _exit runs no atexit handlers or static destructors and does not flush stdio, so text still
  // buffered in the two streams would be lost without these calls.
  fflush(stdout);
  fflush(stderr);
  _exit(code);
}

// The initial values are the defaults a getter returns until wyrs_get_config has stored something
// else. The two have_ flags tell a value that was not read from one that is an empty string.
struct settings {
  std::string agent_name = "wyrsl";
  std::string debug_flags = "0-99.0";
  std::string trace_file;
  std::string group_name = "WYRSGS_GROUP";
  std::string initial_smd_file;
  bool have_initial_smd_file = false;
  int wait_for_gs = 10000;
  int shutdown_timeout = 50000;
  int hb_interval = 1000;
  int join_timeout = 10000;
  int leave_timeout = 60000;
  std::string partition_name;
  bool have_partition_name = false;
  int use_partition = 0;
  int shutdown_go = 90000;
  int shutdown_cl = 30000;
  int shutdown_gs = 10000;
  int shutdown_rg = 30000;
  int panic = 0;
  int configured_nodes = 0;
  int computer_id = 1;
  bool under_cc = false;
};

// The one settings object of the process, built on first use, so it does not depend on the order
// in which static objects of other sources are initialised. wyrsch_main fills it before it calls
// SM_Main.
settings& cfg() {
  static settings s;
  return s;
}

// Handles of one database read, released on every path.
struct db_read {
  qdql_context* db = nullptr;
  qdql_relation* table = nullptr;
  qdql_cursor* row = nullptr;
  ~db_read() {
    // Release runs from the dependent handle to its owner: the cursor walks the table, and the
    // table was made from the database. A handle that was not opened must be null here.
    if (row) qdql_row_iter_delete(row);
    if (table) qdql_table_delete(table);
    if (db) qdql_database_close(db);
  }
  // Ends one SELECT but keeps the database open for the next. The pointers are cleared so that the
  // destructor does not release the same handles again.
  void drop_table() {
    if (row) qdql_row_iter_delete(row);
    if (table) qdql_table_delete(table);
    row = nullptr;
    table = nullptr;
  }
};

// Traces and logs one failure and hands rc back, so a caller can write "return fail(...)". The
// trace depends on its mask bit, the log entry does not; text beyond 511 characters is cut.
uint32_t fail(unsigned long id, uint32_t rc, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
uint32_t fail(unsigned long id, uint32_t rc, const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  trace("%s", text);
  qdlg_log_write(id, "%s\n", text);
  return rc;
}

// Opens the database of the scope (action 18: it must exist).
uint32_t open_db(qdcf_scope_kind kind, qdql_scope_requested scope, db_read& r) {
  char* path = nullptr;
  uint32_t rc = qdcf_get_db_name(kind, &path);
  if (rc != 0) return fail(kLogError, rc, "Unable to get db name: rc %d.", static_cast<int>(rc));
  rc = qdql_database_open(&r.db, path, static_cast<qdql_action_requested>(18), scope);
  // Freed before rc is looked at, so that the failing and the successful open both release the
  // name.
  qdpl_free(path);
  if (rc != 0) {
    // Null keeps the destructor of r from closing a database that did not open.
    r.db = nullptr;
    return fail(kLogError, rc, "Unable to open db: rc %d.", static_cast<int>(rc));
  }
  return 0;
}

// Runs a SELECT into r.table; rows gets its row count.
uint32_t select_rows(db_read& r, const char* statement, unsigned* rows) {
  // r.table must be empty on entry, since the handle is overwritten here; a second SELECT on the
  // same r needs drop_table first.
  uint32_t rc = qdql_table_new(&r.table, r.db, statement);
  if (rc != 0) {
    r.table = nullptr;
    return fail(kLogError, rc, "Call qdql_table_new failed: rc %d.", static_cast<int>(rc));
  }
  // Starts as empty, and a failing call is treated like an empty table: both give kNoRows. Success
  // therefore means that rows is at least 1.
  int empty = 1;
  if (qdql_table_empty(r.table, &empty) != 0 || empty)
    return fail(kLogError, kNoRows, "Empty table");
  *rows = 0;
  if (qdql_table_size(r.table, rows) != 0 || *rows == 0) return fail(kLogError, kNoRows, "No rows");
  return 0;
}

// The one row of a table that must hold exactly one.
uint32_t one_row(db_read& r, const char* statement) {
  unsigned rows = 0;
  uint32_t rc = select_rows(r, statement, &rows);
  if (rc != 0) return rc;
  // Two rows or more are refused rather than the first one taken. On success r.row stands on the
  // single row and belongs to r.
  if (rows > 1) return fail(kLogError, kBadArgument, "Too many rows in table");
  rc = qdql_row_iter_new(&r.row, r.table);
  if (rc != 0) {
    r.row = nullptr;
    return fail(kLogError, rc, "qdql_row_iter_new failed: rc %d.", static_cast<int>(rc));
  }
  return 0;
}

// The one row of a table of the computer database.
uint32_t computer_row(db_read& r, const char* statement) {
  const uint32_t rc = open_db(qdcf_scope_computer, qdql_computer_scope, r);
  return rc != 0 ? rc : one_row(r, statement);
}

bool read_text(qdql_cursor* row, const char* column, std::string* out) {
  // The text is copied into the string because the settings must outlive the cursor, which db_read
  // releases when the reading function returns. When false is returned, out is unchanged.
  const char* v = nullptr;
  if (qdql_row_iter_get_char(row, column, &v) != 0 || !v) return false;
  *out = v;
  return true;
}

// An int setting: its default when unreadable or negative.
void read_int(qdql_cursor* row, const char* column, int* out, int fallback, const char* unreadable,
              const char* negative) {
  // Zero is accepted and only a negative value is replaced. With a fallback of 50000, a column of
  // -5 gives 50000, 0 stays 0 and 1500 stays 1500.
  int v = 0;
  if (qdql_row_iter_get_i32(row, column, &v) != 0) {
    trace("%s", unreadable);
    *out = fallback;
  } else if (v < 0) {
    trace("%s", negative);
    *out = fallback;
  } else {
    *out = v;
  }
}

int read_bool(qdql_cursor* row, const char* column, const char* unreadable) {
  int v = 0;
  const uint32_t rc = qdql_row_iter_get_bool(row, column, &v);
  if (rc != 0) {
    // The caller's text is itself the format here, so it must hold exactly one %d for rc.
    trace(unreadable, static_cast<int>(rc));
    return 0;
  }
  return v ? 1 : 0;
}

// The definition directory's text, made on the first call.
std::string* smd_directory() {
  // The initialiser runs once and its result is kept, even when it is the fallback or null. The
  // string is not deleted, so a pointer from c_str() stays valid for the life of the process.
  static std::string* dir = [] {
    char* path = nullptr;
    const uint32_t rc = qdcf_get_name(qdcf_name_trc, "..\\smd\\", &path);
    if (rc != 0) {
      trace("Unable to get fully qualified smd directory: rc 0x%x.", rc);
      qdlg_log_write(kLogError, "Unable to get fully qualified smd directory: rc 0x%x\n", rc);
      // The fallback keeps its closing backslash because wyrsch_main appends the file name
      // directly, without a separator of its own.
      return new (std::nothrow) std::string("..\\smd\\");
    }
    std::string* s = new (std::nothrow) std::string(path);
    qdpl_free(path);
    return s;
  }();
  return dir;
}

// One request to the engine's own agent; a missing reply is a panic.
void send_to_engine(const char* text) {
  // The call has no time limit, so this thread waits until the engine's agent answers or the
  // connection fails. The reply is allocated and is freed below.
  AgentReply* reply = SendAgentMessage(text, "127.0.0.1", SM_ACTGetAgentName());
  if (!reply) {
    trace("Send_Message: %s FAILED:  Exiting.", text);
    wyrs_panic(1, "WYRSCH:Send_Message FAIL");
    // wyrs_panic does not end the process itself for kind 1 and may come back; the return keeps
    // the null reply from being read below.
    return;
  }
  trace("Send_Message: %s SUCCEEDED", text);
  trace("Send_Message: Reply = %s", reply->text);
  free(reply);
}

}  // namespace

extern "C" {

// Reads the cluster database in two SELECTs over one connection. Most columns fall back to a
// default, while a failed open or SELECT, a trace name that cannot be made or a missing partition
// name ends the read with a nonzero result. Settings stored before such a failure stay stored.
uint32_t wyrs_get_config(void) {
  entry("wyrs_get_config");
  settings& s = cfg();
  db_read r;
  uint32_t rc = open_db(qdcf_scope_cluster, qdql_cluster_scope, r);
  if (rc != 0) return rc;

  unsigned nodes = 0;
  // The row count is the node count, which is why the ids are distinct: topology rows with ids 1,
  // 1 and 2 give 2 nodes.
  rc = select_rows(r, "select distinct computer_id from qd_topology", &nodes);
  if (rc != 0) return rc;
  s.configured_nodes = static_cast<int>(nodes);
  trace("Total number of configured nodes = %d.", s.configured_nodes);
  // one_row stores new handles in r, so the topology table has to be released first.
  r.drop_table();

  rc = one_row(r, "select * from wyrs_environment");
  if (rc != 0) return rc;
  qdql_cursor* row = r.row;
  if (!read_text(row, "agent_name", &s.agent_name)) {
    trace("Unable to get the agent name, using default");
    s.agent_name = "wyrsl";
  }
  // A row of a single cell is a valid short configuration: only the agent name is taken from it,
  // the result is 0 and the other settings keep the values they had.
  unsigned cells = 0;
  if (qdql_row_iter_size(row, &cells) != 0 || cells <= 1) return 0;

  if (!read_text(row, "debug_flags", &s.debug_flags)) {
    trace("Unable to get the debug flags, using default");
    s.debug_flags = "0-99.0";
  }
  // The trace file's name is derived from the agent name, so the agent name must have been settled
  // before this point, default included.
  char* trace_name = nullptr;
  rc = qdcf_get_name(qdcf_name_trc, s.agent_name.c_str(), &trace_name);
  if (rc != 0) return fail(kLogError, rc, "Unable to get trace name: rc %d.", static_cast<int>(rc));
  s.trace_file = trace_name;
  qdpl_free(trace_name);
  if (!read_text(row, "qdgs_group_name", &s.group_name)) {
    trace("Unable to get the qdgs group name, using default");
    s.group_name = "WYRSGS_GROUP";
  }
  // The flag decides later whether wyrsch_main passes -A at all; a missing file is a warning and
  // not a failure.
  s.have_initial_smd_file = read_text(row, "initial_smd_file", &s.initial_smd_file);
  if (!s.have_initial_smd_file) {
    trace("Unable to get the initial smd file");
    qdlg_log_write(kLogWarning, "Unable to get the initial smd file, using command mode\n");
  }
  const char* kShutdownUnreadable = "Unable to get the shutdown timeout, using default";
  const char* kShutdownNegative = "No negative number for shutdown timeout, using default";
  read_int(row, "wait_for_qdgs_timeout", &s.wait_for_gs, 10000,
           "Unable to get the wait for qdgs timeout, using default", kShutdownNegative);
  read_int(row, "shutdown_timeout", &s.shutdown_timeout, 50000, kShutdownUnreadable,
           kShutdownNegative);
  read_int(row, "qdpa_hb_interval", &s.hb_interval, 1000,
           "Unable to get the qdpa heartbeat interval, using default",
           "No negative number for qdpa heartbeat interval, using default");
  read_int(row, "qdpa_join_timeout", &s.join_timeout, 10000,
           "Unable to get the qdpa join timeout, using default",
           "No negative number for qdpa join timeout, using default");
  read_int(row, "qdpa_leave_timeout", &s.leave_timeout, 60000,
           "Unable to get the qdpa leave timeout, using default",
           "No negative number for qdpa leave timeout, using default");
  std::string partition;
  const char* v = nullptr;
  // This column has no default. A call that succeeds but yields null is turned into kNoRows, so
  // that the caller does not see 0 for a missing name.
  rc = qdql_row_iter_get_char(row, "qdpa_partition_name", &v);
  if (rc != 0 || !v)
    return fail(kLogError, rc ? rc : kNoRows, "Unable to get qdpa partition name: rc %d.",
                static_cast<int>(rc ? rc : kNoRows));
  // The device name has a 300-character buffer.
  s.partition_name = std::string("\\\\.\\") + v;
  // 299 characters and the NUL fill the buffer. The prefix takes 4 of them, so 295 remain for the
  // column's value: one of 300 characters loses its last 5.
  if (s.partition_name.size() > 299) s.partition_name.resize(299);
  s.have_partition_name = true;
  s.use_partition = read_bool(row, "use_qdpa_partition", "Unable to get use qdpa partition : rc %d.");
  read_int(row, "shutdown_timeout_go_sm", &s.shutdown_go, 90000, kShutdownUnreadable,
           kShutdownNegative);
  read_int(row, "shutdown_timeout_cl_sm", &s.shutdown_cl, 30000, kShutdownUnreadable,
           kShutdownNegative);
  read_int(row, "shutdown_timeout_gs_sm", &s.shutdown_gs, 10000, kShutdownUnreadable,
           kShutdownNegative);
  read_int(row, "shutdown_timeout_rg_sm", &s.shutdown_rg, 30000, kShutdownUnreadable,
           kShutdownNegative);
  s.panic = read_bool(row, "panic", "Unable to get panic : rc %d. using default");
  trace("Panic value is %d.", s.panic);
  return 0;
}

// Stores the id only after a successful read; on failure computer_id is left as it was and the
// caller chooses the substitute.
uint32_t ReadComputerId(void) {
  entry("ReadComputerId");
  db_read r;
  const uint32_t rc = computer_row(r, "select * from qd_computer");
  if (rc != 0) return rc;
  int id = 0;
  if (qdql_row_iter_get_i32(r.row, "id", &id) != 0) {
    trace("Unable to get the computer id");
    qdlg_log_write(kLogError, "Unable to get computer id \n");
    return kNoRows;
  }
  cfg().computer_id = id;
  return 0;
}

// The SELECT comes first as a check that the table holds exactly one row. The UPDATE then touches
// only a row whose state is 'down', so repeating the call changes nothing more.
uint32_t wyrs_set_config(void) {
  entry("wyrs_set_config");
  db_read r;
  uint32_t rc = computer_row(r, "select * from wyrs_environment");
  if (rc != 0) return rc;
  rc = qdql_database_exec(r.db, "UPDATE wyrs_environment SET state = 'up' WHERE state = 'down'");
  if (rc != 0)
    return fail(kLogError, rc, "qdql_database_exec failed: rc %d.", static_cast<int>(rc));
  return 0;
}

// The text belongs to this component and must not be freed by the caller. Null means that the
// string could not be allocated.
const char* wyrs_get_smd_directory(void) {
  entry("wyrs_get_smd_directory");
  std::string* dir = smd_directory();
  if (!dir) {
    trace("Unable to allocate memory");
    qdlg_log_write(kLogError, "Unable to allocate memory\n");
    return nullptr;
  }
  return dir->c_str();
}

int get_panic(void) { return cfg().panic; }
int get_shutdown_timeout_go_sm(void) { return cfg().shutdown_go; }
int get_shutdown_timeout_cl_sm(void) { return cfg().shutdown_cl; }
int get_shutdown_timeout_gs_sm(void) { return cfg().shutdown_gs; }
int get_shutdown_timeout_rg_sm(void) { return cfg().shutdown_rg; }
int get_use_qdpa_partition(void) { return cfg().use_partition; }
int get_number_of_configured_nodes(void) { return cfg().configured_nodes; }
// Points into the stored setting, so a later wyrs_get_config that assigns the name can make an
// older pointer invalid.
const char* get_wygs_group_name(void) { return cfg().group_name.c_str(); }
// Null until a partition name has been read, so callers can tell "not configured" from a name.
const char* get_qdpa_partition_name(void) {
  return cfg().have_partition_name ? cfg().partition_name.c_str() : nullptr;
}
int get_cfg_wait_for_gs_time(void) { return cfg().wait_for_gs; }
int get_qdpa_hb_interval(void) { return cfg().hb_interval; }
int get_qdpa_join_timeout(void) { return cfg().join_timeout; }
int get_qdpa_leave_timeout(void) { return cfg().leave_timeout; }
int get_computer_id(void) { return cfg().computer_id; }

int set_agent_ready(void) {
  entry("set_agent_ready");
  // Reports readiness only when wyrsch_main saw -cc and registered with qdcc. A failed report ends
  // the process with the service's code, so a return from here is 0 in either case.
  if (!cfg().under_cc) return 0;
  const qdcc_rc rc = qdcc_service_ready();
  if (rc != 0) {
    trace("qdcc_service_ready() failed with %d - exiting!", static_cast<int>(rc));
    qdlg_log_write(kLogFatal, "qdcc_service_ready() failed with %d - exiting!\n",
                   static_cast<int>(rc));
    end_process(static_cast<int>(rc));
  }
  return 0;
}

// Kind 1 acts on the node: wygb_panic when the panic setting is on, else qdcc_node_shutdown.
// Another kind ends just this process with code 1. Before the configuration is read the setting is
// 0, which selects the node shutdown.
void wyrs_panic(int kind, const char* message) {
  entry("wyrs_panic");
  const char* text = message ? message : "";
  trace("%s", text);
  qdlg_log_write(kLogFatal, "%s\n", text);
  if (kind != 1) end_process(1);
  if (cfg().panic)
    wygb_panic();
  else
    qdcc_node_shutdown(1);
}

void wyrs_terminate(int code) {
  trace("Thread exit return code %d.", code);
  SmThreadExit(code);
}

// Registered by wyrsch_main under -cc. The order matters: drop delayed events, queue SHUTDOWN,
// wait for cf_sm to quiesce, and only then stop the agent, because the sync needs an agent that
// still serves requests.
void wyrs_shutdown_callback(void) {
  entry("wyrs_shutdown_callback");
  trace("wyrs_shutdown cc callback invoked");
  send_to_engine("rmdelayedevent _ALL_");
  trace("SM_ACTQueueEvent to cf_sm event SHUTDOWN");
  if (SM_ACTQueueEvent("SHUTDOWN", "cf_sm", nullptr, 0, 0) != 0) {
    trace("SM_ACTQueueEvent FAIL");
    // If wyrs_panic returns, the callback goes on with the sync and the shutdown request below.
    wyrs_panic(1, "WYRSCH:SM_ACTQueueEvent FAIL");
  } else {
    trace("SM_ACTQueueEvent SUCCESS");
  }
  // The timeout is milliseconds; the sync waits whole seconds.
  const long ms = cfg().shutdown_timeout;
  char text[96];
  // Rounds up so that a part of a second is not lost: 50000 ms gives 50, 1500 gives 2 and 1 gives
  // 1, where plain division would turn 1 into 0, no wait time at all.
  snprintf(text, sizeof text, "sync -t %ld cf_sm:quiesced", (ms + 999) / 1000);
  send_to_engine(text);
  send_to_engine("shutdown");
  trace("***** State Engine Shutdown Completed *****");
  end_process(0);
}

int wyrsch_main(int argc, char** argv) {
  entry("wyrsch_main");
  settings& s = cfg();
  // A copy of the pointers, so that words can be removed and added without touching the caller's
  // argv.
  std::vector<char*> args(argv, argv + argc);
  // Recognised only as the first argument. It is removed below, so the engine's own option parsing
  // does not meet it.
  if (args.size() > 1 && args[1] && strcmp(args[1], "-cc") == 0) {
    s.under_cc = true;
    const qdcc_rc rc = qdcc_service_alive(wyrs_shutdown_callback);
    if (rc != 0) {
      qdlg_log_write(kLogFatal, "qdcc_service_alive() failed with %d - exiting\n",
                     static_cast<int>(rc));
      end_process(1);
    }
    args.erase(args.begin() + 1);
  }
  // argv style needs a null entry behind the last word; the size() - 1 passed to SM_Main leaves it
  // out of the count.
  args.push_back(nullptr);
  // Without a configuration the engine still starts, with just the words of the command line.
  if (wyrs_get_config() != 0) {
    trace("Unable to get configuration information");
    qdlg_log_write(kLogError, "Unable to get configuration information\n");
    return SM_Main(static_cast<int>(args.size() - 1), args.data());
  }

  std::string load;
  if (const char* dir = wyrs_get_smd_directory()) SM_SetDefinitionDirectory(dir);
  if (s.have_initial_smd_file) {
    const char* dir = wyrs_get_smd_directory();
    if (!dir) {
      qdlg_log_write(kLogNoMemoryMain, "Unable to allocate memory\n");
      end_process(1);
    }
    // The whole text travels as the single word after -A. A directory with a blank in it gets
    // quotes so that the path stays one word when that text is split: "-l dir\file" becomes "-l
    // "my dir\file"".
    load = strchr(dir, ' ') ? std::string("-l \"") + dir + s.initial_smd_file + "\""
                            : std::string("-l ") + dir + s.initial_smd_file;
    if (load.size() > 299) load.resize(299);
    trace("load_smd_file = %s.", load.c_str());
  }
  // Takes the null entry off again so that the configured words follow the command line's words
  // directly.
  args.pop_back();
  // args will hold pointers into these strings, so they are static and outlive this function's
  // frame.
  static std::vector<std::string> owned;
  owned = {"-d", s.debug_flags, "-t", s.trace_file};
  if (s.have_initial_smd_file) {
    owned.push_back("-A");
    owned.push_back(load);
  }
  // The agent name goes last because the agent's start-up expects its options before the name.
  owned.push_back(s.agent_name);
  // Pointers are taken only after the last push_back: growing the vector later could move the
  // strings and leave args pointing at freed memory.
  for (std::string& o : owned) args.push_back(o.data());
  args.push_back(nullptr);

  // A missing id does not stop the start; the node then runs as computer 1.
  if (ReadComputerId() != 0) {
    trace("Unable to get computer id: setting to 1");
    qdlg_log_write(kLogWarning, "Unable to get computer id: setting to 1\n");
    s.computer_id = 1;
  }
  // With only the program name on the command line and no initial file, the count is 6: program,
  // -d, flags, -t, trace file and agent name. The -A pair makes it 8.
  return SM_Main(static_cast<int>(args.size() - 1), args.data());
}

}  // extern "C"
