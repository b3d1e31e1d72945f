// Meta-group dispatch, the supplicant broadcast queue, the broadcast
// service's callbacks, group-leader recovery and domain change.
#include <new>

#include "MGDelayedJobs.h"
#include "MGGroupList.h"
#include "MGGroupUser.h"
#include "MGMessages.h"
#include "MGNameServerCalls.h"
#include "MGProtocols.h"
#include "MGTrace.h"
#include "PBUpcalls.h"

namespace {

constexpr uint32_t kIdDispatch = 0x3536;

void TraceGroup(MGGroup* group, const char* what) {
  MG_LINE(TRACE_FYI) << what << " " << group->gid << " " << group->name << endl;
}

// Ends the current protocol and starts whatever waits. The state is cleared first because
// MGRunNextProtocol traces an error unless it finds noProtocol, and because a protocol started
// there writes its own state.
void Next(MGGroup* group) {
  group->protocolInProgress = noProtocol;
  MGRunNextProtocol(group);
}

void TraceIllegalKind(MGGroup* group, PBContainer* message) {
  MG_GROUP_LINE(TRACE_ERROR, group)
      << ":Illegal MGMessageHeader: "
      << static_cast<MGLayer::EMGMessageType>(message->header()->mgMessageType) << endl;
}

// Adds to a trace line the caller has already begun, so it writes neither a prefix nor an endl.
void TraceLookup(MGGroup* g) {
  if (g->layer.outstandingLookup) gTraceStream << " outstandingLookup " << g->layer.lastLookup;
}

}  // namespace

// Sorts a received message in two steps: messageType picks the layer here, then mgMessageType
// picks the handler in MGHandleBroadcast or MGHandleMessage.
void MGIncoming(MGGroup* group, NodeNum source, PBContainer* message) {
  GsdFunctionRecord record(kIdDispatch, GsdFunctionRecord::kInterface,
                           "*group = %p, source = %lx, message = %p", static_cast<void*>(group),
                           static_cast<unsigned long>(source), static_cast<void*>(message));
  if (!sanityCheck(message)) return;
  // A wrong group number is traced but does not stop the dispatch; the message is still handled as
  // one for this group.
  if (message->header()->groupNumber != group->gid.groupNumber)
    MG_GROUP_LINE(TRACE_ERROR, group)
        << ":Message's group num incorrect: " << message->header()->groupNumber
        << " instead of: " << group->gid.groupNumber << endl;
  // The name server's group leaves before the switch, so its messages go to NsIncoming whatever
  // their messageType.
  if (group->isNameServerGroup()) {
    NsIncoming(source, message);
    return;
  }
  switch (message->header()->messageType) {
    case kPB_MG_BCAST: MGHandleBroadcast(group, message, source); break;
    case kPB_SUPP_BCAST:
    case kPB_SUPP_MSG:
      // MGLookupCallback clears sGroup when a lookup fails, so the pointer is tested; without a
      // supplicant the message is dropped.
      if (group->sGroup) group->sGroup->IncomingMessage(message);
      break;
    case kPB_MG_MSG: MGHandleMessage(group, source, message); break;
    default:
      MG_GROUP_LINE(TRACE_ERROR, group) << ":Illegal PBMessageHeader.messageType." << endl;
      break;
  }
}

// The commit and abort handlers take no message: they work on the state and member list that
// MGHandleInsertBcastP1 left, so phase one has to come first. Phase one also needs the source,
// which it compares with the old members listed in the message.
void MGHandleBroadcast(MGGroup* group, PBContainer* message, NodeNum source) {
  switch (message->header()->mgMessageType) {
    case MGLayer::kInsertBcastP1: MGHandleInsertBcastP1(group, message, source); break;
    case MGLayer::kInsertCommit: MGHandleInsertCommit(group); break;
    case MGLayer::kInsertAbortMG: MGHandleInsertAbort(group); break;
    case MGLayer::kDeleteBcast: MGHandleDeleteBcast(group, message); break;
    default: TraceIllegalKind(group, message); break;
  }
}

// MGHandleInsertRequest turns a request away when this node is not the leader. The two delete
// handlers are also called by MGRecovered with a null message, so a change to them must keep that
// case working.
void MGHandleMessage(MGGroup* group, NodeNum source, PBContainer* message) {
  switch (message->header()->mgMessageType) {
    case MGLayer::kInsertRequest: MGHandleInsertRequest(group, source, message); break;
    case MGLayer::kDeleteRequest: MGHandleDeleteRequest(group, source, message); break;
    case MGLayer::kDeleteDone: MGHandleDeleteDone(group, source, message); break;
    default: TraceIllegalKind(group, message); break;
  }
}

