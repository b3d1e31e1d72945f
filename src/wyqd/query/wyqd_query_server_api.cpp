// wyqd_query_server_api.cpp: the query family's data functions over the
// product subtree, wyut's mapping and MSCS.
#include <stdlib.h>
#include <wchar.h>

#include <vector>

#include "qdwin/errors.h"
#include "wyqd_cluster_hive.h"
#include "wyqd_ha_command.h"
#include "wyqd_ms_api.h"
#include "wyqd_query_family.h"
#include "wyut.h"

using namespace qdwin;

namespace {

// Reads the cluster's properties, object lists and name mappings from the registry subtree, and
// asks MSCS about two resource questions. Objects sit in one folder per kind under a subkey named
// by uuid, and relations are values holding uuids. Enumerations therefore either read the ids in
// an object's own value or walk another folder for objects that refer to it, then turn the ids
// into names. Code 2 stands for a missing value, 234 for a buffer that is too small and 259 for
// the end of a walk.
constexpr uint32_t kObjectAccess = 9;  // query value, enumerate subkeys
const std::wstring kProperty = L"Tallowmere\\Property";

// For example, L"Groups" gives Tallowmere\Property\Groups.
std::wstring key_of(const wchar_t* folder) { return kProperty + L"\\" + folder; }

std::wstring join(const std::wstring& a, const std::wstring& b) {
  wchar_t* j = nullptr;
  // If the helper fails, the parts are joined by hand, so callers always get a path and need no
  // error check. A path from the helper is a separate allocation, released below with free.
  if (wyqd_misc_key_path_join(a.c_str(), b.c_str(), &j) != 0) return a + L"\\" + b;
  std::wstring r = j;
  free(j);
  return r;
}

// A wide text value of at most chars characters (the terminator counted).
uint32_t read_text(const wchar_t* name, std::wstring* text, uint32_t* chars) {
  std::vector<wchar_t> buf(*chars + 1);
  uint32_t type = 0, size = *chars * static_cast<uint32_t>(sizeof(wchar_t));
  uint32_t rc = wyqd_cluster_value_get(kProperty.c_str(), KEY_READ, name, &type, buf.data(), &size);
  // On 234 the size holds the bytes needed; it goes back to the caller in characters, so that a
  // retry can use a larger buffer.
  if (rc == 234) *chars = size / static_cast<uint32_t>(sizeof(wchar_t));
  if (rc != 0) return rc;
  // The stored size may count one or more terminators. They are copied and then stripped, so the
  // text compares and prints like any other string.
  text->assign(buf.data(), size / sizeof(wchar_t));
  while (!text->empty() && text->back() == 0) text->pop_back();
  return 0;
}

uint32_t read_dword(const wchar_t* name, uint32_t* v) {
  uint32_t type = 0, size = 4;
  return wyqd_cluster_value_get(kProperty.c_str(), KEY_READ, name, &type, v, &size);
}

// One wyut mapping of text (uuid type 1) into out: 96 characters at first,
// once more with the length asked on 234.
template <class F>
uint32_t map_text(const wchar_t* text, uint32_t kind, std::wstring* out, F wyut_call) {
  DWORD room = 96;
  for (int attempt = 0; attempt < 2; ++attempt) {
    // The buffer is zero-filled and one character longer than the size passed on, so the text read
    // from it ends even if the call uses the whole room.
    std::vector<wchar_t> buf(room + 1);
    DWORD size = room;
    uint32_t rc = wyut_call(wyqd_ms_cluster, text, static_cast<_WYUT_CLUSTER_OBJECT>(kind), buf.data(),
                            &size, WYUT_UUID_WYQD);
    if (rc == 0) {
      *out = buf.data();
      return 0;
    }
    // A second 234 is returned rather than tried again, which bounds the work if the mapping
    // changes between the calls.
    if (rc != 234 || attempt == 1) return rc;
    // If the call asks for 120 characters, for example, the second attempt passes 120 and
    // allocates 121.
    room = size;
  }
  return 234;
}

// The name of an object of kind for its product uuid.
uint32_t map_name(const wchar_t* uuid, uint32_t kind, std::wstring* name) {
  return map_text(uuid, kind, name, wyut_uuid_to_name);
}

// A value of an object key as a block (2: missing).
struct value_block {
  void* data = nullptr;
  uint32_t type = 0, size = 0;
  // The block owns its data, so pointers into it are valid only while it lives. Pass it by
  // reference: a copy would free the same memory twice.
  ~value_block() { free(data); }
};

uint32_t read_value(const std::wstring& path, const wchar_t* name, value_block* v) {
  return wyqd_cluster_value_get_any(path.c_str(), kObjectAccess, name, &v->type, &v->data, &v->size);
}

// Appends the ids that a list value holds; a missing value appends nothing.
uint32_t add_value_ids(wyqd_query_list* items, const std::wstring& path, const wchar_t* name,
                       uint32_t kind, uint32_t type, bool* missing = nullptr) {
  value_block v;
  uint32_t rc = read_value(path, name, &v);
  // The flag is set before code 2 is turned into success, since afterwards a missing value and an
  // empty list look the same to the caller.
  if (missing) *missing = rc == 2;
  if (rc == 2) return 0;
  if (rc != 0) return rc;
  return wyqd_query_list_add_ids(items, static_cast<const wchar_t*>(v.data),
                                 v.size / static_cast<uint32_t>(sizeof(wchar_t)), v.type, kind, type);
}

// The texts of a REG_SZ or REG_MULTI_SZ value of n characters (another
// type: none), walked while the current text is not empty.
std::vector<std::wstring> texts_of(uint32_t type, const wchar_t* p, size_t n) {
  std::vector<std::wstring> out;
  if ((type != REG_SZ && type != REG_MULTI_SZ) || !p) return out;
  size_t i = 0;
  // Five characters "a", 0, "b", 0, 0 as REG_MULTI_SZ give "a" and "b": the walk restarts at index
  // 2 and stops at the empty text at index 4. The test against n comes first, so data without a
  // final terminator is not read past its end.
  while (i < n && p[i] != 0) {
    size_t start = i;
    while (i < n && p[i] != 0) ++i;
    out.emplace_back(p + start, i - start);
    // A REG_SZ holds one text; whatever follows its terminator is ignored.
    if (type == REG_SZ) break;
    ++i;
  }
  return out;
}

std::vector<std::wstring> texts_of(const value_block& v) {
  return texts_of(v.type, static_cast<const wchar_t*>(v.data), v.size / sizeof(wchar_t));
}

// Runs fn(index, subkey name) for each subkey of key until it returns
// non-zero; the end of the subkeys (259) is success.
template <class F>
uint32_t each_subkey(const std::wstring& key, F fn) {
  HKEY k = nullptr;
  uint32_t rc = wyqd_cluster_key_get(key.c_str(), kObjectAccess, &k);
  if (rc != 0) return rc;
  for (uint32_t i = 0;; ++i) {
    wchar_t* name = nullptr;
    uint32_t chars = 0;
    rc = wyqd_cluster_subkey_enum_alloc(k, i, &name, &chars);
    if (rc != 0) break;
    // The name is copied and released before fn runs, so a failure in fn cannot leak it.
    std::wstring sub(name, chars);
    wyqd_cluster_value_free(name);
    rc = fn(sub);
    if (rc != 0) break;
  }
  wyqd_cluster_key_get_free(k);
  // The 259 may also come from fn, which gives a callback a way to stop the walk early without
  // reporting an error.
  return rc == 259 ? 0 : rc;
}

}  // namespace

