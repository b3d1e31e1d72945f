// The take-over of a domain whose name server failed (phase 1 announces the
// crown prince's domain id, phase 2 removes the failed daemons and collects
// every member's dump-state report, the commit ends it), the abort of an
// insert or take-over phase 1, and the receiving side of the dissolution
// of a domain.
#include <cstring>
#include <vector>

#include "CodeLevel.h"
#include "GsdTrace.h"
#include "MGGroupList.h"
#include "MGMessages.h"
#include "MGNodeInfo.h"
#include "NS.h"
#include "NsAnchor.h"
#include "NsLower.h"
#include "NsMsg.h"

namespace {

constexpr uint32_t kIdTakeOverPhase1Acked = 0x33012600;
constexpr uint32_t kIdStartTakeOverPhase2 = 0x33012700;
constexpr uint32_t kIdDumpStateMessages = 0x33012800;
constexpr uint32_t kIdNodeFailedDuringTakeOver = 0x33012900;
constexpr uint32_t kIdHandleAbort = 0x33013600;
constexpr uint32_t kIdHandleTakeOverPhase1 = 0x33013700;
constexpr uint32_t kIdHandleTakeOverPhase2 = 0x33013800;
constexpr uint32_t kIdHandleTakeOverCommit = 0x33013900;
constexpr uint32_t kIdHandleDumpStateV1 = 0x33013A00;
constexpr uint32_t kIdHandleDumpState = 0x33013B00;
constexpr uint32_t kIdHandleDieDomainDie = 0x33013C00;
constexpr uint32_t kIdSendDumpState = 0x33013D00;

// The dump-state layouts (offsets from the payload's start).
constexpr int32_t kDumpBody = 4;
constexpr int32_t kDumpEntries = kDumpBody + 8;
constexpr int32_t kDumpEntryLength = 12;
// The older layout has the sender's id at 4, the group count at 12 and fixed entries from 14. Each
// entry holds the token in bytes 0 to 3, the name in 4 to 20, the group leader flag in 21 and the
// sequence number in 22 and 23.
constexpr int32_t kDumpV1Count = 12;
constexpr int32_t kDumpV1Entries = 14;
constexpr int32_t kDumpV1EntryLength = 24;
constexpr int32_t kDumpV1NameLength = 17;

TraceStream& Line(TraceLevel level) { return gTraceStream << TRACE_LOCATION << level; }

// An id takes four bytes: the node number, then the incarnation. The caller must have checked that
// the payload reaches that far.
NodeId IdAt(const NsMsg::Reader& r, int32_t offset) {
  return NodeId{r.u16(offset), SequenceNum(r.u16(offset + 2))};
}

// Returns true when the message has to be dropped, having traced the reason. Handlers call it
// before they use the fixed fields.
bool TooShort(NodeNum source, NsMsg::ENsMsgType kind, const PBContainer* c, int32_t need) {
  if (c->payloadLength() >= need) return false;
  Line(TRACE_ERROR) << "Malformed " << kind << " from node " << source << ": payload length "
                    << c->payloadLength() << " too short.  Ignoring." << endl;
  return true;
}

// The reason of a NACK: the daemon is in no domain at all, or in another.
EPBNackReason RefusalReason(NS::ENsState s) {
  return NS::IsSettled(s) || NS::IsRecovering(s) ? UnknownDomain : ImAPotatoe;
}

// This and the following small functions call one hook of the lower layer each. The hooks are
// plain pointers that may be unset, and an unset one is passed by name to NsLowerMissing instead
// of being called.
void Nack(NodeNum node, PBContainer* c, EPBNackReason reason) {
  if (gNsLower.pbsNackThis)
    gNsLower.pbsNackThis(node, c, reason);
  else
    NsLowerMissing("pbs_NACK_this");
}

void NewDomainId(const NodeId& oldDomain, const NodeId& newDomain, PBContainer* c) {
  if (gNsLower.pbsNewDomainId)
    gNsLower.pbsNewDomainId(&oldDomain, &newDomain, c);
  else
    NsLowerMissing("pbs_new_domain_ID");
}

void DeleteDomainIds(const NodeId& keep) {
  if (gNsLower.pbsDeleteDomainId)
    gNsLower.pbsDeleteDomainId(&keep);
  else
    NsLowerMissing("pbs_delete_domain_ID");
}

void PbsRecovered(MGGroup* g) {
  if (gNsLower.pbsRecovered)
    gNsLower.pbsRecovered(g);
  else
    NsLowerMissing("pbs_recovered");
}

void DomainChanged(const NodeId& oldDomain, const NodeId& newDomain) {
  if (gNsLower.mgDomainChanged)
    gNsLower.mgDomainChanged(oldDomain, newDomain);
  else
    NsLowerMissing("MGDomainChanged");
}

void InsertCommit(MGGroup* g) {
  if (gNsLower.mgInsertCommit)
    gNsLower.mgInsertCommit(g);
  else
    NsLowerMissing("MGInsertCommit");
}

void Unget(MGGroup* g) {
  if (gNsLower.pbsUnget)
    gNsLower.pbsUnget(g);
  else
    NsLowerMissing("pbs_unget");
}

// Broadcasts a message of the name server on nsGroup and drops the
// builder's reference.
void Broadcast(NS& ns, PBContainer* c, int ackFlag, int pbType) {
  if (!c) return;
  if (gNsLower.mgBcast)
    gNsLower.mgBcast(ns.nsGroup, c, ackFlag, pbType);
  else
    NsLowerMissing("MGBcast");
  c->decRef();
}

// The payload is zeroed so that fields which the caller does not fill go out as 0. The length must
// be at least 4 for the kind. The caller holds the reference and has to drop it.
PBContainer* NewMessage(int32_t length, NsMsg::ENsMsgType kind) {
  auto* c = new PBContainer(length);
  std::memset(c->payload(), 0, static_cast<size_t>(length));
  uint32_t k = kind;
  std::memcpy(c->payload(), &k, 4);
  return c;
}

// Copies the bytes because an offset need not be aligned for a 16-bit store. There is no range
// check here: the caller sizes the message so that offset + 2 stays within the payload.
void Put16(PBContainer* c, int32_t offset, uint16_t v) {
  std::memcpy(c->payload() + offset, &v, 2);
}

bool ValidToken(const MGGroup* g) { return g->gid.groupNumber != 0xFFFF; }
// Selects the groups that enter a dump-state report. Group numbers 0xFFFF and 0 are both left out.
// Counting and writing in NsSendDumpState use this same test, so their results agree.
bool Dumped(const MGGroup* g) { return ValidToken(g) && g->gid.groupNumber != 0; }

// A member with status kUnDown does not count as failed here. It keeps its place in the member
// list and owes a report like the others.
bool Failed(const MGNodeInfo* m) {
  return m->status == MGNodeInfo::kPresumedDown || m->status == MGNodeInfo::kPotatoe;
}
// The same test with the int result and non-const argument that removeMultiple is given as its
// selector.
int FailedProperty(MGNodeInfo* m) { return Failed(m) ? 1 : 0; }

// The values that the take-over phase 1 traces show.
void PhaseOneValues(TraceStream& ts, const NS& ns, const NodeId& sender) {
  ts << " our domainId = " << ns.domainId << " nsState = " << ns.nsState
     << " msg.sender = " << sender << " theCP = " << ns.theCP
     << " protocolInProgress = " << ns.protocolInProgress;
}

}  // namespace

