// wyqd_config_util.cpp: the configuration families' toolbox over wyut, the
// bound Microsoft cluster API and the hive helpers.
//
// Invariants:
//   1. Every key, enumeration and object handle a routine opens is closed
//      before it returns (the *_open routines hand theirs to the caller).
//   2. An out argument is written only when the routine succeeds.
//   3. A trace never changes a result.
#include "wyqd_config_util.h"

#include <stdlib.h>

#include <new>
#include <vector>

#include "qdgl_exc.h"
#include "wygb.h"
#include "wyqd_cluster_hive.h"
#include "wyqd_ha_command.h"
#include "wyqd_ms_api.h"
#include "wyqd_trace.h"
#include "wyut.h"

using namespace qdwin;

namespace {

// A count of characters, terminator included, and the size of each name buffer in these routines.
// Calls that take a byte size need it multiplied by sizeof(wchar_t): 520 bytes on Windows.
constexpr uint32_t kNameChars = 260;
constexpr uint32_t kAbsentValue = 2;  // ERROR_FILE_NOT_FOUND
constexpr uint32_t kAbsentKey = 3;    // ERROR_PATH_NOT_FOUND
// ERROR_NO_MORE_ITEMS has two uses: it ends the loop in each_subkey, and
// wyqd_config_resource_delete_blocked returns it from its callback to stop that loop early.
constexpr uint32_t kNoMoreItems = 259;
// ERROR_INVALID_DATA, the answer for a network whose Role value is not a REG_DWORD.
constexpr uint32_t kInvalidData = 13;
// The bit of a resource's characteristics which says that deleting it needs every cluster node up.
constexpr uint32_t kDeleteRequiresAllNodes = 0x4;
// Enumerations stop here at the latest (a key never holds this many).
constexpr uint32_t kMaxItems = 1u << 20;

// Below Property lies the recorded configuration (names, roles, membership), below State the
// running state of nodes, groups and resources. Objects are keyed by uuid in both, so a name must
// be mapped before a path can be built.
const wchar_t kProperty[] = L"Tallowmere\\Property";
const wchar_t kNetworks[] = L"Tallowmere\\Property\\Networks";
const wchar_t kNodes[] = L"Tallowmere\\Property\\Nodes";
const wchar_t kStateNodes[] = L"Tallowmere\\State\\Nodes";
const wchar_t kClusterNameResource[] = L"WYClusterName";

// The system's text of a code, for traces.
std::wstring etext(uint32_t rc) { return wyqd_wide(error_message(rc)); }

// An empty side adds no backslash, so the path never gains a leading or trailing one: L"" and L"x"
// give L"x", L"a" and L"x" give L"a\\x".
std::wstring join(const std::wstring& a, const std::wstring& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return a + L"\\" + b;
}

// The texts of a UNI value or of an array value's UNI elements.
std::vector<std::wstring> texts_of(const qdgl_value& list) {
  // A value of any other kind leaves the list empty, and multi_sz_write then treats it just like
  // an empty array.
  std::vector<std::wstring> out;
  if (list.is_value_array()) {
    const qdgl_value_array& a = list.as_value_array();
    for (unsigned i = 0; i < a.get_size(); ++i) out.push_back(wyqd_wide(a[i]));
  } else if (list.is_uni()) {
    out.push_back(wyqd_wide(list));
  }
  return out;
}

// One wyut mapping into a 260-character buffer.
template <class F>
uint32_t map_name(std::wstring* out, F call) {
  // The buffer is zeroed and the size counts characters. The name is copied out only on success,
  // so a failed mapping leaves the caller's text as it was; a null out asks for the code alone.
  wchar_t buffer[kNameChars] = {};
  DWORD size = kNameChars;
  uint32_t rc = call(buffer, &size);
  if (rc == 0 && out) out->assign(buffer);
  return rc;
}

// Writes a list as REG_MULTI_SZ: each text with its terminator, then one more zero to close the
// list. L"ab" and L"c" become a b 0 c 0 0, six characters or 12 bytes on Windows. No text may be
// empty, since wyqd_config_multi_sz_get takes an empty text as the end of the list.
uint32_t multi_sz_write(const std::wstring& path, const std::wstring& name, const qdgl_value& list,
                        bool delete_empty) {
  std::vector<std::wstring> texts = texts_of(list);
  // Only an empty list with delete_empty removes the value. Without delete_empty the value stays
  // and holds nothing but the closing zero.
  if (texts.empty() && delete_empty) return wyqd_config_value_delete(path, name);
  std::vector<wchar_t> data;
  for (const std::wstring& t : texts) data.insert(data.end(), t.c_str(), t.c_str() + t.size() + 1);
  data.push_back(0);
  uint32_t rc = wyqd_cluster_value_set(path.c_str(), name.c_str(), WYQD_CONFIG_KEY_WRITE, REG_MULTI_SZ,
                                       data.data(), static_cast<uint32_t>(data.size() * sizeof(wchar_t)));
  if (rc != 0)
    wyqd_trace("Failed value_set: %ls for %ls rc=%d\n%ls\n", name.c_str(), path.c_str(), rc,
               etext(rc).c_str());
  return rc;
}

// Enumerates the subkeys of path, calling fn(name) until it returns a
// non-zero code; 0 at the end of the enumeration.
// enum_failure: the result of an enumeration failure other than 259 (0:
// the failure's own code).
template <class F>
uint32_t each_subkey(const wchar_t* path, const char* open_trace, uint32_t enum_failure, F fn) {
  // open_trace is a format string that must take the code (%d) and then its text (%ls), in this
  // order. When the key can't be opened, fn is never called.
  HKEY key = nullptr;
  uint32_t rc = wyqd_cluster_key_get(path, WYQD_CONFIG_KEY_ALL_ACCESS, &key);
  if (rc != 0) {
    wyqd_trace(open_trace, rc, etext(rc).c_str());
    return rc;
  }
  // The walk goes by index, so fn must not add or remove subkeys of path: the later ones would
  // shift and be skipped or seen twice.
  for (uint32_t index = 0; index < kMaxItems; ++index) {
    wchar_t name[kNameChars] = {};
    // The enumeration call takes the buffer's capacity through this variable and may change it, so
    // it is set anew on each pass.
    uint32_t chars = kNameChars;
    uint32_t e = wyqd_cluster_subkey_enum(key, index, name, &chars);
    // The normal end: rc is still 0 from the last fn call, or from opening the key when there are
    // no subkeys.
    if (e == kNoMoreItems) break;
    if (e != 0) {
      wyqd_trace("MS ClusterRegEnumKey FAILED rc=%d\n%ls", e, etext(e).c_str());
      // With WYQD_RC_GENERAL_FAILURE as enum_failure, an enumeration error 5 is returned as that
      // code; with 0 it is returned as 5.
      rc = enum_failure ? enum_failure : e;
      break;
    }
    // fn's code becomes the result of the whole walk. A callback may therefore stop early with a
    // code of its own choosing, as long as its caller recognises that code afterwards.
    rc = fn(std::wstring(name));
    if (rc != 0) break;
  }
  // Reached on every way out of the loop. A failed close is only traced, so the result of the walk
  // stands.
  uint32_t c = wyqd_cluster_key_get_free(key);
  if (c != 0)
    wyqd_trace("Failed wyqd_cluster_key_get_free Addr:0x%lX  rc=%d\n%ls\n",
               reinterpret_cast<unsigned long>(key), c, etext(c).c_str());
  return rc;
}

// Opens one MSCS object by name through a function pointer bound at run time. word completes the
// API name in the trace ("Node" gives OpenClusterNode). A null handle means failure, with the code
// in *status; any other handle belongs to the caller, who closes it with the matching close
// routine.
template <class H, class Open>
H open_object(const std::wstring& name, uint32_t* status, Open open, const char* word) {
  *status = 0;
  // The pointer is null when the cluster API is not bound, and calling it would crash.
  if (!open) {
    *status = WYQD_RC_MS_API_NULL;
    return nullptr;
  }
  H h = open(wyqd_ms_cluster, name.c_str());
  if (!h) {
    *status = get_last_error();
    wyqd_trace("MS OpenCluster%s %ls FAILED rc=%d\n%ls", word, name.c_str(), *status,
               etext(*status).c_str());
  }
  return h;
}

// Counterpart of open_object. The MSCS close calls return a BOOL, so non-zero is success here, and
// the code of a failure has to come from the last error.
template <class H, class Close>
uint32_t close_object(H h, Close close, const char* word) {
  if (!close) return WYQD_RC_MS_API_NULL;
  if (close(h)) return 0;
  // Taken before the trace, whose own system calls could overwrite the last error.
  uint32_t rc = get_last_error();
  wyqd_trace("MS CloseCluster%s FAILED rc=%d\n%ls", word, rc, etext(rc).c_str());
  return rc;
}

// The group name of a resource in MSCS.
uint32_t resource_group_name(HRESOURCE resource, std::wstring* group) {
  // MSCS gives a resource's group name only as a by-product of the state query. The node name is
  // not wanted, hence the two nulls, and the state itself serves only to tell failure
  // (ClusterResourceStateUnknown) from success.
  if (!wy_MSGetClusterResourceState) return WYQD_RC_MS_API_NULL;
  wchar_t name[kNameChars] = {};
  DWORD chars = kNameChars;
  if (wy_MSGetClusterResourceState(resource, nullptr, nullptr, name, &chars) == ClusterResourceStateUnknown) {
    uint32_t rc = get_last_error();
    wyqd_trace("MS GetClusterResourceState FAILED rc=%d\n%ls", rc, etext(rc).c_str());
    return rc;
  }
  group->assign(name);
  return 0;
}

// One REG_DWORD or REG_SZ read with its type checked.
uint32_t typed_get(const std::wstring& path, const std::wstring& name, uint32_t want, void* data,
                   uint32_t* size) {
  // size is in bytes: the capacity of data going in. The type is known only after the read, so
  // data may already be filled when a wrong type turns the result into WYQD_RC_GENERAL_FAILURE;
  // callers must go by the code, not by the buffer.
  uint32_t type = 0;
  uint32_t rc = wyqd_cluster_value_get(path.c_str(), WYQD_CONFIG_KEY_READ, name.c_str(), &type, data, size);
  if (rc == 0 && type != want) rc = WYQD_RC_GENERAL_FAILURE;
  if (rc != 0)
    wyqd_trace("Failed get value at %ls at %ls RetType=%d rc=%d(0x%x)\n%ls\n", path.c_str(), name.c_str(),
               type, rc, rc, etext(rc).c_str());
  return rc;
}

}  // namespace

