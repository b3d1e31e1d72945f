// Adapter-membership groups.
#include "SGroupAdaptMbr.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "MGGroup.h"
#include "PMAdaptMbr.h"
#include "SGroupAttributes.h"
#include "SGroupName.h"
#include "SJoinProtocol.h"
#include "SProtocolMgr.h"
#include "SProvider.h"
#include "SReflectionProtocol.h"
#include "SVProtocol.h"
#include "TraceStream.h"

namespace {

// Group name, network type, adapter name prefix; the row is the network
// number.
const AdaptMbrKind kAdapterGroups[SGroupAdaptMbr::kNumAdapterGroups] = {
    {"enMembership", "ether", "en"},     {"!SwitchGroupie!", "zul", "qds"},
    {"trMembership", "token", "tr"},     {"fddiMembership", "fddi", "fi"},
    {"rs232Membership", "rs232", "tty"}, {"tmscsiMembership", "tmscsi", "scsi"},
    {"slipMembership", "slip", "tty"},
};

constexpr int kProtocolQueueEntries = 128;

const char* TrueFalse(Boolean b) { return b ? "True" : "False"; }

}  // namespace

// ---- SDelayedAMInsertCB ------------------------------------------------------

SDelayedAMInsertCB::SDelayedAMInsertCB(SGroupAdaptMbr* group, Boolean goodness)
    : DelayedJob("SDelayedAMInsertCB", 0, 0, false), group_(group), goodness_(goodness) {
  FunctionTrace trace(TRACE_BLOCK, "SDelayedAMInsertCB::SDelayedAMInsertCB");
}

// The destructor leaves the group's delayedInsertCB pointer alone; resetting that pointer is the
// job of ClearDelayedInsertCB in the group.
SDelayedAMInsertCB::~SDelayedAMInsertCB() {
  FunctionTrace trace(TRACE_BLOCK, "SDelayedAMInsertCB::~SDelayedAMInsertCB");
}

void SDelayedAMInsertCB::main() {
  FunctionTrace trace(TRACE_BLOCK, "SDelayedAMInsertCB::main");
  // Both fields are copied to locals first, so nothing after this point reads the job object
  // again.
  SGroupAdaptMbr* group = group_;
  const Boolean goodness = goodness_;
  // FALSE makes the group forget this job without deleting it, since the job is still running. It
  // has to come before the callback: a pointer left behind would let a later
  // ClearDelayedInsertCB(TRUE) delete a job that has already run.
  group->ClearDelayedInsertCB(FALSE);
  group->SelfInsertedCallback(goodness);
}

void SDelayedAMInsertCB::print(TraceStream& ts) const {
  ts << "SDelayedAMInsertCB [goodness: " << TrueFalse(goodness_) << "]";
}

// ---- The table ----------------------------------------------------------------

Boolean SGroupAdaptMbr::IsAdapterGroupName(const SGroupName& name) {
  FunctionTrace trace(TRACE_BLOCK, "SGroupAdaptMbr::IsAdapterGroupName");
  // Passing nullptr leaves the access check out, so the switch group's name counts as an adapter
  // group name even on a node whose number is 0.
  return FindNetworkNumber(name, nullptr) >= 0 ? TRUE : FALSE;
}

// Scans the table in order and returns the matching row, which serves as the network number:
// "trMembership" gives 2, and an unknown name gives -1. The noAccess output is optional.
int16_t SGroupAdaptMbr::FindNetworkNumber(const SGroupName& name, Boolean* noAccess) {
  FunctionTrace trace(TRACE_BLOCK, "SGroupAdaptMbr::FindNetworkNumber");
  // Reset before the scan, so the caller reads FALSE when no row matches.
  if (noAccess) *noAccess = FALSE;
  for (int16_t row = 0; row < kNumAdapterGroups; ++row) {
    if (!(name == static_cast<const STSuppNames&>(SGroupName(kAdapterGroups[row].groupName))))
      continue;
    // Lack of access is reported beside the row, not in place of it. The caller still gets a valid
    // network number and decides what to do.
    if (noAccess && row == kSwitchNetwork && gMyNodeId.nodeNumber == 0) *noAccess = TRUE;
    return row;
  }
  return -1;
}