// ---- The crown prince ------------------------------------------------------

void NS::TakeOverPhase1Acked() {
  GsdFunctionRecord record(kIdTakeOverPhase1Acked);
  // Saved before domainId is replaced below, because the calls that announce the change need both
  // the old and the new id.
  previousDomainId = domainId;
  // This daemon's own groups enter the table first.
  int32_t all = 0, found = 0, skipped = 0;
  for (MGGroup* g = MGGroup::initGroupIteration(); g; g = MGGroup::iterateNextGroup()) {
    ++all;
    if (Dumped(g)) {
      fDumpState(gMyNodeId.nodeNumber, g->name.text(), g->gid, g->iAmGL(), g->HWM);
      ++found;
    } else {
      ++skipped;
    }
  }
  MGGroup::endGroupIteration();
  if (found + skipped != MGGroup::numberOfGroups() || all != found + skipped)
    Line(TRACE_ERROR) << "The collection of MGGroups is inconsistent"
                      << " numGroups = " << MGGroup::numberOfGroups() << " found = " << found
                      << " skipped = " << skipped << endl;
  dumpStateMessagesNeeded = 0;
  // Starts at 1 because this daemon's own groups were entered above without a message, while the
  // loop below counts this daemon among the members. With 5 members of which 1 has failed, 4
  // reports are needed and 3 must still arrive.
  dumpStateMessagesGotten = 1;
  // Failed members go; every other one (this daemon included) owes a report.
  MGNodeInfoList& members = nsGroup->nodeInfoList;
  for (MGNodeInfo* m = members.initIteration(); m; m = members.iterateNext()) {
    Line(TRACE_DEBUG3) << "TakeOver member " << m << endl;
    if (Failed(m)) {
      // The member has to stay in the list while the loop walks over it, hence true. The state is
      // not yet kBecomeNS, so the call leaves the report counters alone and only notes the node
      // for deletion.
      NodeFailedDuringTakeOver(m, true);
    } else {
      m->needDSM = 1;
      ++dumpStateMessagesNeeded;
    }
  }
  members.endIteration();
  // The records of the failed members are deleted now: forget them.
  if (theCP && Failed(theCP)) theCP = nullptr;
  if (theOldNS && Failed(theOldNS)) theOldNS = nullptr;
  // Removes in one step, after the iteration has ended, the members that the loop kept. The
  // pointers to them were cleared just before, so none is left pointing at a deleted record.
  members.removeMultiple(FailedProperty);
  inRecovery = false;
  domainId = gMyNodeId;
  ChangeState(kRecoverAscending, kBecomeNS);
  NewDomainId(previousDomainId, gMyNodeId, nullptr);
  DomainChanged(previousDomainId, gMyNodeId);
  // Cleared before the broadcast goes out, so that a value left from an earlier take-over cannot
  // let DumpStateMessages commit too soon.
  gotTakeOverPhase2Ack = false;
  MGGroup::dumpAll();
  StartTakeOverPhase2();
  Line(TRACE_FYI) << thePMNodeList.NumberOfNodes() << " UP nodes:" << thePMNodeList << endl;
  MGGroup::dumpAll();
}

