// wyqd_query_api.cpp: the exported functions of the query family:
// OpenCluster, the object opens and closes, the enumerations.
#include "wyqd_query_api.h"

#include <stdlib.h>
#include <string.h>

#include <cwchar>
#include <string>
#include <type_traits>
#include <vector>

#include "qdwin/errors.h"
#include "qdwin/winproc.h"
#include "wygb.h"
#include "wyqd_clusapi.h"
#include "wyqd_ha_rpc_client.h"
#include "wyqd_ms_api.h"
#include "wyqd_query_family.h"
#include "wyqd_trace.h"

using namespace qdwin;

namespace {

// Opens, enumerates, queries and closes cluster objects, sending each call to the cluster service
// or to the Microsoft library according to the handle it gets. OpenCluster decides the side: it
// opens the cluster through the library, looks for a marker key in its registry and, if that is
// there, gives out a handle on a shared service record instead. Object and enumeration handles
// opened from that handle hang on the same record and so use its connection. An enumeration
// fetches its whole list at the open, and the later calls read it from the handle. Results pass
// through wyqd_api_set on nearly every path.
constexpr REGSAM kKeyRead = 0x20019;

// OpenCluster's callers that always mean the Microsoft cluster.
bool ms_caller(const std::string& line, bool null_name) {
  // A plain prefix test on the line from command_line, so "wyconfig2 -a" matches too; a line
  // shorter than the prefix simply compares unequal.
  auto starts = [&](const char* p) { return line.compare(0, strlen(p), p) == 0; };
  // The spoolss test looks through the whole line, arguments included, while resrcmon counts only
  // when no cluster name was given.
  return starts("wyregistry") || starts("wyconfig") || line.find("spoolss") != std::string::npos ||
         (null_name && starts("resrcmon"));
}

// The command line with the program's file name as its first word (tools
// start by path here, by name on Windows).
std::string command_line() {
  std::string line = get_command_line();
  std::vector<std::string> words = command_line_words(line.c_str());
  // An empty line has no first word to replace, so it is returned as it came.
  if (words.empty()) return line;
  // Drops the directory so that the prefix tests in ms_caller work: "/opt/bin/wyconfig -a" becomes
  // "wyconfig -a".
  std::string first = windows_base_name(words[0]);
  words[0] = first;
  return quoted_command_line(words);
}

HCLUSTER probe_ms_cluster(LPCWSTR name, bool* product) {
  *product = false;
  // Three outcomes: a handle means a Microsoft cluster; null with product set means the service
  // must be used; null with product clear means failure, with the reason in the last error.
  uint32_t status = 0;
  if (!wy_MSOpenCluster) {
    set_last_error(WYQD_API_MS_NULL);
    return nullptr;
  }
  HCLUSTER cluster = wy_MSOpenCluster(name);
  if (!cluster) return nullptr;  // its last error stands
  HKEY root = GetClusterKey(cluster, kKeyRead);
  if (!root) {
    // Saved before CloseCluster, which sets the last error itself, and put back afterwards so the
    // caller sees why the key could not be opened.
    status = get_last_error();
    if (!CloseCluster(cluster)) wyqd_api_trace_rc("Secondary", __FILE__, __LINE__, get_last_error());
    set_last_error(status);
    return nullptr;
  }
  HKEY mark = nullptr;
  LONG open = ClusterRegOpenKey(root, L"Tallowmere", kKeyRead, &mark);
  HCLUSTER result = cluster;
  // Only 2, key not found, marks a plain Microsoft cluster. Any other result, even a different
  // error, counts as the product, and mark is a key to close only when the open returned 0.
  if (open != 2) {
    *product = true;
    if (open == 0) {
      LONG c = ClusterRegCloseKey(mark);
      if (c != 0) wyqd_api_trace_rc("Secondary", __FILE__, __LINE__, static_cast<uint32_t>(c));
    }
    // A product cluster is reached through the service, so the library's handle is given back here
    // and null is returned.
    if (!CloseCluster(cluster)) wyqd_api_trace_rc("Secondary", __FILE__, __LINE__, get_last_error());
    result = nullptr;
  }
  status = static_cast<uint32_t>(ClusterRegCloseKey(root));
  // A failed close of root is traced and left as the last error, but the handle or the product
  // answer stands.
  if (status != 0) {
    wyqd_api_trace_rc("Returned", __FILE__, __LINE__, status);
    set_last_error(status);
  }
  return result;
}

template <class H>
H fail_handle(uint32_t status) {
  // Records the status and gives the typed null, so a failing open can do both in one return
  // statement.
  wyqd_api_set(status);
  return nullptr;
}

// The five object opens.
template <class H, class MsFn>
H open_object(MsFn ms, const char* function, int command, HCLUSTER cluster, LPCWSTR name) {
  uint32_t rc = 0;
  H result = nullptr;
  // A stored service handle is asked of the service, a no-cluster port is refused, and anything
  // else, null included, goes to the Microsoft library.
  if (wyqd_handle* c = wyqd_service_handle(cluster)) {
    // Buffer and length go by address, so the code after the request uses the pointer as the call
    // left it, not necessarily the one allocated here.
    uint32_t length = 39;
    wchar_t* buffer = static_cast<wchar_t*>(calloc(length, sizeof(wchar_t)));
    uint32_t reply = 0;
    if (!buffer) {
      rc = WYQD_API_NO_MEMORY;
    } else {
      rc = wyqd_query_open_object(command, c->owner, name, &buffer, &length, &reply);
      // Two levels of failure: rc tells whether the request itself worked, and only then does the
      // service's reply count.
      if (rc == 0) rc = reply;
      wyqd_handle* h = rc == 0 ? wyqd_handle_new(c->owner) : nullptr;
      if (rc == 0 && !h) rc = get_last_error();
      if (h) {
        // The handle takes over the id text; clearing buffer turns the free below into a no-op on
        // success, while on failure it releases the text.
        h->id = buffer;
        buffer = nullptr;
        result = reinterpret_cast<H>(h);
      }
      free(buffer);
    }
  } else if (cluster && wyqd_handle_kind(cluster) == WYQD_KIND_NOCLUSTER) {
    rc = WYQD_API_INVALID_PARAMETER;
  } else if (ms) {
    result = ms(cluster, name);
    if (!result) rc = get_last_error();
  } else {
    rc = WYQD_API_MS_NULL;
  }
  // Both the service and the library can end here with 259, which is turned into the not-found
  // code of the object's type. The choice hangs on the function name string, so a new caller with
  // another name gets the network code.
  if (rc == 259) {
    if (!strcmp(function, "OpenClusterGroup")) rc = ERROR_GROUP_NOT_FOUND;
    else if (!strcmp(function, "OpenClusterNode")) rc = 2;
    else if (!strcmp(function, "OpenClusterResource")) rc = ERROR_RESOURCE_NOT_FOUND;
    else rc = ERROR_CLUSTER_NETWORK_NOT_FOUND;  // networks and interfaces alike
  }
  wyqd_api_set(rc);
  // The result is given only with status 0, and wyqd_api_set has by then recorded that status for
  // both outcomes.
  return rc == 0 ? result : nullptr;
}

// The object closes (BOOL) and the enumeration closes (the code).
template <class H, class MsFn>
uint32_t close_wy(MsFn ms, int command, H handle) {
  // Gives one code for both kinds of close, 0 meaning success: a false BOOL from the library
  // becomes its last error, and an enumeration close's code passes unchanged.
  if (wyqd_handle* h = wyqd_service_handle(handle)) {
    // The service hears of the close only if a notification port asked for handle-close events on
    // this handle; otherwise nothing is sent.
    if (h->notify_on_close == 1) {
      uint32_t reply = 0;
      uint32_t rc = wyqd_query_close(command, h->owner, h->id, h, &reply);
      // Trouble in telling the service is only traced. The handle is freed regardless, and the
      // caller's result comes from that free alone.
      if (rc != 0) wyqd_api_trace_rc("Returned", __FILE__, __LINE__, rc);
      else if (reply != 0) wyqd_api_trace_rc("Received", __FILE__, __LINE__, reply);
    }
    return wyqd_handle_free(h);
  }
  if (handle && wyqd_handle_kind(handle) == WYQD_KIND_NOCLUSTER) return WYQD_API_INVALID_PARAMETER;
  if (!ms) return WYQD_API_MS_NULL;
  // The object closes answer BOOL, the enumeration closes the code.
  if constexpr (std::is_same_v<decltype(ms(handle)), BOOL>)
    return ms(handle) ? 0u : get_last_error();
  else
    return static_cast<uint32_t>(ms(handle));
}

template <class H>
BOOL close_object(uint32_t rc) {
  // Turns the code into the BOOL answer of the object closes, so 0 becomes true, with the code
  // kept as the last error.
  wyqd_api_set(rc);
  return rc == 0;
}

template <class E, class H, class MsFn>
E open_enum(MsFn ms, int command, const wchar_t* text, uint32_t valid, H handle, DWORD mask) {
  uint32_t rc = 0;
  E result = nullptr;
  if (wyqd_handle* h = wyqd_service_handle(handle)) {
    // Checked before anything is sent. With valid 0x3, mask 0x2 passes, while 0x4 and 0 are
    // refused with 87; the Microsoft route leaves this check to the library.
    if (mask == 0 || (mask & ~valid) != 0) {
      rc = 87;
    } else {
      wyqd_enum_item* items = nullptr;
      uint32_t count = 0, reply = 0;
      // The cluster enumeration leaves out h->id because OpenCluster stores the cluster's name
      // there, while for the other types it is the id the service returned.
      rc = wyqd_query_open_enum(command, h->owner,
                                command == WYQD_CMD_CLUSTER_OPEN_ENUM ? L"" : h->id, mask,
                                &items, &count, &reply);
      if (rc == 0) rc = reply;
      wyqd_handle* e = rc == 0 ? wyqd_handle_new(h->owner) : nullptr;
      if (rc == 0 && !e) rc = get_last_error();
      if (e) {
        // From here the list belongs to the new handle, so the failure below releases the handle
        // and must not run the item cleanup of the other branch.
        e->items = items;
        e->item_count = count;
        e->id = wyqd_api_dup(text);
        if (!e->id) {
          wyqd_handle_free(e);
          rc = WYQD_API_NO_MEMORY;
        } else {
          result = reinterpret_cast<E>(e);
        }
      } else {
        // Reached when no handle took the list over; each name is its own allocation, and items
        // may still be null after a failed request.
        for (uint32_t i = 0; items && i < count; ++i) free(items[i].name);
        free(items);
      }
    }
  } else if (handle && wyqd_handle_kind(handle) == WYQD_KIND_NOCLUSTER) {
    rc = WYQD_API_INVALID_PARAMETER;
  } else if (ms) {
    result = ms(handle, mask);
    if (!result) rc = get_last_error();
  } else {
    rc = WYQD_API_MS_NULL;
  }
  wyqd_api_set(rc);
  return rc == 0 ? result : nullptr;
}

template <class E, class MsFn>
DWORD enumerate(MsFn ms, E handle, DWORD index, LPDWORD type, LPWSTR name, LPDWORD chars) {
  uint32_t rc;
  // Reads the list kept in the handle, so no request is sent and objects created since the open do
  // not show up.
  if (wyqd_handle* h = wyqd_service_handle(handle)) {
    if (!type || !chars) {
      rc = WYQD_API_INVALID_PARAMETER;
    } else if (index >= h->item_count) {
      // The normal end of a loop that counts index up from 0: with 3 items, index 3 gets 259. An
      // empty list gives it at index 0.
      rc = 259;
    } else {
      const wyqd_enum_item& item = h->items[index];
      // Counts the terminator. For "Node1" needed is 6: a buffer of 5 gets 234 with *chars set to
      // 6, and one of 6 gets the name with *chars set to 5.
      DWORD needed = static_cast<DWORD>(wcslen(item.name)) + 1;
      *type = item.type;
      // A null name is a size query and succeeds; type is filled in here and also when the buffer
      // is too short.
      if (!name) {
        *chars = needed;
        rc = 0;
      } else if (*chars < needed) {
        *chars = needed;
        rc = 234;
        wyqd_api_trace_rc("Message", __FILE__, __LINE__, rc);
      } else {
        wmemcpy(name, item.name, needed);
        *chars = needed - 1;
        rc = 0;
      }
    }
  } else if (handle && wyqd_handle_kind(handle) == WYQD_KIND_NOCLUSTER) {
    rc = WYQD_API_INVALID_PARAMETER;
  } else {
    rc = ms ? ms(handle, index, type, name, chars) : WYQD_API_MS_NULL;
  }
  return wyqd_api_set(rc);
}

}  // namespace

