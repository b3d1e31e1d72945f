// qdtrd: the trace daemon control program.
//
//   qdtrd        turns the node's trace on and ends (0, or 1 on failure)
//   qdtrd -cc    under daemon control: turns trace on, reports ready and
//                waits; the stop callback rotates the trace files, dumps
//                the buffer into the newest one, turns trace off and ends
//                the process (0; 1 when the newest file has no path)
//
// Settings come from the one row of qdtr_environment in the cluster
// database: trc_exec_name (the trace command in the installation's bin
// directory), default_params (the words that turn trace on) and
// trcfile_names (";"-separated trace file names of the node's trace
// directory, newest first).  The trace facility is called WTX in the log.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <string>
#include <vector>

#include "qdcc.h"
#include "qdcf.h"
#include "qdlg.h"
#include "qdpl.h"
#include "qdql_api.h"
#include "qdtr_init.h"
#include "qdwin/winproc.h"

namespace {

// Process state, never destroyed: the stop callback may run while the main
// thread ends the process.  The lock keeps the callback out until the
// start-up has read the settings (or failed and ended the process).
struct process_state {
  std::mutex lock;
  std::string exec_name;
  std::string default_params;
  std::string trcfile_names;
  std::string program;  // path of the trace command
  uint32_t last_exit_code = 0;
};
process_state& state() {
  static process_state* s = new process_state;
  return *s;
}

// A string handed out by configuration access, freed with qdpl_free.
struct qdpl_string {
  char* p = nullptr;
  ~qdpl_string() { qdpl_free(p); }
};

// Reads the three settings into state; false after logging the failure.
bool read_settings(process_state& s) {
  qdpl_string db_path;
  if (qdcf_get_db_name(qdcf_scope_cluster, &db_path.p) != 0) return false;
  qdtr_settings_table h;
  if (!h.open(db_path.p, 0x35A0003, 0x35A0004)) return false;
  struct column {
    const char* name;
    unsigned long id;
    std::string* into;
  } columns[] = {{"trc_exec_name", 0x35A0005, &s.exec_name},
                 {"default_params", 0x35A0006, &s.default_params},
                 {"trcfile_names", 0x35A0007, &s.trcfile_names}};
  for (const column& c : columns) {
    const char* value = nullptr;
    if (!h.row || qdql_row_iter_get_char(h.row, c.name, &value) != 0) {
      qdlg_log_write(c.id, "%s field can't be read\n", c.name);
      return false;
    }
    *c.into = value;
  }
  return true;
}

// Runs the trace command detached with the parameters; keeps its exit code.
bool run_trace_command(process_state& s, const char* parameters) {
  uint32_t code = 0;
  if (qdtr_run_command(s.program.c_str(), parameters, qdwin::DETACHED_PROCESS, code) != 0)
    return false;
  s.last_exit_code = code;
  return true;
}

// The names of trcfile_names, newest first; empty names are skipped.
std::vector<std::string> trace_file_names(const std::string& list) {
  std::vector<std::string> names;
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(';', start);
    if (end == std::string::npos) end = list.size();
    if (end > start) names.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  return names;
}

// Moves every trace file one name on, the last one deleted; a name without
// a path stops the rotation.  Failures to delete or rename are ignored.
void rotate(const std::vector<std::string>& names) {
  for (size_t i = names.size() - 1; i-- > 0;) {
    qdpl_string a, b;
    if (qdcf_get_name(qdcf_name_trc, names[i].c_str(), &a.p) != 0 ||
        qdcf_get_name(qdcf_name_trc, names[i + 1].c_str(), &b.p) != 0)
      return;
    if (i == names.size() - 2) remove(b.p);
    rename(a.p, b.p);
  }
}

// Daemon control's stop: rotate, dump, trace off, end the process.
void qdtr_shutdown() {
  process_state& s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  qdlg_log_write(0x5A0005, "qdtr_shutdown entered.");
  std::vector<std::string> names = trace_file_names(s.trcfile_names);
  if (names.size() > 1) rotate(names);
  qdpl_string newest;
  if (names.empty() || qdcf_get_name(qdcf_name_trc, names[0].c_str(), &newest.p) != 0) exit(1);
  std::string params = strchr(newest.p, ' ') ? std::string("dump \"") + newest.p + "\""
                                             : std::string("dump ") + newest.p;
  qdlg_log_write(0x5A0005, "Issuing %s %s to dump the trace.", s.program.c_str(), params.c_str());
  run_trace_command(s, params.c_str());
  qdlg_log_write(0x5A0005, "Executing %s off to terminate the WTX", s.program.c_str());
  run_trace_command(s, "off");
  qdlg_log_write(0x5A0005, "WTX has been terminated and qdtrd is terminating.");
  exit(0);
}

// Start-up with the state locked: settings, program path, trace on.
bool start(process_state& s) {
  if (!read_settings(s)) return false;
  qdpl_string program;
  if (qdcf_get_name(qdcf_name_exe, s.exec_name.c_str(), &program.p) != 0) return false;
  s.program = program.p;
  return run_trace_command(s, s.default_params.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const bool under_control = argc > 1 && strcmp(argv[1], "-cc") == 0;
  process_state& s = state();
  // A failed start ends the process with the lock held, so a stop that
  // came meanwhile never runs beside the exit.
  std::unique_lock<std::mutex> guard(s.lock);
  if (under_control && qdcc_service_alive(qdtr_shutdown) != 0) exit(1);
  if (!start(s)) exit(1);
  guard.unlock();
  if (!under_control) return 0;
  if (qdcc_service_ready() != 0) return 1;
  qdpl_sleep(-1);
  return 0;
}
