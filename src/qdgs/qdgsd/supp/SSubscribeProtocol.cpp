// SSubscribeProtocol: enters a subscriber in its group.
#include "SSubscribeProtocol.h"

#include "SDaemonMessage.h"
#include "SGroup.h"
#include "SGroupAdaptMbr.h"
#include "SGroupAttributes.h"
#include "SGroupName.h"
#include "SProtocolMgr.h"
#include "SProvider.h"
#include "SSubscriber.h"
#include "SSuppNotice.h"

// Of the two constructors only the client one asks this, so a target group's subscription is not
// refused here for using such a name.
Boolean SSubscribeProtocol::IsReservedName(const SGroupName& name) {
  return (name == "ZtheNameServerXY" || name == " theGROVELgroup") ? TRUE : FALSE;
}

// Settles the subscription as far as it can before returning. A bad name only records an error
// here, and SubscribeOrWait() then turns it into a refusal, so such a name never reaches
// CreateGroup(). The constructed flag stays FALSE until the end because the subscriber is itself
// still inside its own constructor when it makes this protocol, and a refusal must not delete it
// at that point.
SSubscribeProtocol::SSubscribeProtocol(SSubscriber* member, SGroup* _group, SGroupName* name,
                                       SSuppContainer* request)
    : SVProtocol(Subscribe, _group, member, request), subscriber(member) {
  FunctionTrace trace(TRACE_BLOCK, "SSubscribeProtocol::SSubscribeProtocol(SSubscriber*, ...)");
  // The protocol works on its own copy of the name, since the one passed in is either handed on to
  // a new group or deleted before the constructor ends.
  groupName = name ? new SGroupName(*name) : new SGroupName();
  if (!groupName->LengthIsValid()) {
    SetError(kGroupNameTooLong);
  } else if (IsReservedName(*groupName)) {
    // No client watches the name server's or the broadcast service's group.
    SetError(kNonexistentGroup);
  } else if (!group) {
    // CreateGroup() takes name, which is why this path returns before the delete below. The
    // protocol is then left waiting in the new group, with finishedAtOnce still FALSE.
    CreateGroup(name);
    constructed = TRUE;
    return;
  }
  SubscribeOrWait();
  delete name;
  constructed = TRUE;
}

// There is no subscriber on this path: the outcome goes to targetGroup through
// YourSubscriptionIsFinished(), possibly before this constructor returns. The caller should then
// look at FinishedAtOnce() to learn whether it has to delete the protocol.
SSubscribeProtocol::SSubscribeProtocol(SGroup* _target, SGroup* source, SGroupName* name,
                                       SProvider* _proposer)
    : SVProtocol(Subscribe, source, _proposer, nullptr),
      forTargetGroup(TRUE),
      targetGroup(_target) {
  FunctionTrace trace(TRACE_BLOCK, "SSubscribeProtocol::SSubscribeProtocol(SGroup*, SGroup*, ...)");
  groupName = name ? new SGroupName(*name) : new SGroupName();
  if (group) {
    SubscribeOrWait();
    delete name;
  } else {
    CreateGroup(name);
  }
  constructed = TRUE;
}

// The last-request check covers a subscriber that still points here; without it that subscriber
// would keep a pointer to a deleted protocol. After ClearProposer() the subscriber is null and
// nothing is left to undo.
SSubscribeProtocol::~SSubscribeProtocol() {
  FunctionTrace trace(TRACE_BLOCK, "SSubscribeProtocol::~SSubscribeProtocol()");
  if (gTraceStream.WouldWrite(TRACE_DEBUG)) {
    gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "Destructing protocol";
    WriteData(gTraceStream, TRACE_DEBUG);
    gTraceStream << endl;
  }
  if (subscriber && subscriber->GetLastRequest() == this) subscriber->ClearLastProtocol(this);
  delete groupName;
}