uint32_t wyqd_query_cluster_name_get(std::wstring* name, uint32_t chars) {
  if (!name) return WYQD_RC_INVALID_PARAMETER;
  return read_text(L"ClusterName", name, &chars);
}

uint32_t wyqd_query_cluster_information_get(std::wstring* name, uint32_t* major, uint32_t* minor,
                                            uint32_t* build, std::wstring* vendor,
                                            std::wstring* csd) {
  if (!name || !major || !minor || !build || !vendor || !csd) return WYQD_RC_INVALID_PARAMETER;
  // This length lives outside the loop so that the size read_text stores in it on 234 is used by
  // the second pass.
  uint32_t name_chars = 96;
  uint32_t rc = 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    uint32_t vendor_chars = 96, csd_chars = 96;
    rc = read_text(L"ClusterName", name, &name_chars);
    // Each read runs only if the earlier ones succeeded, so rc keeps the first failure.
    if (rc == 0) rc = read_dword(L"MajorVersion", major);
    if (rc == 0) rc = read_dword(L"MinorVersion", minor);
    if (rc == 0) rc = read_dword(L"BuildNumber", build);
    if (rc == 0) rc = read_text(L"VendorId", vendor, &vendor_chars);
    if (rc == 0) rc = read_text(L"CSDVersion", csd, &csd_chars);
    // Only a short buffer is worth a second pass; success and other errors end the loop at once.
    if (rc != 234) break;
  }
  return rc;
}

