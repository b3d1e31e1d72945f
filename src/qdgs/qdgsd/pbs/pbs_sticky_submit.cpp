// pbs_sticky_submit and pbs_cancel_sticky_submit: submissions that are sent
// again after every change of group leader.
#include "GsdTrace.h"
#include "MGGroup.h"
#include "MGNodeInfo.h"
#include "PBDomain.h"
#include "PBSend.h"
#include "pbs_prm_os.h"

// Submits a message to the group leader and keeps it in stickyCache, from which pbs_recovered
// sends it again until it is cancelled. A first call has resend 0 and fills the cache; a resend
// finds its message already there.
int pbs_sticky_submit(MGGroup* group, PBContainer* message, int resend) {
  FunctionTrace trace(TRACE_BLOCK, "pbs_sticky_submit");
  if (!pbs_payload_fits(message, "pbs_sticky_submit")) return 0;
  PBMessageHeader* h = pbs_stamp_header(group, message, false);
  h->ackFlag = kPBSticky;
  if (resend == 0) group->stickyCache.insert(message);
  // During a recovery a member sends nothing, as the cached copy goes out at its end. A recovering
  // leader instead empties the whole cache, earlier messages included.
  if (group->groupIsInRecovery) {
    if (group->weAreTheGL) {
      group->stickyCache.deleteAll();
      gTraceStream << TRACE_LOCATION << TRACE_FYI
                   << "Ignored sticky message, as we are a recovering GL" << endl;
    }
    return 0;
  }
  if (MGNodeInfo* gl = group->GL()) {
    pbs_send_pending(gl->nodeId.nodeNumber, message, 0, " ");
  } else {
    gTraceStream << TRACE_LOCATION << TRACE_ERROR << ":" << group->name
                 << " has no group leader to submit to" << endl;
  }
  delete group->lazyAck;
  group->lazyAck = nullptr;
  return 0;
}

int pbs_cancel_sticky_submit(MGGroup* group, PBContainer* message) {
  FunctionTrace trace(TRACE_BLOCK, "pbs_cancel_sticky_submit");
  group->stickyCache.remove(message);
  return 0;
}
