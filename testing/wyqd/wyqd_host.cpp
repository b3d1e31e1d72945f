// wyqd_host: the cluster service daemon's least form for tests, until the
// daemon program lands.
//
//   wyqd_host [-cc] [--timestamp N] [--origin TEXT] [--no-test-family]
//             [--accept-fails] [--backup-fails] [--keys N] [--release-throws]
//
// Start-up, in order: the settings (wyqd_environment, qdts_tunables,
// qd_topology of the cluster database, qd_computer of the computer
// database; ha_ping_timeout below 1000 ms is refused), its trace file
// log/wyqd.trc, the cluster hive loaded from %SystemRoot%\Cluster\CLUSDB
// (clussvc must be down; --timestamp and --origin then set
// Cluster\Tallowmere's TimeStamp and Origin, for tests), the timer, the
// notification and server managers and the control cache, the family table
// (connect, the join's stream, the test family at 0x0F), the RPC server,
// the group (qdgl_gs_peer::peer(group_name, heartbeat_interval,
// wyqd_gs_service, 1, computer_id, node_count, log_path), join), the join
// driver, "ready" on standard output (and to daemon control with -cc).
// Then it waits; SIGTERM (or daemon control's stop) shuts it down (exit 0),
// SIGUSR1 traces the connection table, stage and state.  --accept-fails
// makes every accept of the RPC server fail with WSAEMFILE (its seam);
// --backup-fails puts a directory where the join saves its hive backup
// (CLUSDB.tmp), so that save fails; without it such a directory is removed.
// The five kind keys of Cluster\Tallowmere\State, its Property\Groups and
// a first TimeStamp 0 are laid when missing; --seed-hosts lays the
// product's property keys of every node of the hosts table
// (wyqd_hive_seed_hosts), which a join's fix-up of the registry needs.
// --release-throws makes each release of the configuration family throw
// once its event is sent (its seam).
// --keys N adds N keys with a value each below Cluster\Tallowmere\Bench
// (a registry of some size for the join's benchmark).
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "qdcc.h"
#include "qdgl_exc.h"
#include "qdgl_timer.h"
#include "qdgl_utf.h"
#include "wygl_gs_peer.h"
#include "wyqd_agent_event.h"
#include "wyqd_config_os.h"
#include "wyqd_control_cache.h"
#include "wyqd_dcrp.h"
#include "wyqd_hive_seed.h"
#include "wyqd_gs_service.h"
#include "wyqd_ha_server_manager.h"
#include "wyqd_internal_state.h"
#include "wyqd_notify_manager.h"
#include "wyqd_qdql.h"
#include "wyqd_rpc_server_thread.h"
#include "qdgl_socket_os.h"
#include "qdwin/errors.h"
#include "wyqd_shutdown.h"
#include "wyqd_test_family.h"
#include "wyqd_trace.h"
#include "qdwin/file.h"
#include "qdwin/registry.h"

namespace {

void signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (sig == SIGTERM) {
        wyqd_daemon_shutdown();
        continue;
      }
      qdgl_gs_peer& peer = qdgl_gs_peer::peer();
      std::string table =
          wyqd_ha_server_manager::exists() ? wyqd_ha_server_manager::getSelf().describe() : "";
      wyqd_trace("status stage %c state %c ready %d connections [%s]", peer.get_stage(),
                 peer.get_state(), wyqd_internal_state::wyqd_state().wyqd_server_ready ? 1 : 0,
                 table.c_str());
    }
  }).detach();
}

