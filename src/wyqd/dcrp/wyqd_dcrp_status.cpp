// wyqd_dcrp_status.cpp: the recovery status -- every object recorded below
// the product's state subtree reset to its starting state through the
// cluster API: groups offline on no node, resources offline on no node in
// no group, networks up, interfaces unavailable, nodes down in this MSCS
// cluster.  A kind is reset when MSCS's registry has a top-level key of its
// name; its key in the state subtree must then exist (2 otherwise).
#include <string.h>
#include <strings.h>
#include <wchar.h>

#include <string>
#include <vector>

#include "wyqd_dcrp.h"
#include "wyqd_dcrp_reg_ops.h"
#include "wyqd_dcrp_trace.h"
#include "wyqd_ha_command.h"
#include "wyqd_ms_api.h"
#include "wyqd_trace.h"

using namespace qdwin;

namespace {

// One value to write into an object key.
struct state_value {
  const wchar_t* name;
  DWORD type;
  std::vector<BYTE> data;
};

state_value dword(const wchar_t* name, DWORD v) {
  std::vector<BYTE> d(4);
  memcpy(d.data(), &v, 4);
  return {name, REG_DWORD, d};
}

// REG_SZ with its terminator; "" is written as two NUL characters.
state_value sz(const wchar_t* name, const std::wstring& text) {
  const size_t chars = text.empty() ? 2 : text.size() + 1;
  std::wstring w = text;
  w.resize(chars, L'\0');
  const BYTE* p = reinterpret_cast<const BYTE*>(w.data());
  return {name, REG_SZ, std::vector<BYTE>(p, p + chars * sizeof(wchar_t))};
}

// The values of a kind, in the order written; false for another kind.
bool values_of(const std::wstring& kind, const std::wstring& cluster_name,
               std::vector<state_value>* values) {
  if (kind == L"Groups") {
    *values = {dword(L"State", 1), sz(L"Node", L"-1"), dword(L"Recache", 1)};
  } else if (kind == L"NetworkInterfaces") {
    *values = {dword(L"State", 0)};
  } else if (kind == L"Networks") {
    *values = {dword(L"State", 3)};
  } else if (kind == L"Resources") {
    *values = {dword(L"State", 3), sz(L"Node", L"-1"), sz(L"Group", L"")};
  } else if (kind == L"Nodes") {
    *values = {dword(L"State", 1), sz(L"SubClusterName", cluster_name)};
  } else {
    return false;
  }
  return true;
}

uint32_t set_state_info(HKEY root, const std::wstring& path, const std::vector<state_value>& values) {
  HKEY key = nullptr;
  LONG rc = wy_MSClusterRegOpenKey(root, path.c_str(), KEY_ALL_ACCESS, &key);
  if (rc != 0) {
    wyqd_trace("rc = %d wy_MSClusterRegOpenKey() failed.", static_cast<int>(rc));
    return static_cast<uint32_t>(rc);
  }
  uint32_t result = 0;
  for (const auto& v : values) {
    result = wy_MSClusterRegSetValue(key, v.name, v.type, v.data.data(),
                                     static_cast<DWORD>(v.data.size()));
    if (result != 0) {
      wyqd_trace("rc = %d wy_MSClusterRegSetValue() failed.", static_cast<int>(result));
      break;
    }
  }
  if (LONG closed = wy_MSClusterRegCloseKey(key))
    wyqd_trace("rc2 = %d wy_MSClusterRegCloseKey() failed.", static_cast<int>(closed));
  return result;
}

// The name of subkey index of key, or 259 past the last.
uint32_t subkey_at(HKEY key, DWORD index, std::wstring* name) {
  std::vector<wchar_t> buffer(260);
  DWORD chars = static_cast<DWORD>(buffer.size());
  LONG rc = wy_MSClusterRegEnumKey(key, index, buffer.data(), &chars, nullptr);
  if (rc == 234) {
    buffer.assign(chars + 1, L'\0');
    chars = static_cast<DWORD>(buffer.size());
    rc = wy_MSClusterRegEnumKey(key, index, buffer.data(), &chars, nullptr);
  }
  if (rc == 0) name->assign(buffer.data(), chars);
  else if (rc != 259) wyqd_trace("rc = %d wy_MSClusterRegEnumKey() failed.", static_cast<int>(rc));
  return static_cast<uint32_t>(rc);
}

// Resets every object of one kind below state_path\kind.
uint32_t reset_kind(HKEY root, const std::wstring& kind_path, const std::vector<state_value>& values) {
  HKEY kind = nullptr;
  LONG rc = wy_MSClusterRegOpenKey(root, kind_path.c_str(), KEY_ALL_ACCESS, &kind);
  if (rc != 0) {
    wyqd_trace("rc = %d wy_MSClusterRegOpenKey() failed.", static_cast<int>(rc));
    return static_cast<uint32_t>(rc);
  }
  uint32_t result = 0;
  std::wstring object;
  for (DWORD i = 0; (result = subkey_at(kind, i, &object)) == 0; ++i) {
    result = set_state_info(root, kind_path + L"\\" + object, values);
    if (result != 0) {
      wyqd_trace("rc = %d wyqd_dcrp_set_state_info() failed.", static_cast<int>(result));
      break;
    }
  }
  if (result == 259) result = 0;
  if (LONG closed = wy_MSClusterRegCloseKey(kind))
    wyqd_trace("rc2 = %d wy_MSClusterRegCloseKey() failed.", static_cast<int>(closed));
  return result;
}

}  // namespace

uint32_t wyqd_dcrp_status_init(const char* path) {
  if (!path) return WYQD_RC_INVALID_PARAMETER;
  wyqd_dcrp_traced traced(0x04, "wyqd_dcrp_status_init");
  const std::wstring state(path, path + strlen(path));
  if (!wy_MSGetClusterInformation) return traced.exit(wyqd_ms_api_null(__FILE__, __LINE__));
  return traced.exit(wyqd_dcrp_with_cluster([&]() -> uint32_t {
    HKEY root = wyqd_dcrp_cluster_ops.root();
    wchar_t name[100] = {0};
    DWORD chars = 100;
    CLUSTERVERSIONINFO version{};
    version.dwVersionInfoSize = sizeof version;
    uint32_t rc = wy_MSGetClusterInformation(wyqd_dcrp_frame_cluster(), name, &chars, &version);
    if (rc != 0) {
      wyqd_trace("rc = %d wy_MSGetClusterInformation() failed.", static_cast<int>(rc));
      return rc;
    }
    std::wstring kind;
    for (DWORD i = 0; (rc = subkey_at(root, i, &kind)) == 0; ++i) {
      std::vector<state_value> values;
      if (!values_of(kind, name, &values)) continue;
      rc = reset_kind(root, state + L"\\" + kind, values);
      if (rc != 0) return rc;
    }
    return rc == 259 ? 0u : rc;
  }));
}
