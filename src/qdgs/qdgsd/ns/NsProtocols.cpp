// The name server's protocols over its meta-group: which one runs next
// (die before delete before insert), how each starts, what the meta-group
// layer's broadcast callbacks (Sent, Acked, Nacked) do for each outstanding
// broadcast, the abort of an insert or take-over phase 1, and the end of
// the process when a domain dissolves.
#include <cstring>

#include "GsdTrace.h"
#include "MGGroup.h"
#include "MGNodeInfo.h"
#include "NS.h"
#include "NsLower.h"
#include "NsMsg.h"

namespace {

constexpr uint32_t kIdStartNextProtocol = 0x33014000;
constexpr uint32_t kIdSent = 0x33014100;
constexpr uint32_t kIdAcked = 0x33014200;
constexpr uint32_t kIdNacked = 0x33014300;
constexpr uint32_t kIdStartTakeOverPhase1 = 0x33014400;
constexpr uint32_t kIdSendAbort = 0x33014500;
constexpr uint32_t kIdSendDieDomainDie = 0x33014600;
constexpr uint32_t kIdSendTakeOverCommit = 0x33014700;

constexpr uint32_t kDieSeconds = 30;
constexpr uint32_t kInsertAckSeconds = 300;

// Acknowledgement flags of the name server's broadcasts.
constexpr int kAckedAllMustAccept = 5;  // one refusal ends the broadcast
constexpr int kAcked = 4;
constexpr int kUnacked = 3;

void Put16(PBContainer* c, int32_t offset, uint16_t v) {
  std::memcpy(c->payload() + offset, &v, 2);
}
void Put32(PBContainer* c, int32_t offset, uint32_t v) {
  std::memcpy(c->payload() + offset, &v, 4);
}
void PutId(PBContainer* c, int32_t offset, const NodeId& id) {
  Put16(c, offset, id.nodeNumber);
  Put16(c, offset + 2, id.incarnation.value());
}

// A zeroed SUPP-BCAST of the kind with the payload length.
PBContainer* NewBroadcast(int32_t length, NsMsg::ENsMsgType kind) {
  auto* c = new PBContainer(length);
  std::memset(c->payload(), 0, static_cast<size_t>(length));
  c->header()->messageType = kPB_SUPP_BCAST;
  Put32(c, 0, kind);
  return c;
}

// Broadcasts on nsGroup and drops the builder's reference.
void BroadcastAndDrop(NS& ns, PBContainer* c, int ackFlag) {
  if (gNsLower.mgBcast)
    gNsLower.mgBcast(ns.nsGroup, c, ackFlag, kPB_SUPP_BCAST);
  else
    NsLowerMissing("MGBcast");
  c->decRef();
}

void Lower(void (*call)(MGGroup*), MGGroup* g, const char* name) {
  if (call)
    call(g);
  else
    NsLowerMissing(name);
}
void Lower(int (*call)(MGGroup*), MGGroup* g, const char* name) {
  if (call)
    (void)call(g);
  else
    NsLowerMissing(name);
}

void ReleaseInsertP1(NS& ns) {
  if (!ns.theInsertP1Message) return;
  ns.theInsertP1Message->decRef();
  ns.theInsertP1Message = nullptr;
}

// The nodes that the aborted insert phase 1 was inserting leave the
// deletion list (they are not members, so there is nothing to delete).
// The body is read within its payload only.
void TakeInsertedOffDeletionList(NS& ns) {
  if (!ns.theInsertP1Message) return;
  NsMsg::Reader r(ns.theInsertP1Message);
  if (!r.has(0, 4)) return;
  int32_t oldCount = r.u16(0);
  int32_t newCount = r.u16(2);
  if (!r.has(4, 2 * (oldCount + newCount))) {
    gTraceStream << TRACE_LOCATION << TRACE_ERROR
                 << "The insert phase 1 being aborted lists more nodes than it holds;"
                 << " the deletion list is left as it is." << endl;
    return;
  }
  for (int32_t i = 0; i < newCount; ++i) {
    NodeNum node = r.u16(4 + 2 * (oldCount + i));
    if (ns.nsGroup->deletionList.remove(node))
      gTraceStream << TRACE_LOCATION << TRACE_FYI << "Removed node " << node
                   << " from deletion list." << endl;
  }
}

void InsertAbortAcked(NS& ns) {
  Lower(gNsLower.mgInsertAbort, ns.nsGroup, "MGInsertAbort");
  ns.protocolInProgress = NS::kNoProtocol;
  ns.outstandingBroadcast = NS::kNoBcast;
  gTraceStream << TRACE_LOCATION << TRACE_FYI << "NS Insert protocol completed -- by abortion."
               << " lastProtocolInProgress = " << NS::kInsertProtocol
               << " lastOutstandingBroadcast = " << NS::kAbortBcast << endl;
  TakeInsertedOffDeletionList(ns);
  if (ns.nsState == NS::kAscending) {
    if (gNsLower.pbsReinit)
      gNsLower.pbsReinit();
    else
      NsLowerMissing("pbs_reinit");
    if (ns.gotProclaimWhileAscending) {
      ns.gotProclaimWhileAscending = false;
      ns.ChangeState(NS::kAscending, NS::kPendingInsert);
    } else {
      ns.ChangeState(NS::kAscending, NS::kUncertain);
    }
    return;
  }
  // The name server proclaims at once, so that the nodes it failed to
  // insert grovel again.
  if (!ns.dieDomainDie) ns.SetTimer(NsTimer::kProclaim, 0);
  ns.StartNextProtocol();
}

void TakeOverAbortAcked(NS& ns) {
  // Both the abort and the take-over phase 1 leave the group's stream.
  Lower(gNsLower.pbsUnget, ns.nsGroup, "pbs_unget");
  Lower(gNsLower.pbsUnget, ns.nsGroup, "pbs_unget");
  Lower(gNsLower.pbsRecoveredNot, ns.nsGroup, "pbs_recovered__NOT");
  ns.protocolInProgress = NS::kNoProtocol;
  ns.outstandingBroadcast = NS::kNoBcast;
  ns.ChangeState(NS::kRecoverAscending, NS::kRecoverUncertain);
}

// The die broadcast ended (acknowledged or refused): the domain is gone.
void DieAcked(NS& ns) {
  gTraceStream << TRACE_LOCATION << TRACE_WEIRD << "Got DieBcast Ack - we're outta here!" << endl;
  gTraceStream << TRACE_LOCATION << TRACE_ERROR
               << "A better domain has been discovered.  I successfully dissolved ours, and am "
                  "exiting to join it!"
               << endl;
  gNsLower.exitProcess(10);
}

void AbortAcked(NS& ns) {
  switch (ns.protocolInProgress) {
    case NS::kInsertProtocol: InsertAbortAcked(ns); break;
    case NS::kTakeOverProtocol: TakeOverAbortAcked(ns); break;
    default: break;
  }
}

void BadBroadcast(NS::ENsBroadcast b) {
  gTraceStream << TRACE_LOCATION << TRACE_ERROR << "bad outstandingBroadcast " << b << endl;
}

}  // namespace