SGroupAttributes* SGroupAdaptMbr::CreateAMGroupAttributes(const SGroupName& name) {
  FunctionTrace trace(TRACE_BLOCK, "SGroupAdaptMbr::CreateAMGroupAttributes");
  char field[32] = {};
  // The text copy belongs to this method and is released with delete[]. If there is none, the
  // field stays all zeros.
  if (char* text = name.NewTextCopy()) {
    // The copy is capped at the 32 bytes of the field. "enMembership" fills 12 bytes, and the
    // other 20 keep their zeros from the initializer.
    std::memcpy(field, text, std::min(std::strlen(text), sizeof field));
    delete[] text;
  }
  return new SGroupAttributes(3, 1, 1, 1, 3, 0, 0, field, nullptr, 1, 0, 0);
}

// Bounds-checked access to the table: a negative kind, or one at or past kNumAdapterGroups, gives
// nullptr, so callers must test the result.
const AdaptMbrKind* SGroupAdaptMbr::KindOf(int kind) {
  return (kind >= 0 && kind < kNumAdapterGroups) ? &kAdapterGroups[kind] : nullptr;
}

// The table has internal linkage, so code outside reaches its rows through this function pointer.
// Until this has run, gAdaptMbrKindOf does not point at KindOf.
void SGroupAdaptMbr::InstallKindTable() { gAdaptMbrKindOf = KindOf; }

void SGroupAdaptMbr::NeverCalled(const char* operation) {
  NeverCalledIn("SGroupAdaptMbr", operation);
}

// ---- Construction --------------------------------------------------------------

SGroupAdaptMbr::SGroupAdaptMbr(SVProtocol* subscription, SVSuppMember* subscriber, SGroupName* name,
                               SGroupAttributes* attrs)
    : SGroup(attrs, name, TRUE) {
  FunctionTrace trace(TRACE_BLOCK, "SGroupAdaptMbr::SGroupAdaptMbr");
  inNullInsertDone = FALSE;
  // The manager must exist before the subscription is saved in it two lines below.
  protocolMgr = CreateProtocolMgr();
  // Subscriber and subscription are each optional; a group can be built without either.
  if (subscriber) subscriber->AddToGroup(this);
  if (subscription) protocolMgr->SaveSubscribeProtocol(subscription);
  // Runs last, when the first subscription is already stored. An unknown group name does not stop
  // construction; it leaves the group in the kNotInserted state.
  EstablishMetaGroup();
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "Constructed the AdapterMembership SGroup!"
               << endl;
}

SGroupAdaptMbr::~SGroupAdaptMbr() {
  FunctionTrace trace(TRACE_BLOCK, "SGroupAdaptMbr::~SGroupAdaptMbr");
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG3 << "Destructing the AdapterMembership SGroup!"
               << endl;
  // A pending job holds a raw pointer to this group, so it must be deleted here or it would later
  // call into a destroyed object.
  ClearDelayedInsertCB(TRUE);
  // The subscription ends before the group: no adapter event can reach a
  // group being destroyed.
  delete topologySubscription;
  topologySubscription = nullptr;
}

SProtocolMgr* SGroupAdaptMbr::CreateProtocolMgr() {
  FunctionTrace trace(TRACE_BLOCK, "SGroupAdaptMbr::CreateProtocolMgr");
  return new SProtocolMgr(this, kProtocolQueueEntries);
}

// Ties the group to adapter events: looks its name up in the table, replaces any earlier topology
// subscription with a new one for that row, and sets the state flags that the later callbacks
// clear.
void SGroupAdaptMbr::EstablishMetaGroup() {
  FunctionTrace trace(TRACE_BLOCK, "SGroupAdaptMbr::EstablishMetaGroup");
  char* text = groupName->NewTextCopy();
  Boolean noAccess = FALSE;
  const int16_t row = FindNetworkNumber(*groupName, &noAccess);
  // The old subscription goes before the lookup result is tested, so a name that matches no row
  // ends with no subscription at all.
  delete topologySubscription;
  topologySubscription = nullptr;
  if (row == -1) {
    gTraceStream << TRACE_LOCATION << TRACE_FYI
                 << "Attempting subscription for non-existent adapter group [" << (text ? text : "")
                 << "]." << endl;
    delete[] text;
    // A plain assignment, unlike the flag calls below: it drops every other state bit, including a
    // pending insertion or priming.
    state = kNotInserted;
    return;
  }
  // Missing access is traced and nothing more; the subscription below is still created.
  if (noAccess) {
    gTraceStream << TRACE_LOCATION << TRACE_FYI
                 << "Do not have access to an adapter group on this node." << endl;
  }
  topologySubscription = new PMAdaptMbr(this, row, text);
  delete[] text;
  ClearFlag(kNotInserted);
  // Two separate waits begin here. kInsertPending ends when SelfInsertedCallback reports the
  // outcome, and kNeedsPriming ends with the first MetaGroupInsertDone, whether it brings an
  // adapter or reports none.
  SetFlag(kInsertPending | kNeedsPriming);
  // The local node acts as leader of its own adapter group, which ExecutePendingProtocols expects.
  weAreGL = TRUE;
}

