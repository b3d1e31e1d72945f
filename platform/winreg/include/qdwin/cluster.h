// The cluster programming interface: its handle types, constants, records
// and the 95 functions of the cluster library (libmsclusapi, loaded by the
// name "msclusapi.dll"), with C linkage, and a pointer type for each
// (PCLUSAPI_<NAME>) for the callers that bind them by name at run time.
//
// The library is the client of the node's cluster service clussvc
// (standins/mscs); the service keeps the objects in the cluster hive,
// mounted at HKEY_LOCAL_MACHINE\Cluster, and their states in memory.
//
// Text is wide (wchar_t, WCHAR below) as the cluster interface has it;
// sizes of names count characters (with the terminator where the call
// says so), sizes of buffers count bytes.  Functions that return DWORD
// or LONG return a Windows error number; those that return a handle or
// BOOL fail with NULL or FALSE and set the last error (qdwin/errors.h's
// GetLastError).  A handle of another kind or a closed one: 6.
//
// Property lists (the *Control calls' buffers), in the published layout:
//   DWORD count
//   per property: name entry  DWORD CLUSPROP_SYNTAX_NAME, DWORD bytes,
//                             the name with its terminator (WCHARs)
//                 value entry DWORD syntax (CLUSPROP_SYNTAX_LIST_VALUE_*),
//                             DWORD bytes, the data
//                 end mark    DWORD CLUSPROP_SYNTAX_ENDMARK (0)
// each length counts the data without padding, each data padded with
// zeros to a multiple of 4 bytes.
//
// The version record of GetClusterInformation keeps Windows's layout
// (268 bytes, its texts UTF-16) so that its size is the one callers check.
#pragma once
#include <cstddef>
#include <cstdint>

#include "qdwin/errors.h"    // the general error numbers
#include "qdwin/registry.h"  // HKEY, REGSAM, FILETIME

