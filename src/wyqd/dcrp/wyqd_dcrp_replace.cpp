// wyqd_dcrp_replace.cpp: the replacement of this node's cluster registry
// by a member's stream, with the fix-ups around it, and the reset of
// MSCS's persistent state of the product's groups and resources.
//
// Invariant: every key opened here is closed before its function returns;
// the open count is checked at the end of each function (a failed close
// throws "assertion failed: reg_open_close == 0").
#include <string.h>
#include <strings.h>
#include <wchar.h>

#include <exception>
#include <string>
#include <vector>

#include "qdgl_exc.h"
#include "qdgl_value.h"
#include "qdwin/registry.h"
#include "wyqd_dcrp.h"
#include "wyqd_dcrp_fixup.h"
#include "wyqd_dcrp_stream.h"
#include "wyqd_dcrp_trace.h"
#include "wyqd_ha_command.h"
#include "wyqd_trace.h"

using namespace qdwin;

namespace {

// "Cluster" in any case.
bool is_cluster_root(const std::wstring& root) { return wcscasecmp(root.c_str(), L"Cluster") == 0; }

constexpr DWORD kNameChars = 100;
constexpr DWORD kDataBytes = 1200;

// The keys one function holds open.
struct open_keys {
  int count = 0;
  LONG open(const std::wstring& path, HKEY* key) {
    LONG e = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_ALL_ACCESS, key);
    if (e == 0) {
      ++count;
    } else {
      wyqd_trace("rc = %d RegOpenKeyEx( %ls ) failed.", static_cast<int>(e), path.c_str());
    }
    return e;
  }
  void close(HKEY key) {
    LONG e = RegCloseKey(key);
    if (e == 0) {
      --count;
    } else {
      wyqd_trace("rc2 = %d RegCloseKey() failed.", static_cast<int>(e));
    }
  }
  ~open_keys() noexcept(false) {
    wyqd_trace("reg_open_close( COUNT = %d )", count);
    if (count != 0 && !std::uncaught_exceptions())
      throw exc_assertion_failed_t(__FILE__, __LINE__, "assertion failed: reg_open_close == 0");
  }
};

// A value of any size into data (1200 bytes first, then the size asked).
LONG query(HKEY key, const wchar_t* name, std::vector<BYTE>* data, DWORD* type) {
  data->assign(kDataBytes, 0);
  DWORD size = kDataBytes;
  LONG e = RegQueryValueExW(key, name, nullptr, type, data->data(), &size);
  if (e == ERROR_MORE_DATA) {
    data->assign(size + sizeof(wchar_t), 0);
    size = static_cast<DWORD>(data->size());
    e = RegQueryValueExW(key, name, nullptr, type, data->data(), &size);
  }
  if (e == 0) data->resize(size);
  return e;
}

std::wstring text_of(const std::vector<BYTE>& data) {
  std::wstring t(data.size() / sizeof(wchar_t), L'\0');
  memcpy(t.data(), data.data(), t.size() * sizeof(wchar_t));
  return std::wstring(t.c_str());
}

enum kind_t { GROUPS, RESOURCES };
enum scope_t { GLOBAL, LOCAL };

std::wstring base_of(kind_t kind, scope_t scope) {
  if (kind == GROUPS)
    return scope == GLOBAL ? L"Cluster\\Tallowmere\\Property\\Groups" : L"Cluster\\Groups";
  return scope == GLOBAL ? L"Cluster\\Tallowmere\\Property\\Resources" : L"Cluster\\Resources";
}

// The "Name" of base\id.
uint32_t uuid_to_name(std::wstring* name, const std::wstring& id, kind_t kind, scope_t scope) {
  open_keys keys;
  HKEY key = nullptr;
  LONG e = keys.open(base_of(kind, scope) + L"\\" + id, &key);
  if (e != 0) return static_cast<uint32_t>(e);
  std::vector<BYTE> data;
  DWORD type = 0;
  e = query(key, L"Name", &data, &type);
  if (e == 0) {
    *name = text_of(data);
  } else {
    wyqd_trace("rc = %d RegQueryValueEx( Name ) failed.", static_cast<int>(e));
  }
  keys.close(key);
  return static_cast<uint32_t>(e);
}