void NS::StartNextProtocol() {
  GsdFunctionRecord record(kIdStartNextProtocol);
  if (protocolInProgress != kNoProtocol) return;  // its end calls this again
  ReleaseInsertP1(*this);
  if (dieDomainDie) {
    gTraceStream << TRACE_LOCATION << TRACE_FYI << "About to start NS Die, Domain, Die protocol."
                 << endl;
    protocolInProgress = kDieProtocol;
    outstandingBroadcast = kDieBcast;
    SetTimer(NsTimer::kDie, kDieSeconds);
    SendDieDomainDie();
  } else if (nsGroup->deletionList.numberOfElements() > 0) {
    gTraceStream << TRACE_LOCATION << TRACE_FYI << "About to start NS Delete protocol for "
                 << "DeletionList: " << nsGroup->deletionList << "." << endl;
    protocolInProgress = kDeleteProtocol;
    outstandingBroadcast = kDeleteBcast;
    Lower(gNsLower.mgStartDeleteProtocol, nsGroup, "MGStartDeleteProtocol");
  } else if (nsGroup->insertionList.numberOfElements() > 0) {
    gTraceStream << TRACE_LOCATION << TRACE_FYI << "About to start NS Insert protocol for "
                 << "InsertionList: " << nsGroup->insertionList << "." << endl;
    protocolInProgress = kInsertProtocol;
    outstandingBroadcast = kInsertPhase1Bcast;
    SetTimer(NsTimer::kInserting, kInsertAckSeconds);
    gCodeLevel = nsCodeLevel.Level();  // stamped into the insert phase 1 and after
    Lower(gNsLower.mgSendInsertP1ToAll, nsGroup, "MGSendInsertP1ToAll");
    PBContainer* p1 = nullptr;
    if (nsGroup->recoveryCache.lookup(nsGroup->HWM, p1) && p1) {
      p1->incRef();
      theInsertP1Message = p1;
    }
  } else {
    gTraceStream << TRACE_LOCATION << TRACE_FYI << "No NS protocol to run!" << endl;
  }
}

