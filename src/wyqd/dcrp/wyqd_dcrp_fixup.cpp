// wyqd_dcrp_fixup.cpp: subtree deletes over either registry.
//
// Invariant: every key a walk opens is closed before it returns; the open
// count (NT) is checked at the end of each walk.
#include "wyqd_dcrp_fixup.h"

#include <string.h>
#include <wchar.h>

#include <string>
#include <vector>

#include "qdgl_exc.h"
#include "wyqd_dcrp_reg_ops.h"
#include "wyqd_dcrp_trace.h"
#include "wyqd_ha_command.h"
#include "wyqd_trace.h"

using namespace qdwin;

namespace {

// Deletes and copies registry subtrees, and uses both to make a replaced cluster hive describe the
// local node again. The delete walk runs through a reg_ops table, so it serves the node registry
// and the cluster registry alike, while single values are read and written directly below
// HKEY_LOCAL_MACHINE. Address and cluster name must be fetched by wyqd_dcrp_pre_fixup before the
// replacement and handed to wyqd_dcrp_post_fixup after it, as nothing is kept between calls.
// Errors travel as return codes that stop the following steps, but a key left open throws. Key
// name buffers hold 99 characters and the terminator.
constexpr DWORD kNameChars = 100;

// Deletes every subkey of the open key, each with its subtree.
uint32_t delete_children(const reg_ops& ops, HKEY key, int* open);

// Deletes parent\name with its subtree.
uint32_t delete_recursive(const reg_ops& ops, HKEY parent, const wchar_t* name, int* open) {
  HKEY key = nullptr;
  LONG e = ops.open_sub(parent, name, &key);
  if (e != 0) {
    wyqd_trace("rc = %d RegOpenKeyEx() failed.", static_cast<int>(e));
    return static_cast<uint32_t>(e);
  }
  ++*open;
  uint32_t rc = delete_children(ops, key, open);
  // Closed before the delete: Windows keeps a deleted key until its last handle is closed, and
  // delete_children relies on the name being gone at its next pass.
  LONG closed = ops.close(key);
  if (closed == 0) {
    --*open;
  } else {
    wyqd_trace("rc2 = %d RegCloseKey() failed.", static_cast<int>(closed));
  }
  // A key whose children could not all be removed stays, since the registry refuses to delete a
  // key that has subkeys; the caller gets the child's error instead.
  if (rc != 0) return rc;
  e = ops.delete_sub(parent, name);
  if (e != 0) wyqd_trace("rc = %d RegDeleteKey(%ls) failed.", static_cast<int>(e), name);
  return static_cast<uint32_t>(e);
}

// Calls delete_recursive, which calls back here, so the recursion is as deep as the tree. With
// subkeys A (holding A1) and B, pass 0 removes A1 and then A, pass 1 finds B at index 0, and pass
// 2 gets 259, the normal end of an enumeration. A rising index would skip B.
uint32_t delete_children(const reg_ops& ops, HKEY key, int* open) {
  // Index 0 each time: every pass removes the subkey it found.  The count
  // bounds the walk should a delete succeed without removing its key.
  for (int pass = 0; pass < 10000000; ++pass) {
    wchar_t name[kNameChars] = {0};
    DWORD chars = kNameChars;
    LONG e = ops.enum_key(key, 0, name, &chars);
    if (e == 259) return 0;
    if (e != 0) {
      wyqd_trace("rc = %d RegEnumKeyEx() failed.", static_cast<int>(e));
      return static_cast<uint32_t>(e);
    }
    uint32_t rc = delete_recursive(ops, key, name, open);
    if (rc != 0) return rc;
  }
  return WYQD_RC_GENERAL_FAILURE;
}

// Must run after the walk's last close. The throw replaces the walk's own result, so an earlier
// error code is then seen in the trace alone. Tables without count_open are not checked.
void check_open(const reg_ops& ops, int open) {
  if (!ops.count_open) return;
  wyqd_trace("reg_open_close( COUNT = %d )", open);
  if (open != 0)
    throw exc_assertion_failed_t(__FILE__, __LINE__, "assertion failed: reg_open_close == 0");
}

// Splits a full path at its last backslash.
void parent_and_name(const std::wstring& path, std::wstring* parent, std::wstring* name) {
  // "Cluster\Nodes" gives "Cluster" and "Nodes"; "Cluster" alone gives an empty parent, which
  // delete_subtree takes as the root.
  size_t at = path.rfind(L'\\');
  if (at == std::wstring::npos) {
    parent->clear();
    *name = path;
  } else {
    *parent = path.substr(0, at);
    *name = path.substr(at + 1);
  }
}

// Mode 2 opens the key itself and empties it; mode 1 opens the parent, because a delete needs the
// parent's handle and the child's name. The early returns skip check_open, as no key is open at
// that point.
uint32_t delete_subtree(const reg_ops& ops, const std::wstring& path, int mode) {
  int open = 0;
  uint32_t rc = 0;
  if (mode == 2) {
    HKEY key = nullptr;
    LONG e = ops.open(path, &key);
    if (e != 0) {
      wyqd_trace("rc = %d RegOpenKeyEx(%ls) failed.", static_cast<int>(e), path.c_str());
      return static_cast<uint32_t>(e);
    }
    ++open;
    rc = delete_children(ops, key, &open);
    if (ops.close(key) == 0) --open;
  } else if (mode == 1) {
    std::wstring parent, name;
    parent_and_name(path, &parent, &name);
    HKEY top = ops.root();
    // Stays null for a path of one part, so that the root handle, which was not opened here, is
    // not closed or counted below.
    HKEY held = nullptr;
    if (!parent.empty()) {
      LONG e = ops.open(parent, &held);
      if (e != 0) return static_cast<uint32_t>(e);
      ++open;
      top = held;
    }
    rc = delete_recursive(ops, top, name.c_str(), &open);
    if (held && ops.close(held) == 0) --open;
  }
  check_open(ops, open);
  return rc;
}

// Copies every value of source to target, unchanged; 0 or the first error.
uint32_t copy_values_local(const reg_ops& ops, HKEY source, HKEY target) {
  std::vector<BYTE> data;
  for (DWORD index = 0;; ++index) {
    wchar_t name[kNameChars] = {0};
    data.assign(1200, 0);
    DWORD chars = kNameChars, type = 0, size = static_cast<DWORD>(data.size());
    LONG e = ops.enum_value(source, index, name, &chars, &type, data.data(), &size);
    // A value of 5000 bytes fails the first call with 234 and reports its size; the buffer grows
    // to that and the same index is read again. A 234 without a larger size is not about the data,
    // so it ends the copy as an error. The name length is set again because the call overwrites
    // it.
    if (e == 234 && size > data.size()) {
      data.assign(size, 0);
      chars = kNameChars;
      e = ops.enum_value(source, index, name, &chars, &type, data.data(), &size);
    }
    if (e == 259) return 0;
    // Passes the size the read reported, not the buffer's, so the zero padding does not reach the
    // target.
    if (e == 0) e = ops.set_value(target, name, type, data.data(), size);
    if (e != 0) {
      wyqd_trace("rc = %d RegSetValueEx() failed.", static_cast<int>(e));
      return static_cast<uint32_t>(e);
    }
  }
}

// Values, then each subkey created below target and copied; 0 or the
// first error.
uint32_t copy_recursive_local(const reg_ops& ops, HKEY source, HKEY target, int* open) {
  uint32_t rc = copy_values_local(ops, source, target);
  // The index can rise because the source is only read. The target must not lie inside the source,
  // or the walk would find the keys it is creating and descend without end.
  for (DWORD index = 0; rc == 0; ++index) {
    wchar_t name[kNameChars] = {0};
    DWORD chars = kNameChars;
    LONG e = ops.enum_key(source, index, name, &chars);
    if (e == 259) break;
    HKEY from = nullptr, to = nullptr;
    // Whichever of the two calls fails, no key of this pass is open yet, so the return below leaks
    // nothing.
    if (e == 0) e = ops.open_sub(source, name, &from);
    if (e != 0) {
      wyqd_trace("rc = %d RegEnumKeyEx() failed.", static_cast<int>(e));
      return static_cast<uint32_t>(e);
    }
    ++*open;
    DWORD how = 0;
    // Opens the subkey if it already exists, so a copy onto an existing tree merges: values of the
    // same name are overwritten, others stay. The call goes to the node registry directly, so this
    // function fits the NT table and not the cluster one.
    e = RegCreateKeyExW(target, name, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                        &to, &how);
    if (e == 0) {
      ++*open;
      rc = copy_recursive_local(ops, from, to, open);
      if (ops.close(to) == 0) --*open;
    } else {
      rc = static_cast<uint32_t>(e);
    }
    if (ops.close(from) == 0) --*open;
  }
  return rc;
}

// A REG_SZ / REG_EXPAND_SZ value of HKLM\path as text.
uint32_t read_sz(const std::wstring& path, const wchar_t* name, std::wstring* text) {
  HKEY key = nullptr;
  LONG e = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key);
  if (e != 0) return static_cast<uint32_t>(e);
  DWORD type = 0, size = 0;
  e = RegQueryValueExW(key, name, nullptr, &type, nullptr, &size);
  // One character more than the stored size, so the text ends in a zero even when the value was
  // stored without one: "12" kept as 4 bytes gets 3 characters.
  std::vector<wchar_t> buffer(size / sizeof(wchar_t) + 1, L'\0');
  if (e == 0) {
    size = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
    e = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &size);
  }
  RegCloseKey(key);
  if (e != 0) {
    wyqd_trace("rc = %d RegQueryValueEx() failed.", static_cast<int>(e));
    return static_cast<uint32_t>(e);
  }
  if (type == REG_DWORD) {
    uint32_t v = 0;
    memcpy(&v, buffer.data(), size < 4 ? size : 4);
    *text = std::to_wstring(v);  // a number kept as a DWORD, as its digits
  } else {
    text->assign(buffer.data());
  }
  return 0;
}

