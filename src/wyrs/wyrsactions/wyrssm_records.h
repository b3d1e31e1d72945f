// wyrssm_records.h: node, group and interface state records in the
// cluster hive.
//
// Every node writes its own copy of these values from the outcome of the
// group's protocols (so all write the same values in the same order),
// locally through the Microsoft library below the cluster root.  Each
// write is also a wygb_state_changed record handed in a batch to this
// node's state manager (state_changed); the first provider of the group
// alone also forwards it to the cluster service (notify_state_change).
//
//   record         key (below the MSCS root)                         value
//   node state     TALLOWMERE\State\Nodes\<n>\                       State DWORD 0 up 1 down 2 paused 3 joining
//   node paused    TALLOWMERE\Property\Nodes\<n>\                    Paused DWORD 1
//   group owner    TALLOWMERE\State\Groups\<uuid>\                   Node SZ "<n>" or "-1"
//   interfaces     Tallowmere\Property\NetworkInterfaces\<key>\      Name, Node SZ (read)
//   persistent     Property\Resources|Groups\<uuid> (product key)    PersistentState DWORD
//
// Failures: a failed open, query, set or enumeration of the node, owner or
// interface records is fatal (traced, logged, the process exits) --
// except a node without a State\Nodes\<n> key at start-up, which is
// traced, logged and skipped.  The persistent-state writers and the
// reboot setting never end the process.  Run on the dispatch thread or
// GS_SM's thread; no lock of the library is held.
#pragma once

#include <stdint.h>

int wyrssm_set_node_state(int node, int state);
// Hands {node, node, state} to this node's state manager, which stores
// it in the local hive, and, while this node is the first provider, to the
// cluster service; traces stored_text or failed_text.  The store's result
// (-1 without a state manager).
int wyrssm_hand_node_state(int node, int state, const char* stored_text, const char* failed_text);
int wyrssm_set_group_owner_record(const wchar_t* group_uuid, int owner);
int wyrssm_is_node_paused(int node);
int wyrssm_set_interface_states(int node, int state, int notify);
int wyrssm_set_initial_node_states(int state);
int wyrssm_set_resource_persistent_state(const wchar_t* resource_uuid, uint32_t state);
int wyrssm_set_group_persistent_state(const wchar_t* group_uuid, uint32_t state);
void wyrssm_enable_auto_reboot();
// The interfaces of a node set on this node only (start-up).
void wyrssm_set_interface_states_local(int node, int state);

// Node up / down as the membership outcomes apply them.
void wyrssm_node_up(int node);
void wyrssm_node_down(int node);
