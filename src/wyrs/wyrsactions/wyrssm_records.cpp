// wyrssm_records.cpp: node, group and interface state records.
#include "wyrssm_records.h"

#include <stdlib.h>
#include <wchar.h>

#include <deque>
#include <string>
#include <vector>

#include "clusapi.h"
#include "qdwin/registry.h"
#include "wygb.h"
#include "wyrs_state_manager.h"
#include "wyrssm_binding.h"
#include "wyrssm_gs.h"
#include "wyrssm_names.h"
#include "wyrssm_os.h"
#include "wyrssm_trace.h"
#include "wyut.h"

using qdwin::DWORD;
using qdwin::HKEY;
using wide = wygb_state_changed::wide;

namespace {

// Copies unit by unit into 16-bit units, the character type of the state batch. No surrogate pairs
// are formed where wchar_t is wider.
wide to_wide(const std::wstring& s) {
  std::basic_string<unsigned short> u;
  for (wchar_t c : s) u += static_cast<unsigned short>(c);
  return wide(u.c_str());
}

std::wstring number(int n) { return std::to_wstring(n); }

// Passes rc twice, so log_text needs exactly two %d conversions. Texts with one conversion are
// logged by their callers directly. Being noreturn, it lets callers go on without a return after
// the call.
[[noreturn]] void fatal_registry(const char* log_text, uint32_t rc) {
  wyrssm_log(0x02780001, log_text, rc, rc);
  wyrssm_fatal_exit(0);
}

// Hands the batch to this node's state manager and, with notify, to the
// cluster service.
void report(const std::deque<wygb_state_changed>& batch, bool to_state, bool notify, bool interfaces) {
  // Without a state manager the batch is dropped silently. Failures below are only traced, so
  // callers of report() cannot tell whether the batch arrived.
  wyrs_state_manager* sm = wyrs_state_manager::peek();
  if (!sm) return;
  if (to_state) {
    if (sm->state_changed(batch) == 0)
      wyrssm_trace("State Change Successful.");
    else
      wyrssm_trace(interfaces ? "State Change Monitoring FAILED." : "State Change FAILED.");
  }
  if (notify) {
    if (sm->notify_state_change(batch) == 0)
      wyrssm_trace("Notify State Change Successful.");
    else
      wyrssm_trace(interfaces ? "Notify State Change Monitoring FAILED." : "Notify State Change FAILED.");
  }
}

// The cluster registry entry points are pointers that may be unbound. Callers check here before
// the first call through them; most turn a false into error 31, so that their ordinary
// open-failure branch handles it as well.
bool ms_bound() {
  return wy_MSClusterRegOpenKey && wy_MSClusterRegSetValue && wy_MSClusterRegQueryValue &&
         wy_MSClusterRegCloseKey && wy_MSClusterRegEnumKey;
}

// Writes a DWORD below the MSCS root: false when the key cannot be opened
// (traced, logged: a node without its record is skipped rather than
// ending every node at once); a failed write is fatal.
bool write_dword(const std::wstring& key, const wchar_t* value, DWORD data) {
  HKEY h = nullptr;
  uint32_t rc = ms_bound() ? wy_MSClusterRegOpenKey(wyrssm_g().ms_root, key.c_str(), 0xF003F, &h) : 31;
  if (rc != 0) {
    wyrssm_trace("wy_MSClusterRegOpenKey(%S) failed (0x%x).", key.c_str(), rc);
    wyrssm_log(0x02780001, "wy_MSClusterRegOpenKey() failed:%d:GetLastError %d\n", rc, rc);
    return false;
  }
  rc = wy_MSClusterRegSetValue(h, value, qdwin::REG_DWORD, reinterpret_cast<const qdwin::BYTE*>(&data),
                               sizeof(data));
  // The result is already in rc, so the key can be closed before the check and is released on both
  // paths.
  wy_MSClusterRegCloseKey(h);
  if (rc != 0) {
    wyrssm_trace("wy_MSClusterRegSetValue(%S = %d) failed (0x%x).", value, data, rc);
    wyrssm_log(0x02780001, "wy_MSClusterRegSetValue() failed:GetLastError %d\n", rc);
    wyrssm_fatal_exit(0);
  }
  return true;
}

// The sub-key names of a key below the MSCS root, in enumeration order; a
// failed open or enumeration is fatal (open_trace names the open).
std::vector<std::wstring> subkeys(const std::wstring& base, const char* open_trace) {
  HKEY list = nullptr;
  uint32_t rc = ms_bound() ? wy_MSClusterRegOpenKey(wyrssm_g().ms_root, base.c_str(), 0xF003F, &list) : 31;
  if (rc != 0) {
    wyrssm_trace(open_trace, base.c_str(), rc);
    fatal_registry("wy_MSClusterRegOpenKey() failed:%d:GetLastError %d\n", rc);
  }
  std::vector<std::wstring> names;
  for (DWORD i = 0;; ++i) {
    // The buffer has one element more than the size passed, so a name of full length is still
    // terminated. The size is set anew in each round because the call overwrites it with the
    // length of the name found.
    wchar_t sub[513] = {};
    DWORD size = 512;
    qdwin::FILETIME ft{};
    rc = wy_MSClusterRegEnumKey(list, i, sub, &size, &ft);
    // 259 ends the enumeration normally; any other non-zero result is fatal. The names are
    // collected and the key is closed before the caller opens or writes any sub-key.
    if (rc == 259) break;
    if (rc != 0) {
      wy_MSClusterRegCloseKey(list);
      wyrssm_trace("wy_MSClusterRegEnumKey (%S) failed (0x%x).", base.c_str(), rc);
      fatal_registry("wy_MSClusterRegEnumKey() failed:%d:GetLastError %d\n", rc);
    }
    names.push_back(sub);
  }
  wy_MSClusterRegCloseKey(list);
  return names;
}

// A node's number serves as both its identifier and its name: node 3 gives "3" and "3".
wygb_state_changed node_record(int node, int state) {
  const std::wstring n = number(node);
  return wygb_state_changed(wygb_state_changed::Node, to_wide(n), to_wide(n), state,
                            wygb_state_changed::SenderStores);
}

}  // namespace