uint32_t wyqd_query_name_to_uuid(int command, const wchar_t* name, std::wstring* uuid) {
  if (!name || !uuid) return WYQD_RC_INVALID_PARAMETER;
  uint32_t kind;
  switch (command) {
    case WYQD_CMD_OPEN_CLUSTER_GROUP: kind = WYUT_CLUSTER_GROUP; break;
    case WYQD_CMD_OPEN_CLUSTER_NET_INTERFACE: kind = WYUT_CLUSTER_NETINTERFACE; break;
    case WYQD_CMD_OPEN_CLUSTER_NETWORK: kind = WYUT_CLUSTER_NETWORK; break;
    case WYQD_CMD_OPEN_CLUSTER_NODE: kind = WYUT_CLUSTER_NODE; break;
    case WYQD_CMD_OPEN_CLUSTER_RESOURCE: kind = WYUT_CLUSTER_RESOURCE; break;
    default: return WYQD_RC_INVALID_COMMAND;
  }
  // The same helper serves both directions of the mapping; the function passed in decides which
  // one.
  return map_text(name, kind, uuid, wyut_name_to_uuid);
}

uint32_t wyqd_query_enum_array_add_subkeys(const wchar_t* key, uint32_t type, uint32_t kind,
                                           wyqd_query_list* items) {
  if (!key || !items) return WYQD_RC_INVALID_PARAMETER;
  HKEY k = nullptr;
  uint32_t rc = wyqd_cluster_key_get(key, kObjectAccess, &k);
  if (rc != 0) return rc;
  uint32_t count = 0;
  rc = wyqd_cluster_key_subkey_count(k, &count);
  // The buffer is shared by all subkeys, and once grown for a long name it stays that size for the
  // rest.
  std::vector<wchar_t> name(96);
  for (uint32_t i = 0; rc == 0 && i < count; ++i) {
    uint32_t chars = static_cast<uint32_t>(name.size());
    rc = wyqd_cluster_subkey_enum(k, i, name.data(), &chars);
    if (rc == 234) {
      // A longer name: grow and read the same index again.
      name.assign(chars + 1, 0);
      chars = static_cast<uint32_t>(name.size());
      rc = wyqd_cluster_subkey_enum(k, i, name.data(), &chars);
    }
    if (rc != 0) break;
    std::wstring sub(name.data(), chars);
    wyqd_query_item item{sub, type};
    // With kind 0 the subkey name itself is the item's name. For other kinds the subkey is a uuid,
    // and the mapped name replaces it.
    if (kind != 0) rc = map_name(sub.c_str(), kind, &item.name);
    // A failed mapping adds nothing and ends the loop, but items added earlier stay in the list,
    // so callers must check the code before using it.
    if (rc == 0) items->push_back(item);
  }
  wyqd_cluster_key_get_free(k);
  return rc;
}

