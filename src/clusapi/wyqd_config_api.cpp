// wyqd_config_api.cpp: the exported calls that change the configuration
// (family 0x07): groups, resources and resource types created and
// deleted, dependencies, owners, node and network lists, names, and the
// cluster's name through the product's network-name resource.  The
// creates and deletes of groups and resources hold the private lock and
// keep its event reset while they run, so no notification of the cluster
// service is handed out meanwhile.
#include <cwctype>
#include <functional>
#include <cwchar>
#include <mutex>
#include <string>
#include <vector>

#include "qdgl_sync.h"
#include "qdgl_value.h"
#include "qdwin/errors.h"
#include "wyqd_api_request.h"
#include "wyqd_clusapi.h"
#include "wyqd_ha_command.h"
#include "wyqd_ms_api.h"
#include "wyqd_trace.h"
#include "wyut.h"

using namespace qdwin;

// The private lock: an event set while no create or delete of a group or
// resource runs, and the lock those calls hold.
class wyqd_private {
 public:
  // The function-local static is built once, on first use, even when several threads arrive
  // together, so all callers share one event and one lock.
  static wyqd_private& sema() {
    static wyqd_private p;
    return p;
  }
  void post() { event_.post(); }
  void reset() { event_.reset(); }
  void wait() { event_.wait(); }
  std::mutex& lock() { return lock_; }

 private:
  // The event is built reset and posted at once, so a wait that comes before the first create or
  // delete does not block.
  wyqd_private() : event_(qdgl_sync_sema::state_reset) { event_.post(); }
  qdgl_sync_sema_private event_;
  std::mutex lock_;
};

// Waits on the event alone and does not take the lock, so a new create or delete may start as soon
// as this returns.
void wyqd_private_wait() { wyqd_private::sema().wait(); }

namespace {

// These numbers travel in the request, so they must match what the cluster service expects. They
// are not contiguous: 0x107000A and 0x107000B are not among them.
constexpr int kCreateGroup = 0x1070000, kGroupNodeList = 0x1070001, kChangeGroup = 0x1070002,
              kAddNode = 0x1070003, kAddDependency = 0x1070004, kCreateType = 0x1070005,
              kDeleteGroup = 0x1070006, kCreateResource = 0x1070007, kDeleteResource = 0x1070008,
              kDeleteType = 0x1070009, kNetworkOrder = 0x107000C, kGroupName = 0x107000D,
              kResourceName = 0x107000E, kRemoveNode = 0x107000F, kRemoveDependency = 0x1070010,
              kNetworkName = 0x1070011;

// Holds the private lock, its event reset, for a create or delete call.
class private_hold {
 public:
  // The lock is taken before the reset. The other way round, a call still finishing could post the
  // event after this reset, and waiters would pass while this call runs.
  private_hold() : hold_(wyqd_private::sema().lock()) { wyqd_private::sema().reset(); }
  // The destructor body runs before hold_ is destroyed, so the post happens with the lock still
  // held and cannot undo the reset of the next holder.
  ~private_hold() { wyqd_private::sema().post(); }