int wyrssm_set_node_state(int node, int state) {
  const std::wstring key = L"TALLOWMERE\\State\\Nodes\\" + number(node) + L"\\";
  wyrssm_trace("Node %S state changed to %d\n", number(node).c_str(), state);
  wyrssm_trace("Updating Key %S with %d.", key.c_str(), state);
  // The registry comes first. When the node's key cannot be opened, the function stops here, and
  // neither the state manager nor the cluster service hears of the state.
  if (!write_dword(key, L"State", static_cast<DWORD>(state))) return -1;
  const bool first = wyrssm_gs_first_provider() != 0;
  if (first) wyrssm_trace("Notifying of a state change\n");
  // The local state manager gets the record on every node that comes this far; the cluster service
  // gets it only from the node for which wyrssm_gs_first_provider() is non-zero.
  report({node_record(node, state)}, true, first, false);
  return 0;
}

// Hands the state on without writing the registry, unlike wyrssm_set_node_state. The result is
// that of the local state manager, or -1 when there is none; a failed notification is only traced
// and does not change it.
int wyrssm_hand_node_state(int node, int state, const char* stored_text, const char* failed_text) {
  wyrs_state_manager* sm = wyrs_state_manager::peek();
  if (!sm) return -1;
  const std::deque<wygb_state_changed> batch{node_record(node, state)};
  const int rc = sm->state_changed(batch);
  // The caller's text is passed as an argument, not as the format, so a percent sign in it stays
  // plain text.
  wyrssm_trace("%s", rc == 0 ? stored_text : failed_text);
  if (wyrssm_gs_first_provider())
    wyrssm_trace(sm->notify_state_change(batch) == 0 ? "Notify State Change Successful."
                                                      : "Notify State Change FAILED.");
  return rc;
}