// Sends the list of failed nodes to the remaining members. The nodes in deletionList were put
// there by NodeFailedDuringTakeOver, so that has to have run for each failed member before.
void NS::StartTakeOverPhase2() {
  GsdFunctionRecord record(kIdStartTakeOverPhase2);
  outstandingBroadcast = kTakeOverPhase2Bcast;
  Line(TRACE_DEBUG) << "About to start NS TOP2/delete protocol for DeletionList: "
                    << nsGroup->deletionList << "." << endl;
  // A take-over phase 1 that overtook an insert left this flag set. The insert is committed before
  // the delete message is built, and members do the same on receipt before they process the
  // deletion, which keeps the membership equal on both sides.
  if (insertInterrupted) {
    InsertCommit(nsGroup);
    insertInterrupted = false;
  }
  if (!gNsLower.mgCreateDeleteBcast) return NsLowerMissing("MGCreateDeleteBcast");
  PBContainer* c = gNsLower.mgCreateDeleteBcast(nsGroup);
  if (!c) {
    Line(TRACE_ERROR) << "Could not build the TakeOverPhase2 broadcast." << endl;
    return;
  }
  // The message has the layout of an ordinary delete broadcast. This type marks it as take-over
  // phase 2.
  c->header()->mgMessageType = MGLayer::kTakeOverBcastP2;
  Broadcast(*this, c, 2, kPB_MG_BCAST);
}

// Sends the commit once both conditions hold: every needed report is in and the phase 2 broadcast
// is acknowledged. They can be met in either order, so the method is called again after each event
// and returns while one is open. With 4 of 4 reports but no acknowledgement it still waits.
void NS::DumpStateMessages() {
  GsdFunctionRecord record(kIdDumpStateMessages);
  Line(TRACE_DEBUG) << "DumpStateMessages: need " << dumpStateMessagesNeeded << " have "
                    << dumpStateMessagesGotten << " gotTakeOverPhase2Ack"
                    << (gotTakeOverPhase2Ack ? "! " : " NOT! ") << endl;
  if (dumpStateMessagesGotten != dumpStateMessagesNeeded || !gotTakeOverPhase2Ack) return;
  SendTakeOverCommit();
  // While the domain is being dissolved, noNS keeps its value and the queued requests are not
  // sent, although the commit has gone out.
  if (!dieDomainDie) {
    noNS = false;
    SendQueuedRequests();  // and has the meta-groups ask their lookups again
  }
}

// Handles a failed member both while phase 2 is prepared and while it is running. In either case
// the node enters the deletion list and is removed from the anchor. The report counters change
// only in a running phase 2.
void NS::NodeFailedDuringTakeOver(MGNodeInfo* member, bool keepMember) {
  GsdFunctionRecord record(kIdNodeFailedDuringTakeOver);
  Line(TRACE_DEBUG3) << "NodeFailedDuringTakeOver " << member << endl;
  if (nsState == kBecomeNS && protocolInProgress == kTakeOverProtocol &&
      outstandingBroadcast == kTakeOverPhase2Bcast) {
    // Only a member that still owes its report lowers the need. With 4 needed and 2 gotten, losing
    // such a member leaves 3 and 2. A member that has already reported is included in both
    // numbers, so they stay.
    if (member->needDSM) {
      member->needDSM = 0;
      --dumpStateMessagesNeeded;
      // The failed member may have been the last one waited for, and no further report would then
      // come to trigger the commit.
      DumpStateMessages();
    }
    Line(TRACE_FYI) << "node " << member << " failed during TakeOverPhase2."
                    << " DumpStateMessages needed: " << dumpStateMessagesNeeded
                    << " gotten: " << dumpStateMessagesGotten << endl;
  }
  // Copied now because it is needed at the end, after the member has been taken out of the list.
  const NodeId id = member->nodeId;
  // A caller that is iterating over the list passes true and removes the member itself later.
  // Otherwise the crown prince and old name server pointers are cleared before the removal, so
  // that they do not outlive the record.
  if (!keepMember) {
    if (theCP == member) theCP = nullptr;
    if (theOldNS == member) theOldNS = nullptr;
    nsGroup->nodeInfoList.remove(member, false);
  }
  nsGroup->deletionList.add(id);
  gNsAnchor.DeleteNode(id.nodeNumber);
}

// ---- Members ---------------------------------------------------------------

