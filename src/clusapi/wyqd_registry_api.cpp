// wyqd_registry_api.cpp: the exported registry calls: the ClusterReg calls,
// the keys of the cluster and of its objects, and GetWYClusterKey.
//
// On the service path a key is a handle record of the cluster's record
// holding a path below the cluster registry's root (id) and the access it
// was opened with; every call but the close is one request over the
// record's connection (reads answered by the receiving cluster service,
// the five changes voted on every node).  Microsoft keys are never stored
// and go to the Microsoft library in every call.
#include <stdlib.h>
#include <string.h>

#include <cwchar>
#include <string>
#include <vector>

#include "qdgl_value.h"
#include "qdwin/errors.h"
#include "qdwin/security.h"
#include "wyqd_api_request.h"
#include "wyqd_clusapi.h"
#include "wyqd_ha_command.h"
#include "wyqd_ms_api.h"
#include "wyqd_registry_family.h"
#include "wyqd_registry_requests.h"
#include "wyqd_trace.h"

using namespace qdwin;

namespace {

// Serves each registry call either by a request to the cluster service, by the matching Microsoft
// function or by a refusal, as the kind of handle decides. A service key is made by new_key, which
// ties a path and an access mask to the owning record; later calls send both again from the handle
// until ClusterRegCloseKey frees it. Changes other than create share the change template, while
// the reads decode their replies in lambdas whose field order must match the service's. In the
// exported calls the library's status takes precedence over the service's code, and the result
// goes through wyqd_api_set.
constexpr uint32_t kNullRef = 1780;  // RPC_X_NULL_REF_POINTER

// Reads a BIN value; throws 0x20030027 for another kind.
qdgl_refcounted_vector_of<unsigned char> read_bin(qdgl_input& in) {
  qdgl_value v;
  in >> v;
  // Checked before as_bin, so a reply of the wrong kind ends the request with a communication
  // status instead of being decoded.
  if (!v.is_bin()) throw exc_t(__FILE__, __LINE__, "reply value is not bytes", WYQD_API_COMM);
  return v.as_bin();
}

// A last-write time of the reply (8 bytes, else 0x20030027).
void copy_time(const qdgl_refcounted_vector_of<unsigned char>& time, FILETIME* out) {
  // The copy below takes a fixed number of bytes, so a shorter vector would be read past its end
  // and a longer one would mean that the reply is not what was expected.
  if (time.length() != sizeof(FILETIME))
    throw exc_t(__FILE__, __LINE__, "last-write time", WYQD_API_COMM);
  memcpy(out, static_cast<const unsigned char*>(time), sizeof(FILETIME));
}

// The stored key of a service-path call; null when h is not one.
wyqd_handle* service_key(HKEY h) { return wyqd_service_handle(h); }

// A check of a call's arguments (traced as Initial).
uint32_t refuse(uint32_t rc, int line) {
  // Only traces and hands the code back; the caller still has to pass it to wyqd_api_set. line is
  // the caller's own line, so the trace points at the check that failed.
  wyqd_api_trace_rc("Initial", __FILE__, line, rc);
  return rc;
}

// A new key record on owner with path (taken) and access; null with the
// last error when it cannot be made (path freed).
HKEY new_key(wyqd_record* owner, wchar_t* path, REGSAM sam) {
  // Ownership of path passes to this function in every case, so a caller must not free it after
  // the call, not even when null comes back.
  wyqd_handle* k = wyqd_handle_new(owner);
  if (!k) {
    free(path);
    return nullptr;
  }
  k->id = path;
  k->access = sam;
  // The key given to the application is the record's address; service_key turns it back on later
  // calls.
  return reinterpret_cast<HKEY>(k);
}

// The self-relative bytes of a descriptor: a copy in *owned when it was
// absolute.  0, 87 for an invalid one, or the failed call's error.
uint32_t normalise(const void* sd, std::vector<unsigned char>* owned, const void** bytes,
                   uint32_t* length) {
  // A null descriptor is treated as an invalid one here. Callers for which it means "none", such
  // as ClusterRegCreateKey, test for it first.
  if (!sd || !IsValidSecurityDescriptor(sd)) {
    wyqd_trace("IsValidSecurityDescriptor failed.\n");
    return WYQD_API_INVALID_PARAMETER;
  }
  *length = GetSecurityDescriptorLength(sd);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (!GetSecurityDescriptorControl(sd, &control, &revision)) {
    wyqd_trace("GetSecurityDescriptorControl failed.\n");
    return get_last_error();
  }
  // Bit 0x8000 of the control word marks a self-relative descriptor. Its bytes are already one
  // block, so *bytes points at the caller's own memory, and *owned stays empty.
  if (control & 0x8000) {
    *bytes = sd;
    return 0;
  }
  // An absolute descriptor holds pointers, which mean nothing in another process, so it is packed
  // into one block. *bytes then points into *owned, which must be neither resized nor destroyed
  // while the bytes are in use.
  owned->assign(*length, 0);
  if (!MakeSelfRelativeSD(sd, owned->data(), length)) {
    wyqd_trace("MakeSelfRelativeSD failed.\n");
    return get_last_error();
  }
  *bytes = owned->data();
  return 0;
}

// Opens a root key (GetClusterKey, GetWYClusterKey) on a kind 1 cluster.
HKEY open_root(wyqd_handle* cluster, const wchar_t* root, REGSAM sam, uint32_t* rc) {
  // The copy is made before the request, so running out of memory here leaves the service
  // uncontacted. The same string is sent and then becomes the id of the new key.
  wchar_t* path = wyqd_api_dup(root);
  if (!path) {
    *rc = WYQD_API_NO_MEMORY;
    return nullptr;
  }
  uint32_t reply = 0;
  *rc = wyqd_api_request(cluster->owner, WYQD_CMD_CLUSTER_REG_OPEN_KEY, &reply,
                         [&](qdgl_output& o) { o << wyqd_api_uni(path) << static_cast<int>(sam); },
                         wyqd_api_no_reply);
  if (*rc == 0) *rc = reply;
  // Up to this point path belongs to this function and is freed on failure; from the new_key call
  // on it does not.
  if (*rc != 0) {
    free(path);
    return nullptr;
  }
  HKEY k = new_key(cluster->owner, path, sam);
  if (!k) *rc = get_last_error();
  return k;
}

// GetClusterKey and GetWYClusterKey: for GetClusterKey a NULL cluster is
// the local one, for the call's length; GetWYClusterKey takes only a
// handle of kind 1 (NULL gives 87, with no call at all).
HKEY root_key(HCLUSTER cluster, REGSAM sam, bool product_only) {
  // Tested before the local cluster is opened below, since the product's call must not fall back
  // to it.
  if (!cluster && product_only) {
    wyqd_api_set(WYQD_API_INVALID_PARAMETER);
    return nullptr;
  }
  HCLUSTER local = nullptr;
  if (!cluster) {
    local = OpenCluster(nullptr);
    if (!local) return nullptr;  // OpenCluster's last error stands
    cluster = local;
  }
  uint32_t rc = 0;
  HKEY key = nullptr;
  uint32_t failed_close = 0;
  // The order of the tests matters: service handles first, then the product's call refuses
  // whatever is left, then a handle of no known cluster is refused, and only the remainder reaches
  // the Microsoft function.
  if (wyqd_handle* c = wyqd_service_handle(cluster)) {
    // The two exported calls differ on the service path just in the root they open: the product's
    // own call gets the upper key, GetClusterKey the Property key below it.
    key = open_root(c, product_only ? L"Tallowmere" : L"Tallowmere\\Property", sam, &rc);
  } else if (product_only) {
    rc = WYQD_API_INVALID_PARAMETER;
  } else if (wyqd_handle_kind(cluster) == WYQD_KIND_NOCLUSTER) {
    rc = WYQD_API_INVALID_PARAMETER;
  } else if (!wy_MSGetClusterKey) {
    rc = WYQD_API_MS_NULL;
  } else {
    key = wy_MSGetClusterKey(cluster, sam);
    if (!key) rc = get_last_error();
  }
  // The temporary cluster is closed whether or not the key was opened. A failure to close is
  // traced as Secondary and does not change the result.
  if (local && !CloseCluster(local)) failed_close = get_last_error();
  if (failed_close) wyqd_api_trace_rc("Secondary", __FILE__, __LINE__, failed_close);
  // Set after the close, because CloseCluster may have changed the last error that the caller is
  // to see.
  wyqd_api_set(rc);
  return rc == 0 ? key : nullptr;
}

// The six object keys: the path the cluster service answers for the
// object (whole, however long).
template <class H, class MsFn>
HKEY object_key(MsFn ms, int command, H object, const wchar_t* name, wyqd_record* owner,
                REGSAM sam, bool service) {
  uint32_t rc = 0;
  HKEY key = nullptr;
  // The choice is passed in as a flag, not derived from owner: a service handle with no owner or
  // no connection must be refused here and must not slip through to the Microsoft function.
  if (service) {
    if (!owner || !owner->ha_rpc_client) {
      rc = WYQD_API_INVALID_PARAMETER;
    } else {
      std::wstring path;
      uint32_t reply = 0;
      // Unlike open_root, which knows its path beforehand, this sends the object's name and takes
      // the key's path from the reply.
      rc = wyqd_api_request(owner, command, &reply,
                            [&](qdgl_output& o) { o << wyqd_api_uni(name) << static_cast<int>(sam); },
                            [&](qdgl_input& in) {
                              path = wyqd_api_read_uni(in);
                              return 0u;
                            });
      if (rc == 0) rc = reply;
      if (rc == 0) {
        // Two failures are told apart below: a null copy means no memory, while a null key with a
        // good copy means new_key failed, has freed the copy and left its reason in the last
        // error.
        wchar_t* copy = wyqd_api_dup(path.c_str());
        key = copy ? new_key(owner, copy, sam) : nullptr;
        if (!key) rc = copy ? get_last_error() : WYQD_API_NO_MEMORY;
      }
    }
  } else if (!ms) {
    rc = WYQD_API_MS_NULL;
  } else {
    // A Microsoft key is returned as it is, with no record made for it, so later calls recognise
    // it by its kind.
    key = ms(object, sam);
    if (!key) rc = get_last_error();
  }
  wyqd_api_set(rc);
  return rc == 0 ? key : nullptr;
}

// The code of a Microsoft call (the function's code, 0x206E0000 unbound).
template <class Fn, class... A>
uint32_t ms_code(Fn fn, A... args) {
  // fn is tested at the time of the call, so a Microsoft function that was not bound gives a
  // status instead of a jump through a null pointer.
  return fn ? static_cast<uint32_t>(fn(args...)) : WYQD_API_MS_NULL;
}

// The route of a call on a key: 1 service, 2 Microsoft, 0 refused (*rc).
int key_route(HKEY key, uint32_t* rc) { return wyqd_api_route({key}, false, rc); }

}  // namespace

