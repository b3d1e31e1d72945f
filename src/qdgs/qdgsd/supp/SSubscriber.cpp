// SSubscriber: a client's subscription member.
#include "SSubscriber.h"

#include "SGroup.h"
#include "SGroupName.h"
#include "SProvider.h"
#include "SSubscribeProtocol.h"
#include "SSuppContainer.h"
#include "SSuppNotice.h"
#include "SSupplicant.h"

namespace {
constexpr int kSubscriberMember = 2;
}  // namespace

// Takes groupName and request in every case: normally they pass to the protocol, and with a null
// client they are deleted here. The subscription may already be approved or refused when this
// returns, so the maker has to check IsActive() before relying on it.
SSubscriber::SSubscriber(SToken st, SMemberName* _name, NodeNum node, SSupplicant* sup,
                         Subscriptions _subscriptions, SSuppContainer* request,
                         SGroupName* groupName, SGroup* group)
    : SVSuppMember(st, _name, node, sup, kSubscriberMember, nullptr, nullptr),
      subscriptions(_subscriptions) {
  FunctionTrace trace(TRACE_BLOCK, "SSubscriber::SSubscriber(SToken, SMemberName*, ...)");
  if (!sup) {
    gTraceStream << TRACE_LOCATION << TRACE_ERROR
                 << "Cannot create a subscriber with null supplicant value!" << endl;
    status |= MemberRejected;
    delete groupName;
    delete request;
    return;
  }
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "Subscriber constructed with token[" << st
               << "]!" << endl;
  // The token is cut to 16 bits for the id; the member's own token keeps its full value.
  providerId = SProviderId(static_cast<uint16_t>(st), node, SProviderId::DrawSerial(2), 2, 2);
  // The group link must exist before the protocol is made, since the protocol's constructor can
  // approve the subscription and send the first notification straight away. With a null group, the
  // protocol creates one and hands it this subscriber.
  if (group) AddToGroup(group);
  auto* protocol = new SSubscribeProtocol(this, group, groupName, request);
  lastRequest = protocol;
  // The flag was set during the protocol's constructor, before lastRequest was assigned. The link
  // is cleared before the delete so that no pointer to the dead protocol remains.
  if (protocolDone) {
    ClearLastProtocol(protocol);
    delete protocol;
  }
}

// Undoes the links in turn: protocol, client, group. The client is asked to drop the member only
// if it never got in, was rejected or is dissolving; in other cases whoever deletes it sees to the
// client's list. The group is left only by a member that got in and has a list position, -1
// meaning none.
SSubscriber::~SSubscriber() {
  FunctionTrace trace(TRACE_BLOCK, "SSubscriber::~SSubscriber()");
  if (lastRequest) {
    // A protocol still waiting in its group must not reach a deleted member.
    if (auto* protocol = dynamic_cast<SSubscribeProtocol*>(lastRequest)) protocol->ClearProposer();
  }
  const Boolean notIn = Has(NotIn);
  if (notIn || Has(MemberDissolving) || Has(MemberRejected)) {
    if (supplicant) (void)supplicant->RemoveMember(this);
    supplicant = nullptr;
    gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "Subscription has been dissolved or rejected!"
                 << endl;
  }
  if (!notIn && groupListPosition != -1) {
    if (sGroup) {
      sGroup->UnsubscribeFromTheGroup(groupListPosition, nodeListPosition);
    } else {
      gTraceStream << TRACE_LOCATION << TRACE_FYI
                   << "Trying to destroy subscriber which has no group!" << endl;
    }
  }
}

// May delete this object, so a caller must not touch it afterwards. The client pointer is cleared
// first, which keeps the destructor from calling into the dead client. A member not yet in stays,
// because its waiting protocol still refers to it and will delete it on refusal.
void SSubscriber::SupplicantFailed() {
  FunctionTrace trace(TRACE_BLOCK, "SSubscriber::SupplicantFailed()");
  status |= MemberFailed;
  supplicant = nullptr;
  if (!Has(NotIn)) delete this;
}

Boolean SSubscriber::NodeFailed(Boolean, Boolean) {
  gTraceStream << TRACE_LOCATION << TRACE_FYI << "Non-local subscriber instance on failed node ["
               << nodeNum << "]" << endl;
  WriteData(gTraceStream, TRACE_FYI);
  return FALSE;
}

// Once the member is dissolving, later notices are dropped until the delayed delete runs.
// Numbering starts at 1: the first notification goes out as 1, the next group notice takes 2 and
// leaves the count at 3.
void SSubscriber::SendMessage(SSuppNotice* notice) {
  FunctionTrace trace(TRACE_BLOCK, "SSubscriber::SendMessage(SSuppNotice*)");
  if (!notice || Has(MemberDissolving)) return;
  Boolean dissolve = FALSE;
  if (notice->Request() == kRequestSubscribe) {
    ++notificationsSent;
    if (supplicant) supplicant->SendNotice(notice);
    dissolve = notice->NoticeType() == kNoticeSubscription ? notice->Dissolved() : FALSE;
  } else {
    // Each subscriber needs its own notice, because the token, running number and subscription
    // bits differ. If the group notice holds nothing it subscribed to, nothing is sent, though the
    // number has been used.
    SSuppNotice own(subscriptions);
    const int n = notificationsSent++;
    if (own.CreateSubscriptionNotification(token, n, notice, sGroup, FALSE) > 0) {
      if (gTraceStream.WouldWrite(TRACE_DEBUG3)) {
        gTraceStream << TRACE_LOCATION << TRACE_DEBUG3 << "\nSending message to subscriber:";
        WriteShort(gTraceStream);
        gTraceStream << endl;
      }
      if (supplicant) supplicant->SendNotice(&own);
      dissolve = own.Dissolved();
    }
  }
  // Done last, so that the client still receives the notification that announces the end.
  if (dissolve) Dissolve();
}

// Leaves the group now but puts off the delete, since SendMessage() and its callers are still
// using this object. The delayedDelete check prevents a second job, and so a second delete, for
// the same member.
void SSubscriber::Dissolve() {
  status |= MemberDissolving;
  if (sGroup && groupListPosition != -1)
    sGroup->UnsubscribeFromTheGroup(groupListPosition, nodeListPosition);
  if (!delayedDelete) delayedDelete = new SDelayedDeleteMember(this);
}

void SSubscriber::WriteSubscriptions(TraceStream& ts) {
  ts << " subscriptions[";
  if (subscriptions & GVK_SUBSCRIBE_STATE) ts << "GVK_SUBSCRIBE_STATE";
  if (subscriptions & GVK_SUBSCRIBE_DELTA_JOINS) ts << " GVK_SUBSCRIBE_DELTA_JOINS";
  if (subscriptions & GVK_SUBSCRIBE_DELTA_LEAVES) ts << " GVK_SUBSCRIBE_DELTA_LEAVES";
  if (subscriptions & GVK_SUBSCRIBE_MEMBERSHIP) ts << " GVK_SUBSCRIBE_MEMBERSHIP";
  ts << "]";
}

void SSubscriber::WriteData(TraceStream& ts) {
  ts << "SSubscriber(";
  SVSuppMember::WriteData(ts);
  WriteSubscriptions(ts);
  ts << "number notifications sent[" << notificationsSent << "][end SSubscriber]";
}

void SSubscriber::WriteShort(TraceStream& ts) {
  ts << "[{subscriber}Member token[" << token << "] ";
  // The client pointer is null once SupplicantFailed() has run, and a waiting member can still be
  // traced after that.
  if (supplicant)
    supplicant->WriteData(ts);
  else
    ts << " [failed supplicant] ";
  ts << "]";
}
