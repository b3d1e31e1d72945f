// The host-membership group.
#include "SGroupHostMbr.h"

#include <string>

#include "MGGroup.h"
#include "MGNodeInfo.h"
#include "MGProtocols.h"
#include "SGroupAttributes.h"
#include "SGroupName.h"
#include "SJoinProtocol.h"
#include "SNodeTable.h"
#include "SProtocolMgr.h"
#include "SProvider.h"
#include "SReflectionProtocol.h"
#include "SVProtocol.h"
#include "TraceStream.h"

namespace {

const char* TrueFalse(int b) { return b ? "True" : "False"; }

// The class attributes: batch both, one phase for membership and
// reflection, approve by default, dissolve on merge, no time limits.
SGroupAttributes* NewHostMbrAttributes() {
  // The field starts zero-filled because std::string::copy writes no terminator; the zeros left
  // over mark the end of the name.
  char field[32] = {};
  std::string(SGroupHostMbr::kGroupName).copy(field, sizeof field);
  // The null source group name leaves hasSourceGroup FALSE. The closing 1, 0, 0 are version, size
  // and client version, of which operator== looks only at the client version.
  return new SGroupAttributes(3, 1, 1, 1, 0, 0, 0, field, nullptr, 1, 0, 0);
}

}  // namespace

// What the base constructor copies: the class attributes and name.
struct SGroupHostMbr::BaseArgs {
  // The base constructor takes pointers, so both objects must exist before it runs. The temporary
  // made by the default constructor lives until the delegated constructor has finished, and its
  // destructor then deletes attrs. Copying is ruled out because two owners would delete attrs
  // twice.
  BaseArgs() : attrs(NewHostMbrAttributes()), name(SGroupHostMbr::kGroupName) {}
  ~BaseArgs() { delete attrs; }
  BaseArgs(const BaseArgs&) = delete;
  BaseArgs& operator=(const BaseArgs&) = delete;
  SGroupAttributes* attrs;
  SGroupName name;
};

// ---- Construction ---------------------------------------------------------------

SGroupHostMbr::SGroupHostMbr() : SGroupHostMbr(BaseArgs()) {}

SGroupHostMbr::SGroupHostMbr(BaseArgs&& args) : SGroup(args.attrs, &args.name, TRUE) {
  FunctionTrace trace(TRACE_BLOCK, "SGroupHostMbr::SGroupHostMbr");
  if (exists_) {
    gTraceStream << TRACE_LOCATION << TRACE_FYI
                 << "HostMembership SGroup already exists!  Cannot create another!" << endl;
    WriteData(gTraceStream, TRACE_FYI);
  } else {
    exists_ = TRUE;
  }
  // A plain assignment, not SetFlag: it replaces whatever flags the base constructor left.
  state = kNotInserted;
  // Has to be done here and not in the base constructor, where the virtual call would not yet
  // reach this class's override.
  protocolMgr = CreateProtocolMgr();
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "Constructed the HostMembership SGroup!" << endl;
}

SGroupHostMbr::~SGroupHostMbr() {
  FunctionTrace trace(TRACE_BLOCK, "SGroupHostMbr::~SGroupHostMbr");
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG3 << "Destructing the HostMembership SGroup!"
               << endl;
}

SProtocolMgr* SGroupHostMbr::CreateProtocolMgr() {
  FunctionTrace trace(TRACE_BLOCK, "SGroupHostMbr::CreateProtocolMgr");
  return new SProtocolMgrHostMbr(this);  // queues of 128 entries
}

// Adds the class name for the shared helper. The overrides at the end of the file that return a
// value follow it with FALSE, 0 or null, so a caller gets an answer that claims no success.
void SGroupHostMbr::NeverCalled(const char* operation) {
  NeverCalledIn("SGroupHostMbr", operation);
}

// Makes the provider that stands for one node. pending is FALSE for nodes found up at our own
// insertion and TRUE for a node that has yet to enter through a join protocol.
SProvider* SGroupHostMbr::NewNodeProvider(NodeNum node, Boolean pending) {
  auto* member = new SProvider(node, 0, 0, this, pending, FALSE, 2, 2);
  member->SetAmHmProvider();
  return member;
}

// ---- Insertion ------------------------------------------------------------------------

Boolean SGroupHostMbr::SubscribeToTheGroup(SVProtocol* subscription) {
  FunctionTrace trace(TRACE_BLOCK, "SGroupHostMbr::SubscribeToTheGroup");
  // FALSE means the caller has nothing to run: either there is no subscription or
  // KeepSubscriptionUntilReady has kept it. TRUE leaves it with the caller.
  if (!subscription || KeepSubscriptionUntilReady(subscription)) return FALSE;
  return TRUE;
}

