// wyqdd_startup.cpp: the daemon's start-up and run, block by block
// (wyqdd_startup.h).
#include "wyqdd_startup.h"

#include <string.h>

#include <string>

#include "qdcc.h"
#include "qdgl_exc.h"
#include "qdgl_thread.h"
#include "qdgl_timer.h"
#include "qdgl_utf.h"
#include "qdwin/registry.h"
#include "wygl_gs_peer.h"
#include "wyqd_control_cache.h"
#include "wyqd_dcrp.h"
#include "wyqd_dcrp_mscs_os.h"
#include "wyqd_gs_service.h"
#include "wyqd_ha_server_manager.h"
#include "wyqd_internal_state.h"
#include "wyqd_notify_manager.h"
#include "wyqd_qdql.h"
#include "wyqd_rpc_server_thread.h"
#include "wyqd_shutdown.h"
#include "wyqd_trace.h"

namespace {

// Takes the daemon from command line to shutdown on the calling thread, as a row of guarded blocks
// that share one wyqd_internal_state. The order matters because later blocks read what earlier
// ones stored: the hive is mounted from local_quorum, the notify manager gets log_path, and the
// group peer needs computer_id and node_count. Helpers report failure by throwing, and block()
// turns that into wyqd_shutdown with the block's code; some steps call wyqd_shutdown themselves
// with a narrower reason. Once serving, the main thread only waits on semaphores until the RPC
// server, the hive and MSCS are done.
constexpr uint32_t kErrors = 0x8u;
constexpr uint32_t kInfo = 0x400u;
constexpr uint32_t kDetail = 0x40000u;
constexpr uint32_t kSema = 0x4000000u;
constexpr int32_t kSnapshot = 0;

wyqd_internal_state& state() { return wyqd_internal_state::wyqd_state(); }

void open_database(qdql_context** db, const wyqd_str& path, int32_t scope) {
  uint32_t rc = qdql_database_open(db, path, wyqd_qdql_existing, scope);
  if (rc != 0) exc_t::throw_qdgl_error(__FILE__, __LINE__, rc, "qd_rc");
}

void close_database(qdql_context* db) {
  uint32_t rc = qdql_database_close(db);
  if (rc != 0) exc_t::throw_qdgl_error(__FILE__, __LINE__, rc, "qd_rc");
}

// Closes the database when a read throws.
struct open_db {
  qdql_context* db = nullptr;
  // The close's return code is dropped here: close_database would throw, and a throw out of a
  // destructor ends the process in std::terminate.
  ~open_db() {
    if (db) qdql_database_close(db);
  }
  void close() {
    qdql_context* d = db;
    // Cleared before the close, so that a throw from close_database does not make the destructor
    // close the same handle again.
    db = nullptr;
    if (d) close_database(d);
  }
};

void command_line(int argc, char** argv) {
  wyqd_internal_state& s = state();
  if (argc == 1) {
    s.cc_enabled = 0;
    wyqd_trace_in(kInfo, "Not enabled for QDCC");
  } else if (argc == 2 && strcmp(argv[1], "-cc") == 0) {
    s.cc_enabled = 1;
    wyqd_trace_in(kInfo, "Enabled for QDCC");
  } else {
    echo_usage(argv[0]);
    throw exc_invalid_parameter_t(__FILE__, __LINE__, "exc_invalid_parameter");
  }
  wyqd_trace_in(kInfo, "WYQD Server initializing...");
  if (s.cc_enabled) {
    // Registration hands over wyqd_daemon_shutdown as the function for daemon control to call.
    qdcc_rc rc = qdcc_service_alive(wyqd_daemon_shutdown);
    if (rc != 0) exc_t::throw_qdgl_error(__FILE__, __LINE__, rc, "qd_rc");
  }
}

// Under -cc the cluster scope is the only one tried. Otherwise the snapshot is tried first and the
// cluster scope is the fallback, whose failure throws in open_database.
void cluster_database() {
  wyqd_internal_state& s = state();
  const wyqd_str path = get_db_path_name(wyqd_cfg_cluster);
  wyqd_trace_in(kDetail, "to open %s", static_cast<const char*>(path));
  open_db d;
  if (s.cc_enabled) {
    // A failed open leaves the handle null: the reads below throw.
    qdql_database_open(&d.db, path, wyqd_qdql_existing, wyqd_qdql_cluster_scope);
  } else if (qdql_database_open(&d.db, path, wyqd_qdql_existing, kSnapshot) != 0) {
    d.db = nullptr;
    open_database(&d.db, path, wyqd_qdql_cluster_scope);
  }
  // Catches the failed open under -cc, whose own return code was not kept; the fixed code
  // 0x20000000 is thrown in its place, before any read.
  if (!d.db) exc_t::throw_qdgl_error(__FILE__, __LINE__, 0x20000000u, "qd_rc");
  const char* env = "wyqd_environment";
  s.local_comm = getenv_str(d.db, env, "local_comm");
  s.group_name = getenv_str(d.db, env, "group_name");
  s.log_path = get_log_path();
  s.debug = getenv_bool(d.db, env, "debug");
  s.heartbeat_interval = getenv_int(d.db, "qdts_tunables", "heartbeat_interval");
  s.quorum_timeout = getenv_int(d.db, env, "quorum_timeout");
  s.is_mscs_alive_interval = getenv_int(d.db, env, "is_mscs_alive_interval");
  s.shared_anything = getenv_int(d.db, env, "shared_anything");
  s.local_quorum = get_local_quorum();
  s.node_count = getenv_table_size(d.db, "qd_topology", "computer_id");
  qdgl_gs_environ::peer_info(s.log_path);
  getenv_peer_ip(d.db, "qd_topology", "network_name", "priority", "computer_id", "ip_address");
  wyqd_trace_in(kDetail, "log path = %s", static_cast<const char*>(s.log_path));
  // Kept in a local until the range check, so that a refused value never reaches the state.
  const int ping_ms = getenv_int(d.db, env, "ha_ping_timeout");
  s.ha_max_retries = getenv_int(d.db, env, "ha_max_retries");
  // Milliseconds to whole seconds, rounded down: 2500 gives 2, and anything from 0 to 999 gives 0.
  s.ha_sleep_before_retry = getenv_int(d.db, env, "ha_sleep_before_retry") / 1000;
  // The field's current value is passed as the fallback, so a limit that is not set in the
  // database stays as it was.
  s.handshake_limit = getenv_int_or(d.db, env, "handshake_limit", s.handshake_limit);
  s.handshake_limit_per_address =
      getenv_int_or(d.db, env, "handshake_limit_per_address", s.handshake_limit_per_address);
  s.handshake_timeout = getenv_int_or(d.db, env, "handshake_timeout", s.handshake_timeout);
  // Closed explicitly on the normal path, so that a failing close throws instead of being ignored
  // by the destructor.
  d.close();
  // A ping time-out of 0 s would mark every client dead at each check.
  if (ping_ms < 1000)
    throw exc_invalid_parameter_t(__FILE__, __LINE__, "ha_ping_timeout below 1000 ms");
  // The check above keeps this at 1 or more; 1999 ms still gives 1 s.
  s.ha_ping_timeout = ping_ms / 1000;
  // Set last: it is true only once every setting has been read and the ping time-out accepted.
  s.config_read = true;
}

void computer_database() {
  wyqd_internal_state& s = state();
  const wyqd_str path = get_db_path_name(wyqd_cfg_computer);
  wyqd_trace_in(kDetail, "to open %s", static_cast<const char*>(path));
  open_db d;
  // Unlike the cluster database, a failed snapshot open has no second try and ends the block.
  open_database(&d.db, path, s.cc_enabled ? wyqd_qdql_computer_scope : kSnapshot);
  s.computer_id = getenv_int(d.db, "qd_computer", "id");
  d.close();
}

void mscs_must_not_run() {
  bool running = false;
  uint32_t rc = wyqd_dcrp_is_mscs_running(&running);
  if (rc != 0) {
    wyqd_trace_in(kErrors, "Fatal error in wyqd_dcrp_is_mscs_running rc = %x(%d)", rc,
                  static_cast<int>(rc));
    // No return follows, because wyqd_shutdown is relied on to end the process; running is still
    // false here and would otherwise let the start-up go on.
    wyqd_shutdown(WYQD_SHUTDOWN_MSCS_TEST_FAIL);
  }
  if (!running) return;
  wyqd_trace_in(kInfo, "MSCS was already running");
  rc = wyqd_dcrp_mscs_stop();
  if (rc != 0) {
    wyqd_trace_in(kErrors,
                  "Fatal error in wyqd_dcrp_mscs_stop\nShutting down the server machine and reboot. "
                  "rc = %x(%d)",
                  rc, static_cast<int>(rc));
    wyqd_shutdown(WYQD_NODE_SHUTDOWN | WYQD_SHUTDOWN_MSCS_STOP_FAIL);
  }
  wyqd_trace_in(kInfo, "Shutting down NT in 5 seconds . . . .");
  // The wait goes through the MSCS system layer, the seam where it can be replaced, and not
  // through qdgl_sleep.
  wyqd_dcrp_mscs_os().sleep(5000);
  wyqd_shutdown(WYQD_NODE_SHUTDOWN | WYQD_SHUTDOWN_MSCS_WAS_RUNNING);
}

void mount_hive(const wyqdd_hooks& hooks) {
  wyqd_internal_state& s = state();
  // Reset before the load, so that the wait on it at the end of the run is not satisfied by an
  // earlier post.
  s.hive_sema.reset();
  // Copied into a std::string because the converted string is a temporary that is gone after this
  // statement.
  const std::string hive = static_cast<const char*>(qdgl_uni_to_qdgl_str(s.local_quorum));
  uint32_t rc = wyqd_dcrp_load_cluster_hive(hive);
  if (rc != 0) {
    wyqd_trace_in(kInfo, "Failed to load the Cluster hivei rc = %x(%d)", rc, static_cast<int>(rc));
    wyqd_shutdown(WYQD_SHUTDOWN_LOAD_CLUSTER_HIVE_FAIL);
  }
  // Set before the steps below, so that the state already says the hive is loaded if one of them
  // ends the daemon.
  s.hive_loaded = true;
  // A replacement by a join that this daemon's predecessor did not finish
  // is undone (the registry as it was before; its time stamp asks for the
  // copy again).
  rc = wyqd_dcrp_join_recover(hive);
  if (rc != 0) {
    wyqd_trace_in(kInfo, "Failed to put the Cluster hive back from its backup rc = %x(%d)", rc,
                  static_cast<int>(rc));
    // The same reason as for a failed load; only the trace text tells the two apart.
    wyqd_shutdown(WYQD_SHUTDOWN_LOAD_CLUSTER_HIVE_FAIL);
  }
  // The tests' host lays its fixture keys (the time stamp's among them) here.
  if (hooks.hive_mounted) hooks.hive_mounted();
  // Read only now, since both the recovery and the hook can change the stored time stamp.
  wyqd_trace_in(kDetail, "Local timestamp = %u", wyqd_dcrp_timestamp::timestamp().peek());
  rc = wyqd_dcrp_quolog_backup();
  if (rc != 0) {
    wyqd_trace_in(kInfo, "Failed to store MSCS quolog.log rc = %x(%d)", rc, static_cast<int>(rc));
    wyqd_shutdown(WYQD_SHUTDOWN_QUOLOG_BACKUP_FAIL);
  }
}

void create_managers(const wyqdd_hooks& hooks) {
  wyqd_internal_state& s = state();
  qdgl_timer::create();
  wyqd_notify_manager::create(static_cast<const char*>(s.log_path));
  wyqd_ha_server_manager::create();
  // Covers the timer and the two managers only; it stays true if the control cache or the service
  // installation below throws.
  s.managers_created = true;
  wyqd_control_cache::cache();
  wyqd_gs_service_install();
  if (hooks.managers_created) hooks.managers_created();
}

// ClusterName under Cluster\Tallowmere\Property into the daemon state (one
// retry with the size asked for); a failure is logged.
void initialize_sm_name() {
  std::string buffer(261, '\0');
  uint32_t type = 0, size = static_cast<uint32_t>(buffer.size());
  uint32_t rc = wyqd_dcrp_reg_value_get("Cluster\\Tallowmere\\Property", qdwin::KEY_READ,
                                        "ClusterName", &type, buffer.data(), &size);
  // 234 is ERROR_MORE_DATA, with size now holding the bytes needed. For 300 the buffer becomes 301
  // bytes, one to spare for a terminator.
  if (rc == 234) {
    buffer.assign(size + 1, '\0');
    size = static_cast<uint32_t>(buffer.size());
    rc = wyqd_dcrp_reg_value_get("Cluster\\Tallowmere\\Property", qdwin::KEY_READ, "ClusterName",
                                 &type, buffer.data(), &size);
  }
  // A value of another type counts as not read, even with rc 0. sm_name then keeps its former
  // value and the start-up goes on.
  if (rc != 0 || type != qdwin::REG_SZ) {
    wyqd_trace_in(kDetail, "ClusterName of Tallowmere\\Property not read rc = %x(%d)", rc,
                  static_cast<int>(rc));
    return;
  }
  // c_str() cuts the zero padding off, and std::string's own terminator ends the text even if the
  // value fills the buffer.
  state().sm_name = qdgl_str_to_qdgl_uni(wyqd_str(buffer.c_str()));
}

void serve_and_join_group() {
  wyqd_internal_state& s = state();
  initialize_sm_name();
  wyqd_trace_in(kDetail, " to start RPC interface on socket service :%s ",
                static_cast<const char*>(s.local_comm));
  wyqd_trace_in(kSema, "_SEMA wyqd_rpc_sema.reset()");
  // Must come before the server starts: a reset after that could wipe out the server's post and
  // leave the wait below hanging.
  s.wyqd_rpc_sema.reset();
  wyqd_ha_rpc_server_start(nullptr);
  wyqd_trace_in(kSema, "_SEMA wyqd_rpc_sema.wait()");
  s.wyqd_rpc_sema.wait();
  wyqd_trace_in(kDetail, " to initialize GS Interface. . .");
  qdgl_gs_lock::lock();
  qdgl_gs_peer* peer = nullptr;
  try {
    peer = &qdgl_gs_peer::peer(s.group_name, s.heartbeat_interval, wyqd_gs_service, 1,
                               s.computer_id, s.node_count, s.log_path);
  } catch (const exc_t&) {
    wyqd_trace_in(kErrors, "Group Services probably is not running.");
    // Passed on, so that block() ends the daemon with 0x20; without a peer there is nothing to
    // join.
    throw;
  }
  wyqd_trace_in(kDetail, " to join WYQD group . . .");
  try {
    peer->join();
  } catch (const exc_t&) {
    // Not passed on, so the start-up continues with the join driver. Exceptions of other types
    // still reach block() and end the daemon.
    wyqd_trace_in(kErrors, "Failed to join the WYQD group");
  }
}

// Runs one block; an exception ends the daemon with code after its text.
template <class F>
void block(F f, uint32_t code, const char* exc_text, const char* other_text) {
  // The block's code applies only to what is thrown out of f. In the MSCS block a failed test
  // calls wyqd_shutdown itself and ends with 0x30, while an exception there ends with 0x80000033.
  try {
    f();
  } catch (const exc_t& e) {
    wyqd_trace_in(kErrors, "%s", exc_text);
    wyqd_trace_in(kDetail, "%s", e.text);
    wyqd_shutdown(code);
  } catch (...) {
    wyqd_trace_in(kErrors, "%s", other_text);
    wyqd_shutdown(code);
  }
}

}  // namespace