// Identifier mapping.

uint32_t wyqd_config_uuid_to_name(const std::wstring& uuid, int kind, std::wstring* name) {
  uint32_t rc = map_name(name, [&](wchar_t* b, DWORD* s) {
    return wyut_uuid_to_name(wyqd_ms_cluster, uuid.c_str(), static_cast<_WYUT_CLUSTER_OBJECT>(kind), b, s,
                             WYUT_UUID_WYQD);
  });
  if (rc != 0) wyqd_trace("Failed wyut_uuid_to_name:%ls rc=%d\n%ls\n", uuid.c_str(), rc, etext(rc).c_str());
  return rc;
}

uint32_t wyqd_config_name_to_uuid(const std::wstring& name, int kind, std::wstring* uuid) {
  uint32_t rc = map_name(uuid, [&](wchar_t* b, DWORD* s) {
    return wyut_name_to_uuid(wyqd_ms_cluster, name.c_str(), static_cast<_WYUT_CLUSTER_OBJECT>(kind), b, s,
                             WYUT_UUID_WYQD);
  });
  if (rc != 0)
    wyqd_trace("Failed wyut_name_to_uuid:%ls Path rc=%d\n%ls\n", name.c_str(), rc, etext(rc).c_str());
  return rc;
}

uint32_t wyqd_config_node_uuid_to_name(const std::wstring& uuid, std::wstring* name) {
  return wyqd_config_uuid_to_name(uuid, WYUT_CLUSTER_NODE, name);
}
uint32_t wyqd_config_group_uuid_to_name(const std::wstring& uuid, std::wstring* name) {
  return wyqd_config_uuid_to_name(uuid, WYUT_CLUSTER_GROUP, name);
}
uint32_t wyqd_config_resource_uuid_to_name(const std::wstring& uuid, std::wstring* name) {
  return wyqd_config_uuid_to_name(uuid, WYUT_CLUSTER_RESOURCE, name);
}
uint32_t wyqd_config_network_uuid_to_name(const std::wstring& uuid, std::wstring* name) {
  return wyqd_config_uuid_to_name(uuid, WYUT_CLUSTER_NETWORK, name);
}
uint32_t wyqd_config_group_name_to_uuid(const std::wstring& name, std::wstring* uuid) {
  return wyqd_config_name_to_uuid(name, WYUT_CLUSTER_GROUP, uuid);
}