// ---- keys of the cluster and its objects -----------------------------------

HKEY GetClusterKey(HCLUSTER cluster, REGSAM sam) { return root_key(cluster, sam, false); }

// C linkage and default visibility export the name unmangled from the shared library.
extern "C" __attribute__((visibility("default"))) HKEY GetWYClusterKey(HCLUSTER cluster,
                                                                        REGSAM sam) {
  return root_key(cluster, sam, true);
}

// Defines one exported function for each object type; for GetClusterGroupKey the pasted name is
// wy_MSGetClusterGroupKey. A service handle supplies its id as the object's name and its owner as
// the connection. A null object is not refused here: it has no service handle, so it goes to the
// Microsoft function.
#define WYQD_OBJECT_KEY(Function, Type, command)                                              \
  HKEY Function(Type object, REGSAM sam) {                                             \
    wyqd_handle* h = wyqd_service_handle(object);                                             \
    if (!h && object && wyqd_handle_kind(object) == WYQD_KIND_NOCLUSTER) {                    \
      wyqd_api_set(WYQD_API_INVALID_PARAMETER);                                               \
      return nullptr;                                                                         \
    }                                                                                         \
    return object_key(wy_MS##Function, command, object, h ? h->id : nullptr, h ? h->owner : nullptr, \
                      sam, h != nullptr);                                                     \
  }
