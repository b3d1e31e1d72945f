// wyqd_cluster_hive.cpp: the hive helpers over the bound cluster API.
//
// Invariants:
//   1. Every key a helper opens is closed before it returns.
//   2. A helper that hands out a block hands it out only on success.
#include "wyqd_cluster_hive.h"

#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include <algorithm>
#include <vector>

#include "wyqd_ha_command.h"
#include "wyqd_ms_api.h"
#include "wyqd_trace.h"
#include "wytr.h"
#include "wyut.h"

using namespace qdwin;

std::wstring wyqd_wide(const qdgl_ntarray_of<unsigned short, 0>& uni) {
  // The cast picks the pointer overload from wyqd_utf16.h; with uni itself the call would resolve
  // to this overload again and never end.
  return wyqd_wide(static_cast<const unsigned short*>(uni));
}

// The kind is tested first because as_unicharp throws for a value of another kind; here such a
// value gives empty text.
std::wstring wyqd_wide(const qdgl_value& v) { return v.is_uni() ? wyqd_wide(v.as_unicharp()) : L""; }

qdgl_ntarray_of<unsigned short, 0> wyqd_uni(const std::wstring& w) {
  // Both conversions see just a pointer from c_str, so text after an embedded null character is
  // dropped.
  return qdgl_ntarray_of<unsigned short, 0>(wyqd_utf16(w.c_str()).c_str());
}

qdgl_value wyqd_uni_value(const std::wstring& w) { return qdgl_value(wyqd_uni(w)); }

// Encodes each wide character as one code point in one to four bytes: the lead byte carries the
// high bits, each following byte six more. U+00E9 takes the second branch: 0xC0 | 3 is 0xC3 and
// 0x80 | 0x29 is 0xA9.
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
      // Three bytes with 4, 6 and 6 bits: U+20AC gives 0xE2, 0x82, 0xAC.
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

// Takes one value off the input, so calls must follow the order in which the request carries its
// values. Unlike wyqd_wide of a value, a wrong kind is not turned into empty text.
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

// Error lines of the hive helpers: "\nError, <kind> FILE:%s, LINE:%d,
// RC:%d (0x%08x)\n" under the helper's hook word 0x7001nn00 (errors bit
// 0x40000) and in the daemon's trace file.
void hive_error(uint32_t nn, const char* kind, int line, uint32_t rc) {
  // The event bit guards just the trace event; the trace file line below is written in any case.
  // The helper number lands in the hook's second lowest byte: nn 0x0A gives 0x70010A00.
  if (trcevents & 0x40000u)
    wytr_event{0x70010000u | (nn << 8)}(0x65000000u, "\nError, %s FILE:%s, LINE:%d, RC:%d (0x%08x)\n",
                                         kind, wyqd_base_name(__FILE__), line,
                                         static_cast<int>(rc), rc);
  wyqd_trace("\nError, %s FILE:%s, LINE:%d, RC:%d (0x%08x)\n", kind, wyqd_base_name(__FILE__),
             line, static_cast<int>(rc), rc);
}
// A macro, so that __LINE__ is the line of the failing call and not a line inside hive_error.
#define HIVE_ERR(nn, kind, rc) hive_error((nn), (kind), __LINE__, (rc))

// The full path of parent\name; parent "" is the root itself.
std::wstring child_path(const wchar_t* parent, const wchar_t* name) {
  // Paths have no leading backslash, so an empty parent must not add one: "" and "A" give "A",
  // while "A" and "B" give "A\B". parent must not be null.
  return *parent ? std::wstring(parent) + L"\\" + name : std::wstring(name);
}

// Opening needs the close function too, so that no key is opened which could not be closed again.
bool bound_keys() { return wy_MSClusterRegOpenKey && wy_MSClusterRegCloseKey && wyqd_ms_cluster_key; }