// Enters the meta-group named by kNameServerGroupName, whose member nodes become this group's
// providers. The outcome arrives later in SelfInsertedCallback.
void SGroupHostMbr::EstablishMetaGroup() {
  FunctionTrace trace(TRACE_BLOCK, "SGroupHostMbr::EstablishMetaGroup");
  const std::string name = kNameServerGroupName;
  // The state changes before MGInsertSelf is called, so an upcall made during that call would
  // already find the insertion marked as pending.
  ClearFlag(kNotInserted);
  SetFlag(kInsertPending | kNeedsPriming);
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "\nReady to call MGInsertSelf for group name ["
               << name.c_str() << "] and insertion type [" << creationType << "]" << endl;
  metaGroup = MGInsertSelf(name.c_str(), static_cast<ELookup>(creationType), this);
  if (!metaGroup) {
    gTraceStream << TRACE_LOCATION << TRACE_FYI
                 << "Called MGInsertSelf, but got NULL metagroup back!" << endl;
    WriteData(gTraceStream, TRACE_FYI);
  }
}

void SGroupHostMbr::SelfInsertedCallback(int goodness, int groupLeader) {
  FunctionTrace trace(TRACE_BLOCK, "SGroupHostMbr::SelfInsertedCallback");
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG3
               << "\n SelfInsertedCallback: [goodness: " << TrueFalse(goodness)
               << "] [groupLeader: " << TrueFalse(groupLeader) << "]" << endl;
  // Without the insertion there is no node list to report, so the subscriptions still waiting are
  // rejected and no provider is made.
  if (!goodness) {
    SetFlag(kNotInserted);
    RejectUnsentSubscriptions();
    return;
  }
  // The up nodes in list order; a node whose insertion is still tentative
  // ends the walk (it and the nodes behind it join when committed).
  if (metaGroup) {
    // With nodes 1, 4, 6 and 7 in the list and 6 still tentative, providers are made for 1 and 4
    // only; 6 and 7 come later through MetaGroupInsertDone.
    for (MGNodeInfo* m = metaGroup->initIteration(); m && !m->removeOnAbort;
         m = metaGroup->iterateNext()) {
      const NodeNum node = m->nodeId.nodeNumber;
      (void)NewNodeProvider(node, FALSE);
      gTraceStream << TRACE_LOCATION << TRACE_DEBUG3 << "Added node number[" << node
                   << "] to HostMembership group." << endl;
    }
    // Closes the iteration even when the walk stopped early at a tentative node.
    metaGroup->endIteration();
  }
  // The state turns idle only after the walk, and delayed protocols are started last, so what they
  // report includes the nodes just entered.
  ClearFlag(kInsertPending | kNeedsPriming);
  SetFlag(kIdle);
  EstablishDelayedProtocol(0);
}

void SGroupHostMbr::SelfDeletedCallback() {
  FunctionTrace trace(TRACE_BLOCK, "SGroupHostMbr::SelfDeletedCallback");
  if (providerCount > 0) {
    gTraceStream << TRACE_LOCATION << TRACE_DEBUG
                 << "\nNumber of remote host membership providers in group being destructed: "
                 << providerCount << endl;
  }
  // The providers go first, while the group still has its meta-group. The object itself stays, and
  // kNotInserted is the flag that EstablishMetaGroup clears when it starts an insertion.
  DeleteAllProviders();
  // The meta-group layer holds this group no more.
  metaGroup = nullptr;
  ClearFlag(kDeletePending);
  SetFlag(kNotInserted);
}

// Only traces: becoming leader of the meta-group changes no state of this group.
void SGroupHostMbr::WeAreGroupLeader() {
  FunctionTrace trace(TRACE_BLOCK, "SGroupHostMbr::WeAreGroupLeader");
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG3
               << "Host membership group is now the group leader - has become NS, I assume."
               << endl;
}

// ---- Daemons coming and going -----------------------------------------------------------

void SGroupHostMbr::MetaGroupInsertDone(NodeNum node) {
  FunctionTrace trace(TRACE_BLOCK, "SGroupHostMbr::MetaGroupInsertDone");
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG3 << "Node number[" << node
               << "] inserted into host membership group." << endl;
  // Unlike the nodes found in SelfInsertedCallback, a later node is created pending and wrapped in
  // a join protocol proposed by the special provider, so it enters as a membership change in the
  // queue and not silently.
  SProvider* joiner = NewNodeProvider(node, TRUE);
  protocolMgr->SaveUnsentProtocol(new SJoinProtocol(this, specialProvider, joiner));
  EstablishDelayedProtocol(0);
}

void SGroupHostMbr::MetaGroupDeleteDone(NodeNum node) {
  FunctionTrace trace(TRACE_BLOCK, "SGroupHostMbr::MetaGroupDeleteDone");
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG3 << "Node number[" << node
               << "] deleted from host membership group." << endl;
  Boolean voteOwed = FALSE;
  // NodeFailed demands a place for voteOwed, but the answer is not used here. One provider is made
  // per reported node, so the expected result is 1; any other is logged and nothing more is done.
  const int told = nodeTable->NodeFailed(node, weAreGL, &voteOwed);
  if (told != 1) {
    gTraceStream << TRACE_LOCATION << TRACE_WEIRD << "Deleted node [" << node
                 << "]not found in host membership nodeTable!" << endl;
  }
}

// ---- Protocols ----------------------------------------------------------------------------