// Sends a supplicant broadcast at once if no protocol stands in the way, otherwise parks it in the
// group's single slot until MGRunNextProtocol finds nothing to delete or insert. While the slot is
// taken, a further message is traced and not kept.
void MGBcast(MGGroup* group, PBContainer* message, int ackFlag, EPBMessageType pbMsgType) {
  GsdFunctionRecord record(kIdDispatch, GsdFunctionRecord::kInterface,
                           "*group = %p, message = %p, ackFlag = %lx", static_cast<void*>(group),
                           static_cast<void*>(message), static_cast<unsigned long>(ackFlag));
  (void)MGCheckGL(group);
  if (group->layer.deleteSubmitted || group->layer.delayedDelete)
    MG_GROUP_LINE(TRACE_ERROR, group) << ":cannot bcast after delete request" << endl;
  // Stamped before the two paths part, because MGRunNextProtocol checks the type of a queued
  // message and does not set it.
  MGPBMsgType(message) = pbMsgType;
  if (MGCanStartProtocol(group)) {
    // Flags 2 and 4 make a protocol that lasts until MGAcked; with another flag, such as 3, it
    // ends in MGSent. The state is set before the send because MGBroadcast reads it to undo a
    // refused supplicant broadcast.
    group->protocolInProgress =
        (ackFlag == 2 || ackFlag == 4) ? ackedSupplicantBcast : supplicantBcast;
    MGBroadcast(group, message, ackFlag);
    return;
  }
  if (group->layer.delayedSupplicantBroadcast) {
    MG_GROUP_LINE(TRACE_ERROR, group)
        << ":supplicant attempt to broadcast a second message before first one made it out" << endl;
  } else if (auto* queued = new (std::nothrow) DelayedSupplicantBroadcast{message, ackFlag}) {
    // The queue takes its own reference, so the message outlives a release by the caller while it
    // waits.
    message->incRef();
    group->layer.delayedSupplicantBroadcast = queued;
  } else {
    MG_LINE(TRACE_ERROR) << "new failed to return a DelayedSupplicantBroadcast" << endl;
  }
  MG_GROUP_LINE(TRACE_DEBUG, group)
      << ":have outstanding protocol, queue MGBcast until later" << endl;
}

// Ends the protocols that need no acknowledgement and starts the next one. For the acknowledged
// ones, sending is a halfway point and the state stays as it is until MGAcked.
void MGSent(MGGroup* group) {
  GsdFunctionRecord record(kIdDispatch, GsdFunctionRecord::kInterface, "*group = %p",
                           static_cast<void*>(group));
  (void)MGCheckGL(group);
  TraceGroup(group, "MGSent");
  if (group->isNameServerGroup()) {
    MGNameServer::Sent();
    return;
  }
  switch (group->protocolInProgress) {
    case supplicantBcast:
      // The supplicant is told before the state is cleared. If it calls MGBcast from this
      // callback, the new message is queued, and Next then weighs it against waiting deletions and
      // insertions.
      if (group->sGroup) group->sGroup->BroadcastSent();
      Next(group);
      break;
    case ackedSupplicantBcast:
      // The supplicant learns that the message is out, but the group stays busy until the
      // acknowledgements are in.
      if (group->sGroup) group->sGroup->BroadcastSent();
      break;
    case unackedMGBcast: Next(group); break;
    case insertP1:
    case kAckedDelete: break;
    case noProtocol:
      MG_GROUP_LINE(TRACE_ERROR, group)
          << ":called on a group in protocol state: " << group->protocolInProgress << endl;
      Next(group);
      break;
    default:
      MG_GROUP_LINE(TRACE_ERROR, group) << ":Illegal protocol in progress" << endl;
      Next(group);
      break;
  }
}