// The first key below base whose "Name" is name exactly, into *id (kept
// when none has it).
uint32_t name_to_uuid(const std::wstring& name, std::wstring* id, kind_t kind, scope_t scope) {
  open_keys keys;
  const std::wstring base = base_of(kind, scope);
  HKEY key = nullptr;
  LONG e = keys.open(base, &key);
  if (e != 0) return static_cast<uint32_t>(e);
  for (DWORD index = 0;; ++index) {
    wchar_t sub[kNameChars + 1] = {0};
    DWORD chars = kNameChars + 1;
    e = RegEnumKeyExW(key, index, sub, &chars, nullptr, nullptr, nullptr, nullptr);
    if (e == ERROR_NO_MORE_ITEMS) {
      e = 0;
      break;
    }
    if (e != 0) {
      wyqd_trace("rc = %d RegEnumKeyEx() failed.", static_cast<int>(e));
      break;
    }
    HKEY object = nullptr;
    e = keys.open(base + L"\\" + sub, &object);
    if (e != 0) break;
    std::vector<BYTE> data;
    DWORD type = 0;
    e = query(object, L"Name", &data, &type);
    keys.close(object);
    if (e != 0) {
      wyqd_trace("rc = %d RegQueryValueEx( Name ) failed.", static_cast<int>(e));
      break;
    }
    if (text_of(data) == name) {
      *id = sub;
      break;
    }
  }
  keys.close(key);
  return static_cast<uint32_t>(e);
}

LONG set_zero(HKEY key) {
  DWORD zero = 0;
  LONG e = RegSetValueExW(key, L"PersistentState", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&zero),
                          sizeof zero);
  if (e != 0) wyqd_trace("rc = %d RegSetValueEx() failed.", static_cast<int>(e));
  return e;
}

uint32_t init_group_persistent_state(const std::wstring& group) {
  std::wstring name, id = group;
  uint32_t rc = uuid_to_name(&name, group, GROUPS, GLOBAL);
  if (rc != 0) {
    wyqd_trace("rc = %d wyqd_dcrp_uuid_to_name( %ls ) failed.", static_cast<int>(rc), group.c_str());
    return rc;
  }
  rc = name_to_uuid(name, &id, GROUPS, LOCAL);
  if (rc != 0) {
    wyqd_trace("rc = %d wyqd_dcrp_name_to_uuid( %ls ) failed.", static_cast<int>(rc), name.c_str());
    return rc;
  }
  open_keys keys;
  HKEY key = nullptr;
  LONG e = keys.open(L"Cluster\\Groups\\" + id, &key);
  if (e != 0) return static_cast<uint32_t>(e);
  e = set_zero(key);
  keys.close(key);
  return static_cast<uint32_t>(e);
}

// Each resource of a "Contains" multi-string; a resource whose names do
// not match is skipped, an open or set of MSCS's key ends the walk.
uint32_t init_resource_persistent_state(const std::vector<BYTE>& contains) {
  std::vector<std::wstring> ids;
  const size_t chars = contains.size() / sizeof(wchar_t);
  std::wstring all(chars, L'\0');
  memcpy(all.data(), contains.data(), chars * sizeof(wchar_t));
  for (size_t at = 0; at < all.size() && all[at] != L'\0';) {
    size_t end = all.find(L'\0', at);
    if (end == std::wstring::npos) end = all.size();
    ids.push_back(all.substr(at, end - at));
    at = end + 1;
  }
  open_keys keys;
  uint32_t rc = 0;
  for (const std::wstring& resource : ids) {
    std::wstring name, id = resource;
    rc = uuid_to_name(&name, resource, RESOURCES, GLOBAL);
    if (rc != 0) {
      wyqd_trace("rc = %d wyqd_dcrp_uuid_to_name( %ls ) failed.", static_cast<int>(rc), resource.c_str());
      rc = 0;  // skipped: the walk goes on
      continue;
    }
    rc = name_to_uuid(name, &id, RESOURCES, LOCAL);
    if (rc != 0) {
      wyqd_trace("rc = %d wyqd_dcrp_name_to_uuid( %ls ) failed.", static_cast<int>(rc), name.c_str());
      rc = 0;
      continue;
    }
    HKEY key = nullptr;
    LONG e = keys.open(L"Cluster\\Resources\\" + id, &key);
    if (e != 0) {
      wyqd_trace("rc = %d RegOpenKeyEx() failed.", static_cast<int>(e));
      return static_cast<uint32_t>(e);
    }
    e = set_zero(key);
    keys.close(key);
    if (e != 0) return static_cast<uint32_t>(e);
    rc = 0;
  }
  return rc;
}

}  // namespace