WYQD_OBJECT_KEY(GetClusterGroupKey, HGROUP, WYQD_CMD_GET_CLUSTER_GROUP_KEY)
WYQD_OBJECT_KEY(GetClusterNodeKey, HNODE, WYQD_CMD_GET_CLUSTER_NODE_KEY)
WYQD_OBJECT_KEY(GetClusterResourceKey, HRESOURCE, WYQD_CMD_GET_CLUSTER_RESOURCE_KEY)
WYQD_OBJECT_KEY(GetClusterNetworkKey, HNETWORK, WYQD_CMD_GET_CLUSTER_NETWORK_KEY)
WYQD_OBJECT_KEY(GetClusterNetInterfaceKey, HNETINTERFACE, WYQD_CMD_GET_CLUSTER_NET_INTERFACE_KEY)
#undef WYQD_OBJECT_KEY

HKEY GetClusterResourceTypeKey(HCLUSTER cluster, LPCWSTR type_name, REGSAM sam) {
  // Written out because a resource type has no handle of its own: it is named by a cluster handle
  // and a string, which the macro's single argument cannot carry.
  wyqd_handle* h = wyqd_service_handle(cluster);
  if (!h && cluster && wyqd_handle_kind(cluster) == WYQD_KIND_NOCLUSTER) {
    wyqd_api_set(WYQD_API_INVALID_PARAMETER);
    return nullptr;
  }
  // The name is checked just for a service handle; on the Microsoft path a null one is passed on
  // for that library to judge.
  if (h && !type_name) {
    wyqd_api_set(refuse(WYQD_API_INVALID_PARAMETER, __LINE__));
    return nullptr;
  }
  if (h) {
    // The function pointer and the null HRESOURCE are there to satisfy the template's parameters;
    // with service true object_key touches neither.
    return object_key(wy_MSGetClusterResourceKey, WYQD_CMD_GET_CLUSTER_RESOURCE_TYPE_KEY,
                      static_cast<HRESOURCE>(nullptr), type_name, h->owner, sam, true);
  }
  uint32_t rc = 0;
  HKEY key = nullptr;
  if (!wy_MSGetClusterResourceTypeKey) {
    rc = WYQD_API_MS_NULL;
  } else {
    key = wy_MSGetClusterResourceTypeKey(cluster, type_name, sam);
    if (!key) rc = get_last_error();
  }
  wyqd_api_set(rc);
  return key;
}

// ---- opening, creating, closing ---------------------------------------------

