// wyqd_dcrp.cpp: time stamp, hive save/restore, the registry stream, MSCS
// control and the join driver (least form).
#include "wyqd_dcrp.h"

#include <string.h>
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
#include "wyqd_ha_command.h"
#include "wyqd_internal_state.h"
#include "wyqd_ms_api.h"
#include "wyqd_shutdown.h"
#include "wyqd_trace.h"

using namespace qdwin;

namespace {

constexpr int kMaxDepth = 64;

std::wstring widen(const std::string& s) {
  std::wstring w;
  for (unsigned char c : s) w.push_back(c);
  return w;
}

qdgl_value uni_value(const std::wstring& w) {
  std::basic_string<unsigned short> u(w.begin(), w.end());
  return qdgl_value(u.c_str());
}

std::wstring from_uni(const qdgl_value& v) {
  std::wstring w;
  for (const unsigned short* p = v.as_unicharp(); *p; ++p) w.push_back(*p);
  return w;
}

void take_privileges() { enabled_privileges() |= PRIVILEGE_BACKUP | PRIVILEGE_RESTORE; }

uint32_t write_key(HKEY key, const std::wstring& name, qdgl_output& out) {
  std::vector<std::pair<std::wstring, std::pair<DWORD, std::string>>> values;
  for (DWORD i = 0;; ++i) {
    wchar_t vname[512];
    DWORD chars = 512, type = 0, size = 0;
    LONG rc = RegEnumValueW(key, i, vname, &chars, nullptr, &type, nullptr, &size);
    if (rc == 259) break;
    if (rc != 0) return static_cast<uint32_t>(rc);
    std::string data(size, '\0');
    chars = 512;
    rc = RegEnumValueW(key, i, vname, &chars, nullptr, &type,
                       reinterpret_cast<BYTE*>(data.data()), &size);
    if (rc != 0) return static_cast<uint32_t>(rc);
    data.resize(size);
    values.push_back({vname, {type, data}});
  }
  std::vector<std::wstring> subkeys;
  for (DWORD i = 0;; ++i) {
    wchar_t sub[512];
    DWORD chars = 512;
    LONG rc = RegEnumKeyExW(key, i, sub, &chars, nullptr, nullptr, nullptr, nullptr);
    if (rc == 259) break;
    if (rc != 0) return static_cast<uint32_t>(rc);
    subkeys.emplace_back(sub);
  }
  out << uni_value(name) << static_cast<int>(values.size());
  for (auto& [vname, tv] : values) {
    qdgl_refcounted_vector_of<unsigned char> bytes(
        reinterpret_cast<const unsigned char*>(tv.second.data()), static_cast<int>(tv.second.size()));
    out << uni_value(vname) << static_cast<int>(tv.first) << qdgl_value(bytes);
  }
  out << static_cast<int>(subkeys.size());
  for (const auto& sub : subkeys) {
    HKEY child = nullptr;
    LONG rc = RegOpenKeyExW(key, sub.c_str(), 0, KEY_READ, &child);
    if (rc != 0) return static_cast<uint32_t>(rc);
    uint32_t r = write_key(child, sub, out);
    RegCloseKey(child);
    if (r != 0) return r;
  }
  return 0;
}

uint32_t clear_key(HKEY key) {
  for (;;) {
    wchar_t sub[512];
    DWORD chars = 512;
    LONG rc = RegEnumKeyExW(key, 0, sub, &chars, nullptr, nullptr, nullptr, nullptr);
    if (rc == 259) break;
    if (rc != 0) return static_cast<uint32_t>(rc);
    HKEY child = nullptr;
    rc = RegOpenKeyExW(key, sub, 0, KEY_ALL_ACCESS, &child);
    if (rc != 0) return static_cast<uint32_t>(rc);
    uint32_t r = clear_key(child);
    RegCloseKey(child);
    if (r != 0) return r;
    rc = RegDeleteKeyW(key, sub);
    if (rc != 0) return static_cast<uint32_t>(rc);
  }
  for (;;) {
    wchar_t vname[512];
    DWORD chars = 512;
    LONG rc = RegEnumValueW(key, 0, vname, &chars, nullptr, nullptr, nullptr, nullptr);
    if (rc == 259) break;
    if (rc != 0) return static_cast<uint32_t>(rc);
    rc = RegDeleteValueW(key, vname);
    if (rc != 0) return static_cast<uint32_t>(rc);
  }
  return 0;
}

// Reads one key's values and subkeys into key (its name already read).
uint32_t read_key(HKEY key, qdgl_input& in, int depth) {
  if (depth > kMaxDepth) return 87;
  qdgl_value count;
  in >> count;
  int n = count.as_int();
  for (int i = 0; i < n; ++i) {
    qdgl_value name, type, data;
    in >> name >> type >> data;
    const auto& b = data.as_bin();
    LONG rc = RegSetValueExW(key, from_uni(name).c_str(), 0, static_cast<DWORD>(type.as_int()),
                             static_cast<const unsigned char*>(b), b.length());
    if (rc != 0) return static_cast<uint32_t>(rc);
  }
  in >> count;
  n = count.as_int();
  for (int i = 0; i < n; ++i) {
    qdgl_value name;
    in >> name;
    HKEY child = nullptr;
    DWORD disposition = 0;
    LONG rc = RegCreateKeyExW(key, from_uni(name).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &child, &disposition);
    if (rc != 0) return static_cast<uint32_t>(rc);
    uint32_t r = read_key(child, in, depth + 1);
    RegCloseKey(child);
    if (r != 0) return r;
  }
  return 0;
}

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
  HKEY key = nullptr;
  LONG rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, root, 0, KEY_READ, &key);
  if (rc != 0) return static_cast<uint32_t>(rc);
  uint32_t r;
  try {
    r = write_key(key, widen(root), out);
  } catch (...) {
    r = WYQD_RC_INTERNAL_ERROR;
  }
  RegCloseKey(key);
  return r;
}

uint32_t wyqd_dcrp_main_util(qdgl_input& in) {
  try {
    qdgl_value name;
    in >> name;
    if (!name.is_uni()) return WYQD_RC_STATE_READ_FAILED;
    HKEY key = nullptr;
    LONG rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Cluster", 0, KEY_ALL_ACCESS, &key);
    if (rc != 0) return static_cast<uint32_t>(rc);
    uint32_t r = clear_key(key);
    if (r == 0) r = read_key(key, in, 0);
    RegCloseKey(key);
    return r;
  } catch (...) {
    return WYQD_RC_STATE_READ_FAILED;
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
