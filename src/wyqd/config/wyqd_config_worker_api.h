// wyqd_config_worker_api.h: an approved configuration change recorded in
// the product subtree "Tallowmere" of the cluster registry, one routine per
// request kind, each raising its cluster notification.
//
// The configuration worker calls them on every node after the group
// approved the request.  The subtree (paths below the cluster root):
//   Property\Groups\<group>        Name, Contains (resource uuids in the
//                                  order added; absent when none),
//                                  PreferredOwners (absent when empty)
//   Property\Resources\<resource>  the MSCS resource key as created, less
//                                  DependsOn; Name; DependsOn (uuids; absent
//                                  when empty); PossibleOwners (absent:
//                                  every node; once written it stays)
//   Property\ResourceTypes\<type>  the MSCS type key as created
//   Property\Networks\<network>    Name, Priority (1-based)
//   List\Groups\<g>, List\GroupNodes\<g>\<node>, List\GroupResources\<g>\<r>,
//   List\Resources\<r>, List\ResourceNodes\<r>\<node>, List\ResourceTypes\<t>
//                                  empty keys: set members
//   State\Groups\<group>           State (1 offline at creation), Node ("-1")
//   State\Resources\<resource>     State (3 offline at creation), Group, Node
//
// Contract: steps run in order, the first failing step's code is the
// result and nothing done before it is undone (a failed routine can leave
// part of an object's keys); deleting what is absent succeeds; the
// notification is raised only when every step before it succeeded.  An
// exception ends a routine with its exc_t code, else 0x20000004 (the
// resource-type routines excepted).
//
// Threads: the group's callback thread, one change at a time (the
// multi-string read-modify-writes are not atomic).
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "qdgl_value.h"

uint32_t wyqd_config_subtree_create_group(const std::wstring& group, const std::wstring& name);
uint32_t wyqd_config_subtree_set_group_node_list(const std::wstring& group, const qdgl_value_array& nodes);
// resource is not used: the moved uuids name every resource that moved.
uint32_t wyqd_config_subtree_change_resource_group(const std::wstring& resource, const std::wstring& old_group,
                                                   const std::wstring& new_group, const qdgl_value_array& moved);
uint32_t wyqd_config_subtree_add_resource_node(const std::wstring& resource, const std::wstring& node);
uint32_t wyqd_config_subtree_add_dependency(const std::wstring& resource, const std::wstring& depends_on);
uint32_t wyqd_config_subtree_create_resource_type(const std::wstring& type);
uint32_t wyqd_config_subtree_delete_group(const std::wstring& group, const std::wstring& name);
uint32_t wyqd_config_subtree_create_resource(const std::wstring& group, const std::wstring& resource,
                                             const std::wstring& name);
uint32_t wyqd_config_subtree_delete_resource(const std::wstring& resource, const std::wstring& name,
                                             const std::wstring& group);
uint32_t wyqd_config_subtree_delete_resource_type(const std::wstring& type);
// Records the rename only when mscs_status is 5024; else nothing, 0.
uint32_t wyqd_config_subtree_set_cluster_name(const std::wstring& name, uint32_t mscs_status);
uint32_t wyqd_config_subtree_set_network_priority_order(const qdgl_value_array& networks);
uint32_t wyqd_config_subtree_set_group_name(const std::wstring& group, const std::wstring& name);
uint32_t wyqd_config_subtree_set_resource_name(const std::wstring& resource, const std::wstring& name);
uint32_t wyqd_config_subtree_remove_resource_node(const std::wstring& resource, const std::wstring& node,
                                                  int notify);
uint32_t wyqd_config_subtree_remove_dependency(const std::wstring& resource, const std::wstring& depended_on);
uint32_t wyqd_config_subtree_set_network_name(const std::wstring& network, const std::wstring& name);

// What the routine of a configuration request relies on in the subtree,
// checked before anything is changed, so that a request that would fail in
// every node's worker is refused by the voters instead: the folders it
// creates keys in, and the objects it changes (a group's, resource's or
// network's Property key; the group of a new resource; a resource's
// ResourceNodes list).  args are the request's UNI arguments in the
// voter's order (command, then its uuids and names; the network priority
// order's networks).  0, or 2 (ERROR_FILE_NOT_FOUND) for the first missing
// key, traced with its path.
uint32_t wyqd_config_subtree_check(int command, const std::vector<std::wstring>& args);
