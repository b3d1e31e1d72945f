// Names and identifiers of cluster objects: a walk of one folder of the
// cluster hive (the Microsoft part or the product subtree) through the
// Microsoft cluster library, bound by name at the first call.
//
// Invariants:
//   1. The library is bound once per process and stays bound (its handles
//      are the callers'); a failed bind is retried at the next call.
//   2. Every key a walk opens is closed before the call returns.
#include <cwchar>
#include <cwctype>
#include <mutex>
#include <string>

#include "qdwin/library.h"
#include "wyut.h"

using namespace qdwin;

namespace {

// The library's calls wyut uses.
struct bound_calls {
  PCLUSAPI_GET_CLUSTER_KEY get_key = nullptr;
  PCLUSAPI_CLUSTER_REG_OPEN_KEY open = nullptr;
  PCLUSAPI_CLUSTER_REG_CLOSE_KEY close = nullptr;
  PCLUSAPI_CLUSTER_REG_ENUM_KEY enum_key = nullptr;
  PCLUSAPI_CLUSTER_REG_QUERY_VALUE query = nullptr;
  hmodule module = nullptr;
};

std::mutex g_bind_lock;

// 0 and the calls, or the load's error (31 for a missing entry).
DWORD bind(bound_calls** out) {
  static bound_calls calls;
  static bool bound = false;
  std::lock_guard<std::mutex> g(g_bind_lock);
  if (!bound) {
    hmodule m = load_library("msclusapi.dll");
    if (!m) return get_last_error();
    calls.get_key = reinterpret_cast<PCLUSAPI_GET_CLUSTER_KEY>(get_proc_address(m, "GetClusterKey"));
    calls.open = reinterpret_cast<PCLUSAPI_CLUSTER_REG_OPEN_KEY>(get_proc_address(m, "ClusterRegOpenKey"));
    calls.close = reinterpret_cast<PCLUSAPI_CLUSTER_REG_CLOSE_KEY>(get_proc_address(m, "ClusterRegCloseKey"));
    calls.enum_key = reinterpret_cast<PCLUSAPI_CLUSTER_REG_ENUM_KEY>(get_proc_address(m, "ClusterRegEnumKey"));
    calls.query = reinterpret_cast<PCLUSAPI_CLUSTER_REG_QUERY_VALUE>(get_proc_address(m, "ClusterRegQueryValue"));
    if (!calls.get_key || !calls.open || !calls.close || !calls.enum_key || !calls.query) {
      free_library(m);
      return ERROR_GEN_FAILURE;
    }
    calls.module = m;  // kept loaded: the callers' handles are its
    bound = true;
  }
  *out = &calls;
  return 0;
}

const wchar_t* folder(DWORD kind) {
  switch (kind) {
    case WYUT_CLUSTER_RESOURCE: return L"Resources";
    case WYUT_CLUSTER_GROUP: return L"Groups";
    case WYUT_CLUSTER_NETWORK: return L"Networks";
    case WYUT_CLUSTER_NETINTERFACE: return L"NetworkInterfaces";
    case WYUT_CLUSTER_NODE: return L"Nodes";
    default: return nullptr;
  }
}

DWORD not_found(DWORD kind) {
  switch (kind) {
    case WYUT_CLUSTER_RESOURCE: return ERROR_RESOURCE_NOT_FOUND;
    case WYUT_CLUSTER_GROUP: return ERROR_GROUP_NOT_FOUND;
    case WYUT_CLUSTER_NETWORK: return ERROR_CLUSTER_NETWORK_NOT_FOUND;
    case WYUT_CLUSTER_NETINTERFACE: return ERROR_CLUSTER_NETINTERFACE_NOT_FOUND;
    default: return ERROR_CLUSTER_NODE_NOT_FOUND;
  }
}

// The folder of kind for the identifier type, relative to the root.
std::wstring folder_path(DWORD kind, DWORD type) {
  std::wstring f = folder(kind);
  return type == WYUT_UUID_WYQD ? L"Tallowmere\\Property\\" + f : f;
}

DWORD copy_out(const std::wstring& s, LPWSTR out, LPDWORD size) {
  if (!size) return ERROR_INVALID_PARAMETER;
  DWORD need = DWORD(s.size() + 1);
  if (!out || *size < need) {
    *size = need;
    return ERROR_MORE_DATA;
  }
  std::wmemcpy(out, s.c_str(), need);
  *size = need;
  return 0;
}

bool same_text(const std::wstring& a, const std::wstring& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::towlower(wint_t(a[i])) != std::towlower(wint_t(b[i]))) return false;
  return true;
}

