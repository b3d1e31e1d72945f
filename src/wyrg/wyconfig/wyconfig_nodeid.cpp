// wyconfig_nodeid.cpp: node identifier synchronisation.
#include "wyconfig_nodeid.h"

#include <cwctype>
#include <vector>

#include "wyconfig_files.h"
#include "wyconfig_nodes.h"
#include "wyconfig_reg.h"

using namespace qdwin;

namespace {

// Gives each listed node its number by editing that node's registry hive. wyut_nodeid_sync_func
// drives the work: wyut_nodeid_setnode_id opens each host's root and calls wyconfig_renumber_node,
// and the hives are saved and unloaded only if every node succeeded. Registry calls go through
// kReg and the small wrappers, which log a failure and return the code unchanged. Within a node
// the first failure wins, and keys opened here are closed on the way out.
const wyconfig_reg_ops kReg;

uint32_t logged(uint32_t rc, const char* call) {
  if (rc != 0) WYCONFIG_LOG(rc, call);
  return rc;
}

// Opens parent\sub (logged "RegOpenKeyEx(). failed").
uint32_t open_key(HKEY parent, const wchar_t* sub, HKEY* key) {
  return logged(static_cast<uint32_t>(kReg.open(parent, sub, key)), "RegOpenKeyEx(). failed");
}

uint32_t close_key(HKEY key) {
  return logged(static_cast<uint32_t>(kReg.close(key)), "RegCloseKey(). failed");
}

uint32_t set_value(HKEY key, const wchar_t* name, DWORD type, const std::vector<BYTE>& data) {
  return logged(static_cast<uint32_t>(kReg.set(key, name, type, data.data(),
                                               static_cast<DWORD>(data.size()))),
                "RegSetValueEx(). failed");
}

// For every sub-key of root\folder: when it has the value (or always, when
// always is set), the value becomes data.
uint32_t rewrite_each(HKEY root, const wchar_t* folder, const wchar_t* value, DWORD type,
                      const std::vector<BYTE>& data, bool always) {
  // The sub-key names are collected before the first change. A sub-key that fails ends the loop,
  // but it and the base key are still closed.
  HKEY base = nullptr;
  uint32_t rc = open_key(root, folder, &base);
  if (rc != 0) return rc;
  std::vector<std::wstring> subs;
  rc = logged(wyconfig_sub_keys(kReg, base, &subs), "RegEnumKeyEx(). failed");
  for (size_t i = 0; rc == 0 && i < subs.size(); ++i) {
    HKEY key = nullptr;
    rc = open_key(base, subs[i].c_str(), &key);
    if (rc != 0) break;
    bool present = always;
    if (!present) {
      wyconfig_value old;
      uint32_t q = wyconfig_read_value(kReg, key, value, &old);
      if (q == 0) present = true;
      else if (q != 2) rc = logged(q, "RegQueryValueEx(). failed");
    }
    if (rc == 0 && present) rc = set_value(key, value, type, data);
    uint32_t c = close_key(key);
    // A close error counts only if nothing failed before it, so the first cause is the one
    // returned.
    if (rc == 0) rc = c;
  }
  uint32_t c = close_key(base);
  return rc != 0 ? rc : c;
}

// The owner lists, in order, stopping at the first failure.
uint32_t rewrite_owner_lists(HKEY root, const std::wstring& id) {
  // For id "2" each existing list becomes a REG_MULTI_SZ holding just "2", whatever owners it
  // named before.
  const std::vector<BYTE> list = wyconfig_multi_sz_bytes({id});
  struct {
    const wchar_t* folder;
    const wchar_t* value;
    const char* step;
  } lists[] = {
      {L"Cluster\\Groups", L"PreferredOwners", "wyut_nodeid_enum_groups(). failed"},
      {L"Cluster\\ResourceTypes", L"PossibleNodes", "wyut_nodeid_enum_restypes(). failed"},
      {L"Cluster\\Resources", L"PossibleOwners", "wyut_nodeid_enum_resources(). failed"},
  };
  for (const auto& l : lists) {
    uint32_t rc = logged(rewrite_each(root, l.folder, l.value, REG_MULTI_SZ, list, false), l.step);
    if (rc != 0) return rc;
  }
  // Here always is true: "Node" is written to every network interface, even one that lacked it.
  return rewrite_each(root, L"Cluster\\NetworkInterfaces", L"Node", REG_SZ, wyconfig_sz_bytes(id),
                      true);
}

}  // namespace

