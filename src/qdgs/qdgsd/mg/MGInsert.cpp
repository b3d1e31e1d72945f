// Meta-group lookup, the two-phase insert, the protocol sequencer, group
// reset and the layer's send operations.
#include <cstring>

#include <new>

#include "MGDelayedJobs.h"
#include "MGGroupList.h"
#include "MGGroupUser.h"
#include "MGMessages.h"
#include "MGNameServerCalls.h"
#include "MGProtocols.h"
#include "MGTrace.h"

namespace {

constexpr uint32_t kIdInsert = 0x3534;

void At(const char* what) {
  MG_LINE(TRACE_DEBUG) << "At time " << currentTime << " " << what << endl;
}

// The pointer is not kept here; a job still waiting is dropped through cancelJobs() when
// MGResetGroup runs.
void NewLookupJob(MGGroup* group) {
  if (new (std::nothrow) MGDelayedLookup(group) == nullptr)
    MG_LINE(TRACE_ERROR) << "Could not create MGDelayedLookup" << endl;
}

// The group number 0 groups: the name server's meta-group and the grovel
// group, each bound to one MGGroupUser only.
bool IsSingleBindingGroup(const char* name) {
  return std::strcmp(name, kNameServerGroupName) == 0 || std::strcmp(name, kGrovelGroupName) == 0;
}

void TraceMember(MGGroup* group, MGNodeInfo* m) {
  if (group->isNameServerGroup()) {
    gTraceStream << " " << m->nodeId;
  } else {
    gTraceStream << " " << m->nodeId.nodeNumber;
  }
}

// Lists the nodes still marked removeOnAbort, so it has to run before a commit clears the marks or
// an abort removes the nodes.
void TraceUncommitted(MGGroup* group, const char* label) {
  gTraceStream << TRACE_LOCATION << TRACE_FYI << group->gid << " " << group->name << label;
  for (MGNodeInfo* m = group->nodeInfoList.initIteration(); m;
       m = group->nodeInfoList.iterateNext()) {
    if (m->removeOnAbort) TraceMember(group, m);
  }
  group->nodeInfoList.endIteration();
  gTraceStream << endl;
}

// Selects the uncommitted nodes for removeMultiple in MGInsertAbort.
int RemoveOnAbortProperty(MGNodeInfo* m) { return m->removeOnAbort ? 1 : 0; }

}  // namespace

void MGTraceNewGroup(MGGroup* group) {
  MG_LINE(TRACE_DEBUG) << "New group is: " << group->name << " " << group->gid
                       << group->nodeInfoList << endl;
}

// Starts this node's join and returns the group, or null when memory runs out or a single-binding
// group already has another user. The outcome arrives later through SelfInsertedCallback. A new
// group is looked up at once, a known one gets a delayed answer, and one whose delete is already
// submitted is looked up again after the delete.
MGGroup* MGInsertSelf(const char* groupName, ELookup lookup, MGGroupUser* sGroup) {
  GsdFunctionRecord record(kIdInsert, GsdFunctionRecord::kInterface,
                           "*groupName = %s, lookup = %lx", groupName,
                           static_cast<unsigned long>(lookup));
  MGGroup* group = MGGroup::locate(groupName);
  if (group) {
    MGLayer& l = group->layer;
    if (group->sGroup) {
      if (l.deleteSubmitted || l.delayedDelete) {
        if (sGroup != group->sGroup)
          MG_GROUP_LINE(TRACE_ERROR, group) << ":old and new sGroup should be the same" << endl;
      } else {
        MG_GROUP_LINE(TRACE_ERROR, group)
            << ":attempting to insert a group that's already inserted" << endl;
      }
      // The name server's meta-group and the grovel group serve one MGGroupUser
      // (the host-membership group): another may not take them over.
      if (IsSingleBindingGroup(groupName) && sGroup != group->sGroup) return nullptr;
    }
    if (!l.deleteSubmitted) {
      if (group->isNameServerGroup() && lookup != kSubscriber)
        MG_GROUP_LINE(TRACE_ERROR, group) << ":can only lookup kSubscriber" << endl;
      // A delete that is merely delayed can still be called off, and the node then simply stays a
      // member. Once deleteSubmitted is set that is too late, hence the other branch.
      if (l.delayedDelete) {
        delete l.delayedDelete;
        l.delayedDelete = nullptr;
      }
      // The answer is left to a job because the supplicant must not be called from inside
      // MGInsertSelf, and sGroup is not set until the end of this function.
      if (new (std::nothrow) MGDelayedLookupCallback(group) == nullptr) {
        MG_LINE(TRACE_ERROR) << "new failed to return a new DelayedLookupCallback" << endl;
        return nullptr;
      }
    } else {
      l.performLookupAfterDelete = 1;
    }
  } else {
    group = new (std::nothrow) MGGroup(groupName);
    if (group == nullptr) {
      MG_LINE(TRACE_ERROR) << "new failed to return a new MGGroup" << endl;
      return nullptr;
    }
    MGLookup(group, lookup);
  }
  // MGResetGroup and MGReissueLookups read lastLookup to repeat the lookup in the same way.
  group->layer.lastLookup = lookup;
  group->sGroup = sGroup;
  return group;
}