// The name value of an object's key: 0 and *name, or the error.  A node's
// key names it by "NodeName" (as the Microsoft cluster's node keys and the
// product's node keys do), and by "Name" where it has no "NodeName"; every
// other object's key by "Name".
DWORD read_name(bound_calls* c, HKEY key, DWORD kind, std::wstring* name) {
  wchar_t buf[512];
  DWORD type = 0, size = sizeof buf;
  LONG rc = ERROR_FILE_NOT_FOUND;
  if (kind == WYUT_CLUSTER_NODE) rc = c->query(key, L"NodeName", &type, reinterpret_cast<BYTE*>(buf), &size);
  if (rc == ERROR_FILE_NOT_FOUND) {
    size = sizeof buf;
    rc = c->query(key, L"Name", &type, reinterpret_cast<BYTE*>(buf), &size);
  }
  if (rc != 0) return DWORD(rc);
  if (type != REG_SZ) return ERROR_INVALID_DATA;
  name->assign(buf, size / sizeof(wchar_t));
  while (!name->empty() && name->back() == 0) name->pop_back();
  return 0;
}

bool args_ok(LPCWSTR in, DWORD kind, DWORD type) {
  return in && folder(kind) && (type == WYUT_UUID_MSCS || type == WYUT_UUID_WYQD);
}

// name -> identifier below root: the first key of the folder whose Name is name.
DWORD name_to_uuid(bound_calls* c, HKEY root, LPCWSTR name, DWORD kind, LPWSTR uuid, LPDWORD size,
                   DWORD type) {
  HKEY dir = nullptr;
  if (LONG rc = c->open(root, folder_path(kind, type).c_str(), KEY_READ, &dir))
    return rc == ERROR_FILE_NOT_FOUND ? not_found(kind) : DWORD(rc);
  DWORD result = not_found(kind);
  for (DWORD i = 0; i < 100000; ++i) {
    wchar_t sub[512];
    DWORD chars = 512;
    LONG rc = c->enum_key(dir, i, sub, &chars, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc != 0) {
      result = DWORD(rc);
      break;
    }
    HKEY k = nullptr;
    if (c->open(dir, sub, KEY_READ, &k) != 0) continue;
    std::wstring n;
    bool match = read_name(c, k, kind, &n) == 0 && same_text(n, name);
    c->close(k);
    if (match) {
      result = copy_out(std::wstring(sub, chars), uuid, size);
      break;
    }
  }
  c->close(dir);
  return result;
}

// identifier -> name below root: the Name of the folder's key of that name.
DWORD uuid_to_name(bound_calls* c, HKEY root, LPCWSTR uuid, DWORD kind, LPWSTR name, LPDWORD size,
                   DWORD type) {
  if (std::wcschr(uuid, L'\\') || !*uuid) return not_found(kind);
  HKEY k = nullptr;
  std::wstring path = folder_path(kind, type) + L"\\" + uuid;
  if (LONG rc = c->open(root, path.c_str(), KEY_READ, &k))
    return rc == ERROR_FILE_NOT_FOUND ? not_found(kind) : DWORD(rc);
  std::wstring n;
  DWORD rc = read_name(c, k, kind, &n);
  c->close(k);
  if (rc == ERROR_FILE_NOT_FOUND) return not_found(kind);
  return rc ? rc : copy_out(n, name, size);
}

// Runs fn below the root key of cluster.
template <class F>
DWORD with_cluster_root(HCLUSTER cluster, F fn) {
  bound_calls* c = nullptr;
  if (DWORD rc = bind(&c)) return rc;
  HKEY root = c->get_key(cluster, KEY_READ);
  if (!root) return get_last_error();
  DWORD rc = fn(c, root);
  c->close(root);
  return rc;
}

}  // namespace

