// The meta-group delete protocol: node failures, voluntary departures and
// the removal of one member.
#include <new>

#include "MGDelayedJobs.h"
#include "MGGroupList.h"
#include "MGGroupUser.h"
#include "MGMessages.h"
#include "MGNameServerCalls.h"
#include "MGProtocols.h"
#include "MGTrace.h"

// Takes nodes out of a meta-group, whether they failed or asked to leave. Failures and requests
// collect on the group's deletionList, a delete broadcast is made from the group, and
// MGHandleDeleteBcast applies the nodes it names. When an acknowledged delete is complete,
// MGAckedDeleteDone drops the entries marked removeOnAbort and tells the other departing nodes. A
// node that leaves ends in MGSelfDeleted, which may free the group, so callers on that path must
// not use the group afterwards.
void (*gPbsPurgeNode)(NodeNum node) = nullptr;

namespace {

constexpr uint32_t kIdDelete = 0x3535;

// Only presence on the list matters; the incarnation read along the way is thrown away.
bool OnList(MGNodeIdList& list, NodeNum node) {
  NodeIncarnation inc;
  return list.incarnation(node, inc);
}

// Puts the node on the deletion list with this mark (an existing entry is
// replaced).
void ListForDeletion(MGGroup* group, NodeNum node, uint16_t mark) {
  // The mark travels in the incarnation field: 1 for a node that asked to leave, 0 for one that
  // failed. Removing first keeps one entry per node, so a node that asks to leave and then fails
  // ends as a single entry with 0.
  group->deletionList.remove(node);
  group->deletionList.add(NodeId{node, SequenceNum(mark)});
}

// The new job is left to the job queue. If the allocation failed, the step is only reported and
// not retried here.
void NewJob(MGDelayedCallback* job, const char* failure) {
  if (job == nullptr) MG_LINE(TRACE_ERROR) << failure << endl;
}

// Node number 0 is also returned when there is no leader, so callers must look at has before they
// trust the number.
NodeNum GLNode(MGGroup* group, bool& has) {
  MGNodeInfo* gl = group->GL();
  has = gl != nullptr;
  return has ? gl->nodeId.nodeNumber : 0;
}

}  // namespace

void MGNodeDown(NodeNum node) {
  GsdFunctionRecord record(kIdDelete, GsdFunctionRecord::kInterface, "node = %lx",
                           static_cast<unsigned long>(node));
  MGInsertedGroups::removeNode(node);
  if (gPbsPurgeNode) gPbsPurgeNode(node);
  // Bounded by the node's entries: each pass removes one.
  for (;;) {
    // The walk is begun afresh on each pass and closed at once, because MGRemoveNode destroys the
    // entry that an open walk would stand on.
    MGNodeInfo* entry = MGGroupsInNode::initIteration(node);
    MGGroupsInNode::endIteration(node);
    if (entry == nullptr) break;
    MGGroup* group = entry->groupBackPointer;
    // The group and the mark are read now because the entry no longer exists after MGRemoveNode.
    const bool marked = entry->removeOnAbort;
    const bool wasGL = MGRemoveNode(group, entry);
    // A group that lost its leader while it was to repeat its lookup starts over, so it has nobody
    // to list. A marked node in a running acknowledged delete is already being removed and is not
    // listed again.
    if (!(wasGL && group->layer.resendLookupOnGLFailure)) {
      if (!(group->protocolInProgress == kAckedDelete && marked)) ListForDeletion(group, node, 0);
    }
    // The job is queued when the list holds exactly one node. If nodes 4 and 7 fail before it
    // runs, the count goes from 1 to 2 and the one job serves both.
    if (MGCanStartProtocol(group) && !group->isNameServerGroup() &&
        group->deletionList.numberOfElements() == 1)
      NewJob(new (std::nothrow) MGDelayedDeleteProtocol(group),
             ":could not create MGDelayedDeleteProtocol");
  }
  MGGroupsInNode::endIteration(node);
}

