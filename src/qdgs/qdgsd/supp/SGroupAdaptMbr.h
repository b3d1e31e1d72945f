// SGroupAdaptMbr: an adapter-membership group.  Its members are the network
// adapters of one kind of network that are up, as the topology services
// report them: one pseudo-provider per adapter, identified by the adapter
// instance and its node.  Clients only subscribe to it (by one of the seven
// built-in adapter group names); no client joins it.
//
// Each daemon keeps its own copy, is always its group leader and exchanges
// no daemon messages for it: its join and failure protocols run on this
// daemon alone and reach the subscribers as membership notices.  It is fed
// by its PMAdaptMbr (the topology subscription it makes in
// EstablishMetaGroup), through the frame's AdaptMbrGroup operations.
//
// Operations of SGroup that must never reach such a group are logged as a
// failed assertion; the daemon goes on.  Threads: the main thread only.
#pragma once

#include <cstdint>

#include "DelayedJob.h"
#include "SGroup.h"
#include "SuppCounts.h"
#include "UpperLayers.h"

class PMAdaptMbr;
class SGroupAdaptMbr;

// The pending self-inserted callback of an adapter group: due at once in
// the low-priority queue; runs ClearDelayedInsertCB(FALSE), then
// SelfInsertedCallback(goodness).
class SDelayedAMInsertCB final : public DelayedJob, public SuppCounted<SDelayedAMInsertCB> {
 public:
  SDelayedAMInsertCB(SGroupAdaptMbr* group, Boolean goodness);
  ~SDelayedAMInsertCB() override;
  void main() override;
  void print(TraceStream& ts) const override;

 private:
  SGroupAdaptMbr* group_;
  Boolean goodness_;
};

class SGroupAdaptMbr : public SGroup, public AdaptMbrGroup, public SuppCounted<SGroupAdaptMbr> {
 public:
  // Rows of the adapter group table; the row index is the network number.
  static constexpr int kNumAdapterGroups = 7;
  // Row of the switch network, not open to node 0.
  static constexpr int kSwitchNetwork = 1;

  // TRUE when name is (exact length and bytes) one of the table's names.
  static Boolean IsAdapterGroupName(const SGroupName& name);
  // The attributes of every adapter group, named name (cut to 32 bytes);
  // the caller owns the result.
  static SGroupAttributes* CreateAMGroupAttributes(const SGroupName& name);
  // The table row of name, or -1; noAccess is set TRUE for the switch
  // network on node 0, else FALSE (may be null).
  static int16_t FindNetworkNumber(const SGroupName& name, Boolean* noAccess);
  // The table row as the frame's kind table; null outside 0..6.
  static const AdaptMbrKind* KindOf(int kind);
  // Installs KindOf as the frame's kind table.
  static void InstallKindTable();

  // A group made for a subscription (either may be null): copies name and
  // attrs, adds the subscriber, keeps the subscription and subscribes to
  // the topology services.
  SGroupAdaptMbr(SVProtocol* subscription, SVSuppMember* subscriber, SGroupName* name,
                 SGroupAttributes* attrs);
  ~SGroupAdaptMbr() override;

  // ---- Meta-group upcalls (the group has no meta-group) ----
  void IncomingMessage(PBContainer* container) override;
  void SelfInsertedCallback(int goodness, int groupLeader) override;
  // Takes every provider out of the group's and the node table, deletes it
  // and leaves the group Not Inserted; the group object stays.
  void SelfDeletedCallback() override;
  void WeAreGroupLeader() override;
  void MetaGroupDeleteDone(NodeNum node) override;
  void BroadcastSent() override;

  // ---- The frame's adapter events ----
  using SGroup::MetaGroupInsertDone;
  // An adapter that is up: the first report enters at once, later ones
  // through a join protocol of the special provider.
  void MetaGroupInsertDone(NodeNum node, int32_t instance) override;
  // The initial report has no adapter: waiting subscribers are admitted to
  // the empty group.
  void MetaGroupInsertDone() override;
  void FailedProviders(int count, int* reasons, SProviderId* ids) override;
  void ScheduleSelfInsertedCallback(int valid) override { SetDelayedInsertCB(valid); }
  void WriteGroup(TraceStream& ts) override { WriteData(ts); }

  // ---- Operations of SGroup that differ ----
  void SendToGL(SDaemonMessage* message, Boolean sticky) override;
  int CancelStickyContainer(PBContainer* container) override;
  void SendMessage(SDaemonMessage* message, NodeNum node) override;
  void SendBroadcast(SDaemonMessage* message, Boolean ackType) override;
  void ExecutePendingProtocols() override;
  Boolean UseInserteeMap() override { return FALSE; }
  Boolean SourceTargetJoinCheck(SProviderId* joiner) override;
  void ChangedResponsivenessResult(SProvider* changer, SProviderId* id, int result) override;
  // A join is refused with error 8 when it runs.
  void JoinTheGroup(SJoinProtocol* join) override;
  Boolean AcceptsMember(SVSuppMember* member) override;
  // TRUE when the caller is to run the subscription at once; otherwise the
  // group keeps it, or it carries error 1 (nonexistent group).
  Boolean SubscribeToTheGroup(SVProtocol* subscription);
  void SubmitProtocolProposal(SVProtocol* protocol) override;
  // Refused (and the reflection deleted).
  void SubmitReflectionProtocol(SReflectionProtocol* reflection) override;
  void InsertTargetGroup(SGroup* target) override;
  // 0.
  int RemoveTargetGroup(SGroup* target) override;
  void InsertSourceGroup(SGroup* source) override;
  void RemoveSourceGroup() override;
  void SourceGroupCompleted() override;
  void SourceProvidersGone(NodeNum node, int count) override;
  Boolean ProviderSupplicantFailed(SProvider* provider, Boolean toldGL,
                                   Boolean cancelJoin) override;
  // Sends nothing (the members are no clients); providerCount.
  int SendLocalNotification(SSuppNotice* notice) override;
  Boolean BatchLeaves() override { return TRUE; }
  Boolean BatchJoins() override { return TRUE; }
  uint16_t NumberOfNodeEntries() override { return 1; }
  int NumberOfNodes() override { return 1; }
  Boolean WeAreGL() override { return TRUE; }
  Boolean GroupInvalidForSubscriptions() const override;
  void FulfillWaitingSubscribers(Boolean execute) override;
  void EstablishMetaGroup() override;
  void DiscardOldAttributes(Boolean useRunningJoin) override;

  // ---- Operations of its own ----
  void SetDelayedInsertCB(Boolean goodness);
  // Drops the pending callback job (deleted when cancel).
  void ClearDelayedInsertCB(Boolean cancel);
  void SelfInsertedCallback(Boolean goodness);

  SDelayedAMInsertCB* PendingInsertCB() const { return delayedInsertCB; }
  PMAdaptMbr* TopologySubscription() const { return topologySubscription; }
  uint32_t State() const { return state; }

 protected:
  SProtocolMgr* CreateProtocolMgr() override;
  void SetupSourceGroup() override {}

 private:
  // A failed assertion naming the operation.
  static void NeverCalled(const char* operation);

  SDelayedAMInsertCB* delayedInsertCB = nullptr;
  Boolean inNullInsertDone = FALSE;
  PMAdaptMbr* topologySubscription = nullptr;
};
