// pbs_recovered and pbs_recovered__NOT: the end of a recovery on a member,
// and the leader's restart of it.
#include <vector>

#include "GsdTrace.h"
#include "MGGroup.h"
#include "MGNodeInfo.h"
#include "PBAcks.h"
#include "PBRecovery.h"
#include "PBSend.h"
#include "PBTimers.h"

// Ends or restarts a group's recovery. Ending clears the recovery flag before anything else,
// because pbs_submit and pbs_sticky_submit hold messages back while it is set; then the held
// submission and the sticky ones go out. Restarting sets the flag again, wipes what is known of
// the members and waits for them anew.
int pbs_recovered(MGGroup* group) {
  FunctionTrace trace(TRACE_BLOCK, "pbs_recovered");
  group->groupIsInRecovery = 0;
  delete group->reRecoverTimer;
  pbs_empty_out_of_order(group);
  if (group->isNameServerGroup()) {
    // The name server's leader stops here and resubmits nothing.
    if (group->weAreTheGL) {
      pbs_recalc_group_LWM(group);
      return 0;
    }
    for (MGNodeInfo* m = group->initIteration(); m; m = group->iterateNext()) {
      m->HWM = SequenceNum();
      m->lastType1 = SequenceNum();
      m->lookingForJVennick = 0;
    }
    group->endIteration();
  }
  if (PBContainer* pending = group->pendingType1) {
    // Cleared first, since pbs_submit drops a message while one is pending. It takes its own
    // reference, so the old one is released afterwards.
    group->pendingType1 = nullptr;
    pbs_submit(group, pending);
    pending->decRef();
  }
  // Resubmitting edits no cache entry: collect first, then send.
  std::vector<PBContainer*> sticky;
  for (PBContainer* c = group->stickyCache.initIteration(); c; c = group->stickyCache.iterateNext())
    sticky.push_back(c);
  group->stickyCache.endIteration();
  // The 1 marks a resend, which keeps the message from being inserted in the cache twice.
  for (PBContainer* c : sticky) pbs_sticky_submit(group, c, 1);
  return 0;
}

int pbs_recovered__NOT(MGGroup* group) {
  FunctionTrace trace(TRACE_BLOCK, "pbs_recovered__NOT");
  gTraceStream << TRACE_LOCATION << TRACE_FYI << "Restarting recovery for group " << group->gid
               << endl;
  group->groupIsInRecovery = 1;
  pbs_forget_broadcast(group);
  group->pendingRecoverCount = 0;
  bool first = true;
  for (MGNodeInfo* m = group->initIteration(); m; m = group->iterateNext()) {
    if (first) {
      first = false;
      continue;
    }
    // The first entry is not counted: three entries give a count of 2.
    ++group->pendingRecoverCount;
    m->HWM = SequenceNum();
    m->lastType1 = SequenceNum();
    m->pendingAck = 0;
    m->pendingRecover = 1;
  }
  group->endIteration();
  delete group->solicitRecoverTimer;
  delete group->driveMGRecovered;
  // With no other member to wait for, the end of the recovery is driven directly.
  if (group->pendingRecoverCount > 0) {
    new PBSolicitRecoverTimer(group);
  } else {
    pbs_empty_out_of_order(group);
    new PBDriveMGRecovered(group);
  }
  return 0;
}