// Turns an id given by MSCS itself into the uuid under which the product subtree keys the
// resource.
uint32_t wyqd_config_resource_mscs_to_uuid(const std::wstring& mscs_id, std::wstring* uuid) {
  uint32_t rc = map_name(uuid, [&](wchar_t* b, DWORD* s) {
    return wyut_mscs_to_wyqd_uuid(wyqd_ms_cluster, WYUT_CLUSTER_RESOURCE, mscs_id.c_str(), b, s);
  });
  if (rc != 0)
    wyqd_trace("Failed wyut_mscs_to_wyqd_uuid:%ls Path rc=%d\n%ls\n", mscs_id.c_str(), rc, etext(rc).c_str());
  return rc;
}

// Goes uuid to MSCS name, to an open handle, to the group's name, and back to the group's uuid.
// The answer comes from MSCS as it stands now, not from the membership lists in the subtree, so it
// needs a working cluster API.
uint32_t wyqd_config_resource_group_uuid(const std::wstring& resource_uuid, std::wstring* group_uuid) {
  uint32_t rc = 0;
  HRESOURCE r = wyqd_config_ms_resource_open_uuid(resource_uuid, &rc);
  if (!r) return rc;
  std::wstring group;
  rc = resource_group_name(r, &group);
  if (rc == 0) rc = wyqd_config_group_name_to_uuid(group, group_uuid);
  // Closed whether or not the lookups worked; the close's own code is dropped in favour of theirs.
  wyqd_config_ms_resource_close(r);
  return rc;
}

// MSCS handles.

