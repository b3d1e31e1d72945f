// wyqd_ms_api.cpp: binding the Microsoft cluster API by name.
#include "wyqd_ms_api.h"

#include <stdlib.h>
#include <string.h>

#include <cwchar>
#include <string>

#include "qdwin/errors.h"
#include "qdwin/library.h"
#include "qdwin/registry.h"
#include "wyqd_ha_command.h"
#include "wyqd_trace.h"

// Binds each function listed in QD_CLUSAPI_FUNCTIONS by name to a global pointer, opens the local
// cluster and its root key through those pointers, and undoes both. wyqd_dll_init loads the
// library before its first call through a pointer; wyqd_dll_uninit closes the handles while the
// pointers still hold and only then unloads. The module, the pointers and the two handles are
// plain globals with no lock here. The key path join and the client service name use none of this
// state.
#define WYQD_MS_POINTER(name, upper) qdwin::PCLUSAPI_##upper wy_MS##name = nullptr;
QD_CLUSAPI_FUNCTIONS(WYQD_MS_POINTER)
#undef WYQD_MS_POINTER

qdwin::HCLUSTER wyqd_ms_cluster = nullptr;
qdwin::HKEY wyqd_ms_cluster_key = nullptr;

namespace {
qdwin::hmodule g_module = nullptr;

void clear_pointers() {
#define WYQD_MS_CLEAR(name, upper) wy_MS##name = nullptr;
  QD_CLUSAPI_FUNCTIONS(WYQD_MS_CLEAR)
#undef WYQD_MS_CLEAR
}
}  // namespace

uint32_t wyqd_ms_api_null(const char* file, int line) {
  wyqd_trace("\nError, Initial FILE:%s, LINE:%d, RC:%d (0x%08x)\n", file, line,
             static_cast<int>(WYQD_RC_MS_API_NULL), WYQD_RC_MS_API_NULL);
  return WYQD_RC_MS_API_NULL;
}

uint32_t wyqd_ms_api_load() {
  qdwin::hmodule m = qdwin::load_library("msclusapi.dll");
  if (!m) return qdwin::get_last_error();
  // Kept before the binding starts, so that wyqd_ms_api_unload can free the library even when a
  // function is missing and the result is 31.
  g_module = m;
  bool all = true;
#define WYQD_MS_BIND(name, upper)                                                          \
  wy_MS##name = reinterpret_cast<qdwin::PCLUSAPI_##upper>(qdwin::get_proc_address(m, #name)); \
  if (!wy_MS##name) all = false;
  QD_CLUSAPI_FUNCTIONS(WYQD_MS_BIND)
#undef WYQD_MS_BIND
  return all ? 0 : 31;
}

uint32_t wyqd_ms_api_unload() {
  if (!g_module) return 0;
  uint32_t rc = qdwin::free_library(g_module) ? 0 : qdwin::get_last_error();
  g_module = nullptr;
  clear_pointers();
  return rc;
}

uint32_t wyqd_dll_init() {
  uint32_t rc = wyqd_ms_api_load();
  if (rc != 0) return rc;
  wyqd_ms_cluster = wy_MSOpenCluster(nullptr);
  if (!wyqd_ms_cluster) return qdwin::get_last_error();
  wyqd_ms_cluster_key = wy_MSGetClusterKey(wyqd_ms_cluster, 0xF003F);
  if (!wyqd_ms_cluster_key) return qdwin::get_last_error();
  return 0;
}

uint32_t wyqd_dll_uninit() {
  // After an init that stopped early the pointer or the handle may be null, so both are tested.
  // The closing must precede wyqd_ms_api_unload, which nulls the close functions.
  if (wy_MSCloseCluster && wyqd_ms_cluster) wy_MSCloseCluster(wyqd_ms_cluster);
  wyqd_ms_cluster = nullptr;
  if (wy_MSClusterRegCloseKey && wyqd_ms_cluster_key) wy_MSClusterRegCloseKey(wyqd_ms_cluster_key);
  wyqd_ms_cluster_key = nullptr;
  return wyqd_ms_api_unload();
}

// For example "\A\" and "B\C" give "A\B\C", and null counts as empty, so null and "B" give "B".
uint32_t wyqd_misc_key_path_join(const wchar_t* first, const wchar_t* second, wchar_t** result) {
  auto trim = [](const wchar_t* p) {
    std::wstring s = p ? p : L"";
    if (!s.empty() && s.front() == L'\\') s.erase(0, 1);
    // A path of one backslash is already empty here, so emptiness is tested again before back().
    if (!s.empty() && s.back() == L'\\') s.pop_back();
    return s;
  };
  bool empty_start = !first || !*first || !second || !*second;
  std::wstring a = trim(first), b = trim(second);
  std::wstring joined = a + (empty_start ? L"" : L"\\") + b;
  *result = static_cast<wchar_t*>(calloc(joined.size() + 1, sizeof(wchar_t)));
  if (!*result) return WYQD_RC_NO_MEMORY;
  wmemcpy(*result, joined.c_str(), joined.size());
  return 0;
}

uint32_t wyqd_client_service_name(char* buffer, uint32_t* length) {
  if (!buffer || !length) return WYQD_RC_INVALID_PARAMETER;
  // The check counts the terminator, the length given back on success does not: "wyqdl" needs 6
  // and sets 5, while a length of 5 gives 234 and sets 6.
  auto put = [&](const std::string& name) -> uint32_t {
    if (*length < name.size() + 1) {
      *length = static_cast<uint32_t>(name.size() + 1);
      return 234;
    }
    memcpy(buffer, name.c_str(), name.size() + 1);
    *length = static_cast<uint32_t>(name.size());
    return 0;
  };
  uint32_t rc;
  qdwin::HKEY key = nullptr;
  qdwin::LONG open = qdwin::RegOpenKeyExW(qdwin::HKEY_LOCAL_MACHINE, L"SOFTWARE\\Mervox\\MVQD\\WYQD_Client",
                                   0, qdwin::KEY_QUERY_VALUE, &key);
  // 2 is ERROR_FILE_NOT_FOUND: a missing key, like a missing value below, means the default name,
  // while other errors go back to the caller.
  if (open == 2) {
    rc = put("wyqdl");
  } else if (open != 0) {
    rc = static_cast<uint32_t>(open);
  } else {
    wchar_t value[261] = {};
    // The last element is held back from the query and stays zero, so the loop over value ends
    // even when the stored string has no terminator.
    qdwin::DWORD type = 0, size = sizeof(value) - sizeof(wchar_t);
    qdwin::LONG q = qdwin::RegQueryValueExW(key, L"local_port", nullptr, &type,
                                     reinterpret_cast<qdwin::BYTE*>(value), &size);
    qdwin::RegCloseKey(key);
    if (q == 2) {
      rc = put("wyqdl");
    } else if (q != 0) {
      rc = static_cast<uint32_t>(q);
    } else if (type != qdwin::REG_SZ) {
      rc = WYQD_RC_INVALID_PARAMETER;
    } else {
      std::string narrow;
      for (const wchar_t* p = value; *p; ++p) narrow += static_cast<char>(*p);
      rc = put(narrow);
    }
  }
  wyqd_trace("\nReturn Code, FILE:%s, LINE:%d, RC:%d (0x%08x)\n", wyqd_base_name(__FILE__),
             __LINE__, static_cast<int>(rc), rc);
  return rc;
}