// Opens path, runs fn on the key, closes it.
template <class F>
uint32_t with_key(const wchar_t* path, uint32_t access, F fn) {
  // The empty path is valid and means the root key; just a null path is refused.
  if (!path) return WYQD_RC_INVALID_PARAMETER;
  HKEY key = nullptr;
  uint32_t rc = wyqd_cluster_key_get(path, access, &key);
  if (rc != 0) return rc;
  // The result of fn is what the caller gets; the close's own result is dropped.
  rc = fn(key);
  // The close pointer needs no test here, because a successful wyqd_cluster_key_get has already
  // passed bound_keys.
  wy_MSClusterRegCloseKey(key);
  return rc;
}

}  // namespace

// On success the caller owns the key and gives it back through wyqd_cluster_key_get_free. *key is
// written only after both checks pass, so a caller that tests the key after a failure must start
// it at null.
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

// Works on a key that the caller already holds open and leaves it open. The other seven facts of
// the query are not wanted and passed as null.
uint32_t wyqd_cluster_key_subkey_count(HKEY key, uint32_t* count) {
  if (!count) return WYQD_RC_INVALID_PARAMETER;
  if (!wy_MSClusterRegQueryInfoKey) return WYQD_RC_MS_API_NULL;
  DWORD n = 0;
  uint32_t rc = static_cast<uint32_t>(
      wy_MSClusterRegQueryInfoKey(key, &n, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
  // On failure the caller's count keeps its old value.
  if (rc == 0) *count = n;
  return rc;
}

uint32_t wyqd_cluster_value_get(const wchar_t* path, uint32_t access, const wchar_t* name,
                                uint32_t* type, void* data, uint32_t* size) {
  if (!size) return WYQD_RC_INVALID_PARAMETER;
  if (!wy_MSClusterRegQueryValue) return WYQD_RC_MS_API_NULL;
  return with_key(path, access, [&](HKEY key) {
    // Without a data block the room is given as 0 whatever *size holds, which makes the call a
    // plain question for the size.
    DWORD t = 0, s = data ? *size : 0;
    uint32_t rc = static_cast<uint32_t>(
        wy_MSClusterRegQueryValue(key, name, &t, static_cast<BYTE*>(data), &s));
    // On 234 *size becomes the size needed, so the caller can allocate and ask again. The type is
    // handed out on success only.
    if (rc == 0 || rc == 234) *size = s;
    if (rc == 0 && type) *type = t;
    return rc;
  });
}

// On success the caller owns *data and frees it with wyqd_cluster_value_free; on failure after the
// argument check *data is null, and type and size are not written.
uint32_t wyqd_cluster_value_get_any(const wchar_t* path, uint32_t access, const wchar_t* name,
                                    uint32_t* type, void** data, uint32_t* size) {
  if (!data || !size) return WYQD_RC_INVALID_PARAMETER;
  *data = nullptr;
  return with_key(path, access, [&](HKEY key) -> uint32_t {
    if (!wy_MSClusterRegQueryValue) return wyqd_ms_api_null(__FILE__, __LINE__);
    // 594 bytes first; on 234 once more with the size the query asked for.
    DWORD room = 594;
    for (int attempt = 0; attempt < 2; ++attempt) {
      // calloc of 0 bytes may return null, which would look like a lack of memory, so at least one
      // byte is asked for.
      void* block = calloc(room ? room : 1, 1);
      if (!block) {
        wyqd_trace("malloc failure");
        HIVE_ERR(0x0A, "Initial", WYQD_RC_NO_MEMORY);
        return WYQD_RC_NO_MEMORY;
      }
      // got goes in as the room and comes back as the size of the data, so it is set anew for each
      // attempt.
      DWORD t = 0, got = room;
      uint32_t rc = static_cast<uint32_t>(
          wy_MSClusterRegQueryValue(key, name, &t, static_cast<BYTE*>(block), &got));
      if (rc == 0) {
        *data = block;
        *size = got;
        if (type) *type = t;
        return 0;
      }
      free(block);
      // Only a first 234 leads to a retry. A value of 1000 bytes fails with 594, sets room to 1000
      // and is read on the second pass; if it has grown again by then, the caller gets the 234.
      if (rc != 234 || attempt == 1) {
        HIVE_ERR(0x0A, "Initial", rc);
        return rc;
      }
      HIVE_ERR(0x0A, "Message", rc);
      room = got;
    }
    return 234u;
  });
}

// *equal is cleared before the read, so a failed read leaves 0 there beside its error code. A
// value of another type is no error: the result is 0 and *equal stays 0.
uint32_t wyqd_cluster_value_equals_sz(const wchar_t* path, const wchar_t* name, const wchar_t* text,
                                      int* equal) {
  if (!text || !equal) return WYQD_RC_INVALID_PARAMETER;
  *equal = 0;
  uint32_t type = 0, size = 0;
  void* data = nullptr;
  uint32_t rc = wyqd_cluster_value_get_any(path, KEY_READ, name, &type, &data, &size);
  if (rc != 0) return rc;
  if (type == REG_SZ) {
    // The stored size is in bytes and may count the terminator, so trailing nulls are stripped
    // before comparing: "ab" stored with its null has three characters and is cut to two.
    std::wstring v(static_cast<const wchar_t*>(data), size / sizeof(wchar_t));
    while (!v.empty() && v.back() == 0) v.pop_back();
    *equal = v == text ? 1 : 0;
  }
  // The block from wyqd_cluster_value_get_any belongs to this function and is freed whatever the
  // type was.
  free(data);
  return 0;
}

uint32_t wyqd_cluster_value_uuid_to_name(const wchar_t* path, const wchar_t* name, uint32_t kind,
                                         wchar_t* buffer, uint32_t* size) {
  if (!buffer || !size) return WYQD_RC_INVALID_PARAMETER;
  uint32_t type = 0, bytes = 0;
  void* data = nullptr;
  uint32_t rc = wyqd_cluster_value_get_any(path, KEY_READ, name, &type, &data, &bytes);
  // Every failure of the read, whether a missing value, an unbound function or no memory, becomes
  // the same code; the read's own code is not passed on.
  if (rc != 0) return WYQD_RC_INVALID_PARAMETER;
  if (type != REG_SZ) {
    free(data);
    return WYQD_RC_INVALID_PARAMETER;
  }
  // The uuid is copied out so that the block can be freed before the mapping, and trailing nulls
  // are removed as in wyqd_cluster_value_equals_sz.
  std::wstring uuid(static_cast<const wchar_t*>(data), bytes / sizeof(wchar_t));
  free(data);
  while (!uuid.empty() && uuid.back() == 0) uuid.pop_back();
  // *size is the buffer's room on entry, in characters, and is overwritten with what the mapping
  // leaves in chars, also when the mapping fails.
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

// Makes subkey below an existing parent. The new key is not handed out open; the caller may get
// its path instead, ready for the other helpers, and frees that with wyqd_cluster_value_free.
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
    // Closed before anything below can return, so a failed allocation leaves no key open.
    wy_MSClusterRegCloseKey(made);
    // The key exists from here on, so a caller that gets WYQD_RC_NO_MEMORY for the path still has
    // a created key and a valid disposition.
    if (disposition) *disposition = how;
    if (new_path) {
      std::wstring p = child_path(parent, subkey);
      *new_path = static_cast<wchar_t*>(calloc(p.size() + 1, sizeof(wchar_t)));
      if (!*new_path) return WYQD_RC_NO_MEMORY;
      // Copies the characters without a terminator; the extra zeroed character from calloc ends
      // the text.
      wmemcpy(*new_path, p.c_str(), p.size());
    }
    return 0u;
  });
}