void NsHandleTakeOverPhase1(NS& ns, NodeNum source, char*, PBContainer* c) {
  GsdFunctionRecord record(kIdHandleTakeOverPhase1, GsdFunctionRecord::kInterface,
                           "sourceNode = %lx", static_cast<unsigned long>(source));
  if (TooShort(source, NsMsg::kTakeOverPhase1, c, NsMsg::kTakeOverPhase1Length)) return;
  NsMsg::Reader r(c);
  const NodeId sender = IdAt(r, 4);
  const NodeId newDomain = IdAt(r, 8);
  const NodeId msgDomain = c->header()->domain();
  // Without a known crown prince this placeholder is compared with the sender, and a message
  // coming directly from its sender then does not match a real node.
  NodeId cp{0xFFFF, SequenceNum()};
  if (ns.theCP) {
    cp = ns.theCP->nodeId;
    // A crown prince known only by its node number takes the incarnation named in the message,
    // since the comparison below covers the whole id.
    if (cp.incarnation.isNil() && cp.nodeNumber == sender.nodeNumber)
      cp.incarnation = sender.incarnation;
  }
  // The message must belong to our present domain and find us in kKowtow. When source is the
  // sender itself, it must also be our crown prince. When the payload names a sender other than
  // source, this last comparison is not made.
  const bool fits = msgDomain == ns.domainId && ns.nsState == NS::kKowtow &&
                    (sender.nodeNumber != source || sender == cp);
  if (!fits) {
    const EPBNackReason reason = RefusalReason(ns.nsState);
    TraceStream& ts = Line(TRACE_FYI) << " NACKing with reasonCode " << reason
                                      << " an unexpected TakeOverPhase1 message "
                                      << " from " << source << " msg.domain = " << msgDomain;
    PhaseOneValues(ts, ns, sender);
    ts << endl;
    // The refusal goes to the sender named in the payload, which can be this daemon. In that case
    // the message is dropped without a NACK.
    if (sender.nodeNumber == gMyNodeId.nodeNumber) {
      Line(TRACE_WEIRD) << "Not so fast!  You're not going to get me to NACK myself!" << endl;
      return;
    }
    Nack(sender.nodeNumber, c, reason);
    return;
  }
  // While the state of our crown prince is in doubt the announcement is neither accepted nor
  // refused: no NACK is sent and nothing is changed.
  if (ns.theCP && ns.theCP->status == MGNodeInfo::kUnDown) {
    TraceStream& ts = Line(TRACE_WEIRD) << " Ignoring a TakeOverPhase1 message "
                                        << " from " << source << " msg.domain = " << msgDomain
                                        << " because theCPisInDoubt! ";
    PhaseOneValues(ts, ns, sender);
    ts << endl;
    return;
  }
  TraceStream& ts = Line(TRACE_FYI) << " Got a TakeOverPhase1 message I like from " << source
                                    << " msg.domain = " << msgDomain;
  PhaseOneValues(ts, ns, sender);
  ts << " msg.newDomainId = " << newDomain << " msg.domainId = " << msgDomain << endl;
  // The insert is neither committed nor aborted here. The flag makes NsHandleTakeOverPhase2 commit
  // it, and it must be set before protocolInProgress is overwritten.
  if (ns.protocolInProgress == NS::kInsertProtocol) ns.insertInterrupted = true;
  ns.protocolInProgress = NS::kTakeOverProtocol;
  ns.outstandingBroadcast = NS::kTakeOverPhase1Bcast;
  ns.pendingNS = newDomain;
  // Fills in the incarnation of a crown prince that was known only by its number, so later
  // comparisons of the full id succeed.
  if (ns.theCP && ns.theCP->nodeId.incarnation.isNil())
    ns.theCP->nodeId.incarnation = ns.pendingNS.incarnation;
  NewDomainId(ns.domainId, ns.pendingNS, c);
  ns.ChangeState(NS::kKowtow, NS::kTakeOver);
}

