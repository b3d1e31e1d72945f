// wyqd_query_family.h: family 0x01, opening objects by name, enumerations
// and the cluster's identity for clusters the daemon serves, answered from
// the product subtree Tallowmere\Property, wyut's name/uuid mapping (uuid
// type 1) and, for two functions, MSCS itself.
//
// Served alone (arguments -> results after an INT result code of 0):
//   0x10000 OPEN_CLUSTER            -> UNI ClusterName
//   0x10001-5 OPEN_CLUSTER_<kind>   UNI name -> UNI uuid (group 2,
//           net interface 4, network 3, node 5, resource 1)
//   0x10006 GROUP_OPEN_ENUM, 0x10007 NETWORK_OPEN_ENUM, 0x10008
//   NODE_OPEN_ENUM, 0x1000A RESOURCE_OPEN_ENUM   INT flags, UNI uuid
//   0x10009 CLUSTER_OPEN_ENUM       INT flags, UNI (unused)
//           -> INT count, then count times UNI name, INT type (= flag bit)
//   0x1000B GET_CLUSTER_INFORMATION -> UNI name, INT major, minor, build,
//           UNI vendor id, UNI CSD version
//   0x1000D GET_CLUSTER_NET_INTERFACE  UNI node name, UNI network name ->
//           UNI interface name (2 unknown name, 259 no common interface)
//   0x1000E GET_CLUSTER_RESOURCE_NETWORK_NAME  UNI uuid, INT length (at
//           most 260 passed) -> INT outcome, UNI name | INT 0
//   0x1000F CAN_RESOURCE_BE_DEPENDENT  UNI uuid, UNI dependent uuid ->
//           INT outcome
// Group requests 0x101000C-0x1010016 (closing a handle): UNI id text, INT
// handle value.  Every node's voter maps an object id to its name (close
// of group, network, net interface, node, resource) or takes the id text
// itself, raises closed_handle and votes INT rc (then the header); an id
// of 260 characters or more is refused with 0x20000000 on every node.
// The worker has nothing left to do.
//
// Enumerations: the item lists follow the registry's subkey order; a UUID
// list value is REG_SZ or REG_MULTI_SZ (another type: 0x20000000); a
// missing value is an empty list, except a resource's PossibleOwners,
// whose absence lists every node.  Nothing follows a non-zero code.
//
// Threads: the server on client worker threads (several at once; only the
// cluster handle and root key are shared, read only); voter and worker on
// the group callback thread.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "wyqd_dispatch.h"

int wyqd_process_query(wyqd_ha_rpc_server_request& request, const wyqd_ha_command& header);
int wyqd_process_query_voter(qdgl_input& in, qdgl_output& out, const wyqd_ha_command& header);
int wyqd_process_query_worker(qdgl_input& in, int command);
void wyqd_query_family_install();

// One item of an enumeration reply.
struct wyqd_query_item {
  std::wstring name;
  uint32_t type;
};
using wyqd_query_list = std::vector<wyqd_query_item>;

// The data functions (0 or a result code).
uint32_t wyqd_query_cluster_name_get(std::wstring* name, uint32_t chars);
uint32_t wyqd_query_cluster_information_get(std::wstring* name, uint32_t* major, uint32_t* minor,
                                            uint32_t* build, std::wstring* vendor,
                                            std::wstring* csd);
uint32_t wyqd_query_name_to_uuid(int command, const wchar_t* name, std::wstring* uuid);
uint32_t wyqd_query_cluster_enum(uint32_t flags, wyqd_query_list* items);
uint32_t wyqd_query_group_enum(const wchar_t* uuid, uint32_t flags, wyqd_query_list* items);
uint32_t wyqd_query_resource_enum(const wchar_t* uuid, uint32_t flags, wyqd_query_list* items);
uint32_t wyqd_query_network_enum(const wchar_t* uuid, uint32_t flags, wyqd_query_list* items);
uint32_t wyqd_query_node_enum(const wchar_t* uuid, uint32_t flags, wyqd_query_list* items);
uint32_t wyqd_query_netinterface_get(const wchar_t* node, const wchar_t* network,
                                     std::wstring* netinterface);
uint32_t wyqd_query_resource_network_name(const wchar_t* uuid, uint32_t chars, std::wstring* name,
                                          int* outcome);
uint32_t wyqd_query_can_be_dependent(const wchar_t* uuid, const wchar_t* dependent, int* outcome);
// Building blocks of the enumerations.
uint32_t wyqd_query_enum_array_add_subkeys(const wchar_t* key, uint32_t type, uint32_t kind,
                                           wyqd_query_list* items);
uint32_t wyqd_query_list_add_ids(wyqd_query_list* items, const wchar_t* data, uint32_t chars,
                                 uint32_t reg_type, uint32_t kind, uint32_t type);
uint32_t wyqd_query_list_add_referrers(const wchar_t* kind_key, const wchar_t* value,
                                       const wchar_t* uuid, uint32_t kind, uint32_t type,
                                       wyqd_query_list* items);
uint32_t wyqd_query_list_add_all(const wchar_t* kind_key, uint32_t kind, uint32_t type,
                                 wyqd_query_list* items);
// The voter's work for one close.
uint32_t wyqd_query_close_notify(int command, const std::wstring& id, int handle);
