/* The cluster programming interface for C (C11) and C++: its handle
 * types, constants, records and the 95 functions of the cluster libraries,
 * with C linkage.  Both libraries implement these declarations: the
 * Microsoft stand-in libmsclusapi ("msclusapi.dll", the client of the
 * node's cluster service clussvc) and the product's MervoxClusApi
 * ("clusapi.dll", installed with the header clusapi.h, which adds the
 * product's own GetWYClusterKey).  C++ code of the product includes
 * qdwin/cluster.h, which takes these names into namespace qdwin.
 *
 * Text is wide (WCHAR, the platform's wchar_t; L"..." in C); sizes of
 * names count characters (with the terminator where the call says so),
 * sizes of buffers count bytes.  Functions that return DWORD or LONG
 * return a Windows error number; those that return a handle or BOOL fail
 * with NULL or FALSE and set the last error (GetLastError).  A handle of
 * another kind or a closed one: 6.
 *
 * Property lists (the *Control calls' buffers), in the published layout:
 *   DWORD count
 *   per property: name entry  DWORD CLUSPROP_SYNTAX_NAME, DWORD bytes,
 *                             the name with its terminator (WCHARs)
 *                 value entry DWORD syntax (CLUSPROP_SYNTAX_LIST_VALUE_*),
 *                             DWORD bytes, the data
 *                 end mark    DWORD CLUSPROP_SYNTAX_ENDMARK (0)
 * each length counts the data without padding, each data padded with
 * zeros to a multiple of 4 bytes.
 *
 * The version record of GetClusterInformation keeps Windows's layout
 * (268 bytes, its texts UTF-16 in char16_t) so that its size is the one
 * callers check.
 */
#ifndef QDWIN_WINCLUSTER_H
#define QDWIN_WINCLUSTER_H

#include "qdwin/wintypes.h"