HNODE wyqd_config_ms_node_open(const std::wstring& name, uint32_t* status) {
  return open_object<HNODE>(name, status, wy_MSOpenClusterNode, "Node");
}
HGROUP wyqd_config_ms_group_open(const std::wstring& name, uint32_t* status) {
  return open_object<HGROUP>(name, status, wy_MSOpenClusterGroup, "Group");
}
HRESOURCE wyqd_config_ms_resource_open(const std::wstring& name, uint32_t* status) {
  return open_object<HRESOURCE>(name, status, wy_MSOpenClusterResource, "Resource");
}
HNETWORK wyqd_config_ms_network_open(const std::wstring& name, uint32_t* status) {
  return open_object<HNETWORK>(name, status, wy_MSOpenClusterNetwork, "Network");
}

namespace {
// MSCS opens objects by name while the product refers to them by uuid, so the name is looked up
// first. *status carries the code of whichever step failed, and the caller need only test the
// handle for null.
template <class H, class Open>
H open_by_uuid(const std::wstring& uuid, int kind, uint32_t* status, Open open) {
  std::wstring name;
  *status = wyqd_config_uuid_to_name(uuid, kind, &name);
  if (*status != 0) return nullptr;
  return open(name, status);
}
}  // namespace

HNODE wyqd_config_ms_node_open_uuid(const std::wstring& uuid, uint32_t* status) {
  return open_by_uuid<HNODE>(uuid, WYUT_CLUSTER_NODE, status, wyqd_config_ms_node_open);
}
HGROUP wyqd_config_ms_group_open_uuid(const std::wstring& uuid, uint32_t* status) {
  return open_by_uuid<HGROUP>(uuid, WYUT_CLUSTER_GROUP, status, wyqd_config_ms_group_open);
}
HRESOURCE wyqd_config_ms_resource_open_uuid(const std::wstring& uuid, uint32_t* status) {
  return open_by_uuid<HRESOURCE>(uuid, WYUT_CLUSTER_RESOURCE, status, wyqd_config_ms_resource_open);
}
HNETWORK wyqd_config_ms_network_open_uuid(const std::wstring& uuid, uint32_t* status) {
  return open_by_uuid<HNETWORK>(uuid, WYUT_CLUSTER_NETWORK, status, wyqd_config_ms_network_open);
}

uint32_t wyqd_config_ms_node_close(HNODE node) { return close_object(node, wy_MSCloseClusterNode, "Node"); }
uint32_t wyqd_config_ms_group_close(HGROUP group) {
  return close_object(group, wy_MSCloseClusterGroup, "Group");
}
uint32_t wyqd_config_ms_resource_close(HRESOURCE resource) {
  return close_object(resource, wy_MSCloseClusterResource, "Resource");
}
uint32_t wyqd_config_ms_network_close(HNETWORK network) {
  return close_object(network, wy_MSCloseClusterNetwork, "Network");
}

// Unlike the close calls, the MSCS delete calls return the code itself, so the last error plays no
// part. The handle stays open and the caller still has to close it.
uint32_t wyqd_config_ms_group_delete(HGROUP group) {
  if (!wy_MSDeleteClusterGroup) return WYQD_RC_MS_API_NULL;
  uint32_t rc = wy_MSDeleteClusterGroup(group);
  if (rc != 0) wyqd_trace("MS DeleteClusterGroup FAILED rc=%d\n%ls", rc, etext(rc).c_str());
  return rc;
}

uint32_t wyqd_config_ms_resource_delete(HRESOURCE resource) {
  if (!wy_MSDeleteClusterResource) return WYQD_RC_MS_API_NULL;
  uint32_t rc = wy_MSDeleteClusterResource(resource);
  if (rc != 0) wyqd_trace("MS DeleteClusterResource FAILED rc=%d\n%ls", rc, etext(rc).c_str());
  return rc;
}

// Gives the group's name, not its uuid; wyqd_config_resource_group_uuid maps it further.
uint32_t wyqd_config_ms_resource_group_name(HRESOURCE resource, std::wstring* group) {
  return resource_group_name(resource, group);
}

uint32_t wyqd_config_ms_possible_owner_count(HRESOURCE resource, uint32_t* count) {
  // All three are checked before the enumeration is opened, so that one is never opened which
  // could not be walked or closed.
  if (!wy_MSClusterResourceOpenEnum || !wy_MSClusterResourceEnum || !wy_MSClusterResourceCloseEnum)
    return WYQD_RC_MS_API_NULL;
  HRESENUM e = wy_MSClusterResourceOpenEnum(resource, CLUSTER_RESOURCE_ENUM_NODES);
  if (!e) {
    uint32_t rc = get_last_error();
    wyqd_trace("MS ClusterResourceOpenEnum FAILED rc=%d\n%ls", rc, etext(rc).c_str());
    return rc;
  }
  uint32_t n = 0;
  // MSCS is asked for the entries one by one; each name is read and dropped, since only their
  // number matters.
  for (DWORD index = 0; index < kMaxItems; ++index) {
    wchar_t name[kNameChars] = {};
    DWORD chars = kNameChars, type = 0;
    if (wy_MSClusterResourceEnum(e, index, &type, name, &chars) != 0) break;
    ++n;
  }
  uint32_t c = wy_MSClusterResourceCloseEnum(e);
  if (c != 0) wyqd_trace("FAILED ClusterResourceCloseEnum rc=%d\n%ls\n", c, etext(c).c_str());
  *count = n;
  return 0;
}