// Asks the name server for the group's leader. outstandingLookup makes MGLookupCallback accept the
// answer, and restartJoinProtocol covers the whole join, so it stays until phase one arrives or
// this node turns out to be the leader.
void MGLookup(MGGroup* group, ELookup lookup) {
  GsdFunctionRecord record(kIdInsert, GsdFunctionRecord::kInterface, "*group = %p, lookup = %lx",
                           static_cast<void*>(group), static_cast<unsigned long>(lookup));
  (void)MGNameServer::Lookup(group, lookup);
  group->layer.outstandingLookup = 1;
  // A repeated lookup finds the job of the first one still in place; a second would overwrite the
  // pointer by which the first is deleted.
  if (group->layer.restartJoinProtocol == nullptr)
    group->layer.restartJoinProtocol = new (std::nothrow) MGDelayedRestartJoinProtocol(group);
}

// Takes the name server's answer and continues the join in one of four ways: report failure, look
// up again because the named leader is gone, become the leader of the group, or send the leader an
// insert request.
void MGLookupCallback(MGGroup* group, NodeNum gl, int successFlag) {
  GsdFunctionRecord record(kIdInsert, GsdFunctionRecord::kInterface,
                           "*group = %p, gl = %lx, SuccessFlag = %lx", static_cast<void*>(group),
                           static_cast<unsigned long>(gl), static_cast<unsigned long>(successFlag));
  At("MGLookupCallback");
  MGLayer& l = group->layer;
  // Drops duplicate and late answers. MGHandleInsertBcastP1 clears the flag when phase one
  // overtakes the answer.
  if (!l.outstandingLookup) {
    MG_GROUP_LINE(TRACE_WEIRD, group)
        << ":got a MGLookupCallback when 0 == MY(outstandingLookup)" << endl;
    return;
  }
  l.outstandingLookup = 0;
  // The flag is set while the node still depends on a leader it has to find; phase one or its own
  // leadership clears it, and an answer after that has nothing left to do.
  if (!l.resendLookupOnGLFailure) return;
  if (int n = group->nodeInfoList.numberOfElements())
    MG_GROUP_LINE(TRACE_ERROR, group) << ":nodeInfoList has " << n << " elements" << endl;
  if (int n = group->insertionList.numberOfElements())
    MG_GROUP_LINE(TRACE_ERROR, group) << ":insertionList has " << n << " elements" << endl;
  if (int n = group->deletionList.numberOfElements())
    MG_GROUP_LINE(TRACE_ERROR, group) << ":deletionList has " << n << " elements" << endl;
  if (!l.justCreated) MG_GROUP_LINE(TRACE_ERROR, group) << ":justcreated = 0" << endl;
  if (!successFlag) {
    MGGroupUser* s = group->sGroup;
    // The pointer is cleared before the callback because the supplicant may not be used after a
    // failed insert. The group is released last and must not be touched afterwards.
    group->sGroup = nullptr;
    if (s) s->SelfInsertedCallback(false, false);
    group->release();
    return;
  }
  // Group number 0 stands for the domain here. A leader missing from it would not answer an insert
  // request, so a new lookup is arranged instead of submitting one.
  if (MGGroupsInNode::locate(0, gl, 0) == nullptr) {
    MG_LINE(TRACE_WEIRD) << "The GL of " << group->name << " has failed.  We will reissue a lookup"
                         << endl;
    NewLookupJob(group);
    return;
  }
  // Needed before MGCreateMGNodeInfo, which announces the node to the broadcast service. The flag
  // keeps a second answer from creating the group twice.
  if (!group->nodeInfoList.pbsGroupCreated) {
    pbs_create_group(group);
    group->nodeInfoList.pbsGroupCreated = 1;
  }
  // The leader becomes the single entry of nodeInfoList; MGHandleInsertBcastP1 counts on finding
  // exactly that one.
  MGNodeInfo* entry = MGCreateMGNodeInfo(group, NodeId{gl, SequenceNum()});
  // Named leader itself, this node is a full member at once. There is nobody to run the two phases
  // with, so the marks of an unfinished join are cleared by hand.
  if (gl == gMyNodeId.nodeNumber) {
    l.justCreated = 0;
    if (entry) entry->removeOnAbort = 0;
    group->protocolInProgress = noProtocol;
    l.resendLookupOnGLFailure = 0;
    if (new (std::nothrow) MGDelayedUpdate(group) == nullptr)
      MG_LINE(TRACE_ERROR) << "Could not create MGDelayedUpdate" << endl;
    if (l.restartJoinProtocol) {
      // The join is complete, so the job that would restart it has to go.
      delete l.restartJoinProtocol;
      l.restartJoinProtocol = nullptr;
    } else {
      MG_GROUP_LINE(TRACE_ERROR, group)
          << ":we should have a restartJoinProtocol when we do a lookup.  It was 0" << endl;
    }
    // Called after the state is settled, so a broadcast made from inside the callback finds no
    // protocol in progress.
    if (group->sGroup) group->sGroup->SelfInsertedCallback(true, true);
    return;
  }
  // The request is answered by the leader's phase one broadcast, not by a direct reply.
  if (PBContainer* c = MGCreateInsertRequest()) MGSubmit(group, c);
}

