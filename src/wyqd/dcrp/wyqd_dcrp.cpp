// wyqd_dcrp.cpp: time stamp, hive save/restore, the registry stream, MSCS
// control and the join driver (least form).
#include "wyqd_dcrp.h"

#include <string.h>
#include <wchar.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "qdgl_exc.h"
#include "qdgl_thread.h"
#include "qdgl_value.h"
#include "qdwin/file.h"
#include "qdwin/node.h"
#include "qdwin/privilege_mask.h"
#include "qdwin/registry.h"
#include "qdwin/svc.h"
#include "wygl_gs_peer.h"
#include "wyqd_dcrp_fixup.h"
#include "wyqd_dcrp_stream.h"
#include "wyqd_ha_command.h"
#include "wyqd_internal_state.h"
#include "wyqd_ms_api.h"
#include "wyqd_shutdown.h"
#include "wyqd_trace.h"

using namespace qdwin;

namespace {

void take_privileges() { enabled_privileges() |= PRIVILEGE_BACKUP | PRIVILEGE_RESTORE; }

// "Cluster" in any case.
bool is_cluster_root(const std::wstring& root) { return wcscasecmp(root.c_str(), L"Cluster") == 0; }

std::string backup_of(const std::string& path) { return path + ".sav"; }

}  // namespace

wyqd_dcrp_timestamp& wyqd_dcrp_timestamp::timestamp() {
  static wyqd_dcrp_timestamp* t = new wyqd_dcrp_timestamp();
  return *t;
}

uint32_t wyqd_dcrp_timestamp::peek() {
  DWORD value = 0, type = 0;
  uint32_t size = sizeof value;
  if (wyqd_dcrp_reg_value_get("Cluster\\Tallowmere", KEY_READ, "TimeStamp", &type, &value, &size) ==
          0 &&
      type == REG_DWORD)
    last_ = value;
  return last_;
}

uint32_t wyqd_dcrp_timestamp::set(uint32_t value) {
  HKEY key = nullptr;
  DWORD disposition = 0;
  LONG rc = RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Cluster\\Tallowmere", 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &key, &disposition);
  if (rc != 0) return static_cast<uint32_t>(rc);
  DWORD v = value;
  rc = RegSetValueExA(key, "TimeStamp", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
  RegCloseKey(key);
  if (rc == 0) last_ = value;
  return static_cast<uint32_t>(rc);
}

uint32_t wyqd_dcrp_timestamp::inc(uint32_t amount) { return set(peek() + amount); }

uint32_t wyqd_dcrp_reg_value_get(const char* path, uint32_t access, const char* name,
                                 uint32_t* type, void* buffer, uint32_t* size) {
  HKEY key = nullptr;
  LONG rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, access, &key);
  if (rc != 0) return static_cast<uint32_t>(rc);
  DWORD t = 0, s = *size;
  rc = RegQueryValueExA(key, name, nullptr, &t, static_cast<BYTE*>(buffer), &s);
  RegCloseKey(key);
  if (type) *type = t;
  *size = s;
  return static_cast<uint32_t>(rc);
}

uint32_t wyqd_dcrp_stream_out_ntreg(const char* root, qdgl_output& out) {
  if (!root) return WYQD_RC_INVALID_PARAMETER;
  return wyqd_dcrp_stream_out_ntreg(std::wstring(root, root + strlen(root)).c_str(), out);
}

uint32_t wyqd_dcrp_main_util(qdgl_input& in) {
  // Only trees of HKLM\Cluster are taken: a stream names its own roots,
  // and a root elsewhere would write any key of the node.  An exception is
  // a failed replacement like any other (the caller restores its backup).
  try {
    uint32_t rc = wyqd_dcrp_delete_subtree_ntreg(L"Cluster", 2);
    if (rc != 0) {
      wyqd_trace("rc = %d wyqd_dcrp_delete_subtree_ntreg() failed.", static_cast<int>(rc));
      return rc;
    }
    rc = wyqd_dcrp_stream_in_ntreg(L"", in, is_cluster_root);
    if (rc != 0) wyqd_trace("rc = %d wyqd_dcrp_stream_in_ntreg() failed.", static_cast<int>(rc));
    return rc;
  } catch (const exc_t& e) {
    wyqd_trace("wyqd_dcrp_main_util: %s", e.text);
    return e.code != 0 ? e.code : WYQD_RC_STATE_READ_FAILED;
  }
}

uint32_t wyqd_dcrp_save_cluster_hive(const std::string& path) {
  take_privileges();
  std::string backup = backup_of(path), mapped;
  if (map_path(backup, &mapped) == 0) delete_file(mapped.c_str());
  HKEY key = nullptr;
  LONG rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Cluster", 0, KEY_READ, &key);
  if (rc != 0) return static_cast<uint32_t>(rc);
  rc = RegSaveKeyA(key, backup.c_str(), nullptr);
  RegCloseKey(key);
  return static_cast<uint32_t>(rc);
}

uint32_t wyqd_dcrp_restore_cluster_hive(const std::string& path) {
  take_privileges();
  HKEY key = nullptr;
  LONG rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Cluster", 0, KEY_ALL_ACCESS, &key);
  if (rc != 0) return static_cast<uint32_t>(rc);
  rc = RegRestoreKeyA(key, backup_of(path).c_str(), 0);
  RegCloseKey(key);
  return static_cast<uint32_t>(rc);
}

uint32_t wyqd_dcrp_reset_privileges() {
  enabled_privileges() &= ~static_cast<uint32_t>(PRIVILEGE_BACKUP | PRIVILEGE_RESTORE);
  return 0;
}

