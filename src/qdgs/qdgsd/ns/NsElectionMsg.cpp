// The handlers of the election messages (grovel, proclaim, my-leader-is),
// the my-leader-is sender and the collection of grovellers.
#include "GsdTrace.h"
#include "MGGroupList.h"
#include "MGNodeInfo.h"
#include "NS.h"
#include "NsLower.h"
#include "NsMsg.h"

namespace {

// Handles what other daemons say during the election: a grovel asks to be taken in, a proclaim
// offers a domain, and a my-leader-is points to another node. Each handler checks the length,
// decodes the payload and then acts by the current nsState, mostly by latching an offer, changing
// state or setting a timer. The latched offer (pendingNS, pendingSeqNum, pendingDomainSize) is
// where proclaims and my-leader-is messages meet, and later grovels go to it. Nodes that grovel to
// an ascending or reigning name server end up on the insertion list of nsGroup.
constexpr uint32_t kIdHandleProclaim = 0x33013100;
constexpr uint32_t kIdHandleGrovel = 0x33013200;
constexpr uint32_t kIdHandleMyLeaderIs = 0x33013300;
constexpr uint32_t kIdSendMyLeaderIs = 0x33013400;
constexpr uint32_t kIdAddGroveller = 0x33013500;

// The member record of a node in nsGroup (status kUp or kUnDown), or null.
MGNodeInfo* Member(NodeNum node) { return MGGroupsInNode::locate(0, node, 0); }

// Node number first, incarnation two bytes later; an id at offset 4 therefore fills bytes 4 to 7.
NodeId IdAt(const NsMsg::Reader& r, int32_t offset) {
  return NodeId{r.u16(offset), SequenceNum(r.u16(offset + 2))};
}

// True tells the caller to stop before it reads any field. A payload longer than needed is
// accepted.
bool TooShort(NodeNum source, NsMsg::ENsMsgType kind, const PBContainer* c, int32_t need) {
  if (c->payloadLength() >= need) return false;
  gTraceStream << TRACE_LOCATION << TRACE_ERROR << "Malformed " << kind << " from node " << source
               << ": payload length " << c->payloadLength() << " too short.  Ignoring." << endl;
  return true;
}

TraceStream& Fsm() { return gTraceStream << TRACE_LOCATION << TRACE_FSM_FYI; }

// "a is newer than b" in the wrap-around order.
bool Newer(SequenceNum a, SequenceNum b) { return a > b; }

// The three values are written together because Better compares them as one offer; parts of two
// different messages would give a wrong ranking.
void Latch(NS& ns, const NodeId& d, SequenceNum s, int32_t z) {
  ns.pendingNS = d;
  ns.pendingSeqNum = s;
  ns.pendingDomainSize = z;
}

// Whether a proclaim (d, s, z) beats the latched one; strictSeq asks for a
// strictly newer sequence number from the same node and incarnation.
bool Better(const NS& ns, const NodeId& d, SequenceNum s, int32_t z, bool strictSeq) {
  // From the same node only age counts: a newer incarnation wins, an older one loses, and on equal
  // ones the sequence number decides. With 40 latched, another 40 is accepted when strictSeq is
  // false, which refreshes the size, and refused when it is true.
  if (d.nodeNumber == ns.pendingNS.nodeNumber) {
    if (Newer(d.incarnation, ns.pendingNS.incarnation)) return true;
    if (!(d.incarnation == ns.pendingNS.incarnation)) return false;
    return strictSeq ? Newer(s, ns.pendingSeqNum) : !Newer(ns.pendingSeqNum, s);
  }
  // Between different nodes the larger domain wins and a tie goes to the lower node number.
  // Against node 7 with size 12, node 3 with size 12 wins, node 9 with size 12 loses, and node 9
  // with size 13 wins.
  return z > ns.pendingDomainSize ||
         (z == ns.pendingDomainSize && d.nodeNumber < ns.pendingNS.nodeNumber);
}

void LatchIfBetter(NS& ns, const NodeId& d, SequenceNum s, int32_t z, bool strictSeq) {
  if (Better(ns, d, s, z, strictSeq)) {
    Fsm() << "It's better than what I've got, so I'm Latching it." << endl;
    Latch(ns, d, s, z);
  } else {
    Fsm() << "It's <= what I've got, so I'm NOT latching it." << endl;
  }
}

// Grovel again in 5 s, once until the next grovel goes out.
void HastenGrovel(NS& ns) {
  // Without this check, messages arriving more often than every 5 seconds would each push the
  // timer back, and the grovel would not go out. Grovel clears the flag.
  if (ns.grovelHastened) return;
  ns.grovelHastened = true;
  ns.SetTimer(NsTimer::kGrovel, 5);
}

void CancelBroadcast(NS& ns) {
  if (gNsLower.pbsCancelBroadcast)
    gNsLower.pbsCancelBroadcast(ns.nsGroup);
  else
    NsLowerMissing("pbs_cancel_broadcast");
}

// Stops the broadcast and its acknowledgement timer before the abort goes out, so the time-out
// cannot declare members failed for a phase that was withdrawn.
void CancelInsertPhase1(NS& ns) {
  CancelBroadcast(ns);
  ns.CancelTimer(NsTimer::kInserting);
  ns.SendAbort(NS::kInsertPhase1Bcast);
}

// The stale test of a proclaim against the incarnation that this daemon
// holds for the source; true (traced) when stale.
bool StaleProclaim(NodeNum source, const NodeId& d, bool known, NodeIncarnation held,
                   const char* where) {
  // Only a strictly newer held incarnation makes the proclaim stale, meaning that it comes from an
  // earlier run of that node. If nothing is held for the source, it cannot be judged and passes.
  if (!known || !Newer(held, d.incarnation)) return false;
  gTraceStream << TRACE_LOCATION << TRACE_WEIRD << "Ignorning stale proclaim from " << source
               << where << ". msg incarnation # = " << d.incarnation
               << ", grovel incarnation number is " << held << endl;
  return true;
}

// Two name servers have met, and one domain must give way. The ranking is that of Better, so for
// the same pair of sizes exactly one side yields. The loser marks its domain for dissolution; the
// winner proclaims again.
void ProclaimInBecomeNS(NS& ns, NodeNum source, const NodeId& d, SequenceNum s, int32_t z) {
  MGNodeInfo* rec = Member(source);
  if (rec && StaleProclaim(source, d, true, rec->nodeId.incarnation, " in my domain")) return;
  // A source that is still listed here now claims a domain of its own, so it is not counted on
  // this side. With DomainSize 5 and the source a member, the size compared is 4; a proclaim of
  // size 4 from a lower node number then outranks this domain.
  int32_t mySize = ns.DomainSize() - (rec ? 1 : 0);
  TraceStream& ts = gTraceStream << TRACE_LOCATION << TRACE_WEIRD << " Got a Proclaim from "
                                 << source << " msg incarnation # = " << d.incarnation
                                 << " msg.domainId = " << d << " my domainId = " << ns.domainId
                                 << " msg.domainSize = " << z << " my domainSize = " << mySize
                                 << " msg.seqNum = " << s
                                 << " nsGroup->highWaterMark = " << ns.nsGroup->HWM;
  // The decision to dissolve is final; later proclaims are only traced.
  if (ns.dieDomainDie) {
    ts << ".  I'm already Dieing (or planning to), "
       << "so I'm ignoring this message." << endl;
    return;
  }
  if (z > mySize || (z == mySize && d.nodeNumber < gMyNodeId.nodeNumber)) {
    ts << ".  He outranks me, so I'm killing my domain!" << endl;
    // Raised before any protocol is cancelled or started, so the steps below already run with the
    // decision in place. Proclaim tests it too.
    ns.dieDomainDie = true;
    if (ns.outstandingBroadcast == NS::kInsertPhase1Bcast) {
      gTraceStream << TRACE_LOCATION << TRACE_FYI
                   << " NS Insert protocol cancelled -- by Die merge death." << endl;
      CancelInsertPhase1(ns);
    } else {
      // A take-over broadcast is withdrawn and both markers are cleared before StartNextProtocol
      // is called. An insertion in phase 1 takes the branch above, which sends an abort and does
      // not call StartNextProtocol from here.
      if (ns.outstandingBroadcast == NS::kTakeOverPhase2Bcast) {
        gTraceStream << TRACE_LOCATION << TRACE_WEIRD
                     << " NS TakeOver protocol cancelled -- by Die merge death." << endl;
        CancelBroadcast(ns);
        ns.protocolInProgress = NS::kNoProtocol;
        ns.outstandingBroadcast = NS::kNoBcast;
      }
      ns.StartNextProtocol();
    }
    ns.CancelTimer(NsTimer::kProclaim);
    return;
  }
  ts << ".  I outrank him, so I'm ignoring it." << endl;
  // The source founded its own domain, so its record here is out of date. It is treated as failed,
  // and the next protocol is started.
  if (rec) {
    ns.NodeFailedDuringTakeOver(rec, false);
    ns.StartNextProtocol();
  }
  // Answers at once instead of waiting for the 5-second repeat, and restarts the cycle if it had
  // stopped for lack of nodes outside the domain.
  ns.SetTimer(NsTimer::kProclaim, 0);
}

}  // namespace