// Typed values and keys.

uint32_t wyqd_config_multi_sz_get(const std::wstring& path, const std::wstring& name, qdgl_value_array* array) {
  // Reads in two steps: the first call has no buffer and learns only the type and the byte size,
  // the second fetches the data.
  uint32_t type = 0, size = 0;
  uint32_t rc = wyqd_cluster_value_get(path.c_str(), WYQD_CONFIG_KEY_READ, name.c_str(), &type, nullptr, &size);
  // An absent value or key counts as an empty list: the result is 0 and *array is left untouched.
  // Callers therefore pass a fresh array, as change_members does.
  if (rc == kAbsentValue || rc == kAbsentKey) return 0;
  if (rc != 0 || type != REG_MULTI_SZ) {
    uint32_t r = rc != 0 ? rc : WYQD_RC_GENERAL_FAILURE;
    wyqd_trace("FAILED value_get(for Size) %ls at %ls RetType=%d rc=%d\n%ls", name.c_str(), path.c_str(), type,
               r, etext(r).c_str());
    return r;
  }
  // One character more than the stored size. It is zeroed and kept out of the capacity given to
  // the second call, so the data is always followed by a terminator.
  const size_t chars = size / sizeof(wchar_t) + 1;
  std::vector<wchar_t> buffer;
  try {
    buffer.assign(chars, 0);
  } catch (const std::bad_alloc&) {
    // The size comes from the stored value and may be large, so a failed allocation is reported as
    // the program's own exception instead of std::bad_alloc.
    throw exc_not_enough_memory_t(__FILE__, __LINE__, "multi-string read buffer");
  }
  uint32_t got = static_cast<uint32_t>((chars - 1) * sizeof(wchar_t));
  rc = wyqd_cluster_value_get(path.c_str(), WYQD_CONFIG_KEY_READ, name.c_str(), &type, buffer.data(), &got);
  if (rc != 0 || type != REG_MULTI_SZ) {
    uint32_t r = rc != 0 ? rc : WYQD_RC_GENERAL_FAILURE;
    wyqd_trace("FAILED value_get %ls at %ls RetType=%d rc=%d\n%ls", name.c_str(), path.c_str(), type, r,
               etext(r).c_str());
    return r;
  }
  // Each terminated text is one element; an empty text (or the end of the
  // data) ends the list.
  qdgl_value_array out;
  // got now holds the bytes really read. For a 0 b 0 0 (10 bytes on Windows) n is 5: the first
  // text starts at 0, the second at 2, and the zero at 4 ends the loop with two elements.
  const size_t n = got / sizeof(wchar_t);
  size_t i = 0;
  while (i < n && buffer[i] != 0) {
    size_t j = i;
    while (j < n && buffer[j] != 0) ++j;
    out += wyqd_uni_value(std::wstring(buffer.data() + i, j - i));
    i = j + 1;
  }
  *array = out;
  return 0;
}

// An empty list deletes the value. A reader can't tell the difference, because
// wyqd_config_multi_sz_get answers 0 for an absent value too.
uint32_t wyqd_config_multi_sz_set(const std::wstring& path, const std::wstring& name, const qdgl_value& list) {
  return multi_sz_write(path, name, list, true);
}

// Keeps the value in place even for an empty list, for values that must exist.
uint32_t wyqd_config_multi_sz_put(const std::wstring& path, const std::wstring& name, const qdgl_value& list) {
  return multi_sz_write(path, name, list, false);
}

uint32_t wyqd_config_sz_set(const std::wstring& path, const std::wstring& name, const std::wstring& text) {
  // The size is in bytes and includes the terminator: L"abc" is written as 8 bytes on Windows.
  uint32_t rc = wyqd_cluster_value_set(path.c_str(), name.c_str(), WYQD_CONFIG_KEY_WRITE, REG_SZ, text.c_str(),
                                       static_cast<uint32_t>((text.size() + 1) * sizeof(wchar_t)));
  if (rc != 0)
    wyqd_trace("Failed setting value at %ls at %ls Value:%ls rc=%d(0x%X)\n%ls\n", path.c_str(), name.c_str(),
               text.c_str(), rc, rc, etext(rc).c_str());
  return rc;
}

uint32_t wyqd_config_dword_set(const std::wstring& path, const std::wstring& name, uint32_t value) {
  uint32_t rc = wyqd_cluster_value_set(path.c_str(), name.c_str(), WYQD_CONFIG_KEY_WRITE, REG_DWORD, &value, 4);
  if (rc != 0)
    wyqd_trace("Failed setting value at %ls at %ls Value:%d rc=%d(0x%x)\n%ls\n", path.c_str(), name.c_str(),
               value, rc, rc, etext(rc).c_str());
  return rc;
}

