// pbs_node_undown: a member presumed down is alive again.
#include "GsdTrace.h"
#include "MGGroup.h"
#include "MGNodeInfo.h"
#include "PBDomain.h"
#include "PBRecovery.h"
#include "PBSend.h"
#include "PBTimers.h"
#include "PBTracking.h"
#include "pbs_prm_os.h"

// Brings a member that was presumed dead back into the group. On the leader, the group goes into
// recovery and the member is marked as pending and sent a SOLICIT_RECOVER. If the returning member
// ranks as the leader, a daemon that had taken over steps down and forgets its outstanding
// broadcast, and the returned leader is pinged. The solicitation's creating reference is released
// after the send, whether or not that succeeded.
void pbs_solicit_recover(MGGroup* group, MGNodeInfo* member) {
  auto* solicit = new PBContainer(0);
  PBMessageHeader* h = pbs_stamp_header(group, solicit, false);
  h->ackFlag = kPBNoAck;
  h->messageType = kPB_SOLICIT_RECOVER;
  const NodeNum node = member->nodeId.nodeNumber;
  int rc = pbs_send_tracked(node, solicit, new PBPrmTrackingObject(solicit), kPbsDatagram);
  if (rc != 0) pbs_trace_prm_failure("PrmSendTo()", rc);
  gTraceStream << TRACE_LOCATION << TRACE_FYI << "Sent node " << node << " " << *solicit << endl;
  solicit->decRef();
}

// Unlike pbs_cancel_broadcast, this has no early return, so the timers and the tracker go even
// when no broadcast is pending. The members' pendingAck flags are left to the caller.
void pbs_forget_broadcast(MGGroup* group) {
  group->sentPending = 0;
  if (group->pendingBroadcast) group->pendingBroadcast->decRef();
  group->pendingBroadcast = nullptr;
  group->pendingAckCount = 0;
  group->blackBalled = 0;
  delete group->rebroadcastTimer;
  delete group->pendingBroadcastTracker;
  group->ackType = kNotExpectingAcks;
  delete group->inactivityTimer;
}

// On a daemon that does not lead, the return of an ordinary member changes nothing.
int pbs_node_undown(MGGroup* group, MGNodeInfo* node) {
  FunctionTrace trace(TRACE_BLOCK, "pbs_node_undown");
  MGNodeInfo* gl = group->GL();
  if (group->weAreTheGL && node != gl) {
    group->groupIsInRecovery = 1;
    if (group->solicitRecoverTimer == nullptr) new PBSolicitRecoverTimer(group);
    // A member counts once however often it returns before it reports: its
    // one RECOVER (or its failure) lowers the count once.
    if (!node->pendingRecover) ++group->pendingRecoverCount;
    // A completion already under way must not be reported while another member is awaited.
    delete group->driveMGRecovered;
    node->pendingRecover = 1;
    node->lookingForJVennick = 1;
    pbs_solicit_recover(group, node);
    return 0;
  }
  if (group->weAreTheGL && node == gl) {
    // One that ranks before this daemon came back: it leads again.
    group->weAreTheGL = 0;
    for (MGNodeInfo* m = group->initIteration(); m; m = group->iterateNext())
      m->pendingAck = m->pendingRecover = 0;
    group->endIteration();
    pbs_forget_broadcast(group);
    group->pendingRecoverCount = 0;
    delete group->solicitRecoverTimer;
    delete group->driveMGRecovered;
  }
  // Also reached right after stepping down. Until the leader answers the ping, its flag keeps
  // Broadcast() from accepting its messages.
  if (node == gl) {
    group->groupIsInRecovery = 1;
    node->lookingForJVennick = 1;
    pbs_send_ARQ(group, node->nodeId.nodeNumber, kPB_PING);
    new PBRePingTimer(group);
  }
  return 0;
}