// Besides the leader, the message carries this daemon's own incarnation. The receiver compares it
// with the one it has latched to see whether the sender has restarted since.
void NsSendMyLeaderIs(NS& ns, NodeNum node, const NodeId& leader, SequenceNum seqNum) {
  GsdFunctionRecord record(kIdSendMyLeaderIs, GsdFunctionRecord::kInternal,
                           "node = %lx, domainId = %lx, seqNum = %lx", (unsigned long)node,
                           (unsigned long)leader.nodeNumber, (unsigned long)seqNum.value());
  PBContainer* c = NsMsg::BuildMyLeaderIs(leader, gMyNodeId.incarnation, seqNum);
  if (gNsLower.pbsSend)
    gNsLower.pbsSend(ns.grovelGroup, node, c);
  else
    NsLowerMissing("pbs_send");
  // Drops the reference from the build; the container must not be used after this.
  c->decRef();
}

// Puts a groveller on the insertion list. Its code level counts only if the node is new to the
// list or has a newer incarnation, so a repeated grovel does not change the level again. Each
// accepted level overwrites the last, so the latest newcomer decides, not the lowest level.
void NsAddGroveller(NS& ns, const NodeId& groveller, PBContainer* c) {
  GsdFunctionRecord record(kIdAddGroveller, GsdFunctionRecord::kInternal, "sourceNodeId = %lx",
                           (unsigned long)groveller.nodeNumber);
  MGNodeIdList& list = ns.nsGroup->insertionList;
  NodeIncarnation held;
  bool known = list.incarnation(groveller.nodeNumber, held);
  if (!known || Newer(groveller.incarnation, held)) {
    // Only a level this daemon knows is taken over from a peer's header.
    auto level = static_cast<ECodeLevel>(c->header()->codeLevel);
    if (level == kFernhollow || level == kAshmere) {
      if (ns.nsCodeLevel.Level() != level)
        gTraceStream << TRACE_LOCATION << TRACE_FYI << "Changing codeLevel from " << ns.nsCodeLevel
                     << " to " << level << endl;
      ns.nsCodeLevel = level;
    }
  }
  list.add(groveller);
}