uint32_t wyqd_config_dword_get(const std::wstring& path, const std::wstring& name, uint32_t* value) {
  // Read into a local first, so *value keeps its old content on a failure or a wrong type.
  uint32_t v = 0, size = 4;
  uint32_t rc = typed_get(path, name, REG_DWORD, &v, &size);
  if (rc == 0) *value = v;
  return rc;
}

// size is in bytes, not characters. A caller that needs a terminated text zeroes the buffer and
// passes one character less than it holds, as wyqd_config_group_node_get does.
uint32_t wyqd_config_sz_get(const std::wstring& path, const std::wstring& name, wchar_t* buffer, uint32_t* size) {
  if (!buffer || !size) return WYQD_RC_INVALID_PARAMETER;
  return typed_get(path, name, REG_SZ, buffer, size);
}

uint32_t wyqd_config_key_create(const std::wstring& parent, const std::wstring& subkey) {
  wchar_t* made = nullptr;
  uint32_t rc = wyqd_cluster_key_create(parent.c_str(), WYQD_CONFIG_KEY_WRITE, subkey.c_str(), 0,
                                        WYQD_CONFIG_KEY_ALL_ACCESS, nullptr, &made, nullptr);
  if (rc != 0) {
    wyqd_trace("Failed create Key at %ls with %ls rc=%d\n%ls\n", parent.c_str(), subkey.c_str(), rc,
               etext(rc).c_str());
    return rc;
  }
  // The memory was handed out by the key creation and has to be given back here. The key exists by
  // now, so a failed release is traced and the result stays 0.
  uint32_t f = wyqd_cluster_value_free(made);
  if (f != 0)
    wyqd_trace("Failed freeing create %ls with %ls memory 0x%lX rc=%d\n%ls\n", parent.c_str(), subkey.c_str(),
               reinterpret_cast<unsigned long>(made), f, etext(f).c_str());
  return rc;
}

// A key that is already gone counts as deleted, so repeating a deletion succeeds. Only code 2 is
// forgiven; code 3 is still a failure.
uint32_t wyqd_config_key_delete(const std::wstring& parent, const std::wstring& subkey) {
  uint32_t rc = wyqd_cluster_key_delete(parent.c_str(), subkey.c_str(), WYQD_CONFIG_KEY_ALL_ACCESS);
  if (rc == kAbsentValue) return 0;
  if (rc != 0)
    wyqd_trace("Failed key_delete at %ls with %ls rc = %d\n%ls\n", parent.c_str(), subkey.c_str(), rc,
               etext(rc).c_str());
  return rc;
}

// Same rule for an absent key as in wyqd_config_key_delete, but subkeys go with it.
uint32_t wyqd_config_key_delete_tree(const std::wstring& parent, const std::wstring& subkey) {
  uint32_t rc = wyqd_cluster_key_delete_tree(parent.c_str(), subkey.c_str());
  if (rc == kAbsentValue) return 0;
  if (rc != 0)
    wyqd_trace("Failed subtree_delete at %ls with %ls rc = %d\n%ls\n", parent.c_str(), subkey.c_str(), rc,
               etext(rc).c_str());
  return rc;
}

uint32_t wyqd_config_value_delete(const std::wstring& path, const std::wstring& name) {
  HKEY key = nullptr;
  uint32_t rc = wyqd_cluster_key_get(path.c_str(), WYQD_CONFIG_KEY_ALL_ACCESS, &key);
  if (rc != 0) {
    wyqd_trace("Failed key_get at %ls rc = %d\n%ls\n", path.c_str(), rc, etext(rc).c_str());
    return rc;
  }
  rc = wy_MSClusterRegDeleteValue ? wy_MSClusterRegDeleteValue(key, name.c_str()) : WYQD_RC_MS_API_NULL;
  if (rc != 0)
    wyqd_trace("Failed Delete Key at %ls with %ls rc = %d\n%ls\n", path.c_str(), name.c_str(), rc,
               etext(rc).c_str());
  // Turned into success only after the trace, so deleting an absent value leaves a trace line yet
  // returns 0. This is what lets wyqd_config_multi_sz_set store an empty list where no value was.
  if (rc == kAbsentValue) rc = 0;
  uint32_t c = wyqd_cluster_key_get_free(key);
  if (c != 0)
    wyqd_trace("Failed wyqd_cluster_key_get_free Addr:0x%lX  rc=%d\n%ls\n", reinterpret_cast<unsigned long>(key),
               c, etext(c).c_str());
  return rc;
}

// The arguments change places: destination comes first here, source first in the helper below.
uint32_t wyqd_config_key_copy(const std::wstring& destination, const std::wstring& source) {
  return wyqd_cluster_key_copy(source.c_str(), destination.c_str());
}

// Membership.