void SGroupHostMbr::ExecutePendingProtocols() {
  FunctionTrace trace(TRACE_BLOCK, "SGroupHostMbr::ExecutePendingProtocols");
  if (!weAreGL) {
    gTraceStream << TRACE_LOCATION << TRACE_FYI
                 << "In ExecutePendingProtocols of Host Membership group, but not GL!" << endl;
    WriteData(gTraceStream, TRACE_FYI);
  }
  // Waiting subscribers are dealt with before the queued membership changes are run.
  FulfillWaitingSubscribers(TRUE);
  // This is the protocol manager's SendToGL, not the group's own, which must not be called. Only a
  // positive result starts the loop, which then runs protocols one by one until GetNextProtocol
  // returns null.
  if (protocolMgr->SendToGL() > 0) {
    while (SVProtocol* next = protocolMgr->GetNextProtocol())
      protocolMgr->ExecuteThisProtocol(next);
  }
}

void SGroupHostMbr::JoinTheGroup(SJoinProtocol* join) {
  FunctionTrace trace(TRACE_BLOCK, "SGroupHostMbr::JoinTheGroup");
  // Members are nodes, entered by the daemon itself, so a client's request to join is turned down.
  RefuseClientJoin(join);
}

Boolean SGroupHostMbr::AcceptsMember(SVSuppMember* member) {
  // The null test matters: without it a null member would be accepted whenever specialProvider is
  // null as well.
  return member != nullptr && member == specialProvider ? TRUE : FALSE;
}

// Sends nothing, since the members are nodes and not clients, but still returns the full member
// count.
int SGroupHostMbr::SendLocalNotification(SSuppNotice*) { return providerCount; }

// ---- Operations that never reach the host-membership group ---------------------------------

void SGroupHostMbr::IncomingMessage(PBContainer*) { NeverCalled("IncomingMessage"); }

// The group broadcasts nothing, as SendBroadcast is ruled out too, so no completion is expected.
void SGroupHostMbr::BroadcastSent() { NeverCalled("BroadcastSent"); }

void SGroupHostMbr::SendToGL(SDaemonMessage*, Boolean) { NeverCalled("SendToGL"); }

int SGroupHostMbr::CancelStickyContainer(PBContainer*) {
  NeverCalled("CancelStickyContainer");
  return 0;
}

void SGroupHostMbr::SendMessage(SDaemonMessage*, NodeNum) { NeverCalled("SendMessage"); }

void SGroupHostMbr::SendBroadcast(SDaemonMessage*, Boolean) { NeverCalled("SendBroadcast"); }

SVProtocol* SGroupHostMbr::FindAndClearUnsentProtocol(SProviderId*, int, int) {
  NeverCalled("FindAndClearUnsentProtocol");
  return nullptr;
}

Boolean SGroupHostMbr::SourceTargetJoinCheck(SProviderId*) {
  NeverCalled("SourceTargetJoinCheck");
  return FALSE;
}

void SGroupHostMbr::ChangedResponsivenessResult(SProvider*, SProviderId*, int) {
  NeverCalled("ChangedResponsivenessResult");
}

// The attributes are built in and no client joins with its own, so there is nothing to compare;
// FALSE reads as not equal.
Boolean SGroupHostMbr::CompareAttributes(SGroupAttributes&) {
  NeverCalled("CompareAttributes");
  return FALSE;
}

Boolean SGroupHostMbr::CompareAttributes(void*, unsigned short) {
  NeverCalled("CompareAttributes");
  return FALSE;
}

Boolean SGroupHostMbr::AssignAttributesIfNeeded(void*, unsigned short) {
  NeverCalled("AssignAttributesIfNeeded");
  return FALSE;
}

void SGroupHostMbr::SubmitProtocolProposal(SVProtocol*) { NeverCalled("SubmitProtocolProposal"); }

void SGroupHostMbr::SubmitReflectionProtocol(SReflectionProtocol* reflection) {
  NeverCalled("SubmitReflectionProtocol");
  // The reflection is deleted although it is refused, so the caller must not touch it after this
  // call.
  delete reflection;
}

void SGroupHostMbr::InsertTargetGroup(SGroup*) { NeverCalled("InsertTargetGroup"); }

int SGroupHostMbr::RemoveTargetGroup(SGroup*) {
  NeverCalled("RemoveTargetGroup");
  return 0;
}

// The built-in attributes name no source group, so there is none to attach, remove or wait for.
void SGroupHostMbr::InsertSourceGroup(SGroup*) { NeverCalled("InsertSourceGroup"); }

void SGroupHostMbr::RemoveSourceGroup() { NeverCalled("RemoveSourceGroup"); }

void SGroupHostMbr::SourceGroupCompleted() { NeverCalled("SourceGroupCompleted"); }

void SGroupHostMbr::SourceProvidersGone(NodeNum, int) { NeverCalled("SourceProvidersGone"); }

Boolean SGroupHostMbr::ProviderSupplicantFailed(SProvider*, Boolean, Boolean) {
  NeverCalled("ProviderSupplicantFailed");
  return FALSE;
}

// Lost members are reported by node through MetaGroupDeleteDone, not as a list of provider ids.
void SGroupHostMbr::FailedProviders(int, int*, SProviderId*) { NeverCalled("FailedProviders"); }