// Leader's side of a join: puts the node on insertionList and, if the group is idle, starts phase
// one. Requests from unknown nodes, members and nodes already listed are dropped, so a repeated
// request has no further effect.
void MGHandleInsertRequest(MGGroup* group, NodeNum source, PBContainer* message) {
  GsdFunctionRecord record(kIdInsert, GsdFunctionRecord::kInterface,
                           "*group = %p, source = %lx, message = %p", static_cast<void*>(group),
                           static_cast<unsigned long>(source), static_cast<void*>(message));
  At("MGHandleInsertRequest");
  if (!group->iAmGL()) {
    MG_GROUP_LINE(TRACE_ERROR, group) << ":Received an insert request when I am not GL" << endl;
    return;
  }
  // A node outside the domain may be a dead incarnation whose request the
  // broadcast service still retransmitted after the name server took the
  // node out (and every group dropped it): inserting it would leave a member
  // that no daemon answers for.  A live node not yet seen in the domain asks
  // again when its join restarts.
  if (!group->isNameServerGroup() && MGGroupsInNode::locate(0, source, 0) == nullptr) {
    MG_GROUP_LINE(TRACE_WEIRD, group)
        << ":ignoring an insert request of [" << source << "], a node outside the domain" << endl;
    return;
  }
  NodeIncarnation inc;
  if (MGGroupsInNode::locate(group->gid.groupNumber, source, 1)) {
    MG_GROUP_LINE(TRACE_WEIRD, group)
        << ":trying to insert [" << source << "] a node that is already a member" << endl;
    return;
  }
  if (group->insertionList.incarnation(source, inc)) {
    MG_GROUP_LINE(TRACE_WEIRD, group) << ":trying to insert [" << source
                                      << "] a node that is already on the insertion list" << endl;
    return;
  }
  // This is traced but not refused. MGRunNextProtocol takes deletions before insertions, so the
  // old membership goes before the new one is begun.
  if (group->deletionList.incarnation(source, inc))
    MG_GROUP_LINE(TRACE_WEIRD, group)
        << ":trying to insert [" << source << "] a node that is on the deletion list" << endl;
  if (!group->insertionList.add(NodeId{source, SequenceNum(0)}))
    MG_GROUP_LINE(TRACE_ERROR, group) << ":Could not append on the node insertion list" << endl;
  // Keeps a record by node beside insertionList; MGResetGroup removes the entry again when it
  // empties the list.
  MGInsertedGroups::append(group, source);
  // When the group is busy nothing more is done: the node stays listed until the end of the
  // running protocol leads to MGRunNextProtocol.
  if (MGCanStartProtocol(group)) {
    MGRunNextProtocol(group);
  } else {
    MG_GROUP_LINE(TRACE_DEBUG, group)
        << ":I have an outstanding protocol, insertion list is now:" << group->insertionList
        << endl;
  }
}

