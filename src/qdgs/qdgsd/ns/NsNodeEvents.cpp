// Node events: topology services' joins, deaths and new node groups in
// every election state; the broadcast service's verdicts on members of the
// name server's meta-group (alive again, or a potato to drop); the member
// statuses of a recovery (presumed down, undown) and the choice of the
// crown prince; the end of a failed take-over; and the text that says what
// an unsettled daemon waits for.
#include "GsdTrace.h"
#include "MGGroup.h"
#include "MGGroupList.h"
#include "MGNodeInfo.h"
#include "NS.h"
#include "NsLower.h"

namespace {

constexpr uint32_t kIdPMEvent = 0x33010600;
constexpr uint32_t kIdPresumeDown = 0x33015000;
constexpr uint32_t kIdUnDown = 0x33015100;
constexpr uint32_t kIdChooseCP = 0x33015200;
constexpr uint32_t kIdNodeIsVelk = 0x33015300;
constexpr uint32_t kIdNodeIsaPotatoe = 0x33015400;
constexpr uint32_t kIdAbortTakeOver = 0x33015500;
constexpr uint32_t kIdReportWaiting = 0x33015600;

// The record of a node in nsGroup, whatever its status; null when none.
MGNodeInfo* Record(NodeNum node) { return MGGroupsInNode::locate(0, node, 1); }

// Calls f for every node of the list, in ascending order.
template <typename F>
void ForEachNode(const PMNodeList& nodes, F f) {
  // The iteration calls are made on a private copy, so the caller's const list is left as it was.
  PMNodeList copy(nodes);
  uint16_t node = 0;
  for (bool more = copy.GetFirstNode(node); more; more = copy.GetNextNode(node)) f(node);
}

// Nodes of a but not of b.
PMNodeList Minus(const PMNodeList& a, const PMNodeList& b) {
  PMNodeList d(a);
  d -= b;
  return d;
}

// Withdraws the broadcast that is out on nsGroup. Both callers follow it with SendAbort, which
// makes kAbortBcast the outstanding broadcast, so the next Acked or Nacked is handled as the
// abort's.
void CancelNsBroadcast(NS& ns) {
  if (gNsLower.pbsCancelBroadcast)
    gNsLower.pbsCancelBroadcast(ns.nsGroup);
  else
    NsLowerMissing("pbs_cancel_broadcast");
}

// The first member before theCP (in list order) that the event brought
// back and that is presumed down: a better crown prince.  Null when none.
MGNodeInfo* BetterCP(NS& ns, const PMNodeList& joined) {
  PMNodeList up(joined);
  MGNodeInfo* better = nullptr;
  MGNodeInfoList& list = ns.nsGroup->nodeInfoList;
  // List order is rank: the walk stops at theCP because a member behind it cannot be better. With
  // theCP null the whole list is searched.
  for (MGNodeInfo* m = list.initIteration(); m && m != ns.theCP; m = list.iterateNext()) {
    if (m->status == MGNodeInfo::kPresumedDown && up.IsMember(m->nodeId.nodeNumber)) {
      better = m;
      break;
    }
  }
  // Reached after a hit as well, which is why the loop breaks instead of returning.
  list.endIteration();
  return better;
}

// A member that failed while this daemon forms or leads the domain: one
// with a record leaves the domain, one without only the insertion list.
void DiedWhileLeading(NS& ns, const PMNodeList& died) {
  ForEachNode(died, [&](NodeNum node) {
    if (MGNodeInfo* rec = Record(node))
      ns.NodeFailedDuringTakeOver(rec, false);
    else
      ns.nsGroup->insertionList.remove(node);
  });
}

// Handles an event while this daemon collects grovels before its coronation. A join either reopens
// the election or stretches the wait once; a death may remove the last node waited for.
void AscendEvent(NS& ns, const PMNodeList& nodes, EPMEvent kind, NodeNum oldLnn) {
  if (kind == kPMNodesJoined) {
    // PMEvent has already recomputed lnn, so a difference means the newcomer changed which node is
    // lowest and the election is decided afresh.
    if (ns.lnn != oldLnn) return ns.ChangeState(NS::kAscend, NS::kUncertain);
    if (!ns.singleNodeEvent) return;
    // The wait grows by 20 seconds for each full 64 configured nodes, by integer division: 63
    // nodes give 20, 100 give 40, and 448 or more stay at the cap of 160.
    uint32_t n = ns.theNumberOfConfiguredNodes;
    uint32_t t = 20 + 20 * (n / 64);
    if (t > 160) t = 160;
    gTraceStream << TRACE_LOCATION << TRACE_FYI << n
                 << " configured nodes; resetting the coronation timer to " << t << endl;
    if (NsTimer* c = ns.Timer(NsTimer::kCoronation)) c->Reschedule(TimeClass(t, 0));
    // Cleared even when no coronation timer was pending, so further joins do not push the
    // coronation back again.
    ns.singleNodeEvent = false;
    return;
  }
  // A dead node must neither count as having grovelled nor be inserted, so it leaves both lists
  // before the coronation is tried.
  ForEachNode(nodes, [&](NodeNum node) {
    if (ns.theGrovelQ) ns.theGrovelQ->RemoveNode(node);
    ns.nsGroup->insertionList.remove(node);
  });
  ns.TryCoronation();
}

void AscendingEvent(NS& ns, const PMNodeList& nodes, EPMEvent kind) {
  if (kind == kPMNodesJoined) {
    // Only an insert phase 1 still in flight is given up for another lowest node; once the commit
    // is out, the join changes nothing here. The state does not change yet: the end of the abort
    // moves the daemon to kPendingInsert or kUncertain.
    if (ns.lnn != gMyNodeId.nodeNumber && ns.outstandingBroadcast == NS::kInsertPhase1Bcast) {
      CancelNsBroadcast(ns);
      ns.CancelTimer(NsTimer::kInserting);
      ns.SendAbort(NS::kInsertPhase1Bcast);
    }
    return;
  }
  DiedWhileLeading(ns, nodes);
  PMNodeList died(nodes);
  // The latch has to go with the proclaimer. Otherwise the end of an insert abort would send this
  // daemon to kPendingInsert, to wait for a node that is down.
  if (ns.gotProclaimWhileAscending && died.IsMember(ns.pendingNS.nodeNumber)) {
    ns.gotProclaimWhileAscending = false;
    gTraceStream << TRACE_LOCATION << TRACE_WEIRD << "We had gotten a Proclaim while we were "
                 << "Ascending, "
                 << "but the proclaimer " << ns.pendingNS << " has failed.  Unlatching." << endl;
  }
}

void BecomeNSEvent(NS& ns, const PMNodeList& nodes, EPMEvent kind) {
  if (kind == kPMNodesDied) {
    DiedWhileLeading(ns, nodes);
    // Does nothing while a protocol is running; the end of that protocol calls it again, so work
    // left by this death is picked up then.
    ns.StartNextProtocol();
    return;
  }
  // Proclaim to the newcomers at once.
  if (!ns.Timer(NsTimer::kProclaim) && !ns.dieDomainDie) ns.SetTimer(NsTimer::kProclaim, 0);
}

// Handles an event while this daemon defers to theCP. A better crown prince that returns replaces
// the current one; the loss of the crown prince sends the daemon back to choose again.
void KowtowEvent(NS& ns, const PMNodeList& nodes, EPMEvent kind) {
  if (kind == kPMNodesJoined) {
    MGNodeInfo* better = BetterCP(ns, nodes);
    if (!better) return;
    // Must come before theCP is overwritten. It takes the old crown prince out of unDownNodeCount,
    // and the UnDown below counts the new one, so the total stays the same.
    if (ns.theCP && ns.theCP->status == MGNodeInfo::kUnDown) ns.PresumeDown(ns.theCP);
    ns.theCP = better;
    ns.UnDown(ns.theCP);
    return;
  }
  bool cpFailed = false;
  ForEachNode(nodes, [&](NodeNum node) {
    MGNodeInfo* rec = Record(node);
    if (!rec) return;
    switch (rec->status) {
      // A kUnDown member is taken for the crown prince without comparing it with theCP. A crown
      // prince that was up all along is caught by the comparison in the kUp case.
      case MGNodeInfo::kUnDown: cpFailed = true; break;
      case MGNodeInfo::kUp:
        if (rec == ns.theCP)
          cpFailed = true;
        else
          ns.PresumeDown(rec);
        break;
      case MGNodeInfo::kPotatoe: break;
      case MGNodeInfo::kPresumedDown:
        gTraceStream << TRACE_LOCATION << TRACE_WEIRD << "down in " << ns.nsState
                     << " kPresumedDown node " << rec->nodeId << " failed!" << endl;
        break;
    }
  });
  // The crown prince is handled after the loop, so that the other dead members are already
  // presumed down when the state changes. ChooseCP cannot pick the failed node again, since
  // PMEvent has removed it from thePMNodeList.
  if (!cpFailed) return;
  if (ns.theCP) ns.PresumeDown(ns.theCP);
  ns.ChangeState(NS::kKowtow, NS::kRecoverUncertain);
}

void TakeOverEvent(NS& ns, const PMNodeList& nodes, EPMEvent kind) {
  if (kind != kPMNodesDied) return;
  bool cpFailed = false;
  ForEachNode(nodes, [&](NodeNum node) {
    MGNodeInfo* rec = Record(node);
    // This return skips one node, not the rest of the list. Members that are not kUp need no new
    // status here.
    if (!rec || rec->status != MGNodeInfo::kUp) return;
    if (rec == ns.theCP)
      cpFailed = true;
    else
      ns.PresumeDown(rec);
  });
  if (!cpFailed) return;
  gTraceStream << TRACE_LOCATION << TRACE_FYI << "NS CP " << ns.pendingNS << " failed!  We are in "
               << ns.nsState << ", and we are reverting to " << NS::kRecoverUncertain << endl;
  // AbortTakeOver presumes theCP down itself, which is why the loop only notes its failure.
  ns.AbortTakeOver(ns.theCP);
}

// Died in the late recovery states: the members of the given statuses are
// presumed down.
void PresumeDied(NS& ns, const PMNodeList& nodes, bool unDownToo) {
  ForEachNode(nodes, [&](NodeNum node) {
    MGNodeInfo* rec = Record(node);
    if (!rec) return;
    // With unDownToo false a kUnDown member keeps its status and its place in unDownNodeCount.
    // Potatoes and members already presumed down are left alone in both cases.
    if (rec->status == MGNodeInfo::kUp || (unDownToo && rec->status == MGNodeInfo::kUnDown))
      ns.PresumeDown(rec);
  });
}

void RecoverAscendEvent(NS& ns, const PMNodeList& nodes, EPMEvent kind) {
  if (kind == kPMNodesDied) return PresumeDied(ns, nodes, true);
  if (MGNodeInfo* better = BetterCP(ns, nodes)) {
    ns.theCP = better;
    // Done before the state change because UnDown tests for kRecoverAscend: in that state it also
    // withdraws an earlier pbsHasRecovered.
    ns.UnDown(ns.theCP);
    ns.ChangeState(NS::kRecoverAscend, NS::kKowtow);
    return;
  }
  // No newcomer ranks ahead of theCP, so this daemon goes on with its own recovery, and the
  // returned members rejoin it as kUnDown.
  ForEachNode(nodes, [&](NodeNum node) {
    MGNodeInfo* rec = Record(node);
    if (rec && rec->status == MGNodeInfo::kPresumedDown) ns.UnDown(rec);
  });
}

void RecoverAscendingEvent(NS& ns, const PMNodeList& nodes, EPMEvent kind) {
  if (kind == kPMNodesDied) return PresumeDied(ns, nodes, false);
  // A take-over already being aborted needs no second abort; its end leads to kRecoverUncertain.
  if (ns.outstandingBroadcast == NS::kAbortBcast) return;
  MGNodeInfo* better = BetterCP(ns, nodes);
  if (!better) return;
  // The new crown prince stays kPresumedDown for now; ChooseCP accepts that status and calls
  // UnDown when it picks such a member.
  ns.theCP = better;
  gTraceStream << TRACE_LOCATION << TRACE_FYI
               << "Cancelling take-over. exitRecoverAscendingForABetterCP."
               << " the better CP is " << ns.theCP << endl;
  CancelNsBroadcast(ns);
  // SendAbort leaves protocolInProgress alone. That is how AbortAcked later tells a take-over's
  // abort from an insert's.
  ns.SendAbort(NS::kTakeOverPhase1Bcast);
}

// A member leaves kUnDown for another status: the count follows.
void LeaveUnDown(NS& ns, MGNodeInfo* member) {
  // Must run before the new status is stored. The test also keeps a member that is presumed down
  // twice from being subtracted twice.
  if (member->status == MGNodeInfo::kUnDown) --ns.unDownNodeCount;
}

// " <member>" for each visible member of nsGroup whose mark is set.
void WriteMarked(TraceStream& ts, NS& ns, bool recover) {
  for (MGNodeInfo* m = ns.nsGroup->initIteration(); m; m = ns.nsGroup->iterateNext())
    if (recover ? m->pendingRecover : m->pendingAck) ts << " " << m;
  ns.nsGroup->endIteration();
}

}  // namespace