uint32_t wyconfig_renumber_node(HKEY root, const std::wstring& id, const std::wstring& name) {
  // The node keys first: a node that fails the check is left as it was.
  HKEY nodes = nullptr;
  uint32_t rc = open_key(root, L"Cluster\\Nodes", &nodes);
  if (rc != 0) return rc;
  std::vector<std::wstring> keys;
  rc = logged(wyconfig_sub_keys(kReg, nodes, &keys), "RegEnumKeyEx(). failed");
  // No key at all is refused as well as two or more, which also makes keys[0] valid further down.
  if (rc == 0 && keys.size() != 1) {
    rc = kWyconfigNodeKeys;
    WYCONFIG_LOG(rc, "more than one node, not supported");
  }
  if (rc == 0) {
    HKEY parameters = nullptr;
    rc = open_key(root, L"SYSTEM\\ControlSet001\\Services\\ClusSvc\\Parameters", &parameters);
    if (rc == 0) {
      rc = set_value(parameters, L"NodeId", REG_SZ, wyconfig_sz_bytes(id));
      uint32_t c = close_key(parameters);
      if (rc == 0) rc = c;
    }
  }
  // The old key goes before the new one is made. If the node already has the number id, both have
  // the same name, and the reverse order would delete the new key.
  if (rc == 0) rc = logged(wyconfig_delete_tree(kReg, nodes, keys[0].c_str()), "RegDeleteKey() failed");
  if (rc == 0) {
    HKEY made = nullptr;
    rc = logged(static_cast<uint32_t>(kReg.create(nodes, id.c_str(), &made)),
                "RegCreateKeyEx(). failed");
    if (rc == 0) {
      rc = set_value(made, L"NodeName", REG_SZ, wyconfig_sz_bytes(name));
      uint32_t c = close_key(made);
      if (rc == 0) rc = c;
    }
  }
  uint32_t c = close_key(nodes);
  if (rc == 0) rc = c;
  // Runs only after the node key is in place. A failure from here on leaves the node partly
  // renumbered, as earlier changes are not taken back.
  if (rc == 0) rc = rewrite_owner_lists(root, id);
  return rc;
}

uint32_t wyut_nodeid_setnode_id() {
  std::vector<std::wstring> hosts;
  uint32_t result = wyconfig_node_hosts(&hosts);
  if (result != 0) {
    WYCONFIG_LOG(result, "wyut_nodeid_setnode_id(). failed");
    return result;
  }
  unsigned counter = 1;
  for (const std::wstring& host : hosts) {
    // The number is used up even if the host then fails, so it depends on the place in the list
    // alone: with the second of three hosts unreachable, the others still get 1 and 3.
    std::wstring id = std::to_wstring(counter++);
    std::wstring name = host;
    for (wchar_t& ch : name) ch = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(ch)));
    HKEY root = nullptr;
    uint32_t rc = logged(wyconfig_open_node_root(host, &root), "RegConnectRegistry(). failed");
    if (rc == 0) {
      rc = wyconfig_renumber_node(root, id, name);
      wyconfig_close_node_root(root);
    }
    if (rc != 0) {
      WYCONFIG_LOG(rc, "wyut_nodeid_setnode_id(). failed");
      // Keeps the first failure while the loop goes on to the remaining hosts.
      if (result == 0) result = rc;
    }
  }
  return result;
}

uint32_t wyut_nodeid_sync_func() {
  uint32_t rc = wyut_nodeid_setnode_id();
  if (rc != 0) return logged(rc, "wyut_nodeid_sync() failed.");
  // Not reached if any node failed, so a half-numbered set is not saved as "Cluster.ID". If the
  // save fails, the unload is not called.
  rc = wyconfig_lib_save_hive(L"Cluster.ID");
  if (rc != 0) return logged(rc, "wyrg_save_hive(Cluster.ID) failed.");
  rc = wyconfig_lib_unload_hive();
  if (rc != 0) return logged(rc, "wyrg_unload_hive() failed.");
  return 0;
}
