// wyrssm_partition.h: the shared-disk partition arbitration inside the
// group's membership protocols (used only when use_qdpa_partition is 1).
//
// Node numbers handed to the partition service are zero-based (the
// group-services node number minus 1).  Each step that fails votes reject
// and takes this node out: a node that already joined dumps the trace and
// asks daemon control for a node shutdown (a node that lost arbitration
// must not serve on); a node whose own join failed stops the product
// service ("net stop MVQD"); otherwise the dump and the shutdown as well.
// The outside commands are run by full path with an argument vector and
// awaited.  All steps run on the dispatch thread, except the start, which
// runs in GS_SM's initialise action.
#pragma once

#include <vector>

#include "gvk.h"

// Starts the partition service (fatal on failure).
void wyrssm_partition_start();
void wyrssm_partition_terminate();

// The lists of the membership protocols (zero-based node numbers).
std::vector<short> wyrssm_join_list(const gvk_proposal_t* p);
std::vector<short> wyrssm_leave_list(const gvk_proposal_t* p);

// The steps of one n-phase notification of a membership protocol; true
// when every step succeeded and the caller votes as usual, false when
// this node voted reject and left (or its leaving was started).
bool wyrssm_partition_n_phase(const gvk_n_phase_notification_t* n);
// Saves the current providers as the membership list (approved join,
// leave, failure leave; rejected leave).
void wyrssm_partition_save(const gvk_proposal_t* p);
// A rejected leave or failure leave: the saved list handed back.
void wyrssm_partition_rejected(const gvk_proposal_t* p);
// The saved membership list (tests).
std::vector<short> wyrssm_partition_saved();

// Dumps the trace, logs "shutdown_node\n" and asks daemon control for a
// node shutdown; then ends the process (status 0).
[[noreturn]] void wyrssm_dump_and_end();