uint32_t wyqd_cluster_value_free(void* block) {
  // The blocks handed out by the helpers here come from calloc, so free fits them all, and null
  // does nothing.
  free(block);
  return 0;
}

// Removes a single key; access is used to open the parent, not the subkey. A key with subkeys
// needs wyqd_cluster_key_delete_tree, which empties it first.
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
    // The const_cast is there because the bound function's parameter is not const.
    return static_cast<uint32_t>(
        wy_MSClusterRegSetKeySecurity(key, information, const_cast<void*>(descriptor)));
  });
}

uint32_t wyqd_cluster_key_get_security(const wchar_t* path, uint32_t access, uint32_t information,
                                       void* descriptor, uint32_t* size) {
  if (!size) return WYQD_RC_INVALID_PARAMETER;
  if (!wy_MSClusterRegGetKeySecurity) return WYQD_RC_MS_API_NULL;
  return with_key(path, access, [&](HKEY key) {
    // A local copy takes the call's output, so codes other than 0 and 234 leave the caller's *size
    // as it was.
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
    // The caller's pointers go straight to the bound function; wyqd_cluster_key_subkey_count shows
    // that facts not wanted can be null.
    return static_cast<uint32_t>(wy_MSClusterRegQueryInfoKey(key, subkeys, max_subkey, values,
                                                            max_value_name, max_value_data,
                                                            security, last_write));
  });
}

