// wyqd_dcrp_reg_ops.cpp: the two registries' key calls and the cluster
// frame of the replication functions.
#include "wyqd_dcrp_reg_ops.h"

#include "wyqd_ms_api.h"
#include "wyqd_trace.h"

using namespace qdwin;

namespace {
// The cluster functions work below this frame's own root key.
thread_local HKEY t_cluster_root = nullptr;
// Set and restored together with the root key. Being per thread, frames on different threads do
// not see each other's handles.
thread_local HCLUSTER t_cluster = nullptr;
}  // namespace

// The entries are matched by position with the members of reg_ops, so a new member must be added
// at the same place in both tables.
const reg_ops wyqd_dcrp_nt_ops = {
    "RegOpenKeyEx",
    [] { return HKEY_LOCAL_MACHINE; },
    [](const std::wstring& path, HKEY* key) {
      return RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_ALL_ACCESS, key);
    },
    [](HKEY parent, const wchar_t* name, HKEY* key) {
      return RegOpenKeyExW(parent, name, 0, KEY_ALL_ACCESS, key);
    },
    [](const std::wstring& path, HKEY* key) {
      DWORD how = 0;
      // Opens the key if it already exists; which of the two happened lands in "how" and is
      // dropped.
      return RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                             KEY_ALL_ACCESS, nullptr, key, &how);
    },
    [](HKEY key, DWORD index, wchar_t* name, DWORD* chars) {
      // On entry chars is the buffer's size with the terminator, on return the name's length
      // without it, so a loop must set it again before each call.
      return RegEnumKeyExW(key, index, name, chars, nullptr, nullptr, nullptr, nullptr);
    },
    [](HKEY key, DWORD index, wchar_t* name, DWORD* chars, DWORD* type, BYTE* data, DWORD* size) {
      return RegEnumValueW(key, index, name, chars, nullptr, type, data, size);
    },
    [](HKEY key, const wchar_t* name, DWORD type, const BYTE* data, DWORD size) {
      return RegSetValueExW(key, name, 0, type, data, size);
    },
    [](HKEY parent, const wchar_t* name) { return RegDeleteKeyW(parent, name); },
    [](HKEY key) { return RegCloseKey(key); },
    true,
};

// Usable only inside a wyqd_dcrp_with_cluster frame on the same thread; elsewhere the root is
// null.
const reg_ops wyqd_dcrp_cluster_ops = {
    "wy_MSClusterRegOpenKey",
    [] { return t_cluster_root; },
    [](const std::wstring& path, HKEY* key) {
      return wy_MSClusterRegOpenKey(t_cluster_root, path.c_str(), KEY_ALL_ACCESS, key);
    },
    [](HKEY parent, const wchar_t* name, HKEY* key) {
      return wy_MSClusterRegOpenKey(parent, name, KEY_ALL_ACCESS, key);
    },
    [](const std::wstring& path, HKEY* key) {
      DWORD how = 0;
      return wy_MSClusterRegCreateKey(t_cluster_root, path.c_str(), 0, KEY_ALL_ACCESS, nullptr, key,
                                      &how);
    },
    [](HKEY key, DWORD index, wchar_t* name, DWORD* chars) {
      return wy_MSClusterRegEnumKey(key, index, name, chars, nullptr);
    },
    [](HKEY key, DWORD index, wchar_t* name, DWORD* chars, DWORD* type, BYTE* data, DWORD* size) {
      // The cast gives both tables one result type; 0 still means success.
      return static_cast<LONG>(wy_MSClusterRegEnumValue(key, index, name, chars, type, data, size));
    },
    [](HKEY key, const wchar_t* name, DWORD type, const BYTE* data, DWORD size) {
      return static_cast<LONG>(wy_MSClusterRegSetValue(key, name, type, data, size));
    },
    [](HKEY parent, const wchar_t* name) { return wy_MSClusterRegDeleteKey(parent, name); },
    [](HKEY key) { return wy_MSClusterRegCloseKey(key); },
    false,
};

uint32_t wyqd_dcrp_with_cluster(uint32_t (*body)(void*), void* argument) {
  // All ten calls are checked once here, so the table's entries can call them without testing
  // again.
  if (!wy_MSOpenCluster || !wy_MSGetClusterKey || !wy_MSCloseCluster || !wy_MSClusterRegOpenKey ||
      !wy_MSClusterRegCreateKey || !wy_MSClusterRegCloseKey || !wy_MSClusterRegEnumKey ||
      !wy_MSClusterRegEnumValue || !wy_MSClusterRegSetValue || !wy_MSClusterRegDeleteKey)
    return wyqd_ms_api_null(__FILE__, __LINE__);
  HCLUSTER cluster = wy_MSOpenCluster(nullptr);
  if (!cluster) {
    uint32_t rc = get_last_error();
    wyqd_trace("rc = %d wy_MSOpenCluster() failed.", static_cast<int>(rc));
    return rc;
  }
  HKEY root = wy_MSGetClusterKey(cluster, KEY_ALL_ACCESS);
  if (!root) {
    // Taken before the cluster is closed, which could overwrite it.
    uint32_t rc = get_last_error();
    wyqd_trace("rc = %d wy_MSGetClusterKey() failed.", static_cast<int>(rc));
    wy_MSCloseCluster(cluster);
    return rc;
  }
  // Saved so that a frame opened within another on the same thread gives the outer one its handles
  // back.
  HKEY saved = t_cluster_root;
  HCLUSTER saved_cluster = t_cluster;
  t_cluster_root = root;
  t_cluster = cluster;
  // The thread's handles are restored before the closes, so nothing can pick up a closed one, and
  // the key is closed before its cluster. Errors here are traced and leave the body's result as it
  // is.
  auto done = [&] {
    t_cluster_root = saved;
    t_cluster = saved_cluster;
    if (LONG e = wy_MSClusterRegCloseKey(root))
      wyqd_trace("rc2 = %d wy_MSClusterRegCloseKey() failed.", static_cast<int>(e));
    if (!wy_MSCloseCluster(cluster)) wyqd_trace("rc2 = %d wy_MSCloseCluster() failed.", 0);
  };
  uint32_t rc = 0;
  try {
    rc = body(argument);
  } catch (...) {
    // The clean-up runs before the exception goes on unchanged to the caller.
    done();
    throw;
  }
  done();
  return rc;
}


// The frame owns this handle and closes it when the body ends, so callers must neither close nor
// keep it.
HCLUSTER wyqd_dcrp_frame_cluster() { return t_cluster; }
