// wyqd_shutdown.cpp: the ordered stop and its log entries.
#include "wyqd_shutdown.h"

#include <unistd.h>

#include <atomic>
#include <thread>

#include "qdcc.h"
#include "qdgl_exc.h"
#include "qdgl_gs_trc.h"
#include "qdgl_timer.h"
#include "qdlg.h"
#include "qdwin/winsock.h"
#include "wygl_gs_peer.h"
#include "wyqd_dcrp.h"
#include "wyqd_ha_rpc_client.h"
#include "wyqd_ha_server_manager.h"
#include "wyqd_internal_state.h"
#include "wyqd_ms_api.h"
#include "wyqd_notify_manager.h"
#include "wyqd_trace.h"
#include "wyqd_upcalls.h"

// Ends the daemon in a fixed order and logs the reason. wyqd_shutdown leaves the group, stops
// MSCS, puts the hive back, stops the RPC endpoint, destroys the managers, shuts the node down if
// needed and calls _exit. The flags in wyqd_internal_state decide which steps apply, so a daemon
// that fails early in its start undoes just what it had reached. wyqd_daemon_shutdown runs the
// normal stop on a thread of its own, and the lower layers reach wyqd_shutdown through the routine
// registered at static initialisation.
const char* wyqd_shutdown_message(uint32_t reason) {
  switch (reason) {
    case WYQD_SHUTDOWN_NORMAL: return "Normal shutdown! \n";
    case WYQD_SHUTDOWN_ALIVE_FAIL: return "Failed to informa WYQDD service is alive! \n";
    case WYQD_SHUTDOWN_CLUSTER_CFG_FAIL: return "Failed in acessing qdcluster.cfg! \n";
    case WYQD_SHUTDOWN_COMPUTER_CFG_FAIL: return "Failed in accessing qdcomputer.cfg! \n";
    case WYQD_SHUTDOWN_LOAD_CLUSTER_HIVE_FAIL: return "Failed to load Cluster hive!  Make sure no subkey was open. \nIf MSCS was running, node will shutdown now!\n";
    case WYQD_SHUTDOWN_QUOLOG_BACKUP_FAIL: return "Failed to backup MSCS quolog.log to itemp directory! \n";
    case WYQD_SHUTDOWN_JOIN_FAIL: return "Failed to join cluster! \n";
    case WYQD_SHUTDOWN_DCRP_FAIL: return "Failed in DCRP! \n";
    case WYQD_SHUTDOWN_CONFIG_RETRIEVE_FAIL: return "Failed to retrieve consistent configuration data! \n";
    case WYQD_SHUTDOWN_CONFIG_RETRIEVE_ABORT: return "Failure occured amid retrieving consistent config. data! \n";
    case WYQD_SHUTDOWN_BAD_STATE: return "WYQDD reached unexpected internal state! \n";
    case WYQD_SHUTDOWN_MSCS_TEST_FAIL: return "Failure occured when testing MSCS status! \n";
    case WYQD_SHUTDOWN_MSCS_WAS_RUNNING: return "MSCS was running before starting Mervox Quadrel! \n";
    case WYQD_SHUTDOWN_MSCS_START_FAIL: return "Failed to start MSCS! \n";
    case WYQD_SHUTDOWN_MSCS_STOP_FAIL: return "Failed to terminate MSCS! \n";
    case WYQD_SHUTDOWN_MSCS_ALIVE_FAIL: return "MSCS failed aliveness test! \n";
    case WYQD_SHUTDOWN_DLL_INIT_FAIL: return "Failed to initialize WYQD.DLL! \n";
    case WYQD_SHUTDOWN_STATUS_INIT_FAIL: return "Failed to initialize recovery status! \n";
    case WYQD_SHUTDOWN_NOT_READY: return "WYQDD was not READY after DCRP! \n";
    case WYQD_SHUTDOWN_CLIENT_THREAD_FAIL: return "Failed to create client thread! \n";
    case WYQD_SHUTDOWN_TERMINATION_FAIL: return "Failure occured during shutdown! \n";
    case WYQD_SHUTDOWN_CONSISTENCY_FAIL: return "Failed to maintain consistency of configuration data! \n";
    case WYQD_SHUTDOWN_CONSISTENCY_FATAL: return "Failed to maintain consistency of config. by FATAL error\n";
    case WYQD_SHUTDOWN_CONSISTENCY_MSCS_DOWN: return "Failed to maintain consistency of config. by MSCS down\n";
    case WYQD_SHUTDOWN_MANAGERS_FAIL: return "Failed to create Notify, HA Server or Timer Managers! \n";
    case WYQD_SHUTDOWN_FATAL: return "Fatal error has encountered. \n";
    case WYQD_SHUTDOWN_FATAL_RPC: return "Fatal RPC error has encountered (QD comm link broken).\n";
    default: return "Undocumented shutdown error!!! \n";
  }
}