// Applies the new name server's list of removed nodes and moves to the new domain. The values
// tested first are the ones that NsHandleTakeOverPhase1 stored, so phase 2 is accepted only after
// an accepted phase 1.
void NsHandleTakeOverPhase2(NS& ns, NodeNum source, char*, PBContainer* c) {
  GsdFunctionRecord record(kIdHandleTakeOverPhase2, GsdFunctionRecord::kInterface,
                           "sourceNode = %lx", static_cast<unsigned long>(source));
  const NodeId msgDomain = c->header()->domain();
  NsMsg::Reader r(c);
  auto values = [&](TraceStream& ts) {
    ts << " our domainId = " << ns.domainId << " our pendingNS = " << ns.pendingNS
       << " nsState = " << ns.nsState << " sender = " << source
       << " protocolInProgress = " << ns.protocolInProgress
       << " outstandingBroadcast = " << ns.outstandingBroadcast << endl;
  };
  // Compared with pendingNS and not with domainId, because the message already carries the new
  // domain while domainId is still the old one.
  if (!(msgDomain == ns.pendingNS) || ns.nsState != NS::kTakeOver ||
      ns.protocolInProgress != NS::kTakeOverProtocol ||
      ns.outstandingBroadcast != NS::kTakeOverPhase1Bcast) {
    values(Line(TRACE_WEIRD) << " Ignoring an unexpected TakeOverPhase2 message from "
                             << msgDomain);
    return;
  }
  // The delete layout: leader, count, the nodes; read within the payload.
  const uint16_t count = r.u16(2);
  // Each node takes two bytes from offset 4. A count of 3 therefore needs the bytes 4 to 9 to lie
  // inside the payload.
  if (!r.has(0, 4) || !r.has(4, 2 * static_cast<int32_t>(count))) {
    Line(TRACE_ERROR) << "Malformed TakeOverPhase2 from node " << source
                      << ": its node list runs past the payload.  Ignoring." << endl;
    return;
  }
  values(Line(TRACE_FYI) << " Got a TakeOverPhase2 message I like from " << msgDomain);
  const NodeNum leader = r.u16(0);
  // Finding our own number means that the new name server has removed this daemon, which then
  // exits. The search comes before any change of state, so a deleted daemon does not first join
  // the new domain.
  for (int32_t i = 0; i < count; ++i) {
    if (r.u16(4 + 2 * i) != gMyNodeId.nodeNumber) continue;
    Line(TRACE_WEIRD) << "NSMG TOP2 message deleted me!" << endl;
    Line(TRACE_WARNING) << "NSMG TOP2 message deleted me!" << endl;
    gNsLower.exitProcess(14);
    return;
  }
  // The old id is kept before it is overwritten, because DomainChanged below is given both.
  ns.previousDomainId = ns.domainId;
  ns.domainId = ns.pendingNS;
  // Finishes the insert that phase 1 interrupted before the deletion is processed, in the same
  // order as in StartTakeOverPhase2. A daemon that was still unsure about its own insertion is now
  // a full member.
  if (ns.insertInterrupted) {
    InsertCommit(ns.nsGroup);
    ns.insertInterrupted = false;
    if (ns.unsure) {
      Line(TRACE_WEIRD) << "Got TOP2, no longer unsure.  We're in and committed to recovery now!"
                        << endl;
      ns.unsure = false;
      NsClearNewNodeFlags(ns);
    }
  }
  if (gNsLower.mgHandleDeleteBcast)
    gNsLower.mgHandleDeleteBcast(ns.nsGroup, c);
  else
    NsLowerMissing("MGHandleDeleteBcast");
  MGNodeInfoList& members = ns.nsGroup->nodeInfoList;
  for (MGNodeInfo* m = members.initIteration(); m; m = members.iterateNext()) {
    // Members that survive the deletion are up in the view of the new name server. A differing
    // local status is traced and then set to that view.
    if (m->status != MGNodeInfo::kUp) {
      Line(TRACE_WEIRD) << "PM mismatch with new NS: " << m << " setting node status to kUp."
                        << endl;
      m->status = MGNodeInfo::kUp;
    }
  }
  members.endIteration();
  // Only a message that comes directly from the leader completes the recovery for this member.
  if (leader == source) PbsRecovered(ns.nsGroup);
  DomainChanged(ns.previousDomainId, ns.domainId);
  if (leader == source) {
    // The report goes out after domainId has changed, because the new name server accepts only
    // reports that carry its own domain.
    NsSendDumpState(ns);
    ns.inRecovery = false;
    // NsHandleTakeOverCommit tests for this value, so the commit is accepted only from here on.
    ns.outstandingBroadcast = NS::kTakeOverPhase2Bcast;
    ns.ChangeState(NS::kTakeOver, NS::kCertain);
  } else {
    // The leader is not the node that sent the message, so no report is sent and the member goes
    // to kRecoverUncertain instead of kCertain.
    ns.inRecovery = false;
    ns.ChangeState(NS::kTakeOver, NS::kRecoverUncertain);
  }
}

// Ends the take-over at a member. By now domainId is the new domain, so the message is compared
// with it and no longer with pendingNS.
void NsHandleTakeOverCommit(NS& ns, NodeNum source, char*, PBContainer* c) {
  GsdFunctionRecord record(kIdHandleTakeOverCommit, GsdFunctionRecord::kInterface,
                           "sourceNode = %lx", static_cast<unsigned long>(source));
  if (TooShort(source, NsMsg::kTakeOverCommit, c, NsMsg::kTakeOverCommitLength)) return;
  NsMsg::Reader r(c);
  const NodeId sender = IdAt(r, 4);
  const NodeId msgDomain = c->header()->domain();
  auto values = [&](TraceStream& ts) {
    ts << " sourceNode = " << source << " msg.sender = " << sender
       << " my domainId = " << ns.domainId << " nsState = " << ns.nsState
       << " protocolInProgress = " << ns.protocolInProgress
       << " outstandingBroadcast = " << ns.outstandingBroadcast << endl;
  };
  // Besides kCertain, two states of a recovery that began after phase 2 are accepted. The commit
  // still closes the protocol for them.
  const bool stateFits =
      ns.nsState == NS::kCertain || ns.nsState == NS::kKowtow || ns.nsState == NS::kRecoverAscend;
  if (!(msgDomain == ns.domainId) || !stateFits || ns.protocolInProgress != NS::kTakeOverProtocol ||
      ns.outstandingBroadcast != NS::kTakeOverPhase2Bcast) {
    values(Line(TRACE_WEIRD) << "Ignoring an unexpected TakeOver Commit! from " << msgDomain);
    return;
  }
  values(Line(TRACE_FYI) << " Got a TakeOver Commit message I like from " << source
                         << " our domainId = " << msgDomain);
  // The ids of earlier domains were kept during the take-over. From the commit on, only the
  // current one is kept.
  DeleteDomainIds(ns.domainId);
  // A member in one of the two recovery states has no name server to ask, so noNS stays as it is
  // and its requests remain queued.
  if (ns.nsState == NS::kCertain) {
    ns.noNS = false;
    ns.SendQueuedRequests();  // and has the meta-groups ask their lookups again
  }
  ns.outstandingBroadcast = NS::kNoBcast;
  ns.protocolInProgress = NS::kNoProtocol;
}

// ---- Dump state ------------------------------------------------------------