// The hooks are called from inside this function, so they must stay valid for the daemon's whole
// run; null members are skipped.
int wyqdd_start(int argc, char** argv, const wyqdd_hooks& hooks) {
  wyqd_internal_state& s = state();
  // The trace file first, so that the texts of every block reach it.
  try {
    // No separator is added, so the log path has to end in one. If the file can't be opened, the
    // daemon starts all the same.
    wyqd_trace_open(std::string(static_cast<const char*>(get_log_path())) + "wyqd.trc");
  } catch (...) {
  }
  wyqd_trace_point(0x100u, "wyqdd", true);
  exc_t::be_quiet(true);
  block([&] { command_line(argc, argv); }, 0x1, "fails to register with qdccd",
        "fails to register with qdccd");
  block(cluster_database, 0x2, "fails to read qdcluster.cfg", "fails to read qdcluster.cfg");
  block(computer_database, 0x3, "fails to read qdcomputrer.cfg", "fails to read qdcomputrer.cfg");
  // The code also used when MSCS can't be stopped: the high bit asks for the node shutdown, and
  // the low byte 0x33 makes the exit status 51.
  block(mscs_must_not_run, 0x80000033u,
        "failed to test and stop MSCS.Shutting down the server machine and reboot.",
        "failed to test and stop MSCS.Shutting down the server machine and reboot.");
  block([&] { mount_hive(hooks); }, 0x10,
        "calling WYQD_SHUTDOWN_LOAD_CLUSTER_HIVE_FAIL in after catching exception",
        "Unknown Exception: terminated!");
  block([&] { create_managers(hooks); }, 0x58, "Exception in creating Managers\n",
        "Exception in creating Managers\n");
  block(serve_and_join_group, 0x20, "Exception (EXC) caught! ", " terminated!");
  block(
      [&] {
        s.gs_joined = true;
        wyqd_dcrp_join(s.quorum_timeout);
      },
      0x21, "WYQD_SHUTDOWN_DCRP_FAIL called after catching exception", " terminated!");
  block(
      [&] {
        // A join driver that returns without throwing is not proof of readiness; this flag
        // decides, before daemon control or the ready hook is told.
        if (!s.wyqd_server_ready) {
          wyqd_trace_in(kInfo, "WYQDD failed to reach consistent state!");
          wyqd_shutdown(WYQD_SHUTDOWN_NOT_READY);
        }
        wyqd_trace_in(kDetail, " is ready to serve . . .");
        if (s.cc_enabled) {
          qdcc_rc rc = qdcc_service_ready();
          if (rc != 0) {
            wyqd_trace_in(0x2u, "qdcc_service_ready() failed");
            exc_t::throw_qdgl_error(__FILE__, __LINE__, rc, "qd_rc");
          }
        }
        if (hooks.ready) hooks.ready();
        // The main thread stays here for as long as the daemon serves.
        s.rpc_end_sema.wait();
        wyqd_trace_in(kDetail, " is terminating . . .");
        // Called without arguments, this gets the peer set up in serve_and_join_group.
        if (s.gs_joined) qdgl_gs_peer::peer().quit();
        // Neither this wait nor the next has a time-out: the hive and MSCS must both be reported
        // done before the block ends.
        s.hive_sema.wait();
        s.mscs_stopped_sema.wait();
      },
      0x42, "WYQD_SHUTDOWN_TERMINATION_FAIL called after catching exception", " terminated!");
  // The shutdown that ended the server ends the process with its own code;
  // its last steps are let run (bounded) rather than cut by a return.
  s.shutdown_sema.wait(60000);
  if (!s.cc_enabled) qdgl_sleep(7000);
  // Reached only if the shutdown has not ended the process during the waits above.
  return 0;
}