// Opens and closes the key on each call, so a walk over n subkeys opens it n + 1 times;
// wyqd_cluster_subkey_enum does the same step on a key already open.
uint32_t wyqd_cluster_key_enum(const wchar_t* path, uint32_t access, uint32_t index, wchar_t* name,
                               uint32_t* chars, FILETIME* last_write) {
  if (!name || !chars) return WYQD_RC_INVALID_PARAMETER;
  if (!wy_MSClusterRegEnumKey) return WYQD_RC_MS_API_NULL;
  return with_key(path, access, [&](HKEY key) {
    DWORD c = *chars;
    uint32_t rc = static_cast<uint32_t>(wy_MSClusterRegEnumKey(key, index, name, &c, last_write));
    // *chars is the room on entry and the reported length afterwards. At the end of the list (259)
    // it is unchanged, so a loop must set it again before each call that follows a success.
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
    // type and size are optional: for a null one the bound function gets null too, not the address
    // of the local.
    uint32_t rc = static_cast<uint32_t>(wy_MSClusterRegEnumValue(
        key, index, name, &c, type ? &t : nullptr, static_cast<BYTE*>(data), size ? &s : nullptr));
    if (rc == 0 || rc == 234) {
      *chars = c;
      if (size) *size = s;
    }
    // The lengths are also useful on 234, but the type is passed on only with a complete value.
    if (rc == 0 && type) *type = t;
    return rc;
  });
}

// The key stays open and stays the caller's; this is the building block of
// wyqd_cluster_subkey_enum_alloc.
uint32_t wyqd_cluster_subkey_enum(HKEY key, uint32_t index, wchar_t* name, uint32_t* chars) {
  if (!name || !chars) return WYQD_RC_INVALID_PARAMETER;
  if (!wy_MSClusterRegEnumKey) return WYQD_RC_MS_API_NULL;
  DWORD c = *chars;
  uint32_t rc = static_cast<uint32_t>(wy_MSClusterRegEnumKey(key, index, name, &c, nullptr));
  if (rc == 0 || rc == 234) *chars = c;
  return rc;
}

// Tries a block of 260 characters and, on 234, one more of the reported length. The caller owns
// *name on success; on failure it is null and *chars is unchanged.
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
    // The reported length leaves out the terminator: a name of 300 characters needs a block of
    // 301.
    room = c + 1;
  }
  return 234;
}