uint32_t wyqd_query_cluster_enum(uint32_t flags, wyqd_query_list* items) {
  if (!items) return WYQD_RC_INVALID_PARAMETER;
  // The bit selects a folder in flags and is also the type given to its items. Flags of 9 list
  // Nodes with type 1, then Groups with type 8; the order is the table's. Resource types have kind
  // 0 because their subkeys are already names. Flags without a listed bit succeed and add nothing.
  static const struct {
    uint32_t bit;
    const wchar_t* folder;
    uint32_t kind;
  } kKeys[] = {{1, L"Nodes", WYUT_CLUSTER_NODE},        {2, L"ResourceTypes", 0},
               {4, L"Resources", WYUT_CLUSTER_RESOURCE}, {8, L"Groups", WYUT_CLUSTER_GROUP},
               {16, L"Networks", WYUT_CLUSTER_NETWORK},  {32, L"NetworkInterfaces", WYUT_CLUSTER_NETINTERFACE}};
  for (const auto& k : kKeys) {
    if (!(flags & k.bit)) continue;
    uint32_t rc = wyqd_query_enum_array_add_subkeys(key_of(k.folder).c_str(), k.bit, k.kind, items);
    if (rc != 0) return rc;
  }
  return 0;
}

uint32_t wyqd_query_list_add_ids(wyqd_query_list* items, const wchar_t* data, uint32_t chars,
                                 uint32_t reg_type, uint32_t kind, uint32_t type) {
  if (!items) return WYQD_RC_INVALID_PARAMETER;
  // The type is checked here because texts_of returns no texts for an unknown type, which would
  // pass for an empty list.
  if (reg_type != REG_MULTI_SZ && reg_type != REG_SZ) return WYQD_RC_INVALID_PARAMETER;
  for (const std::wstring& id : texts_of(reg_type, data, chars)) {
    wchar_t* name = nullptr;
    uint32_t rc = wyqd_cluster_uuid_to_name(id.c_str(), kind, &name);
    // One id without a name fails the whole call; names added before it remain in items.
    if (rc != 0) return rc;
    // The item takes its own copy of the name, so the allocated text can be released right after.
    items->push_back({name, type});
    wyqd_cluster_value_free(name);
  }
  return 0;
}

uint32_t wyqd_query_list_add_referrers(const wchar_t* kind_key, const wchar_t* value,
                                       const wchar_t* uuid, uint32_t kind, uint32_t type,
                                       wyqd_query_list* items) {
  if (!kind_key || !value || !uuid || !items) return WYQD_RC_INVALID_PARAMETER;
  const std::wstring key = kind_key;
  // This is a reverse lookup. If resource B's DependsOn lists A and C, a search for A's uuid adds
  // B, because B's subkey name is its own uuid. The work grows with the number of subkeys, since
  // each one's value is read.
  return each_subkey(key, [&](const std::wstring& sub) -> uint32_t {
    value_block v;
    uint32_t rc = read_value(join(key, sub), value, &v);
    // An object without the value refers to nothing; returning 0 moves on to the next subkey.
    if (rc == 2) return 0;
    if (rc != 0) return rc;
    for (const std::wstring& t : texts_of(v)) {
      // The comparison is exact, including letter case, so the uuid must be written just as it is
      // stored.
      if (t != uuid) continue;
      // The subkey name is passed as if it were a REG_SZ value holding one id, with its terminator
      // counted, so the id-to-name step is shared.
      rc = wyqd_query_list_add_ids(items, sub.c_str(), static_cast<uint32_t>(sub.size() + 1), REG_SZ,
                                   kind, type);
      if (rc != 0) return rc;
    }
    return 0;
  });
}

uint32_t wyqd_query_list_add_all(const wchar_t* kind_key, uint32_t kind, uint32_t type,
                                 wyqd_query_list* items) {
  if (!kind_key || !items) return WYQD_RC_INVALID_PARAMETER;
  return each_subkey(kind_key, [&](const std::wstring& sub) {
    return wyqd_query_list_add_ids(items, sub.c_str(), static_cast<uint32_t>(sub.size() + 1), REG_SZ,
                                   kind, type);
  });
}

