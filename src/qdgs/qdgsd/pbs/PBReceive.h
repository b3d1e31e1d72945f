// The receiving half of the broadcast service.
//
// pbs_inhale_input_message checks one received message against this
// daemon's domains and meta-groups, keeps broadcasts in order (old and
// duplicate ones dropped, early ones held back while the gap is asked for
// by ARQ), moves the water marks, acknowledges, answers retransmission,
// recovery and ping requests, NACKs what it cannot take and hands every
// acceptable meta-group or daemon message up with MGIncoming.  Result 1:
// the service took the container over (the caller makes a new one); 0: the
// container is still the caller's, unchanged, and may be reused.
//
// pbs_absorb_water_marks applies the sequence numbers a message carries
// (member marks on the leader, the LWM on a member).
//
// Sequence numbers beyond what the sender can have sent (a member ahead of
// its leader's broadcasts, a leader far ahead of what the member holds) are
// refused whole before any state moves: one corrupt or replayed datagram
// must not set a member's type-1 mark or the LWM into the future.
//
// Main thread only.  Every rejection is traced; none changes group state.
#pragma once

#include "Identifiers.h"
#include "PBContainer.h"

class MGGroup;
class MGNodeInfo;

int pbs_inhale_input_message(NodeNum sender, PBContainer* message);
void pbs_absorb_water_marks(MGGroup* group, MGNodeInfo* sender, PBContainer* message,
                            bool heIsTheGL);
// Directed daemon messages received while a submission of the same kind
// was pending.
extern uint32_t gPbsDirectedWhileType1Pending;
// Messages refused because a sequence number (HWM, LWM) lay beyond what
// their sender can have sent (each one traced at TRACE_ERROR).
extern uint32_t gPbsRefusedSequenceWords;