extern "C" {

DWORD wyut_name_to_uuid(HCLUSTER cluster, LPCWSTR name, _WYUT_CLUSTER_OBJECT kind, LPWSTR uuid,
                        LPDWORD size, _WYUT_UUID_TYPE type) {
  if (!args_ok(name, kind, type) || !size) return ERROR_INVALID_PARAMETER;
  return with_cluster_root(cluster, [&](bound_calls* c, HKEY root) {
    return name_to_uuid(c, root, name, kind, uuid, size, type);
  });
}

DWORD wyut_uuid_to_name(HCLUSTER cluster, LPCWSTR uuid, _WYUT_CLUSTER_OBJECT kind, LPWSTR name,
                        LPDWORD size, _WYUT_UUID_TYPE type) {
  if (!args_ok(uuid, kind, type) || !size) return ERROR_INVALID_PARAMETER;
  return with_cluster_root(cluster, [&](bound_calls* c, HKEY root) {
    return uuid_to_name(c, root, uuid, kind, name, size, type);
  });
}

DWORD wyut_name_to_uuid_hkey(HKEY root, LPCWSTR name, _WYUT_CLUSTER_OBJECT kind, LPWSTR uuid,
                             LPDWORD size, _WYUT_UUID_TYPE type) {
  if (!args_ok(name, kind, type) || !size) return ERROR_INVALID_PARAMETER;
  bound_calls* c = nullptr;
  if (DWORD rc = bind(&c)) return rc;
  return name_to_uuid(c, root, name, kind, uuid, size, type);
}

DWORD wyut_uuid_to_name_hkey(HKEY root, LPCWSTR uuid, _WYUT_CLUSTER_OBJECT kind, LPWSTR name,
                             LPDWORD size, _WYUT_UUID_TYPE type) {
  if (!args_ok(uuid, kind, type) || !size) return ERROR_INVALID_PARAMETER;
  bound_calls* c = nullptr;
  if (DWORD rc = bind(&c)) return rc;
  return uuid_to_name(c, root, uuid, kind, name, size, type);
}

DWORD wyut_uuid_to_property_key(HCLUSTER, LPCWSTR uuid, _WYUT_CLUSTER_OBJECT kind, LPWSTR path,
                                LPDWORD size) {
  if (!uuid || !folder(kind) || !*uuid || std::wcschr(uuid, L'\\')) return ERROR_INVALID_PARAMETER;
  return copy_out(folder_path(kind, WYUT_UUID_WYQD) + L"\\" + uuid, path, size);
}

// One identifier type to the other through the object's name.
static DWORD convert(HCLUSTER cluster, DWORD kind, LPCWSTR from, DWORD from_type, LPWSTR to,
                     LPDWORD size) {
  if (!from || !folder(kind) || !size) return ERROR_INVALID_PARAMETER;
  return with_cluster_root(cluster, [&](bound_calls* c, HKEY root) {
    wchar_t name[512];
    DWORD chars = 512;
    DWORD rc = uuid_to_name(c, root, from, kind, name, &chars, from_type);
    if (rc != 0) return rc;
    return name_to_uuid(c, root, name, kind, to, size, from_type == WYUT_UUID_MSCS ? 1u : 0u);
  });
}

DWORD wyut_mscs_to_wyqd_uuid(HCLUSTER cluster, _WYUT_CLUSTER_OBJECT kind, LPCWSTR mscs_uuid,
                             LPWSTR wyqd_uuid, LPDWORD size) {
  return convert(cluster, kind, mscs_uuid, WYUT_UUID_MSCS, wyqd_uuid, size);
}

DWORD wyut_wyqd_to_mscs_uuid(HCLUSTER cluster, _WYUT_CLUSTER_OBJECT kind, LPCWSTR wyqd_uuid,
                             LPWSTR mscs_uuid, LPDWORD size) {
  return convert(cluster, kind, wyqd_uuid, WYUT_UUID_WYQD, mscs_uuid, size);
}

}  // extern "C"
