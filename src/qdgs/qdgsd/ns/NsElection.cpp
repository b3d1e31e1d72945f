// The election of the name server: the entry and exit actions of every
// state, the coronation checks and the election's timers.
#include "GsdStart.h"
#include "GsdTrace.h"
#include "MGGroup.h"
#include "MGGroupList.h"
#include "MGNodeInfo.h"
#include "NS.h"
#include "NsLower.h"
#include "NsMsg.h"

namespace {

// Drives the daemon through the states in which it looks for, joins or becomes the name server.
// ChangeState runs Leave for the old state and then Enter for the new one; several entry actions
// call ChangeState again, so changes nest and the daemon may be further on when the outer call
// returns. Waiting is done with NsTimer objects, one kind per purpose, whose pops come back
// through TimerPopped. The two coronation checks are gates that are tried again whenever one of
// their conditions may have become true. All working data lives in the NS object, which the
// message handlers change as well.
constexpr uint32_t kIdChangeState = 0x33010200;
constexpr uint32_t kIdStateChange = 0x33010300;
constexpr uint32_t kIdTimerPopped = 0x33010500;
constexpr uint32_t kIdTryCoronation = 0x33010700;
constexpr uint32_t kIdTryRecoveryCoronation = 0x33010800;

// An unsettled epoch of at least this length earns the "Domain finally" warning when it ends.
constexpr uint32_t kEpochReportSeconds = 300;
constexpr uint32_t kUncertainSeconds = 300;
constexpr uint32_t kInsertingSeconds = 450;
// About eleven and a half days, so a take-over has in practice no time limit, although it uses the
// same timer kind as an insertion.
constexpr uint32_t kTakeOverSeconds = 1000000;
constexpr uint32_t kPendingInsertSeconds = 305;
constexpr uint32_t kInsertAckSeconds = 300;
constexpr uint32_t kProclaimRepeatSeconds = 5;
constexpr int kGrovelQNodes = 2048;

// The delay before the next grovel, by the number already sent.
uint32_t GrovelDelay(uint32_t count) {
  // Grovel reads the count before raising it, so entry 0 is the pause after the first grovel.
  // Undisturbed, grovels that start at second 0 go out at 0, 5, 10, 15, 25, 45 and 85, and then
  // once a minute.
  static constexpr uint32_t kDelays[] = {5, 5, 5, 10, 20, 40};
  return count < 6 ? kDelays[count] : 60;
}

// Both parts must match: a record left from an earlier run of this node has the same number but
// another incarnation and does not count as this daemon.
bool IsMe(const NodeId& id) {
  return id.nodeNumber == gMyNodeId.nodeNumber && id.incarnation == gMyNodeId.incarnation;
}

// Continues a flag name written just before it, giving for example "coronationTimerPopped NOT! ".
const char* Yes(bool b) { return b ? "! " : " NOT! "; }

// The incarnation is what marks an id as unset; FirstRecoveryEntry tests only that, not the node
// number.
void Forget(NodeId& id) {
  id.nodeNumber = 0;
  id.incarnation = NodeIncarnation();
}

// The ids taken off are dropped; the loop ends when removeFirst reports that nothing was left.
void EmptyList(MGNodeIdList& list) {
  NodeId id{0, SequenceNum()};
  while (list.removeFirst(id)) {}
}

// Gives up an insertion into a domain. Used when kInserting is left for kUncertain or
// kPendingInsert, and when the domain dies before this daemon was fully in it.
void InsertAbortAndReinit(NS& ns) {
  ns.protocolInProgress = NS::kNoProtocol;
  ns.outstandingBroadcast = NS::kNoBcast;
  if (gNsLower.mgInsertAbort)
    gNsLower.mgInsertAbort(ns.nsGroup);
  else
    NsLowerMissing("MGInsertAbort");
  if (gNsLower.pbsReinit)
    gNsLower.pbsReinit();
  else
    NsLowerMissing("pbs_reinit");
}

// Called when a name server has just become known: on entering kCertain from kInserting or
// kKowtow, and kBecomeNS from kAscending. The flag is already down when the held requests go out.
void ClearNoNSAndSend(NS& ns) {
  ns.noNS = false;
  ns.SendQueuedRequests();  // also asks the outstanding lookups again
}

// A message of the grovel group to one node; drops the sender's reference.
void SendOnGrovelGroup(NS& ns, NodeNum node, PBContainer* c) {
  // No reference is dropped here. Grovel and Proclaim each call decRef themselves after their last
  // send, which lets Proclaim pass one container to many nodes.
  if (gNsLower.pbsSend)
    gNsLower.pbsSend(ns.grovelGroup, node, c);
  else
    NsLowerMissing("pbs_send");
}

// The first time the daemon is settled: the date line and, for a daemon
// under daemon control, the readiness report.
void FirstCertainty(NS& ns) {
  ns.firstCertaintyTime = currentTime;
  // SettledChange tests this flag, so later settlings take the ordinary epoch line instead.
  ns.firstCertaintyTimeSet = true;
  time_t when = CalendarOf(ns.firstCertaintyTime);  // a date, not the clock's seconds
  gTraceStream << TRACE_LOCATION << TRACE_FYI << "First NS Certain state reached! on "
               << TimeClass::DateString(&when) << ". it took "
               << (ns.firstCertaintyTime - ns.hbConnectTime) << " to reach certainty." << endl;
  ReportReadyIfPending();  // clears the -cc flag: once per process
}

// Called only when the old and new states differ in being settled, so an epoch spans all the
// states between two such changes. For example, 420 seconds of uncertainty that end in a settled
// state give the warning, 299 seconds do not.
void SettledChange(NS& ns, NS::ENsState oldState, NS::ENsState newState) {
  TimeClass epoch = currentTime - ns.epochStartTime;
  bool settled = NS::IsSettled(newState);
  if (settled && epoch.seconds >= kEpochReportSeconds)
    gTraceStream << TRACE_LOCATION << TRACE_WARNING << "Domain finally "
                 << (NS::IsRecovering(oldState) ? "recovered" : "established") << "!  It took "
                 << epoch << endl;
  if (settled && !ns.firstCertaintyTimeSet) {
    FirstCertainty(ns);
  } else {
    time_t started = CalendarOf(ns.epochStartTime);
    gTraceStream << TRACE_LOCATION << TRACE_FYI << "Our epoch of "
                 << (NS::IsSettled(oldState) ? "certainty" : "uncertainty")
                 << " has ended.  It started on " << TimeClass::DateString(&started) << ", "
                 << epoch << " ago." << endl;
  }
  // Restarted only after the old epoch was reported. UncertainPopped also measures its waiting
  // time from here.
  ns.epochStartTime = currentTime;
  // The reminder timer runs only while the daemon is unsettled.
  if (settled)
    ns.CancelTimer(NsTimer::kUncertain);
  else
    ns.SetTimer(NsTimer::kUncertain, kUncertainSeconds);
}

// Starts collecting grovellers. The wait is 20 seconds, or 60 after a single-node event, plus 20
// for each full 64 configured nodes, at most 160: 200 nodes give 20 + 20 * 3 = 80, and 500 nodes
// give 20 + 20 * 7 = 160.
void EnterAscend(NS& ns) {
  ns.coronationTimerPopped = false;
  uint32_t n = ns.theNumberOfConfiguredNodes;
  uint32_t t = (ns.singleNodeEvent ? 60 : 20) + 20 * (n / 64);
  if (t > 160) t = 160;
  delete ns.theGrovelQ;
  ns.theGrovelQ = new PMNodeList(kGrovelQNodes);
  // This node counts as its own first groveller, so with 8 configured nodes the grovels of 7
  // others complete the set.
  ns.theGrovelQ->AddNode(gMyNodeId.nodeNumber);
  // The founder goes through the same insertion list as the nodes that grovel to it.
  if (!ns.nsGroup->insertionList.add(gMyNodeId))
    gTraceStream << TRACE_LOCATION << TRACE_ERROR << "to kAscend: "
                 << "Could not append node " << gMyNodeId << " on the insertion list" << endl;
  // Starts from this daemon's own level; NsAddGroveller may replace it while grovels come in.
  ns.nsCodeLevel = gCodeLevel;
  if (n != 1) {
    gTraceStream << TRACE_LOCATION << TRACE_FYI << n
                 << " configured nodes; setting the coronation timer to " << t << endl;
    ns.SetTimer(NsTimer::kCoronation, t);
  } else {
    gTraceStream << TRACE_LOCATION << TRACE_FYI << n
                 << " configured node; no coronation timer needed" << endl;
    // With no other node to wait for, the flag is raised by hand. TryCoronation can then move on
    // to kAscending inside this entry action, so code added after it could not count on still
    // being in kAscend.
    ns.coronationTimerPopped = true;
    ns.TryCoronation();
  }
}

// The new domain takes this daemon's id as its name, and the nodes gathered in kAscend are still
// on the insertion list when the first protocol starts.
void EnterAscending(NS& ns) {
  ns.domainId = gMyNodeId;
  if (gNsLower.pbsFormDomain)
    gNsLower.pbsFormDomain(ns.nsGroup, &ns.domainId);
  else
    NsLowerMissing("pbs_form_domain");
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "InfoList: " << ns.nsGroup->nodeInfoList
               << "\nInsertionList: " << ns.nsGroup->insertionList
               << "\ngMyNodeId.nodeNum: " << gMyNodeId.nodeNumber << endl;
  ns.protocolInProgress = NS::kNoProtocol;
  ns.outstandingBroadcast = NS::kNoBcast;
  ns.StartNextProtocol();
  // Has to follow StartNextProtocol: a cancel placed before it would miss a timer set during that
  // call.
  ns.CancelTimer(NsTimer::kInserting);  // the first insert has no time-out
}

// Runs once per recovery, guarded by inRecovery, and brings the member list into line with
// thePMNodeList: members on up nodes become kUp, the others are presumed down, and the old name
// server is presumed down in either case. ChooseCP runs on the result.
void FirstRecoveryEntry(NS& ns, NS::ENsState state) {
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "Entering " << state << " for the first time!"
               << endl;
  ns.inRecovery = true;
  ns.noNS = true;
  ns.insertInterrupted = false;
  ns.unDownNodeCount = 0;
  if (!ns.pendingNS.incarnation.isNil()) {
    gTraceStream << TRACE_LOCATION << TRACE_ERROR << "pendingNS = " << ns.pendingNS
                 << " but it should not be set on entry to the kRecoverUncertain state."
                 << "  Resetting and continuing." << endl;
    Forget(ns.pendingNS);
  }
  MGNodeInfoList& list = ns.nsGroup->nodeInfoList;
  // The first record of the list is taken to be the old name server. On an empty list it is null,
  // and the loop below does not run.
  ns.theOldNS = list.initIteration();
  if (ns.theOldNS) {
    ns.theOldNS->nodeId.incarnation = ns.domainId.incarnation;
    gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "theOldNS = " << ns.theOldNS << endl;
  }
  for (MGNodeInfo* m = ns.theOldNS ? list.iterateNext() : nullptr; m; m = list.iterateNext()) {
    // The own record must carry the current incarnation, because EnterRecoverUncertain compares it
    // through IsMe. With a wrong one, a daemon chosen as crown prince would not recognise itself
    // and would go to kKowtow.
    if (m->nodeId.nodeNumber == gMyNodeId.nodeNumber &&
        !(m->nodeId.incarnation == gMyNodeId.incarnation)) {
      gTraceStream << TRACE_LOCATION << TRACE_ERROR
                   << "My incarnation number is incorrect in my MGNodeInfo!"
                   << " gMyNodeId = " << gMyNodeId << " *nodeInfo = " << m
                   << " I will patch and continue." << endl;
      m->nodeId.incarnation = gMyNodeId.incarnation;
    }
    gTraceStream << TRACE_LOCATION << TRACE_DEBUG << m << endl;
    if (ns.thePMNodeList.IsMember(m->nodeId.nodeNumber)) {
      if (m->status != MGNodeInfo::kUp) {
        gTraceStream << TRACE_LOCATION << TRACE_ERROR << m << " not UP! correcting..." << endl;
        m->status = MGNodeInfo::kUp;
      }
    } else {
      ns.PresumeDown(m);
    }
  }
  list.endIteration();
  // The loop began at the second record, so the old name server is dealt with here, whatever
  // thePMNodeList says about its node.
  if (ns.theOldNS && ns.theOldNS->status == MGNodeInfo::kUp) ns.PresumeDown(ns.theOldNS);
  gTraceStream << TRACE_LOCATION << TRACE_FYI << ns.thePMNodeList.NumberOfNodes()
               << " UP nodes:" << ns.thePMNodeList << endl;
  MGGroup::dumpAll();
}

// A state the daemon only passes through: it picks the crown prince and moves on at once, to
// kRecoverAscend if that is this daemon, to kKowtow if it is another one, or back to kUncertain.
// If the state is entered again during the same recovery, only the choice is repeated.
void EnterRecoverUncertain(NS& ns) {
  if (!ns.inRecovery) FirstRecoveryEntry(ns, NS::kRecoverUncertain);
  ns.ChooseCP();
  gTraceStream << TRACE_LOCATION << TRACE_FYI << "theCP = " << ns.theCP
               << ", gMyNodeId = " << gMyNodeId << endl;
  // No crown prince (none could be chosen) is handled as one that was
  // still joining: the daemon starts over.
  if (!ns.theCP || ns.theCP->newNode) {
    gTraceStream << TRACE_LOCATION << TRACE_WEIRD << "Domain died while we were joining it;"
                 << " Reverting to the Uncertain state!" << endl;
    // Cleared so that the next loss of a domain goes through FirstRecoveryEntry again.
    ns.inRecovery = false;
    InsertAbortAndReinit(ns);
    // Takes back the mark that Leave set when kInserting was left for kRecoverUncertain.
    ns.unsure = false;
    ns.ChangeState(NS::kRecoverUncertain, NS::kUncertain);
  } else if (IsMe(ns.theCP->nodeId)) {
    ns.ChangeState(NS::kRecoverUncertain, NS::kRecoverAscend);
  } else {
    ns.ChangeState(NS::kRecoverUncertain, NS::kKowtow);
  }
}

// Another daemon is to take over. If the crown prince is the old name server itself and still kUp,
// it is switched to kUnDown and the count starts at 1 for it.
void EnterKowtow(NS& ns) {
  if (ns.theCP && ns.theCP == ns.theOldNS && ns.theOldNS->status == MGNodeInfo::kUp) {
    ns.theOldNS->status = MGNodeInfo::kUnDown;
    ns.unDownNodeCount = 1;
    ns.NodeIsVelk(ns.nsGroup, ns.theOldNS);
  }
  MGNodeInfoList& list = ns.nsGroup->nodeInfoList;
  // The crown prince alone keeps kUnDown; other members raised to it earlier fall back to presumed
  // down.
  for (MGNodeInfo* m = list.initIteration(); m; m = list.iterateNext())
    if (m != ns.theCP && m->status == MGNodeInfo::kUnDown) ns.PresumeDown(m);
  list.endIteration();
}

// Two things must happen before the take-over starts, in either order: the timer pops and
// Recovered is called. The wait is 15 seconds for each started block of 128 nodes, at most 60: 100
// nodes give 15, 300 give 15 * 3 = 45, and 512 would give 75 and are cut to 60.
void EnterRecoverAscend(NS& ns) {
  ns.pbsHasRecovered = false;
  ns.coronationTimerPopped = false;
  uint32_t n = ns.theNumberOfConfiguredNodes;
  uint32_t t = 15 * (n / 128 + 1);
  if (t > 60) t = 60;
  gTraceStream << TRACE_LOCATION << TRACE_FYI << n
               << " configured nodes; setting the coronation timer to " << t << endl;
  ns.SetTimer(NsTimer::kCoronation, t);
  MGNodeInfoList& list = ns.nsGroup->nodeInfoList;
  // Raises members that were presumed down although their node is up. This can include the old
  // name server, which FirstRecoveryEntry marks down even if its node still answers.
  for (MGNodeInfo* m = list.initIteration(); m; m = list.iterateNext())
    if (ns.thePMNodeList.IsMember(m->nodeId.nodeNumber) && m->status == MGNodeInfo::kPresumedDown)
      ns.UnDown(m);
  list.endIteration();
}

// Runs after nsState has been set to the new state, so a nested ChangeState from here starts from
// a consistent value.
void Enter(NS& ns, NS::ENsState oldState, NS::ENsState newState) {
  switch (newState) {
    case NS::kUncertain:
      Forget(ns.pendingNS);
      // The daemon on node lnn collects the grovels; every other one sends its own there.
      ns.ChangeState(NS::kUncertain, ns.lnn == gMyNodeId.nodeNumber ? NS::kAscend : NS::kGrovel);
      break;
    case NS::kGrovel:
      ns.grovelCount = 0;
      // A delay of 0 leaves the first grovel to the timer instead of sending it from inside the
      // state change.
      ns.SetTimer(NsTimer::kGrovel, 0);
      break;
    case NS::kAscend: EnterAscend(ns); break;
    case NS::kPendingInsert:
      ns.grovelCount = 0;
      ns.SetTimer(NsTimer::kGrovel, 5);
      ns.grovelHastened = false;
      // Leave reads this flag to learn whether the timer set below is still waiting.
      ns.pendingInsertTimerPopped = false;
      ns.SetTimer(NsTimer::kPendingInsert, kPendingInsertSeconds);
      break;
    case NS::kInserting:
      ns.SetTimer(NsTimer::kInserting, kInsertingSeconds);
      ns.insertingTimerPopped = false;
      break;
    case NS::kAscending: EnterAscending(ns); break;
    case NS::kCertain:
      gTraceStream << TRACE_LOCATION << TRACE_FYI << "We have entered the kCertain state!  "
                   << "Our NameServer is: " << ns.domainId << endl;
      if (oldState == NS::kInserting || oldState == NS::kKowtow) ClearNoNSAndSend(ns);
      break;
    case NS::kBecomeNS:
      gTraceStream << TRACE_LOCATION << TRACE_FYI << "We (" << ns.domainId
                   << ") have entered the kBecomeNS state, and become NS!" << endl;
      // Coming from kAscending, the code level gathered from the grovellers is kept. On another
      // way in it starts again from this daemon's own.
      if (oldState == NS::kAscending)
        ClearNoNSAndSend(ns);
      else
        ns.nsCodeLevel = gCodeLevel;
      ns.SetTimer(NsTimer::kProclaim, 0);
      break;
    case NS::kRecoverUncertain: EnterRecoverUncertain(ns); break;
    case NS::kKowtow: EnterKowtow(ns); break;
    // Shares the timer kind with kInserting; InsertingPopped tells the two apart by nsState.
    case NS::kTakeOver: ns.SetTimer(NsTimer::kInserting, kTakeOverSeconds); break;
    case NS::kRecoverAscend: EnterRecoverAscend(ns); break;
    case NS::kRecoverAscending: ns.StartTakeOverPhase1(); break;
  }
}

// Runs while nsState still holds the old state. Its main task is to stop timers and drop lists
// that would otherwise act in a state they were not meant for.
void Leave(NS& ns, NS::ENsState oldState, NS::ENsState newState) {
  switch (oldState) {
    case NS::kUncertain: break;
    case NS::kGrovel: ns.CancelTimer(NsTimer::kGrovel); break;
    case NS::kAscend:
      delete ns.theGrovelQ;
      ns.theGrovelQ = nullptr;
      ns.singleNodeEvent = false;
      // On the way to kAscending the collected nodes must survive, since they are the ones to
      // insert. The timer needs no cancel there, because TryCoronation lets nobody through before
      // it has popped or been cancelled.
      if (newState != NS::kAscending) {
        ns.CancelTimer(NsTimer::kCoronation);
        EmptyList(ns.nsGroup->insertionList);
      }
      break;
    case NS::kPendingInsert:
      ns.CancelTimer(NsTimer::kGrovel);
      // When the timer's own pop causes the change, the cancel is skipped, so the pop does not
      // delete the timer it is running for.
      if (!ns.pendingInsertTimerPopped) ns.CancelTimer(NsTimer::kPendingInsert);
      Forget(ns.pendingNS);
      break;
    case NS::kInserting:
      // The same care for the inserting timer: InsertingPopped raises the flag before it changes
      // to kUncertain.
      if (!(ns.insertingTimerPopped && newState == NS::kUncertain))
        ns.CancelTimer(NsTimer::kInserting);
      if (newState == NS::kUncertain || newState == NS::kPendingInsert) InsertAbortAndReinit(ns);
      // Remembers that the domain was lost in the middle of an insertion.
      if (newState == NS::kRecoverUncertain) ns.unsure = true;
      break;
    case NS::kAscending:
      // Only a completed ascent keeps the pending insertions and deletions; any other exit
      // discards them.
      if (newState != NS::kBecomeNS) {
        EmptyList(ns.nsGroup->insertionList);
        EmptyList(ns.nsGroup->deletionList);
      }
      break;
    case NS::kCertain: break;
    case NS::kBecomeNS:
      // The departure is traced but not prevented; the state change goes on.
      gTraceStream << TRACE_LOCATION << TRACE_ERROR << "ERROR: Don't leave the kBecomeNS state!"
                   << endl;
      break;
    case NS::kRecoverUncertain:
    case NS::kKowtow: break;
    case NS::kTakeOver:
      ns.CancelTimer(NsTimer::kInserting);
      Forget(ns.pendingNS);
      break;
    case NS::kRecoverAscend:
      if (newState != NS::kRecoverAscending) ns.CancelTimer(NsTimer::kCoronation);
      break;
    case NS::kRecoverAscending: break;
  }
}

// A range test, so a state added to the enum must lie between these two, and needs its cases in
// Enter and Leave.
bool ValidState(NS::ENsState s) { return s >= NS::kUncertain && s <= NS::kRecoverAscending; }

// kProclaim: the domain to every up node that is no visible member.
void Proclaim(NS& ns, NsTimer* timer) {
  // Returning without a Reschedule ends the cycle, so a domain about to dissolve stops inviting
  // nodes.
  if (ns.dieDomainDie) return;
  PBContainer* c =
      NsMsg::BuildProclaim(ns.domainId, ns.nsGroup->HWM, static_cast<uint32_t>(ns.DomainSize()));
  TraceStream& ts = gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "Proclaiming to nodes:";
  int sent = 0;
  uint16_t node = 0;
  for (bool more = ns.thePMNodeList.GetFirstNode(node); more;
       more = ns.thePMNodeList.GetNextNode(node)) {
    // A visible member already belongs to the domain. The handlers rely on this: a member that
    // gets a newer proclaim concludes that it was removed.
    if (MGGroupsInNode::locate(0, node, 0)) continue;
    ts << " " << node;
    SendOnGrovelGroup(ns, node, c);
    ++sent;
  }
  ts << endl;
  c->decRef();
  // Repeats every 5 seconds while some up node is outside. Once none is, the timer rests until
  // other code sets it again.
  if (sent > 0) timer->Reschedule(TimeClass(kProclaimRepeatSeconds, 0));
}

void Grovel(NS& ns, NsTimer* timer) {
  // The timer runs in just two states, and leaving either cancels it, so the target is lnn or the
  // latched name server.
  NodeNum target = ns.nsState == NS::kGrovel ? ns.lnn : ns.pendingNS.nodeNumber;
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "Grovelling to node " << target
               << " from nsState " << ns.nsState << endl;
  PBContainer* c = NsMsg::BuildGrovel(gMyNodeId.incarnation);
  SendOnGrovelGroup(ns, target, c);
  c->decRef();
  // Lets HastenGrovel bring the next grovel forward once more.
  ns.grovelHastened = false;
  timer->Reschedule(TimeClass(GrovelDelay(ns.grovelCount), 0));
  ++ns.grovelCount;
}

// Members of nsGroup that did not acknowledge the insert phase 1 in time
// are declared failed and removed; then the domain is proclaimed at once.
static int PendingAckVisible(MGNodeInfo* m) {
  // Picks the records for removeMultiple. One that is neither kUp nor kUnDown is not chosen, even
  // if its acknowledgement is still noted as due.
  return m->pendingAck && (m->status == MGNodeInfo::kUp || m->status == MGNodeInfo::kUnDown);
}

void InsertNotAcked(NS& ns) {
  int32_t pending = ns.nsGroup->pendingAckCount;
  TraceStream& ts = gTraceStream << TRACE_LOCATION << TRACE_WEIRD << "InsertPhase1 not ACKed for "
                                 << kInsertAckSeconds << " seconds.  Declaring these " << pending
                                 << " slackers down!:";
  if (pending > 0) {
    for (MGNodeInfo* m = ns.nsGroup->initIteration(); m; m = ns.nsGroup->iterateNext()) {
      if (!m->pendingAck) continue;
      ts << " " << m;
      ns.NodeFailedDuringTakeOver(m, true);
    }
    ns.nsGroup->endIteration();
    // The records are taken out in one pass after the iteration has been closed. With nobody
    // pending, the whole step is skipped and only the proclaim follows.
    ns.nsGroup->nodeInfoList.removeMultiple(PendingAckVisible);
  }
  ts << endl;
  ns.SetTimer(NsTimer::kProclaim, 0);
}

// One timer kind serves three waits, and the current state tells which one ran out: joining a
// domain, a take-over, or the acknowledgements of an insertion as name server. In other states the
// pop has no effect beyond the trace.
void InsertingPopped(NS& ns) {
  gTraceStream << TRACE_LOCATION << TRACE_WEIRD << "Inserting Timer Popped! in " << ns.nsState
               << endl;
  switch (ns.nsState) {
    case NS::kInserting:
      gTraceStream << TRACE_LOCATION << TRACE_WEIRD << "been in the " << ns.nsState << " for "
                   << kInsertingSeconds << " seconds.  "
                   << "I'm giving up and reverting to the Uncertain state!" << endl;
      ns.protocolInProgress = NS::kNoProtocol;
      ns.outstandingBroadcast = NS::kNoBcast;
      // Must be set before ChangeState, because Leave reads it.
      ns.insertingTimerPopped = true;
      ns.ChangeState(NS::kInserting, NS::kUncertain);
      break;
    case NS::kTakeOver: ns.AbortTakeOver(nullptr); break;
    case NS::kBecomeNS: InsertNotAcked(ns); break;
    default: break;
  }
}

// Reports less often the longer the wait lasts. With the first pop at 300 seconds, the next come
// at 1800, 3600, 5400 and 7200, and then every two hours; only the first is a warning, the later
// ones are errors.
void UncertainPopped(NS& ns, NsTimer* timer) {
  uint32_t d = (currentTime - ns.epochStartTime).seconds;
  if (d < 600) {
    ns.ReportWaiting(TRACE_WARNING);
    timer->Reschedule(TimeClass(1500, 0));
  } else if (d < 7200) {
    ns.ReportWaiting(TRACE_ERROR);
    timer->Reschedule(TimeClass(1800, 0));
  } else {
    ns.ReportWaiting(TRACE_ERROR);
    timer->Reschedule(TimeClass(7200, 0));
  }
}

}  // namespace