void NsSendDumpState(NS& ns) {
  GsdFunctionRecord record(kIdSendDumpState);
  PBContainer* c = nullptr;
  // The code level decides the layout: the newer one at kAshmere, otherwise the older one with
  // fixed entries. The receiver has a handler for each.
  if (gCodeLevel.Level() == kAshmere) {
    int32_t n = 0, names = 0, all = 0;
    for (MGGroup* g = MGGroup::initGroupIteration(); g; g = MGGroup::iterateNextGroup()) {
      ++all;
      if (!Dumped(g)) continue;
      ++n;
      names += g->name.length() + 1;
    }
    MGGroup::endGroupIteration();
    if (all != MGGroup::numberOfGroups())
      Line(TRACE_ERROR) << "The collection of MGGroups is inconsistent"
                        << " MGGroup::numberOfGroups() = " << MGGroup::numberOfGroups()
                        << " i = " << all << endl;
    // Two groups named db and web need 12 + 2 * 12 + 3 + 4 = 43 bytes, each name counted with its
    // NUL.
    const int64_t length = int64_t{kDumpEntries} + int64_t{kDumpEntryLength} * n + names;
    // Offsets are 16 bits wide and one datagram carries the report.
    if (length > kPBMaxPayloadLength) {
      Line(TRACE_ERROR) << "The dump state of " << n << " groups needs " << length
                        << " bytes, more than one message carries (" << kPBMaxPayloadLength
                        << "); not sent." << endl;
      return;
    }
    c = NewMessage(static_cast<int32_t>(length), NsMsg::kDumpState);
    Put16(c, kDumpBody, static_cast<uint16_t>(n));
    // Body offset of the first entry, which is payload offset 12. It is 0 when there are no
    // entries.
    Put16(c, kDumpBody + 2, n > 0 ? 8 : 0);
    int32_t i = 0;
    // The names follow the last entry. For the groups db and web the first name is at body offset
    // 8 + 24 = 32 and the second at 35, which are payload offsets 36 and 39.
    int32_t name = kDumpEntries - kDumpBody + kDumpEntryLength * n;  // body offset
    for (MGGroup* g = MGGroup::initGroupIteration(); g; g = MGGroup::iterateNextGroup()) {
      // The test of i keeps the writes within the size computed above, should the second walk find
      // more groups than the first.
      if (!Dumped(g) || i >= n) continue;
      const bool gl = g->iAmGL();
      const int32_t entry = kDumpEntries + kDumpEntryLength * i;
      const int32_t entryBody = entry - kDumpBody;
      Put16(c, entry, g->gid.groupNumber);
      Put16(c, entry + 2, g->gid.sequence.value());
      Put16(c, entry + 4, g->HWM.value());
      Put16(c, entry + 6, gl ? 1 : 0);
      Put16(c, entry + 8, static_cast<uint16_t>(name));
      // Offset of the next entry in the body. For entry 0 this is 8 + 12 = 20. The last entry also
      // gets such a value at first, and it is replaced by 0 after the loop.
      Put16(c, entry + 10, static_cast<uint16_t>(entryBody + kDumpEntryLength));
      std::memcpy(c->payload() + kDumpBody + name, g->name.text(),
                  static_cast<size_t>(g->name.length()) + 1);
      name += g->name.length() + 1;
      Line(TRACE_DEBUG) << i << ": " << g->name << " gid = " << g->gid
                        << (gl ? " I*AM*GL" : " IamNotGL") << " seqNum = " << g->HWM
                        << " reserved = " << 0 << endl;
      ++i;
    }
    MGGroup::endGroupIteration();
    // Ends the chain: offset 0 means that no entry follows. NsHandleDumpState rejects a 0 that it
    // meets before it has read the announced number of entries.
    if (i > 0) Put16(c, kDumpEntries + kDumpEntryLength * (i - 1) + 10, 0);
    if (i != n)
      Line(TRACE_ERROR) << "The number of MGGroups to dump is inconsistent"
                        << " numberOfGroupsToDump = " << n << " i = " << i << endl;
  } else {
    c = MGCreateGroupDumpMessage();
    if (!c) return;
    // The groups were filled in by the function that made the message. The kind and this daemon's
    // id in the first eight bytes are written here.
    uint32_t k = NsMsg::kDumpStateV1;
    std::memcpy(c->payload(), &k, 4);
    Put16(c, 4, gMyNodeId.nodeNumber);
    Put16(c, 6, gMyNodeId.incarnation.value());
  }
  c->header()->messageType = kPB_SUPP_MSG;
  if (gNsLower.pbsSubmit)
    gNsLower.pbsSubmit(ns.nsGroup, c);
  else
    NsLowerMissing("pbs_submit");
  // Both layouts end here. The reference held since the message was made is dropped whether or not
  // the hook was set.
  c->decRef();
}