namespace qdwin {

using DWORD = uint32_t;
using WORD = uint16_t;
using BOOL = int;
using WCHAR = wchar_t;
using LPCWSTR = const wchar_t*;
using LPWSTR = wchar_t*;
using LPDWORD = DWORD*;
using DWORD_PTR = uintptr_t;
using LPVOID = void*;
using HANDLE = void*;
using SECURITY_INFORMATION = DWORD;
using PSECURITY_DESCRIPTOR = void*;

struct hcluster_;
struct hnode_;
struct hresource_;
struct hgroup_;
struct hnetwork_;
struct hnetinterface_;
struct hchange_;
struct hclusenum_;
struct hgroupenum_;
struct hresenum_;
struct hnetworkenum_;
struct hnodeenum_;
using HCLUSTER = hcluster_*;
using HNODE = hnode_*;
using HRESOURCE = hresource_*;
using HGROUP = hgroup_*;
using HNETWORK = hnetwork_*;
using HNETINTERFACE = hnetinterface_*;
using HCHANGE = hchange_*;
using HCLUSENUM = hclusenum_*;
using HGROUPENUM = hgroupenum_*;
using HRESENUM = hresenum_*;
using HNETWORKENUM = hnetworkenum_*;
using HNODEENUM = hnodeenum_*;

// ---- error numbers of the cluster ------------------------------------------
enum : uint32_t {
  ERROR_IO_PENDING = 997,
  ERROR_RESOURCE_TYPE_NOT_FOUND = 1813,
  ERROR_DEPENDENT_RESOURCE_EXISTS = 5001,
  ERROR_DEPENDENCY_NOT_FOUND = 5002,
  ERROR_DEPENDENCY_ALREADY_EXISTS = 5003,
  ERROR_RESOURCE_NOT_ONLINE = 5004,
  ERROR_HOST_NODE_NOT_AVAILABLE = 5005,
  ERROR_RESOURCE_NOT_AVAILABLE = 5006,
  ERROR_RESOURCE_NOT_FOUND = 5007,
  ERROR_SHUTDOWN_CLUSTER = 5008,
  ERROR_CANT_EVICT_ACTIVE_NODE = 5009,
  ERROR_OBJECT_ALREADY_EXISTS = 5010,
  ERROR_OBJECT_IN_LIST = 5011,
  ERROR_GROUP_NOT_AVAILABLE = 5012,
  ERROR_GROUP_NOT_FOUND = 5013,
  ERROR_GROUP_NOT_ONLINE = 5014,
  ERROR_HOST_NODE_NOT_RESOURCE_OWNER = 5015,
  ERROR_HOST_NODE_NOT_GROUP_OWNER = 5016,
  ERROR_RESMON_CREATE_FAILED = 5017,
  ERROR_RESMON_ONLINE_FAILED = 5018,
  ERROR_RESOURCE_ONLINE = 5019,
  ERROR_QUORUM_RESOURCE = 5020,
  ERROR_NOT_QUORUM_CAPABLE = 5021,
  ERROR_CLUSTER_SHUTTING_DOWN = 5022,
  ERROR_INVALID_STATE = 5023,
  ERROR_RESOURCE_PROPERTIES_STORED = 5024,
  ERROR_CLUSTER_NODE_NOT_FOUND = 5042,
  ERROR_CLUSTER_LOCAL_NODE_NOT_FOUND = 5043,
  ERROR_CLUSTER_NETWORK_EXISTS = 5044,
  ERROR_CLUSTER_NETWORK_NOT_FOUND = 5045,
  ERROR_CLUSTER_NETINTERFACE_EXISTS = 5046,
  ERROR_CLUSTER_NETINTERFACE_NOT_FOUND = 5047,
};

// ---- states -------------------------------------------------------------
enum CLUSTER_NODE_STATE : int32_t {
  ClusterNodeStateUnknown = -1,
  ClusterNodeUp = 0,
  ClusterNodeDown = 1,
  ClusterNodePaused = 2,
  ClusterNodeJoining = 3,
};
enum CLUSTER_GROUP_STATE : int32_t {
  ClusterGroupStateUnknown = -1,
  ClusterGroupOnline = 0,
  ClusterGroupOffline = 1,
  ClusterGroupFailed = 2,
  ClusterGroupPartialOnline = 3,
  ClusterGroupPending = 4,
};
enum CLUSTER_RESOURCE_STATE : int32_t {
  ClusterResourceStateUnknown = -1,
  ClusterResourceInherited = 0,
  ClusterResourceInitializing = 1,
  ClusterResourceOnline = 2,
  ClusterResourceOffline = 3,
  ClusterResourceFailed = 4,
  ClusterResourcePending = 128,
  ClusterResourceOnlinePending = 129,
  ClusterResourceOfflinePending = 130,
};
enum CLUSTER_NETWORK_STATE : int32_t {
  ClusterNetworkStateUnknown = -1,
  ClusterNetworkUnavailable = 0,
  ClusterNetworkDown = 1,
  ClusterNetworkPartitioned = 2,
  ClusterNetworkUp = 3,
};
enum CLUSTER_NETINTERFACE_STATE : int32_t {
  ClusterNetInterfaceStateUnknown = -1,
  ClusterNetInterfaceUnavailable = 0,
  ClusterNetInterfaceFailed = 1,
  ClusterNetInterfaceUnreachable = 2,
  ClusterNetInterfaceUp = 3,
};

// A network's Role: 1 internal (cluster traffic only), 2 client access, 3 both.
enum : DWORD {
  ClusterNetworkRoleNone = 0,
  ClusterNetworkRoleInternalUse = 1,
  ClusterNetworkRoleClientAccess = 2,
  ClusterNetworkRoleInternalAndClient = 3,
};

// CreateClusterResource's flag: a resource monitor of its own.
constexpr DWORD CLUSTER_RESOURCE_SEPARATE_MONITOR = 1;

// ---- enumerations: the bits asked and each item's type -------------------
enum : DWORD {
  CLUSTER_ENUM_NODE = 0x1,
  CLUSTER_ENUM_RESTYPE = 0x2,
  CLUSTER_ENUM_RESOURCE = 0x4,
  CLUSTER_ENUM_GROUP = 0x8,
  CLUSTER_ENUM_NETWORK = 0x10,
  CLUSTER_ENUM_NETINTERFACE = 0x20,
  CLUSTER_ENUM_INTERNAL_NETWORK = 0x80000000u,
  CLUSTER_ENUM_ALL = 0x3F,
};
enum : DWORD { CLUSTER_GROUP_ENUM_CONTAINS = 0x1, CLUSTER_GROUP_ENUM_NODES = 0x2,
               CLUSTER_GROUP_ENUM_ALL = 0x3 };
enum : DWORD { CLUSTER_RESOURCE_ENUM_DEPENDS = 0x1, CLUSTER_RESOURCE_ENUM_PROVIDES = 0x2,
               CLUSTER_RESOURCE_ENUM_NODES = 0x4, CLUSTER_RESOURCE_ENUM_ALL = 0x7 };
enum : DWORD { CLUSTER_NETWORK_ENUM_NETINTERFACES = 0x1, CLUSTER_NETWORK_ENUM_ALL = 0x1 };
enum : DWORD { CLUSTER_NODE_ENUM_NETINTERFACES = 0x1, CLUSTER_NODE_ENUM_ALL = 0x1 };

// ---- change bits of the notification ports ---------------------------------
enum : DWORD {
  CLUSTER_CHANGE_NODE_STATE = 0x1,
  CLUSTER_CHANGE_NODE_DELETED = 0x2,
  CLUSTER_CHANGE_NODE_ADDED = 0x4,
  CLUSTER_CHANGE_NODE_PROPERTY = 0x8,
  CLUSTER_CHANGE_REGISTRY_NAME = 0x10,
  CLUSTER_CHANGE_REGISTRY_ATTRIBUTES = 0x20,
  CLUSTER_CHANGE_REGISTRY_VALUE = 0x40,
  CLUSTER_CHANGE_REGISTRY_SUBTREE = 0x80,
  CLUSTER_CHANGE_RESOURCE_STATE = 0x100,
  CLUSTER_CHANGE_RESOURCE_DELETED = 0x200,
  CLUSTER_CHANGE_RESOURCE_ADDED = 0x400,
  CLUSTER_CHANGE_RESOURCE_PROPERTY = 0x800,
  CLUSTER_CHANGE_GROUP_STATE = 0x1000,
  CLUSTER_CHANGE_GROUP_DELETED = 0x2000,
  CLUSTER_CHANGE_GROUP_ADDED = 0x4000,
  CLUSTER_CHANGE_GROUP_PROPERTY = 0x8000,
  CLUSTER_CHANGE_RESOURCE_TYPE_DELETED = 0x10000,
  CLUSTER_CHANGE_RESOURCE_TYPE_ADDED = 0x20000,
  CLUSTER_CHANGE_RESOURCE_TYPE_PROPERTY = 0x40000,
  CLUSTER_CHANGE_NETWORK_STATE = 0x100000,
  CLUSTER_CHANGE_NETWORK_DELETED = 0x200000,
  CLUSTER_CHANGE_NETWORK_ADDED = 0x400000,
  CLUSTER_CHANGE_NETWORK_PROPERTY = 0x800000,
  CLUSTER_CHANGE_NETINTERFACE_STATE = 0x1000000,
  CLUSTER_CHANGE_NETINTERFACE_DELETED = 0x2000000,
  CLUSTER_CHANGE_NETINTERFACE_ADDED = 0x4000000,
  CLUSTER_CHANGE_NETINTERFACE_PROPERTY = 0x8000000,
  CLUSTER_CHANGE_QUORUM_STATE = 0x10000000,
  CLUSTER_CHANGE_CLUSTER_STATE = 0x20000000,
  CLUSTER_CHANGE_CLUSTER_PROPERTY = 0x40000000,
  CLUSTER_CHANGE_HANDLE_CLOSE = 0x80000000u,
  CLUSTER_CHANGE_ALL = 0xFFFFFFFFu,
};

// ---- control codes ---------------------------------------------------------
// A code is the object's byte, then the operation: bit 22 marks a write.
enum : DWORD {
  CLUS_OBJECT_RESOURCE = 1,
  CLUS_OBJECT_RESOURCE_TYPE = 2,
  CLUS_OBJECT_GROUP = 3,
  CLUS_OBJECT_NODE = 4,
  CLUS_OBJECT_NETWORK = 5,
  CLUS_OBJECT_NETINTERFACE = 6,
};
// The operations (the low 24 bits).
enum : DWORD {
  CLCTL_UNKNOWN = 0x00,
  CLCTL_GET_CHARACTERISTICS = 0x05,
  CLCTL_GET_FLAGS = 0x09,
  CLCTL_GET_CLASS_INFO = 0x0D,
  CLCTL_GET_REQUIRED_DEPENDENCIES = 0x11,
  CLCTL_GET_NAME = 0x29,
  CLCTL_GET_RESOURCE_TYPE = 0x2D,
  CLCTL_GET_NODE = 0x31,
  CLCTL_GET_NETWORK = 0x35,
  CLCTL_GET_ID = 0x39,
  CLCTL_ENUM_COMMON_PROPERTIES = 0x51,
  CLCTL_GET_RO_COMMON_PROPERTIES = 0x55,
  CLCTL_GET_COMMON_PROPERTIES = 0x59,
  CLCTL_SET_COMMON_PROPERTIES = 0x40005E,
  CLCTL_VALIDATE_COMMON_PROPERTIES = 0x61,
  CLCTL_ENUM_PRIVATE_PROPERTIES = 0x79,
  CLCTL_GET_RO_PRIVATE_PROPERTIES = 0x7D,
  CLCTL_GET_PRIVATE_PROPERTIES = 0x81,
  CLCTL_SET_PRIVATE_PROPERTIES = 0x400086,
  CLCTL_VALIDATE_PRIVATE_PROPERTIES = 0x89,
  CLCTL_ADD_REGISTRY_CHECKPOINT = 0x4000A2,
  CLCTL_DELETE_REGISTRY_CHECKPOINT = 0x4000A6,
  CLCTL_GET_REGISTRY_CHECKPOINTS = 0xA9,
  CLCTL_GET_LOADBAL_PROCESS_LIST = 0xC9,
  CLCTL_STORAGE_GET_DISK_INFO = 0x191,
  CLCTL_STORAGE_GET_AVAILABLE_DISKS = 0x195,
  CLCTL_STORAGE_IS_PATH_VALID = 0x199,
};
constexpr DWORD clusctl(DWORD object, DWORD operation) { return object << 24 | operation; }
constexpr DWORD clusctl_object(DWORD code) { return code >> 24; }
constexpr DWORD clusctl_operation(DWORD code) { return code & 0xFFFFFFu; }
enum : DWORD {
  CLUSCTL_RESOURCE_GET_CHARACTERISTICS = 0x01000005,
  CLUSCTL_RESOURCE_GET_NAME = 0x01000029,
  CLUSCTL_RESOURCE_GET_RESOURCE_TYPE = 0x0100002D,
  CLUSCTL_RESOURCE_GET_ID = 0x01000039,
  CLUSCTL_RESOURCE_ENUM_COMMON_PROPERTIES = 0x01000051,
  CLUSCTL_RESOURCE_GET_RO_COMMON_PROPERTIES = 0x01000055,
  CLUSCTL_RESOURCE_GET_COMMON_PROPERTIES = 0x01000059,
  CLUSCTL_RESOURCE_SET_COMMON_PROPERTIES = 0x0140005E,
  CLUSCTL_RESOURCE_ENUM_PRIVATE_PROPERTIES = 0x01000079,
  CLUSCTL_RESOURCE_GET_PRIVATE_PROPERTIES = 0x01000081,
  CLUSCTL_RESOURCE_SET_PRIVATE_PROPERTIES = 0x01400086,
  CLUSCTL_RESOURCE_ADD_REGISTRY_CHECKPOINT = 0x014000A2,
  CLUSCTL_RESOURCE_DELETE_REGISTRY_CHECKPOINT = 0x014000A6,
  CLUSCTL_RESOURCE_STORAGE_GET_DISK_INFO = 0x01000191,
  CLUSCTL_RESOURCE_STORAGE_IS_PATH_VALID = 0x01000199,
  CLUSCTL_RESOURCE_TYPE_GET_COMMON_PROPERTIES = 0x02000059,
  CLUSCTL_RESOURCE_TYPE_SET_COMMON_PROPERTIES = 0x0240005E,
  CLUSCTL_RESOURCE_TYPE_GET_PRIVATE_PROPERTIES = 0x02000081,
  CLUSCTL_RESOURCE_TYPE_SET_PRIVATE_PROPERTIES = 0x02400086,
  CLUSCTL_RESOURCE_TYPE_STORAGE_GET_AVAILABLE_DISKS = 0x02000195,
  CLUSCTL_GROUP_GET_COMMON_PROPERTIES = 0x03000059,
  CLUSCTL_GROUP_SET_COMMON_PROPERTIES = 0x0340005E,
  CLUSCTL_GROUP_GET_PRIVATE_PROPERTIES = 0x03000081,
  CLUSCTL_GROUP_SET_PRIVATE_PROPERTIES = 0x03400086,
  CLUSCTL_NODE_GET_COMMON_PROPERTIES = 0x04000059,
  CLUSCTL_NODE_SET_COMMON_PROPERTIES = 0x0440005E,
  CLUSCTL_NODE_GET_PRIVATE_PROPERTIES = 0x04000081,
  CLUSCTL_NODE_SET_PRIVATE_PROPERTIES = 0x04400086,
  CLUSCTL_NETWORK_GET_COMMON_PROPERTIES = 0x05000059,
  CLUSCTL_NETWORK_SET_COMMON_PROPERTIES = 0x0540005E,
  CLUSCTL_NETWORK_GET_PRIVATE_PROPERTIES = 0x05000081,
  CLUSCTL_NETWORK_SET_PRIVATE_PROPERTIES = 0x05400086,
  CLUSCTL_NETINTERFACE_GET_NODE = 0x06000031,
  CLUSCTL_NETINTERFACE_GET_NETWORK = 0x06000035,
  CLUSCTL_NETINTERFACE_GET_RO_COMMON_PROPERTIES = 0x06000055,
  CLUSCTL_NETINTERFACE_GET_COMMON_PROPERTIES = 0x06000059,
  CLUSCTL_NETINTERFACE_SET_COMMON_PROPERTIES = 0x0640005E,
  CLUSCTL_NETINTERFACE_GET_PRIVATE_PROPERTIES = 0x06000081,
  CLUSCTL_NETINTERFACE_SET_PRIVATE_PROPERTIES = 0x06400086,
};

// ---- property lists --------------------------------------------------------
enum : DWORD {
  CLUSPROP_SYNTAX_ENDMARK = 0,
  CLUSPROP_SYNTAX_NAME = 0x00040003,
  CLUSPROP_SYNTAX_LIST_VALUE_BINARY = 0x00010001,
  CLUSPROP_SYNTAX_LIST_VALUE_DWORD = 0x00010002,
  CLUSPROP_SYNTAX_LIST_VALUE_SZ = 0x00010003,
  CLUSPROP_SYNTAX_LIST_VALUE_EXPAND_SZ = 0x00010004,
  CLUSPROP_SYNTAX_LIST_VALUE_MULTI_SZ = 0x00010005,
};
// An entry's head: its syntax and the bytes of its data (unpadded).
struct CLUSPROP_VALUE {
  DWORD Syntax;
  DWORD cbLength;
};
// Rounds a data length up to the list's 4-byte alignment.
constexpr DWORD clusprop_padded(DWORD bytes) { return (bytes + 3u) & ~3u; }

// ---- records ------------------------------------------------------------
constexpr DWORD MAX_CLUSTERNAME_LENGTH = 15;
constexpr size_t CLUSTER_VERSION_TEXT = 64;  // characters of the version texts
// GetClusterInformation's version record; the caller sets dwVersionInfoSize
// to sizeof (268) before the call.
struct CLUSTERVERSIONINFO {
  DWORD dwVersionInfoSize;
  WORD MajorVersion;
  WORD MinorVersion;
  WORD BuildNumber;
  char16_t szVendorId[CLUSTER_VERSION_TEXT];
  char16_t szCSDVersion[CLUSTER_VERSION_TEXT];
};
static_assert(sizeof(CLUSTERVERSIONINFO) == 268, "the record's published size");
using LPCLUSTERVERSIONINFO = CLUSTERVERSIONINFO*;

// ---- the functions ---------------------------------------------------------
extern "C" {
DWORD AddClusterResourceDependency(HRESOURCE resource, HRESOURCE depends_on);
DWORD AddClusterResourceNode(HRESOURCE resource, HNODE node);
BOOL CanResourceBeDependent(HRESOURCE resource, HRESOURCE dependent);
DWORD ChangeClusterResourceGroup(HRESOURCE resource, HGROUP group);
BOOL CloseCluster(HCLUSTER cluster);
BOOL CloseClusterGroup(HGROUP group);
BOOL CloseClusterNetInterface(HNETINTERFACE netinterface);
BOOL CloseClusterNetwork(HNETWORK network);
BOOL CloseClusterNode(HNODE node);
BOOL CloseClusterNotifyPort(HCHANGE change);
BOOL CloseClusterResource(HRESOURCE resource);
DWORD ClusterCloseEnum(HCLUSENUM e);
DWORD ClusterEnum(HCLUSENUM e, DWORD index, LPDWORD type, LPWSTR name, LPDWORD name_chars);
DWORD ClusterGroupCloseEnum(HGROUPENUM e);
DWORD ClusterGroupControl(HGROUP group, HNODE node, DWORD code, LPVOID in, DWORD in_size,
                          LPVOID out, DWORD out_size, LPDWORD bytes_returned);
DWORD ClusterGroupEnum(HGROUPENUM e, DWORD index, LPDWORD type, LPWSTR name,
                       LPDWORD name_chars);
HGROUPENUM ClusterGroupOpenEnum(HGROUP group, DWORD type);
DWORD ClusterNetInterfaceControl(HNETINTERFACE netinterface, HNODE node, DWORD code, LPVOID in,
                                 DWORD in_size, LPVOID out, DWORD out_size,
                                 LPDWORD bytes_returned);
DWORD ClusterNetworkCloseEnum(HNETWORKENUM e);
DWORD ClusterNetworkControl(HNETWORK network, HNODE node, DWORD code, LPVOID in, DWORD in_size,
                            LPVOID out, DWORD out_size, LPDWORD bytes_returned);
DWORD ClusterNetworkEnum(HNETWORKENUM e, DWORD index, LPDWORD type, LPWSTR name,
                         LPDWORD name_chars);
HNETWORKENUM ClusterNetworkOpenEnum(HNETWORK network, DWORD type);
DWORD ClusterNodeCloseEnum(HNODEENUM e);
DWORD ClusterNodeControl(HNODE node, HNODE host_node, DWORD code, LPVOID in, DWORD in_size,
                         LPVOID out, DWORD out_size, LPDWORD bytes_returned);
DWORD ClusterNodeEnum(HNODEENUM e, DWORD index, LPDWORD type, LPWSTR name, LPDWORD name_chars);
HNODEENUM ClusterNodeOpenEnum(HNODE node, DWORD type);
HCLUSENUM ClusterOpenEnum(HCLUSTER cluster, DWORD type);
LONG ClusterRegCloseKey(HKEY key);
LONG ClusterRegCreateKey(HKEY key, LPCWSTR subkey, DWORD options, REGSAM sam,
                         const void* security_attributes, HKEY* result, LPDWORD disposition);
LONG ClusterRegDeleteKey(HKEY key, LPCWSTR subkey);
DWORD ClusterRegDeleteValue(HKEY key, LPCWSTR name);
LONG ClusterRegEnumKey(HKEY key, DWORD index, LPWSTR name, LPDWORD name_chars,
                       FILETIME* last_write);
DWORD ClusterRegEnumValue(HKEY key, DWORD index, LPWSTR name, LPDWORD name_chars, LPDWORD type,
                          BYTE* data, LPDWORD data_size);
LONG ClusterRegGetKeySecurity(HKEY key, SECURITY_INFORMATION information,
                              PSECURITY_DESCRIPTOR descriptor, LPDWORD size);
LONG ClusterRegOpenKey(HKEY key, LPCWSTR subkey, REGSAM sam, HKEY* result);
LONG ClusterRegQueryInfoKey(HKEY key, LPDWORD subkeys, LPDWORD max_subkey_chars, LPDWORD values,
                            LPDWORD max_value_name_chars, LPDWORD max_value_bytes,
                            LPDWORD security_size, FILETIME* last_write);
LONG ClusterRegQueryValue(HKEY key, LPCWSTR name, LPDWORD type, BYTE* data, LPDWORD data_size);
LONG ClusterRegSetKeySecurity(HKEY key, SECURITY_INFORMATION information,
                              PSECURITY_DESCRIPTOR descriptor);
DWORD ClusterRegSetValue(HKEY key, LPCWSTR name, DWORD type, const BYTE* data, DWORD size);
DWORD ClusterResourceCloseEnum(HRESENUM e);
DWORD ClusterResourceControl(HRESOURCE resource, HNODE node, DWORD code, LPVOID in,
                             DWORD in_size, LPVOID out, DWORD out_size, LPDWORD bytes_returned);
DWORD ClusterResourceEnum(HRESENUM e, DWORD index, LPDWORD type, LPWSTR name,
                          LPDWORD name_chars);
HRESENUM ClusterResourceOpenEnum(HRESOURCE resource, DWORD type);
DWORD ClusterResourceTypeControl(HCLUSTER cluster, LPCWSTR type_name, HNODE node, DWORD code,
                                 LPVOID in, DWORD in_size, LPVOID out, DWORD out_size,
                                 LPDWORD bytes_returned);
HGROUP CreateClusterGroup(HCLUSTER cluster, LPCWSTR name);
HCHANGE CreateClusterNotifyPort(HCHANGE change, HCLUSTER cluster, DWORD filter,
                                DWORD_PTR notify_key);
HRESOURCE CreateClusterResource(HGROUP group, LPCWSTR name, LPCWSTR type, DWORD flags);
DWORD CreateClusterResourceType(HCLUSTER cluster, LPCWSTR name, LPCWSTR display_name,
                                LPCWSTR dll_name, DWORD looks_alive_ms, DWORD is_alive_ms);
DWORD DeleteClusterGroup(HGROUP group);
DWORD DeleteClusterResource(HRESOURCE resource);
DWORD DeleteClusterResourceType(HCLUSTER cluster, LPCWSTR name);
DWORD EvictClusterNode(HNODE node);
DWORD FailClusterResource(HRESOURCE resource);
HKEY GetClusterGroupKey(HGROUP group, REGSAM sam);
CLUSTER_GROUP_STATE GetClusterGroupState(HGROUP group, LPWSTR node_name, LPDWORD node_chars);
DWORD GetClusterInformation(HCLUSTER cluster, LPWSTR name, LPDWORD name_chars,
                            LPCLUSTERVERSIONINFO info);
HKEY GetClusterKey(HCLUSTER cluster, REGSAM sam);
DWORD GetClusterNetInterface(HCLUSTER cluster, LPCWSTR node_name, LPCWSTR network_name,
                             LPWSTR interface_name, LPDWORD interface_chars);
HKEY GetClusterNetInterfaceKey(HNETINTERFACE netinterface, REGSAM sam);
CLUSTER_NETINTERFACE_STATE GetClusterNetInterfaceState(HNETINTERFACE netinterface);
DWORD GetClusterNetworkId(HNETWORK network, LPWSTR id, LPDWORD id_chars);
HKEY GetClusterNetworkKey(HNETWORK network, REGSAM sam);
CLUSTER_NETWORK_STATE GetClusterNetworkState(HNETWORK network);
DWORD GetClusterNodeId(HNODE node, LPWSTR id, LPDWORD id_chars);
HKEY GetClusterNodeKey(HNODE node, REGSAM sam);
CLUSTER_NODE_STATE GetClusterNodeState(HNODE node);
DWORD GetClusterNotify(HCHANGE change, DWORD_PTR* notify_key, LPDWORD filter_type, LPWSTR name,
                       LPDWORD name_chars, DWORD milliseconds);
DWORD GetClusterQuorumResource(HCLUSTER cluster, LPWSTR resource_name, LPDWORD resource_chars,
                               LPWSTR device_name, LPDWORD device_chars, LPDWORD max_log_size);
HKEY GetClusterResourceKey(HRESOURCE resource, REGSAM sam);
BOOL GetClusterResourceNetworkName(HRESOURCE resource, LPWSTR buffer, LPDWORD chars);
CLUSTER_RESOURCE_STATE GetClusterResourceState(HRESOURCE resource, LPWSTR node_name,
                                               LPDWORD node_chars, LPWSTR group_name,
                                               LPDWORD group_chars);
HKEY GetClusterResourceTypeKey(HCLUSTER cluster, LPCWSTR type_name, REGSAM sam);
DWORD MoveClusterGroup(HGROUP group, HNODE destination);
DWORD OfflineClusterGroup(HGROUP group);
DWORD OfflineClusterResource(HRESOURCE resource);
DWORD OnlineClusterGroup(HGROUP group, HNODE destination);
DWORD OnlineClusterResource(HRESOURCE resource);
HCLUSTER OpenCluster(LPCWSTR cluster_name);
HGROUP OpenClusterGroup(HCLUSTER cluster, LPCWSTR name);
HNETINTERFACE OpenClusterNetInterface(HCLUSTER cluster, LPCWSTR name);
HNETWORK OpenClusterNetwork(HCLUSTER cluster, LPCWSTR name);
HNODE OpenClusterNode(HCLUSTER cluster, LPCWSTR name);
HRESOURCE OpenClusterResource(HCLUSTER cluster, LPCWSTR name);
DWORD PauseClusterNode(HNODE node);
DWORD RegisterClusterNotify(HCHANGE change, DWORD filter, HANDLE object, DWORD_PTR notify_key);
DWORD RemoveClusterResourceDependency(HRESOURCE resource, HRESOURCE depends_on);
DWORD RemoveClusterResourceNode(HRESOURCE resource, HNODE node);
DWORD ResumeClusterNode(HNODE node);
DWORD SetClusterGroupName(HGROUP group, LPCWSTR name);
DWORD SetClusterGroupNodeList(HGROUP group, DWORD count, HNODE* nodes);
DWORD SetClusterName(HCLUSTER cluster, LPCWSTR name);
DWORD SetClusterNetworkName(HNETWORK network, LPCWSTR name);
DWORD SetClusterNetworkPriorityOrder(HCLUSTER cluster, DWORD count, HNETWORK* networks);
DWORD SetClusterQuorumResource(HRESOURCE resource, LPCWSTR device_name, DWORD max_log_size);
DWORD SetClusterResourceName(HRESOURCE resource, LPCWSTR name);
}  // extern "C"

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

#define QD_CLUSAPI_POINTER_TYPE(name, upper) using PCLUSAPI_##upper = decltype(&name);
QD_CLUSAPI_FUNCTIONS(QD_CLUSAPI_POINTER_TYPE)
#undef QD_CLUSAPI_POINTER_TYPE

// The number of functions, in the alphabetical order of QD_CLUSAPI_FUNCTIONS.
#define QD_CLUSAPI_COUNT_ONE(name, upper) +1
constexpr int kClusapiFunctionCount = 0 QD_CLUSAPI_FUNCTIONS(QD_CLUSAPI_COUNT_ONE);
#undef QD_CLUSAPI_COUNT_ONE
static_assert(kClusapiFunctionCount == 95, "the library's 95 functions");

}  // namespace qdwin