// oldState is taken from the caller and not compared with nsState. Since an entry action can
// change state again, callers that need the state afterwards must read nsState, not assume
// newState.
void NS::ChangeState(ENsState oldState, ENsState newState) {
  GsdFunctionRecord record(kIdChangeState);
  StateChange(false, oldState, newState);
  StateChange(true, oldState, newState);
}

void NS::StateChange(bool enter, ENsState oldState, ENsState newState) {
  GsdFunctionRecord record(kIdStateChange);
  if (enter) {
    nsState = newState;
    // Done before the entry action, which may itself change state; the epochs are therefore closed
    // and opened in the order in which the states were entered.
    if (IsSettled(newState) != IsSettled(oldState)) SettledChange(*this, oldState, newState);
  }
  gTraceStream << TRACE_LOCATION << TRACE_FSM << (enter ? "Entering nsState " : "Leaving  nsState ")
               << nsState << endl;
  ENsState concerned = enter ? newState : oldState;
  if (!ValidState(concerned)) {
    gTraceStream << TRACE_LOCATION << TRACE_ERROR << "invalid switch state " << concerned
                 << " chg = " << (enter ? 0 : 1) << " oldState = " << oldState
                 << " newState = " << newState << " " << nsState << endl;
    return;
  }
  if (enter)
    Enter(*this, oldState, newState);
  else
    Leave(*this, oldState, newState);
}