// The subkey names of HKLM\path, read before the caller changes anything.
uint32_t subkeys_of(const std::wstring& path, std::vector<std::wstring>* names) {
  // Names are appended, so the caller clears a list it uses again. After an error the names found
  // so far remain in it.
  HKEY key = nullptr;
  LONG e = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key);
  if (e != 0) return static_cast<uint32_t>(e);
  for (DWORD index = 0;; ++index) {
    wchar_t name[kNameChars] = {0};
    DWORD chars = kNameChars;
    e = RegEnumKeyExW(key, index, name, &chars, nullptr, nullptr, nullptr, nullptr);
    if (e != 0) break;
    names->push_back(name);
  }
  RegCloseKey(key);
  return e == 259 ? 0 : static_cast<uint32_t>(e);
}

// Opens the key and never creates it, so a missing key gives 2. The value becomes REG_SZ whatever
// its type was, with the terminator counted: "AB" is written as 6 bytes.
uint32_t write_sz(const std::wstring& path, const wchar_t* name, const std::wstring& text) {
  HKEY key = nullptr;
  LONG e = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_ALL_ACCESS, &key);
  if (e == 0) {
    e = RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                       static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
  }
  if (e != 0) wyqd_trace("rc = %d RegSetValueEx() failed.", static_cast<int>(e));
  return static_cast<uint32_t>(e);
}

