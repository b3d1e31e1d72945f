// wyqd_host: the cluster service daemon for tests: wyqdd's start-up
// (wyqdd_startup.h) with the tests' request family and a status dump.
//
//   wyqd_host [-cc] [--timestamp N] [--origin TEXT] [--no-test-family]
//             [--accept-fails] [--backup-fails] [--keys N] [--release-throws]
//             [--keys-file FILE] [--seed-hosts] [--keep-mscs]
//
// Before the start-up: SIGTERM and SIGUSR1 taken by a thread of their own,
// and the node's clussvc stopped (the harness starts it; --keep-mscs leaves
// it, so the daemon finds it running).  Every word it does not know goes to
// the start-up, which refuses it as wyqdd does.  After the hive's mount
// --timestamp and --origin set Cluster\Tallowmere's TimeStamp and Origin;
// after the managers the test family (0x0F) is installed; once ready,
// "ready" on standard output.  SIGTERM (or daemon control's stop) shuts it
// down (exit 0), SIGUSR1 traces the connection table, stage and state, then
// a line for each notification port.  --accept-fails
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
// (a registry of some size for the join's benchmark), one commit a key;
// --keys-file FILE restores that key from a saved hive FILE instead, in
// one commit (RegRestoreKey), as a cluster's registry comes back from its
// backup.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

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
#include "wyqdd_startup.h"
#include "qdwin/file.h"
#include "qdwin/registry.h"
#include "qdwin/security.h"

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
      // Then each notification port: uuid, owner, registrations, queued
      // events (none before the managers are made).
      std::string ports;
      try {
        ports = wyqd_notify_manager::getSelf().dump_lines();
      } catch (...) {
      }
      for (size_t at = 0; at < ports.size();) {
        size_t end = ports.find('\n', at);
        if (end == std::string::npos) end = ports.size();
        wyqd_trace("%s", ports.substr(at, end - at).c_str());
        at = end + 1;
      }
    }
  }).detach();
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

// Cluster\Tallowmere\Bench restored from the saved hive file, with the
// restore privilege enabled for the call; 0 or the error (named on stderr).
long restore_keys(const char* file) {
  qdwin::token_handle token = nullptr;
  qdwin::TOKEN_PRIVILEGES tp{};
  tp.PrivilegeCount = 1;
  tp.Privileges[0].Attributes = qdwin::SE_PRIVILEGE_ENABLED;
  if (!qdwin::OpenProcessToken(qdwin::current_process(), qdwin::TOKEN_ADJUST_PRIVILEGES, &token) ||
      !qdwin::LookupPrivilegeValue(nullptr, qdwin::SE_RESTORE_NAME, &tp.Privileges[0].Luid) ||
      !qdwin::AdjustTokenPrivileges(token, false, &tp, 0, nullptr, nullptr)) {
    const long rc = static_cast<long>(qdwin::get_last_error());
    if (token) qdwin::close_handle(token);
    fprintf(stderr, "wyqd_host: the restore privilege: error %ld\n", rc);
    return rc;
  }
  qdwin::HKEY key = nullptr;
  qdwin::DWORD disposition = 0;
  long rc = qdwin::RegCreateKeyExA(qdwin::HKEY_LOCAL_MACHINE, "Cluster\\Tallowmere\\Bench", 0, nullptr,
                                   qdwin::REG_OPTION_BACKUP_RESTORE, qdwin::KEY_ALL_ACCESS, nullptr, &key,
                                   &disposition);
  if (rc == 0) {
    rc = qdwin::RegRestoreKeyA(key, file, 0);
    qdwin::RegCloseKey(key);
  }
  qdwin::AdjustTokenPrivileges(token, true, nullptr, 0, nullptr, nullptr);
  qdwin::close_handle(token);
  if (rc != 0) fprintf(stderr, "wyqd_host: RegRestoreKey(Cluster\\Tallowmere\\Bench, %s): error %ld\n", file, rc);
  return rc;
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

long g_timestamp = -1;
const char* g_origin = nullptr;
bool g_test_family = true;
bool g_backup_fails = false;
bool g_seed_hosts = false;
long g_keys = 0;
const char* g_keys_file = nullptr;

// After the mount: the backup directory's fault, the state kinds (and the
// first time stamp), the hosts' property keys, the time stamp and origin
// asked for, the benchmark's keys.
void hive_mounted() {
  wyqd_internal_state& s = wyqd_internal_state::wyqd_state();
  const std::string backup = std::string(static_cast<const char*>(qdgl_uni_to_qdgl_str(s.local_quorum))) + ".tmp";
  if (g_backup_fails) {
    qdwin::create_directory(backup.c_str());
  } else {
    qdwin::remove_directory(backup.c_str());
  }
  lay_state_kinds();
  if (g_seed_hosts) {
    std::string seed_error;
    if (wyqd_hive_seed_hosts(&seed_error) != 0) fprintf(stderr, "wyqd_host: %s\n", seed_error.c_str());
  }
  if (g_timestamp >= 0) wyqd_dcrp_timestamp::timestamp().set(static_cast<uint32_t>(g_timestamp));
  if (g_origin) set_origin(g_origin);
  add_keys(g_keys);
  if (g_keys_file) restore_keys(g_keys_file);
}

void managers_created() {
  wyqd_internal_state& s = wyqd_internal_state::wyqd_state();
  if (g_test_family) wyqd_test_family_install(s.computer_id, s.log_path);
}

void ready() {
  printf("ready\n");
  fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  // The daemon's own words ("-cc", and whatever else it refuses) go on.
  std::vector<char*> daemon_args = {argv[0]};
  bool keep_mscs = false;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--timestamp") == 0 && i + 1 < argc) {
      g_timestamp = strtol(argv[++i], nullptr, 10);
    } else if (strcmp(argv[i], "--origin") == 0 && i + 1 < argc) {
      g_origin = argv[++i];
    } else if (strcmp(argv[i], "--no-test-family") == 0) {
      g_test_family = false;
    } else if (strcmp(argv[i], "--keys") == 0 && i + 1 < argc) {
      g_keys = strtol(argv[++i], nullptr, 10);
    } else if (strcmp(argv[i], "--keys-file") == 0 && i + 1 < argc) {
      g_keys_file = argv[++i];
    } else if (strcmp(argv[i], "--seed-hosts") == 0) {
      g_seed_hosts = true;
    } else if (strcmp(argv[i], "--backup-fails") == 0) {
      g_backup_fails = true;
    } else if (strcmp(argv[i], "--keep-mscs") == 0) {
      keep_mscs = true;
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
      daemon_args.push_back(argv[i]);
    }
  }
  daemon_args.push_back(nullptr);
  signals();
  // The harness starts each node's clussvc; the host stops it, so that the
  // daemon finds MSCS down as an installed node has it.
  if (!keep_mscs) {
    try {
      wyqd_trace_open(std::string(static_cast<const char*>(get_log_path())) + "wyqd.trc");
    } catch (...) {
    }
    wyqd_dcrp_mscs_stop();
  }
  wyqdd_hooks hooks;
  hooks.hive_mounted = hive_mounted;
  hooks.managers_created = managers_created;
  hooks.ready = ready;
  return wyqdd_start(static_cast<int>(daemon_args.size() - 1), daemon_args.data(), hooks);
}