namespace {

// A group's members are recorded twice, as one subkey per resource under List\\GroupResources and
// as the Contains list of the group's properties; both must change together. The subkeys go first,
// and a failure returns at once, with the uuids before it already changed and Contains not yet
// touched.
uint32_t change_members(const qdgl_value& resources, const std::wstring& group, bool add) {
  const std::wstring list_key = L"Tallowmere\\List\\GroupResources\\" + group;
  for (const std::wstring& uuid : texts_of(resources)) {
    uint32_t rc = add ? wyqd_config_key_create(list_key, uuid) : wyqd_config_key_delete(list_key, uuid);
    if (rc != 0) {
      wyqd_trace("Failed in the for loop rc=%d\n", rc);
      return rc;
    }
  }
  const std::wstring group_key = L"Tallowmere\\Property\\Groups\\" + group;
  // Starts empty, so a group without a Contains value gets its first members through the same
  // path.
  qdgl_value_array contains;
  uint32_t rc = wyqd_config_multi_sz_get(group_key, L"Contains", &contains);
  if (rc != 0) {
    wyqd_trace("Failed adding %ls field with Group Path:%ls rc=%d\n%ls\n", L"Contains", group_key.c_str(), rc,
               etext(rc).c_str());
    return rc;
  }
  if (add)
    contains += resources;
  else
    contains -= resources;
  // Taking the last member out leaves an empty list, which deletes Contains. Adding to the group
  // later writes it again.
  return wyqd_config_multi_sz_set(group_key, L"Contains", qdgl_value(contains));
}

}  // namespace

uint32_t wyqd_config_group_add_resources(const qdgl_value& resources, const std::wstring& group) {
  return change_members(resources, group, true);
}

uint32_t wyqd_config_group_remove_resources(const qdgl_value& resources, const std::wstring& group) {
  return change_members(resources, group, false);
}

// Product-subtree questions.

uint32_t wyqd_config_cluster_name_get(std::wstring* name) {
  wchar_t buffer[kNameChars] = {};
  // In bytes and one character short of the buffer (518 of 520 on Windows), so the zeroed last
  // character always ends the text.
  uint32_t type = 0, size = sizeof(buffer) - sizeof(wchar_t);
  uint32_t rc = wyqd_cluster_value_get(kProperty, WYQD_CONFIG_KEY_READ, L"ClusterName", &type, buffer, &size);
  if (rc == 0 && type != REG_SZ) rc = WYQD_RC_GENERAL_FAILURE;
  if (rc != 0) {
    wyqd_trace("Failed wyqd_cluster_value_get:%ls at %ls RetType:%d rc=%d\n%ls\n", L"ClusterName", kProperty, type,
               rc, etext(rc).c_str());
    return rc;
  }
  name->assign(buffer);
  return 0;
}

uint32_t wyqd_config_cluster_name_resource_set_name(const std::wstring& name) {
  std::wstring uuid;
  // The resource is found by its fixed name, because its subtree key is its uuid; if the lookup
  // fails, nothing is written.
  uint32_t rc = wyqd_config_name_to_uuid(kClusterNameResource, WYUT_CLUSTER_RESOURCE, &uuid);
  if (rc != 0) return rc;
  return wyqd_config_sz_set(L"Tallowmere\\Property\\Resources\\" + uuid + L"\\Parameters", L"Name", name);
}

uint32_t wyqd_config_cluster_name_resource_online(int* online) {
  *online = 1;
  std::wstring uuid;
  uint32_t rc = wyqd_config_name_to_uuid(kClusterNameResource, WYUT_CLUSTER_RESOURCE, &uuid);
  uint32_t state = 0;
  if (rc == 0) rc = wyqd_config_resource_state_get(uuid, &state);
  // State 2 is online for a resource. Groups count differently: for them online is 0, see
  // wyqd_config_group_is_online.
  if (rc == 0) *online = state == 2 ? 1 : 0;
  return rc;
}

namespace {
uint32_t group_state_is(const std::wstring& group, uint32_t want, int* out) {
  *out = 1;
  uint32_t state = 0;
  uint32_t rc = wyqd_config_dword_get(L"Tallowmere\\State\\Groups\\" + group, L"State", &state);
  // Groups have further states than 0 (online) and 1 (offline), such as partly online. Those
  // answer 0 to both questions, so "not online" must not be read as "offline".
  if (rc == 0) *out = state == want ? 1 : 0;
  return rc;
}
}  // namespace

uint32_t wyqd_config_group_is_online(std::wstring group, int* online) { return group_state_is(group, 0, online); }

uint32_t wyqd_config_group_is_offline(std::wstring group, int* offline) {
  return group_state_is(group, 1, offline);
}

// Reads the state recorded in the subtree, without asking MSCS. The numbers are those of MSCS
// resources: 2 online, 3 offline, 4 failed, 129 online pending.
uint32_t wyqd_config_resource_state_get(std::wstring resource, uint32_t* state) {
  return wyqd_config_dword_get(L"Tallowmere\\State\\Resources\\" + resource, L"State", state);
}