void NS::Sent() {
  GsdFunctionRecord record(kIdSent);
  // The other broadcasts end in Acked or Nacked.
  if (outstandingBroadcast != kCommitBcast && outstandingBroadcast != kDeleteBcast &&
      outstandingBroadcast != kTakeOverCommitBcast)
    return;
  ENsProtocol lastProtocol = protocolInProgress;
  ENsBroadcast lastBroadcast = outstandingBroadcast;
  protocolInProgress = kNoProtocol;
  outstandingBroadcast = kNoBcast;
  const char* name = " Delete ";
  if (lastBroadcast == kCommitBcast) {
    name = " Insert ";
    Lower(gNsLower.mgInsertCommit, nsGroup, "MGInsertCommit");
    if (nsState == kAscending) ChangeState(kAscending, kBecomeNS);
  } else if (lastBroadcast == kTakeOverCommitBcast) {
    name = " TakeOver ";
    if (gNsLower.pbsDeleteDomainId)
      gNsLower.pbsDeleteDomainId(&domainId);
    else
      NsLowerMissing("pbs_delete_domain_ID");
  }
  gTraceStream << TRACE_LOCATION << TRACE_FYI << "NS " << name << " protocol completed."
               << " lastProtocolInProgress = " << lastProtocol
               << " lastOutstandingBroadcast = " << lastBroadcast << endl;
  if (lastBroadcast == kTakeOverCommitBcast) Dump();
  StartNextProtocol();
}

void NS::Acked() {
  GsdFunctionRecord record(kIdAcked);
  switch (outstandingBroadcast) {
    case kInsertPhase1Bcast:
      if (dieDomainDie)
        gTraceStream << TRACE_LOCATION << TRACE_ERROR << "Unexpected ACK of InsertP1 while dieing."
                     << endl;
      CancelTimer(NsTimer::kInserting);
      if (nsState == kAscending && gotProclaimWhileAscending) {
        // The latch stays: the abort's acknowledgement takes the daemon to
        // the latched domain.
        gTraceStream << TRACE_LOCATION << TRACE_ERROR << "Unexpected ACK of InsertP1." << endl;
        SendAbort(kInsertPhase1Bcast);
        break;
      }
      outstandingBroadcast = kCommitBcast;
      Lower(gNsLower.mgSendCommitToAll, nsGroup, "MGSendCommitToAll");
      break;
    case kTakeOverPhase1Bcast: TakeOverPhase1Acked(); break;
    case kTakeOverPhase2Bcast:
      gotTakeOverPhase2Ack = true;
      Lower(gNsLower.pbsRecovered, nsGroup, "pbs_recovered");
      DumpStateMessages();
      break;
    case kDieBcast: DieAcked(*this); break;
    case kAbortBcast: AbortAcked(*this); break;
    default: BadBroadcast(outstandingBroadcast); break;
  }
}

void NS::Nacked() {
  GsdFunctionRecord record(kIdNacked);
  switch (outstandingBroadcast) {
    case kInsertPhase1Bcast:
      gotProclaimWhileAscending = false;
      CancelTimer(NsTimer::kInserting);
      SendAbort(kInsertPhase1Bcast);
      break;
    case kTakeOverPhase1Bcast: SendAbort(kTakeOverPhase1Bcast); break;
    // A refused abort or die ends like an acknowledged one.
    case kAbortBcast: AbortAcked(*this); break;
    case kDieBcast: DieAcked(*this); break;
    default: BadBroadcast(outstandingBroadcast); break;
  }
}

void NS::StartTakeOverPhase1() {
  GsdFunctionRecord record(kIdStartTakeOverPhase1);
  if (protocolInProgress == kInsertProtocol) insertInterrupted = true;
  protocolInProgress = kTakeOverProtocol;
  outstandingBroadcast = kTakeOverPhase1Bcast;
  PBContainer* c = NewBroadcast(NsMsg::kTakeOverPhase1Length, NsMsg::kTakeOverPhase1);
  PutId(c, 4, gMyNodeId);  // the sender
  PutId(c, 8, gMyNodeId);  // the new domain id, named after the new name server
  BroadcastAndDrop(*this, c, kAckedAllMustAccept);
}

void NS::SendAbort(ENsBroadcast broadcast) {
  GsdFunctionRecord record(kIdSendAbort);
  outstandingBroadcast = kAbortBcast;  // protocolInProgress stays
  PBContainer* c = NewBroadcast(NsMsg::kAbortLength, NsMsg::kAbort);
  Put32(c, 4, broadcast == kTakeOverPhase1Bcast ? NsMsg::kTakeOverPhase1 : NsMsg::kInsertPhase1);
  BroadcastAndDrop(*this, c, kAcked);
}

void NS::SendDieDomainDie() {
  GsdFunctionRecord record(kIdSendDieDomainDie);
  BroadcastAndDrop(*this, NewBroadcast(NsMsg::kDieDomainDieLength, NsMsg::kDieDomainDie), kAcked);
}

void NS::SendTakeOverCommit() {
  GsdFunctionRecord record(kIdSendTakeOverCommit);
  outstandingBroadcast = kTakeOverCommitBcast;
  PBContainer* c = NewBroadcast(NsMsg::kTakeOverCommitLength, NsMsg::kTakeOverCommit);
  PutId(c, 4, gMyNodeId);
  BroadcastAndDrop(*this, c, kUnacked);
}