// Takes one topology event. The node list and lnn are brought up to date first, and only then does
// the current state's handler run, so handlers see the new membership and compare against oldLnn
// where the change itself matters. The result is 0 on every path.
int NS::PMEvent(const PMNodeList& nodes, EPMEvent kind) {
  GsdFunctionRecord record(kIdPMEvent);
  NodeNum oldLnn = lnn;
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG3 << "thePMNodeList before:" << thePMNodeList
               << endl;
  const char* what = kind == kPMNodesJoined ? "UP:" : kind == kPMNodesDied ? "DOWN:" : "NewGroup:";
  gTraceStream << TRACE_LOCATION << TRACE_FYI << what << nodes << endl;
  if (kind == kPMNewNodeGroup) {
    if (nodes == thePMNodeList) return 0;
    gTraceStream << TRACE_LOCATION << TRACE_ERROR << "thePMNodeList is out-of-sync with HB."
                 << "  We will now take action to get back in sync." << endl;
    // Both differences are taken before either is applied, because the nested calls modify
    // thePMNodeList. With a list of {1,2,3} and a reported group of {2,3,5}, node 5 is handled as
    // a join and then node 1 as a death. The nested calls use the plain kinds, so the recursion is
    // one level deep.
    PMNodeList added = Minus(nodes, thePMNodeList);
    PMNodeList removed = Minus(thePMNodeList, nodes);
    if (added.NumberOfNodes() > 0) {
      gTraceStream << TRACE_LOCATION << TRACE_ERROR << "Adding these nodes: " << added << endl;
      PMEvent(added, kPMNodesJoined);
    }
    if (removed.NumberOfNodes() > 0) {
      gTraceStream << TRACE_LOCATION << TRACE_ERROR << "Deleting these nodes: " << removed << endl;
      PMEvent(removed, kPMNodesDied);
    }
    return 0;
  }
  if (kind == kPMNodesJoined)
    thePMNodeList |= nodes;
  else
    thePMNodeList -= nodes;
  lnn = LowestUpNode();
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG3 << "thePMNodeList after :" << thePMNodeList
               << endl;
  bool died = kind == kPMNodesDied;
  switch (nsState) {
    case kUncertain:
      // Remembered for kAscend, where the next join that leaves lnn unchanged then resets the
      // coronation timer. A larger event does not clear it here.
      if (nodes.NumberOfNodes() == 1) singleNodeEvent = true;
      StateChange(true, kUncertain, kUncertain);
      break;
    case kGrovel:
      if (lnn != oldLnn) ChangeState(kGrovel, kUncertain);
      break;
    case kPendingInsert:
      // Membership is tested against the updated list, not the event's nodes. Losing the
      // proclaimer before insertion only reopens the election, whereas in kInserting the loss of
      // the domain's name server starts a recovery.
      if (died && !thePMNodeList.IsMember(pendingNS.nodeNumber))
        ChangeState(kPendingInsert, kUncertain);
      break;
    case kInserting:
      if (died && !thePMNodeList.IsMember(domainId.nodeNumber))
        ChangeState(kInserting, kRecoverUncertain);
      break;
    case kAscend: AscendEvent(*this, nodes, kind, oldLnn); break;
    case kAscending: AscendingEvent(*this, nodes, kind); break;
    case kCertain:
      if (died && !thePMNodeList.IsMember(domainId.nodeNumber)) {
        gTraceStream << TRACE_LOCATION << TRACE_FYI << "NS died!! Initiating NS Recovery." << endl;
        ChangeState(kCertain, kRecoverUncertain);
      }
      break;
    case kBecomeNS: BecomeNSEvent(*this, nodes, kind); break;
    case kKowtow: KowtowEvent(*this, nodes, kind); break;
    case kTakeOver: TakeOverEvent(*this, nodes, kind); break;
    case kRecoverAscend: RecoverAscendEvent(*this, nodes, kind); break;
    case kRecoverAscending: RecoverAscendingEvent(*this, nodes, kind); break;
    // Other states need only the updated list and lnn.
    default: break;
  }
  return 0;
}