// The low 16 bits are the reason and go into the event id: 65 is logged as 0x3650041. A code with
// the node bit, such as 0x80000061, writes two entries, both with id 0x3650061. Reason 0 alone
// uses 0x650000.
void wyqd_log_error(uint32_t code) {
  uint32_t reason = code & 0xFFFFu;
  if (code & WYQD_NODE_SHUTDOWN)
    qdlg_log_write(reason | 0x3650000u, "%s",
                   "WYQDD enforced a node shutdown to terminate any possible applications! \n");
  qdlg_log_write(reason == 0 ? 0x650000u : (reason | 0x3650000u), "%s",
                 wyqd_shutdown_message(reason));
}

void wyqd_log_warning(uint32_t type) {
  const char* text = "Undocumented warning message!!! \n";
  switch (type) {
    case 1: text = "WYQDD is in debug mode! Host machine maybe left ina bad state!\n"; break;
    case 2: text = "MSCS is in a bad state! A node shutdown maybe required!\n"; break;
    case 3: text = "MSCS left some processes running after its termination!\n"; break;
    case 4: text = "Missing or incorrect keys or values in the registry!\n"; break;
    default: break;
  }
  // An unknown type is still logged under its own number, with the default text; type 2 becomes
  // 0x1650002.
  qdlg_log_write(type | 0x1650000u, "%s", text);
}

namespace {
// The stop request to the daemon's own endpoint, on a thread so that the
// caller (the RPC server thread itself among them) waits a bounded time.
void stop_rpc_server(wyqd_internal_state& s) {
  // Becomes true after a failed request too, because the catch block swallows the exception first,
  // so an endpoint that is already gone does not cost the full wait.
  std::atomic<bool> done{false};
  std::string service = static_cast<const char*>(s.local_comm);
  std::thread([service, &done] {
    try {
      wyqd_ha_rpc_client c(service.c_str(), qdwin::node_address().c_str(), false);
      wyqd_ha_rpc_client_request r(WY_INTERNALSTOPRPC, c);
      r.end_of_request();
      qdgl_value v;
      r >> v;
    } catch (...) {
    }
    done = true;
  }).detach();
  // At most 50 waits of 100 ms, about 5 seconds.
  for (int i = 0; i < 50 && !done; ++i) usleep(100 * 1000);
}
}  // namespace