// ---- The insertion callback -------------------------------------------------------

void SGroupAdaptMbr::SetDelayedInsertCB(Boolean goodness) {
  FunctionTrace trace(TRACE_BLOCK, "SGroupAdaptMbr::SetDelayedInsertCB");
  ClearDelayedInsertCB(TRUE);  // never two jobs for one group
  // The group keeps the pointer so that it can cancel the job, until main() makes it forget the
  // job.
  delayedInsertCB = new SDelayedAMInsertCB(this, goodness);
}

// With TRUE a pending job is deleted; with FALSE the pointer is merely dropped, which is what the
// job itself needs while it runs. Calling it with no job pending is harmless.
void SGroupAdaptMbr::ClearDelayedInsertCB(Boolean cancel) {
  FunctionTrace trace(TRACE_BLOCK, "SGroupAdaptMbr::ClearDelayedInsertCB");
  if (cancel && delayedInsertCB) {
    delete delayedInsertCB;
    gTraceStream << TRACE_LOCATION << TRACE_DEBUG3
                 << "Canceling delayed self inserted callback element." << endl;
  }
  delayedInsertCB = nullptr;
}

void SGroupAdaptMbr::SelfInsertedCallback(Boolean goodness) {
  FunctionTrace trace(TRACE_BLOCK, "SGroupAdaptMbr::SelfInsertedCallback(Boolean)");
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG3
               << "SelfInsertedCallback[HB]: [goodness: " << TrueFalse(goodness) << endl;
  // The delayed path reports this node as group leader. The two-argument overload uses that value
  // for tracing alone.
  SelfInsertedCallback(static_cast<int>(goodness), static_cast<int>(TRUE));
}

void SGroupAdaptMbr::SelfInsertedCallback(int goodness, int groupLeader) {
  FunctionTrace trace(TRACE_BLOCK, "SGroupAdaptMbr::SelfInsertedCallback");
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG3
               << "SelfInsertedCallback: [goodness: " << TrueFalse(goodness)
               << "] [groupLeader: " << TrueFalse(groupLeader) << "]" << endl;
  // Success ends the insertion wait but leaves kNeedsPriming as it is, so a group can be idle and
  // still be waiting for its first adapter.
  if (goodness) {
    ClearFlag(kInsertPending);
    SetFlag(kIdle);
    return;
  }
  // On failure the whole state is overwritten and the topology subscription removed before the
  // waiting subscribers are handled, so they meet a group already marked as not inserted.
  state = kNotInserted;
  delete topologySubscription;
  topologySubscription = nullptr;
  FulfillWaitingSubscribers(TRUE);
}

void SGroupAdaptMbr::SelfDeletedCallback() {
  FunctionTrace trace(TRACE_BLOCK, "SGroupAdaptMbr::SelfDeletedCallback");
  if (providerCount > 0) {
    gTraceStream << TRACE_LOCATION << TRACE_DEBUG
                 << "Number of remote adapter membership providers in group being destructed: "
                 << providerCount << endl;
  }
  // Providers are removed before the flags change from delete pending to not inserted.
  DeleteAllProviders();
  ClearFlag(kDeletePending);
  SetFlag(kNotInserted);
}

// ---- Adapter events -----------------------------------------------------------------