void NS::PresumeDown(MGNodeInfo* member) {
  GsdFunctionRecord record(kIdPresumeDown);
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG << member
               << " unDownNodeCount = " << unDownNodeCount << endl;
  if (gNsLower.pbsNodeDown)
    gNsLower.pbsNodeDown(nsGroup, member);
  else
    NsLowerMissing("pbs_node_down");
  // The count is adjusted while the old status is still readable; pbs_node_down above is also
  // called with the old status in place.
  LeaveUnDown(*this, member);
  member->status = MGNodeInfo::kPresumedDown;
}

// Marks a returned member kUnDown and counts it. The old status is not checked and each call adds
// one, so a member must not already be kUnDown; the callers here pass kPresumedDown members.
void NS::UnDown(MGNodeInfo* member) {
  GsdFunctionRecord record(kIdUnDown);
  member->status = MGNodeInfo::kUnDown;
  ++unDownNodeCount;
  if (nsState == kRecoverAscend && pbsHasRecovered) {
    gTraceStream << TRACE_LOCATION << TRACE_WEIRD << "node " << member->nodeId
                 << " went unDown after pbsHasRecovered!"
                 << " unDownNodeCount = " << unDownNodeCount
                 << ".  We're waiting for another NS::Recovered callback!" << endl;
    // The earlier recovery result did not include this member, so it no longer counts and a
    // further Recovered callback is needed.
    pbsHasRecovered = false;
  } else {
    gTraceStream << TRACE_LOCATION << TRACE_WEIRD << "node " << member->nodeId << " went unDown!"
                 << " unDownNodeCount = " << unDownNodeCount << " nsState = " << nsState << endl;
  }
  if (gNsLower.pbsNodeUndown)
    gNsLower.pbsNodeUndown(nsGroup, member);
  else
    NsLowerMissing("pbs_node_undown");
}