// Ownership of name differs by branch. A plain SGroup keeps the pointer, while the adapter group
// copies what it needs, so there both name and attributes are deleted here. A null name is
// replaced by a copy, because groupName itself must stay with the protocol for later length checks
// and its own deletion.
void SSubscribeProtocol::CreateGroup(SGroupName* name) {
  if (!name) name = new SGroupName(*groupName);
  if (SGroupAdaptMbr::IsAdapterGroupName(*name)) {
    // An adapter group copies its name and attributes.
    SGroupAttributes* attributes = SGroupAdaptMbr::CreateAMGroupAttributes(*name);
    group = new SGroupAdaptMbr(this, subscriber, name, attributes);
    delete attributes;
    delete name;
    return;
  }
  group = new SGroup(this, subscriber, name);
}

// There are three outcomes. If the group serves the request, it is approved at once; if the
// request is invalid, it is rejected at once; otherwise neither branch runs and the protocol stays
// waiting until Execute(). The error test comes first so that a request already in error is not
// offered to the group.
void SSubscribeProtocol::SubscribeOrWait() {
  if (error == kNoError && group && group->SubscribeToTheGroup(this)) {
    gTraceStream << TRACE_LOCATION << TRACE_DEBUG3
                 << "Need to send new subscriber its information..." << endl;
    Approved();
    finishedAtOnce = TRUE;
    // Tells the SSubscriber constructor, which is still running, that it must delete this protocol
    // itself.
    if (subscriber) subscriber->SetProtocolDone();
  } else if (!IsProtocolValid()) {
    gTraceStream << TRACE_LOCATION << TRACE_DEBUG3
                 << "Group not established, cannot subscribe at this time!" << endl;
    Rejected();
    finishedAtOnce = TRUE;
    if (subscriber) subscriber->SetProtocolDone();
  }
}

// Validity is checked again here because the group or the subscriber may have gone away while the
// protocol waited.
void SSubscribeProtocol::Execute() {
  FunctionTrace trace(TRACE_BLOCK, "SSubscribeProtocol::Execute()");
  if (IsProtocolValid())
    Approved();
  else
    Rejected();
}

// The caller's choice is ignored: a subscription is passed on with TRUE in every case.
void SSubscribeProtocol::SendToGL(Boolean) { SVProtocol::SendToGL(TRUE); }

// The first error found sticks: once error is set, later calls skip the checks and return FALSE
// again. The order decides which code the client sees, so a missing group is reported ahead of a
// dead subscriber. A target group's subscription has no subscriber and skips that last test.
Boolean SSubscribeProtocol::IsProtocolValid() {
  if (error == kNoError) {
    if (!groupName->LengthIsValid())
      SetError(kGroupNameTooLong);
    else if (!group || group->GroupInvalidForSubscriptions())
      SetError(kNonexistentGroup);
    else if (!forTargetGroup && (!subscriber || subscriber->IsGone()))
      SetError(kProposerDied);
  }
  if (error != kNoError) {
    state |= InError;
    return FALSE;
  }
  return TRUE;
}

// The member is marked in and listed in the group before its first notification goes out. That
// notification can carry a dissolve mark, and SendMessage() then takes the subscriber out of the
// group again, which needs the entry to be complete.
void SSubscribeProtocol::Approved() {
  FunctionTrace trace(TRACE_BLOCK, "SSubscribeProtocol::Approved()");
  if (forTargetGroup) {
    if (targetGroup) targetGroup->YourSubscriptionIsFinished(group, TRUE);
    return;
  }
  if (!subscriber || !group) return;
  subscriber->SetMemberIn();
  group->InsertSubscriber(subscriber);
  if (BuildNotification() > 0) subscriber->SendMessage(notice);
  if (SProtocolMgr* mgr = group->GetProtocolMgr()) {
    mgr->CountOutcome(SProtocolMgr::kSubscriptionExecuted, TRUE);
    gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "Subscriber approved, have approved["
                 << mgr->Counter(SProtocolMgr::kSubscriptionApproved) << "] subscriptions." << endl;
  }
}