// "SubClusterName" of every node key of the product's state subtree that
// has one, set to this node's MSCS cluster name.
uint32_t set_sub_cluster_names(const std::wstring& name) {
  const std::wstring nodes = L"Cluster\\Tallowmere\\State\\Nodes";
  std::vector<std::wstring> keys;
  uint32_t rc = subkeys_of(nodes, &keys);
  if (rc == 2) return 0;  // no state subtree: nothing recorded
  for (size_t i = 0; rc == 0 && i < keys.size(); ++i) {
    std::wstring was;
    const std::wstring path = nodes + L"\\" + keys[i];
    // Nodes whose value cannot be read are passed over, so the value is never added where it was
    // absent; an equal one is not rewritten.
    if (read_sz(path, L"SubClusterName", &was) != 0 || was == name) continue;
    rc = write_sz(path, L"SubClusterName", name);
  }
  return rc;
}

// Each resource of Cluster\Resources whose "Name" is name, to f (its key
// path); f's non-zero result ends the walk.  0 at the last resource, or the
// first error of the walk (a resource without "Name" included).
template <class F>
uint32_t for_each_resource_named(const wchar_t* name, F f) {
  const std::wstring resources = L"Cluster\\Resources";
  HKEY key = nullptr;
  LONG e = RegOpenKeyExW(HKEY_LOCAL_MACHINE, resources.c_str(), 0, KEY_ALL_ACCESS, &key);
  if (e != 0) return static_cast<uint32_t>(e);
  uint32_t rc = 0;
  for (DWORD index = 0; rc == 0; ++index) {
    wchar_t uuid[kNameChars] = {0};
    DWORD chars = kNameChars;
    e = RegEnumKeyExW(key, index, uuid, &chars, nullptr, nullptr, nullptr, nullptr);
    if (e == 259) break;
    if (e != 0) {
      rc = static_cast<uint32_t>(e);
      break;
    }
    const std::wstring path = resources + L"\\" + uuid;
    std::wstring text;
    rc = read_sz(path, L"Name", &text);
    // The match is exact, case included. f runs while the enumeration is open, so it may change
    // values but should not add or remove resources, which would shift the indexes.
    if (rc == 0 && text == name) rc = f(path);
  }
  RegCloseKey(key);
  return rc;
}