void SGroupAdaptMbr::MetaGroupInsertDone(NodeNum node, int32_t instance) {
  FunctionTrace trace(TRACE_BLOCK, "SGroupAdaptMbr::MetaGroupInsertDone(NodeNum, short)");
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "Node/instance [" << node << "/" << instance
               << "] inserted into adapter membership group." << endl;
  // Providers carry a 16-bit instance, so higher bits are cut off: 65537 becomes 1. The traces
  // print the full value.
  const auto inst = static_cast<uint16_t>(instance);
  // The first adapter becomes a member directly, with no protocol to run. Each later one is
  // created as a joiner and gets a join protocol, which is queued until the pending protocols are
  // executed.
  if (Has(kNeedsPriming)) {
    gTraceStream << TRACE_LOCATION << TRACE_FYI
                 << "Adapter group receiving initial adapter: node/instance [" << node << "/"
                 << instance << "]" << endl;
    ClearFlag(kNeedsPriming);
    auto* member = new SProvider(node, inst, 0, this, FALSE, FALSE, 2, 2);  // enters the table
    member->SetAmHmProvider();
  } else {
    auto* joiner = new SProvider(node, inst, 0, this, TRUE, FALSE, 2, 2);
    joiner->SetAmHmProvider();
    SaveUnsentProtocol(new SJoinProtocol(this, specialProvider, joiner));
  }
  EstablishDelayedProtocol(0);
}

void SGroupAdaptMbr::MetaGroupInsertDone() {
  FunctionTrace trace(TRACE_BLOCK, "SGroupAdaptMbr::MetaGroupInsertDone()");
  WriteName(gTraceStream, TRACE_FYI);
  gTraceStream << TRACE_LOCATION << TRACE_FYI
               << "Null MetaGroupInsertDone() called for AM group.  All adapters dead." << endl;
  // Having no live adapter also counts as primed. An adapter that comes up afterwards therefore
  // takes the join branch of the other overload.
  ClearFlag(kNeedsPriming);
  // The flag covers just this one call. While it is set, GroupInvalidForSubscriptions answers
  // FALSE, so an empty group does not count as invalid while its waiting subscribers are handled.
  inNullInsertDone = TRUE;
  FulfillWaitingSubscribers(TRUE);
  inNullInsertDone = FALSE;
}

void SGroupAdaptMbr::FailedProviders(int count, int* reasons, SProviderId* ids) {
  SGroup::FailedProviders(count, reasons, ids);
}

// ---- Protocols ------------------------------------------------------------------------

void SGroupAdaptMbr::ExecutePendingProtocols() {
  FunctionTrace trace(TRACE_BLOCK, "SGroupAdaptMbr::ExecutePendingProtocols");
  // Not being leader is traced for diagnosis, but execution continues.
  if (!weAreGL) {
    gTraceStream << TRACE_LOCATION << TRACE_FYI
                 << "In ExecutePendingProtocols of Adapter Membership group, but not GL!" << endl;
    WriteData(gTraceStream, TRACE_FYI);
  }
  // If SendToGL reports work, the queue is drained first and subscribers are handled afterwards,
  // so they see the membership the protocols produced. With no work, they are handled only if the
  // group is inserted and primed; otherwise they keep waiting.
  if (protocolMgr && protocolMgr->SendToGL() > 0) {
    while (SVProtocol* next = protocolMgr->GetNextProtocol())
      protocolMgr->ExecuteThisProtocol(next);
    FulfillWaitingSubscribers(TRUE);
  } else if (!Has(kNotInserted) && !Has(kNeedsPriming)) {
    FulfillWaitingSubscribers(TRUE);
  }
}

void SGroupAdaptMbr::FulfillWaitingSubscribers(Boolean) {
  FunctionTrace trace(TRACE_BLOCK, "SGroupAdaptMbr::FulfillWaitingSubscribers");
  // The method's own argument is ignored, and the manager is passed TRUE whatever the caller gave.
  if (protocolMgr) protocolMgr->FulfillWaitingSubscribers(TRUE);
}

Boolean SGroupAdaptMbr::GroupInvalidForSubscriptions() const {
  if (inNullInsertDone) return FALSE;
  return SGroup::GroupInvalidForSubscriptions();
}

Boolean SGroupAdaptMbr::SubscribeToTheGroup(SVProtocol* subscription) {
  FunctionTrace trace(TRACE_BLOCK, "SGroupAdaptMbr::SubscribeToTheGroup");
  // The null test must come first, as the second call uses the subscription. FALSE without an
  // error set here means there was no subscription or it was kept for later.
  if (!subscription || KeepSubscriptionUntilReady(subscription)) return FALSE;
  // A ready group with at least one provider accepts the subscription; an empty one refuses it
  // with error 1.
  if (providerCount > 0) return TRUE;
  subscription->SetError(1);
  return FALSE;
}