// The answer depends on the role. A daemon that follows or is joining a name server points the
// sender to it, one that is ascending or reigning collects the sender, and one that is still
// looking has nobody to name and ignores it.
void NsHandleGrovel(NS& ns, NodeNum source, char*, PBContainer* c) {
  GsdFunctionRecord record(kIdHandleGrovel, GsdFunctionRecord::kInternal, "sourceNode = %lx",
                           (unsigned long)source);
  if (TooShort(source, NsMsg::kGrovel, c, NsMsg::kGrovelLength)) return;
  NsMsg::Reader r(c);
  // The message holds only the incarnation; the node number is that of the sender.
  NodeId groveller{source, SequenceNum(r.u16(4))};
  // A copy, so the traces name the state in which the message arrived even after a ChangeState.
  NS::ENsState state = ns.nsState;
  gTraceStream << TRACE_LOCATION << TRACE_FYI << "from " << source << " Grovel "
               << " nodeIncarnation = " << groveller.incarnation << " my nsState = " << state
               << endl;
  auto mli = [&](const NodeId& leader, SequenceNum seq) {
    Fsm() << " Got a Grovel message from node " << source << ". I'm in the " << state
          << " state and am sending him an MLI." << endl;
    NsSendMyLeaderIs(ns, source, leader, seq);
  };
  switch (state) {
    case NS::kGrovel:
      Fsm() << " Got a Grovel message from node " << source << ". I'm in the " << state
            << " state and am ignoring it." << endl;
      break;
    case NS::kPendingInsert:
    case NS::kInserting: {
      // In kPendingInsert the leader is still just the latched offer; in kInserting it is the
      // domain being joined. The sequence number sent along follows the same split.
      const NodeId& leader = state == NS::kPendingInsert ? ns.pendingNS : ns.domainId;
      if (source != leader.nodeNumber) {
        mli(leader, state == NS::kPendingInsert ? ns.pendingSeqNum : ns.nsGroup->HWM);
      } else if (Newer(groveller.incarnation, leader.incarnation)) {
        Fsm() << " Got a non-stale Grovel message from my pendingNS, node " << source
              << ". I'm in the " << state << " state and am going to the kUncertain state." << endl;
        ns.ChangeState(state, NS::kUncertain);
      } else {
        Fsm() << " Got a stale Grovel message from my pendingNS, node " << source
              << (state == NS::kPendingInsert ? ". I'm in the " : ".  I'm in the ") << state
              << " state and am ignoring it." << endl;
      }
      break;
    }
    case NS::kAscend:
      Fsm() << " Got a Grovel message from node " << source << ". I'm in the " << state
            << " state and am collecting it." << endl;
      NsAddGroveller(ns, groveller, c);
      ns.theGrovelQ->AddNode(source);
      // Once every configured node has been counted, this one included, waiting longer cannot
      // bring in more, so the timer is treated as popped.
      if (!ns.coronationTimerPopped &&
          ns.theGrovelQ->NumberOfNodes() == ns.theNumberOfConfiguredNodes) {
        gTraceStream << TRACE_LOCATION << TRACE_FYI
                     << "Number of grovels equals number of configured nodes "
                     << ns.theNumberOfConfiguredNodes << " so can delete coronation timer" << endl;
        ns.coronationTimerPopped = true;
        ns.CancelTimer(NsTimer::kCoronation);
      }
      // Called for each grovel, since the timer may have popped earlier with nodes still
      // outstanding. It can leave kAscend, which deletes theGrovelQ, so the queue must not be
      // touched after this call.
      ns.TryCoronation();
      break;
    case NS::kAscending:
      if (MGNodeInfo* rec = Member(source)) {
        Fsm() << " Got a duplicate Grovel message from node " << source << ". I'm in the " << state
              << " state and am ignoring it." << endl;
        if (!(rec->nodeId.incarnation == groveller.incarnation))
          gTraceStream << TRACE_LOCATION << TRACE_WEIRD
                       << " different incarnation number in grovel: "
                       << " msg = " << groveller.incarnation
                       << " saved = " << rec->nodeId.incarnation << endl;
      } else {
        // Only noted on the list; unlike in kBecomeNS, no protocol is started from here.
        NsAddGroveller(ns, groveller, c);
      }
      break;
    case NS::kCertain:
      if (source != ns.domainId.nodeNumber) {
        mli(ns.domainId, ns.nsGroup->HWM);
      } else if (Newer(groveller.incarnation, ns.domainId.incarnation)) {
        gTraceStream << TRACE_LOCATION << TRACE_ERROR << "Got a non-stale grovel from the NS!!!"
                     << endl;
      } else {
        Fsm() << " Got a stale Grovel message from my NS " << ns.domainId << ". I'm in the "
              << state << " state and am ignoring it." << endl;
      }
      break;
    case NS::kBecomeNS:
      if (MGNodeInfo* rec = Member(source)) {
        // An equal incarnation is a repeat from a node already taken in. This break leaves the
        // switch, so the insertion below is skipped.
        if (!Newer(groveller.incarnation, rec->nodeId.incarnation)) {
          Fsm() << " Got a stale Grovel message from node " << source
                << " in my domain. I'm in the " << state << " state and am ignoring it." << endl;
          break;
        }
        Fsm() << " Got a non-stale Grovel message from node " << source
              << " in my domain. I'm deleting and inserting this node." << endl;
        // The old incarnation is taken out before the new one is listed. For a member recorded
        // with incarnation 5, a grovel with 6 leads first to the removal and then to the
        // insertion.
        ns.NodeFailedDuringTakeOver(rec, false);
      } else {
        Fsm() << " Got a Grovel message from node " << source
              << " not in my domain. I'm inserting this node." << endl;
      }
      NsAddGroveller(ns, groveller, c);
      ns.StartNextProtocol();
      break;
    default:
      gTraceStream << TRACE_LOCATION << TRACE_FYI << " I'm in nsState " << state
                   << " and am ignoring the Grovel Message. " << endl;
      break;
  }
}