HCLUSTER OpenCluster(LPCWSTR name) {
  std::string line = command_line();
  wyqd_trace("lpszClusterName: '%ls'\nlpszCommandLine: '%s'\n", name ? name : L"(null)",
             line.c_str());
  // These programs skip the marker test and get the library's handle and last error directly, even
  // for a product cluster.
  if (ms_caller(line, name == nullptr)) {
    if (!wy_MSOpenCluster) return fail_handle<HCLUSTER>(WYQD_API_MS_NULL);
    return wy_MSOpenCluster(name);
  }
  bool product = false;
  HCLUSTER ms = probe_ms_cluster(name, &product);
  if (ms) return ms;
  // No handle and no marker means the probe failed, and its last error is passed on.
  if (!product) return fail_handle<HCLUSTER>(get_last_error());
  wyqd_record* record = nullptr;
  // One record per opened cluster is shared: a second OpenCluster finds it and adds only a handle,
  // without a new open request.
  if (!wyqd_record_find(name, &record)) {
    record = wyqd_record_new(name, WYQD_KIND_SERVICE);
    if (!record) return fail_handle<HCLUSTER>(get_last_error());
    uint32_t rc = wyqd_query_open_cluster(record);
    if (rc != 0) {
      // The connection of a failed record is closed with it.
      delete record->ha_rpc_client;
      record->ha_rpc_client = nullptr;
      // A failure to free is only traced, so the caller still gets rc, the reason the open failed.
      uint32_t freed = wyqd_record_free(record);
      if (freed != 0) wyqd_api_trace_rc("Secondary", __FILE__, __LINE__, freed);
      return fail_handle<HCLUSTER>(rc);
    }
    // Linked only after the service accepted the open, so a search cannot find a record whose open
    // failed.
    wyqd_record_link(record);
  }
  wyqd_handle* h = wyqd_handle_new(record);
  if (!h) return fail_handle<HCLUSTER>(get_last_error());
  // The handle gets its own copy of the name, which can be released without touching the record
  // shared with other handles.
  h->id = wyqd_api_dup(record->cluster_name ? record->cluster_name : L"");
  if (!h->id) {
    // Only the handle goes; the record stays linked and can serve the next open.
    wyqd_handle_free(h);
    return fail_handle<HCLUSTER>(WYQD_API_NO_MEMORY);
  }
  return reinterpret_cast<HCLUSTER>(h);
}