LONG ClusterRegOpenKey(HKEY key, LPCWSTR subkey, REGSAM sam, HKEY* result) {
  uint32_t rc = 0;
  int route = key_route(key, &rc);
  if (route == WYQD_KIND_MS) {
    if (!wy_MSClusterRegOpenKey) return static_cast<LONG>(wyqd_api_set(WYQD_API_MS_NULL));
    rc = static_cast<uint32_t>(wy_MSClusterRegOpenKey(key, subkey, sam, result));
    // A success without a key is turned into 31, so that a return of 0 means *result can be used.
    if (rc == 0 && (!result || !*result)) rc = 31;
  } else if (route == WYQD_KIND_SERVICE) {
    wyqd_handle* parent = service_key(key);
    // The two missing arguments give different codes, and the subkey is tested first: with both
    // null the caller gets 1780, not 87.
    if (!subkey) {
      rc = refuse(kNullRef, __LINE__);
    } else if (!result) {
      rc = refuse(WYQD_API_INVALID_PARAMETER, __LINE__);
    } else {
      *result = nullptr;
      wchar_t* path = nullptr;
      // The new key stores its joined path, not a link to the parent, so its later requests do not
      // read the parent's handle.
      rc = wyqd_misc_key_path_join(parent->id, subkey, &path);
      uint32_t reply = 0;
      if (rc == 0)
        rc = wyqd_api_request(parent->owner, WYQD_CMD_CLUSTER_REG_OPEN_KEY, &reply,
                              [&](qdgl_output& o) { o << wyqd_api_uni(path) << static_cast<int>(sam); },
                              wyqd_api_no_reply);
      // Filled in step by step: a failed join or request keeps its own code, and the service's
      // code is taken only when both went well.
      if (rc == 0) rc = reply;
      // On success new_key takes path over, even if it then fails; in the other branch it is still
      // ours. It starts as null, so freeing it is harmless when no path was produced.
      if (rc == 0) {
        *result = new_key(parent->owner, path, sam);
        if (!*result) rc = get_last_error();
      } else {
        free(path);
      }
    }
  }
  return static_cast<LONG>(wyqd_api_set(rc));
}

LONG ClusterRegCreateKey(HKEY key, LPCWSTR subkey, DWORD options, REGSAM sam,
                                const void* security_attributes, HKEY* result,
                                LPDWORD disposition) {
  uint32_t rc = 0;
  int route = key_route(key, &rc);
  if (route == WYQD_KIND_MS) {
    if (!wy_MSClusterRegCreateKey) return static_cast<LONG>(wyqd_api_set(WYQD_API_MS_NULL));
    rc = static_cast<uint32_t>(
        wy_MSClusterRegCreateKey(key, subkey, options, sam, security_attributes, result, disposition));
    // As in ClusterRegOpenKey, a success that brings no key back is reported as 31.
    if (rc == 0 && (!result || !*result)) rc = 31;
    return static_cast<LONG>(wyqd_api_set(rc));
  }
  if (route != WYQD_KIND_SERVICE) return static_cast<LONG>(wyqd_api_set(rc));
  wyqd_handle* parent = service_key(key);
  // An access mask of 0 gives 5 (access denied), ahead of the pointer checks; a call with both
  // mistakes therefore returns 5 and leaves *result and *disposition untouched.
  if (sam == 0) return static_cast<LONG>(wyqd_api_set(refuse(5, __LINE__)));
  if (!subkey || !disposition || !result)
    return static_cast<LONG>(wyqd_api_set(refuse(WYQD_API_INVALID_PARAMETER, __LINE__)));
  *result = nullptr;
  // SECURITY_ATTRIBUTES: length, descriptor, inherit flag; a NULL
  // descriptor in it is none.
  struct attributes {
    DWORD nLength;
    // The one member read; the others are declared so that it sits at the right offset in the
    // caller's structure.
    void* lpSecurityDescriptor;
    BOOL bInheritHandle;
  };
  const void* sd = security_attributes
                       ? static_cast<const attributes*>(security_attributes)->lpSecurityDescriptor
                       : nullptr;
  // Declared at function level because bytes may point into it and the lambda that sends them runs
  // later.
  std::vector<unsigned char> owned;
  const void* bytes = nullptr;
  uint32_t length = 0;
  // Without a descriptor rc stays 0, bytes null and length 0, and the request carries a size of 0
  // with an empty vector.
  if (sd) rc = normalise(sd, &owned, &bytes, &length);
  wchar_t* path = nullptr;
  // The joined path is for the handle made afterwards; the request itself sends the parent's path
  // and the subkey separately, along with the access the parent was opened with.
  if (rc == 0) rc = wyqd_misc_key_path_join(parent->id, subkey, &path);
  uint32_t reply = 0;
  DWORD got = 0;
  if (rc == 0)
    rc = wyqd_api_request(
        parent->owner, WYQD_CMD_CLUSTER_REG_CREATE_KEY, &reply,
        [&](qdgl_output& o) {
          const auto* sd_bytes = static_cast<const unsigned char*>(bytes);
          wyqd_request_write(o, wyqd_reg_create_key{
                                    .path = parent->id,
                                    .access = static_cast<int>(parent->access),
                                    .subkey = subkey,
                                    .options = static_cast<int>(options),
                                    .desired = static_cast<int>(sam),
                                    .sd_size = bytes ? static_cast<int>(length) : 0,
                                    .sd = bytes ? std::vector<unsigned char>(sd_bytes, sd_bytes + length)
                                                : std::vector<unsigned char>(),
                                });
        },
        [&](qdgl_input& in) {
          // Constructing it moves the input past the header; without this the integer read next
          // would come from the wrong place.
          wyqd_ha_command header(in);  // the approved request's header, not used
          got = static_cast<DWORD>(wyqd_api_read_int(in));
          return 0u;
        });
  if (rc == 0) rc = reply;
  // path changes hands as in ClusterRegOpenKey. The disposition is handed out only once the handle
  // exists.
  if (rc == 0) {
    *result = new_key(parent->owner, path, sam);
    if (!*result) rc = get_last_error();
    else *disposition = got;
  } else {
    free(path);
  }
  // Covers each failure after the argument checks, including a descriptor that did not pass and a
  // handle that could not be made, so the caller does not read a leftover value.
  if (rc != 0) *disposition = 0;
  return static_cast<LONG>(wyqd_api_set(rc));
}