namespace {

// Whether a dump-state report from source is the one the new name server
// waits for; traces and refuses it otherwise.
MGNodeInfo* WantedReport(NS& ns, NodeNum source, PBContainer* c, bool v1, const NodeId& sender) {
  MGNodeInfo* m = MGGroupsInNode::locate(0, source, 0);
  const NodeId msgDomain = c->header()->domain();
  // needDSM is set for members that still owe a report, so a second report from the same node is
  // refused and cannot be counted twice. The domain and state tests keep out reports meant for
  // another take-over.
  if (m && m->nodeId.nodeNumber == source && m->needDSM && msgDomain == ns.domainId &&
      ns.nsState == NS::kBecomeNS && ns.protocolInProgress == NS::kTakeOverProtocol)
    return m;
  TraceStream& ts = Line(TRACE_WEIRD)
                    << (v1 ? " Ignoring an unexpected DumpStateV1 message from "
                           : " Ignoring an unexpected DumpState message from ")
                    << " sourceNode = " << source << " nodeInfo = " << m << " " << msgDomain
                    << " our domainId = " << ns.domainId << " nsState = " << ns.nsState;
  if (v1) ts << " msg.sender = " << sender;
  ts << " protocolInProgress = " << ns.protocolInProgress
     << " outstandingBroadcast = " << ns.outstandingBroadcast << endl;
  return nullptr;
}

// Called only after a report has been taken in completely. The flag is cleared before the counters
// are examined, because that call may already send the commit.
void ReportTaken(NS& ns, MGNodeInfo* m) {
  m->needDSM = 0;
  ++ns.dumpStateMessagesGotten;
  ns.DumpStateMessages();
}

}  // namespace

// Takes a report in the older layout. The entries have a fixed length, so one check of the total
// covers them all before the first group is recorded.
void NsHandleDumpStateV1(NS& ns, NodeNum source, char*, PBContainer* c) {
  GsdFunctionRecord record(kIdHandleDumpStateV1, GsdFunctionRecord::kInterface, "sourceNode = %lx",
                           static_cast<unsigned long>(source));
  NsMsg::Reader r(c);
  if (TooShort(source, NsMsg::kDumpStateV1, c, kDumpV1Entries)) return;
  const NodeId sender = IdAt(r, 4);
  MGNodeInfo* m = WantedReport(ns, source, c, true, sender);
  if (!m) return;
  const uint16_t n = r.u16(kDumpV1Count);
  // With 2 groups the entries cover 48 bytes from offset 14. Even the largest count, 65535, gives
  // 1572840, which fits the 32-bit product.
  if (!r.has(kDumpV1Entries, kDumpV1EntryLength * static_cast<int32_t>(n))) {
    Line(TRACE_ERROR) << "Malformed DumpStateV1 from node " << source << ": " << n
                      << " entries run past the payload.  Ignoring." << endl;
    return;
  }
  Line(TRACE_FYI) << " Got a DumpStateV1 message I like from "
                  << "sourceNode = " << source << " with " << n << " groups"
                  << " msg domain = " << c->header()->domain() << " msg.sender = " << sender
                  << endl;
  for (int32_t i = 0; i < n; ++i) {
    const int32_t e = kDumpV1Entries + kDumpV1EntryLength * i;
    // One byte longer than the name field and zeroed, so the name is terminated even when all 17
    // bytes are in use.
    char name[kDumpV1NameLength + 1] = {};
    std::memcpy(name, c->payload() + e + 4, kDumpV1NameLength);
    const GroupId token{r.u16(e), SequenceNum(r.u16(e + 2))};
    // For entry 1, which starts at 38, the token is read at 38, the name at 42, the group leader
    // flag at 59 and the sequence number at 60.
    fDumpState(source, name, token, c->payload()[e + 21] != 0, SequenceNum(r.u16(e + 22)));
  }
  ReportTaken(ns, m);
}

// Takes a report in the newer layout in two steps. All entries are checked and collected first,
// and only then recorded, so a malformed report adds no group at all and the member still owes its
// report.
void NsHandleDumpState(NS& ns, NodeNum source, char*, PBContainer* c) {
  GsdFunctionRecord record(kIdHandleDumpState, GsdFunctionRecord::kInterface, "sourceNode = %lx",
                           static_cast<unsigned long>(source));
  NsMsg::Reader r(c);
  if (TooShort(source, NsMsg::kDumpState, c, kDumpEntries)) return;
  MGNodeInfo* m = WantedReport(ns, source, c, false, NodeId{});
  if (!m) return;
  const uint16_t n = r.u16(kDumpBody);
  // Entries are followed by their next offsets; each must lie inside the
  // payload, and so must every name with its NUL.
  struct Entry {
    GroupId token;
    // The sender's HWM for the group, as NsSendDumpState writes it at offset 4 of the entry.
    SequenceNum seq;
    bool gl;
    // Points into the payload of the message, so the entries may be used only while the message is
    // held.
    const char* name;
  };
  std::vector<Entry> entries;
  entries.reserve(n);
  int32_t at = r.u16(kDumpBody + 2);
  // The count limits the walk, so it ends even if the offsets lead back to an entry already read.
  // In a report of two groups the body offsets 8 and 20 give the payload positions 12 and 24.
  for (int32_t i = 0; i < n; ++i) {
    const int32_t e = kDumpBody + at;
    const char* name = r.has(e, kDumpEntryLength) ? r.name(kDumpBody + r.u16(e + 8)) : nullptr;
    // The range of the entry is tested before its name offset is read. An offset of 0 at this
    // point means that the chain is shorter than the count.
    if (at == 0 || !name) {
      Line(TRACE_ERROR) << "Malformed DumpState from node " << source << ": entry " << i << " of "
                        << n << " lies outside the payload.  Ignoring." << endl;
      return;
    }
    // Only the lowest bit of the flag word is used for the group leader.
    entries.push_back({GroupId{r.u16(e), SequenceNum(r.u16(e + 2))}, SequenceNum(r.u16(e + 4)),
                       (r.u16(e + 6) & 1) != 0, name});
    // After the last entry this reads the closing 0, which is not tested because the loop ends.
    at = r.u16(e + 10);
  }
  Line(TRACE_FYI) << " Got a DumpState message I like from "
                  << "sourceNode = " << source << " with " << n << " groups"
                  << " msg domain = " << c->header()->domain() << " our domainId = " << ns.domainId
                  << endl;
  for (const Entry& e : entries) fDumpState(source, e.name, e.token, e.gl, e.seq);
  ReportTaken(ns, m);
}