namespace {

// Runs an object enumeration; a failure leaves the list empty.
template <class F>
uint32_t object_enum(const wchar_t* folder, const wchar_t* uuid, wyqd_query_list* items, F fn) {
  if (!uuid || !items) return WYQD_RC_INVALID_PARAMETER;
  // The callback gets the object's full key path. It may append to items as it goes, since partial
  // results are dropped below.
  uint32_t rc = fn(join(key_of(folder), uuid));
  if (rc != 0) items->clear();
  return rc;
}

}  // namespace

uint32_t wyqd_query_group_enum(const wchar_t* uuid, uint32_t flags, wyqd_query_list* items) {
  return object_enum(L"Groups", uuid, items, [&](const std::wstring& path) {
    uint32_t rc = 0;
    // The last argument, the item type, repeats the flag bit so that a client can tell the
    // relations apart in one combined list.
    if (flags & 1) rc = add_value_ids(items, path, L"Contains", WYUT_CLUSTER_RESOURCE, 1);
    if (rc == 0 && (flags & 2)) rc = add_value_ids(items, path, L"PreferredOwners", WYUT_CLUSTER_NODE, 2);
    return rc;
  });
}

uint32_t wyqd_query_resource_enum(const wchar_t* uuid, uint32_t flags, wyqd_query_list* items) {
  return object_enum(L"Resources", uuid, items, [&](const std::wstring& path) {
    uint32_t rc = 0;
    if (flags & 1) rc = add_value_ids(items, path, L"DependsOn", WYUT_CLUSTER_RESOURCE, 1);
    if (rc == 0 && (flags & 2))
      rc = wyqd_query_list_add_referrers(key_of(L"Resources").c_str(), L"DependsOn", uuid,
                                         WYUT_CLUSTER_RESOURCE, 2, items);
    if (rc == 0 && (flags & 4)) {
      bool missing = false;
      rc = add_value_ids(items, path, L"PossibleOwners", WYUT_CLUSTER_NODE, 4, &missing);
      // Only an absent value means that every node may own the resource. A value that is present
      // but empty adds no owners.
      if (rc == 0 && missing)
        rc = wyqd_query_list_add_all(key_of(L"Nodes").c_str(), WYUT_CLUSTER_NODE, 4, items);
    }
    return rc;
  });
}

uint32_t wyqd_query_network_enum(const wchar_t* uuid, uint32_t flags, wyqd_query_list* items) {
  // The path is unused because the link is stored on the other side: each interface names its
  // network in its Network value.
  return object_enum(L"Networks", uuid, items, [&](const std::wstring&) -> uint32_t {
    if (!(flags & 1)) return 0;
    return wyqd_query_list_add_referrers(key_of(L"NetworkInterfaces").c_str(), L"Network", uuid,
                                         WYUT_CLUSTER_NETINTERFACE, 1, items);
  });
}

uint32_t wyqd_query_node_enum(const wchar_t* uuid, uint32_t flags, wyqd_query_list* items) {
  // As with networks, the interface holds the link, here in its Node value.
  return object_enum(L"Nodes", uuid, items, [&](const std::wstring&) -> uint32_t {
    if (!(flags & 1)) return 0;
    return wyqd_query_list_add_referrers(key_of(L"NetworkInterfaces").c_str(), L"Node", uuid,
                                         WYUT_CLUSTER_NETINTERFACE, 1, items);
  });
}