// Lets a callback end the walk without an error; callers must turn it back into 0 before
// returning.
constexpr uint32_t kStop = 0xFFFFFFFFu;  // a walk's "found it"

}  // namespace

// Stops at the first matching resource. Without a match the walk ends with 0, address is untouched
// and the name is still read; a failed address read leaves name untouched.
uint32_t wyqd_dcrp_get_values(std::wstring* address, std::wstring* name) {
  uint32_t rc = for_each_resource_named(L"Cluster IP Address", [&](const std::wstring& path) {
    uint32_t r = read_sz(path + L"\\Parameters", L"Address", address);
    return r != 0 ? r : kStop;
  });
  if (rc == kStop) rc = 0;
  if (rc == 0) rc = read_sz(L"Cluster", L"ClusterName", name);
  return rc;
}

uint32_t wyqd_dcrp_set_values(const std::wstring& address, const std::wstring& name) {
  uint32_t rc = for_each_resource_named(L"Cluster IP Address", [&](const std::wstring& path) {
    uint32_t r = write_sz(path + L"\\Parameters", L"Address", address);
    return r != 0 ? r : kStop;
  });
  if (rc == kStop) rc = 0;
  if (rc != 0) return rc;
  // This callback returns 0 on success, so the walk goes on to the last resource and writes each
  // one of that name. ClusterName is set from inside it, hence only when such a resource exists.
  return for_each_resource_named(L"Cluster Name", [&](const std::wstring& path) {
    uint32_t r = write_sz(path + L"\\Parameters", L"Name", name);
    return r != 0 ? r : write_sz(L"Cluster", L"ClusterName", name);
  });
}

uint32_t wyqd_dcrp_local_copy_ntreg(const wchar_t* source, const wchar_t* target) {
  if (!source || !target) return WYQD_RC_INVALID_PARAMETER;
  wyqd_dcrp_traced traced(0x24, "wyqd_dcrp_local_copy_ntreg");
  const reg_ops& ops = wyqd_dcrp_nt_ops;
  int open = 0;
  HKEY from = nullptr, to = nullptr;
  // The source is opened before the target is created, so a missing source leaves no empty target
  // behind.
  LONG e = ops.open(source, &from);
  if (e != 0) {
    wyqd_trace("rc = %d RegOpenKeyEx(%ls) failed.", static_cast<int>(e), source);
    return static_cast<uint32_t>(e);
  }
  ++open;
  uint32_t rc = 0;
  e = ops.create(target, &to);
  if (e == 0) {
    ++open;
    rc = copy_recursive_local(ops, from, to, &open);
    if (ops.close(to) == 0) --open;
  } else {
    rc = static_cast<uint32_t>(e);
  }
  if (ops.close(from) == 0) --open;
  if (rc != 0) wyqd_trace("rc = %d wyqd_dcrp_local_copy_ntreg(%ls, %ls) failed.", static_cast<int>(rc), source, target);
  check_open(ops, open);
  return traced.exit(rc);
}

uint32_t wyqd_dcrp_delete_subtree_ntreg(const wchar_t* path, int mode) {
  if (!path) return WYQD_RC_INVALID_PARAMETER;
  wyqd_dcrp_traced traced(0x11, "wyqd_dcrp_delete_subtree_ntreg");
  // The path becomes a std::wstring here, which cannot be built from null, hence the check at the
  // top.
  uint32_t rc = delete_subtree(wyqd_dcrp_nt_ops, path, mode);
  if (rc != 0) wyqd_trace("rc = %d wyqd_dcrp_del_ntreg_wrapper(%ls) failed.", static_cast<int>(rc), path);
  return traced.exit(rc);
}

uint32_t wyqd_dcrp_delete_subtree(const wchar_t* path) {
  if (!path) return WYQD_RC_INVALID_PARAMETER;
  wyqd_dcrp_traced traced(0x03, "wyqd_dcrp_delete_subtree");
  return traced.exit(
      wyqd_dcrp_with_cluster([&] { return delete_subtree(wyqd_dcrp_cluster_ops, path, 1); }));
}

