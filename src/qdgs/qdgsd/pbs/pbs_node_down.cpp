// pbs_node_down: a member of the group has failed.
#include "GsdTrace.h"
#include "MGGroup.h"
#include "MGNodeInfo.h"
#include "PBAcks.h"
#include "PBRecovery.h"
#include "PBTimers.h"
#include "PBTracking.h"

namespace {

// This daemon leads: the failed member holds nothing back any more.
void MemberDown(MGGroup* group, MGNodeInfo* node) {
  // Saved because the next line overwrites it. With the LWM at 10, a failed member at 10 or Nil
  // calls for a new LWM, while one at 12 was not holding it down.
  const SequenceNum saved = node->HWM;
  node->HWM = group->HWM;
  if (!group->groupIsInRecovery) {
    if (saved == group->LWM || saved.isNil()) pbs_recalc_group_LWM(group);
  } else if (node->pendingRecover) {
    node->pendingRecover = 0;
    // A failure stands in for the missing RECOVER. The last one ends the wait as in Recover(), but
    // creates a PBDriveMGRecovered instead of making the upcall here.
    if (--group->pendingRecoverCount <= 0) {
      group->pendingRecoverCount = 0;
      delete group->solicitRecoverTimer;
      pbs_empty_out_of_order(group);
      if (!group->isNameServerGroup()) pbs_recalc_group_LWM(group);
      new PBDriveMGRecovered(group);
    }
  }
  // The null header lets the failure settle an outstanding acknowledgement without counting as a
  // NACK.
  pbs_deal_with_acks(group, node, nullptr);
}

// The second record in list order succeeds the dead leader. If that is this daemon, it takes the
// lead and waits for the others' reports; if not, it starts a PBReRecoverTimer.
void LeaderDown(MGGroup* group, MGNodeInfo* dead) {
  delete group->retransmissionTimer;
  delete group->pendingType1Tracker;
  delete group->reRecoverTimer;
  delete group->rePingTimer;
  delete group->lazyAck;
  // Pending messages of other types survive a change of leader and are released only if this
  // daemon takes over.
  if (group->pendingType1 && group->pendingType1->header()->messageType == kPB_MG_MSG) {
    group->pendingType1->decRef();
    group->pendingType1 = nullptr;
  }
  MGNodeInfo* first = group->initIteration();
  MGNodeInfo* candidate = first ? group->iterateNext() : nullptr;
  gTraceStream << TRACE_LOCATION << TRACE_FYI << "Dead GL=" << first << ", CP=" << candidate
               << endl;
  if (candidate == nullptr) {
    group->endIteration();
    return;
  }
  if (!group->groupIsInRecovery)
    gTraceStream << TRACE_LOCATION << TRACE_FYI << "Going into recovery" << endl;
  group->groupIsInRecovery = 1;
  if (candidate->nodeId.nodeNumber != gMyNodeId.nodeNumber) {
    group->endIteration();
    new PBReRecoverTimer(group);
    return;
  }
  group->weAreTheGL = 1;
  if (group->pendingType1) group->pendingType1->decRef();
  group->pendingType1 = nullptr;
  group->stickyCache.deleteAll();
  group->pendingRecoverCount = 0;
  // The walk continues behind the candidate, so only members ranked after this daemon are awaited:
  // in a group of four with the first dead and the second here, the count becomes 2.
  for (MGNodeInfo* m = group->iterateNext(); m; m = group->iterateNext()) {
    m->pendingRecover = 1;
    ++group->pendingRecoverCount;
  }
  group->endIteration();
  if (group->pendingRecoverCount > 0) {
    new PBSolicitRecoverTimer(group);
    return;
  }
  pbs_empty_out_of_order(group);
  if (!group->isNameServerGroup()) {
    // Raised first, so that the dead leader's old mark does not hold down the new LWM.
    dead->HWM = group->HWM;
    pbs_recalc_group_LWM(group);
  }
  new PBDriveMGRecovered(group);
}

}  // namespace

void pbs_empty_out_of_order(MGGroup* group) {
  group->outOfOrderCache.removeMultiple(PBMessageCache::ReleaseEntry);
}

// An ordinary member's failure matters only to the leader; elsewhere it is traced and nothing
// changes.
int pbs_node_down(MGGroup* group, MGNodeInfo* node) {
  FunctionTrace trace(TRACE_BLOCK, "pbs_node_down");
  MGNodeInfo* gl = group->GL();
  gTraceStream << TRACE_LOCATION << TRACE_FYI << "Node " << node << " down, G=" << group->gid
               << ", " << group->name << ", groupGL=" << gl
               << (group->weAreTheGL ? ", weAreTheGL" : "")
               << (group->groupIsInRecovery ? ", groupIsInRecovery" : "")
               << (node->removeOnAbort ? ", removeOnAbort" : "") << endl;
  if (group->weAreTheGL) {
    MemberDown(group, node);
  } else if (node == gl) {
    LeaderDown(group, node);
  }
  return 0;
}

int pbs_GL_down(MGGroup* group, MGNodeInfo* node) {
  FunctionTrace trace(TRACE_BLOCK, "pbs_GL_down");
  return pbs_node_down(group, node);
}