// A daemon without a name server latches the offer and goes for it; one that has a name server
// listens only to that node; a name server compares domains. Staleness is judged by incarnation,
// and in kInserting and kCertain by sequence number as well.
void NsHandleProclaim(NS& ns, NodeNum source, char*, PBContainer* c) {
  GsdFunctionRecord record(kIdHandleProclaim, GsdFunctionRecord::kInternal, "sourceNode = %lx",
                           (unsigned long)source);
  if (TooShort(source, NsMsg::kProclaim, c, NsMsg::kProclaimLength)) return;
  NsMsg::Reader r(c);
  NodeId d = IdAt(r, 4);
  SequenceNum s(r.u16(8));
  auto z = static_cast<int32_t>(r.u32(12));
  NS::ENsState state = ns.nsState;
  gTraceStream << TRACE_LOCATION << TRACE_FYI << "from " << source << " Proclaim "
               << " domainId = " << d << " seqNum = " << s << " domainSize = " << z
               << " our domainId = " << ns.domainId << " our seqNum = " << ns.nsGroup->HWM
               << " our nsState = " << state << endl;
  auto otherNode = [&] {
    Fsm() << " Got a Proclaim message from node " << source << ". I'm in the " << state
          << " state with NS " << ns.domainId << ", and am ignoring it!" << endl;
  };
  switch (state) {
    case NS::kGrovel:
      // The first offer is taken without comparison; better ones can replace it in kPendingInsert.
      // It is latched before the change because the grovel timer set on entry sends to pendingNS.
      Latch(ns, d, s, z);
      ns.ChangeState(NS::kGrovel, NS::kPendingInsert);
      break;
    case NS::kPendingInsert: {
      Fsm() << "I'm in the kPendingInsert state, latched to " << ns.pendingNS << endl;
      // Worked out before LatchIfBetter, which may overwrite pendingNS.
      bool fromLatched = d.nodeNumber == ns.pendingNS.nodeNumber;
      LatchIfBetter(ns, d, s, z, false);
      // Word from the latched node itself is answered with a grovel at once, whether or not the
      // offer was latched again. One from another node only brings the next grovel forward.
      if (fromLatched)
        ns.SetTimer(NsTimer::kGrovel, 0);
      else
        HastenGrovel(ns);
      break;
    }
    case NS::kAscend: {
      NodeIncarnation held;
      // The list holds the nodes that grovelled here. One that did so with a newer incarnation
      // than its proclaim shows has since restarted, and the proclaim is left over from its
      // earlier run.
      bool known = ns.nsGroup->insertionList.incarnation(source, held);
      if (StaleProclaim(source, d, known, held, "")) break;
      Latch(ns, d, s, z);
      // Leaving kAscend this way also discards the grovellers collected so far.
      ns.ChangeState(NS::kAscend, NS::kPendingInsert);
      break;
    }
    case NS::kAscending: {
      MGNodeInfo* rec = Member(source);
      if (rec && StaleProclaim(source, d, true, rec->nodeId.incarnation, "")) break;
      gTraceStream << TRACE_LOCATION << TRACE_WEIRD
                   << " Got a proclaim while in the Ascending state. " << endl;
      // The first proclaim of the ascent is latched outright, because there is no offer yet to
      // compare it with. Later ones must beat it, and a mere repeat does not.
      if (!ns.gotProclaimWhileAscending) {
        ns.gotProclaimWhileAscending = true;
        gTraceStream << TRACE_LOCATION << TRACE_WEIRD << "Latching it." << endl;
        Latch(ns, d, s, z);
      } else {
        LatchIfBetter(ns, d, s, z, true);
      }
      // A proclaim means that another domain exists, so an insertion that is still in its first
      // phase is withdrawn. The state is not changed here.
      if (ns.outstandingBroadcast == NS::kInsertPhase1Bcast) {
        gTraceStream << TRACE_LOCATION << TRACE_WEIRD << " Cancelling our InsertP1." << endl;
        CancelInsertPhase1(ns);
      }
      break;
    }
    case NS::kInserting:
      if (source != ns.domainId.nodeNumber) {
        otherNode();
      } else if (Newer(ns.domainId.incarnation, d.incarnation) || Newer(ns.nsGroup->HWM, s)) {
        Fsm() << " Got a stale Proclaim message from my NS, node " << source << ". I'm in the "
              << state << " state and am ignoring it." << endl;
      } else {
        gTraceStream << TRACE_LOCATION << TRACE_WEIRD
                     << " Got a non-stale Proclaim message from my NS, node " << source
                     << ". I'm in the " << state
                     << " state and am going to the kPendingInsert state." << endl;
        Latch(ns, ns.domainId, s, z);
        ns.ChangeState(NS::kInserting, NS::kPendingInsert);
      }
      break;
    case NS::kCertain:
      if (source != ns.domainId.nodeNumber) {
        otherNode();
      } else if (!Newer(ns.domainId.incarnation, d.incarnation) && Newer(s, ns.nsGroup->HWM)) {
        gTraceStream << TRACE_LOCATION << TRACE_WEIRD
                     << " Got a non-stale Proclaim message from my NS " << source
                     << " msg.domainId = " << d << " msg.seqNum = " << s
                     << " nsGroup->highWaterMark = " << ns.nsGroup->HWM << ". I'm in the " << state
                     << " state and am exiting!" << endl;
        gTraceStream << TRACE_LOCATION << TRACE_ERROR
                     << "Got a non-stale Proclaim message from my NS.  "
                     << "He must have deleted me, so I'm exiting to comply." << endl;
        gNsLower.exitProcess(15);
      } else {
        Fsm() << " Got a stale Proclaim message from my NS " << source << " msg.domainId = " << d
              << " msg.seqNum = " << s << " nsGroup->highWaterMark = " << ns.nsGroup->HWM
              << ". I'm in the " << state << " state and am ignoring it." << endl;
      }
      break;
    case NS::kBecomeNS: ProclaimInBecomeNS(ns, source, d, s, z); break;
    default:
      gTraceStream << TRACE_LOCATION << TRACE_FYI << " I'm in nsState " << state
                   << " and am ignoring the Proclaim Message. " << endl;
      break;
  }
}

