// wyqd_config_util.h: the toolbox of the control and configuration
// families -- mapping between product uuids, object names and MSCS
// identifiers (through wyut), opening and closing MSCS objects (through the
// bound API of wyqd_ms_api.h), typed values and keys of the cluster registry
// (through the hive helpers), a group's membership lists and questions
// about the product subtree "Tallowmere".
//
// Conventions of every routine:
//   - Strings are wide; an out string or array is written only on success
//     (the *_get of an absent multi-string leaves it untouched: empty).
//   - The result is 0, a Win32 code (MSCS, the registry), a wyut code,
//     WYQD_RC_MS_API_NULL when a function needed is not bound, or
//     WYQD_RC_GENERAL_FAILURE (0x20000004) for a value of the wrong type
//     (13 for a network's Role).
//   - A failure is traced with the routine's own text and the system's text
//     of the code; a trace never changes the result.  Nothing throws except
//     an allocation failure (exc_not_enough_memory_t), which the caller's
//     exception guard turns into a result.
//   - Name buffers hold 260 characters; a longer name fails in wyut or
//     MSCS with their code.
//   - Absent keys and values: a multi-string reads as empty (codes 2, 3);
//     deleting a key, tree or value that is absent succeeds; reading an
//     absent REG_DWORD or REG_SZ fails with 2.
//
// Registry text is in the wide form's characters: a REG_SZ of n characters
// is (n + 1) * sizeof(wchar_t) bytes, a multi-string each text with its
// terminator and one more.
//
// Threads: any thread; no state and no locks.  The read-modify-write of a
// multi-string (membership, dependencies, owners) is not atomic: callers
// run one configuration change at a time.
#pragma once

#include <stdint.h>

#include <string>

#include "qdgl_exc.h"
#include "qdgl_value.h"
#include "qdwin/cluster.h"
#include "wyqd_ha_command.h"
#include "wyqd_trace.h"

// Registry access rights the routines use.
constexpr uint32_t WYQD_CONFIG_KEY_READ = 0x20019;
constexpr uint32_t WYQD_CONFIG_KEY_WRITE = 0x20006;
constexpr uint32_t WYQD_CONFIG_KEY_ALL_ACCESS = 0xF003F;

// Identifier mapping through wyut (product uuids unless named otherwise).
uint32_t wyqd_config_uuid_to_name(const std::wstring& uuid, int kind, std::wstring* name);
uint32_t wyqd_config_name_to_uuid(const std::wstring& name, int kind, std::wstring* uuid);
uint32_t wyqd_config_node_uuid_to_name(const std::wstring& uuid, std::wstring* name);
uint32_t wyqd_config_group_uuid_to_name(const std::wstring& uuid, std::wstring* name);
uint32_t wyqd_config_resource_uuid_to_name(const std::wstring& uuid, std::wstring* name);
uint32_t wyqd_config_network_uuid_to_name(const std::wstring& uuid, std::wstring* name);
uint32_t wyqd_config_group_name_to_uuid(const std::wstring& name, std::wstring* uuid);
// The product uuid of the resource whose MSCS identifier is given.
uint32_t wyqd_config_resource_mscs_to_uuid(const std::wstring& mscs_id, std::wstring* uuid);
// The product uuid of the group MSCS holds the resource in.
uint32_t wyqd_config_resource_group_uuid(const std::wstring& resource_uuid, std::wstring* group_uuid);

// MSCS objects by name or product uuid: the handle, or null with *status
// the first failure's code (*status 0 with a handle).
qdwin::HNODE wyqd_config_ms_node_open(const std::wstring& name, uint32_t* status);
qdwin::HGROUP wyqd_config_ms_group_open(const std::wstring& name, uint32_t* status);
qdwin::HRESOURCE wyqd_config_ms_resource_open(const std::wstring& name, uint32_t* status);
qdwin::HNETWORK wyqd_config_ms_network_open(const std::wstring& name, uint32_t* status);
qdwin::HNODE wyqd_config_ms_node_open_uuid(const std::wstring& uuid, uint32_t* status);
qdwin::HGROUP wyqd_config_ms_group_open_uuid(const std::wstring& uuid, uint32_t* status);
qdwin::HRESOURCE wyqd_config_ms_resource_open_uuid(const std::wstring& uuid, uint32_t* status);
qdwin::HNETWORK wyqd_config_ms_network_open_uuid(const std::wstring& uuid, uint32_t* status);
uint32_t wyqd_config_ms_node_close(qdwin::HNODE node);
uint32_t wyqd_config_ms_group_close(qdwin::HGROUP group);
uint32_t wyqd_config_ms_resource_close(qdwin::HRESOURCE resource);
uint32_t wyqd_config_ms_network_close(qdwin::HNETWORK network);
// The deletion's code; the handle stays open.
uint32_t wyqd_config_ms_group_delete(qdwin::HGROUP group);
uint32_t wyqd_config_ms_resource_delete(qdwin::HRESOURCE resource);
uint32_t wyqd_config_ms_resource_group_name(qdwin::HRESOURCE resource, std::wstring* group);
// The number of the resource's possible owner nodes.
uint32_t wyqd_config_ms_possible_owner_count(qdwin::HRESOURCE resource, uint32_t* count);