bool MGRemoveNode(MGGroup* group, MGNodeInfo* entry) {
  GsdFunctionRecord record(kIdDelete, GsdFunctionRecord::kInterface, "*group = %p, entry = %p",
                           static_cast<void*>(group), static_cast<void*>(entry));
  // Must be decided before the removal, which destroys the entry and can change what GL() returns.
  const bool wasGL = group->GL() == entry;
  // The list destroys the entry.
  if (!group->nodeInfoList.remove(entry, false))
    MG_GROUP_LINE(TRACE_ERROR, group)
        << ":Could not delete node from nodeInfoList.  Probably an error in MG datastructures"
        << endl;
  if (wasGL) {
    MGLayer& l = group->layer;
    // With this flag set the group does not enter recovery: its remaining entries are cleared and
    // a fresh lookup is queued.
    if (l.resendLookupOnGLFailure) {
      if (group->nodeInfoList.numberOfElements() != 0)
        MG_GROUP_LINE(TRACE_ERROR, group)
            << ":the node insertion list should have exactly 1 element" << endl;
      if (group->deletionList.numberOfElements() != 0)
        MG_GROUP_LINE(TRACE_ERROR, group) << ":the deletionList should have 0 elements" << endl;
      if (group->insertionList.numberOfElements() != 0)
        MG_GROUP_LINE(TRACE_ERROR, group) << ":the insertionList should have 0 elements" << endl;
      group->nodeInfoList.removeMultiple(MGNodeInfoList::alwaysTrueProperty);
      NewJob(new (std::nothrow) MGDelayedLookup(group), "Could not create MGDelayedLookup");
    } else {
      l.inRecovery = 1;
      // Asked after the removal, so it tells whether this node is the leader now that the old one
      // is gone. If so, the name server is updated from a job.
      if (group->iAmGL() && !l.justCreated)
        NewJob(new (std::nothrow) MGDelayedUpdate(group), "Could not create MGDelayedUpdate");
    }
  }
  return record.Result(wasGL);
}

void MGStartDeleteProtocol(MGGroup* group) {
  GsdFunctionRecord record(kIdDelete, GsdFunctionRecord::kInterface, "*group = %p",
                           static_cast<void*>(group));
  if (group->deletionList.numberOfElements() == 0)
    MG_GROUP_LINE(TRACE_ERROR, group) << ":there are no nodes to delete" << endl;
  if (!group->isNameServerGroup() && group->protocolInProgress != noProtocol)
    MG_GROUP_LINE(TRACE_ERROR, group) << ":noProtocol != group->protocolInProgress" << endl;
  PBContainer* c = MGCreateDeleteBcast(group);
  // Without a message nothing is sent, and the nodes are left for a later attempt.
  if (c == nullptr) return;
  MGBroadcastAndRelease(group, c, group->protocolInProgress == kAckedDelete ? 4 : 3);
}

void MGHandleDeleteBcast(MGGroup* group, PBContainer* message) {
  GsdFunctionRecord record(kIdDelete, GsdFunctionRecord::kInterface, "*group = %p, message = %p",
                           static_cast<void*>(group), static_cast<void*>(message));
  MG_LINE(TRACE_DEBUG) << "At time " << currentTime << " MGHandleDeleteBcast" << endl;
  // A body that does not hold its count's worth of nodes is dropped after
  // the check's trace: nothing past the payload is read.
  if (!MGDeleteBcastSanity(message)) return;
  bool hadGL = false;
  // The leader is noted before any entry is removed, so that the end of this function can tell
  // whether the broadcast changed it.
  const NodeNum oldGL = GLNode(group, hadGL);
  const NodeNum sender = MGGetField(message, 0);
  const int count = MGGetField(message, 2);
  const bool ns = group->isNameServerGroup();
  MGLayer& l = group->layer;
  bool listed = false;
  // Node numbers sit in every second field from 4 on: a count of 3 uses fields 4, 6 and 8.
  for (int i = 0; i < count; ++i)
    if (MGGetField(message, 4 + 2 * i) == gMyNodeId.nodeNumber) listed = true;
  // Being listed counts as the answer to this node's own request only if it made one. Setting
  // awaitingDeleteDone lets MGHandleDeleteDone finish the departure.
  if (l.deleteSubmitted && listed) {
    if (ns) MG_GROUP_LINE(TRACE_ERROR, group) << ":voluntary delete on NS group" << endl;
    if (l.awaitingDeleteDone)
      MG_GROUP_LINE(TRACE_WEIRD, group) << ":I am already awaiting delete done" << endl;
    l.awaitingDeleteDone = 1;
  }
  const bool selfListed = l.deleteSubmitted && listed;
  for (int i = 0; i < count; ++i) {
    const NodeNum node = MGGetField(message, 4 + 2 * i);
    // This node's own entry is not removed here; its departure is completed through MGSelfDeleted.
    if (node == gMyNodeId.nodeNumber) continue;
    // If this node and the old leader leave in the same broadcast, the leader's entry is kept.
    // MGHandleDeleteDone compares the sender of the final message with GL(), which would otherwise
    // name another node.
    if (!(selfListed && hadGL && node == oldGL)) {
      // MGNodeDown lists a node after dropping its entry, so a node it put on the list needs no
      // second removal. A node that was not listed is looked up and removed now.
      if (!group->deletionList.remove(node)) {
        if (MGNodeInfo* m = MGGroupsInNode::locate(group->gid.groupNumber, node, 1)) {
          MGRemoveNode(group, m);
        } else {
          MG_GROUP_LINE(TRACE_ERROR, group)
              << ":Nodenum " << node << " from delete message not found" << endl;
        }
      }
    }
    if (group->sGroup) group->sGroup->MetaGroupDeleteDone(node);
    // Leaving the name server group counts as the failure of the whole node, so it is taken out of
    // its other groups too. This has to follow the removal above, or MGNodeDown would find the
    // entry in this group and list the node again.
    if (ns) MGNodeDown(node);
  }
  gTraceStream << TRACE_LOCATION << TRACE_FYI << group->gid << " " << group->name << ":";
  for (int i = 0; i < count; ++i) gTraceStream << " " << MGGetField(message, 4 + 2 * i);
  gTraceStream << endl;
  bool hasGL = false;
  const NodeNum newGL = GLNode(group, hasGL);
  // Recovery ends only with a broadcast sent by the present leader itself. If leader 3 is deleted
  // and 5 follows, oldGL is 3, newGL is 5, and a message from 5 clears inRecovery.
  const bool recovered = l.inRecovery && hasGL && sender == newGL;
  // The has flags are compared as well as the numbers, since no leader and a leader with number 0
  // both give 0.
  if (recovered || hasGL != hadGL || newGL != oldGL) {
    if (group->iAmGL() && group->sGroup) group->sGroup->WeAreGroupLeader();
    if (recovered) {
      MG_GROUP_LINE(TRACE_FYI, group) << ":Recovered as Peon" << endl;
      l.inRecovery = 0;
      pbs_recovered(group);
    }
    // The earlier request went to the previous leader, so it is made again to the new one, or
    // handled locally if this node now leads.
    if (l.deleteSubmitted) MGSubmitDeleteRequest(group);
  }
  MGTraceNewGroup(group);
}