// Keeps an ordinary group to one protocol at a time, started by its leader and not during
// recovery. The name server's group is exempt from all three conditions.
bool MGCanStartProtocol(MGGroup* group) {
  return group->isNameServerGroup() ||
         (group->protocolInProgress == noProtocol && !group->layer.inRecovery && group->iAmGL());
}

// A diagnostic: it traces when this node is not the leader but stops nothing, and the callers here
// ignore the result.
bool MGCheckGL(MGGroup* group) {
  MG_LINE(TRACE_DEBUG) << "InfoList: " << group->nodeInfoList
                       << "\nInsertionList: " << group->insertionList << endl;
  const bool gl = group->iAmGL();
  if (!gl) MG_LINE(TRACE_ERROR) << "I should be GL" << endl;
  return gl;
}

// Starts at most one waiting protocol, in a fixed order: deletions, then insertions, then the
// queued supplicant broadcast. With a node on each list and a message queued, the delete runs
// first, and the message waits until both lists are empty. With nothing waiting the group stays in
// noProtocol.
void MGRunNextProtocol(MGGroup* group) {
  GsdFunctionRecord record(kIdInsert, GsdFunctionRecord::kInterface, "*group = %p",
                           static_cast<void*>(group));
  (void)MGCheckGL(group);
  if (group->protocolInProgress != noProtocol)
    MG_GROUP_LINE(TRACE_ERROR, group) << ":noProtocol != group->protocolInProgress" << endl;
  if (group->deletionList.numberOfElements() > 0) {
    MGStartDeleteProtocol(group);
  } else if (group->insertionList.numberOfElements() > 0) {
    MGSendInsertP1ToAll(group);
  } else if (DelayedSupplicantBroadcast* queued = group->layer.delayedSupplicantBroadcast) {
    if (queued->message && queued->message->header()->messageType != kPB_SUPP_BCAST)
      MG_GROUP_LINE(TRACE_ERROR, group)
          << ":expected a kSupplicantBroadcast message, header says "
          << static_cast<unsigned>(queued->message->header()->messageType) << endl;
    group->protocolInProgress =
        (queued->ackFlag == 2 || queued->ackFlag == 4) ? ackedSupplicantBcast : supplicantBcast;
    // The slot is emptied before the send. If MGBroadcast is refused it calls this function again,
    // and a slot still filled would offer the same message once more.
    group->layer.delayedSupplicantBroadcast = nullptr;
    MGBroadcast(group, queued->message, queued->ackFlag);
    // Deleted after the send because MGBroadcast still uses the message the entry refers to.
    delete queued;
  }
}

// Opens the insert. Flag 4 asks for acknowledgements, and their arrival in MGAcked triggers the
// commit, so no member commits before phase one has been acknowledged.
void MGSendInsertP1ToAll(MGGroup* group) {
  GsdFunctionRecord record(kIdInsert, GsdFunctionRecord::kInterface, "*group = %p",
                           static_cast<void*>(group));
  if (!group->isNameServerGroup()) {
    if (!group->iAmGL())
      MG_GROUP_LINE(TRACE_ERROR, group) << ":Running even though I am not yet GL" << endl;
    if (group->protocolInProgress != noProtocol)
      MG_GROUP_LINE(TRACE_ERROR, group)
          << ":Cannot run insert P1 whilst already in protocol: " << group->protocolInProgress
          << endl;
  }
  group->protocolInProgress = insertP1;
  if (PBContainer* c = MGCreateInsertBcastP1(group)) MGBroadcastAndRelease(group, c, 4);
}