LONG ClusterRegCloseKey(HKEY key) {
  uint32_t rc = 0;
  int route = key_route(key, &rc);
  // No request is sent: the service keeps nothing for the key that this call would have to
  // release, and freeing the record is enough. A refused handle falls through with the code
  // key_route put in rc.
  if (route == WYQD_KIND_SERVICE) rc = wyqd_handle_free(service_key(key));
  else if (route == WYQD_KIND_MS)
    rc = ms_code(wy_MSClusterRegCloseKey, key);
  return static_cast<LONG>(wyqd_api_set(rc));
}

// ---- changes (voted on every node) --------------------------------------------

namespace {

// A change request r on key k (its path and access taken from k).
template <class Request>
uint32_t change(wyqd_handle* k, Request r) {
  // r is a copy, so callers fill in just the fields of their own change and the path and access
  // are set here in one place. Request::command selects the command, which keeps the structure and
  // its number together.
  r.path = k->id;
  r.access = static_cast<int>(k->access);
  uint32_t reply = 0;
  uint32_t rc = wyqd_api_request(
      k->owner, Request::command, &reply, [&](qdgl_output& o) { wyqd_request_write(o, r); },
      wyqd_api_no_reply);
  return rc != 0 ? rc : reply;
}

std::vector<unsigned char> bytes_of(const void* data, uint32_t n) {
  const auto* p = static_cast<const unsigned char*>(data);
  // With n 0 the pointer is not used at all, so data may then be null.
  return n ? std::vector<unsigned char>(p, p + n) : std::vector<unsigned char>();
}

}  // namespace

LONG ClusterRegDeleteKey(HKEY key, LPCWSTR subkey) {
  uint32_t rc = 0;
  int route = key_route(key, &rc);
  if (route == WYQD_KIND_MS) {
    rc = ms_code(wy_MSClusterRegDeleteKey, key, subkey);
  } else if (route == WYQD_KIND_SERVICE) {
    // An empty subkey is refused as well as a null one, unlike in ClusterRegOpenKey, which tests
    // for null alone.
    if (!subkey || !*subkey) rc = refuse(WYQD_API_INVALID_PARAMETER, __LINE__);
    else rc = change(service_key(key), wyqd_reg_delete_key{.subkey = subkey});
  }
  return static_cast<LONG>(wyqd_api_set(rc));
}

DWORD ClusterRegDeleteValue(HKEY key, LPCWSTR name) {
  uint32_t rc = 0;
  int route = key_route(key, &rc);
  if (route == WYQD_KIND_MS) {
    rc = ms_code(wy_MSClusterRegDeleteValue, key, name);
  } else if (route == WYQD_KIND_SERVICE) {
    // Null and empty names are told apart: null gives 1780, an empty string 87. Neither reaches
    // the service.
    if (!name) rc = refuse(kNullRef, __LINE__);
    else if (!*name) rc = refuse(WYQD_API_INVALID_PARAMETER, __LINE__);
    else rc = change(service_key(key), wyqd_reg_delete_value{.name = name});
  }
  return wyqd_api_set(rc);
}

DWORD ClusterRegSetValue(HKEY key, LPCWSTR name, DWORD type, const BYTE* data, DWORD size) {
  uint32_t rc = 0;
  int route = key_route(key, &rc);
  if (route == WYQD_KIND_MS) {
    rc = ms_code(wy_MSClusterRegSetValue, key, name, type, data, size);
  } else if (route == WYQD_KIND_SERVICE) {
    // data must be non-null even when size is 0; an empty value is stored by passing any valid
    // pointer with size 0. The trace prints a substitute for a null name, as a null must not go to
    // a string format.
    if (!name || !data) {
      wyqd_trace("lpszName:  '%ls'\nlpbData:  0x%p\n", name ? name : L"(null)",
                 static_cast<const void*>(data));
      rc = refuse(WYQD_API_INVALID_PARAMETER, __LINE__);
    } else {
      rc = change(service_key(key), wyqd_reg_set_value{.name = name,
                                                       .type = static_cast<int>(type),
                                                       .data = bytes_of(data, size)});
    }
  }
  return wyqd_api_set(rc);
}