// Moves the existing timer of this kind instead of adding a second one, so a new delay replaces
// the old. A new timer is not stored here; it is found again through Timer(kind).
void NS::SetTimer(NsTimer::ENsTimer kind, uint32_t seconds, uint32_t microseconds) {
  if (NsTimer* t = Timer(kind))
    t->Reschedule(TimeClass(seconds, microseconds));
  else
    new NsTimer(*this, kind, seconds, microseconds);
}

// Deleting null does nothing, so cancelling a timer that is not set is harmless.
void NS::CancelTimer(NsTimer::ENsTimer kind) { delete Timer(kind); }

// Tried after the coronation timer pops and after each grovel collected. If the timer pops with 8
// nodes up and 6 collected, nothing changes; the check runs again with each further grovel, and
// the daemon ascends once the two sets are equal.
void NS::TryCoronation() {
  GsdFunctionRecord record(kIdTryCoronation);
  int32_t grovelled = theGrovelQ ? theGrovelQ->NumberOfNodes() : 0;
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "coronationTimerPopped"
               << Yes(coronationTimerPopped) << thePMNodeList.NumberOfNodes() << " nodes up, "
               << grovelled << " nodes grovelled to us." << endl;
  if (theGrovelQ)
    gTraceStream << TRACE_LOCATION << TRACE_DEBUG2 << "thePMNodeList:" << thePMNodeList
                 << "\ntheGrovelQ:" << *theGrovelQ << endl;
  if (coronationTimerPopped && theGrovelQ && *theGrovelQ == thePMNodeList)
    ChangeState(kAscend, kAscending);
}