// Picks the first member in list order that is kUp or kPresumedDown and is also in thePMNodeList.
// If the list holds 4 (kUp but not in thePMNodeList), 7 (presumed down, present) and 9 (kUp), then
// 7 is chosen, becomes kUnDown and raises unDownNodeCount by one. Potatoes are passed over.
void NS::ChooseCP() {
  GsdFunctionRecord record(kIdChooseCP);
  theCP = nullptr;
  MGNodeInfoList& list = nsGroup->nodeInfoList;
  for (MGNodeInfo* m = list.initIteration(); m; m = list.iterateNext()) {
    bool candidate = m->status == MGNodeInfo::kUp || m->status == MGNodeInfo::kPresumedDown;
    if (candidate && thePMNodeList.IsMember(m->nodeId.nodeNumber)) {
      theCP = m;
      break;
    }
  }
  list.endIteration();
  // None qualifies: the recovery's entry starts the daemon over.
  if (theCP && theCP->status == MGNodeInfo::kPresumedDown) UnDown(theCP);
}

// The broadcast service found the member alive. The count is lowered without a look at the old
// status, so the member is expected to be kUnDown when this is called.
void NS::NodeIsVelk(MGGroup*, MGNodeInfo* member) {
  GsdFunctionRecord record(kIdNodeIsVelk);
  gTraceStream << TRACE_LOCATION << TRACE_FYI << member << ", " << nsState << endl;
  switch (nsState) {
    case kKowtow: {
      member->status = MGNodeInfo::kUp;
      --unDownNodeCount;
      // Another member's return only updates its status. The old name server's return makes the
      // whole recovery pointless, so every member is set back to kUp and the recovery ends.
      if (member != theOldNS) break;
      // The name server had not failed after all.
      MGNodeInfoList& list = nsGroup->nodeInfoList;
      for (MGNodeInfo* m = list.initIteration(); m; m = list.iterateNext())
        m->status = MGNodeInfo::kUp;
      list.endIteration();
      if (gNsLower.pbsRecovered)
        gNsLower.pbsRecovered(nsGroup);
      else
        NsLowerMissing("pbs_recovered");
      inRecovery = false;
      // unsure selects the state to resume: kInserting when set, kCertain otherwise. It is cleared
      // before the state change.
      if (unsure) {
        unsure = false;
        ChangeState(kKowtow, kInserting);
      } else {
        ChangeState(kKowtow, kCertain);
      }
      break;
    }
    case kRecoverAscend:
      member->status = MGNodeInfo::kUp;
      --unDownNodeCount;
      break;
    default:
      gTraceStream << TRACE_LOCATION << TRACE_ERROR << nsState
                   << " Bad NS State for NodeIsVelk call!" << endl;
      break;
  }
}

