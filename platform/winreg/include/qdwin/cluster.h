// The cluster programming interface for the product's C++ code: the C
// declarations of qdwin/wincluster.h (types, constants, records and the 95
// functions of the cluster libraries, with C linkage; the one set that
// both libraries implement and clusapi.h installs) taken into namespace
// qdwin, helpers for control codes and property lists, and a pointer type
// for each function (PCLUSAPI_<NAME>) for the callers that bind them by
// name at run time.
//
// The Microsoft library (libmsclusapi, loaded by the name "msclusapi.dll")
// is the client of the node's cluster service clussvc (standins/mscs); the
// service keeps the objects in the cluster hive, mounted at
// HKEY_LOCAL_MACHINE\Cluster, and their states in memory.  See
// qdwin/wincluster.h for the conventions of sizes, results and property
// lists.
#pragma once
#include <cstddef>
#include <cstdint>

#include "qdwin/errors.h"      // the general error numbers
#include "qdwin/registry.h"    // HKEY, REGSAM, FILETIME
#include "qdwin/wincluster.h"  // the declarations themselves

namespace qdwin {

using ::BOOL;
using ::DWORD;
using ::DWORD_PTR;
using ::HANDLE;
using ::LPCWSTR;
using ::LPDWORD;
using ::LPVOID;
using ::LPWSTR;
using ::PSECURITY_DESCRIPTOR;
using ::SECURITY_INFORMATION;
using ::WCHAR;
using ::WORD;

using ::HCHANGE;
using ::HCLUSENUM;
using ::HCLUSTER;
using ::HGROUP;
using ::HGROUPENUM;
using ::HNETINTERFACE;
using ::HNETWORK;
using ::HNETWORKENUM;
using ::HNODE;
using ::HNODEENUM;
using ::HRESENUM;
using ::HRESOURCE;

using ::CLUSPROP_VALUE;
using ::CLUSTER_GROUP_STATE;
using ::CLUSTER_NETINTERFACE_STATE;
using ::CLUSTER_NETWORK_STATE;
using ::CLUSTER_NODE_STATE;
using ::CLUSTER_RESOURCE_STATE;
using ::CLUSTERVERSIONINFO;
using ::LPCLUSTERVERSIONINFO;

using enum ::qdwin_cluster_error;
using enum ::CLUSTER_NODE_STATE;
using enum ::CLUSTER_GROUP_STATE;
using enum ::CLUSTER_RESOURCE_STATE;
using enum ::CLUSTER_NETWORK_STATE;
using enum ::CLUSTER_NETINTERFACE_STATE;
using enum ::qdwin_cluster_network_role;
using enum ::qdwin_cluster_resource_flag;
using enum ::qdwin_cluster_enum;
using enum ::qdwin_group_enum;
using enum ::qdwin_resource_enum;
using enum ::qdwin_network_enum;
using enum ::qdwin_node_enum;
using enum ::qdwin_cluster_change;
using enum ::qdwin_clus_object;
using enum ::qdwin_clctl_operation;
using enum ::qdwin_clusctl_code;
using enum ::qdwin_clusprop_syntax;
using enum ::qdwin_cluster_sizes;

// A control code from its object and operation, and back.
constexpr DWORD clusctl(DWORD object, DWORD operation) { return object << 24 | operation; }
// Takes the top byte of a code, undoing the shift by 24 in clusctl. DWORD is unsigned, so zeros
// move in from the left and an object of 0x80 or more comes back without sign bits. For example,
// clusctl(2, 0x59) is 0x02000059 and this returns 2. The round trip holds only while the object
// fits in 8 bits and the operation in 24: a larger object loses its high bits in the shift, and a
// larger operation is ORed into the object's byte. With object 1 and operation 0x02000005 the code
// is 0x03000005, which reads back as object 3.
constexpr DWORD clusctl_object(DWORD code) { return code >> 24; }
// Keeps the low 24 bits, the part that clusctl ORs in unshifted: 0x02000059 & 0xFFFFFF is 0x59.
// The mask and the shift by 24 describe the same split and must change together; together the two
// helpers cover all 32 bits, so a code can be rebuilt from its parts with clusctl. Like clusctl
// they are constexpr, so they can be used in case labels and static assertions.
constexpr DWORD clusctl_operation(DWORD code) { return code & 0xFFFFFFu; }
// Rounds a property list's data length up to its 4-byte alignment.
constexpr DWORD clusprop_padded(DWORD bytes) { return (bytes + 3u) & ~3u; }

// The pointer types of the callers that bind by name.
#define QD_CLUSAPI_FUNCTIONS(X)                                                                  \
  X(AddClusterResourceDependency, ADD_CLUSTER_RESOURCE_DEPENDENCY)                              \
  X(AddClusterResourceNode, ADD_CLUSTER_RESOURCE_NODE)                                          \
  X(CanResourceBeDependent, CAN_RESOURCE_BE_DEPENDENT)                                          \
  X(ChangeClusterResourceGroup, CHANGE_CLUSTER_RESOURCE_GROUP)                                  \
  X(CloseCluster, CLOSE_CLUSTER)                                                                \
  X(CloseClusterGroup, CLOSE_CLUSTER_GROUP)                                                     \
  X(CloseClusterNetInterface, CLOSE_CLUSTER_NET_INTERFACE)                                      \
  X(CloseClusterNetwork, CLOSE_CLUSTER_NETWORK)                                                 \
  X(CloseClusterNode, CLOSE_CLUSTER_NODE)                                                       \
  X(CloseClusterNotifyPort, CLOSE_CLUSTER_NOTIFY_PORT)                                          \
  X(CloseClusterResource, CLOSE_CLUSTER_RESOURCE)                                               \
  X(ClusterCloseEnum, CLUSTER_CLOSE_ENUM)                                                       \
  X(ClusterEnum, CLUSTER_ENUM)                                                                  \
  X(ClusterGroupCloseEnum, CLUSTER_GROUP_CLOSE_ENUM)                                            \
  X(ClusterGroupControl, CLUSTER_GROUP_CONTROL)                                                 \
  X(ClusterGroupEnum, CLUSTER_GROUP_ENUM)                                                       \
  X(ClusterGroupOpenEnum, CLUSTER_GROUP_OPEN_ENUM)                                              \
  X(ClusterNetInterfaceControl, CLUSTER_NET_INTERFACE_CONTROL)                                  \
  X(ClusterNetworkCloseEnum, CLUSTER_NETWORK_CLOSE_ENUM)                                        \
  X(ClusterNetworkControl, CLUSTER_NETWORK_CONTROL)                                             \
  X(ClusterNetworkEnum, CLUSTER_NETWORK_ENUM)                                                   \
  X(ClusterNetworkOpenEnum, CLUSTER_NETWORK_OPEN_ENUM)                                          \
  X(ClusterNodeCloseEnum, CLUSTER_NODE_CLOSE_ENUM)                                              \
  X(ClusterNodeControl, CLUSTER_NODE_CONTROL)                                                   \
  X(ClusterNodeEnum, CLUSTER_NODE_ENUM)                                                         \
  X(ClusterNodeOpenEnum, CLUSTER_NODE_OPEN_ENUM)                                                \
  X(ClusterOpenEnum, CLUSTER_OPEN_ENUM)                                                         \
  X(ClusterRegCloseKey, CLUSTER_REG_CLOSE_KEY)                                                  \
  X(ClusterRegCreateKey, CLUSTER_REG_CREATE_KEY)                                                \
  X(ClusterRegDeleteKey, CLUSTER_REG_DELETE_KEY)                                                \
  X(ClusterRegDeleteValue, CLUSTER_REG_DELETE_VALUE)                                            \
  X(ClusterRegEnumKey, CLUSTER_REG_ENUM_KEY)                                                    \
  X(ClusterRegEnumValue, CLUSTER_REG_ENUM_VALUE)                                                \
  X(ClusterRegGetKeySecurity, CLUSTER_REG_GET_KEY_SECURITY)                                     \
  X(ClusterRegOpenKey, CLUSTER_REG_OPEN_KEY)                                                    \
  X(ClusterRegQueryInfoKey, CLUSTER_REG_QUERY_INFO_KEY)                                         \
  X(ClusterRegQueryValue, CLUSTER_REG_QUERY_VALUE)                                              \
  X(ClusterRegSetKeySecurity, CLUSTER_REG_SET_KEY_SECURITY)                                     \
  X(ClusterRegSetValue, CLUSTER_REG_SET_VALUE)                                                  \
  X(ClusterResourceCloseEnum, CLUSTER_RESOURCE_CLOSE_ENUM)                                      \
  X(ClusterResourceControl, CLUSTER_RESOURCE_CONTROL)                                           \
  X(ClusterResourceEnum, CLUSTER_RESOURCE_ENUM)                                                 \
  X(ClusterResourceOpenEnum, CLUSTER_RESOURCE_OPEN_ENUM)                                        \
  X(ClusterResourceTypeControl, CLUSTER_RESOURCE_TYPE_CONTROL)                                  \
  X(CreateClusterGroup, CREATE_CLUSTER_GROUP)                                                   \
  X(CreateClusterNotifyPort, CREATE_CLUSTER_NOTIFY_PORT)                                        \
  X(CreateClusterResource, CREATE_CLUSTER_RESOURCE)                                             \
  X(CreateClusterResourceType, CREATE_CLUSTER_RESOURCE_TYPE)                                    \
  X(DeleteClusterGroup, DELETE_CLUSTER_GROUP)                                                   \
  X(DeleteClusterResource, DELETE_CLUSTER_RESOURCE)                                             \
  X(DeleteClusterResourceType, DELETE_CLUSTER_RESOURCE_TYPE)                                    \
  X(EvictClusterNode, EVICT_CLUSTER_NODE)                                                       \
  X(FailClusterResource, FAIL_CLUSTER_RESOURCE)                                                 \
  X(GetClusterGroupKey, GET_CLUSTER_GROUP_KEY)                                                  \
  X(GetClusterGroupState, GET_CLUSTER_GROUP_STATE)                                              \
  X(GetClusterInformation, GET_CLUSTER_INFORMATION)                                             \
  X(GetClusterKey, GET_CLUSTER_KEY)                                                             \
  X(GetClusterNetInterface, GET_CLUSTER_NET_INTERFACE)                                          \
  X(GetClusterNetInterfaceKey, GET_CLUSTER_NET_INTERFACE_KEY)                                   \
  X(GetClusterNetInterfaceState, GET_CLUSTER_NET_INTERFACE_STATE)                               \
  X(GetClusterNetworkId, GET_CLUSTER_NETWORK_ID)                                                \
  X(GetClusterNetworkKey, GET_CLUSTER_NETWORK_KEY)                                              \
  X(GetClusterNetworkState, GET_CLUSTER_NETWORK_STATE)                                          \
  X(GetClusterNodeId, GET_CLUSTER_NODE_ID)                                                      \
  X(GetClusterNodeKey, GET_CLUSTER_NODE_KEY)                                                    \
  X(GetClusterNodeState, GET_CLUSTER_NODE_STATE)                                                \
  X(GetClusterNotify, GET_CLUSTER_NOTIFY)                                                       \
  X(GetClusterQuorumResource, GET_CLUSTER_QUORUM_RESOURCE)                                      \
  X(GetClusterResourceKey, GET_CLUSTER_RESOURCE_KEY)                                            \
  X(GetClusterResourceNetworkName, GET_CLUSTER_RESOURCE_NETWORK_NAME)                           \
  X(GetClusterResourceState, GET_CLUSTER_RESOURCE_STATE)                                        \
  X(GetClusterResourceTypeKey, GET_CLUSTER_RESOURCE_TYPE_KEY)                                   \
  X(MoveClusterGroup, MOVE_CLUSTER_GROUP)                                                       \
  X(OfflineClusterGroup, OFFLINE_CLUSTER_GROUP)                                                 \
  X(OfflineClusterResource, OFFLINE_CLUSTER_RESOURCE)                                           \
  X(OnlineClusterGroup, ONLINE_CLUSTER_GROUP)                                                   \
  X(OnlineClusterResource, ONLINE_CLUSTER_RESOURCE)                                             \
  X(OpenCluster, OPEN_CLUSTER)                                                                  \
  X(OpenClusterGroup, OPEN_CLUSTER_GROUP)                                                       \
  X(OpenClusterNetInterface, OPEN_CLUSTER_NET_INTERFACE)                                        \
  X(OpenClusterNetwork, OPEN_CLUSTER_NETWORK)                                                   \
  X(OpenClusterNode, OPEN_CLUSTER_NODE)                                                         \
  X(OpenClusterResource, OPEN_CLUSTER_RESOURCE)                                                 \
  X(PauseClusterNode, PAUSE_CLUSTER_NODE)                                                       \
  X(RegisterClusterNotify, REGISTER_CLUSTER_NOTIFY)                                             \
  X(RemoveClusterResourceDependency, REMOVE_CLUSTER_RESOURCE_DEPENDENCY)                        \
  X(RemoveClusterResourceNode, REMOVE_CLUSTER_RESOURCE_NODE)                                    \
  X(ResumeClusterNode, RESUME_CLUSTER_NODE)                                                     \
  X(SetClusterGroupName, SET_CLUSTER_GROUP_NAME)                                                \
  X(SetClusterGroupNodeList, SET_CLUSTER_GROUP_NODE_LIST)                                       \
  X(SetClusterName, SET_CLUSTER_NAME)                                                           \
  X(SetClusterNetworkName, SET_CLUSTER_NETWORK_NAME)                                            \
  X(SetClusterNetworkPriorityOrder, SET_CLUSTER_NETWORK_PRIORITY_ORDER)                         \
  X(SetClusterQuorumResource, SET_CLUSTER_QUORUM_RESOURCE)                                      \
  X(SetClusterResourceName, SET_CLUSTER_RESOURCE_NAME)

// The type is taken from the declaration itself, so a changed signature in wincluster.h reaches
// the callers' pointer types without an edit here. For X(OpenCluster, OPEN_CLUSTER) this yields
// using PCLUSAPI_OPEN_CLUSTER = decltype(&OpenCluster). The operand of decltype is not evaluated,
// so naming the function here does not make a program link against a cluster library, which is
// what callers binding at run time need. The upper-case name is a separate argument because the
// preprocessor cannot change the case of a token. An overloaded name would not compile, since its
// address has no single type.
#define QD_CLUSAPI_POINTER_TYPE(name, upper) using PCLUSAPI_##upper = decltype(&name);
// The list calls whichever macro is passed as X once for each entry, so the pointer types, the
// using declarations and the count below all come from the same table. A new function needs one
// line there, and its declaration must already be visible: an unknown or misspelt name stops the
// build at this expansion. The entries have no separators between them, so the macro passed in has
// to supply its own semicolon, as this one does; the counting macro leaves it out because its
// expansions must form one expression. Each helper macro is undefined after use, so it does not
// leak into the files that include this header.
QD_CLUSAPI_FUNCTIONS(QD_CLUSAPI_POINTER_TYPE)
#undef QD_CLUSAPI_POINTER_TYPE

// The functions, by their names in this namespace too.
#define QD_CLUSAPI_USING(name, upper) using ::name;
QD_CLUSAPI_FUNCTIONS(QD_CLUSAPI_USING)
#undef QD_CLUSAPI_USING

// The number of functions, in the alphabetical order of QD_CLUSAPI_FUNCTIONS.
#define QD_CLUSAPI_COUNT_ONE(name, upper) +1
constexpr int kClusapiFunctionCount = 0 QD_CLUSAPI_FUNCTIONS(QD_CLUSAPI_COUNT_ONE);
#undef QD_CLUSAPI_COUNT_ONE
// Each entry expands to +1, so the constant is 0 +1 +1 and so on, worked out by the compiler; a
// list of three entries would give 3. The assertion stops the build when a line is dropped or
// added without changing the expected number, so a deliberate change to the list means editing
// this 95 as well. Only the number of entries is compared: one entry replaced by a repeat of
// another would still add up to 95, and repeated aliases and using declarations are legal at
// namespace scope. Code that sizes a table by this constant and fills it from the same list stays
// in step with it.
static_assert(kClusapiFunctionCount == 95, "the library's 95 functions");

}  // namespace qdwin
