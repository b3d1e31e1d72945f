// qdqlced: switches the node's database daemon into cluster mode, then
// (under daemon control, "-cc") asks it to tidy all its databases every
// tidy_interval milliseconds.
//
// Start-up: settings from qdql_environment of the cluster and computer
// databases; the daemon's cluster-enablement event (logical name
// "qdql_enabler_sema") is opened and reset, "cluster" is sent, and under
// daemon control the tool waits for the daemon to post the event before it
// reports ready and starts the tidy loop.  Replies are read and dropped.
//
// Exit codes: 0 a normal end by hand, or a stop requested before any
// failure; 1 a usage error, or the daemon failed while the tool tidied (the
// process ends at once, so daemon control sees the component die); 2 any
// other failure first, after which the process waits for a stop request
// (it exits at once when no stop request could ever reach it).  A stop
// request also ends the wait for the daemon's confirmation.
//
// Threads: the main thread does the work; the stop callback and the console
// handler only set the exit code (first setter wins) and post the two
// private events.
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <string>

#include "qdcc.h"
#include "qdcf.h"
#include "qdgl_exc.h"
#include "qdgl_output.h"
#include "qdgl_rpc.h"
#include "qdgl_sync.h"
#include "qdpl.h"
#include "qdpl_session.h"
#include "qdql_class.h"
#include "qdtr.h"
#include "qdwin/node.h"