bool MGAckedDeleteDone(MGGroup* group) {
  GsdFunctionRecord record(kIdDelete, GsdFunctionRecord::kInterface, "*group = %p",
                           static_cast<void*>(group));
  if (group->protocolInProgress != kAckedDelete)
    MG_GROUP_LINE(TRACE_ERROR, group) << ":Protocol in progress should be kAckedDelete, not "
                                      << group->protocolInProgress << endl;
  // This pass has to come first: MGRemoveDeletedNode sets awaitingDeleteDone when it meets this
  // node's own entry, and the test below depends on it.
  group->nodeInfoList.removeMultiple(MGRemoveDeletedNode);
  if (group->layer.awaitingDeleteDone) {
    MGHandleDeleteDone(group, gMyNodeId.nodeNumber, nullptr);
    // True tells the caller that this node has left and that the group may already be freed.
    return record.Result(true);
  }
  return record.Result(false);
}

// Used as the test for removeMultiple, where 1 means remove the entry. It also acts: each marked
// peer is sent a delete-done message before its entry goes.
int MGRemoveDeletedNode(MGNodeInfo* entry) {
  if (entry == nullptr) {
    MG_LINE(TRACE_ERROR) << ":nodeInfo is NULL" << endl;
    return 0;
  }
  MGGroup* group = entry->groupBackPointer;
  if (group == nullptr) {
    MG_LINE(TRACE_ERROR) << ":nodeInfo->groupBackPointer is NULL" << endl;
    return 0;
  }
  if (!entry->removeOnAbort) return 0;
  if (entry->nodeId.nodeNumber == gMyNodeId.nodeNumber) {
    MG_GROUP_LINE(TRACE_DEBUG, group) << ":Removing myself" << endl;
    if (!group->layer.deleteSubmitted)
      MG_GROUP_LINE(TRACE_ERROR, group) << ":deleteSubmitted == 0" << endl;
    // Only noted here, because finishing now could free the group while its node list is still
    // being walked. MGAckedDeleteDone completes it after the walk.
    group->layer.awaitingDeleteDone = 1;
  } else if (PBContainer* c = MGCreateDeleteDone()) {
    MGSendTo(group, entry->nodeId.nodeNumber, c);
  }
  return 1;
}