// Receiver's side of phase one. A joiner builds its member list from the message, while an old
// member merely compares its own list with it; both then enter the new nodes and wait in insertP1
// for the commit or abort.
void MGHandleInsertBcastP1(MGGroup* group, PBContainer* message, NodeNum source) {
  GsdFunctionRecord record(kIdInsert, GsdFunctionRecord::kInterface, "*group = %p, message = %p",
                           static_cast<void*>(group), static_cast<void*>(message));
  At("MGHandleInsertBcastP1");
  MGLayer& l = group->layer;
  // The leader has taken up the request, so the join need not be restarted.
  if (l.restartJoinProtocol) {
    delete l.restartJoinProtocol;
    l.restartJoinProtocol = nullptr;
  }
  const bool ns = group->isNameServerGroup();
  if (MGInsertBcastP1Sanity(message)) {
    if (l.outstandingLookup) {
      MG_GROUP_LINE(TRACE_WEIRD, group)
          << ":got InsertP1 whilst awaiting a lookup callback" << endl;
      // With the flag cleared, the answer that is still on its way is dropped by MGLookupCallback.
      l.outstandingLookup = 0;
    }
    // Field 0 holds the number of old members and field 2 that of new ones. From field 4 come the
    // old nodes, the new nodes and the new nodes' incarnations, with a stride of 2. For 3 old and
    // 2 new nodes, newAt is 4 + 6 = 10 and incAt is 10 + 4 = 14.
    const int oldCount = MGGetField(message, 0);
    const int newCount = MGGetField(message, 2);
    const int newAt = 4 + 2 * oldCount;
    const int incAt = newAt + 2 * newCount;
    int firstOld = 0;
    if (l.justCreated) {
      // The old members before the sender led before it: a phase one from
      // a later old member is a dead leader's, passed on by the new leader
      // to a joiner that missed it, and those before the sender are gone
      // (kept, this node took the dead leader for its leader).
      int start = 0;
      // With old members 5, 7 and 9 and source 9, start becomes 2, so 5 and 7 are left out. A
      // sender in first place or not listed leaves start at 0, and the full list is used.
      for (int i = 1; !ns && i < oldCount && start == 0; ++i)
        if (MGGetField(message, 4 + 2 * i) == source) start = i;
      if (start > 0)
        MG_GROUP_LINE(TRACE_WEIRD, group)
            << ":phase one of an earlier leader passed on by " << source << "; " << start
            << " old members left out" << endl;
      firstOld = start;
      // The count tells how far the join had come: one entry is the leader entered by
      // MGLookupCallback, none means that phase one came without such an entry.
      const int n = group->nodeInfoList.numberOfElements();
      if (n == 1) {
        MGNodeInfo* only =
            group->nodeInfoList.firstElementWithProperty(MGNodeInfoList::alwaysTrueProperty);
        if (oldCount > start && only->nodeId.nodeNumber == MGGetField(message, 4 + 2 * start)) {
          // The leader is already held, so copying starts one further on and does not enter it
          // twice. In the other branch the list is emptied and firstOld stays at start, which
          // enters the sender's list from there.
          firstOld = start + 1;
        } else {
          MG_GROUP_LINE(TRACE_WEIRD, group) << ":The GL is not who I think it should be" << endl;
          group->nodeInfoList.removeMultiple(MGNodeInfoList::alwaysTrueProperty);
        }
      } else {
        // A daemon joining the name server's group grovelled rather than
        // looking the group up, so its list is empty here: in that group
        // this line comes with every daemon's first insert.
        if (ns || (n == 0 && l.resendLookupOnGLFailure)) {
          MG_GROUP_LINE(TRACE_WEIRD, group)
              << ":received an insertP1 from strange sender (presumably from new GL) after the "
                 "original GL failed"
              << endl;
        } else {
          MG_GROUP_LINE(TRACE_ERROR, group)
              << ":MGNodeInfoList should contain exactly 1 element after insert" << endl;
        }
        if (n > 1) group->nodeInfoList.removeMultiple(MGNodeInfoList::alwaysTrueProperty);
      }
      // Phase one may arrive before a lookup answer has created the group, and the nodes below
      // need it.
      if (!group->nodeInfoList.pbsGroupCreated) {
        pbs_create_group(group);
        group->nodeInfoList.pbsGroupCreated = 1;
      }
      // Nodes are appended in the order of the message, so the joiner's list has the same order as
      // the sender's.
      for (int i = firstOld; i < oldCount; ++i)
        MGCreateMGNodeInfo(group, NodeId{MGGetField(message, 4 + 2 * i), SequenceNum()});
      if (!l.resendLookupOnGLFailure && !ns)
        MG_GROUP_LINE(TRACE_ERROR, group) << ":resendLookupOnGLFailure should be 1" << endl;
      // The leader is known from the message now; a later lookup answer must not start the join
      // again.
      l.resendLookupOnGLFailure = 0;
    } else {
      // Walks both lists side by side and changes neither. A node that is in the message but
      // already on deletionList is passed over: own list 3 8 against message 3 5 8 agrees if 5 is
      // being deleted. The first real difference is traced and ends the walk.
      int i = 0;
      MGNodeInfo* m = group->nodeInfoList.initIteration();
      NodeIncarnation inc;
      while (m && i < oldCount) {
        const NodeNum node = MGGetField(message, 4 + 2 * i);
        if (m->nodeId.nodeNumber == node) {
          m = group->nodeInfoList.iterateNext();
          ++i;
        } else if (group->deletionList.incarnation(node, inc)) {
          ++i;
        } else {
          MG_GROUP_LINE(TRACE_WEIRD, group) << ":nodeInfoList != old members of group" << endl;
          break;
        }
      }
      group->nodeInfoList.endIteration();
    }
    gTraceStream << TRACE_LOCATION << TRACE_FYI << group->gid << " " << group->name << ". Old:";
    for (int i = 0; i < oldCount; ++i) gTraceStream << " " << MGGetField(message, 4 + 2 * i);
    gTraceStream << ". New:";
    for (int i = 0; i < newCount; ++i) {
      gTraceStream << " " << MGGetField(message, newAt + 2 * i);
      if (ns) gTraceStream << "." << SequenceNum(MGGetField(message, incAt + 2 * i));
    }
    gTraceStream << endl;
    for (int i = 0; i < newCount; ++i) {
      const NodeNum node = MGGetField(message, newAt + 2 * i);
      // Incarnations are read for the name server's group alone; other groups enter the node with
      // a default SequenceNum.
      const SequenceNum inc = ns ? SequenceNum(MGGetField(message, incAt + 2 * i)) : SequenceNum();
      // A node listed twice, or already held, is entered once.
      if (MGGroupsInNode::locate(group->gid.groupNumber, node, 1)) continue;
      MGCreateMGNodeInfo(group, NodeId{node, inc});
    }
  }
  // MGHandleInsertCommit and MGHandleInsertAbort check for this state, and if the leader dies now,
  // MGRecovered or MGNacked uses it to choose between finishing the insert and giving it up.
  group->protocolInProgress = insertP1;
}