// The broadcast service gave up on the member. During a recovery the record stays, marked kPotatoe
// so that ChooseCP skips it; a daemon forming or leading the domain removes the member at once.
void NS::NodeIsaPotatoe(MGGroup*, MGNodeInfo* member) {
  GsdFunctionRecord record(kIdNodeIsaPotatoe);
  gTraceStream << TRACE_LOCATION << TRACE_FYI << member << ", " << nsState << endl;
  switch (nsState) {
    case kKowtow:
    case kRecoverAscend:
    case kRecoverAscending:
    case kTakeOver:
      LeaveUnDown(*this, member);
      member->status = MGNodeInfo::kPotatoe;
      // Losing an ordinary member does not disturb the recovery. Losing the crown prince ends
      // kKowtow and kTakeOver, while in the two ascending states only the status changes.
      if (member != theCP) break;
      if (nsState == kKowtow) {
        ChangeState(kKowtow, kRecoverUncertain);
      } else if (nsState == kTakeOver) {
        gTraceStream << TRACE_LOCATION << TRACE_FYI << "NS CP " << pendingNS
                     << " is a Potatoe!  We are in " << nsState << ", and we are reverting to "
                     << kRecoverUncertain << endl;
        // Null keeps AbortTakeOver from presuming the member down, which would overwrite kPotatoe
        // and make it a candidate for crown prince again.
        AbortTakeOver(nullptr);
      }
      break;
    case kBecomeNS:
    case kAscending: {
      // Only an established name server goes on to the next protocol; in kAscending the member is
      // just removed. The member pointer must not be used after the removal below.
      bool leader = nsState == kBecomeNS;
      gTraceStream << TRACE_LOCATION << TRACE_FYI << "Potatoe Alert!  Frying " << member << endl;
      member->status = MGNodeInfo::kPotatoe;
      NodeFailedDuringTakeOver(member, false);  // the record goes
      if (leader) StartNextProtocol();
      break;
    }
    default:
      gTraceStream << TRACE_LOCATION << TRACE_ERROR << nsState
                   << " Bad NS State for NodeIsaPotatoe call!" << endl;
      break;
  }
}

