// wyqd_cluster_hive.cpp: the hive helpers over the bound cluster API.
//
// Invariants:
//   1. Every key a helper opens is closed before it returns.
//   2. A helper that hands out a block hands it out only on success.
#include "wyqd_cluster_hive.h"

#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "wyqd_ha_command.h"
#include "wyqd_ms_api.h"
#include "wyut.h"

using namespace qdwin;

std::wstring wyqd_wide(const unsigned short* uni) {
  std::wstring w;
  if (!uni) return w;
  for (const unsigned short* p = uni; *p; ++p) {
    uint32_t c = *p;
    if (c >= 0xD800 && c < 0xDC00 && p[1] >= 0xDC00 && p[1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (p[1] - 0xDC00);
      ++p;
    }
    w.push_back(static_cast<wchar_t>(c));
  }
  return w;
}

std::wstring wyqd_wide(const qdgl_ntarray_of<unsigned short, 0>& uni) {
  return wyqd_wide(static_cast<const unsigned short*>(uni));
}

std::wstring wyqd_wide(const qdgl_value& v) { return v.is_uni() ? wyqd_wide(v.as_unicharp()) : L""; }

qdgl_ntarray_of<unsigned short, 0> wyqd_uni(const std::wstring& w) {
  std::basic_string<unsigned short> u;
  for (wchar_t wc : w) {
    uint32_t c = static_cast<uint32_t>(wc);
    if (c >= 0x10000 && c <= 0x10FFFF) {
      c -= 0x10000;
      u.push_back(static_cast<unsigned short>(0xD800 + (c >> 10)));
      u.push_back(static_cast<unsigned short>(0xDC00 + (c & 0x3FF)));
    } else {
      u.push_back(static_cast<unsigned short>(c > 0xFFFF ? 0xFFFD : c));
    }
  }
  return qdgl_ntarray_of<unsigned short, 0>(u.c_str());
}

qdgl_value wyqd_uni_value(const std::wstring& w) { return qdgl_value(wyqd_uni(w)); }

std::string wyqd_narrow(const std::wstring& w) {
  std::string s;
  for (wchar_t wc : w) {
    uint32_t c = static_cast<uint32_t>(wc);
    if (c < 0x80) {
      s.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      s.push_back(static_cast<char>(0xC0 | (c >> 6)));
      s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      s.push_back(static_cast<char>(0xE0 | (c >> 12)));
      s.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      s.push_back(static_cast<char>(0xF0 | (c >> 18)));
      s.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return s;
}

std::wstring wyqd_read_uni(qdgl_input& in) {
  qdgl_value v;
  in >> v;
  return wyqd_wide(v.as_unicharp());
}

int wyqd_read_int(qdgl_input& in) {
  qdgl_value v;
  in >> v;
  return v.as_int();
}

namespace {

bool bound_keys() { return wy_MSClusterRegOpenKey && wy_MSClusterRegCloseKey && wyqd_ms_cluster_key; }

// Opens path, runs fn on the key, closes it.
template <class F>
uint32_t with_key(const wchar_t* path, uint32_t access, F fn) {
  if (!path) return WYQD_RC_INVALID_PARAMETER;
  HKEY key = nullptr;
  uint32_t rc = wyqd_cluster_key_get(path, access, &key);
  if (rc != 0) return rc;
  rc = fn(key);
  wy_MSClusterRegCloseKey(key);
  return rc;
}

}  // namespace

uint32_t wyqd_cluster_key_get(const wchar_t* path, uint32_t access, HKEY* key) {
  if (!path || !key) return WYQD_RC_INVALID_PARAMETER;
  if (!bound_keys()) return WYQD_RC_MS_API_NULL;
  *key = nullptr;
  return static_cast<uint32_t>(wy_MSClusterRegOpenKey(wyqd_ms_cluster_key, path, access, key));
}

uint32_t wyqd_cluster_key_get_free(HKEY key) {
  if (!wy_MSClusterRegCloseKey) return WYQD_RC_MS_API_NULL;
  return static_cast<uint32_t>(wy_MSClusterRegCloseKey(key));
}

uint32_t wyqd_cluster_key_subkey_count(HKEY key, uint32_t* count) {
  if (!count) return WYQD_RC_INVALID_PARAMETER;
  if (!wy_MSClusterRegQueryInfoKey) return WYQD_RC_MS_API_NULL;
  DWORD n = 0;
  uint32_t rc = static_cast<uint32_t>(
      wy_MSClusterRegQueryInfoKey(key, &n, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
  if (rc == 0) *count = n;
  return rc;
}

uint32_t wyqd_cluster_value_get(const wchar_t* path, uint32_t access, const wchar_t* name,
                                uint32_t* type, void* data, uint32_t* size) {
  if (!size) return WYQD_RC_INVALID_PARAMETER;
  if (!wy_MSClusterRegQueryValue) return WYQD_RC_MS_API_NULL;
  return with_key(path, access, [&](HKEY key) {
    DWORD t = 0, s = data ? *size : 0;
    uint32_t rc = static_cast<uint32_t>(
        wy_MSClusterRegQueryValue(key, name, &t, static_cast<BYTE*>(data), &s));
    if (rc == 0 || rc == 234) *size = s;
    if (rc == 0 && type) *type = t;
    return rc;
  });
}

uint32_t wyqd_cluster_value_get_any(const wchar_t* path, uint32_t access, const wchar_t* name,
                                    uint32_t* type, void** data, uint32_t* size) {
  if (!data || !size) return WYQD_RC_INVALID_PARAMETER;
  *data = nullptr;
  uint32_t room = 594;
  for (int attempt = 0; attempt < 2; ++attempt) {
    void* block = malloc(room ? room : 1);
    if (!block) return WYQD_RC_NO_MEMORY;
    uint32_t got = room;
    uint32_t rc = wyqd_cluster_value_get(path, access, name, type, block, &got);
    if (rc == 0) {
      *data = block;
      *size = got;
      return 0;
    }
    free(block);
    if (rc != 234 || attempt == 1) return rc;
    room = got;
  }
  return 234;
}

uint32_t wyqd_cluster_value_equals_sz(const wchar_t* path, const wchar_t* name, const wchar_t* text,
                                      int* equal) {
  if (!text || !equal) return WYQD_RC_INVALID_PARAMETER;
  *equal = 0;
  uint32_t type = 0, size = 0;
  void* data = nullptr;
  uint32_t rc = wyqd_cluster_value_get_any(path, KEY_READ, name, &type, &data, &size);
  if (rc != 0) return rc;
  if (type == REG_SZ) {
    std::wstring v(static_cast<const wchar_t*>(data), size / sizeof(wchar_t));
    while (!v.empty() && v.back() == 0) v.pop_back();
    *equal = v == text ? 1 : 0;
  }
  free(data);
  return 0;
}

uint32_t wyqd_cluster_value_uuid_to_name(const wchar_t* path, const wchar_t* name, uint32_t kind,
                                         wchar_t* buffer, uint32_t* size) {
  if (!buffer || !size) return WYQD_RC_INVALID_PARAMETER;
  uint32_t type = 0, bytes = 0;
  void* data = nullptr;
  uint32_t rc = wyqd_cluster_value_get_any(path, KEY_READ, name, &type, &data, &bytes);
  if (rc != 0) return WYQD_RC_INVALID_PARAMETER;
  if (type != REG_SZ) {
    free(data);
    return WYQD_RC_INVALID_PARAMETER;
  }
  std::wstring uuid(static_cast<const wchar_t*>(data), bytes / sizeof(wchar_t));
  free(data);
  while (!uuid.empty() && uuid.back() == 0) uuid.pop_back();
  DWORD chars = *size;
  rc = wyut_uuid_to_name(wyqd_ms_cluster, uuid.c_str(), static_cast<_WYUT_CLUSTER_OBJECT>(kind),
                         buffer, &chars, WYUT_UUID_WYQD);
  *size = chars;
  // wyut's "no such object" of each kind: the uuid is not known.
  switch (rc) {
    case ERROR_RESOURCE_NOT_FOUND:
    case ERROR_GROUP_NOT_FOUND:
    case ERROR_CLUSTER_NODE_NOT_FOUND:
    case ERROR_CLUSTER_NETWORK_NOT_FOUND:
    case ERROR_CLUSTER_NETINTERFACE_NOT_FOUND:
      return 2;
    default: return rc;
  }
}

uint32_t wyqd_cluster_value_set(const wchar_t* path, const wchar_t* name, uint32_t access,
                                uint32_t type, const void* data, uint32_t size) {
  if (!wy_MSClusterRegSetValue) return WYQD_RC_MS_API_NULL;
  return with_key(path, access, [&](HKEY key) {
    return static_cast<uint32_t>(
        wy_MSClusterRegSetValue(key, name, type, static_cast<const BYTE*>(data), size));
  });
}

uint32_t wyqd_cluster_key_create(const wchar_t* parent, uint32_t parent_access,
                                 const wchar_t* subkey, uint32_t options, uint32_t access,
                                 const void* security, wchar_t** new_path, uint32_t* disposition) {
  if (!subkey) return WYQD_RC_INVALID_PARAMETER;
  if (!wy_MSClusterRegCreateKey) return WYQD_RC_MS_API_NULL;
  return with_key(parent, parent_access, [&](HKEY key) {
    HKEY made = nullptr;
    DWORD how = 0;
    uint32_t rc = static_cast<uint32_t>(
        wy_MSClusterRegCreateKey(key, subkey, options, access, security, &made, &how));
    if (rc != 0) return rc;
    wy_MSClusterRegCloseKey(made);
    if (disposition) *disposition = how;
    if (new_path) {
      std::wstring p = *parent ? std::wstring(parent) + L"\\" + subkey : std::wstring(subkey);
      *new_path = static_cast<wchar_t*>(calloc(p.size() + 1, sizeof(wchar_t)));
      if (!*new_path) return WYQD_RC_NO_MEMORY;
      wmemcpy(*new_path, p.c_str(), p.size());
    }
    return 0u;
  });
}

uint32_t wyqd_cluster_value_free(void* block) {
  free(block);
  return 0;
}

uint32_t wyqd_cluster_key_delete(const wchar_t* parent, const wchar_t* subkey, uint32_t access) {
  if (!subkey) return WYQD_RC_INVALID_PARAMETER;
  if (!wy_MSClusterRegDeleteKey) return WYQD_RC_MS_API_NULL;
  return with_key(parent, access, [&](HKEY key) {
    return static_cast<uint32_t>(wy_MSClusterRegDeleteKey(key, subkey));
  });
}

uint32_t wyqd_cluster_value_delete(const wchar_t* path, uint32_t access, const wchar_t* name) {
  if (!wy_MSClusterRegDeleteValue) return WYQD_RC_MS_API_NULL;
  return with_key(path, access, [&](HKEY key) { return wy_MSClusterRegDeleteValue(key, name); });
}

uint32_t wyqd_cluster_key_set_security(const wchar_t* path, uint32_t access, uint32_t information,
                                       const void* descriptor) {
  if (!wy_MSClusterRegSetKeySecurity) return WYQD_RC_MS_API_NULL;
  return with_key(path, access, [&](HKEY key) {
    return static_cast<uint32_t>(
        wy_MSClusterRegSetKeySecurity(key, information, const_cast<void*>(descriptor)));
  });
}

uint32_t wyqd_cluster_key_get_security(const wchar_t* path, uint32_t access, uint32_t information,
                                       void* descriptor, uint32_t* size) {
  if (!size) return WYQD_RC_INVALID_PARAMETER;
  if (!wy_MSClusterRegGetKeySecurity) return WYQD_RC_MS_API_NULL;
  return with_key(path, access, [&](HKEY key) {
    DWORD s = *size;
    uint32_t rc = static_cast<uint32_t>(wy_MSClusterRegGetKeySecurity(key, information, descriptor, &s));
    if (rc == 0 || rc == 234) *size = s;
    return rc;
  });
}

uint32_t wyqd_cluster_key_queryinfo(const wchar_t* path, uint32_t access, uint32_t* subkeys,
                                    uint32_t* max_subkey, uint32_t* values, uint32_t* max_value_name,
                                    uint32_t* max_value_data, uint32_t* security,
                                    FILETIME* last_write) {
  if (!wy_MSClusterRegQueryInfoKey) return WYQD_RC_MS_API_NULL;
  return with_key(path, access, [&](HKEY key) {
    return static_cast<uint32_t>(wy_MSClusterRegQueryInfoKey(key, subkeys, max_subkey, values,
                                                            max_value_name, max_value_data,
                                                            security, last_write));
  });
}

uint32_t wyqd_cluster_key_enum(const wchar_t* path, uint32_t access, uint32_t index, wchar_t* name,
                               uint32_t* chars, FILETIME* last_write) {
  if (!name || !chars) return WYQD_RC_INVALID_PARAMETER;
  if (!wy_MSClusterRegEnumKey) return WYQD_RC_MS_API_NULL;
  return with_key(path, access, [&](HKEY key) {
    DWORD c = *chars;
    uint32_t rc = static_cast<uint32_t>(wy_MSClusterRegEnumKey(key, index, name, &c, last_write));
    if (rc == 0 || rc == 234) *chars = c;
    return rc;
  });
}

uint32_t wyqd_cluster_value_enum(const wchar_t* path, uint32_t access, uint32_t index, wchar_t* name,
                                 uint32_t* chars, uint32_t* type, void* data, uint32_t* size) {
  if (!name || !chars) return WYQD_RC_INVALID_PARAMETER;
  if (!wy_MSClusterRegEnumValue) return WYQD_RC_MS_API_NULL;
  return with_key(path, access, [&](HKEY key) {
    DWORD c = *chars, t = 0, s = size ? *size : 0;
    uint32_t rc = static_cast<uint32_t>(wy_MSClusterRegEnumValue(
        key, index, name, &c, type ? &t : nullptr, static_cast<BYTE*>(data), size ? &s : nullptr));
    if (rc == 0 || rc == 234) {
      *chars = c;
      if (size) *size = s;
    }
    if (rc == 0 && type) *type = t;
    return rc;
  });
}

uint32_t wyqd_cluster_subkey_enum(HKEY key, uint32_t index, wchar_t* name, uint32_t* chars) {
  if (!name || !chars) return WYQD_RC_INVALID_PARAMETER;
  if (!wy_MSClusterRegEnumKey) return WYQD_RC_MS_API_NULL;
  DWORD c = *chars;
  uint32_t rc = static_cast<uint32_t>(wy_MSClusterRegEnumKey(key, index, name, &c, nullptr));
  if (rc == 0 || rc == 234) *chars = c;
  return rc;
}

uint32_t wyqd_cluster_subkey_enum_alloc(HKEY key, uint32_t index, wchar_t** name, uint32_t* chars) {
  if (!name || !chars) return WYQD_RC_INVALID_PARAMETER;
  *name = nullptr;
  uint32_t room = 260;
  for (int attempt = 0; attempt < 2; ++attempt) {
    wchar_t* block = static_cast<wchar_t*>(calloc(room, sizeof(wchar_t)));
    if (!block) return WYQD_RC_NO_MEMORY;
    uint32_t c = room;
    uint32_t rc = wyqd_cluster_subkey_enum(key, index, block, &c);
    if (rc == 0) {
      *name = block;
      *chars = c;
      return 0;
    }
    free(block);
    if (rc != 234 || attempt == 1) return rc;
    room = c + 1;
  }
  return 234;
}

namespace {

// One wyut mapping into a block of 260 characters, once more on 234.
template <class F>
uint32_t map_alloc(wchar_t** out, F call) {
  if (!out) return WYQD_RC_INVALID_PARAMETER;
  *out = nullptr;
  DWORD room = 260;
  for (int attempt = 0; attempt < 2; ++attempt) {
    wchar_t* block = static_cast<wchar_t*>(calloc(room, sizeof(wchar_t)));
    if (!block) return WYQD_RC_NO_MEMORY;
    DWORD size = room;
    uint32_t rc = call(block, &size);
    if (rc == 0) {
      *out = block;
      return 0;
    }
    free(block);
    if (rc != 234 || attempt == 1) return rc;
    room = size;
  }
  return 234;
}

}  // namespace

uint32_t wyqd_cluster_uuid_to_name(const wchar_t* uuid, uint32_t kind, wchar_t** name) {
  if (!uuid) return WYQD_RC_INVALID_PARAMETER;
  return map_alloc(name, [&](wchar_t* b, DWORD* s) {
    return wyut_uuid_to_name(wyqd_ms_cluster, uuid, static_cast<_WYUT_CLUSTER_OBJECT>(kind), b, s,
                             WYUT_UUID_WYQD);
  });
}

uint32_t wyqd_cluster_name_to_uuid(const wchar_t* name, uint32_t kind, wchar_t** uuid) {
  if (!name) return WYQD_RC_INVALID_PARAMETER;
  return map_alloc(uuid, [&](wchar_t* b, DWORD* s) {
    return wyut_name_to_uuid(wyqd_ms_cluster, name, static_cast<_WYUT_CLUSTER_OBJECT>(kind), b, s,
                             WYUT_UUID_WYQD);
  });
}

HRESOURCE wyqd_cluster_resource_open_by_uuid(const wchar_t* uuid) {
  wchar_t* name = nullptr;
  uint32_t rc = wyqd_cluster_uuid_to_name(uuid, WYUT_CLUSTER_RESOURCE, &name);
  if (rc != 0) {
    set_last_error(rc);
    return nullptr;
  }
  if (!wy_MSOpenClusterResource) {
    free(name);
    set_last_error(WYQD_RC_MS_API_NULL);
    return nullptr;
  }
  HRESOURCE r = wy_MSOpenClusterResource(wyqd_ms_cluster, name);
  free(name);
  return r;
}