// Typed values and keys of the cluster registry (paths below its root).
// An absent value or key reads as the empty list; the result's elements
// are UNI values.
uint32_t wyqd_config_multi_sz_get(const std::wstring& path, const std::wstring& name,
                                  qdgl_value_array* array);
// list: an array value of UNI elements (or one UNI value).  _set deletes
// the value for an empty list; _put writes the terminator alone.
uint32_t wyqd_config_multi_sz_set(const std::wstring& path, const std::wstring& name,
                                  const qdgl_value& list);
uint32_t wyqd_config_multi_sz_put(const std::wstring& path, const std::wstring& name,
                                  const qdgl_value& list);
uint32_t wyqd_config_sz_set(const std::wstring& path, const std::wstring& name, const std::wstring& text);
uint32_t wyqd_config_dword_set(const std::wstring& path, const std::wstring& name, uint32_t value);
uint32_t wyqd_config_dword_get(const std::wstring& path, const std::wstring& name, uint32_t* value);
// Into the caller's buffer of *size bytes; *size the bytes read (or, on
// 234, the bytes needed).
uint32_t wyqd_config_sz_get(const std::wstring& path, const std::wstring& name, wchar_t* buffer,
                            uint32_t* size);
// An existing subkey counts as created.
uint32_t wyqd_config_key_create(const std::wstring& parent, const std::wstring& subkey);
uint32_t wyqd_config_key_delete(const std::wstring& parent, const std::wstring& subkey);
// The subkey and everything below it (the hive helper's walk).
uint32_t wyqd_config_key_delete_tree(const std::wstring& parent, const std::wstring& subkey);
uint32_t wyqd_config_value_delete(const std::wstring& path, const std::wstring& name);
// Copies every value of source into destination (an existing key), then
// every subkey, created and copied recursively (wyqd_cluster_key_copy).
uint32_t wyqd_config_key_copy(const std::wstring& destination, const std::wstring& source);

// Membership: resources (an array value of uuids) entered in or taken out
// of the group's List\GroupResources keys and its Contains value.  Entering
// twice lists twice; taking out removes every copy; an emptied Contains is
// deleted.
uint32_t wyqd_config_group_add_resources(const qdgl_value& resources, const std::wstring& group);
uint32_t wyqd_config_group_remove_resources(const qdgl_value& resources, const std::wstring& group);

// Product-subtree questions.
uint32_t wyqd_config_cluster_name_get(std::wstring* name);
uint32_t wyqd_config_cluster_name_resource_set_name(const std::wstring& name);
// *online 1 when "WYClusterName" is online -- or when that cannot be read.
uint32_t wyqd_config_cluster_name_resource_online(int* online);
// *out 1 when the group's State is online (0) / offline (1); *out keeps 1
// when the State cannot be read.
uint32_t wyqd_config_group_is_online(std::wstring group, int* online);
uint32_t wyqd_config_group_is_offline(std::wstring group, int* offline);
uint32_t wyqd_config_resource_state_get(std::wstring resource, uint32_t* state);
uint32_t wyqd_config_group_node_get(std::wstring group, std::wstring* node);
uint32_t wyqd_config_resource_node_get(std::wstring resource, std::wstring* node);
// Appends the uuid of every network whose Role is 1 or 3.
uint32_t wyqd_config_internal_networks(qdgl_value_array* networks);
// Appends every node key name, in enumeration order.
uint32_t wyqd_config_node_list(qdgl_value_array* nodes);
// *blocked 1 when the resource's deletion requires every node and some
// node is not up.
uint32_t wyqd_config_resource_delete_blocked(std::wstring resource, int* blocked);
uint32_t wyqd_config_int_to_text(int value, std::wstring* text);

// The exception guard of the routines that change MSCS or the subtree: an
// exc_t ends body with its code (traced with exc_trace, "%d" its code),
// any other exception with WYQD_RC_GENERAL_FAILURE.
template <class F>
uint32_t wyqd_config_guarded(const char* exc_trace, F body) {
  try {
    return body();
  } catch (const exc_t& e) {
    wyqd_trace(exc_trace, e.code);
    return e.code;
  } catch (...) {
    wyqd_trace("ERROR catch\n");
    return WYQD_RC_GENERAL_FAILURE;
  }
}
