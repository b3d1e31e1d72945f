// wyqd_config_voter_api.h: a configuration change carried out on this
// node's MSCS, one routine per request kind (codes 0x1070000 to 0x1070011).
//
// The configuration voter calls them on every node while the group votes:
// a non-zero result is this node's vote result, and the values a routine
// hands back (a new object's MSCS identifier, an old name or group, the
// moved resources) go into the vote's output.  Objects are named by their
// product uuids (the same on every node) and opened in MSCS through the
// name that wyut maps the uuid to.
//
// Contract of every routine:
//   - Steps run in order; the first failing step's code is the result (a
//     Win32 code, a wyut code, WYQD_RC_MS_API_NULL for a function not
//     bound); nothing done is undone, except that a new group whose
//     identifier cannot be read is deleted again.
//   - An out argument is written only by the step that produces it.
//   - Every handle opened is closed before the routine returns (also the
//     handle of a deleted object, and of a new resource whose identifier
//     lookup failed -- that resource stays in MSCS).
//   - Exceptions end the routine: an exc_t with its code, any other with
//     WYQD_RC_GENERAL_FAILURE.
//
// The preferred- and possible-owner routines do nothing: owners live in the
// product subtree alone.  wyqd_config_mscs_set_cluster_name is built but no
// request reaches it (the cluster rename 0x107000A is refused).
//
// Threads: the group's callback thread, one configuration change at a time.
#pragma once

#include <stdint.h>

#include <string>

#include "qdgl_value.h"

uint32_t wyqd_config_mscs_create_group(const std::wstring& name, std::wstring* mscs_id);
uint32_t wyqd_config_mscs_set_group_node_list(const std::wstring& group, const qdgl_value& nodes, int local_node);
// *old_group the product uuid of the group that held the resource; *moved
// an array value of the product uuids of every resource MSCS moved (the
// named one and those that moved with it), in MSCS's order.
uint32_t wyqd_config_mscs_change_resource_group(const std::wstring& resource, const std::wstring& new_group,
                                                std::wstring* old_group, qdgl_value* moved);
uint32_t wyqd_config_mscs_add_resource_node(const std::wstring& resource, const std::wstring& node,
                                            int local_node);
uint32_t wyqd_config_mscs_add_dependency(const std::wstring& resource, const std::wstring& depends_on);
uint32_t wyqd_config_mscs_delete_group(const std::wstring& group, std::wstring* name);
uint32_t wyqd_config_mscs_create_resource(const std::wstring& group, const std::wstring& name,
                                          const std::wstring& type, uint32_t flags, std::wstring* mscs_id);
uint32_t wyqd_config_mscs_delete_resource(const std::wstring& resource, std::wstring* name,
                                          std::wstring* group);
uint32_t wyqd_config_mscs_set_network_priority_order(const qdgl_value_array& networks);
uint32_t wyqd_config_mscs_set_group_name(const std::wstring& group, const std::wstring& name);
uint32_t wyqd_config_mscs_set_resource_name(const std::wstring& resource, const std::wstring& name);
uint32_t wyqd_config_mscs_remove_resource_node(const std::wstring& resource, const std::wstring& node,
                                               int local_node);
uint32_t wyqd_config_mscs_remove_dependency(const std::wstring& resource, const std::wstring& depended_on);
uint32_t wyqd_config_mscs_set_network_name(const std::wstring& network, const std::wstring& name);
// *status 5024 when MSCS stored the new name for the next online,
// 0x20690000 when the product subtree has the name resource online and
// MSCS has it offline, else 0.
uint32_t wyqd_config_mscs_set_cluster_name(const std::wstring& name, uint32_t* status);