// Gives up a take-over that this daemon had accepted from pendingNS. It is for kTakeOver only,
// since the state change names that as the state being left. A non-null member is presumed down;
// null leaves the statuses alone.
void NS::AbortTakeOver(MGNodeInfo* member) {
  GsdFunctionRecord record(kIdAbortTakeOver);
  gTraceStream << TRACE_LOCATION << TRACE_FYI << "Aborting TakeOver attempt from " << pendingNS
               << " in " << nsState << endl;
  // The take-over phase 1 that this daemon accepted leaves the stream.
  if (gNsLower.pbsUnget)
    gNsLower.pbsUnget(nsGroup);
  else
    NsLowerMissing("pbs_unget");
  if (member) PresumeDown(member);
  protocolInProgress = kNoProtocol;
  // The domain is named after its name server, so the id goes back to the old one before the
  // recovery starts over.
  if (theOldNS && theOldNS->nodeId != domainId) {
    gTraceStream << TRACE_LOCATION << TRACE_WEIRD
                 << "*theOldNS != domainId. setting domainId = *theOldNS;. "
                 << " domainId was " << domainId << " *theOldNS was " << theOldNS << endl;
    domainId = theOldNS->nodeId;
  }
  ChangeState(kTakeOver, kRecoverUncertain);
}

