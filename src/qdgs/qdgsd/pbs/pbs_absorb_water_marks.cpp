// pbs_absorb_water_marks: the sequence numbers a received message carries.
#include "GsdTrace.h"
#include "MGGroup.h"
#include "MGNodeInfo.h"
#include "PBAcks.h"
#include "PBReceive.h"

namespace {
// Updates sequence marks from a message header, by role. The leader takes the message's hwm as the
// sender's progress and may then recompute the group's LWM. A member trusts only the leader's lwm
// and moves its own LWM up to it, releasing cached messages on the way.
constexpr uint32_t kIdAbsorb = 0x3640;
}  // namespace

void pbs_absorb_water_marks(MGGroup* group, MGNodeInfo* sender, PBContainer* message,
                            bool heIsTheGL) {
  GsdFunctionRecord record(kIdAbsorb, GsdFunctionRecord::kInternal, "Boolean heIsTheGL = %lx",
                           static_cast<unsigned long>(heIsTheGL));
  if (sender == nullptr) return;
  const PBMessageHeader& h = *message->header();
  const SequenceNum hwm(h.hwm);
  if (group->weAreTheGL) {
    // A mark beyond the group's own is recorded for the sender only during recovery, and group HWM
    // and LWM stay as they are.
    if (hwm > group->HWM) {
      if (!group->groupIsInRecovery) {
        gTraceStream << TRACE_LOCATION << TRACE_ERROR << "Message's HWM (" << hwm
                     << ") greater than group's (" << group->HWM << ") -- ignoring it" << endl;
      } else if (hwm > sender->HWM) {
        sender->HWM = hwm;
      }
      return;
    }
    if (hwm > sender->HWM) {
      const SequenceNum old = sender->HWM;
      sender->HWM = hwm;
      // Only a sender that stood at LWM, or had no mark yet, can have held LWM back. With LWM 5, a
      // member going from 8 to 9 changes nothing for the group.
      if (old == group->LWM || old.isNil()) pbs_recalc_group_LWM(group);
    } else if (sender->HWM > hwm) {
      gTraceStream << TRACE_LOCATION << TRACE_WEIRD << "Message sequence number (" << hwm
                   << ") less than node's last known HWM (" << sender->HWM << ")" << endl;
    }
    return;
  }
  if (!heIsTheGL) {
    if (h.domainNode != 0xFFFF)
      gTraceStream << TRACE_LOCATION << TRACE_WEIRD
                   << "Ignoring sequence numbers on message from node " << sender->nodeId.nodeNumber
                   << " as he is not GL" << endl;
    return;
  }
  // An undefined LWM gives the stepping below no starting point.
  if (group->LWM.isNil()) {
    gTraceStream << TRACE_LOCATION << TRACE_ERROR << *message
                 << " encountered an MGGroup with an undefined LWM" << endl;
    return;
  }
  const SequenceNum lwm(h.lwm);
  if (group->LWM > lwm) {
    gTraceStream << TRACE_LOCATION << TRACE_WEIRD << "Message's LWM (" << lwm
                 << ") less than last known LWM (" << group->LWM << ")" << endl;
    return;
  }
  // Steps one number at a time so that no cached message is skipped: from LWM 7 to lwm 10 it
  // releases 8, 9 and 10. The guard bounds the loop at 0xFFFF steps.
  for (int guard = 0; lwm > group->LWM && guard < 0xFFFF; ++guard) {
    group->LWM = group->LWM + 1;
    pbs_release_cached(group, group->LWM);
  }
}
