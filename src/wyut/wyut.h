// wyut: the cluster utility library.  It maps between a cluster object's
// name, its identifier in the Microsoft cluster (the object's key name below
// Resources, Groups, Networks, NetworkInterfaces or Nodes of the cluster
// hive) and its identifier in the product subtree (the key below
// Tallowmere\Property\<the same folder> whose Name is the object's), and it
// builds and reads the Microsoft cluster's property lists.
//
// It reads the hive through the Microsoft cluster library, bound by name
// ("msclusapi.dll") at the first call that needs it: every cluster handle
// and key its callers pass is that library's.
//
// Text is wide (wchar_t); sizes of names count characters with the
// terminator.  Results are Windows error numbers (0 success); 234 tells a
// buffer too small, *size then holds the size needed.  Any thread may call.
//
// Property lists are in the layout qdwin/cluster.h describes: a DWORD
// count, then per property a name entry, a value entry and an end mark,
// each entry's data padded to 4 bytes.  A list is built in a record of four
// words the caller zeroes first: the buffer, the room wyut allocated, the
// list's length in bytes and the number of properties.  An append that fails
// (no memory, a null or too long name or text) leaves the record and the
// list as they were, so that a list passed on after failed appends is still
// a whole list; the failure is traced.
#pragma once

#include "qdwin/cluster.h"

enum _WYUT_CLUSTER_OBJECT : uint32_t {
  WYUT_CLUSTER_RESOURCE = 1,
  WYUT_CLUSTER_GROUP = 2,
  WYUT_CLUSTER_NETWORK = 3,
  WYUT_CLUSTER_NETINTERFACE = 4,
  WYUT_CLUSTER_NODE = 5,
};
enum _WYUT_UUID_TYPE : uint32_t {
  WYUT_UUID_MSCS = 0,  // the Microsoft cluster's key name
  WYUT_UUID_WYQD = 1,  // the product subtree's key name
};

// Longest name or text an append takes, in characters.
constexpr uint32_t kWyutMaxText = 32767;

extern "C" {

// The identifier of the object of that kind and name (without case) in the
// cluster the handle opened: 0; 234 with *size; 5007/5013/5045/5047/5042
// (the kind's not-found error) when no object has that name; 87 for a bad
// kind or type; a library or registry error.
qdwin::DWORD wyut_name_to_uuid(qdwin::HCLUSTER cluster, qdwin::LPCWSTR name,
                               _WYUT_CLUSTER_OBJECT kind, qdwin::LPWSTR uuid,
                               qdwin::LPDWORD size, _WYUT_UUID_TYPE type);
// The name of the object of that identifier: as above.
qdwin::DWORD wyut_uuid_to_name(qdwin::HCLUSTER cluster, qdwin::LPCWSTR uuid,
                               _WYUT_CLUSTER_OBJECT kind, qdwin::LPWSTR name,
                               qdwin::LPDWORD size, _WYUT_UUID_TYPE type);
// The same, below a cluster root key (the library's GetClusterKey key).
qdwin::DWORD wyut_name_to_uuid_hkey(qdwin::HKEY root, qdwin::LPCWSTR name,
                                    _WYUT_CLUSTER_OBJECT kind, qdwin::LPWSTR uuid,
                                    qdwin::LPDWORD size, _WYUT_UUID_TYPE type);
qdwin::DWORD wyut_uuid_to_name_hkey(qdwin::HKEY root, qdwin::LPCWSTR uuid,
                                    _WYUT_CLUSTER_OBJECT kind, qdwin::LPWSTR name,
                                    qdwin::LPDWORD size, _WYUT_UUID_TYPE type);

// The product subtree's key path of an object of that kind and product
// identifier, relative to the cluster root ("Tallowmere\Property\Groups\<id>"),
// for the cluster the handle opened (the path's form is the same for every
// cluster; callers open it to learn whether the object exists).
qdwin::DWORD wyut_uuid_to_property_key(qdwin::HCLUSTER cluster, qdwin::LPCWSTR uuid,
                                       _WYUT_CLUSTER_OBJECT kind, qdwin::LPWSTR path,
                                       qdwin::LPDWORD size);
// The product identifier of the object whose Microsoft identifier is given,
// and back: through the object's name.
qdwin::DWORD wyut_mscs_to_wyqd_uuid(qdwin::HCLUSTER cluster, _WYUT_CLUSTER_OBJECT kind,
                                    qdwin::LPCWSTR mscs_uuid, qdwin::LPWSTR wyqd_uuid,
                                    qdwin::LPDWORD size);
qdwin::DWORD wyut_wyqd_to_mscs_uuid(qdwin::HCLUSTER cluster, _WYUT_CLUSTER_OBJECT kind,
                                    qdwin::LPCWSTR wyqd_uuid, qdwin::LPWSTR mscs_uuid,
                                    qdwin::LPDWORD size);

// Appends one text (CLUSPROP_SYNTAX_LIST_VALUE_SZ) or one number
// (CLUSPROP_SYNTAX_LIST_VALUE_DWORD) property to the list of the record
// (*buffer, *room, *length, *count): 0; 87 a null or too long name or text,
// or a record that is not one of wyut's; 8 no memory.  On failure the
// record is unchanged.
qdwin::DWORD wyut_proplist_sz(void** buffer, qdwin::DWORD* room, qdwin::DWORD* length,
                              qdwin::DWORD* count, qdwin::LPCWSTR name, qdwin::LPCWSTR text);
qdwin::DWORD wyut_proplist_dw(void** buffer, qdwin::DWORD* room, qdwin::DWORD* length,
                              qdwin::DWORD* count, qdwin::LPCWSTR name, qdwin::DWORD value);
// Frees a list's buffer; null is allowed.
void wyut_proplist_free(void* buffer);

// The value entry (a CLUSPROP_VALUE, its data behind it) of the property of
// that name (exact case) in a list of length bytes, *found 1; or null,
// *found 0 and the last error 259 when there is none, 13 when the list is
// not well formed within its length, 87 for a null argument.
void* wyut_proplist_search(const void* list, qdwin::DWORD length, qdwin::LPCWSTR name,
                           qdwin::DWORD* found);
// The property at *position (null: the first) and the position advanced:
// its value's registry type (1 REG_SZ, 2 REG_EXPAND_SZ, 7 REG_MULTI_SZ,
// 4 REG_DWORD, 3 REG_BINARY), its name (characters with the terminator)
// and its value's bytes.  0; 259 after the last; 234 with both sizes when
// a buffer is too small (the position stays); 13 as above.
qdwin::DWORD wyut_proplist_get(const void* list, qdwin::DWORD length, const void** position,
                               qdwin::LPDWORD type, qdwin::LPWSTR name, qdwin::LPDWORD name_chars,
                               void* value, qdwin::LPDWORD value_bytes);
// Overwrites, in place, the number of the DWORD value entry that
// wyut_proplist_search found: 0; 87 when it is not a number.
qdwin::DWORD wyut_proplist_replace_dw(void* value, qdwin::DWORD v);

}  // extern "C"