LONG ClusterRegSetKeySecurity(HKEY key, SECURITY_INFORMATION information,
                                     PSECURITY_DESCRIPTOR descriptor) {
  uint32_t rc = 0;
  int route = key_route(key, &rc);
  if (route == WYQD_KIND_MS) {
    rc = ms_code(wy_MSClusterRegSetKeySecurity, key, information, descriptor);
  } else if (route == WYQD_KIND_SERVICE) {
    // Holds the packed form of an absolute descriptor until bytes_of has copied it into the
    // request.
    std::vector<unsigned char> owned;
    const void* bytes = nullptr;
    uint32_t length = 0;
    // A missing descriptor is an error here, whereas ClusterRegCreateKey takes it to mean that
    // none is wanted.
    rc = descriptor ? normalise(descriptor, &owned, &bytes, &length)
                    : refuse(WYQD_API_INVALID_PARAMETER, __LINE__);
    if (rc == 0 && length == 0) rc = refuse(WYQD_API_INVALID_PARAMETER, __LINE__);
    if (rc == 0)
      rc = change(service_key(key), wyqd_reg_set_key_security{
                                        .information = static_cast<int>(information),
                                        .sd = bytes_of(bytes, length)});
  }
  return static_cast<LONG>(wyqd_api_set(rc));
}

// ---- reads (answered by the receiving cluster service) ------------------------

LONG ClusterRegQueryValue(HKEY key, LPCWSTR name, LPDWORD type, BYTE* data,
                                 LPDWORD size) {
  uint32_t rc = 0;
  int route = key_route(key, &rc);
  if (route != WYQD_KIND_SERVICE) {
    if (route == WYQD_KIND_MS) rc = ms_code(wy_MSClusterRegQueryValue, key, name, type, data, size);
    return static_cast<LONG>(wyqd_api_set(rc));
  }
  // A buffer without a size has no known capacity and is refused. A size without a buffer asks for
  // the length, and with neither the call can still return the type.
  if (!name || (data && !size))
    return static_cast<LONG>(wyqd_api_set(refuse(WYQD_API_INVALID_PARAMETER, __LINE__)));
  wyqd_handle* k = service_key(key);
  uint32_t reply = 0, local = 0;
  // This form passes the service's code to the reader, which is needed because a 234 reply carries
  // data too: the size required.
  rc = wyqd_api_request_all(
      k->owner, WYQD_CMD_CLUSTER_REG_QUERY_VALUE, &reply,
      [&](qdgl_output& o) {
        o << wyqd_api_uni(k->id) << static_cast<int>(k->access) << wyqd_api_uni(name)
          << static_cast<int>(size ? *size : 0);
      },
      [&](qdgl_input& in, uint32_t code) -> uint32_t {
        // Returning 0 says that the reply was read properly; the 234 itself is still in reply and
        // becomes the result at the end.
        if (code == 234) {
          DWORD needed = static_cast<DWORD>(wyqd_api_read_int(in));
          if (size) *size = needed;
          return 0;
        }
        // For any other error code nothing is read, and the caller's type and size stay as they
        // were.
        if (code != 0) return 0;
        DWORD t = static_cast<DWORD>(wyqd_api_read_int(in));
        if (type) *type = t;
        qdgl_value v;
        in >> v;
        if (v.is_int()) {
          // Only the size (the size sent was 0): nothing to copy.  Asked for
          // the type alone (no size pointer) the call succeeds with it.
          if (size) *size = static_cast<DWORD>(v.as_int());
          return 0;
        }
        if (!v.is_bin()) throw exc_t(__FILE__, __LINE__, "reply value", WYQD_API_COMM);
        const auto bytes = v.as_bin();
        DWORD n = bytes.length();
        // A value of 12 bytes for a buffer of 8 copies nothing, sets *size to 12 and gives 234;
        // without a buffer the same value gives 0 and the size. Reading *size is allowed here
        // because a buffer without a size was refused at the top.
        if (data && *size < n) local = 234;
        else if (data && n) memcpy(data, static_cast<const unsigned char*>(bytes), n);
        if (size) *size = n;
        return 0;
      });
  // local holds the 234 found while copying, which happens just when the service's code was 0, so
  // the two do not compete.
  if (rc == 0) rc = local;
  if (rc == 0) rc = reply;
  return static_cast<LONG>(wyqd_api_set(rc));
}