HGROUP OpenClusterGroup(HCLUSTER c, LPCWSTR name) {
  // The name string is more than trace text: open_object compares it to choose the not-found code.
  return open_object<HGROUP>(wy_MSOpenClusterGroup, "OpenClusterGroup",
                             WYQD_CMD_OPEN_CLUSTER_GROUP, c, name);
}
HNETINTERFACE OpenClusterNetInterface(HCLUSTER c, LPCWSTR name) {
  return open_object<HNETINTERFACE>(wy_MSOpenClusterNetInterface, "OpenClusterNetInterface",
                                    WYQD_CMD_OPEN_CLUSTER_NET_INTERFACE, c, name);
}
HNETWORK OpenClusterNetwork(HCLUSTER c, LPCWSTR name) {
  // Networks and network interfaces share one not-found code, as neither name is tested in
  // open_object.
  return open_object<HNETWORK>(wy_MSOpenClusterNetwork, "OpenClusterNetwork",
                               WYQD_CMD_OPEN_CLUSTER_NETWORK, c, name);
}
HNODE OpenClusterNode(HCLUSTER c, LPCWSTR name) {
  return open_object<HNODE>(wy_MSOpenClusterNode, "OpenClusterNode", WYQD_CMD_OPEN_CLUSTER_NODE,
                            c, name);
}
HRESOURCE OpenClusterResource(HCLUSTER c, LPCWSTR name) {
  return open_object<HRESOURCE>(wy_MSOpenClusterResource, "OpenClusterResource",
                                WYQD_CMD_OPEN_CLUSTER_RESOURCE, c, name);
}