// The results have to be kept by the caller, since the hive they come from is about to be
// replaced.
uint32_t wyqd_dcrp_pre_fixup(std::wstring* address, std::wstring* name) {
  wyqd_dcrp_traced traced(0x19, "wyqd_dcrp_pre_fixup");
  uint32_t rc = wyqd_dcrp_get_values(address, name);
  if (rc != 0) wyqd_trace("rc = %d wyqd_dcrp_get_values() failed.", static_cast<int>(rc));
  return traced.exit(rc);
}

uint32_t wyqd_dcrp_post_fixup(const std::wstring& address, const std::wstring& name) {
  wyqd_dcrp_traced traced(0x1A, "wyqd_dcrp_post_fixup");
  return traced.exit(wyqd_dcrp_post_fixup_ntreg(address, name));
}

uint32_t wyqd_dcrp_post_fixup_ntreg(const std::wstring& address, const std::wstring& name) {
  wyqd_dcrp_traced traced(0x18, "wyqd_dcrp_post_fixup_ntreg");
  wyqd_trace("ip = %ls and cluster name = %ls", address.c_str(), name.c_str());
  std::wstring node;
  // Read before any change, so a node without an id leaves the hive as it was. A DWORD and a
  // string id both arrive as digits, which lets node serve as a key name and be compared with an
  // interface's "Node".
  uint32_t rc = read_sz(L"SYSTEM\\ControlSet001\\Services\\ClusSvc\\Parameters", L"NodeId", &node);
  // MSCS's node list: this node alone, as the product describes it.
  if (rc == 0) rc = wyqd_dcrp_delete_subtree_ntreg(L"Cluster\\Nodes", 2);
  // For node "2" this copies Property\Nodes\2 to Cluster\Nodes\2. It follows the delete, which
  // would otherwise remove the copy too.
  if (rc == 0)
    rc = wyqd_dcrp_local_copy_ntreg((L"Cluster\\Tallowmere\\Property\\Nodes\\" + node).c_str(),
                                    (L"Cluster\\Nodes\\" + node).c_str());
  if (rc == 0) rc = wyqd_dcrp_set_values(address, name);
  // The recovery state's record of which MSCS cluster each node's state
  // was read on: this node's, not the sender's.
  if (rc == 0) rc = set_sub_cluster_names(name);
  // MSCS's interfaces: this node's only.
  if (rc == 0) rc = wyqd_dcrp_delete_subtree_ntreg(L"Cluster\\NetworkInterfaces", 2);
  const std::wstring product_interfaces = L"Cluster\\Tallowmere\\Property\\NetworkInterfaces";
  std::vector<std::wstring> interfaces;
  if (rc == 0) rc = subkeys_of(product_interfaces, &interfaces);
  for (size_t i = 0; rc == 0 && i < interfaces.size(); ++i) {
    std::wstring owner;
    rc = read_sz(product_interfaces + L"\\" + interfaces[i], L"Node", &owner);
    if (rc == 0 && owner == node)
      rc = wyqd_dcrp_local_copy_ntreg((product_interfaces + L"\\" + interfaces[i]).c_str(),
                                      (L"Cluster\\NetworkInterfaces\\" + interfaces[i]).c_str());
  }
  // Each interface's "Network": the first MSCS network of the same address.
  interfaces.clear();
  std::vector<std::wstring> networks;
  // Lists the interfaces just copied, so it has to come after the loop above.
  if (rc == 0) rc = subkeys_of(L"Cluster\\NetworkInterfaces", &interfaces);
  if (rc == 0) rc = subkeys_of(L"Cluster\\Networks", &networks);
  for (size_t i = 0; rc == 0 && i < interfaces.size(); ++i) {
    const std::wstring path = L"Cluster\\NetworkInterfaces\\" + interfaces[i];
    std::wstring network, wanted;
    // Still the product's network name, brought along by the copy. It is looked up among the
    // product's networks for an address, and that address then picks the MSCS network.
    rc = read_sz(path, L"Network", &network);
    if (rc == 0)
      rc = read_sz(L"Cluster\\Tallowmere\\Property\\Networks\\" + network, L"Address", &wanted);
    if (rc != 0) break;
    for (const auto& n : networks) {
      std::wstring at;
      // A network without a readable address is passed over and does not fail the fixup.
      if (read_sz(L"Cluster\\Networks\\" + n, L"Address", &at) == 0 && at == wanted) {
        network = n;
        break;
      }
    }
    // Without a match this writes back the name that was read.
    rc = write_sz(path, L"Network", network);
  }
  if (rc != 0) wyqd_trace("rc = %d wyqd_dcrp_post_fixup_ntreg() failed.", static_cast<int>(rc));
  return traced.exit(rc);
}