LONG ClusterRegEnumKey(HKEY key, DWORD index, LPWSTR name, LPDWORD chars,
                              FILETIME* last_write) {
  uint32_t rc = 0;
  int route = key_route(key, &rc);
  if (route != WYQD_KIND_SERVICE) {
    if (route == WYQD_KIND_MS) rc = ms_code(wy_MSClusterRegEnumKey, key, index, name, chars, last_write);
    return static_cast<LONG>(wyqd_api_set(rc));
  }
  if (!name || !chars)
    return static_cast<LONG>(wyqd_api_set(refuse(WYQD_API_INVALID_PARAMETER, __LINE__)));
  wyqd_handle* k = service_key(key);
  uint32_t reply = 0;
  // The reader needs the service's code here as well, since a 234 reply brings the length
  // required.
  rc = wyqd_api_request_all(
      k->owner, WYQD_CMD_CLUSTER_REG_ENUM_KEY, &reply,
      [&](qdgl_output& o) {
        o << wyqd_api_uni(k->id) << static_cast<int>(k->access) << static_cast<int>(index)
          << static_cast<int>(*chars);
      },
      [&](qdgl_input& in, uint32_t code) -> uint32_t {
        if (code == 234) {
          *chars = static_cast<DWORD>(wyqd_api_read_int(in));
          return 0;
        }
        // On other errors, such as an index the service rejects, the count is cleared so that the
        // caller does not take the old buffer contents for a name.
        if (code != 0) {
          *chars = 0;
          return 0;
        }
        std::wstring got = wyqd_api_read_uni(in);
        // Read even when the caller wants no time, so a reply without it is rejected in every case
        // and not just for some callers.
        auto time = read_bin(in);
        // Never past the caller's buffer, whatever the reply says.
        if (got.size() + 1 > *chars) {
          *chars = static_cast<DWORD>(got.size() + 1);
          return 234;
        }
        // The counts differ by the terminator: a name of 5 needs *chars of at least 6 and comes
        // back as 5, while a buffer too short gets 6 with 234.
        wmemcpy(name, got.c_str(), got.size() + 1);
        *chars = static_cast<DWORD>(got.size());
        if (last_write) copy_time(time, last_write);
        return 0;
      });
  // A 234 returned by the reader is already in rc and stays; the service's own code is used only
  // when rc is 0.
  if (rc == 0) rc = reply;
  return static_cast<LONG>(wyqd_api_set(rc));
}

LONG ClusterRegQueryInfoKey(HKEY key, LPDWORD subkeys, LPDWORD max_subkey_chars,
                                   LPDWORD values, LPDWORD max_value_name_chars,
                                   LPDWORD max_value_bytes, LPDWORD security_size,
                                   FILETIME* last_write) {
  uint32_t rc = 0;
  int route = key_route(key, &rc);
  if (route != WYQD_KIND_SERVICE) {
    if (route == WYQD_KIND_MS) rc = ms_code(wy_MSClusterRegQueryInfoKey,  key, subkeys, max_subkey_chars, values, max_value_name_chars, max_value_bytes, security_size, last_write);
    return static_cast<LONG>(wyqd_api_set(rc));
  }
  // subkeys is the one output that must be given, as it has no bit in the mask and is written
  // without a test; the others may each be null.
  if (!subkeys) return static_cast<LONG>(wyqd_api_set(refuse(WYQD_API_INVALID_PARAMETER, __LINE__)));
  wyqd_handle* k = service_key(key);
  // The order of this table fixes both the mask bits and the order in which the reply is read, so
  // it cannot be changed on this side alone.
  LPDWORD items[] = {max_subkey_chars, values, max_value_name_chars, max_value_bytes, security_size};
  // Bit i stands for items[i]: asking for values and security_size gives 0x02 | 0x10 = 0x12, and a
  // wanted last-write time makes it 0x32.
  int mask = 0;
  for (int i = 0; i < 5; ++i)
    if (items[i]) mask |= 1 << i;
  if (last_write) mask |= 0x20;
  uint32_t reply = 0;
  rc = wyqd_api_request(
      k->owner, WYQD_CMD_CLUSTER_REG_QUERY_INFO_KEY, &reply,
      [&](qdgl_output& o) { o << wyqd_api_uni(k->id) << static_cast<int>(k->access) << mask; },
      [&](qdgl_input& in) -> uint32_t {
        *subkeys = static_cast<DWORD>(wyqd_api_read_int(in));
        // The reader expects just the items that were asked for, one after another, so it skips
        // the same null pointers as the mask did.
        for (int i = 0; i < 5; ++i)
          if (items[i]) *items[i] = static_cast<DWORD>(wyqd_api_read_int(in));
        if (last_write) copy_time(read_bin(in), last_write);
        return 0;
      });
  if (rc == 0) rc = reply;
  return static_cast<LONG>(wyqd_api_set(rc));
}

