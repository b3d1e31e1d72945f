// wyconfig_nodeid.h: node identifier synchronisation.  Every node of the
// list becomes node k (its place in the list, from 1) in its own mounted
// hive, and every owner list of that hive names k; then the hives are saved
// as "Cluster.ID" and unloaded.  Step 3 of wyconfig -install and the tool
// wy_nodeid_sync.  No cluster API: everything goes through each node's
// registry root.
//
// Per node, in this order (the node-key check comes first, so a node that
// fails it is left untouched):
//   1. Cluster\Nodes must hold exactly one key (else 999991, "more than one
//      node, not supported");
//   2. ClusSvc's "NodeId" (SYSTEM\ControlSet001\Services\ClusSvc\Parameters,
//      REG_SZ) = k;
//   3. that key deleted, Cluster\Nodes\<k> made with "NodeName" = the host
//      name in upper case;
//   4. owner lists: each Groups\* "PreferredOwners", ResourceTypes\*
//      "PossibleNodes" and Resources\* "PossibleOwners" that exists becomes
//      {k}; each NetworkInterfaces\* "Node" = k.
// Every failing call is logged with its name; a node's failure also as
// "wyut_nodeid_setnode_id(). failed".
#pragma once

#include <cstdint>
#include <string>

#include "qdwin/registry.h"

constexpr uint32_t kWyconfigNodeKeys = 999991;

// One node's renumbering below its registry root: 0 or the first failure.
uint32_t wyconfig_renumber_node(qdwin::HKEY root, const std::wstring& id, const std::wstring& name);

// Every node of the list, in order, each visited whatever the others gave:
// 0, or the first node's failure.
uint32_t wyut_nodeid_setnode_id();

// The install step: wyut_nodeid_setnode_id, then the hives saved as
// "Cluster.ID" (overwrite), then unloaded; stops at the first failure,
// logged as "wyut_nodeid_sync() failed.", "wyrg_save_hive(Cluster.ID)
// failed." or "wyrg_unload_hive() failed.", and returns it.
uint32_t wyut_nodeid_sync_func();