namespace {

// One wyut mapping into a block of 260 characters, once more on 234.
template <class F>
uint32_t map_alloc(wchar_t** out, F call) {
  // Shared by both directions of the name and uuid mapping. The caller owns *out after a 0 and
  // finds null there after a failed mapping.
  if (!out) return WYQD_RC_INVALID_PARAMETER;
  *out = nullptr;
  DWORD room = 260;
  for (int attempt = 0; attempt < 2; ++attempt) {
    wchar_t* block = static_cast<wchar_t*>(calloc(room, sizeof(wchar_t)));
    if (!block) return WYQD_RC_NO_MEMORY;
    // size is passed in as the room and overwritten by the call, so room keeps the true size of
    // the block.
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

// The mapping's codes come back as they are; unlike in wyqd_cluster_value_uuid_to_name, the "not
// found" code of each kind is not turned into 2.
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
  // MSCS opens a resource by name, so the uuid is mapped first. A null uuid fails inside the
  // mapping and ends as last error WYQD_RC_INVALID_PARAMETER.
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
  // The open resource belongs to the caller; the name was needed just for this call.
  HRESOURCE r = wy_MSOpenClusterResource(wyqd_ms_cluster, name);
  free(name);
  return r;
}

// Works on the root key directly instead of through with_key, because the key may not exist yet
// and creating it also opens it.
uint32_t wyqd_cluster_key_create_value_set(const wchar_t* path, uint32_t options, uint32_t access,
                                           const void* security, const wchar_t* name,
                                           uint32_t type, const void* data, uint32_t size) {
  if (!path) return WYQD_RC_INVALID_PARAMETER;
  if (!wy_MSClusterRegCreateKey || !wyqd_ms_cluster_key) return wyqd_ms_api_null(__FILE__, __LINE__);
  HKEY made = nullptr;
  DWORD how = 0;
  uint32_t rc = static_cast<uint32_t>(
      wy_MSClusterRegCreateKey(wyqd_ms_cluster_key, path, options, access, security, &made, &how));
  if (rc != 0) {
    HIVE_ERR(0x0C, "Initial", rc);
    return rc;
  }
  // The key is already open here, so a missing set function only records its code and goes on to
  // the close.
  if (!wy_MSClusterRegSetValue) {
    rc = wyqd_ms_api_null(__FILE__, __LINE__);
  } else {
    rc = wy_MSClusterRegSetValue(made, name, type, static_cast<const BYTE*>(data), size);
    if (rc != 0) HIVE_ERR(0x0C, "Initial", rc);
  }
  if (!wy_MSClusterRegCloseKey) return rc != 0 ? rc : wyqd_ms_api_null(__FILE__, __LINE__);
  uint32_t closed = static_cast<uint32_t>(wy_MSClusterRegCloseKey(made));
  // A failed close is logged but does not replace the result of the set.
  if (closed != 0) HIVE_ERR(0x0C, "Secondary", closed);
  return rc;
}

// Calls itself for each subkey: for A\B\C it opens A, finds B, opens A\B, finds C, deletes C, then
// B, then A. Each level keeps its own key open while the levels below are deleted, so open keys
// grow with the depth.
uint32_t wyqd_cluster_key_delete_tree(const wchar_t* parent, const wchar_t* name) {
  if (!parent || !name) return WYQD_RC_INVALID_PARAMETER;
  if (!wy_MSClusterRegEnumKey) return wyqd_ms_api_null(__FILE__, __LINE__);
  // Paths are built to size: a full path has no fixed limit here.
  const std::wstring full = child_path(parent, name);
  HKEY key = nullptr;
  // If the open fails, the loop is skipped and the delete at the end still runs, so a missing key
  // yields that delete's code.
  uint32_t rc = wyqd_cluster_key_get(full.c_str(), KEY_ALL_ACCESS, &key);
  // Index 0 each pass: every pass deletes the subkey that it found.  The
  // count bounds the walk should a subkey refuse to go.
  for (int pass = 0; rc == 0 && pass < 1000000; ++pass) {
    std::wstring sub(260, L'\0');
    DWORD chars = 260;
    rc = static_cast<uint32_t>(wy_MSClusterRegEnumKey(key, 0, sub.data(), &chars, nullptr));
    if (rc == 234) {
      // One character more than the reported length, for the terminator; the room passed next
      // includes it.
      sub.assign(chars + 1, L'\0');
      chars = static_cast<DWORD>(sub.size());
      rc = static_cast<uint32_t>(wy_MSClusterRegEnumKey(key, 0, sub.data(), &chars, nullptr));
    }
    // No subkey is left, which is the normal end of the walk, logged as a message only.
    if (rc == 259) {
      HIVE_ERR(0x15, "Message", rc);
      break;
    }
    if (rc != 0) {
      HIVE_ERR(0x15, "Initial", rc);
      break;
    }
    // Cuts the zero padding, since chars is now the name's length without the terminator.
    sub.resize(chars);
    // An error here ends the loop through its condition, and the key's own delete below then gives
    // the final result.
    rc = wyqd_cluster_key_delete_tree(full.c_str(), sub.c_str());
    if (rc != 0) HIVE_ERR(0x15, "Returned", rc);
  }
  if (key) {
    // This level's key is closed before the key itself is deleted.
    uint32_t closed = wyqd_cluster_key_get_free(key);
    if (closed != 0) HIVE_ERR(0x15, "Secondary", closed);
  }
  // The key's own delete decides: it fails while subkeys are left.
  rc = wyqd_cluster_key_delete(parent, name, KEY_ALL_ACCESS);
  if (rc != 0) HIVE_ERR(0x15, "Returned", rc);
  return rc;
}

// Both keys are open and stay the caller's. Values of the same name in target are overwritten and
// its other values stay, since nothing is deleted here.
uint32_t wyqd_cluster_key_copy_values(HKEY target, HKEY source) {
  if (!wy_MSClusterRegEnumValue || !wy_MSClusterRegSetValue)
    return wyqd_ms_api_null(__FILE__, __LINE__);
  // 96 characters and 4096 bytes first; both grow to what the registry
  // reports on 234 and the same index is enumerated again.
  std::vector<wchar_t> name(96);
  std::vector<BYTE> data(4096);
  uint32_t rc = 0;
  for (DWORD index = 0; rc == 0; ++index) {
    // Up to three tries per value, so the buffers can grow twice; a 234 on the third try leaves rc
    // set, ends the outer loop and is the result.
    for (int attempt = 0; attempt < 3; ++attempt) {
      std::fill(name.begin(), name.end(), L'\0');
      std::fill(data.begin(), data.end(), 0);
      // The call overwrites both lengths, so they are set again from the current buffers before
      // every try.
      DWORD chars = static_cast<DWORD>(name.size()), type = 0, size = static_cast<DWORD>(data.size());
      rc = wy_MSClusterRegEnumValue(source, index, name.data(), &chars, &type, data.data(), &size);
      if (rc == 234) {
        HIVE_ERR(0x17, "Message", rc);
        // 234 does not say which buffer was short. A reported name of 120 characters grows 96 to
        // 121; a reported 40 doubles it to 192 although the data may have been the short part.
        if (chars + 1 > name.size()) name.resize(chars + 1);
        else name.resize(name.size() * 2);
        if (size > data.size()) data.resize(size);
        continue;
      }
      if (rc == 0) {
        // Writes the size bytes that were reported, not the whole buffer, which keeps its grown
        // size for later values.
        rc = wy_MSClusterRegSetValue(target, name.data(), type, data.data(), size);
        if (rc != 0) HIVE_ERR(0x17, "Initial", rc);
      } else if (rc != 259) {
        HIVE_ERR(0x17, "Initial", rc);
      }
      break;
    }
  }
  // 259 only means that the values have run out, so it becomes success.
  if (rc == 259) {
    HIVE_ERR(0x17, "Mapped", rc);
    rc = 0;
  }
  return rc;
}

// Copies this level's values first, then walks the subkeys by rising index, as the source loses
// none, and calls itself for each one. Security descriptors are not copied.
uint32_t wyqd_cluster_key_copy_tree(HKEY target, HKEY source, wchar_t* buffer, uint32_t chars) {
  if (!buffer || chars == 0) return WYQD_RC_INVALID_PARAMETER;
  if (!wy_MSClusterRegEnumKey || !wy_MSClusterRegOpenKey || !wy_MSClusterRegCreateKey ||
      !wy_MSClusterRegCloseKey)
    return wyqd_ms_api_null(__FILE__, __LINE__);
  // A failing value copy is this key's first error and ends the copy.
  uint32_t rc = wyqd_cluster_key_copy_values(target, source);
  if (rc != 0) {
    HIVE_ERR(0x18, "Returned", rc);
    return rc;
  }
  for (DWORD index = 0; rc == 0; ++index) {
    // The caller's buffer first; a longer name in a block of its size.
    std::vector<wchar_t> longer;
    wchar_t* name = buffer;
    wmemset(buffer, L'\0', chars);
    // len is reset on each pass, because the call replaces the room with the length of the name.
    DWORD len = chars;
    rc = static_cast<uint32_t>(wy_MSClusterRegEnumKey(source, index, name, &len, nullptr));
    if (rc == 234) {
      longer.assign(len + 1, L'\0');
      name = longer.data();
      len = static_cast<DWORD>(longer.size());
      rc = static_cast<uint32_t>(wy_MSClusterRegEnumKey(source, index, name, &len, nullptr));
    }
    // Both the normal end and a failed enumeration leave here; the code after the loop tells them
    // apart.
    if (rc != 0) break;
    std::wstring sub(name, len);
    HKEY from = nullptr, to = nullptr;
    rc = static_cast<uint32_t>(wy_MSClusterRegOpenKey(source, sub.c_str(), KEY_ALL_ACCESS, &from));
    if (rc != 0) {
      HIVE_ERR(0x18, "Initial", rc);
      break;
    }
    DWORD how = 0;
    // A subkey that already exists in target is opened instead, so the trees are merged.
    rc = static_cast<uint32_t>(
        wy_MSClusterRegCreateKey(target, sub.c_str(), 0, KEY_ALL_ACCESS, nullptr, &to, &how));
    if (rc != 0) {
      HIVE_ERR(0x18, "Initial", rc);
    } else {
      // The deeper levels write their names into the same buffer. That is allowed because this
      // level has finished with its name and clears the buffer on its next pass.
      rc = wyqd_cluster_key_copy_tree(to, from, buffer, chars);
      if (rc != 0) HIVE_ERR(0x18, "Returned", rc);
      uint32_t closed = static_cast<uint32_t>(wy_MSClusterRegCloseKey(to));
      if (closed != 0) HIVE_ERR(0x18, "Secondary", closed);
    }
    // Reached after a failed create as well, so the source subkey is closed on both paths.
    uint32_t closed = static_cast<uint32_t>(wy_MSClusterRegCloseKey(from));
    if (closed != 0) HIVE_ERR(0x18, "Secondary", closed);
  }
  if (rc == 259) {
    HIVE_ERR(0x18, "Mapped", rc);
    // A finished level must return 0, or the loop of the level above would stop after its first
    // subkey.
    rc = 0;
  } else if (rc != 0) {
    HIVE_ERR(0x18, "Initial", rc);
  }
  return rc;
}

// Both keys must exist, since they are opened and not created; the caller makes the target first.
uint32_t wyqd_cluster_key_copy(const wchar_t* source, const wchar_t* target) {
  if (!source || !target) return WYQD_RC_INVALID_PARAMETER;
  // One buffer serves every level of the copy, and a longer subkey name gets its own block there.
  std::vector<wchar_t> buffer(96);
  HKEY from = nullptr, to = nullptr;
  uint32_t rc = wyqd_cluster_key_get(source, KEY_ALL_ACCESS, &from);
  if (rc != 0) {
    HIVE_ERR(0x16, "Returned", rc);
    return rc;
  }
  rc = wyqd_cluster_key_get(target, KEY_ALL_ACCESS, &to);
  if (rc != 0) {
    HIVE_ERR(0x16, "Returned", rc);
  } else {
    // The target comes first in this call, the reverse of this function's own parameter order.
    rc = wyqd_cluster_key_copy_tree(to, from, buffer.data(), static_cast<uint32_t>(buffer.size()));
    if (rc != 0) HIVE_ERR(0x16, "Returned", rc);
    uint32_t closed = wyqd_cluster_key_get_free(to);
    if (closed != 0) HIVE_ERR(0x16, "Secondary", closed);
  }
  // The source key is open on both paths here and is closed even when the target could not be
  // opened.
  uint32_t closed = wyqd_cluster_key_get_free(from);
  if (closed != 0) HIVE_ERR(0x16, "Secondary", closed);
  return rc;
}