uint32_t wyqd_dcrp_main_util(qdgl_input& in) {
  wyqd_dcrp_traced traced(0x30, "wyqd_dcrp_main_util");
  wyqd_dcrp_timestamp_stale();  // whatever the outcome, the hive is not the one cached
  // Only trees of HKLM\Cluster are taken: a stream names its own roots,
  // and a root elsewhere would write any key of the node.  An exception is
  // a failed replacement like any other (the caller restores its backup).
  try {
    std::wstring address, name;
    uint32_t rc = wyqd_dcrp_pre_fixup(&address, &name);
    if (rc != 0) {
      wyqd_trace("rc = %d wyqd_dcrp_pre_fix() failed.", static_cast<int>(rc));
      return traced.exit(rc);
    }
    rc = wyqd_dcrp_delete_subtree_ntreg(L"Cluster", 2);
    if (rc != 0) {
      wyqd_trace("rc = %d wyqd_dcrp_delete_subtree_ntreg() failed.", static_cast<int>(rc));
      return traced.exit(rc);
    }
    rc = wyqd_dcrp_stream_in_ntreg(L"", in, is_cluster_root);
    if (rc != 0) {
      wyqd_trace("rc = %d wyqd_dcrp_stream_in_ntreg() failed.", static_cast<int>(rc));
      return traced.exit(rc);
    }
    rc = wyqd_dcrp_post_fixup(address, name);
    if (rc != 0) wyqd_trace("rc = %d wyqd_dcrp_post_fixup() failed.", static_cast<int>(rc));
    return traced.exit(rc);
  } catch (const exc_t& e) {
    wyqd_trace("wyqd_dcrp_main_util: %s", e.text);
    return traced.exit(e.code != 0 ? e.code : WYQD_RC_STATE_READ_FAILED);
  }
}

uint32_t wyqd_dcrp_init_mscs_persistent_state() {
  wyqd_dcrp_traced traced(0x31, "wyqd_dcrp_init_mscs_persistent_state");
  const std::wstring groups = L"Cluster\\Tallowmere\\Property\\Groups";
  open_keys keys;
  HKEY key = nullptr;
  LONG e = keys.open(groups, &key);
  if (e != 0) return traced.exit(static_cast<uint32_t>(e));
  uint32_t rc = 0;
  for (DWORD index = 0; rc == 0; ++index) {
    wchar_t group[kNameChars + 1] = {0};
    DWORD chars = kNameChars + 1;
    e = RegEnumKeyExW(key, index, group, &chars, nullptr, nullptr, nullptr, nullptr);
    if (e == ERROR_NO_MORE_ITEMS) break;
    if (e != 0) {
      wyqd_trace("rc = %d RegEnumKeyEx() failed.", static_cast<int>(e));
      rc = static_cast<uint32_t>(e);
      break;
    }
    rc = init_group_persistent_state(group);
    if (rc != 0) {
      wyqd_trace("rc = %d init_group_persistent_state( %ls ) failed.", static_cast<int>(rc), group);
      break;
    }
    HKEY g = nullptr;
    e = keys.open(groups + L"\\" + group, &g);
    if (e != 0) {
      rc = static_cast<uint32_t>(e);
      break;
    }
    std::vector<BYTE> contains;
    DWORD type = 0;
    e = query(g, L"Contains", &contains, &type);
    if (e == ERROR_FILE_NOT_FOUND) {
      rc = 0;  // a group without resources
    } else if (e != 0) {
      wyqd_trace("rc = %d RegQueryValueEx( Contains ) failed.", static_cast<int>(e));
      rc = static_cast<uint32_t>(e);
    } else {
      rc = init_resource_persistent_state(contains);
      if (rc != 0) wyqd_trace("rc = %d init_resource_persistent_state() failed.", static_cast<int>(rc));
    }
    keys.close(g);
  }
  keys.close(key);
  return traced.exit(rc);
}