// Carries an acknowledged protocol to its next step. MGNacked and MGRecovered call it too, to
// finish a protocol as if its acknowledgements had come. An insert passes through insertP1, then
// unackedMGBcast here, and reaches noProtocol when MGSent reports the commit.
void MGAcked(MGGroup* group) {
  GsdFunctionRecord record(kIdDispatch, GsdFunctionRecord::kInterface, "*group = %p",
                           static_cast<void*>(group));
  (void)MGCheckGL(group);
  TraceGroup(group, "MGAcked");
  if (group->isNameServerGroup()) {
    MGNameServer::Acked();
    return;
  }
  switch (group->protocolInProgress) {
    case insertP1:
      // The local commit comes first: MGInsertCommit expects insertP1, and MGSendCommitToAll
      // replaces that state with unackedMGBcast.
      MGInsertCommit(group);
      MGSendCommitToAll(group);
      break;
    case kAckedDelete:
      // true: this node left, and the group may be gone.
      if (!MGAckedDeleteDone(group)) Next(group);
      break;
    case ackedSupplicantBcast: Next(group); break;
    default:
      // Unlike MGSent, an unexpected call here leaves the state alone and starts nothing.
      MG_GROUP_LINE(TRACE_ERROR, group)
          << ":called on a group in protocol state: " << group->protocolInProgress << endl;
      break;
  }
}

// Decides whether a refused protocol is completed or given up. The tests that only trace do not
// alter the outcome: apart from the name server's group, a nack ends in MGAcked, or in a reset
// when it hits phase one on a node that is still joining or is not the leader.
void MGNacked(MGGroup* group) {
  GsdFunctionRecord record(kIdDispatch, GsdFunctionRecord::kInterface, "*group = %p",
                           static_cast<void*>(group));
  TraceGroup(group, "MGNacked");
  if (group->isNameServerGroup()) {
    group->protocolInProgress = noProtocol;
    MGNameServer::Nacked();
    return;
  }
  MGLayer& l = group->layer;
  if (l.delayedSupplicantBroadcast)
    MG_GROUP_LINE(TRACE_ERROR, group)
        << ":I must not have a DelayedSupplicantBroadcast on a nack" << endl;
  switch (group->protocolInProgress) {
    case kAckedDelete:
      if (!l.deleteSubmitted)
        MG_GROUP_LINE(TRACE_ERROR, group)
            << ":Unless I requested a delete, I shouldn't get a Nack in kAckedDelete" << endl;
      if (!l.inRecovery && group->GL() == nullptr)
        MG_GROUP_LINE(TRACE_ERROR, group)
            << ":I must be in recovery, or a group leader requesting self delete to receive a nack"
            << endl;
      if (!l.awaitingDeleteDone)
        MG_GROUP_LINE(TRACE_ERROR, group)
            << ":I must have awaitingDeleteDone set on nack in kAckedDelete" << endl;
      MGAcked(group);
      break;
    case insertP1:
      if (!l.justCreated)
        MG_GROUP_LINE(TRACE_ERROR, group)
            << ":Full fledged member of MG received nack after insertP1" << endl;
      if (!l.inRecovery)
        MG_GROUP_LINE(TRACE_ERROR, group)
            << ":I must be in recovery to receive a nack to insertP1" << endl;
      if (l.resendLookupOnGLFailure)
        MG_GROUP_LINE(TRACE_ERROR, group)
            << ":I must not have resendLookupOnGLFailure set on a nack" << endl;
      // justCreated means this node's own insert was never committed, so it has no settled
      // membership to defend: it drops the group state and looks the group up again. An
      // established leader instead goes on to commit the insert.
      if (l.justCreated || !group->iAmGL()) {
        MGResetGroup(group, true);
      } else {
        MG_GROUP_LINE(TRACE_WEIRD, group)
            << ":Received a nack on a stable group.  This can happen, but is highly unlikely"
            << endl;
        MGAcked(group);
      }
      break;
    case ackedSupplicantBcast:
      MG_GROUP_LINE(TRACE_ERROR, group)
          << ": received a Nack to a supplicant acked protocol" << endl;
      MGAcked(group);
      break;
    default:
      MG_GROUP_LINE(TRACE_ERROR, group)
          << ":Received NACK whilst in state " << group->protocolInProgress << endl;
      MGAcked(group);
      break;
  }
}