DWORD ClusterRegEnumValue(HKEY key, DWORD index, LPWSTR name, LPDWORD name_chars,
                                 LPDWORD type, BYTE* data, LPDWORD data_size) {
  uint32_t rc = 0;
  int route = key_route(key, &rc);
  if (route == WYQD_KIND_MS) {
    return wyqd_api_set(wy_MSClusterRegEnumValue ? wy_MSClusterRegEnumValue(key, index, name, name_chars,
                                                                           type, data, data_size)
                                                 : WYQD_API_MS_NULL);
  }
  if (route != WYQD_KIND_SERVICE) return wyqd_api_set(rc);
  // type is optional, but a data buffer without its size is refused because its capacity would be
  // unknown.
  if (!name || !name_chars || (data && !data_size))
    return wyqd_api_set(refuse(WYQD_API_INVALID_PARAMETER, __LINE__));
  wyqd_handle* k = service_key(key);
  uint32_t reply = 0;
  rc = wyqd_api_request(
      k->owner, WYQD_CMD_CLUSTER_REG_ENUM_VALUE, &reply,
      [&](qdgl_output& o) {
        // Without a data buffer the capacity sent is 0, whatever *data_size holds, since that
        // number may then be unset.
        o << wyqd_api_uni(k->id) << static_cast<int>(k->access) << static_cast<int>(index)
          << static_cast<int>(*name_chars) << static_cast<int>(data ? *data_size : 0);
      },
      [&](qdgl_input& in) -> uint32_t {
        std::wstring got = wyqd_api_read_uni(in);
        DWORD t = 0, n = 0;
        qdgl_refcounted_vector_of<unsigned char> bytes;
        // Type, size and bytes are read only when data was asked for; this test must agree with
        // the size sent above, or the reads would run off the reply.
        if (data) {
          t = static_cast<DWORD>(wyqd_api_read_int(in));
          n = static_cast<DWORD>(wyqd_api_read_int(in));
          bytes = read_bin(in);
          // The size stated and the bytes received must agree, because n is used for both the
          // capacity check and the copy.
          if (bytes.length() != n) throw exc_t(__FILE__, __LINE__, "value data", WYQD_API_COMM);
        }
        // Both capacities are tested before anything is written, so after 234 the name and data
        // buffers are unchanged even if one of them was large enough.
        if (got.size() + 1 > *name_chars || (data && n > *data_size)) return 234;
        wmemcpy(name, got.c_str(), got.size() + 1);
        *name_chars = static_cast<DWORD>(got.size());
        if (data) {
          if (type) *type = t;
          if (n) memcpy(data, static_cast<const unsigned char*>(bytes), n);
          *data_size = n;
        }
        return 0;
      });
  if (rc == 0) rc = reply;
  if (rc == 234) {
    // The sizes a caller needs (its counters would otherwise stay as they
    // were, and a retry with them fail again): the key's longest value
    // name and data.
    DWORD subkeys = 0, longest_name = 0, longest_data = 0;
    // A separate code for this second request, so that its outcome cannot replace the 234 in rc.
    uint32_t info = 0;
    // Mask 0x0C is bits 2 and 3 of the table in ClusterRegQueryInfoKey, the longest value name and
    // the longest value data. The subkey count comes first in that reply whatever the mask is, so
    // it has to be read although it is not used.
    uint32_t q = wyqd_api_request(
        k->owner, WYQD_CMD_CLUSTER_REG_QUERY_INFO_KEY, &info,
        [&](qdgl_output& o) { o << wyqd_api_uni(k->id) << static_cast<int>(k->access) << 0x0C; },
        [&](qdgl_input& in) -> uint32_t {
          subkeys = static_cast<DWORD>(wyqd_api_read_int(in));
          longest_name = static_cast<DWORD>(wyqd_api_read_int(in));
          longest_data = static_cast<DWORD>(wyqd_api_read_int(in));
          return 0;
        });
    // If this request fails the counters stay as they were and the caller still gets 234. The name
    // gets one more for its terminator, so a longest name of 11 gives 12; the data size is in
    // bytes and needs no addition.
    if (q == 0 && info == 0) {
      *name_chars = longest_name + 1;
      if (data_size) *data_size = longest_data;
    }
  }
  return wyqd_api_set(rc);
}

LONG ClusterRegGetKeySecurity(HKEY key, SECURITY_INFORMATION information,
                                     PSECURITY_DESCRIPTOR descriptor, LPDWORD size) {
  uint32_t rc = 0;
  int route = key_route(key, &rc);
  if (route != WYQD_KIND_SERVICE) {
    if (route == WYQD_KIND_MS) rc = ms_code(wy_MSClusterRegGetKeySecurity, key, information, descriptor, size);
    return static_cast<LONG>(wyqd_api_set(rc));
  }
  // size is required because it carries the capacity in and the length out; descriptor may be
  // null.
  if (!size) return static_cast<LONG>(wyqd_api_set(refuse(WYQD_API_INVALID_PARAMETER, __LINE__)));
  wyqd_handle* k = service_key(key);
  uint32_t reply = 0;
  rc = wyqd_api_request(
      k->owner, WYQD_CMD_CLUSTER_REG_GET_KEY_SECURITY, &reply,
      [&](qdgl_output& o) {
        o << wyqd_api_uni(k->id) << static_cast<int>(k->access) << static_cast<int>(information)
          << static_cast<int>(*size);
      },
      [&](qdgl_input& in) -> uint32_t {
        // The descriptor arrives as one self-relative block, so a plain copy of its bytes is
        // enough for the caller.
        auto bytes = read_bin(in);
        DWORD n = bytes.length();
        // A descriptor of 84 bytes with *size 20 copies nothing, gives 234 and sets *size to 84,
        // ready for a second call. With a null descriptor and *size of 84 or more the result is 0
        // and just the length comes back.
        uint32_t local = 0;
        if (*size < n) local = 234;
        else if (descriptor && n) memcpy(descriptor, static_cast<const unsigned char*>(bytes), n);
        *size = n;
        return local;
      });
  // The 234 from the reader arrives in rc and is kept; otherwise the service's code decides.
  if (rc == 0) rc = reply;
  return static_cast<LONG>(wyqd_api_set(rc));
}