void read_settings(wyqd_internal_state& s) {
  qdql_context* db = nullptr;
  wyqd_str cluster = get_db_path_name(wyqd_cfg_cluster);
  if (qdql_database_open(&db, cluster, wyqd_qdql_existing, wyqd_qdql_cluster_scope) != 0) {
    fprintf(stderr, "wyqd_host: cannot open the cluster database\n");
    wyqd_shutdown(2);
  }
  try {
    const char* env = "wyqd_environment";
    s.local_comm = getenv_str(db, env, "local_comm");
    s.group_name = getenv_str(db, env, "group_name");
    s.debug = getenv_bool(db, env, "debug");
    s.heartbeat_interval = getenv_int(db, "qdts_tunables", "heartbeat_interval");
    s.quorum_timeout = getenv_int(db, env, "quorum_timeout");
    s.is_mscs_alive_interval = getenv_int(db, env, "is_mscs_alive_interval");
    s.shared_anything = getenv_int(db, env, "shared_anything");
    s.node_count = getenv_table_size(db, "qd_topology", "computer_id");
    getenv_peer_ip(db, "qd_topology", "network_name", "priority", "computer_id", "ip_address");
    s.ha_ping_timeout = getenv_int(db, env, "ha_ping_timeout") / 1000;
    s.ha_max_retries = getenv_int(db, env, "ha_max_retries");
    s.ha_sleep_before_retry = getenv_int(db, env, "ha_sleep_before_retry") / 1000;
  } catch (const exc_t& e) {
    fprintf(stderr, "wyqd_host: wyqd settings: %s\n", e.text);
    qdql_database_close(db);
    wyqd_shutdown(2);
  }
  qdql_database_close(db);
  if (s.ha_ping_timeout < 1) {
    fprintf(stderr, "wyqd_host: ha_ping_timeout is below 1000 ms: no ping time-out\n");
    wyqd_shutdown(2);
  }
  wyqd_str computer = get_db_path_name(wyqd_cfg_computer);
  db = nullptr;
  if (qdql_database_open(&db, computer, wyqd_qdql_existing, wyqd_qdql_computer_scope) != 0) {
    fprintf(stderr, "wyqd_host: cannot open the computer database\n");
    wyqd_shutdown(3);
  }
  try {
    s.computer_id = getenv_int(db, "qd_computer", "id");
  } catch (const exc_t& e) {
    fprintf(stderr, "wyqd_host: qd_computer: %s\n", e.text);
    qdql_database_close(db);
    wyqd_shutdown(3);
  }
  qdql_database_close(db);
  s.log_path = get_log_path();
  s.local_quorum = get_local_quorum();
  s.config_read = true;
}

void set_origin(const char* text) {
  qdwin::HKEY key = nullptr;
  qdwin::DWORD disposition = 0;
  if (qdwin::RegCreateKeyExA(qdwin::HKEY_LOCAL_MACHINE, "Cluster\\Tallowmere", 0, nullptr, 0,
                             qdwin::KEY_ALL_ACCESS, nullptr, &key, &disposition) != 0)
    return;
  qdwin::RegSetValueExA(key, "Origin", 0, qdwin::REG_SZ, reinterpret_cast<const qdwin::BYTE*>(text),
                        static_cast<qdwin::DWORD>(strlen(text) + 1));
  qdwin::RegCloseKey(key);
}

void add_keys(long n) {
  for (long k = 0; k < n; ++k) {
    const std::string path = "Cluster\\Tallowmere\\Bench\\k" + std::to_string(k);
    qdwin::HKEY key = nullptr;
    qdwin::DWORD disposition = 0;
    if (qdwin::RegCreateKeyExA(qdwin::HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0,
                               qdwin::KEY_ALL_ACCESS, nullptr, &key, &disposition) != 0)
      return;
    const std::string value = "value of key " + std::to_string(k);
    qdwin::RegSetValueExA(key, "Data", 0, qdwin::REG_SZ, reinterpret_cast<const qdwin::BYTE*>(value.c_str()),
                          static_cast<qdwin::DWORD>(value.size() + 1));
    qdwin::RegCloseKey(key);
  }
}

// The product's state subtree as an installed product has it: one key per
// object kind, which the recovery status reset walks after the join.
void lay_state_kinds() {
  for (const char* kind : {"Groups", "NetworkInterfaces", "Networks", "Nodes", "Resources"}) {
    const std::string path = std::string("Cluster\\Tallowmere\\State\\") + kind;
    qdwin::HKEY key = nullptr;
    qdwin::DWORD disposition = 0;
    if (qdwin::RegCreateKeyExA(qdwin::HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0,
                               qdwin::KEY_ALL_ACCESS, nullptr, &key, &disposition) == 0)
      qdwin::RegCloseKey(key);
  }
  // The product's groups, which the persistent-state reset walks.
  qdwin::HKEY key = nullptr;
  qdwin::DWORD disposition = 0;
  if (qdwin::RegCreateKeyExA(qdwin::HKEY_LOCAL_MACHINE, "Cluster\\Tallowmere\\Property\\Groups", 0, nullptr, 0,
                             qdwin::KEY_ALL_ACCESS, nullptr, &key, &disposition) == 0)
    qdwin::RegCloseKey(key);
  // The first time stamp, which the daemon only reads and raises.
  if (qdwin::RegOpenKeyExA(qdwin::HKEY_LOCAL_MACHINE, "Cluster\\Tallowmere", 0, qdwin::KEY_ALL_ACCESS, &key) != 0)
    return;
  if (qdwin::RegQueryValueExA(key, "TimeStamp", nullptr, nullptr, nullptr, nullptr) != 0) {
    const qdwin::DWORD zero = 0;
    qdwin::RegSetValueExA(key, "TimeStamp", 0, qdwin::REG_DWORD, reinterpret_cast<const qdwin::BYTE*>(&zero),
                          sizeof zero);
  }
  qdwin::RegCloseKey(key);
}

}  // namespace

