// SSubscribeProtocol: the protocol (type 16) that enters a subscriber in
// its group, or a target group's subscription to its source group (no
// subscriber, no client).
//
// A client subscription to a group this daemon does not know makes the
// group (an adapter-membership group for one of the adapter group names).
// A client subscription is approved at once when the group can serve it,
// refused at once when the group cannot take subscriptions, or waits in
// the group (while it inserts itself) until the protocol manager runs it.
// Approval enters the subscriber and sends it its first, full
// notification; refusal sends the client a delayed error (request kind 10)
// and deletes the subscriber.  Errors: 12 name too long, 1 nonexistent
// group (also for the name server's and the broadcast service's reserved
// group names), 9 subscriber failed.
//
// Ownership: the protocol manager owns a waiting protocol; the subscriber
// owns one that finished in its constructor.  The protocol deletes the
// subscriber it refuses once constructed.
//
// Main thread of the daemon only.
#pragma once

#include "SVProtocol.h"
#include "SuppCounts.h"

class SGroup;
class SGroupName;
class SProvider;
class SSubscriber;
class SSuppContainer;

class SSubscribeProtocol final : public SVProtocol, public SuppCounted<SSubscribeProtocol> {
 public:
  // A client's subscription for member to the group named name (taken);
  // group may be null (the group is then made here).  Takes request.
  SSubscribeProtocol(SSubscriber* member, SGroup* group, SGroupName* name, SSuppContainer* request);
  // Target group _target's subscription to source (may be null: made
  // here) named name (taken); proposer is the target's special provider.
  SSubscribeProtocol(SGroup* _target, SGroup* source, SGroupName* name, SProvider* proposer);
  ~SSubscribeProtocol() override;

  void Execute() override;
  void SendToGL(Boolean _sendSticky) override;
  Boolean IsProtocolValid() override;
  void ProtocolIsInvalid() override;
  void DisownProtocol() override { ClearProposer(); }
  void WriteData(TraceStream& ts) override;
  void WriteData(TraceStream& ts, TraceLevel level) override;

  // The proposer forgets this protocol; proposer and subscriber become null.
  void ClearProposer();
  SSubscriber* GetSubscriber() const { return subscriber; }
  Boolean IsForTargetGroup() const { return forTargetGroup; }
  // The protocol ended inside its constructor: no group keeps it, its
  // maker deletes it (a client's subscriber does so for its own).
  Boolean FinishedAtOnce() const { return finishedAtOnce; }

  // A name no client may subscribe to (the name server's meta-group and the
  // broadcast service's group).
  static Boolean IsReservedName(const SGroupName& name);

 protected:
  void Approved() override;
  void Rejected() override;
  int BuildNotification() override;
  int BuildMessage() override;
  int GetRequestType() override { return 10; }

 private:
  // With a group: served at once, refused at once, or left waiting in it.
  void SubscribeOrWait();
  // No group: makes it locally, named name (taken; a copy of the
  // protocol's name when null), with this protocol waiting in it.
  void CreateGroup(SGroupName* name);

  SSubscriber* subscriber = nullptr;
  SGroupName* groupName = nullptr;
  Boolean constructed = FALSE;
  Boolean forTargetGroup = FALSE;
  Boolean finishedAtOnce = FALSE;
  SGroup* targetGroup = nullptr;
};
