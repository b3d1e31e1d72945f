// pbs_submit: a message to the group leader for broadcast.
#include "GsdTrace.h"
#include "MGGroup.h"
#include "MGNodeInfo.h"
#include "PBDomain.h"
#include "PBSend.h"
#include "PBTimers.h"
#include "PBTracking.h"
#include "pbs_prm_os.h"

int pbs_submit(MGGroup* group, PBContainer* message) {
  FunctionTrace trace(TRACE_BLOCK, "pbs_submit");
  // One submission at a time; the caller's message is dropped.
  if (group->pendingType1) return 0;
  if (!pbs_payload_fits(message, "pbs_submit")) return 0;
  PBMessageHeader* h = pbs_stamp_header(group, message, false);
  h->ackFlag = kPBSubmitted;
  group->pendingType1 = message;
  message->incRef();
  if (group->groupIsInRecovery) {
    // A member keeps its submission for after the recovery.
    if (group->weAreTheGL) {
      message->decRef();
      group->pendingType1 = nullptr;
      gTraceStream << TRACE_LOCATION << TRACE_FYI
                   << "Ignored submitted message, as we are a recovering GL" << endl;
    }
    return 0;
  }
  MGNodeInfo* gl = group->GL();
  if (gl == nullptr) {
    gTraceStream << TRACE_LOCATION << TRACE_ERROR << ":" << group->name
                 << " has no group leader to submit to" << endl;
    message->decRef();
    group->pendingType1 = nullptr;
    return 0;
  }
  const NodeNum node = gl->nodeId.nodeNumber;
  int rc = pbs_send_tracked(node, message, new PBPendingType1(message, group), kPbsDatagram);
  if (rc != 0) {
    pbs_trace_prm_failure("PrmSentTo()", rc);
  } else {
    gTraceStream << TRACE_LOCATION << TRACE_FYI << "Sent node " << node << " " << *message << endl;
  }
  // The retransmission timer gives the submission up when a copy is refused.
  delete group->retransmissionTimer;
  new PBRetransmissionTimer(group);
  delete group->lazyAck;
  group->lazyAck = nullptr;
  return 0;
}