// Second phase of the insert, sent after the leader has committed locally in MGAcked. Flag 3 asks
// for no wait on acknowledgements: MGSent ends the protocol and starts the next.
void MGSendCommitToAll(MGGroup* group) {
  GsdFunctionRecord record(kIdInsert, GsdFunctionRecord::kInterface, "*group = %p",
                           static_cast<void*>(group));
  (void)MGCheckGL(group);
  if (group->protocolInProgress != insertP1)
    MG_GROUP_LINE(TRACE_ERROR, group) << ":Must be in insertP1 to run MGSendCommitToAll" << endl;
  group->protocolInProgress = unackedMGBcast;
  if (PBContainer* c = MGCreateInsertCommit()) MGBroadcastAndRelease(group, c, 3);
}

// Member's side of the commit. It ends in noProtocol without looking for further work, since
// starting protocols is the leader's task.
void MGHandleInsertCommit(MGGroup* group) {
  GsdFunctionRecord record(kIdInsert, GsdFunctionRecord::kInterface, "*group = %p",
                           static_cast<void*>(group));
  At("MGHandleInsertCommit");
  MGLayer& l = group->layer;
  if (group->protocolInProgress != insertP1) {
    MG_GROUP_LINE(TRACE_ERROR, group)
        << ":Should be in insertP1, not " << group->protocolInProgress << endl;
    // A joiner that has seen no phase one has no member list to commit, so it keeps waiting. An
    // old member goes on despite the trace.
    if (l.justCreated) return;
  }
  if (l.justCreated) {
    const bool gl = group->iAmGL();
    // Comes before MGInsertCommit, so the supplicant hears of its own insert before
    // MetaGroupInsertDone names other nodes, and justCreated is still set for the test above.
    if (group->sGroup) group->sGroup->SelfInsertedCallback(true, gl);
    if (gl) {
      if (!l.inRecovery) MG_GROUP_LINE(TRACE_ERROR, group) << ":I must be in recovery" << endl;
      // A joiner that finds itself leader at commit time has outlived the earlier leader, so the
      // name server has to learn of the change.
      MGUpdateNameServer(group, SequenceNum(0));
    }
  }
  MGInsertCommit(group);
  group->protocolInProgress = noProtocol;
}

// Makes the nodes of phase one permanent. The leader gets here from MGAcked and the members from
// MGHandleInsertCommit, so both report the new nodes to their supplicants in the same way.
void MGInsertCommit(MGGroup* group) {
  GsdFunctionRecord record(kIdInsert, GsdFunctionRecord::kInterface, "*group = %p",
                           static_cast<void*>(group));
  if (!group->isNameServerGroup() && group->protocolInProgress != insertP1)
    MG_GROUP_LINE(TRACE_ERROR, group)
        << ":Protocol in progress should be insertP1, not " << group->protocolInProgress << endl;
  group->layer.justCreated = 0;
  TraceUncommitted(group, "");
  for (MGNodeInfo* m = group->nodeInfoList.initIteration(); m;
       m = group->nodeInfoList.iterateNext()) {
    // This node is skipped because its supplicant is told through SelfInsertedCallback instead.
    // The mark is cleared even without a supplicant, so a later abort does not remove the node.
    if (m->removeOnAbort && m->nodeId.nodeNumber != gMyNodeId.nodeNumber && group->sGroup)
      group->sGroup->MetaGroupInsertDone(m->nodeId.nodeNumber);
    m->removeOnAbort = 0;
  }
  group->nodeInfoList.endIteration();
  MGTraceNewGroup(group);
}