void SSubscribeProtocol::Rejected() {
  FunctionTrace trace(TRACE_BLOCK, "SSubscribeProtocol::Rejected()");
  if (forTargetGroup) {
    if (targetGroup) targetGroup->YourSubscriptionIsFinished(group, FALSE);
    return;
  }
  if (subscriber) subscriber->SetRejected();
  // The manager is fetched before ProtocolIsInvalid(), which may delete the subscriber and make
  // the group count a dropped protocol. The counting below then relies on neither of them.
  SProtocolMgr* mgr = group ? group->GetProtocolMgr() : nullptr;
  ProtocolIsInvalid();
  if (mgr) {
    mgr->CountOutcome(SProtocolMgr::kSubscriptionExecuted, FALSE);
    gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "Subscriber rejected, have rejected["
                 << mgr->Counter(SProtocolMgr::kSubscriptionRejected) << "] subscriptions." << endl;
  }
}

// Tells the client and disposes of the subscriber. A failed subscriber gets no notice, as its
// client is gone. The notice is marked as a subscribe request, so SendMessage() passes it on
// unchanged, and being a delayed error it does not start a dissolve.
void SSubscribeProtocol::ProtocolIsInvalid() {
  FunctionTrace trace(TRACE_BLOCK, "SSubscribeProtocol::ProtocolIsInvalid()");
  if (forTargetGroup) return;
  if (subscriber && !subscriber->IsFailed()) {
    delete notice;
    notice = new SSuppNotice(kNoticeDelayedError, this, kRequestSubscribe);
    notice->CreateDelayedErrorNotification(subscriber->GetToken(), DelayedErrorCode(error),
                                           requestContainer);
    subscriber->SendMessage(notice);
  }
  // During the constructor the subscriber survives, marked rejected, for its maker to deal with.
  // Later the protocol deletes it, but first cuts the links both ways; otherwise the subscriber's
  // destructor would call back into this protocol, and subscriber and proposer would be left
  // dangling.
  if (constructed && subscriber) {
    SSubscriber* gone = subscriber;
    ClearProposer();
    delete gone;
  }
  if (group) group->CountDroppedProtocol();
}

void SSubscribeProtocol::ClearProposer() {
  if (proposer) proposer->ClearLastProtocol(this);
  proposer = nullptr;
  subscriber = nullptr;
}

// Builds the first notification from the group's present state, with no triggering notice (the
// null argument). It passes the current count, which is 1 for a new subscriber, and SendMessage()
// then raises it to 2. The group must not be null, which Approved() checks beforehand. A built
// length of 96 is returned as 100, while a length of 0 or less gives 0 and nothing is sent.
int SSubscribeProtocol::BuildNotification() {
  FunctionTrace trace(TRACE_BLOCK, "SSubscribeProtocol::BuildNotification()");
  if (forTargetGroup || !subscriber) return 0;
  delete notice;
  notice = new SSuppNotice(subscriber->GetSubscriptions());
  const int length = notice->CreateSubscriptionNotification(
      subscriber->GetToken(), subscriber->NotificationsSent(), nullptr, group,
      group->NumberOfProviders() == 0);
  return length > 0 ? length + 4 : 0;
}

// A message left from an earlier call is deleted first, so the protocol holds one at a time; its
// size is also kept in broadcastSize.
int SSubscribeProtocol::BuildMessage() {
  FunctionTrace trace(TRACE_BLOCK, "SSubscribeProtocol::BuildMessage()");
  delete daemonMessage;
  daemonMessage = new SDaemonMessage(kPrimeRequestMsg, group, this, &protocolToken, subscriber);
  broadcastSize = daemonMessage->CreatePrimeRequest();
  return broadcastSize;
}

// The scope object puts the stream's earlier level back on return, so the caller's later output is
// not affected.
void SSubscribeProtocol::WriteData(TraceStream& ts, TraceLevel level) {
  TraceLevelScope keep(ts);
  ts << level;
  WriteData(ts);
}

void SSubscribeProtocol::WriteData(TraceStream& ts) {
  ts << "SSubscribeProtocol: requested by:";
  if (forTargetGroup) {
    ts << "[group";
    if (targetGroup) targetGroup->WriteName(ts);
    ts << " subscribing to ";
    if (group)
      group->WriteName(ts);
    else
      ts << "[non-existent group]";
    ts << "]";
  } else if (subscriber) {
    subscriber->WriteShort(ts);
  } else {
    ts << "[subscriber gone!]";
  }
  SVProtocol::WriteData(ts);
}