int wyrssm_set_group_owner_record(const wchar_t* group_uuid, int owner) {
  const std::wstring key = std::wstring(L"TALLOWMERE\\State\\Groups\\") + group_uuid + L"\\";
  const std::wstring text = number(owner);
  HKEY h = nullptr;
  uint32_t rc = ms_bound() ? wy_MSClusterRegOpenKey(wyrssm_g().ms_root, key.c_str(), 0xF003F, &h) : 31;
  if (rc != 0) {
    wyrssm_trace("wy_MSClusterRegOpenKey(%S) failed (0x%x).", key.c_str(), rc);
    // Unlike a node's missing key, which is skipped, a group key that cannot be opened ends the
    // process.
    fatal_registry("wy_MSClusterRegOpenKey() failed:%d:GetLastError %d\n", rc);
  }
  // The owner is stored as text, and the size counts bytes including the terminator: owner 12
  // gives "12", that is 3 * sizeof(wchar_t) bytes.
  rc = wy_MSClusterRegSetValue(h, L"Node", qdwin::REG_SZ, reinterpret_cast<const qdwin::BYTE*>(text.c_str()),
                               static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
  wy_MSClusterRegCloseKey(h);
  if (rc != 0) {
    wyrssm_trace("wy_MSClusterRegSetValue(%S = %S) failed (0x%x).", L"Node", text.c_str(), rc);
    // This text has a single conversion, so it is logged here instead of through fatal_registry,
    // which passes two values.
    wyrssm_log(0x02780001, "wy_MSClusterRegSetValue() failed:GetLastError %d\n", rc);
    wyrssm_fatal_exit(0);
  }
  if (wyrssm_gs_first_provider()) {
    wchar_t name[513] = {};
    DWORD size = 512;
    const uint32_t n = wyut_uuid_to_name(wyrssm_g().ms_cluster, group_uuid, WYUT_CLUSTER_GROUP, name, &size,
                                         WYUT_UUID_WYQD);
    if (n != 0) {
      wyrssm_trace("wyut_uuid_to_name of %d failed! rc %d\n", owner, n);
      // The owner is already stored at this point. Only the notification needs the group's name,
      // so a failed lookup skips that and still counts as success.
      return 0;
    }
    // The change goes to the cluster service alone; to_state is false, so the local state manager
    // is not told.
    report({wygb_state_changed(wygb_state_changed::Group, to_wide(group_uuid), to_wide(name), 1,
                               wygb_state_changed::SenderStores)},
           false, true, false);
  }
  return 0;
}

// Any doubt means not paused: unbound entry points, a missing key or value, a failed read, or a
// value other than exactly 1 all give 0. Callers therefore cannot tell an error from a node that
// is not paused.
int wyrssm_is_node_paused(int node) {
  const std::wstring key = L"TALLOWMERE\\Property\\Nodes\\" + number(node) + L"\\";
  wyrssm_trace("Checking for Key %S", key.c_str());
  if (!ms_bound()) return 0;
  HKEY h = nullptr;
  uint32_t rc = wy_MSClusterRegOpenKey(wyrssm_g().ms_root, key.c_str(), 0xF003F, &h);
  if (rc != 0) {
    wyrssm_trace("wy_MSClusterRegOpenKey returned %d\n", rc);
    return 0;
  }
  DWORD value = 0, type = 0, size = sizeof(value);
  rc = wy_MSClusterRegQueryValue(h, L"Paused", &type, reinterpret_cast<::LPBYTE>(&value), &size);
  wy_MSClusterRegCloseKey(h);
  // 2 is the result for an absent value, the ordinary case of a node without a Paused mark, so it
  // is traced apart from real read errors.
  if (rc == 2) {
    wyrssm_trace("No Paused value, so returning not paused\n");
    return 0;
  }
  if (rc != 0) {
    wyrssm_trace("wy_MSClusterRegQueryValue returned %d\n", rc);
    return 0;
  }
  if (value != 1) {
    wyrssm_trace("Weird - Paused value is %d, not 1\n", value);
    wyrssm_trace("Returning not paused\n");
    return 0;
  }
  wyrssm_trace("Node %d is paused\n", node);
  return 1;
}

// Collects the network interfaces that belong to the node and reports them in one batch with the
// given state. Nothing is written to the registry here; the keys are only read for the name and
// the owning node.
int wyrssm_set_interface_states(int node, int state, int notify) {
  wyrssm_trace("node %d value %d\n", node, state);
  wyrssm_trace(notify ? "lowest_node TRUE\n" : "lowest_node FALSE\n");
  const std::wstring base = L"Tallowmere\\Property\\NetworkInterfaces\\";
  std::deque<wygb_state_changed> batch;
  const std::wstring me = number(node);
  for (const std::wstring& sub : subkeys(base, "wy_MSClusterRegOpenKey(%S) failed (0x%x).")) {
    const std::wstring key = base + sub;
    wyrssm_trace("Checking lpszKey %S", key.c_str());
    HKEY h = nullptr;
    // No ms_bound() test is needed: subkeys() ends the process when the entry points are unbound,
    // so this loop runs only with them bound. An interface whose key cannot be opened is left out
    // of the batch.
    if (wy_MSClusterRegOpenKey(wyrssm_g().ms_root, key.c_str(), 0xF003F, &h) != 0) continue;
    wchar_t name[257] = {}, owner[257] = {};
    // The sizes are in bytes. Even with a 2-byte wchar_t, 512 bytes fill only 256 of the 257
    // zeroed elements, so both strings stay terminated.
    DWORD type = 0, ns = 512, os = 512;
    wy_MSClusterRegQueryValue(h, L"Name", &type, reinterpret_cast<::LPBYTE>(name), &ns);
    const uint32_t q = wy_MSClusterRegQueryValue(h, L"Node", &type, reinterpret_cast<::LPBYTE>(owner), &os);
    // The owner is compared as text: node 3 matches "3" but not "03". The result of the Name query
    // is not tested, so an interface whose name could not be read is batched all the same.
    if (q == 0 && me == owner) {
      wy_MSClusterRegCloseKey(h);
      wyrssm_trace("Change state value added for node %S\n", owner);
      batch.emplace_back(wygb_state_changed::NetworkInterface, to_wide(sub), to_wide(name), state,
                         wygb_state_changed::SenderStores);
      continue;
    }
    wy_MSClusterRegCloseKey(h);
  }
  // Runs even when no interface matched; the batch is then empty.
  report(batch, true, notify != 0, true);
  return 0;
}

// Start-up pass over all node keys: the interfaces of each node are reported with state 0 to the
// local state manager, then the given state is written for every node but this one. The node
// states themselves are written to the registry only and not reported.
int wyrssm_set_initial_node_states(int state) {
  const std::wstring base = L"TALLOWMERE\\State\\Nodes\\";
  wyrssm_trace("lpszKey = %S\n", base.c_str());
  for (const std::wstring& name : subkeys(base, "wy_MSClusterRegOpenKey((%S) failed (0x%x).")) {
    const wchar_t* sub = name.c_str();
    wyrssm_trace("lpszSubKey = %S\n", sub);
    // A name that does not start with a number gives 0 and is treated as node 0.
    const int node = static_cast<int>(wcstol(sub, nullptr, 10));
    wyrssm_trace("Node str %S is node %d\n", sub, node);
    // Comes before the own-node test on purpose of effect: this node's interfaces are reported
    // with state 0 too, while its State value is left alone.
    wyrssm_set_interface_states_local(node, 0);
    if (node == wyrssm_my_node()) continue;
    // Built from the enumerated name, not from the parsed number, so the key opened is the one
    // listed.
    const std::wstring key = base + sub + L"\\";
    wyrssm_trace("Changing lpszKey %S to %d", key.c_str(), state);
    HKEY h = nullptr;
    const uint32_t o = wy_MSClusterRegOpenKey(wyrssm_g().ms_root, key.c_str(), 0xF003F, &h);
    if (o != 0) {
      // One node's missing record must not stop every node at once.
      wyrssm_trace("wy_MSClusterRegOpenKey((%S) failed (0x%x).", key.c_str(), o);
      wyrssm_log(0x02780001, "wy_MSClusterRegOpenKey() failed:%d:GetLastError %d\n", o, o);
      continue;
    }
    const DWORD value = static_cast<DWORD>(state);
    const uint32_t s = wy_MSClusterRegSetValue(h, L"State", qdwin::REG_DWORD,
                                               reinterpret_cast<const qdwin::BYTE*>(&value), sizeof(value));
    wy_MSClusterRegCloseKey(h);
    if (s != 0) {
      wyrssm_trace("wy_MSClusterRegSetValue(%S = %d) failed (0x%x).", L"State", state, s);
      wyrssm_log(0x02780001, "wy_MSClusterRegSetValue() failed:%d:GetLastError %d\n", s, s);
      wyrssm_fatal_exit(0);
    }
  }
  return 0;
}

void wyrssm_set_interface_states_local(int node, int state) {
  // At start-up the interfaces' batch goes to this node's state manager only.
  wyrssm_set_interface_states(node, state, 0);
}

namespace {
// Writes PersistentState only when it differs from what is stored, which spares the cluster
// database a needless update. The path is relative to wy_key, not to the MSCS root. The text in
// what is a format and needs a %S for the uuid and a %d for the state. Failures give -1 and never
// end the process.
int set_persistent(const std::wstring& path, const char* what, const wchar_t* uuid, uint32_t state) {
  wyrssm_trace(what, uuid, state);
  HKEY h = nullptr;
  uint32_t rc = ClusterRegOpenKey(wyrssm_g().wy_key, path.c_str(), 0xF003F, &h);
  if (rc != 0) {
    wyrssm_trace("ClusterRegOpenKey (%S) failed (0x%x).", path.c_str(), rc);
    return -1;
  }
  DWORD stored = 0, type = 0, size = sizeof(stored);
  const uint32_t q = ClusterRegQueryValue(h, L"PersistentState", &type, reinterpret_cast<::LPBYTE>(&stored),
                                          &size);
  int result = 0;
  // The test of q matters for state 0: stored starts as 0, so a missing value would otherwise look
  // equal and never be created. With 1 stored and 1 asked for, nothing is written and the result
  // is 0.
  if (q != 0 || stored != state) {
    const DWORD value = state;
    rc = ClusterRegSetValue(h, L"PersistentState", qdwin::REG_DWORD, reinterpret_cast<const qdwin::BYTE*>(&value),
                            sizeof(value));
    if (rc != 0) {
      wyrssm_trace("ClusterRegSetValue (%S) PersistentState failed (0x%x).", path.c_str(), rc);
      result = -1;
    }
  }
  ClusterRegCloseKey(h);
  return result;
}
}  // namespace

int wyrssm_set_resource_persistent_state(const wchar_t* resource_uuid, uint32_t state) {
  // Must come before the path is built, since appending a null pointer to a std::wstring is
  // undefined.
  if (!resource_uuid) {
    wyrssm_trace("ERROR - resource uuid is NULL.");
    return -1;
  }
  return set_persistent(std::wstring(L"Property\\Resources\\") + resource_uuid, "resource UUID = %S State = %d",
                        resource_uuid, state);
}

int wyrssm_set_group_persistent_state(const wchar_t* group_uuid, uint32_t state) {
  if (!group_uuid) {
    wyrssm_trace("groupuuid is NULL- returning -1.");
    return -1;
  }
  return set_persistent(std::wstring(L"Property\\Groups\\") + group_uuid, "groupuuid = %S State = %d", group_uuid,
                        state);
}

// Sets the Windows crash-control value that makes the system restart by itself after a stop error.
// It is best effort: each failure is traced and the caller learns nothing of it.
void wyrssm_enable_auto_reboot() {
  const wchar_t* key = L"SYSTEM\\CurrentControlSet\\Control\\CrashControl";
  const wchar_t* value = L"AutoReboot";
  wyrssm_trace("The reboot key is %S and the reboot subkey is %S.", key, value);
  HKEY h = nullptr;
  // Created when missing: a fresh node's hive has no CrashControl key.
  qdwin::LONG rc = qdwin::RegCreateKeyExW(qdwin::HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, qdwin::KEY_ALL_ACCESS,
                                          nullptr, &h, nullptr);
  if (rc != 0) {
    wyrssm_trace("RegOpenKeyEx (%S) failed (0x%x) - AutoReboot may not occur.", key, static_cast<unsigned>(rc));
    return;
  }
  const DWORD one = 1;
  rc = qdwin::RegSetValueExW(h, value, 0, qdwin::REG_DWORD, reinterpret_cast<const qdwin::BYTE*>(&one), sizeof(one));
  if (rc != 0)
    wyrssm_trace("RegSetValueEx (%S = %d) failed(0x%x) - AutoReboot may not occur.", value, 1,
                 static_cast<unsigned>(rc));
  // Reached after a failed write as well, so the key is closed on every path that opened it.
  rc = qdwin::RegCloseKey(h);
  if (rc != 0) wyrssm_trace("RegCloseKey failed(0x%x) - AutoReboot may not occur.", static_cast<unsigned>(rc));
}

void wyrssm_node_up(int node) {
  // A paused node that comes up gets state 2 instead of 0, so its pause survives the restart. The
  // result is ignored: the interfaces are reported even when the node has no State key.
  wyrssm_set_node_state(node, wyrssm_is_node_paused(node) ? 2 : 0);
  wyrssm_set_interface_states(node, 3, wyrssm_gs_first_provider());
}

void wyrssm_node_down(int node) {
  // The numbers differ by kind: a node going down gets 1, while its interfaces get 0, the value
  // that for a node means up.
  wyrssm_set_node_state(node, 1);
  wyrssm_set_interface_states(node, 0, wyrssm_gs_first_provider());
}