// unDownNodeCount is only traced here and is not a condition.
void NS::TryRecoveryCoronation() {
  GsdFunctionRecord record(kIdTryRecoveryCoronation);
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "coronationTimerPopped"
               << Yes(coronationTimerPopped) << "pbsHasRecovered" << Yes(pbsHasRecovered)
               << " unDownNodeCount = " << unDownNodeCount << ", " << thePMNodeList.NumberOfNodes()
               << " nodes up. " << endl;
  if (coronationTimerPopped && pbsHasRecovered) ChangeState(kRecoverAscend, kRecoverAscending);
}

// Counts once per stay in kRecoverAscend; a second call, or one in another state, is only traced.
void NS::Recovered() {
  if (nsState == kRecoverAscend && !pbsHasRecovered) {
    pbsHasRecovered = true;
    TryRecoveryCoronation();
    return;
  }
  gTraceStream << TRACE_LOCATION << TRACE_ERROR
               << "Unexpected Recovered call.  nsState = " << nsState << " pbsHasRecovered"
               << (pbsHasRecovered ? "" : "...NOT!") << endl;
}

void NS::TimerPopped(NsTimer* timer) {
  GsdFunctionRecord record(kIdTimerPopped);
  gTraceStream << TRACE_LOCATION << TRACE_FYI << "NsTimer popped: ";
  timer->print(gTraceStream);
  gTraceStream << " nsState = " << nsState << endl;
  switch (timer->kind()) {
    case NsTimer::kGrovel: Grovel(*this, timer); break;
    case NsTimer::kProclaim: Proclaim(*this, timer); break;
    case NsTimer::kCoronation:
      gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "Coronation Timer Popped!" << endl;
      // Raised before the check, which reads it. The timer kind is shared, so the state decides
      // which of the two checks applies.
      coronationTimerPopped = true;
      if (nsState == kAscend)
        TryCoronation();
      else
        TryRecoveryCoronation();
      break;
    case NsTimer::kInserting: InsertingPopped(*this); break;
    case NsTimer::kDie:
      gTraceStream << TRACE_LOCATION << TRACE_WEIRD << nsState
                   << " Die timer popped - we're outta here!" << endl;
      // The exit code tells the roles apart: 11 for the name server of the dissolved domain, 12
      // for a daemon in another state.
      if (nsState == kBecomeNS) {
        gTraceStream << TRACE_LOCATION << TRACE_ERROR
                     << "A better domain has been discovered.  I attempted to dissolve ours, and "
                        "am exiting to join it!"
                     << endl;
        gNsLower.exitProcess(11);
      } else {
        gTraceStream << TRACE_LOCATION << TRACE_ERROR
                     << "My NS discovered a better domain and dissolved ours. I am exiting to "
                        "join it!"
                     << endl;
        gNsLower.exitProcess(12);
      }
      break;
    case NsTimer::kUncertain: UncertainPopped(*this, timer); break;
    case NsTimer::kPendingInsert:
      gTraceStream << TRACE_LOCATION << TRACE_WEIRD << "PendingInsert Timer Popped!  in " << nsState
                   << endl;
      // Set before ChangeState so that Leave does not cancel the timer whose pop is being handled.
      pendingInsertTimerPopped = true;
      ChangeState(kPendingInsert, kUncertain);
      break;
    default:
      gTraceStream << TRACE_LOCATION << TRACE_ERROR << "invalid type " << timer->kind() << endl;
      break;
  }
}
