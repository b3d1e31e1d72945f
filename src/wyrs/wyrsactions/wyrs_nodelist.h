// Node lists and the choice of a cluster group's owner.
//
// When a group must get an owner (it is unowned, its owner failed, or a
// move names no target) every node's group-ownership machine computes the
// same answer from the same replicated values, without messages:
//
//   possible   = the intersection of the possible owners of the group's
//                resources (PossibleOwners of Property\Resources\<r>; a
//                resource without them allows every configured node), in
//                the first resource's order; empty: "mutually exclusive"
//   candidates = the preferred owners (PreferredOwners of the group) that
//                are possible and not down, less the current owner when it
//                is the only one left; when none remain, the possible
//                owners that are not down
//   next owner = the successor of LastOwner in the candidates (from the
//                last element back to the first); when LastOwner is no
//                candidate, the first candidate met walking a reference
//                list (the possible owners when the candidates came from
//                them, else the preferred) on from LastOwner, wrapping;
//                else the first candidate
//
// Values read (below the cluster root, each call afresh; nothing cached):
//   Tallowmere\Property\Nodes\<n>              the configured nodes (key names)
//   Tallowmere\State\Nodes\<n>        State    0 up, 1 down, 2 paused, 3 joining
//   Tallowmere\Property\Groups\<g>    PreferredOwners (multi-string), Contains
//   Tallowmere\Property\Resources\<r> PossibleOwners (multi-string)
//   Tallowmere\State\Groups\<g>       LastOwner
// Node numbers in key names and multi-strings are read whole: each string
// of a multi-string is one decimal number (a string that is none names no
// node and is skipped).
//
// "Down" differs by caller: wyrssm_subtract_down_nodes removes a node only
// when its State reads and is not 0 (an unreadable State stays); the
// autohome rule and the valid-target test count a node up only when its
// State reads 0.
//
// Lists and node numbers are malloc'd; whoever receives one frees it
// (wyrssm_free_node_list, wyrssm_free_node).  The functions keep no shared
// state: any machine thread, concurrently for different groups.
#pragma once

#include <stdint.h>

#include "qdwin/wintypes.h"
#include "wyrsown_data.h"

struct wyrssm_node_list {
  int* node;                 // owned, freed with the element
  wyrssm_node_list* next;    // null at the end
  int32_t from_possible;     // 1: built from possible owners or all nodes; read on the first element
};

// ---- node numbers and plain lists (no hive) ------------------------------

extern "C" {
// Exported under these names.
int* wyrssm_allocate_node();            // uninitialised; null when memory runs out
int wyrssm_free_node(int* node);        // 0; null allowed
int wyrssm_are_nodes_equal(const int* a, const int* b);  // 1 when both non-null and equal
// Removes from *list every element whose number is not in other; order kept.
void wyrssm_subset_node_list(wyrssm_node_list** list, wyrssm_node_list* other);
}
int* wyrssm_node_from_text(const char* text);            // decimal; no digits gives 0
int* wyrssm_node_from_wide_text(const wchar_t* text);
char* wyrssm_node_to_ascii(const int* node);             // new 256-byte text, "%d"
wchar_t* wyrssm_node_to_text(const int* node);           // new 256-character wide text
wyrssm_node_list* wyrssm_find_node(const int* node, wyrssm_node_list* list);
int wyrssm_is_node_in_list(const int* node, wyrssm_node_list* list);
void wyrssm_remove_node(wyrssm_node_list** list, wyrssm_node_list* element);
void wyrssm_free_node_list(wyrssm_node_list* list);
// A list from a wide multi-string buffer of size bytes, each string one node.
wyrssm_node_list* wyrssm_parse_node_list(const void* buffer, DWORD size, int32_t from_possible);
// Appends a node (a copy) at the end; false when memory runs out.
bool wyrssm_append_node(wyrssm_node_list** list, int node, int32_t from_possible);

// ---- over a group's data -------------------------------------------------

// The node's State: 0 when read (value through state; 0 when it cannot be
// read), the Windows error otherwise, 2 for a null node (state untouched).
DWORD wyrssm_node_state(wyrsown_group_data& g, const int* node, DWORD* state);
// Removes every node whose State reads and is not 0.
void wyrssm_subtract_down_nodes(wyrsown_group_data& g, wyrssm_node_list** list);
// The configured nodes, all with from_possible; null when they cannot be read.
wyrssm_node_list* wyrssm_get_all_nodes(wyrsown_group_data& g, int32_t from_possible);
wyrssm_node_list* wyrssm_get_preferred_owners(wyrsown_group_data& g);  // flag 0, or null
wyrssm_node_list* wyrssm_get_possible_owners(wyrsown_group_data& g);   // flag 1, or null
wyrssm_node_list* wyrssm_get_candidate_owners(wyrsown_group_data& g);  // or null
// The chosen owner among candidates (a new number), null for no candidates.
int* wyrssm_get_next_owner(wyrsown_group_data& g, wyrssm_node_list* candidates);
int* wyrssm_get_autohome(wyrsown_group_data& g);       // first preferred owner when up, else null
int* wyrssm_get_owner(wyrsown_group_data& g);          // the record's owner, null when unowned
int* wyrssm_choose_move_null_owner(wyrsown_group_data& g);  // next owner over the candidates
int* wyrssm_choose_unowned_owner(wyrsown_group_data& g);    // the same, traced
int wyrssm_node_is_mine(wyrsown_group_data& g, const char* text);
int wyrssm_node_is_possible_owner(wyrsown_group_data& g, const int* node);
int wyrssm_node_is_possible_owner_text(wyrsown_group_data& g, const char* text);
// 1 when the node is one of the record's synced nodes and up.
int wyrssm_node_is_valid_target(wyrsown_group_data& g, const char* text);