namespace {

qdgl_ntarray_of<char, 0> endpoint;
qdgl_sync_sema_private stop_sema;
qdgl_sync_sema_private tidy_wait_sema;
std::atomic<int> exit_code{-1};
std::atomic<bool> stop_requested{false};
bool stop_reachable = false;  // a stop callback or console handler is in place

void set_exit_code(int code) {
  int expected = -1;
  exit_code.compare_exchange_strong(expected, code);
}

void trace_entry(unsigned nn, const char* format, ...) __attribute__((format(printf, 2, 3)));
void trace_entry(unsigned nn, const char* format, ...) {
  if (!(trcevents & 0x100)) return;
  char text[512];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  qdtr_formater_local(qdtr_fun, 0x1E080000u | (nn << 8), 0x02160000u, 0)("%s", text);
}

void trace_text(const char* text) {
  if (trcevents & 0x400) qdtr_formater_local(qdtr_fun, 0x1E080700u, 0x02180000u, 0)("%s", text);
}

void trace_error(const char* text) {
  if (trcevents & 0x2) qdtr_formater_local(qdtr_fun, 0x1E080700u, kQdtrFailHook, 0)("%s", text);
}

[[noreturn]] void qdqlced_usage(const char* program) {
  trace_entry(1, "%s", program);
  qdgl_output& err = qdgl_output_file::std_error();
  err << "Usage: " << program << " [-cc]\r\n";
  err.flush();
  exit(1);
}

void qdqlced_stop() {
  trace_entry(2, "%s", "");
  set_exit_code(0);
  stop_requested = true;
  tidy_wait_sema.post();
  stop_sema.post();
}

void qdqlced_console_handler(int kind) {
  trace_entry(3, "%d", kind);
  if (kind == 1 || kind == 2) qdqlced_stop();
}

// The one row's value of the column in the table.
qdgl_value read_column(const qdql_context& ctx, const char* table, const char* column) {
  qdql_relation env(ctx, "select %i from %i", column, table);
  if (env.size() != 1)
    throw exc_assertion_failed_t(__FILE__, __LINE__, "assertion failed: env.size() == 1");
  qdql_cursor row = env.begin();
  return *row[column];
}

void qdqlced_get_str(qdgl_ntarray_of<char, 0>& s, const qdql_context& ctx, const char* table,
                     const char* column) {
  trace_entry(5, "%p, %s, %s", static_cast<const void*>(&ctx), table, column);
  s = read_column(ctx, table, column).as_str();
}

int qdqlced_get_int(const qdql_context& ctx, const char* table, const char* column) {
  trace_entry(6, "%p, %s, %s", static_cast<const void*>(&ctx), table, column);
  return read_column(ctx, table, column).as_int();
}

// The path of the scope's database, released with qdpl_free.
std::string db_path(qdcf_scope_kind scope) {
  char* path = nullptr;
  if (qdcf_get_db_name(scope, &path) != 0)
    throw exc_invalid_parameter_t(__FILE__, __LINE__, "exc_invalid_parameter");
  std::string p = path;
  qdpl_free(path);
  return p;
}

// Sends one request and reads its reply to its end (dropped), so that a
// dead daemon is noticed by this exchange.
void send_request(qdgl_rpc_client& client, const char* text) {
  qdgl_rpc_client_request req(client);
  req << text;
  req.end_of_request();
  for (int c = req.get_char(); c != 0; c = req.get_char()) {}
}

int run(bool controlled) {
  const qdql_action_requested open_existing = static_cast<qdql_action_requested>(18);
  trace_text(controlled ? "Enabled for QDCC" : "Not enabled for QDCC");
  trace_text("Initializing...");
  if (controlled) {
    if (qdcc_service_alive(qdqlced_stop) != 0)
      throw exc_postcondition_failed_t(__FILE__, __LINE__, "exc_postcondition_failed");
    stop_reachable = true;
    trace_text("qdcc_service_alive() succeeded");
  }
  for (int kind : {1, 2}) {
    const qdpl_rc rc = qdpl_exception_enable(kind, qdqlced_console_handler);
    if (rc != 0) exc_t::throw_qdpl_error(__FILE__, __LINE__, rc);
  }
  stop_reachable = true;
  trace_text("Exceptions registered with QDPL");

  int interval = 0;
  qdgl_ntarray_of<char, 0> prefix, computer_prefix;
  {
    qdql_context cluster(db_path(qdcf_scope_cluster).c_str(), open_existing, qdql_snapshot_scope);
    interval = qdqlced_get_int(cluster, "qdql_environment", "tidy_interval");
    qdgl_output& out = qdgl_output_file::std_output();
    out << "tidy interval:   " << interval << "\n";
    out.flush();
    qdqlced_get_str(endpoint, cluster, "qdql_environment", "local_comm");
    qdqlced_get_str(prefix, cluster, "qdql_environment", "prefix");
  }
  {
    qdql_context computer(db_path(qdcf_scope_computer).c_str(), open_existing, qdql_snapshot_scope);
    qdqlced_get_str(computer_prefix, computer, "qdql_environment", "prefix");
  }
  prefix += computer_prefix;
  trace_text(prefix);

  trace_text("To open cluster enablement semaphore . . .");
  char* object = nullptr;
  if (qdcf_get_name(qdcf_name_object, "qdql_enabler_sema", &object) != 0)
    throw exc_postcondition_failed_t(__FILE__, __LINE__, "exc_postcondition_failed");
  const std::string object_name = object;
  qdpl_free(object);
  trace_text(object_name.c_str());
  qdgl_sync_sema_shared enabler(object_name.c_str(), qdgl_action_open, qdgl_sync_sema::state_reset);
  trace_text("Cluster enablement semaphore opened . . .");
  enabler.reset();

  trace_text("Enabling qdql daemon for cluster mode");
  // The daemon listens on this node's own address.
  const std::string node = qdwin::node_address();
  {
    qdgl_rpc_client client(endpoint, node.c_str());
    send_request(client, "cluster");
  }
  if (!controlled) return 0;

  trace_text("QDQL daemon is being enabled for cluster mode . . .");
  // Polled so that a stop request also ends this wait.
  while (enabler.wait(100) == qdgl_wait_timed_out)
    if (stop_requested) throw exc_server_died_t(__FILE__, __LINE__, "exc_server_died");
  trace_text("QDQL daemon is enabled for cluster mode!");
  if (qdcc_service_ready() != 0) {
    trace_error("qdcc_service_ready() failed");
    throw exc_postcondition_failed_t(__FILE__, __LINE__, "exc_postcondition_failed");
  }
  trace_text("qdcc_service_ready() succeeded");

  try {
    qdgl_rpc_client client(endpoint, node.c_str());
    for (;;) {
      send_request(client, "tidy_all");
      const int rc = tidy_wait_sema.wait(interval);
      if (rc != qdgl_wait_timed_out) {
        if (trcevents & 0x400)
          qdtr_formater_local(qdtr_fun, 0x1E080700u, 0x02180000u, 0)(
              "QDQLCED awakened prematurely from tidy wait, tidy_wait_rc is %d", rc);
        throw exc_server_died_t(__FILE__, __LINE__, "exc_server_died");
      }
    }
  } catch (...) {
    qdgl_output& out = qdgl_output_file::std_output();
    out << "Error detected while invoking tidy on QDQLD";
    out.flush();
    trace_error("Error detected while invoking tidy on QDQLD");
    set_exit_code(1);
    throw;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* program = argc > 0 && argv[0] ? argv[0] : "qdqlced";
  trace_entry(7, "%s", argc == 2 ? argv[1] : argc == 1 ? "" : "bad_params");
  bool controlled = false;
  if (argc == 2 && strcmp(argv[1], "-cc") == 0) {
    controlled = true;
  } else if (argc != 1) {
    qdqlced_usage(program);
  }
  try {
    return run(controlled);
  } catch (...) {
    trace_error("QDQLCED Detected error");
    set_exit_code(2);
    // A failing daemon ends the component at once; after any other failure
    // it waits for the stop request, when one can arrive.
    if (exit_code.load() != 1 && stop_reachable) {
      // In slices: a wake-up now and then costs nothing and lets tools that
      // defer signals to a waking thread deliver the stop.
      while (stop_sema.wait(100) == qdgl_wait_timed_out) {}
    }
    qdgl_output_file::std_output().flush();
    return exit_code.load();
  }
}