uint32_t wyqd_query_netinterface_get(const wchar_t* node, const wchar_t* network,
                                     std::wstring* netinterface) {
  if (!node || !network || !netinterface) return WYQD_RC_INVALID_PARAMETER;
  wchar_t* node_uuid = nullptr;
  wchar_t* network_uuid = nullptr;
  // Any failure to resolve either name is reported as 2, whatever the lookup returned.
  if (wyqd_cluster_name_to_uuid(node, WYUT_CLUSTER_NODE, &node_uuid) != 0) return 2;
  if (wyqd_cluster_name_to_uuid(network, WYUT_CLUSTER_NETWORK, &network_uuid) != 0) {
    wyqd_cluster_value_free(node_uuid);
    return 2;
  }
  const std::wstring key = key_of(L"NetworkInterfaces");
  bool found = false;
  uint32_t rc = each_subkey(key, [&](const std::wstring& sub) -> uint32_t {
    const std::wstring path = join(key, sub);
    int node_equal = 0, network_equal = 0;
    uint32_t r = wyqd_cluster_value_equals_sz(path.c_str(), L"Node", node_uuid, &node_equal);
    // A missing value (2) leaves the flag at 0, so such an interface is skipped rather than ending
    // the search with an error.
    if (r != 0 && r != 2) return r;
    if (!node_equal) return 0;
    r = wyqd_cluster_value_equals_sz(path.c_str(), L"Network", network_uuid, &network_equal);
    if (r != 0 && r != 2) return r;
    if (!network_equal) return 0;
    r = map_name(sub.c_str(), WYUT_CLUSTER_NETINTERFACE, netinterface);
    if (r != 0) return r;
    // each_subkey returns 0 both when the walk is stopped here and when it runs out of subkeys, so
    // this flag is what tells a match from none.
    found = true;
    return 259;  // ends the walk
  });
  // The callback compares against both uuids, so they can be released only once the walk is over.
  wyqd_cluster_value_free(node_uuid);
  wyqd_cluster_value_free(network_uuid);
  if (rc != 0) return rc;
  return found ? 0 : 259;
}

uint32_t wyqd_query_resource_network_name(const wchar_t* uuid, uint32_t chars, std::wstring* name,
                                          int* outcome) {
  if (!uuid || !name || !outcome) return WYQD_RC_INVALID_PARAMETER;
  *outcome = 0;
  // The close function is checked along with the query, before the open, so that a handle is never
  // opened without a means to close it.
  if (!wy_MSGetClusterResourceNetworkName || !wy_MSCloseClusterResource) return WYQD_RC_MS_API_NULL;
  HRESOURCE r = wyqd_cluster_resource_open_by_uuid(uuid);
  if (!r) return get_last_error();
  // The length passed to MSCS comes from the caller, so chars must not exceed this buffer; the
  // server routine caps it at 260.
  std::vector<wchar_t> buf(261);
  DWORD length = chars;
  // Clearing the last error keeps an old code from being taken for this call's. If the call fails
  // without setting one, rc is 0 and only the outcome says no.
  set_last_error(0);
  *outcome = wy_MSGetClusterResourceNetworkName(r, buf.data(), &length) ? 1 : 0;
  // The error is saved before the handle is closed, because closing may change it.
  uint32_t rc = *outcome ? 0 : get_last_error();
  // A returned length that does not fit the buffer yields an empty name instead of a read past the
  // end.
  if (*outcome) name->assign(buf.data(), length < buf.size() ? length : 0);
  wy_MSCloseClusterResource(r);
  return rc;
}

uint32_t wyqd_query_can_be_dependent(const wchar_t* uuid, const wchar_t* dependent, int* outcome) {
  if (!uuid || !dependent || !outcome) return WYQD_RC_INVALID_PARAMETER;
  *outcome = 0;
  if (!wy_MSCanResourceBeDependent || !wy_MSCloseClusterResource) return WYQD_RC_MS_API_NULL;
  HRESOURCE a = wyqd_cluster_resource_open_by_uuid(uuid);
  if (!a) return get_last_error();
  HRESOURCE b = wyqd_cluster_resource_open_by_uuid(dependent);
  if (!b) {
    // The open's error is kept before the first handle is closed, for the same reason as above.
    uint32_t rc = get_last_error();
    wy_MSCloseClusterResource(a);
    return rc;
  }
  set_last_error(0);
  *outcome = wy_MSCanResourceBeDependent(a, b) ? 1 : 0;
  // A plain "no" leaves the last error at 0, so the result is success with outcome 0; a non-zero
  // error is returned as a failure.
  uint32_t rc = *outcome ? 0 : get_last_error();
  wy_MSCloseClusterResource(a);
  wy_MSCloseClusterResource(b);
  return rc;
}