uint32_t wyqd_config_group_node_get(std::wstring group, std::wstring* node) {
  wchar_t buffer[kNameChars] = {};
  uint32_t size = sizeof(buffer) - sizeof(wchar_t);
  uint32_t rc = wyqd_config_sz_get(L"Tallowmere\\State\\Groups\\" + group, L"Node", buffer, &size);
  if (rc == 0) node->assign(buffer);
  return rc;
}

// A resource runs where its group runs, so the group is looked up in MSCS and its node is then
// read from the subtree's recorded state.
uint32_t wyqd_config_resource_node_get(std::wstring resource, std::wstring* node) {
  std::wstring group;
  uint32_t rc = wyqd_config_resource_group_uuid(resource, &group);
  if (rc != 0) return rc;
  return wyqd_config_group_node_get(group, node);
}

uint32_t wyqd_config_internal_networks(qdgl_value_array* networks) {
  qdgl_value_array found;
  uint32_t rc = each_subkey(kNetworks, "MS CloseClusterNetwork FAILED rc=%d\n%ls", WYQD_RC_GENERAL_FAILURE, [&](const std::wstring& sub) {
    const std::wstring path = join(kNetworks, sub);
    uint32_t role = 0, type = 0, size = 4;
    uint32_t r = wyqd_cluster_value_get(path.c_str(), WYQD_CONFIG_KEY_ALL_ACCESS, L"Role", &type, &role, &size);
    // A Role of another type is not interpreted. As with a failed read, the code ends the walk, so
    // one bad network fails the whole question.
    if (r == 0 && type != REG_DWORD) r = kInvalidData;
    if (r != 0) {
      wyqd_trace("Failed value_get:%ls Path for %ls RetType=%d rc=%d\n%ls\n", path.c_str(), L"Role", type, r,
                 etext(r).c_str());
      return r;
    }
    // MSCS network roles: 1 is internal use only, 3 internal and client use. Roles 0 (not used by
    // the cluster) and 2 (clients only) are passed over.
    if (role == 1 || role == 3) found += wyqd_uni_value(sub);
    return 0u;
  });
  *networks += qdgl_value(found);
  return rc;
}

uint32_t wyqd_config_node_list(qdgl_value_array* nodes) {
  qdgl_value_array found;
  uint32_t rc = each_subkey(kNodes, "MS CloseClusterNode FAILED rc=%d\n%ls", WYQD_RC_GENERAL_FAILURE, [&](const std::wstring& sub) {
    // The subkey names are the list itself; no value is read, so nodes that are down are listed
    // too.
    found += wyqd_uni_value(sub);
    return 0u;
  });
  *nodes += qdgl_value(found);
  return rc;
}

uint32_t wyqd_config_resource_delete_blocked(std::wstring resource, int* blocked) {
  *blocked = 0;
  uint32_t rc = 0;
  // Deletion can be blocked only for a resource whose characteristics demand all nodes. MSCS is
  // asked for these first, and the recorded node states are walked only if the bit is set.
  HRESOURCE r = wyqd_config_ms_resource_open_uuid(resource, &rc);
  if (!r) return rc;
  if (!wy_MSClusterResourceControl) {
    // The handle is already open at this point, so this early return has to close it itself.
    wyqd_config_ms_resource_close(r);
    return WYQD_RC_MS_API_NULL;
  }
  DWORD characteristics = 0, bytes = 0;
  rc = wy_MSClusterResourceControl(r, nullptr, CLUSCTL_RESOURCE_GET_CHARACTERISTICS, nullptr, 0, &characteristics,
                                   4, &bytes);
  // Only the one bit counts: characteristics of 0x5 lead to the node check, 0x1 do not and leave
  // the resource unblocked.
  if (rc == 0 && (characteristics & kDeleteRequiresAllNodes)) {
    rc = each_subkey(kStateNodes, "Failed key_get at Tallowmere\\State\\Nodes rc = %d\n%ls\n", 0,
                     [&](const std::wstring& node) {
                       uint32_t state = 0, type = 0, size = 4;
                       uint32_t v = wyqd_cluster_value_get(join(kStateNodes, node).c_str(), WYQD_CONFIG_KEY_ALL_ACCESS,
                                                           L"State", &type, &state, &size);
                       if (v != 0) return v;
                       // State 0 is a node that is up; whatever else is recorded, a paused node
                       // included, blocks the deletion.
                       if (state != 0) {
                         *blocked = 1;
                         return kNoMoreItems;  // stops the enumeration
                       }
                       return 0u;
                     });
    // Undoes the callback's stop code. With node states 0, 1, 0 the walk ends at the second node
    // with 259, which becomes 0 here, and the third is never read.
    if (rc == kNoMoreItems) rc = 0;
  }
  wyqd_config_ms_resource_close(r);
  return rc;
}

uint32_t wyqd_config_int_to_text(int value, std::wstring* text) {
  *text = std::to_wstring(value);
  // The conversion has no failure code of its own; returning 0 lets callers chain it like the
  // other routines.
  return 0;
}
