// Recovery after the failure of a member or of the group leader:
// pbs_node_down (before the failed member leaves the list), pbs_GL_down,
// pbs_node_undown (a member presumed down is alive), pbs_recovered (a
// member's end of recovery), pbs_recovered__NOT (the leader runs the
// recovery again).  The recovery's messages are answered by
// pbs_inhale_input_message; its repetitions are the timers'.
//
// Every operation returns 0.  Main thread only.  MGRecovered never runs
// inside these operations: it comes from a PBDriveMGRecovered job.
#pragma once

class MGGroup;
class MGNodeInfo;

int pbs_node_down(MGGroup* group, MGNodeInfo* node);
int pbs_GL_down(MGGroup* group, MGNodeInfo* node);
int pbs_node_undown(MGGroup* group, MGNodeInfo* node);
int pbs_recovered(MGGroup* group);
int pbs_recovered__NOT(MGGroup* group);

// Sends the member a SOLICIT-RECOVER at once.
void pbs_solicit_recover(MGGroup* group, MGNodeInfo* member);
// Releases every message held out of order.
void pbs_empty_out_of_order(MGGroup* group);
// The leader's broadcast state back to nothing outstanding.
void pbs_forget_broadcast(MGGroup* group);