// Does not return: the last statement is _exit. Each step has its own try block, so that an
// exception in one is traced and the later ones still run.
void wyqd_shutdown(uint32_t code) {
  wyqd_internal_state& s = wyqd_internal_state::wyqd_state();
  // Requested once and not released, since the process ends in this function.
  s.shutdown_lock.request();
  bool node = (code & WYQD_NODE_SHUTDOWN) != 0;
  wyqd_trace("exitCode = %d shutdown node? = %s", static_cast<int>(code & 0xFFFFu),
             node ? "Yes!" : "No!");
  try {
    // From here on a fault of any thread ends the process without a report.
    wyqd_trace("wyqd_shutdown : launch exception handler");
    qdgl_gs_trc_exp::quiet_termination();
  } catch (...) {
    wyqd_trace("Exception caught in wyqd_shutdown - exp");
  }
  try {
    wyqd_trace("wyqd_shutdown : wyqd_server_ready <- false");
    // Cleared before the slower steps, so that the daemon no longer counts as ready while it is
    // being taken apart.
    s.wyqd_server_ready = false;
    wyqd_log_error(code);
    exc_t::be_quiet(true);
  } catch (...) {
    wyqd_trace("Exception caught in wyqd_shutdown - log");
  }
  try {
    if (s.gs_joined) {
      wyqd_trace("wyqd_shutdown: quit from WYQD group");
      s.gs_joined = false;
      qdgl_gs_peer& peer = qdgl_gs_peer::peer();
      peer.quit();
      // The wait for the group to confirm is bounded by 5000, so peers that do not answer cannot
      // hold up the stop.
      peer.wait_for_quit(5000);
    }
  } catch (...) {
    wyqd_trace("Exception caught in wyqd_shutdown - quit gs");
  }
  try {
    if (s.started_mscs_get() || s.starting_mscs_get()) {
      wyqd_trace("wyqd_shutdown : stop MSCS");
      // Both old values are read before the flags change. A start that had not finished has no
      // monitor to wait for, and a monitor that stopped by itself is not waited for again.
      const bool monitored = s.started_mscs_get();
      s.starting_mscs_set(false);
      s.started_mscs_set(false);
      const bool monitor_stopped = s.mscs_monitor_stop_get();
      s.mscs_monitor_stop_set(true);
      // The monitor ends before the binding it calls goes (a monitor that
      // found MSCS dead set the flag and posted the semaphore itself).
      if (monitored && !monitor_stopped &&
          s.mscs_monitor_sema.wait(s.is_mscs_alive_interval + 10000L) != qdgl_wait_acquired)
        wyqd_trace("wyqd_shutdown : the MSCS monitor did not end");
      // MSCS not cleanly gone: the node goes down after the daemon (in
      // debug mode the warnings instead).
      auto unclean = [&](uint32_t warning, const char* debug_text, const char* text) {
        // This changes the local variable that the node step below tests, so an unclean MSCS stop
        // takes the node down even when code did not ask for it.
        node = true;
        if (s.debug) {
          wyqd_log_warning(warning);
          wyqd_log_warning(1);
          wyqd_trace("%s", debug_text);
        } else {
          wyqd_trace("%s", text);
        }
      };
      // The search for leftover processes runs only after a stop that reported success; a failed
      // stop is already enough to count as unclean.
      if (wyqd_dcrp_mscs_stop() != 0)
        unclean(2, "MSCS failed to shutdown cleanly!", "MSCS failed to shutdown cleanly  - Rebooting");
      else if (wyqd_dcrp_is_mscs_process_running())
        unclean(3, "MSCS stopped but some processes still running!",
                "MSCS stopped but processes still running - Rebooting");
      wyqd_dll_uninit();
    }
  } catch (...) {
    wyqd_trace("Exception caught in wyqd_shutdown - stop MSCS");
  }
  try {
    // A hive still loaded (MSCS never came up): MSCS's persistent state put
    // back from the product subtree, the privileges given up, and the hive
    // unloaded, so that the daemon's next start can load it again.
    if (s.hive_loaded) {
      const uint32_t rc = wyqd_dcrp_init_mscs_persistent_state();
      // A failure here is only traced, because the hive must still be unloaded for the next start.
      if (rc != 0)
        wyqd_trace("wyqd_dcrp_init_mscs_persistent_state returns %x(%d)", rc, static_cast<int>(rc));
      wyqd_trace("wyqd_shutdown : reset privileges");
      wyqd_dcrp_reset_privileges();
      wyqd_trace("wyqd_shutdown : unload the Cluster hive");
      wyqd_dcrp_unload_cluster_hive();
      s.hive_loaded = false;
    }
    // Both semaphores are posted outside the hive test, so that threads waiting on them are
    // released even when no hive was loaded.
    s.hive_sema.post();
    s.mscs_stopped_sema.post();
  } catch (...) {
    wyqd_trace("Exception caught in wyqd_shutdown - hive");
  }
  try {
    // Skipped when the endpoint never started or when server_thread set the stop flag itself after
    // a failure.
    if (s.rpc_server_started && !s.rpc_server_stop) {
      wyqd_trace("wyqd_shutdown : stop RPC server");
      s.rpc_server_started = false;
      // Must be set before the request is sent: the accept loop tests the flag only after an
      // accept, and this connection is what wakes it. In the other order the loop could go back to
      // waiting.
      s.rpc_server_stop = true;
      stop_rpc_server(s);
    }
  } catch (...) {
    wyqd_trace("Exception caught in wyqd_shutdown - stop RPC");
  }
  try {
    // The managers go after the endpoint has been told to stop, because serve_one calls
    // wyqd_ha_server_manager for tracked requests.
    if (s.managers_created) {
      wyqd_ha_server_manager::destroy();
      wyqd_notify_manager::destroy();
      qdgl_timer::destroy();
    }
  } catch (...) {
    wyqd_trace("Exception caught in wyqd_shutdown - Managers\n");
  }
  if (node) {
    wyqd_trace("wyqd_shutdown : node shutdown");
    // In debug mode the node stays up and the two warnings take the place of the shutdown.
    if (s.debug) {
      wyqd_log_warning(2);
      wyqd_log_warning(1);
    } else {
      qdcc_node_shutdown(1);
    }
  }
  // Releases wyqd_daemon_shutdown, which waits on this semaphore, and so must come before _exit.
  s.shutdown_sema.post();
  // _exit runs no static destructors or atexit handlers, which other threads still running could
  // collide with. The status keeps the low 8 bits: 0x80000061 ends with 97.
  _exit(static_cast<int>(code & 0xFFu));
}

void wyqd_daemon_shutdown() {
  static std::atomic<bool> started{false};
  // Only the first call does the work; a later one returns at once, without waiting for the stop
  // to finish.
  if (started.exchange(true)) return;
  wyqd_internal_state& s = wyqd_internal_state::wyqd_state();
  // Reset before the thread starts, since a reset afterwards could wipe out the post that the wait
  // below depends on.
  s.shutdown_sema.reset();
  std::thread([] { wyqd_shutdown(WYQD_SHUTDOWN_NORMAL); }).detach();
  s.shutdown_sema.wait();
}

namespace {

// The layers below the service end the daemon through this routine.
const bool g_shutdown_registered = (wyqd_upcalls_register_shutdown(wyqd_shutdown), true);

}  // namespace