void MGHandleDeleteDone(MGGroup* group, NodeNum source, PBContainer* message) {
  GsdFunctionRecord record(kIdDelete, GsdFunctionRecord::kInterface,
                           "*group = %p, source = %lx, message = %p", static_cast<void*>(group),
                           static_cast<unsigned long>(source), static_cast<void*>(message));
  bool hasGL = false;
  const NodeNum gl = GLNode(group, hasGL);
  // A message from a node other than the leader is traced but still acted on. A leader that
  // deletes itself passes its own number as source.
  if (!hasGL || gl != source) {
    MG_GROUP_LINE(TRACE_WEIRD, group) << ":Received message from non-GL.  Should be: ";
    if (hasGL) gTraceStream << gl;
    gTraceStream << " not " << source << endl;
  }
  if (group->isNameServerGroup()) {
    MG_GROUP_LINE(TRACE_ERROR, group) << ":Shouldn't ever run on the NS group" << endl;
    return;
  }
  MGLayer& l = group->layer;
  if (!l.awaitingDeleteDone) {
    MG_GROUP_LINE(TRACE_ERROR, group) << ":awaitingDeleteDone == 0" << endl;
    // Only a node that asked to leave completes a deletion: any other
    // peer's kDeleteDone is dropped here.
    if (!l.deleteSubmitted) return;
  }
  // The group may be freed by this call, so nothing may use it afterwards.
  MGSelfDeleted(group, l.performLookupAfterDelete);
}

void MGSelfDeleted(MGGroup* group, bool reinsertGroup) {
  GsdFunctionRecord record(kIdDelete, GsdFunctionRecord::kInterface,
                           "*group = %p, reinsertGroup = %lx", static_cast<void*>(group),
                           static_cast<unsigned long>(reinsertGroup));
  if (!group->isNameServerGroup()) (void)MGNameServer::Delete(group);
  MGResetGroup(group, reinsertGroup);
  if (!reinsertGroup) {
    MGGroupUser* s = group->sGroup;
    // The user is detached before it is told, so the group no longer points to it during the
    // callback. The group is still allocated then and is freed only afterwards. With reinsertGroup
    // set, neither the callback nor the deletion happens.
    group->sGroup = nullptr;
    if (s) s->SelfDeletedCallback();
    delete group;
  }
}

void MGHandleDeleteRequest(MGGroup* group, NodeNum source, PBContainer* message) {
  GsdFunctionRecord record(kIdDelete, GsdFunctionRecord::kInterface,
                           "*group = %p, source = %lx, message = %p", static_cast<void*>(group),
                           static_cast<unsigned long>(source), static_cast<void*>(message));
  if (!group->iAmGL())
    MG_GROUP_LINE(TRACE_WEIRD, group) << ":Received a delete request whilst not GL" << endl;
  if (MGGroupsInNode::locate(group->gid.groupNumber, source, 0) == nullptr) {
    MG_GROUP_LINE(TRACE_ERROR, group)
        << ":Received a delete message from outside group.  NodeNum = " << source << endl;
    // A requester that is not a member here is told at once that its deletion is done, so that it
    // need not wait for it.
    if (PBContainer* c = MGCreateDeleteDone()) MGSendTo(group, source, c);
  }
  if (group->isNameServerGroup()) {
    MG_GROUP_LINE(TRACE_ERROR, group) << ":Shouldn't ever run on the NS group" << endl;
    return;
  }
  if (OnList(group->deletionList, source))
    MG_GROUP_LINE(TRACE_WEIRD, group)
        << ":Node that is on deletion list requesting deletion again" << endl;
  // Listed before the test below: when another protocol is running, the request stays on the list
  // instead of being lost.
  ListForDeletion(group, source, 1);
  if (MGCanStartProtocol(group)) MGStartDeleteProtocol(group);
}

void MGSubmitDeleteRequest(MGGroup* group) {
  GsdFunctionRecord record(kIdDelete, GsdFunctionRecord::kInterface, "*group = %p",
                           static_cast<void*>(group));
  // Set before the request is handled, because the later steps read it to tell a wanted departure
  // from an unexpected one.
  group->layer.deleteSubmitted = 1;
  if (group->iAmGL()) {
    // The leader has nobody to ask, so it handles its own request directly, with no message.
    MGHandleDeleteRequest(group, gMyNodeId.nodeNumber, nullptr);
  } else if (PBContainer* c = MGCreateDeleteRequest()) {
    MGSubmit(group, c);
  }
}

void MGDeleteSelf(MGGroup* group) {
  GsdFunctionRecord record(kIdDelete, GsdFunctionRecord::kInterface, "*group = %p",
                           static_cast<void*>(group));
  if (group->isNameServerGroup()) {
    // The name server group is not left; only its user is disconnected.
    group->sGroup = nullptr;
    return;
  }
  // The departure starts from a job 25 s later, so the caller may go on using the group for now. A
  // second call within that time creates an inert job and does not move the first one.
  NewJob(new (std::nothrow) MGDelayedSelfDelete(group), ":Could not create MGDelayedSelfDelete");
}