int main(int argc, char** argv) {
  wyqd_internal_state& s = wyqd_internal_state::wyqd_state();
  long timestamp = -1;
  const char* origin = nullptr;
  bool test_family = true;
  bool backup_fails = false;
  bool seed_hosts = false;
  long keys = 0;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "-cc") == 0) {
      s.cc_enabled = 1;
    } else if (strcmp(argv[i], "--timestamp") == 0 && i + 1 < argc) {
      timestamp = strtol(argv[++i], nullptr, 10);
    } else if (strcmp(argv[i], "--origin") == 0 && i + 1 < argc) {
      origin = argv[++i];
    } else if (strcmp(argv[i], "--no-test-family") == 0) {
      test_family = false;
    } else if (strcmp(argv[i], "--keys") == 0 && i + 1 < argc) {
      keys = strtol(argv[++i], nullptr, 10);
    } else if (strcmp(argv[i], "--seed-hosts") == 0) {
      seed_hosts = true;
    } else if (strcmp(argv[i], "--backup-fails") == 0) {
      backup_fails = true;
    } else if (strcmp(argv[i], "--accept-fails") == 0) {
      // Every accept fails as when the process has no descriptors left.
      qdgl_socket_os().accept = [](qdwin::socket_t, sockaddr_in*) {
        qdwin::set_last_error(qdwin::WSAEMFILE);
        return qdwin::INVALID_SOCKET;
      };
    } else if (strcmp(argv[i], "--release-throws") == 0) {
      wyqd_config_os().group_unlock = [](const wchar_t* entry) -> uint32_t {
        wyqd_agent_group_unlock(entry);
        throw exc_t(__FILE__, __LINE__, "injected release failure", 0x20000004u);
      };
    } else {
      echo_usage(argv[0]);
      fprintf(stderr, "Usage: %s [-cc]\n", argv[0]);
      return 2;
    }
  }
  signals();
  if (s.cc_enabled && qdcc_service_alive(wyqd_daemon_shutdown) != 0) wyqd_shutdown(1);
  read_settings(s);
  wyqd_trace_open(std::string(static_cast<const char*>(s.log_path)) + "wyqd.trc");

  // The hive is loaded while clussvc is down (its service holds the mount).
  if (wyqd_dcrp_mscs_stop() != 0) wyqd_trace("clussvc could not be stopped for the hive load");
  s.hive_sema.reset();
  std::string hive = static_cast<const char*>(qdgl_uni_to_qdgl_str(s.local_quorum));
  uint32_t rc = wyqd_dcrp_load_cluster_hive(hive);
  if (rc != 0) {
    fprintf(stderr, "wyqd_host: cannot load %s: %u\n", hive.c_str(), rc);
    wyqd_shutdown(16);
  }
  s.hive_loaded = true;
  const std::string backup = hive + ".tmp";
  if (backup_fails) {
    qdwin::create_directory(backup.c_str());
  } else {
    qdwin::remove_directory(backup.c_str());
  }
  lay_state_kinds();
  if (seed_hosts) {
    std::string seed_error;
    if (wyqd_hive_seed_hosts(&seed_error) != 0) fprintf(stderr, "wyqd_host: %s\n", seed_error.c_str());
  }
  if (timestamp >= 0) wyqd_dcrp_timestamp::timestamp().set(static_cast<uint32_t>(timestamp));
  if (origin) set_origin(origin);
  add_keys(keys);

  try {
    qdgl_timer::create();
    wyqd_notify_manager::create(static_cast<const char*>(s.log_path));
    wyqd_ha_server_manager::create();
    wyqd_control_cache::cache();
  } catch (...) {
    wyqd_shutdown(88);
  }
  s.managers_created = true;
  wyqd_gs_service_install();
  if (test_family) wyqd_test_family_install(s.computer_id, s.log_path);

  s.wyqd_rpc_sema.reset();
  wyqd_ha_rpc_server_start(nullptr);
  s.wyqd_rpc_sema.wait();

  try {
    qdgl_gs_peer& peer = qdgl_gs_peer::peer(s.group_name, s.heartbeat_interval, wyqd_gs_service, 1,
                                            s.computer_id, s.node_count, s.log_path);
    peer.join();
    s.gs_joined = true;
  } catch (const exc_t& e) {
    wyqd_trace("join failed: %s", e.text);
    wyqd_shutdown(32);
  }
  wyqd_dcrp_join(s.quorum_timeout);
  if (s.cc_enabled) qdcc_service_ready();
  printf("ready\n");
  fflush(stdout);
  for (;;) pause();
}