uint32_t wyqd_dcrp_init_mscs_persistent_state() { return 0; }
uint32_t wyqd_dcrp_status_init(const char*) { return 0; }

uint32_t wyqd_dcrp_load_cluster_hive(const std::string& path) {
  take_privileges();
  return static_cast<uint32_t>(RegLoadKeyA(HKEY_LOCAL_MACHINE, "Cluster", path.c_str()));
}

uint32_t wyqd_dcrp_unload_cluster_hive() {
  return static_cast<uint32_t>(RegUnLoadKeyA(HKEY_LOCAL_MACHINE, "Cluster"));
}

namespace {
// Sends control (0: start) to clussvc and waits (bounded) for want.
uint32_t drive_clussvc(DWORD control, DWORD want) {
  SC_HANDLE scm = OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!scm) return get_last_error();
  SC_HANDLE svc = OpenService(scm, "clussvc", SERVICE_ALL_ACCESS);
  uint32_t rc = 0;
  if (!svc) {
    rc = get_last_error();
  } else {
    SERVICE_STATUS status{};
    BOOL ok = control == 0 ? StartService(svc, 0, nullptr) : ControlService(svc, control, &status);
    if (!ok) rc = get_last_error();
    if (rc == 1056 || rc == 1062) rc = 0;  // already running / not active
    for (int i = 0; rc == 0 && i < 300; ++i) {
      if (!QueryServiceStatus(svc, &status)) {
        rc = get_last_error();
        break;
      }
      if (status.dwCurrentState == want) break;
      if (i == 299) rc = 1053;  // the service did not answer in time
      usleep(100 * 1000);
    }
    CloseServiceHandle(svc);
  }
  CloseServiceHandle(scm);
  return rc;
}
}  // namespace

uint32_t wyqd_dcrp_is_mscs_alive_1() {
  if (!wy_MSOpenCluster || !wy_MSCloseCluster) return WYQD_RC_MS_API_NULL;
  HCLUSTER c = wy_MSOpenCluster(nullptr);
  if (!c) return get_last_error();
  wy_MSCloseCluster(c);
  return 0;
}

uint32_t wyqd_dcrp_mscs_bring_up() {
  wyqd_internal_state& s = wyqd_internal_state::wyqd_state();
  s.starting_mscs_set(true);
  if (s.hive_loaded) {
    wyqd_dcrp_unload_cluster_hive();
    s.hive_loaded = false;
  }
  uint32_t rc = drive_clussvc(0, SERVICE_RUNNING);
  if (rc != 0) {
    wyqd_trace("Failed to start MSCS rc=%u", rc);
    wyqd_shutdown(0x80000032u);
  }
  rc = wyqd_dll_init();
  if (rc != 0) {
    wyqd_trace("wyqd_dll_init rc=%u", rc);
    wyqd_shutdown(0x80000035u);
  }
  rc = wyqd_dcrp_is_mscs_alive_1();
  if (rc != 0) {
    wyqd_trace("MSCS aliveness failure! rc = %x(%d)", rc, static_cast<int>(rc));
    wyqd_shutdown(0x80000034u);
  }
  s.mscs_stopped_sema.reset();
  s.started_mscs_set(true);
  s.starting_mscs_set(false);
  return 0;
}

uint32_t wyqd_dcrp_mscs_stop() { return drive_clussvc(SERVICE_CONTROL_STOP, SERVICE_STOPPED); }

bool wyqd_dcrp_is_mscs_process_running() { return false; }

namespace {
void bidding_thread(void* argument) {
  int timeout = *static_cast<int*>(argument);
  delete static_cast<int*>(argument);
  qdgl_sleep(timeout);
  wyqd_internal_state& s = wyqd_internal_state::wyqd_state();
  qdgl_gs_peer& peer = qdgl_gs_peer::peer();
  while (!s.wyqd_server_ready && (peer.get_state() == qdgl_gs_peer::BIDDING ||
                                   peer.get_stage() == qdgl_gs_peer::INIT)) {
    if (peer.get_state() != qdgl_gs_peer::BIDDING && peer.get_state() != qdgl_gs_peer::UNKNOWN) {
      qdgl_sleep(200);  // a late bid would meet the stream; wait for the stage
      continue;
    }
    try {
      wyqd_trace("Initiate WY_INTERNALBIDDING");
      qdgl_gs_peer_request bid(peer);
      bid << WY_INTERNALBIDDING << static_cast<int>(peer.get_gs().get_id())
          << static_cast<unsigned long>(wyqd_dcrp_timestamp::timestamp().peek());
      bid.end_of_request();
    } catch (...) {
      wyqd_trace("bidding proposal failed");
      qdgl_sleep(200);
    }
  }
}
}  // namespace

uint32_t wyqd_dcrp_join(int quorum_timeout_ms) {
  wyqd_internal_state& s = wyqd_internal_state::wyqd_state();
  qdgl_gs_peer& peer = qdgl_gs_peer::peer();
  if (peer.get_stage() == qdgl_gs_peer::INIT && peer.get_state() == qdgl_gs_peer::BIDDING)
    qdgl_pl_thread bidder(bidding_thread, new int(quorum_timeout_ms), 1024u * 1024u);
  peer.startup_pending();
  if (s.wyqd_server_ready) {
    wyqd_trace("JOIN completeed successfully!");
    return 0;
  }
  wyqd_trace("assertion failed: wyqd_server_ready == true");
  wyqd_shutdown(WYQD_SHUTDOWN_NOT_READY);
}