// Takes over after the previous leader is gone and settles what was left halfway. The order
// matters: a delete awaiting its confirmation comes first and ends the work, then a submitted
// delete is handed to this node itself, and then the interrupted protocol is resumed.
void MGRecovered(MGGroup* group) {
  GsdFunctionRecord record(kIdDispatch, GsdFunctionRecord::kInterface, "*group = %p",
                           static_cast<void*>(group));
  (void)MGCheckGL(group);
  MGLayer& l = group->layer;
  const bool ns = group->isNameServerGroup();
  if (!l.inRecovery && !ns) MG_GROUP_LINE(TRACE_ERROR, group) << ":Not in recovering state" << endl;
  MG_GROUP_LINE(TRACE_FYI, group) << ":Recovered as GL" << endl;
  if (ns) {
    MGNameServer::Recovered();
    return;
  }
  if (l.awaitingDeleteDone) {
    // This node now plays the leader's part, so it confirms its own delete; no message exists,
    // hence the null.
    MGHandleDeleteDone(group, gMyNodeId.nodeNumber, nullptr);
    return;
  }
  // inRecovery is still set here, so MGCanStartProtocol answers false while the request is
  // handled; the switch below decides what runs.
  if (l.deleteSubmitted) MGHandleDeleteRequest(group, gMyNodeId.nodeNumber, nullptr);
  l.inRecovery = 0;
  switch (group->protocolInProgress) {
    case noProtocol: MGRunNextProtocol(group); break;
    case insertP1:
      // The old leader died between phase one and commit, and this node is itself one of the
      // uncommitted. It cannot vouch for the group, so it dissolves it; receivers reset and look
      // the group up again in MGHandleInsertAbort.
      if (l.justCreated) {
        MG_GROUP_LINE(TRACE_WEIRD, group)
            << ":GL failed, the new GL is a new node.  The new GL will now kill off the group "
               "using a kInsertAbortMG message."
            << endl;
        // The abort is run as this node's own delete: the acknowledgement brings MGAcked to
        // MGAckedDeleteDone, and MGNacked expects both deleteSubmitted and awaitingDeleteDone in
        // this state.
        group->protocolInProgress = kAckedDelete;
        l.deleteSubmitted = 1;
        l.awaitingDeleteDone = 1;
        l.performLookupAfterDelete = 1;
        if (MGNodeInfo* gl = group->GL()) gl->removeOnAbort = 1;
        if (PBContainer* c = MGCreateInsertAbort()) MGBroadcastAndRelease(group, c, 4);
        return;
      }
      // An old member finishes the dead leader's insert by committing it and sending the commit to
      // the others.
      MGAcked(group);
      break;
    default:
      MG_GROUP_LINE(TRACE_ERROR, group)
          << ":When recovery is over, we shouldn't be in this state:" << group->protocolInProgress
          << endl;
      break;
  }
  // Not reached by the name server's group, by a node whose delete was just confirmed, or after an
  // abort, since those paths return earlier.
  if (group->sGroup) group->sGroup->WeAreGroupLeader();
}

void MGDomainChanged(const NodeId& oldDomain, const NodeId& newDomain) {
  GsdFunctionRecord record(kIdDispatch);
  MG_LINE(TRACE_FYI) << "from oldDomain = " << oldDomain << " to newDomain = " << newDomain << endl;
  for (MGGroup* g = MGGroup::initGroupIteration(); g; g = MGGroup::iterateNextGroup()) {
    if (g->domainId == oldDomain) {
      g->domainId = newDomain;
      MG_LINE(TRACE_FYI) << g->gid << " " << g->name << ":"
                         << " domain changed from " << oldDomain << " to " << newDomain << endl;
    } else if (g->domainId.incarnation.isNil() || g->layer.outstandingLookup) {
      // A group without an incarnation yet, or with a lookup under way, is expected to differ from
      // the old domain, so this is traced as ordinary information.
      MG_LINE(TRACE_FYI) << g->gid << " " << g->name << ":";
      TraceLookup(g);
      gTraceStream << " domain NOT changed." << endl;
    } else {
      // A settled group that belongs to neither case keeps its domainId and is traced as odd.
      MG_LINE(TRACE_WEIRD) << g->gid << " " << g->name << ":";
      TraceLookup(g);
      gTraceStream << " has a strange domainId " << g->domainId << ".  Expected " << oldDomain
                   << endl;
    }
  }
  MGGroup::endGroupIteration();
}

// Repeats each pending lookup with the kind remembered in lastLookup. MGLookup keeps an existing
// restart job, so a repeat does not add a second one.
void MGReissueLookups() {
  GsdFunctionRecord record(kIdDispatch);
  for (MGGroup* g = MGGroup::initGroupIteration(); g; g = MGGroup::iterateNextGroup()) {
    if (g->layer.outstandingLookup) MGLookup(g, g->layer.lastLookup);
  }
  MGGroup::endGroupIteration();
}

// Connects the broadcast service to the functions above; these callbacks are what moves
// protocolInProgress on once a broadcast has been handed over.
void MGRegisterUpcalls() {
  PBMetaGroupUpcalls upcalls;
  upcalls.incoming = MGIncoming;
  upcalls.sent = MGSent;
  upcalls.acked = MGAcked;
  upcalls.nacked = MGNacked;
  upcalls.recovered = MGRecovered;
  pbs_register_upcalls(upcalls);
}