void SGroupAdaptMbr::JoinTheGroup(SJoinProtocol* join) {
  FunctionTrace trace(TRACE_BLOCK, "SGroupAdaptMbr::JoinTheGroup");
  // Members come from adapter events, so a join requested by a client is turned down.
  RefuseClientJoin(join);
}

Boolean SGroupAdaptMbr::AcceptsMember(SVSuppMember* member) {
  // The null test matters when specialProvider is itself null: without it, a null member would
  // compare equal and be accepted.
  return member != nullptr && member == specialProvider ? TRUE : FALSE;
}

// Sends nothing itself; it just returns the current number of providers.
int SGroupAdaptMbr::SendLocalNotification(SSuppNotice*) { return providerCount; }

void SGroupAdaptMbr::DiscardOldAttributes(Boolean) {}

// ---- Operations that never reach an adapter group ------------------------------------

void SGroupAdaptMbr::IncomingMessage(PBContainer* container) {
  NeverCalled("IncomingMessage");
  // If NeverCalled returns, the base class still handles the message. BroadcastSent, SendToGL,
  // CancelStickyContainer and SendBroadcast follow the same pattern.
  SGroup::IncomingMessage(container);
}

void SGroupAdaptMbr::WeAreGroupLeader() {
  // Traces the event and changes no state; weAreGL was already set in EstablishMetaGroup.
  FunctionTrace trace(TRACE_BLOCK, "SGroupAdaptMbr::WeAreGroupLeader");
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG
               << "Adapter membership group is now the group leader for ";
  WriteName(gTraceStream);
  gTraceStream << endl;
}

void SGroupAdaptMbr::MetaGroupDeleteDone(NodeNum) { NeverCalled("MetaGroupDeleteDone"); }

void SGroupAdaptMbr::BroadcastSent() {
  NeverCalled("BroadcastSent");
  SGroup::BroadcastSent();
}

void SGroupAdaptMbr::SendToGL(SDaemonMessage* message, Boolean sticky) {
  NeverCalled("SendToGL");
  SGroup::SendToGL(message, sticky);
}

int SGroupAdaptMbr::CancelStickyContainer(PBContainer* container) {
  NeverCalled("CancelStickyContainer");
  return SGroup::CancelStickyContainer(container);
}

// Drops the message quietly, without the NeverCalled report its neighbours make.
void SGroupAdaptMbr::SendMessage(SDaemonMessage*, NodeNum) {}

void SGroupAdaptMbr::SendBroadcast(SDaemonMessage* message, Boolean ackType) {
  NeverCalled("SendBroadcast");
  SGroup::SendBroadcast(message, ackType);
}

Boolean SGroupAdaptMbr::SourceTargetJoinCheck(SProviderId*) {
  NeverCalled("SourceTargetJoinCheck");
  return FALSE;
}

void SGroupAdaptMbr::ChangedResponsivenessResult(SProvider*, SProviderId*, int) {
  NeverCalled("ChangedResponsivenessResult");
}

void SGroupAdaptMbr::SubmitProtocolProposal(SVProtocol*) { NeverCalled("SubmitProtocolProposal"); }

// An adapter group reflects no source and is no source of reflections.
void SGroupAdaptMbr::SubmitReflectionProtocol(SReflectionProtocol* reflection) {
  NeverCalled("SubmitReflectionProtocol");
  // This method takes ownership of the reflection and deletes it, so the caller must not use it
  // afterwards.
  delete reflection;
}
void SGroupAdaptMbr::InsertTargetGroup(SGroup*) { NeverCalled("InsertTargetGroup"); }
int SGroupAdaptMbr::RemoveTargetGroup(SGroup*) {
  NeverCalled("RemoveTargetGroup");
  return 0;
}
void SGroupAdaptMbr::InsertSourceGroup(SGroup*) { NeverCalled("InsertSourceGroup"); }
void SGroupAdaptMbr::RemoveSourceGroup() { NeverCalled("RemoveSourceGroup"); }
void SGroupAdaptMbr::SourceGroupCompleted() { NeverCalled("SourceGroupCompleted"); }
void SGroupAdaptMbr::SourceProvidersGone(NodeNum, int) { NeverCalled("SourceProvidersGone"); }

Boolean SGroupAdaptMbr::ProviderSupplicantFailed(SProvider*, Boolean, Boolean) {
  NeverCalled("ProviderSupplicantFailed");
  return FALSE;
}
