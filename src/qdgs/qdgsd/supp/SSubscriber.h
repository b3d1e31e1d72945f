// SSubscriber: a client's subscription to a process group, the member that
// watches the group without taking part in it (member kind 2: it never
// votes nor proposes).
//
// The client's subscribe handler makes it; its constructor makes its
// SSubscribeProtocol, which enters it in the group (making the group
// locally when this daemon does not know it).  Once in, it is handed every
// notice the group reports to its subscribers and passes the client what
// it subscribed to (its subscription bits).  It ends when the group
// dissolves (dissolve mark: it leaves the group and a delayed job deletes
// it), when the client unsubscribes (the handler deletes it) or when the
// client fails.
//
// Ownership: the group lists it, the client lists it by token; whoever
// deletes it (the client's handler, its protocol, the delayed delete) takes
// it out of both.  Its protocol is its own only when the protocol finished
// during the constructor (then the constructor deletes it).
//
// Main thread of the daemon only.
#pragma once

#include <cstdint>

#include "SVSuppMember.h"
#include "SuppCounts.h"
#include "SuppTypes.h"

class SGroup;
class SGroupName;
class SSubscribeProtocol;
class SSuppContainer;
class SSuppNotice;

class SSubscriber final : public SVSuppMember, public SuppCounted<SSubscriber> {
 public:
  // The subscription of sup's client (never null: with a null client it
  // traces and builds nothing further) under token st for the group named
  // groupName (taken), group being the group this daemon knows by that name
  // or null.  Takes name and request.
  SSubscriber(SToken st, SMemberName* name, NodeNum node, SSupplicant* sup,
              Subscriptions subscriptions, SSuppContainer* request, SGroupName* groupName,
              SGroup* group);
  ~SSubscriber() override;

  // The client died: a subscriber in the group deletes itself at once; one
  // still waiting for its protocol stays (its protocol fails with error 9).
  void SupplicantFailed() override;
  // Subscribers are only local: traced, FALSE.
  Boolean NodeFailed(Boolean _needVote, Boolean last) override;
  // A notice of this subscription goes to the client unchanged; a group
  // notice becomes a subscription notification of what was subscribed to.
  // A dissolve mark ends the subscription (delayed delete).
  void SendMessage(SSuppNotice* notice) override;
  using SVSuppMember::WriteData;
  void WriteData(TraceStream& ts) override;
  void WriteShort(TraceStream& ts) override;

  void SetProtocolDone() { protocolDone = TRUE; }
  void SetRejected() { status |= MemberRejected; }
  void SetMemberIn() {
    status &= ~static_cast<uint32_t>(NotIn);
    status |= MemberIn;
  }
  // Neither rejected nor dissolving.
  Boolean IsActive() const { return (status & (MemberRejected | MemberDissolving)) ? FALSE : TRUE; }
  void WriteSubscriptions(TraceStream& ts);

  Subscriptions GetSubscriptions() const { return subscriptions; }
  int NotificationsSent() const { return notificationsSent; }
  SSupplicant* GetSupplicant() const { return supplicant; }
  SGroup* GetGroup() const { return sGroup; }

 private:
  // Sets MemberDissolving, leaves the group and queues the delayed delete.
  void Dissolve();

  Subscriptions subscriptions = 0;
  int32_t notificationsSent = 1;
  Boolean protocolDone = FALSE;
};