// Follows a pointer to a leader. It is taken up freely in kGrovel; in kPendingInsert only the
// latched node can redirect this daemon, and only after a restart; in other states it is ignored.
void NsHandleMyLeaderIs(NS& ns, NodeNum source, char*, PBContainer* c) {
  GsdFunctionRecord record(kIdHandleMyLeaderIs, GsdFunctionRecord::kInternal, "sourceNode = %lx",
                           (unsigned long)source);
  if (TooShort(source, NsMsg::kMyLeaderIs, c, NsMsg::kMyLeaderIsLength)) return;
  NsMsg::Reader r(c);
  NodeId leader = IdAt(r, 4);
  // The incarnation of the sender, not of the leader it names.
  NodeIncarnation inc(r.u16(8));
  SequenceNum s(r.u16(10));
  NS::ENsState state = ns.nsState;
  gTraceStream << TRACE_LOCATION << TRACE_FYI << "from " << source << " MLI "
               << " domainId = " << leader << " nodeIncarnation = " << inc << " seqNum = " << s
               << " my nsState = " << state << endl;
  // A leader on a node that is down could not answer a grovel, so the current target is kept.
  if (!ns.thePMNodeList.IsMember(leader.nodeNumber)) {
    Fsm() << "Ignoring MLI message directing me to down node " << leader.nodeNumber << endl;
    return;
  }
  if (state == NS::kGrovel) {
    // The message carries no domain size, so 0 is latched; a proclaim from a different node with
    // any larger size will then replace it.
    Latch(ns, leader, s, 0);
    ns.ChangeState(NS::kGrovel, NS::kPendingInsert);
  } else if (state == NS::kPendingInsert && source == ns.pendingNS.nodeNumber) {
    // A newer incarnation shows that the latched node has restarted since and now follows someone
    // else. With node 4 latched at 10, its message with 11 is followed, while one with 10 is
    // ignored as stale.
    if (Newer(inc, ns.pendingNS.incarnation)) {
      Fsm() << " Got a non-stale MLI message from my pendingNS " << ns.pendingNS << ". I'm in the "
            << state << " state and am following it." << endl;
      Latch(ns, leader, s, 0);
      // The target has changed, so the new leader is asked at once.
      ns.SetTimer(NsTimer::kGrovel, 0);
    } else {
      Fsm() << " Got a stale MLI message from my pendingNS " << ns.pendingNS << ". I'm in the "
            << state << " state and am ignoring it." << endl;
    }
  } else if (state == NS::kPendingInsert) {
    Fsm() << " Got an MLI message from node " << source << ". I'm in the " << state
          << " state to pendingNS " << ns.pendingNS << " and am ignoring it." << endl;
    // The leader named is not taken over, but the next grovel to the latched node is brought
    // forward.
    HastenGrovel(ns);
  } else {
    Fsm() << " Got an MLI message from node " << source << ". I'm in the " << state
          << " state with domainId " << ns.domainId << " and am ignoring it." << endl;
  }
}