// Writes at most one line, at the caller's trace level, with the time since epochStartTime. The
// line is started inside each case, so states with nothing to wait for write nothing.
void NS::ReportWaiting(int level) {
  GsdFunctionRecord record(kIdReportWaiting);
  TimeClass t = currentTime - epochStartTime;
  auto line = [&]() -> TraceStream& {
    return gTraceStream << TRACE_LOCATION << static_cast<TraceLevel>(level);
  };
  switch (nsState) {
    case kGrovel:
      line() << "Domain not established for " << t
             << ".  Currently waiting for (check tovik & govik on) node " << lnn << endl;
      break;
    case kPendingInsert:
      line() << "Domain not established for " << t
             << ".  Waiting for (check tovik & govik on) node " << pendingNS << endl;
      break;
    case kInserting:
      line() << "Domain not established for " << t
             << ".  Waiting for (check tovik & govik on) node " << domainId << " to finish" << endl;
      break;
    case kAscend: {
      // The nodes still awaited are those that are up but have not grovelled: with {1,2,3,5} up
      // and {1,3} in theGrovelQ, the line names 2 and 5.
      PMNodeList waiting(thePMNodeList);
      if (theGrovelQ) waiting -= *theGrovelQ;
      line() << "Domain not established for " << t
             << ".  Waiting to hear from (check tovik & govik on) these " << waiting.NumberOfNodes()
             << " nodes:" << waiting << endl;
      break;
    }
    case kAscending: {
      TraceStream& ts = line() << "Domain not established for " << t
                               << ".  Waiting to hear from (check tovik & govik on) these "
                               << nsGroup->pendingAckCount << " nodes to finish:";
      // The number in the line comes from the group's counter, while the names come from the
      // members' own pendingAck marks.
      WriteMarked(ts, *this, false);
      ts << endl;
      break;
    }
    case kKowtow:
      line() << "Domain not recovered for " << t << ".  Waiting for (check tovik & govik on) node "
             << theCP << endl;
      break;
    case kTakeOver:
      line() << "Domain not recovered for " << t << " waiting for (check tovik & govik on) node "
             << pendingNS << " to finish" << endl;
      break;
    case kRecoverAscend: {
      TraceStream& ts = line() << "Domain not recovered for " << t
                               << ".  Waiting to hear from (check tovik & govik on) these "
                               << nsGroup->pendingRecoverCount << " nodes:";
      WriteMarked(ts, *this, true);
      ts << endl;
      break;
    }
    case kRecoverAscending: {
      // The same acknowledgement marks serve the take-over phase 1 and its abort, so the
      // outstanding broadcast decides which word ends the text.
      TraceStream& ts =
          line() << "Domain not recovered for " << t
                 << ".  Waiting to hear from (check tovik & govik on) these "
                 << nsGroup->pendingAckCount << " nodes to "
                 << (outstandingBroadcast == kTakeOverPhase1Bcast ? "finish:" : "abort:");
      WriteMarked(ts, *this, false);
      ts << endl;
      break;
    }
    default: break;  // settled, or deciding: nothing to wait for
  }
}