#ifdef __cplusplus
extern "C" {
#else
#include <uchar.h>
#endif

/* ---- handles ------------------------------------------------------------- */
typedef struct hcluster_* HCLUSTER;
/* The handle types point to different structs that this header only names, so C++ rejects an HNODE
   passed where an HRESOURCE is expected, and callers cannot look inside a handle. */
typedef struct hnode_* HNODE;
typedef struct hresource_* HRESOURCE;
typedef struct hgroup_* HGROUP;
typedef struct hnetwork_* HNETWORK;
typedef struct hnetinterface_* HNETINTERFACE;
typedef struct hchange_* HCHANGE;
/* An enumeration has a handle type of its own for the kind of object it walks, and its own closing
   function: an HCLUSENUM goes to ClusterCloseEnum, an HRESENUM to ClusterResourceCloseEnum. */
typedef struct hclusenum_* HCLUSENUM;
typedef struct hgroupenum_* HGROUPENUM;
typedef struct hresenum_* HRESENUM;
typedef struct hnetworkenum_* HNETWORKENUM;
typedef struct hnodeenum_* HNODEENUM;
/* Cluster keys share the type HKEY with the node registry's keys, so the compiler cannot tell them
   apart; keys got through this interface belong to the ClusterReg calls and are closed with
   ClusterRegCloseKey, not RegCloseKey. */
typedef HKEY* PHKEY;
typedef FILETIME* PFILETIME;

/* ---- error numbers of the cluster ---------------------------------------- */
QDWIN_ENUM(qdwin_cluster_error, DWORD){
  /* Not a failure: the operation was accepted and goes on after the call returns. Code that treats
     a nonzero result as an error must let 997 through and then follow the state. */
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


/* ---- states ------------------------------------------------------------- */
typedef QDWIN_ENUM(CLUSTER_NODE_STATE, int32_t){
  /* The state getters return the state itself and have no room for an error number, so -1 stands
     for failure and the signed int32_t is needed. Since 0 means up, a zeroed variable reads as a
     running node; start from Unknown instead. */
  ClusterNodeStateUnknown = -1,
  ClusterNodeUp = 0,
  ClusterNodeDown = 1,
  ClusterNodePaused = 2,
  ClusterNodeJoining = 3,
} CLUSTER_NODE_STATE;
typedef QDWIN_ENUM(CLUSTER_GROUP_STATE, int32_t){
  /* Here 0 is online, while in CLUSTER_RESOURCE_STATE online is 2 and 0 is inherited. A group's
     state can therefore not be compared with, or cast to, a resource's. */
  ClusterGroupStateUnknown = -1,
  ClusterGroupOnline = 0,
  ClusterGroupOffline = 1,
  ClusterGroupFailed = 2,
  ClusterGroupPartialOnline = 3,
  ClusterGroupPending = 4,
} CLUSTER_GROUP_STATE;
typedef QDWIN_ENUM(CLUSTER_RESOURCE_STATE, int32_t){
  /* The pending states share the bit 128: 129 is 128 + 1 and 130 is 128 + 2. Testing state & 128
     finds them, but -1 has that bit set too, so Unknown must be ruled out first. */
  ClusterResourceStateUnknown = -1,
  ClusterResourceInherited = 0,
  ClusterResourceInitializing = 1,
  ClusterResourceOnline = 2,
  ClusterResourceOffline = 3,
  ClusterResourceFailed = 4,
  ClusterResourcePending = 128,
  ClusterResourceOnlinePending = 129,
  ClusterResourceOfflinePending = 130,
} CLUSTER_RESOURCE_STATE;
typedef QDWIN_ENUM(CLUSTER_NETWORK_STATE, int32_t){
  /* The order runs upwards, with 3 as up and 0 as unavailable, the reverse of CLUSTER_NODE_STATE,
     where 0 is up and 1 is down. */
  ClusterNetworkStateUnknown = -1,
  ClusterNetworkUnavailable = 0,
  ClusterNetworkDown = 1,
  ClusterNetworkPartitioned = 2,
  ClusterNetworkUp = 3,
} CLUSTER_NETWORK_STATE;
typedef QDWIN_ENUM(CLUSTER_NETINTERFACE_STATE, int32_t){
  /* Shares the values -1, 0 and 3 in meaning with the network states, but 1 is failed here and
     down there, and 2 is unreachable here and partitioned there. */
  ClusterNetInterfaceStateUnknown = -1,
  ClusterNetInterfaceUnavailable = 0,
  ClusterNetInterfaceFailed = 1,
  ClusterNetInterfaceUnreachable = 2,
  ClusterNetInterfaceUp = 3,
} CLUSTER_NETINTERFACE_STATE;

/* A network's Role: 1 internal (cluster traffic only), 2 client access, 3 both. */
QDWIN_ENUM(qdwin_cluster_network_role, DWORD){
  /* The roles are bits: 3 is 1 | 2. To ask whether clients may use a network, test role & 2, which
     holds for 2 and 3; comparing with 2 alone misses the mixed role. */
  ClusterNetworkRoleNone = 0,
  ClusterNetworkRoleInternalUse = 1,
  ClusterNetworkRoleClientAccess = 2,
  ClusterNetworkRoleInternalAndClient = 3,
};


/* CreateClusterResource's flag: a resource monitor of its own. */
QDWIN_ENUM(qdwin_cluster_resource_flag, DWORD){ CLUSTER_RESOURCE_SEPARATE_MONITOR = 1 };

/* ---- enumerations: the bits asked and each item's type ------------------- */
QDWIN_ENUM(qdwin_cluster_enum, DWORD) {
  /* ALL is the sum of the six low bits (0x1 to 0x20 give 0x3F) and leaves out
     CLUSTER_ENUM_INTERNAL_NETWORK, which has to be added to the mask by name. A new low bit must
     be added to ALL as well. */
  CLUSTER_ENUM_NODE = 0x1,
  CLUSTER_ENUM_RESTYPE = 0x2,
  CLUSTER_ENUM_RESOURCE = 0x4,
  CLUSTER_ENUM_GROUP = 0x8,
  CLUSTER_ENUM_NETWORK = 0x10,
  CLUSTER_ENUM_NETINTERFACE = 0x20,
#ifdef __cplusplus /* beyond a C enumerator's int; a macro in C */
  CLUSTER_ENUM_INTERNAL_NETWORK = 0x80000000u,
#endif
  CLUSTER_ENUM_ALL = 0x3F,
};
/* The same numbers mean other things in the other enumerations: 0x2 is a group's nodes here but
   resource types in qdwin_cluster_enum. A mask is only meaningful to the OpenEnum function of its
   own object. */
QDWIN_ENUM(qdwin_group_enum, DWORD) { CLUSTER_GROUP_ENUM_CONTAINS = 0x1, CLUSTER_GROUP_ENUM_NODES = 0x2,
               CLUSTER_GROUP_ENUM_ALL = 0x3 };
/* DEPENDS and PROVIDES are the two directions of the dependency graph: the resources this one
   needs, and those that need it. Asking for 0x5 gives the needed resources and the possible owner
   nodes, told apart by the item's type. */
QDWIN_ENUM(qdwin_resource_enum, DWORD) { CLUSTER_RESOURCE_ENUM_DEPENDS = 0x1, CLUSTER_RESOURCE_ENUM_PROVIDES = 0x2,
               CLUSTER_RESOURCE_ENUM_NODES = 0x4, CLUSTER_RESOURCE_ENUM_ALL = 0x7 };
/* With a single kind of item ALL equals that one bit; the same holds for the node enumeration
   below. */
QDWIN_ENUM(qdwin_network_enum, DWORD) { CLUSTER_NETWORK_ENUM_NETINTERFACES = 0x1, CLUSTER_NETWORK_ENUM_ALL = 0x1 };
QDWIN_ENUM(qdwin_node_enum, DWORD) { CLUSTER_NODE_ENUM_NETINTERFACES = 0x1, CLUSTER_NODE_ENUM_ALL = 0x1 };


/* ---- change bits of the notification ports ------------------------------ */
QDWIN_ENUM(qdwin_cluster_change, DWORD){
  /* The bits come in groups of four by object: nodes from 0x1, registry from 0x10, resources from
     0x100, groups from 0x1000. They combine into one filter, so 0x1 | 0x1000 = 0x1001 asks for
     node and group state changes. The order within a group varies: state comes first for nodes,
     while resource types have no state bit and start with deleted. */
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
#ifdef __cplusplus
  CLUSTER_CHANGE_HANDLE_CLOSE = 0x80000000u,
  CLUSTER_CHANGE_ALL = 0xFFFFFFFFu,
#endif
};


/* ---- control codes --------------------------------------------------------
 * A code is the object's byte, then the operation: bit 22 marks a write. */
QDWIN_ENUM(qdwin_clus_object, DWORD){
  /* The object number is the top byte of a control code: a group's codes start at 3 << 24 =
     0x03000000. */
  CLUS_OBJECT_RESOURCE = 1,
  CLUS_OBJECT_RESOURCE_TYPE = 2,
  CLUS_OBJECT_GROUP = 3,
  CLUS_OBJECT_NODE = 4,
  CLUS_OBJECT_NETWORK = 5,
  CLUS_OBJECT_NETINTERFACE = 6,
};

/* The operations (the low 24 bits). */
QDWIN_ENUM(qdwin_clctl_operation, DWORD){
  /* Besides bit 22 (0x400000), the low two bits tell the access: 1 in the reads, as in 0x59, and 2
     in the writes, as in 0x40005E. The VALIDATE operations carry the read marks. Only
     CLCTL_UNKNOWN has neither. */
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

/* A value is object << 24 | operation: setting a resource's common properties is 0x01000000 |
   0x40005E = 0x0140005E. The results are written out as literals, so an added code must be worked
   out from the two enumerations above by hand. Not all pairs have a name here; an unnamed one can
   be composed in the same way. */
QDWIN_ENUM(qdwin_clusctl_code, DWORD){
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


/* ---- property lists ------------------------------------------------------ */
QDWIN_ENUM(qdwin_clusprop_syntax, DWORD){
  /* The high half tells the kind of entry (1 a list value, 4 a name, 0 the end mark) and the low
     half the data's format, so a name, 0x00040003, has the same format 3 as an SZ value. With a
     4-byte WCHAR, a list of one DWORD property named "Hi" takes 4 for the count, 8 + 12 for the
     name, 8 + 4 for the value and 4 for the end mark: 40 bytes. */
  CLUSPROP_SYNTAX_ENDMARK = 0,
  CLUSPROP_SYNTAX_NAME = 0x00040003,
  CLUSPROP_SYNTAX_LIST_VALUE_BINARY = 0x00010001,
  CLUSPROP_SYNTAX_LIST_VALUE_DWORD = 0x00010002,
  CLUSPROP_SYNTAX_LIST_VALUE_SZ = 0x00010003,
  CLUSPROP_SYNTAX_LIST_VALUE_EXPAND_SZ = 0x00010004,
  CLUSPROP_SYNTAX_LIST_VALUE_MULTI_SZ = 0x00010005,
};

#ifndef __cplusplus
/* A C11 enumerator must fit in an int, which 0x80000000 does not; the cast gives the macro the
   same DWORD type that the enumeration has in C++. */
#define CLUSTER_ENUM_INTERNAL_NETWORK ((DWORD)0x80000000u)
/* Same number as CLUSTER_ENUM_INTERNAL_NETWORK, but this one belongs in a notification filter, not
   in an enumeration mask. */
#define CLUSTER_CHANGE_HANDLE_CLOSE ((DWORD)0x80000000u)
/* Sets all 32 bits, so it also includes 0x80000, which has no name above, and the handle close
   bit. */
#define CLUSTER_CHANGE_ALL ((DWORD)0xFFFFFFFFu)
#endif

/* An entry's head: its syntax and the bytes of its data (unpadded). */
typedef struct CLUSPROP_VALUE {
  /* Read this before the data, since it decides how the bytes after the head are understood. The
     end mark is this DWORD alone, with no length after it, so a parser must not read a whole head
     there. */
  DWORD Syntax;
  /* To step to the next entry, round up: 5 bytes of binary data have cbLength 5 but occupy (5 + 3)
     & ~3 = 8, so the next entry starts 8 + 8 = 16 bytes after this head. Stepping by cbLength
     alone loses the alignment. */
  DWORD cbLength;
} CLUSPROP_VALUE;

/* ---- records ------------------------------------------------------------- */
QDWIN_ENUM(qdwin_cluster_sizes, DWORD){
    /* CLUSTER_VERSION_TEXT sizes both texts of CLUSTERVERSIONINFO, so changing it changes the
       record: 65 would give 272 bytes and stop the build at the size check. */
    MAX_CLUSTERNAME_LENGTH = 15,
    CLUSTER_VERSION_TEXT = 64, /* characters of the version texts */
};
/* GetClusterInformation's version record; the caller sets dwVersionInfoSize
 * to sizeof (268) before the call. */
typedef struct CLUSTERVERSIONINFO {
  /* Stands first so that the called function can check the size before it touches the rest of the
     record. */
  DWORD dwVersionInfoSize;
  /* The three WORDs fill offsets 4 to 9, so the first text begins at 10 without padding. */
  WORD MajorVersion;
  WORD MinorVersion;
  WORD BuildNumber;
  /* A char16_t is 2 bytes wide whatever WCHAR is; where wchar_t has 4 bytes, these texts must be
     converted character by character and not handed to wide string functions. */
  char16_t szVendorId[CLUSTER_VERSION_TEXT];
  /* Occupies offsets 138 to 265. The DWORD's alignment then adds two bytes at the end, which makes
     266 into 268. */
  char16_t szCSDVersion[CLUSTER_VERSION_TEXT];
} CLUSTERVERSIONINFO, *LPCLUSTERVERSIONINFO;
#ifdef __cplusplus
/* Fails the build when a member or a type's width changes the layout, rather than letting callers
   meet a size mismatch at run time. */
static_assert(sizeof(CLUSTERVERSIONINFO) == 268, "the record's published size");
#else
/* C11 has this check as a keyword; the spelling static_assert would need <assert.h>. */
_Static_assert(sizeof(CLUSTERVERSIONINFO) == 268, "the record's published size");
#endif

/* ---- the functions ------------------------------------------------------- */
DWORD WINAPI AddClusterResourceDependency(HRESOURCE hResource, HRESOURCE hDependsOn);
DWORD WINAPI AddClusterResourceNode(HRESOURCE hResource, HNODE hNode);
/* A yes or no question: here 0 means no, while 0 from AddClusterResourceDependency means success. */
BOOL WINAPI CanResourceBeDependent(HRESOURCE hResource, HRESOURCE hResourceDependent);
DWORD WINAPI ChangeClusterResourceGroup(HRESOURCE hResource, HGROUP hGroup);
/* The Close functions of objects and of the notification port return BOOL, nonzero for success;
   those of enumerations return an error number, where success is 0. Testing one like the other
   turns the result around. */
BOOL WINAPI CloseCluster(HCLUSTER hCluster);
BOOL WINAPI CloseClusterGroup(HGROUP hGroup);
BOOL WINAPI CloseClusterNetInterface(HNETINTERFACE hNetInterface);
BOOL WINAPI CloseClusterNetwork(HNETWORK hNetwork);
BOOL WINAPI CloseClusterNode(HNODE hNode);
BOOL WINAPI CloseClusterNotifyPort(HCHANGE hChange);
BOOL WINAPI CloseClusterResource(HRESOURCE hResource);
DWORD WINAPI ClusterCloseEnum(HCLUSENUM hEnum);
/* Callers count dwIndex up from 0 until the call gives 259, no more items. lpcchName is in and
   out: it holds the buffer's room before the call and the name's length after it, so it must be
   set again before the next item. */
DWORD WINAPI ClusterEnum(HCLUSENUM hEnum, DWORD dwIndex, LPDWORD lpdwType, LPWSTR lpszName,
                         LPDWORD lpcchName);
DWORD WINAPI ClusterGroupCloseEnum(HGROUPENUM hGroupEnum);
/* The code's top byte must match the handle: 3 for a group. Property lists to be set go in through
   lpInBuffer, those asked for come back through lpOutBuffer. A null hHostNode leaves the choice of
   the node that carries out the request to the cluster. */
DWORD WINAPI ClusterGroupControl(HGROUP hGroup, HNODE hHostNode, DWORD dwControlCode,
                                 LPVOID lpInBuffer, DWORD nInBufferSize, LPVOID lpOutBuffer,
                                 DWORD nOutBufferSize, LPDWORD lpBytesReturned);
/* Despite the parameter's name, lpszResourceName receives a node's name when the item's type is
   CLUSTER_GROUP_ENUM_NODES, so look at lpdwType first. */
DWORD WINAPI ClusterGroupEnum(HGROUPENUM hGroupEnum, DWORD dwIndex, LPDWORD lpdwType,
                              LPWSTR lpszResourceName, LPDWORD lpcchName);
HGROUPENUM WINAPI ClusterGroupOpenEnum(HGROUP hGroup, DWORD dwType);
/* Takes the codes with top byte 6. CLUSCTL_NETINTERFACE_GET_NODE and GET_NETWORK lead back from an
   interface to the pair that GetClusterNetInterface starts from. */
DWORD WINAPI ClusterNetInterfaceControl(HNETINTERFACE hNetInterface, HNODE hHostNode,
                                        DWORD dwControlCode, LPVOID lpInBuffer,
                                        DWORD nInBufferSize, LPVOID lpOutBuffer,
                                        DWORD nOutBufferSize, LPDWORD lpBytesReturned);
DWORD WINAPI ClusterNetworkCloseEnum(HNETWORKENUM hNetworkEnum);
DWORD WINAPI ClusterNetworkControl(HNETWORK hNetwork, HNODE hHostNode, DWORD dwControlCode,
                                   LPVOID lpInBuffer, DWORD nInBufferSize, LPVOID lpOutBuffer,
                                   DWORD nOutBufferSize, LPDWORD lpBytesReturned);
DWORD WINAPI ClusterNetworkEnum(HNETWORKENUM hNetworkEnum, DWORD dwIndex, LPDWORD lpdwType,
                                LPWSTR lpszName, LPDWORD lpcchName);
HNETWORKENUM WINAPI ClusterNetworkOpenEnum(HNETWORK hNetwork, DWORD dwType);
DWORD WINAPI ClusterNodeCloseEnum(HNODEENUM hNodeEnum);
/* Both handles are HNODE, so swapping them compiles: hNode is the node asked about, hHostNode the
   node that carries out the request. */
DWORD WINAPI ClusterNodeControl(HNODE hNode, HNODE hHostNode, DWORD dwControlCode,
                                LPVOID lpInBuffer, DWORD nInBufferSize, LPVOID lpOutBuffer,
                                DWORD nOutBufferSize, LPDWORD lpBytesReturned);
DWORD WINAPI ClusterNodeEnum(HNODEENUM hNodeEnum, DWORD dwIndex, LPDWORD lpdwType,
                             LPWSTR lpszName, LPDWORD lpcchName);
HNODEENUM WINAPI ClusterNodeOpenEnum(HNODE hNode, DWORD dwType);
HCLUSENUM WINAPI ClusterOpenEnum(HCLUSTER hCluster, DWORD dwType);
LONG WINAPI ClusterRegCloseKey(HKEY hKey);
/* The key in phkResult is the caller's to close. lpdwDisposition tells a newly created key from
   one that was already there, as success alone does not. */
LONG WINAPI ClusterRegCreateKey(HKEY hKey, LPCWSTR lpszSubKey, DWORD dwOptions,
                                REGSAM samDesired, const void* lpSecurityAttributes,
                                PHKEY phkResult, LPDWORD lpdwDisposition);
LONG WINAPI ClusterRegDeleteKey(HKEY hKey, LPCWSTR lpszSubKey);
/* Some calls of this family return DWORD and others LONG; in both the value is an error number and
   0 is success. */
DWORD WINAPI ClusterRegDeleteValue(HKEY hKey, LPCWSTR lpszValueName);
LONG WINAPI ClusterRegEnumKey(HKEY hKey, DWORD dwIndex, LPWSTR lpszName, LPDWORD lpcchName,
                              PFILETIME lpftLastWriteTime);
DWORD WINAPI ClusterRegEnumValue(HKEY hKey, DWORD dwIndex, LPWSTR lpszValueName,
                                 LPDWORD lpcchValueName, LPDWORD lpdwType, LPBYTE lpData,
                                 LPDWORD lpcbData);
LONG WINAPI ClusterRegGetKeySecurity(HKEY hKey, SECURITY_INFORMATION RequestedInformation,
                                     PSECURITY_DESCRIPTOR pSecurityDescriptor,
                                     LPDWORD lpcbSecurityDescriptor);
/* Lacks the options argument of RegOpenKeyExW, so the two calls do not share a signature although
   both work on HKEY. */
LONG WINAPI ClusterRegOpenKey(HKEY hKey, LPCWSTR lpszSubKey, REGSAM samDesired,
                              PHKEY phkResult);
LONG WINAPI ClusterRegQueryInfoKey(HKEY hKey, LPDWORD lpcSubKeys, LPDWORD lpcchMaxSubKeyLen,
                                   LPDWORD lpcValues, LPDWORD lpcchMaxValueNameLen,
                                   LPDWORD lpcbMaxValueLen, LPDWORD lpcbSecurityDescriptor,
                                   PFILETIME lpftLastWriteTime);
/* Like RegQueryValueExW without the reserved argument; code moved from one to the other must drop
   or add it. */
LONG WINAPI ClusterRegQueryValue(HKEY hKey, LPCWSTR lpszValueName, LPDWORD lpdwValueType,
                                 LPBYTE lpData, LPDWORD lpcbData);
LONG WINAPI ClusterRegSetKeySecurity(HKEY hKey, SECURITY_INFORMATION SecurityInformation,
                                     PSECURITY_DESCRIPTOR pSecurityDescriptor);
DWORD WINAPI ClusterRegSetValue(HKEY hKey, LPCWSTR lpszValueName, DWORD dwType,
                                const BYTE* lpData, DWORD cbData);
DWORD WINAPI ClusterResourceCloseEnum(HRESENUM hResEnum);
DWORD WINAPI ClusterResourceControl(HRESOURCE hResource, HNODE hHostNode, DWORD dwControlCode,
                                    LPVOID lpInBuffer, DWORD nInBufferSize,
                                    LPVOID lpOutBuffer, DWORD nOutBufferSize,
                                    LPDWORD lpBytesReturned);
DWORD WINAPI ClusterResourceEnum(HRESENUM hResEnum, DWORD dwIndex, LPDWORD lpdwType,
                                 LPWSTR lpszName, LPDWORD lpcchName);
HRESENUM WINAPI ClusterResourceOpenEnum(HRESOURCE hResource, DWORD dwType);
/* Resource types have no handle type of their own, so a type is named by the cluster handle and
   its name, here as in GetClusterResourceTypeKey and DeleteClusterResourceType. */
DWORD WINAPI ClusterResourceTypeControl(HCLUSTER hCluster, LPCWSTR lpszResourceTypeName,
                                        HNODE hHostNode, DWORD dwControlCode,
                                        LPVOID lpInBuffer, DWORD nInBufferSize,
                                        LPVOID lpOutBuffer, DWORD nOutBufferSize,
                                        LPDWORD lpBytesReturned);
HGROUP WINAPI CreateClusterGroup(HCLUSTER hCluster, LPCWSTR lpszGroupName);
/* With INVALID_HANDLE_VALUE as hChange a new port is made; with an existing port the filter is
   added to it. dwNotifyKey is handed back by GetClusterNotify, which lets one port serve several
   registrations. */
HCHANGE WINAPI CreateClusterNotifyPort(HCHANGE hChange, HCLUSTER hCluster, DWORD dwFilter,
                                       DWORD_PTR dwNotifyKey);
/* Takes the group and no cluster handle: a resource is created inside a group and changes it later
   through ChangeClusterResourceGroup. */
HRESOURCE WINAPI CreateClusterResource(HGROUP hGroup, LPCWSTR lpszResourceName,
                                       LPCWSTR lpszResourceType, DWORD dwFlags);
/* The intervals are in milliseconds and set how often the monitor calls the LooksAlive and IsAlive
   entries of the type's DLL. */
DWORD WINAPI CreateClusterResourceType(HCLUSTER hCluster, LPCWSTR lpszResourceTypeName,
                                       LPCWSTR lpszDisplayName, LPCWSTR lpszResourceTypeDll,
                                       DWORD dwLooksAlivePollInterval,
                                       DWORD dwIsAlivePollInterval);
DWORD WINAPI DeleteClusterGroup(HGROUP hGroup);
/* Deletes the resource, not the handle: hResource still has to go to CloseClusterResource. */
DWORD WINAPI DeleteClusterResource(HRESOURCE hResource);
DWORD WINAPI DeleteClusterResourceType(HCLUSTER hCluster, LPCWSTR lpszResourceTypeName);
DWORD WINAPI EvictClusterNode(HNODE hNode);
DWORD WINAPI FailClusterResource(HRESOURCE hResource);
/* Null means failure, with the reason in the last error. The key is separate from the group's
   handle and is closed by itself with ClusterRegCloseKey. */
HKEY WINAPI GetClusterGroupKey(HGROUP hGroup, REGSAM samDesired);
/* Besides the state it gives the name of the node that holds the group. Check for
   ClusterGroupStateUnknown before using that name. */
CLUSTER_GROUP_STATE WINAPI GetClusterGroupState(HGROUP hGroup, LPWSTR lpszNodeName,
                                                LPDWORD lpcchNodeName);
DWORD WINAPI GetClusterInformation(HCLUSTER hCluster, LPWSTR lpszClusterName,
                                   LPDWORD lpcchClusterName,
                                   LPCLUSTERVERSIONINFO lpClusterInfo);
HKEY WINAPI GetClusterKey(HCLUSTER hCluster, REGSAM samDesired);
DWORD WINAPI GetClusterNetInterface(HCLUSTER hCluster, LPCWSTR lpszNodeName,
                                    LPCWSTR lpszNetworkName, LPWSTR lpszInterfaceName,
                                    LPDWORD lpcchInterfaceName);
HKEY WINAPI GetClusterNetInterfaceKey(HNETINTERFACE hNetInterface, REGSAM samDesired);
CLUSTER_NETINTERFACE_STATE WINAPI GetClusterNetInterfaceState(HNETINTERFACE hNetInterface);
DWORD WINAPI GetClusterNetworkId(HNETWORK hNetwork, LPWSTR lpszNetworkId, LPDWORD lpcchName);
HKEY WINAPI GetClusterNetworkKey(HNETWORK hNetwork, REGSAM samDesired);
CLUSTER_NETWORK_STATE WINAPI GetClusterNetworkState(HNETWORK hNetwork);
DWORD WINAPI GetClusterNodeId(HNODE hNode, LPWSTR lpszNodeId, LPDWORD lpcchName);
HKEY WINAPI GetClusterNodeKey(HNODE hNode, REGSAM samDesired);
CLUSTER_NODE_STATE WINAPI GetClusterNodeState(HNODE hNode);
/* Waits up to dwMilliseconds for a change. lpdwNotifyKey and lpdwFilterType tell which
   registration it belongs to and what happened; lpcchName must be set again before the next call,
   as in an enumeration. */
DWORD WINAPI GetClusterNotify(HCHANGE hChange, DWORD_PTR* lpdwNotifyKey, LPDWORD lpdwFilterType,
                              LPWSTR lpszName, LPDWORD lpcchName, DWORD dwMilliseconds);
DWORD WINAPI GetClusterQuorumResource(HCLUSTER hCluster, LPWSTR lpszResourceName,
                                      LPDWORD lpcchResourceName, LPWSTR lpszDeviceName,
                                      LPDWORD lpcchDeviceName, LPDWORD lpdwMaxQuorumLogSize);
HKEY WINAPI GetClusterResourceKey(HRESOURCE hResource, REGSAM samDesired);
/* nSize is a pointer in spite of its name: room in, length out. The result is a BOOL, so the error
   number comes from GetLastError. */
BOOL WINAPI GetClusterResourceNetworkName(HRESOURCE hResource, LPWSTR lpBuffer,
                                          LPDWORD nSize);
/* Fills two independent buffers, the owner node and the group, and each length has to be set
   before the call. */
CLUSTER_RESOURCE_STATE WINAPI GetClusterResourceState(HRESOURCE hResource, LPWSTR lpszNodeName,
                                                      LPDWORD lpcchNodeName,
                                                      LPWSTR lpszGroupName,
                                                      LPDWORD lpcchGroupName);
HKEY WINAPI GetClusterResourceTypeKey(HCLUSTER hCluster, LPCWSTR lpszTypeName,
                                      REGSAM samDesired);
/* A null hDestinationNode lets the cluster choose the node. The move may still be running when the
   call returns 997. */
DWORD WINAPI MoveClusterGroup(HGROUP hGroup, HNODE hDestinationNode);
DWORD WINAPI OfflineClusterGroup(HGROUP hGroup);
DWORD WINAPI OfflineClusterResource(HRESOURCE hResource);
DWORD WINAPI OnlineClusterGroup(HGROUP hGroup, HNODE hDestinationNode);
DWORD WINAPI OnlineClusterResource(HRESOURCE hResource);
/* A null name opens the cluster of the node the caller runs on. The handle is the starting point
   for the other Open calls and is released with CloseCluster. */
HCLUSTER WINAPI OpenCluster(LPCWSTR lpszClusterName);
HGROUP WINAPI OpenClusterGroup(HCLUSTER hCluster, LPCWSTR lpszGroupName);
HNETINTERFACE WINAPI OpenClusterNetInterface(HCLUSTER hCluster, LPCWSTR lpszInterfaceName);
HNETWORK WINAPI OpenClusterNetwork(HCLUSTER hCluster, LPCWSTR lpszNetworkName);
HNODE WINAPI OpenClusterNode(HCLUSTER hCluster, LPCWSTR lpszNodeName);
HRESOURCE WINAPI OpenClusterResource(HCLUSTER hCluster, LPCWSTR lpszResourceName);
DWORD WINAPI PauseClusterNode(HNODE hNode);
/* hObject is a plain HANDLE because its kind depends on dwFilterType: a node's handle for node
   bits, a group's for group bits. The compiler cannot check the pairing. */
DWORD WINAPI RegisterClusterNotify(HCHANGE hChange, DWORD dwFilterType, HANDLE hObject,
                                   DWORD_PTR dwNotifyKey);
DWORD WINAPI RemoveClusterResourceDependency(HRESOURCE hResource, HRESOURCE hDependsOn);
DWORD WINAPI RemoveClusterResourceNode(HRESOURCE hResource, HNODE hNode);
DWORD WINAPI ResumeClusterNode(HNODE hNode);
DWORD WINAPI SetClusterGroupName(HGROUP hGroup, LPCWSTR lpszGroupName);
/* NodeList must hold at least NodeCount handles, and their order counts: it is the order in which
   nodes are preferred as the group's owner. */
DWORD WINAPI SetClusterGroupNodeList(HGROUP hGroup, DWORD NodeCount, HNODE NodeList[]);
DWORD WINAPI SetClusterName(HCLUSTER hCluster, LPCWSTR lpszNewClusterName);
DWORD WINAPI SetClusterNetworkName(HNETWORK hNetwork, LPCWSTR lpszName);
/* The order of the array is the order of priority, first entry highest. */
DWORD WINAPI SetClusterNetworkPriorityOrder(HCLUSTER hCluster, DWORD NetworkCount,
                                            HNETWORK NetworkList[]);
/* Takes no cluster handle, since the resource's own handle implies the cluster;
   GetClusterQuorumResource reads the same settings back from the cluster's side. */
DWORD WINAPI SetClusterQuorumResource(HRESOURCE hResource, LPCWSTR lpszDeviceName,
                                      DWORD dwMaxQuoLogSize);
DWORD WINAPI SetClusterResourceName(HRESOURCE hResource, LPCWSTR lpszResourceName);

#ifdef __cplusplus
}
#endif

#endif /* QDWIN_WINCLUSTER_H */