// ---- Abort and dissolution -------------------------------------------------

void NsHandleAbort(NS& ns, NodeNum source, char*, PBContainer* c) {
  GsdFunctionRecord record(kIdHandleAbort, GsdFunctionRecord::kInterface, "sourceNode = %lx",
                           static_cast<unsigned long>(source));
  if (TooShort(source, NsMsg::kAbort, c, NsMsg::kAbortLength)) return;
  NsMsg::Reader r(c);
  const auto aborted = static_cast<NsMsg::ENsMsgType>(r.u32(4));
  const NodeId msgDomain = c->header()->domain();
  auto values = [&](TraceStream& ts) -> TraceStream& {
    return ts << aborted << " from " << source << " msg.domain = " << msgDomain
              << " my domain = " << ns.domainId << " my pendingNS = " << ns.pendingNS
              << " my nsState = " << ns.nsState
              << " protocolInProgress = " << ns.protocolInProgress;
  };
  values(Line(TRACE_FYI) << "Got an abort ") << endl;
  const NS::ENsState s = ns.nsState;
  const bool insertWanted =
      aborted == NsMsg::kInsertPhase1 &&
      (s == NS::kCertain || s == NS::kInserting || s == NS::kKowtow || s == NS::kRecoverAscend) &&
      msgDomain == ns.domainId && ns.protocolInProgress == NS::kInsertProtocol;
  // The domain is still compared with domainId, because phase 1 stored the new id only in
  // pendingNS.
  const bool takeOverWanted = aborted == NsMsg::kTakeOverPhase1 && s == NS::kTakeOver &&
                              msgDomain == ns.domainId &&
                              ns.protocolInProgress == NS::kTakeOverProtocol;
  if (!insertWanted && !takeOverWanted) {
    const EPBNackReason reason = RefusalReason(s);
    values(Line(TRACE_WEIRD) << "Got an unexpected abort ")
        << ".  NACKing with reasonCode " << reason << " and ignoring." << endl;
    Nack(source, c, reason);
    return;
  }
  if (insertWanted) {
    Line(TRACE_FYI) << "Aborting the insert." << endl;
    ns.protocolInProgress = NS::kNoProtocol;
    ns.outstandingBroadcast = NS::kNoBcast;
    // A daemon in kInserting was itself being inserted and goes back to kUncertain. The other
    // states are those of members, for which the lower layer takes back the insertion.
    if (s == NS::kInserting) {
      ns.ChangeState(NS::kInserting, NS::kUncertain);
    } else if (gNsLower.mgInsertAbort) {
      gNsLower.mgInsertAbort(ns.nsGroup);
    } else {
      NsLowerMissing("MGInsertAbort");
    }
    return;
  }
  Line(TRACE_FYI) << "Aborting the takeover." << endl;
  // The lower layer is told first, then the common abort changes the name server's own state. An
  // abort that arrives after phase 2 does not come here, since that phase leaves kTakeOver.
  Unget(ns.nsGroup);
  ns.AbortTakeOver(nullptr);
}

// Ends this daemon when its domain is dissolved. The message counts only if it carries our own
// domain and we are certain or recovering.
void NsHandleDieDomainDie(NS& ns, NodeNum source, char*, PBContainer* c) {
  GsdFunctionRecord record(kIdHandleDieDomainDie, GsdFunctionRecord::kInterface, "sourceNode = %lx",
                           static_cast<unsigned long>(source));
  const NodeId msgDomain = c->header()->domain();
  auto values = [&](TraceStream& ts) -> TraceStream& {
    return ts << msgDomain << " sender = " << source << ".  Our domainId = " << ns.domainId
              << " nsState = " << ns.nsState << " protocolInProgress = " << ns.protocolInProgress
              << " outstandingBroadcast = " << ns.outstandingBroadcast;
  };
  if (!(msgDomain == ns.domainId) ||
      !(ns.nsState == NS::kCertain || NS::IsRecovering(ns.nsState))) {
    values(Line(TRACE_WEIRD) << " Ignoring an unexpected DieDomainDie message from ") << endl;
    return;
  }
  values(Line(TRACE_FYI) << " Got a DieDomainDie message I \"like\" from ")
      << ".  We are EXITING!" << endl;
  // The exit is left to the kDie timer and does not happen inside this handler. The test keeps a
  // repeated message from starting a second timer or putting off the first.
  if (!ns.Timer(NsTimer::kDie)) new NsTimer(ns, NsTimer::kDie, 0, 500000);
}