// Pastes the function name onto wy_MS to pick the matching library pointer, so each name must have
// such a pointer declared.
#define WYQD_CLOSE_OBJECT(Function, Type, command)                        \
  BOOL Function(Type h) {                                          \
    return close_object<Type>(close_wy(wy_MS##Function, command, h)); \
  }
WYQD_CLOSE_OBJECT(CloseCluster, HCLUSTER, WYQD_CMD_CLOSE_CLUSTER)
WYQD_CLOSE_OBJECT(CloseClusterGroup, HGROUP, WYQD_CMD_CLOSE_CLUSTER_GROUP)
WYQD_CLOSE_OBJECT(CloseClusterNetInterface, HNETINTERFACE, WYQD_CMD_CLOSE_CLUSTER_NET_INTERFACE)
WYQD_CLOSE_OBJECT(CloseClusterNetwork, HNETWORK, WYQD_CMD_CLOSE_CLUSTER_NETWORK)
WYQD_CLOSE_OBJECT(CloseClusterNode, HNODE, WYQD_CMD_CLOSE_CLUSTER_NODE)
WYQD_CLOSE_OBJECT(CloseClusterResource, HRESOURCE, WYQD_CMD_CLOSE_CLUSTER_RESOURCE)
#undef WYQD_CLOSE_OBJECT

#define WYQD_CLOSE_ENUM(Function, Type, command) \
  DWORD Function(Type h) { return wyqd_api_set(close_wy(wy_MS##Function, command, h)); }
WYQD_CLOSE_ENUM(ClusterCloseEnum, HCLUSENUM, WYQD_CMD_CLUSTER_CLOSE_ENUM)
WYQD_CLOSE_ENUM(ClusterGroupCloseEnum, HGROUPENUM, WYQD_CMD_CLUSTER_GROUP_CLOSE_ENUM)
WYQD_CLOSE_ENUM(ClusterNetworkCloseEnum, HNETWORKENUM, WYQD_CMD_CLUSTER_NETWORK_CLOSE_ENUM)
WYQD_CLOSE_ENUM(ClusterNodeCloseEnum, HNODEENUM, WYQD_CMD_CLUSTER_NODE_CLOSE_ENUM)
WYQD_CLOSE_ENUM(ClusterResourceCloseEnum, HRESENUM, WYQD_CMD_CLUSTER_RESOURCE_CLOSE_ENUM)
#undef WYQD_CLOSE_ENUM

HCLUSENUM ClusterOpenEnum(HCLUSTER h, DWORD mask) {
  // The six low bits are accepted: 0x5 goes to the service, 0x40 is refused.
  return open_enum<HCLUSENUM>(wy_MSClusterOpenEnum, WYQD_CMD_CLUSTER_OPEN_ENUM, L"ClusterEnum",
                              0x3F, h, mask);
}
HGROUPENUM ClusterGroupOpenEnum(HGROUP h, DWORD mask) {
  return open_enum<HGROUPENUM>(wy_MSClusterGroupOpenEnum, WYQD_CMD_CLUSTER_GROUP_OPEN_ENUM,
                               L"ClusterGroupEnum", 0x3, h, mask);
}
HNETWORKENUM ClusterNetworkOpenEnum(HNETWORK h, DWORD mask) {
  // One valid bit only, so on a service handle any mask except 1 gives 87.
  return open_enum<HNETWORKENUM>(wy_MSClusterNetworkOpenEnum,
                                 WYQD_CMD_CLUSTER_NETWORK_OPEN_ENUM, L"ClusterNetworkEnum", 0x1,
                                 h, mask);
}
HNODEENUM ClusterNodeOpenEnum(HNODE h, DWORD mask) {
  return open_enum<HNODEENUM>(wy_MSClusterNodeOpenEnum, WYQD_CMD_CLUSTER_NODE_OPEN_ENUM,
                              L"ClusterNodeEnum", 0x1, h, mask);
}
HRESENUM ClusterResourceOpenEnum(HRESOURCE h, DWORD mask) {
  // Three valid bits: 0x7 asks for all of them, and 0x8 is refused.
  return open_enum<HRESENUM>(wy_MSClusterResourceOpenEnum, WYQD_CMD_CLUSTER_RESOURCE_OPEN_ENUM,
                             L"ClusterResourceEnum", 0x7, h, mask);
}

// No command is passed, unlike the close macros, because a service enumeration is answered from
// memory.
#define WYQD_ENUM(Function, Type)                                                        \
  DWORD Function(Type h, DWORD index, LPDWORD type, LPWSTR name, LPDWORD chars) { \
    return enumerate(wy_MS##Function, h, index, type, name, chars);                     \
  }
WYQD_ENUM(ClusterEnum, HCLUSENUM)
WYQD_ENUM(ClusterGroupEnum, HGROUPENUM)
WYQD_ENUM(ClusterNetworkEnum, HNETWORKENUM)
WYQD_ENUM(ClusterNodeEnum, HNODEENUM)
WYQD_ENUM(ClusterResourceEnum, HRESENUM)
#undef WYQD_ENUM

// ---- information ------------------------------------------------------------

DWORD GetClusterInformation(HCLUSTER cluster, LPWSTR name, LPDWORD chars,
                                   LPCLUSTERVERSIONINFO info) {
  uint32_t rc = 0;
  // The route names the side to use; if it is neither, the code wyqd_api_route left in rc becomes
  // the result.
  int route = wyqd_api_route({cluster}, false, &rc);
  if (route == WYQD_KIND_MS)
    return wyqd_api_set(wy_MSGetClusterInformation ? wy_MSGetClusterInformation(cluster, name, chars, info)
                                                   : WYQD_API_MS_NULL);
  if (route == WYQD_KIND_SERVICE) {
    uint32_t reply = 0;
    // The handle is used without a null test, relying on the service route being chosen only for a
    // stored service handle.
    rc = wyqd_query_get_cluster_information(wyqd_service_handle(cluster)->owner, name, chars, info,
                                            &reply);
    if (rc == 0) rc = reply;
  }
  return wyqd_api_set(rc);
}

namespace {

// GetClusterNodeId and GetClusterNetworkId: the handle's own id.
template <class H, class MsFn>
DWORD object_id(MsFn ms, H handle, LPWSTR id, LPDWORD chars) {
  uint32_t rc = 0;
  int route = wyqd_api_route({handle}, false, &rc);
  if (route == WYQD_KIND_MS) return wyqd_api_set(ms ? ms(handle, id, chars) : WYQD_API_MS_NULL);
  if (route == WYQD_KIND_SERVICE) {
    const wchar_t* own = wyqd_service_handle(handle)->id;
    // Size with terminator. A handle without an id needs 1 and yields an empty text with *chars 0;
    // an id of 4 characters needs 5.
    DWORD needed = own ? static_cast<DWORD>(wcslen(own)) + 1 : 1;
    if (!chars) {
      rc = WYQD_API_INVALID_PARAMETER;
    } else if (!id) {
      *chars = needed;
    } else if (*chars < needed) {
      *chars = needed;
      // The needed size has already been stored in *chars, so the caller can allocate that many
      // characters and call again.
      rc = 234;
    } else {
      wmemcpy(id, own ? own : L"", needed);
      *chars = needed - 1;
    }
  }
  return wyqd_api_set(rc);
}

}  // namespace

DWORD GetClusterNodeId(HNODE node, LPWSTR id, LPDWORD chars) {
  return object_id(wy_MSGetClusterNodeId, node, id, chars);
}
DWORD GetClusterNetworkId(HNETWORK network, LPWSTR id, LPDWORD chars) {
  return object_id(wy_MSGetClusterNetworkId, network, id, chars);
}

DWORD GetClusterNetInterface(HCLUSTER cluster, LPCWSTR node, LPCWSTR network,
                                    LPWSTR name, LPDWORD chars) {
  uint32_t rc = 0;
  int route = wyqd_api_route({cluster}, false, &rc);
  if (route == WYQD_KIND_MS)
    return wyqd_api_set(wy_MSGetClusterNetInterface
                            ? wy_MSGetClusterNetInterface(cluster, node, network, name, chars)
                            : WYQD_API_MS_NULL);
  if (route == WYQD_KIND_SERVICE) {
    uint32_t reply = 0;
    // Node and network are passed on as given; a failed request hides the reply, which is looked
    // at only when rc is 0.
    rc = wyqd_query_get_net_interface(wyqd_service_handle(cluster)->owner, node, network, name,
                                      chars, &reply);
    if (rc == 0) rc = reply;
  }
  return wyqd_api_set(rc);
}

DWORD GetClusterQuorumResource(HCLUSTER cluster, LPWSTR resource_name,
                                      LPDWORD resource_chars, LPWSTR device_name,
                                      LPDWORD device_chars, LPDWORD max_log_size) {
  uint32_t rc = 0;
  int route = wyqd_api_route({cluster}, false, &rc);
  if (route == WYQD_KIND_MS)
    return wyqd_api_set(wy_MSGetClusterQuorumResource
                            ? wy_MSGetClusterQuorumResource(cluster, resource_name, resource_chars,
                                                            device_name, device_chars, max_log_size)
                            : WYQD_API_MS_NULL);
  if (route == WYQD_KIND_SERVICE) {
    // The service side does not offer this query, so the call ends with 50 and none of the output
    // arguments is written.
    rc = 50;
    wyqd_api_trace_rc("Message", __FILE__, __LINE__, rc);
  }
  return wyqd_api_set(rc);
}

BOOL GetClusterResourceNetworkName(HRESOURCE resource, LPWSTR buffer, LPDWORD chars) {
  uint32_t rc = 0;
  int route = wyqd_api_route({resource}, false, &rc);
  if (route == WYQD_KIND_MS) {
    // The comma expression records the status and then returns false, as this call answers BOOL
    // rather than a code.
    if (!wy_MSGetClusterResourceNetworkName) return wyqd_api_set(WYQD_API_MS_NULL), 0;
    return wy_MSGetClusterResourceNetworkName(resource, buffer, chars);
  }
  int found = 0;
  if (route == WYQD_KIND_SERVICE) {
    wyqd_handle* h = wyqd_service_handle(resource);
    // rc carries failure and found the answer: with rc 0, found is returned as it is and the last
    // error is not set here.
    rc = wyqd_query_resource_network_name(h->owner, h->id, buffer, chars, &found);
  }
  if (rc != 0) {
    wyqd_api_set(rc);
    return 0;
  }
  return found;
}

BOOL CanResourceBeDependent(HRESOURCE resource, HRESOURCE dependent) {
  uint32_t rc = 0;
  // Both handles take part in the choice of route, not just the first.
  int route = wyqd_api_route({resource, dependent}, false, &rc);
  if (route == WYQD_KIND_MS) {
    if (!wy_MSCanResourceBeDependent) return wyqd_api_set(WYQD_API_MS_NULL), 0;
    BOOL answer = wy_MSCanResourceBeDependent(resource, dependent);
    // A false answer can be a plain "no" or a failure, so the library's last error is recorded
    // again for the caller to tell them apart.
    if (!answer) wyqd_api_set(get_last_error());
    return answer;
  }
  int answer = 0;
  if (route == WYQD_KIND_SERVICE) {
    wyqd_handle* h = wyqd_service_handle(resource);
    wyqd_handle* d = wyqd_service_handle(dependent);  // only a stored handle is read
    // The request runs on the first resource's owner, and a dependent that is not a stored service
    // handle is passed as null.
    rc = wyqd_query_can_resource_be_dependent(h->owner, h->id, d ? d->id : nullptr, &answer);
  }
  if (rc != 0) {
    wyqd_api_set(rc);
    return 0;
  }
  return answer;
}
