// wyrsown_exports.cpp: the owner choice and failover bookkeeping under the
// names the machines' actions call, with the calling machine's action
// context (its group, handle and record; wyrsown_machine.h).
#include <stdlib.h>
#include <string.h>

#include "wyrs_failover.h"
#include "wyrs_nodelist.h"
#include "wyrsown_machine.h"
#include "wyrsown_os.h"
#include "wyrssm_trace.h"

// Gives the owner-choice and failover rules entry points that take a machine's action context. A
// typical wrapper builds a short-lived wyrsown_machine_data from that context and passes it to the
// rule that does the work, so nothing is carried here from one call to the next. The restart
// lookup takes another path: it maps a resource UUID to its Microsoft name, opens the resource and
// reads its common properties, without an action context.
#define WYRSSM_EXPORT __attribute__((visibility("default")))
#include "wyrssm_binding.h"
#include "wyrssm_names.h"
#include "wyut.h"

extern "C" {

WYRSSM_EXPORT void wyrssm_subtract_down_nodes(SmActionContext* ctx, wyrssm_node_list** list) {
  // The object lives for this one call. Its constructor looks the machine up in the context table;
  // a machine without a context gets a null group handle, and group_properties then answers 6
  // while hive reads still work by path.
  wyrsown_machine_data g(ctx);
  // Passing g instead of ctx selects the rule's overload, which takes the group data, so this is
  // not a recursive call.
  wyrssm_subtract_down_nodes(g, list);
}

WYRSSM_EXPORT DWORD wyrssm_is_node_up(int* node, DWORD* state) {
  wyrsown_machine_data g(nullptr);  // a node's State needs no group
  return wyrssm_node_state(g, node, state);
}

WYRSSM_EXPORT int* wyrssm_get_autohome_node(SmActionContext* ctx) {
  wyrsown_machine_data g(ctx);
  return wyrssm_get_autohome(g);
}

WYRSSM_EXPORT int* wyrssm_get_current_owner(SmActionContext* ctx) {
  wyrsown_machine_data g(ctx);
  return wyrssm_get_owner(g);
}

WYRSSM_EXPORT int* wyrssm_get_move_null_owner(SmActionContext* ctx) {
  wyrsown_machine_data g(ctx);
  return wyrssm_choose_move_null_owner(g);
}

WYRSSM_EXPORT int* wyrssm_get_unowned_owner(SmActionContext* ctx) {
  wyrsown_machine_data g(ctx);
  return wyrssm_choose_unowned_owner(g);
}

// Nothing is cached: each call reads the hive afresh.
WYRSSM_EXPORT int wyrssm_cache_node_list(SmActionContext*) { return 0; }

WYRSSM_EXPORT int wyrssm_in_failover_period(SmActionContext* ctx, int* seconds) {
  wyrsown_machine_data g(ctx);
  return wyrssm_group_in_failover_period(g, seconds);
}

WYRSSM_EXPORT int wyrssm_in_failback_window(SmActionContext* ctx, int* seconds) {
  wyrsown_machine_data g(ctx);
  return wyrssm_group_in_failback_window(g, seconds);
}

WYRSSM_EXPORT int wyrssm_update_for_failover(SmActionContext* ctx) {
  wyrsown_machine_data g(ctx);
  return wyrssm_group_update_for_failover(g);
}

WYRSSM_EXPORT DWORD wyrssm_set_failover_counter(SmActionContext* ctx, int n) {
  wyrsown_machine_data g(ctx);
  return wyrssm_group_set_failover_counter(g, n);
}

WYRSSM_EXPORT int wyrssm_set_ownership_route(SmActionContext* ctx, int n) {
  wyrsown_machine_data g(ctx);
  return wyrssm_group_set_ownership_route(g, n);
}

WYRSSM_EXPORT DWORD wyrssm_set_lastowner(SmActionContext* ctx, const wchar_t* node) {
  wyrsown_machine_data g(ctx);
  return wyrssm_group_set_lastowner(g, node);
}

WYRSSM_EXPORT DWORD wyrssm_get_lastowner(SmActionContext* ctx, void* buffer) {
  wyrsown_machine_data g(ctx);
  return wyrssm_group_get_lastowner(g, buffer);
}

WYRSSM_EXPORT DWORD wyrssm_get_persistent_state_from_reg(SmActionContext* ctx, DWORD* state) {
  wyrsown_machine_data g(ctx);
  return wyrssm_group_persistent_state(g, state);
}

WYRSSM_EXPORT int wyrssm_get_resource_restart_properties(const wchar_t* resource_uuid) {
  wchar_t name[512] = {};
  DWORD size = 512;
  DWORD rc = wyrsown_os().uuid_to_name(resource_uuid, WYUT_CLUSTER_RESOURCE, name, &size);
  if (rc != 0) wyrssm_trace("Failed to convert uuid %S to name (0x%x).", resource_uuid, rc);
  // The library's functions are pointers that may be unbound; a null one is treated like a failed
  // open and ends in -1.
  HRESOURCE r = wy_MSOpenClusterResource ? wy_MSOpenClusterResource(wyrssm_g().ms_cluster, name) : nullptr;
  if (!r) {
    wyrssm_trace("wy_MSOpenClusterResource(%S) failed (0x%x).", name, qdwin::get_last_error());
    return -1;
  }
  std::string list;
  // The null group is fine because a non-null resource makes wyrsown_common_properties use the
  // resource control.
  rc = wyrsown_common_properties(nullptr, r, &list);
  // Closed before rc is examined, so that the failure and the success path both release the
  // handle.
  if (wy_MSCloseClusterResource) wy_MSCloseClusterResource(r);
  if (rc != 0) {
    wyrssm_trace("wy_MSClusterResourceControl (%S) failed (0x%x).", name, rc);
    return -1;
  }
  int action = wyrssm_restart_action_of(rc, list);
  wyrssm_trace("RestartAction for %S is %d.", name, action);
  return action;
}

}  // extern "C"