 private:
  std::lock_guard<std::mutex> hold_;
};

// A handle can carry a request only with a record, a connection on it and an id to send. The null
// test comes first, so the result of wyqd_service_handle can be passed in directly.
bool usable(const wyqd_handle* h) { return h && h->owner && h->owner->ha_rpc_client && h->id; }

// The caller passes its own __LINE__, so the trace points at the check that failed and not at this
// helper.
uint32_t invalid(int line) {
  wyqd_trace("Invalid Parameter\n");
  wyqd_api_trace_rc("Initial", __FILE__, line, WYQD_API_INVALID_PARAMETER);
  return WYQD_API_INVALID_PARAMETER;
}

// One request of the family on h's connection, without reply values.
template <class Write>
uint32_t request(wyqd_handle* h, int command, Write write) {
  // Two codes come back: rc from making the request and reply from the service. The reply counts
  // only when rc is 0; with rc 0 and reply 5 the result is 5.
  uint32_t reply = 0;
  uint32_t rc = wyqd_api_request(h->owner, command, &reply, write, wyqd_api_no_reply);
  return rc != 0 ? rc : reply;
}

// A call on one object (and optionally a second stored handle or texts).
template <class Ms, class Serve>
DWORD call(std::initializer_list<const void*> handles, Ms ms, Serve serve) {
  // Only the callable of the chosen route runs. On any other route rc stays as wyqd_api_route set
  // it, and the callables can return raw codes because the mapping is done once at the end.
  uint32_t rc = 0;
  int route = wyqd_api_route(handles, false, &rc);
  if (route == WYQD_KIND_MS) rc = ms();
  else if (route == WYQD_KIND_SERVICE) rc = serve();
  DWORD mapped = wyqd_api_set(rc);
  wyqd_trace("Return with rc=%d\n", static_cast<int>(mapped));
  return mapped;
}

// The lambda captures by reference and must run before the exported function returns, which holds
// because call and list_call invoke it directly.
#define WYQD_MS(name, ...) \
  [&]() -> uint32_t { return wy_MS##name ? wy_MS##name(__VA_ARGS__) : WYQD_API_MS_NULL; }

// An object and a new name.
template <class H>
uint32_t rename(H h, int command, LPCWSTR name) {
  // The id goes out before the new name; both are texts, so swapping them would still compile.
  wyqd_handle* x = wyqd_service_handle(h);
  if (!usable(x) || !name) return invalid(__LINE__);
  return request(x, command, [&](qdgl_output& o) { o << wyqd_api_uni(x->id) << wyqd_api_uni(name); });
}

// A list call: the first handle and the listed ones all stored, or none.
template <class H, class L, class Ms>
DWORD list_call(H first, DWORD count, L* list, int command, bool send_first, Ms ms) {
  std::vector<const void*> all{first};
  // The list is read only when it is not null. With a null list and count 2, just the first handle
  // is routed, and on the service route the loop below then refuses entry 0.
  for (DWORD i = 0; list && i < count; ++i) all.push_back(list[i]);
  uint32_t rc = 0;
  int route = wyqd_api_route_list(all.data(), all.size(), false, &rc);
  if (route == WYQD_KIND_MS) {
    rc = ms();
  } else if (route == WYQD_KIND_SERVICE) {
    // The ids are gathered before anything is sent, so one bad entry refuses the whole call. A
    // count of 0 gives an empty array, which is still sent.
    qdgl_value_array ids;
    for (DWORD i = 0; rc == 0 && i < count; ++i) {
      wyqd_handle* e = list ? wyqd_service_handle(list[i]) : nullptr;
      if (!e || !e->id) rc = invalid(__LINE__);
      else ids += wyqd_api_uni(e->id);
    }
    wyqd_handle* x = wyqd_service_handle(first);
    if (rc == 0 && !usable(x)) rc = invalid(__LINE__);
    if (rc == 0)
      rc = request(x, command, [&](qdgl_output& o) {
        // The node list names its group first. The network order sends the array alone, although
        // the cluster handle must still pass usable.
        if (send_first) o << wyqd_api_uni(x->id);
        o << qdgl_value(ids);
      });
  }
  return wyqd_api_set(rc);
}

// The two creates: the new object's handle on the same record.
template <class R>
R create(wyqd_handle* x, int command, const char* what, std::function<void(qdgl_output&)> write,
         uint32_t* rc) {
  std::wstring uuid;
  uint32_t reply = 0;
  *rc = wyqd_api_request(x->owner, command, &reply, write, [&](qdgl_input& in) -> uint32_t {
    // The reply is read in sequence, so the header and the echoed value must be consumed even
    // though they are dropped; otherwise the id would be read from the wrong place.
    wyqd_ha_command header(in);  // the approved request's, not used
    qdgl_value skipped;          // what was sent, echoed
    in >> skipped;
    uuid = wyqd_api_read_uni(in);
    return 0;
  });
  // As in request, a failed exchange outranks the service's code, and either one ends the create
  // before a handle is made.
  if (*rc == 0) *rc = reply;
  if (*rc != 0) return nullptr;
  // The new handle shares the record of the handle it was created from, so later calls on it use
  // the same connection.
  wyqd_handle* h = wyqd_handle_new(x->owner);
  if (!h) {
    wyqd_trace("Failed Memory Allocate wyqd_record\n");
    *rc = WYQD_API_NO_MEMORY;
    return nullptr;
  }
  // The handle needs its own copy of the id, because uuid is a local that ends with this function.
  h->id = wyqd_api_dup(uuid.c_str());
  if (!h->id) {
    wyqd_trace("Failed Memory Allocate lpszID\n");
    wyqd_handle_free(h);
    *rc = WYQD_API_NO_MEMORY;
    return nullptr;
  }
  (void)what;
  // The exported handle types are wyqd_handle pointers under another type; wyqd_service_handle
  // gets the pointer back in later calls.
  return reinterpret_cast<R>(h);
}

}  // namespace

HGROUP CreateClusterGroup(HCLUSTER cluster, LPCWSTR name) {
  // Declared first so that it covers routing and the call on both routes, and is released last.
  private_hold hold;
  uint32_t rc = 0;
  HGROUP result = nullptr;
  int route = wyqd_api_route({cluster}, false, &rc);
  if (route == WYQD_KIND_MS) {
    if (!wy_MSCreateClusterGroup) {
      wyqd_trace("wy_MSCreateClusterGroup is NULL\n");
      rc = WYQD_API_MS_NULL;
    } else {
      result = wy_MSCreateClusterGroup(cluster, name);
      // The Microsoft create reports failure only as a null handle, so its code is fetched at
      // once, before another call can change the last error.
      if (!result) rc = get_last_error();
    }
  } else if (route == WYQD_KIND_SERVICE) {
    wyqd_handle* x = wyqd_service_handle(cluster);
    // The cluster handle's id is not sent, so the connection and the name are tested and usable,
    // which also demands an id, is not needed.
    if (!x->owner->ha_rpc_client || !name) rc = invalid(__LINE__);
    else result = create<HGROUP>(x, kCreateGroup, "group",
                                 [&](qdgl_output& o) { o << wyqd_api_uni(name); }, &rc);
  }
  wyqd_api_set(rc);
  return rc == 0 ? result : nullptr;
}

HRESOURCE CreateClusterResource(HGROUP group, LPCWSTR name, LPCWSTR type, DWORD flags) {
  private_hold hold;
  uint32_t rc = 0;
  HRESOURCE result = nullptr;
  int route = wyqd_api_route({group}, false, &rc);
  if (route == WYQD_KIND_MS) {
    if (!wy_MSCreateClusterResource) {
      rc = WYQD_API_MS_NULL;
    } else {
      result = wy_MSCreateClusterResource(group, name, type, flags);
      if (!result) rc = get_last_error();
    }
  } else if (route == WYQD_KIND_SERVICE) {
    wyqd_handle* x = wyqd_service_handle(group);
    // Unlike the group create, the parent's id is part of the request, so the full usable test
    // applies.
    if (!usable(x) || !name || !type) rc = invalid(__LINE__);
    else result = create<HRESOURCE>(x, kCreateResource, "resource", [&](qdgl_output& o) {
      o << wyqd_api_uni(x->id) << wyqd_api_uni(name) << wyqd_api_uni(type) << static_cast<int>(flags);
    }, &rc);
  }
  wyqd_api_set(rc);
  // The caller sees a handle only together with code 0.
  return rc == 0 ? result : nullptr;
}

DWORD DeleteClusterGroup(HGROUP group) {
  private_hold hold;
  return call({group}, [&]() -> uint32_t {
    uint32_t rc = wy_MSDeleteClusterGroup ? wy_MSDeleteClusterGroup(group) : WYQD_API_MS_NULL;
    // The handle is unstored only after the Microsoft delete succeeded, and the code of the
    // unstore then becomes the result. A failed delete leaves the handle stored.
    return rc == 0 ? wyqd_handle_unstore(group) : rc;
  }, [&]() -> uint32_t {
    wyqd_handle* x = wyqd_service_handle(group);
    if (!usable(x)) return invalid(__LINE__);
    // The service route only sends the id; nothing here frees the caller's handle.
    return request(x, kDeleteGroup, [&](qdgl_output& o) { o << wyqd_api_uni(x->id); });
  });
}

DWORD DeleteClusterResource(HRESOURCE resource) {
  private_hold hold;
  return call({resource}, [&]() -> uint32_t {
    uint32_t rc = wy_MSDeleteClusterResource ? wy_MSDeleteClusterResource(resource) : WYQD_API_MS_NULL;
    return rc == 0 ? wyqd_handle_unstore(resource) : rc;
  }, [&]() -> uint32_t {
    wyqd_handle* x = wyqd_service_handle(resource);
    if (!usable(x)) return invalid(__LINE__);
    return request(x, kDeleteResource, [&](qdgl_output& o) { o << wyqd_api_uni(x->id); });
  });
}

// The request runs on the first handle's connection, so the second needs only an id. The order of
// A and B is the order on the wire: ChangeClusterResourceGroup sends the resource, then the group.
// __LINE__ expands to the line where the macro is used, so the trace tells the functions apart.
#define WYQD_PAIR(Function, A, B, command)                                                  \
  DWORD Function(A a, B b) {                                                        \
    return call({a, b}, WYQD_MS(Function, a, b), [&]() -> uint32_t {                       \
      wyqd_handle *x = wyqd_service_handle(a), *y = wyqd_service_handle(b);                \
      if (!usable(x) || !y || !y->id) return invalid(__LINE__);                            \
      return request(x, command,                                                           \
                     [&](qdgl_output& o) { o << wyqd_api_uni(x->id) << wyqd_api_uni(y->id); }); \
    });                                                                                    \
  }
WYQD_PAIR(ChangeClusterResourceGroup, HRESOURCE, HGROUP, kChangeGroup)
WYQD_PAIR(AddClusterResourceNode, HRESOURCE, HNODE, kAddNode)
WYQD_PAIR(AddClusterResourceDependency, HRESOURCE, HRESOURCE, kAddDependency)
WYQD_PAIR(RemoveClusterResourceNode, HRESOURCE, HNODE, kRemoveNode)
WYQD_PAIR(RemoveClusterResourceDependency, HRESOURCE, HRESOURCE, kRemoveDependency)
#undef WYQD_PAIR

DWORD SetClusterGroupName(HGROUP group, LPCWSTR name) {
  return call({group}, WYQD_MS(SetClusterGroupName, group, name),
              [&] { return rename(group, kGroupName, name); });
}
DWORD SetClusterResourceName(HRESOURCE resource, LPCWSTR name) {
  return call({resource}, WYQD_MS(SetClusterResourceName, resource, name), [&]() -> uint32_t {
    // A null name answers 1780 here, before rename could answer invalid parameter as it does for
    // groups and networks. The Microsoft route gets the null unchanged.
    if (!name) {
      wyqd_trace("Null Reference Pointer\n");
      return 1780;
    }
    return rename(resource, kResourceName, name);
  });
}
DWORD SetClusterNetworkName(HNETWORK network, LPCWSTR name) {
  return call({network}, WYQD_MS(SetClusterNetworkName, network, name),
              [&] { return rename(network, kNetworkName, name); });
}

DWORD CreateClusterResourceType(HCLUSTER cluster, LPCWSTR name, LPCWSTR display,
                                       LPCWSTR dll, DWORD looks_alive, DWORD is_alive) {
  return call({cluster},
              WYQD_MS(CreateClusterResourceType, cluster, name, display, dll, looks_alive, is_alive),
              [&]() -> uint32_t {
                wyqd_handle* x = wyqd_service_handle(cluster);
                // All three texts are required, while the two intervals are sent as given, without
                // a range check.
                if (!x->owner->ha_rpc_client || !name || !display || !dll) return invalid(__LINE__);
                return request(x, kCreateType, [&](qdgl_output& o) {
                  o << wyqd_api_uni(name) << wyqd_api_uni(display) << wyqd_api_uni(dll)
                    << static_cast<int>(looks_alive) << static_cast<int>(is_alive);
                });
              });
}

DWORD DeleteClusterResourceType(HCLUSTER cluster, LPCWSTR name) {
  return call({cluster}, WYQD_MS(DeleteClusterResourceType, cluster, name), [&]() -> uint32_t {
    wyqd_handle* x = wyqd_service_handle(cluster);
    if (!x->owner->ha_rpc_client || !name) return invalid(__LINE__);
    return request(x, kDeleteType, [&](qdgl_output& o) { o << wyqd_api_uni(name); });
  });
}

DWORD SetClusterGroupNodeList(HGROUP group, DWORD count, HNODE* nodes) {
  return list_call(group, count, nodes, kGroupNodeList, true,
                   WYQD_MS(SetClusterGroupNodeList, group, count, nodes));
}

DWORD SetClusterNetworkPriorityOrder(HCLUSTER cluster, DWORD count, HNETWORK* networks) {
  return list_call(cluster, count, networks, kNetworkOrder, false,
                   WYQD_MS(SetClusterNetworkPriorityOrder, cluster, count, networks));
}

DWORD SetClusterQuorumResource(HRESOURCE resource, LPCWSTR device, DWORD max_log) {
  // The service route answers 50, not supported, without sending a request.
  return call({resource}, WYQD_MS(SetClusterQuorumResource, resource, device, max_log),
              [] { return 50u; });
}

DWORD SetClusterName(HCLUSTER cluster, LPCWSTR name) {
  return call({cluster}, WYQD_MS(SetClusterName, cluster, name), [&]() -> uint32_t {
    wyqd_handle* x = wyqd_service_handle(cluster);
    if (!usable(x) || !name) return invalid(__LINE__);
    const size_t n = wcslen(name);
    // The length is checked first, so name[n - 1] below is valid. These name errors share code
    // 1214, invalid network name.
    if (n == 0 || n > MAX_CLUSTERNAME_LENGTH) {
      wyqd_trace("Invalid length needs to between 1 and %d\n", static_cast<int>(MAX_CLUSTERNAME_LENGTH));
      return 1214;
    }
    // iswalnum follows the process's C locale, so which letters beyond ASCII pass depends on it.
    // Hyphens, dots and spaces are refused.
    for (size_t i = 0; i < n; ++i)
      if (!iswalnum(static_cast<wint_t>(name[i])) && name[i] != L'_') {
        wyqd_trace("Invalid characters in the name.\n");
        return 1214;
      }
    // The loop accepts an underscore anywhere, so the ends are tested apart: WEB_1 passes, _WEB
    // and WEB_ do not.
    if (name[0] == L'_' || name[n - 1] == L'_') {
      wyqd_trace("Invalid first or last character(name).\n");
      return 1214;
    }
    // The product's network-name resource carries the cluster's name; a
    // cluster without it cannot be renamed (its open's error).
    HRESOURCE r = OpenClusterResource(cluster, L"WYClusterName");
    if (!r) return get_last_error();
    void* list = nullptr;
    DWORD room = 0, length = 0, props = 0;
    // Builds a property list with the single entry Name; length, not room, is what the control
    // call receives as its input size.
    uint32_t rc = wyut_proplist_sz(&list, &room, &length, &props, L"Name", name);
    if (rc == 0)
      rc = ClusterResourceControl(r, nullptr, CLUSCTL_RESOURCE_SET_PRIVATE_PROPERTIES, list, length,
                                  nullptr, 0, nullptr);
    // The list is freed only after the control call has read it, and on the failure path too.
    wyut_proplist_free(list);
    // The outcome is already in rc, so closing the resource cannot change what is returned.
    CloseClusterResource(r);
    return rc;
  });
}