// Gives up a join whose group was dissolved by a new leader that was itself still joining. sGroup
// is not touched, so the supplicant gets its answer from the renewed join.
void MGHandleInsertAbort(MGGroup* group) {
  GsdFunctionRecord record(kIdInsert, GsdFunctionRecord::kInterface, "*group = %p",
                           static_cast<void*>(group));
  MG_GROUP_LINE(TRACE_WEIRD, group)
      << ":received kInsertAbortMG.  The old group must have died, and a new member became GL"
      << endl;
  if (group->protocolInProgress != insertP1)
    MG_GROUP_LINE(TRACE_ERROR, group)
        << ":Should be in insertP1, not " << group->protocolInProgress << endl;
  if (!group->layer.justCreated)
    MG_GROUP_LINE(TRACE_ERROR, group) << ":I should be a new member" << endl;
  // The new GL goes on only once every member acknowledged its abort; the
  // reset would drop the acknowledgement this node owes, and when the group
  // is looked up again under the same token each resend of the abort would
  // reset it anew, for ever.
  pbs_send_pending_ack(group);
  MGResetGroup(group, true);
}

// Undoes an uncommitted insert. A node that was itself being inserted goes through MGSelfDeleted,
// while an established member just drops the nodes still marked removeOnAbort.
void MGInsertAbort(MGGroup* group) {
  GsdFunctionRecord record(kIdInsert, GsdFunctionRecord::kInterface, "*group = %p",
                           static_cast<void*>(group));
  if (!group->isNameServerGroup() && group->protocolInProgress != insertP1)
    MG_GROUP_LINE(TRACE_ERROR, group)
        << ":Protocol in progress should be insertP1, not " << group->protocolInProgress << endl;
  TraceUncommitted(group, "");
  if (MGNodeInfo* self = MGGroupsInNode::locate(group->gid.groupNumber, gMyNodeId.nodeNumber, 1)) {
    const unsigned j = group->layer.justCreated;
    const unsigned r = self->removeOnAbort;
    // Both flags say whether this node's own insert is uncommitted, so they should agree; a
    // difference is traced, and justCreated decides below.
    if (j == r) {
      MG_GROUP_LINE(TRACE_FYI, group)
          << ":MY(justCreated) == my removeOnAbort flag == " << j << endl;
    } else {
      MG_GROUP_LINE(TRACE_ERROR, group)
          << ":MY(justCreated) == " << j << ", removeOnAbort flag == " << r << endl;
    }
  }
  if (group->layer.justCreated) {
    MGSelfDeleted(group, true);
  } else {
    group->nodeInfoList.removeMultiple(RemoveOnAbortProperty);
  }
  MGTraceNewGroup(group);
}

// Empties the group and brings it back to the state before its join, keeping the MGGroup and its
// sGroup. With performLookup the join starts over using the earlier lookup kind.
void MGResetGroup(MGGroup* group, bool performLookup) {
  GsdFunctionRecord record(kIdInsert, GsdFunctionRecord::kInterface,
                           "*group = %p, performLookup = %lx", static_cast<void*>(group),
                           static_cast<unsigned long>(performLookup));
  if (group->nodeInfoList.pbsGroupCreated) {
    pbs_delete_group(group);
    group->nodeInfoList.pbsGroupCreated = 0;
  }
  group->protocolInProgress = noProtocol;
  group->nodeInfoList.removeMultiple(MGNodeInfoList::alwaysTrueProperty);
  NodeId id;
  // removeFirst hands out one node per call and returns false on an empty list, which ends the
  // loop.
  while (group->deletionList.removeFirst(id)) {}
  const bool ns = group->isNameServerGroup();
  while (group->insertionList.removeFirst(id)) {
    // Keeps the record by node, filled in MGHandleInsertRequest, in step with the list being
    // emptied.
    if (!ns) MGInsertedGroups::remove(group, id.nodeNumber);
  }
  // Jobs of the group's earlier life must not run on the fresh group.
  group->cancelJobs();
  // The queued supplicant broadcast is dropped with its reference.
  delete group->layer.delayedSupplicantBroadcast;
  // lastLookup is read again just below, so reset() has to leave it intact for the new join.
  group->layer.reset();
  if (ns) {
    // The flag is set without calling pbs_create_group, so a later phase one does not create this
    // group again. No lookup is made for it either, whatever performLookup says.
    group->nodeInfoList.pbsGroupCreated = 1;
  } else if (performLookup) {
    MGLookup(group, group->layer.lastLookup);
  }
}

// Appends a node and announces it to the broadcast service. The order of calls is the order of
// members, and duplicates are not looked for here, so callers check first. Returns null when
// memory runs out, with the list unchanged.
MGNodeInfo* MGCreateMGNodeInfo(MGGroup* group, const NodeId& nodeId) {
  GsdFunctionRecord record(kIdInsert, GsdFunctionRecord::kInterface, "*group = %p",
                           static_cast<void*>(group));
  MG_LINE(TRACE_DEBUG) << "Adding " << nodeId << " to " << group->name << endl;
  auto* m = new (std::nothrow) MGNodeInfo(nodeId);
  if (m == nullptr) {
    MG_LINE(TRACE_ERROR) << "MGCreateMGNodeInfo: new failed to get an mgNodeInfo" << endl;
    return nullptr;
  }
  m->groupBackPointer = group;
  group->nodeInfoList.append(m, false);
  // The node is linked to its group and in the list by the time the broadcast service hears of it.
  pbs_new_node(group, m);
  return m;
}

// Sends without giving up the container's reference, which stays with the caller or the queue
// entry. It also refreshes the name server once the group's sequence number has moved far enough.
void MGBroadcast(MGGroup* group, PBContainer* container, int ackFlag) {
  SequenceNum assigned;
  if (pbs_broadcast(group, container, ackFlag, assigned) != 0) {
    // Refused (a payload over the limit): nothing was numbered and no MGSent
    // will come, so a supplicant broadcast's protocol ends here and the next
    // one may start.
    MG_GROUP_LINE(TRACE_ERROR, group) << ":the broadcast service refused the broadcast" << endl;
    const int32_t p = group->protocolInProgress;
    if (!group->isNameServerGroup() && (p == supplicantBcast || p == ackedSupplicantBcast)) {
      group->protocolInProgress = noProtocol;
      // May come back to this function with the next broadcast, which is why MGRunNextProtocol
      // empties its slot before sending.
      if (MGCanStartProtocol(group)) MGRunNextProtocol(group);
    }
    return;
  }
  if (group->isNameServerGroup() || assigned.isNil()) return;
  const int diff =
      static_cast<int>(assigned.value()) - static_cast<int>(group->layer.lastUpdateSeqNum.value());
  // With the last update at 1000, number 21000 gives 20000 and does nothing, while 21001 gives
  // 20001 and updates. MGUpdateNameServer then stores 21001, so the distance is counted from
  // there.
  if (diff > 20000 && diff < 40000) MGUpdateNameServer(group, assigned);
}

// For containers made just for this send: it gives up the caller's reference whether or not the
// broadcast was accepted. A supplicant's message goes through MGBroadcast, as its reference
// belongs to someone else.
void MGBroadcastAndRelease(MGGroup* group, PBContainer* container, int ackFlag) {
  MGBroadcast(group, container, ackFlag);
  container->decRef();
}

// Gives up the caller's reference, so a freshly created container can be passed straight in and
// must not be used afterwards.
void MGSubmit(MGGroup* group, PBContainer* container) {
  pbs_submit(group, container);
  container->decRef();
}

// Follows the same reference rule as MGSubmit, but names the receiving node.
void MGSendTo(MGGroup* group, NodeNum node, PBContainer* container) {
  pbs_send(group, node, container);
  container->decRef();
}

// Refreshes the name server's entry and stores the number from which MGBroadcast measures.
// MGHandleInsertCommit passes 0, so the next update falls due at a number between 20001 and 39999.
void MGUpdateNameServer(MGGroup* group, SequenceNum number) {
  GsdFunctionRecord record(kIdInsert, GsdFunctionRecord::kInterface, "*group = %p, number = %lx",
                           static_cast<void*>(group), static_cast<unsigned long>(number.value()));
  (void)MGNameServer::Update(group);
  group->layer.lastUpdateSeqNum = number;
}
