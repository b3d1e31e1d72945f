// SGroupHostMbr: the host-membership group "HostMembership", whose members
// are the nodes whose daemons are up: one pseudo-provider per node, with
// the identity (instance 0, node, serial 0, levels 2 and 2), bound to no
// client.  Clients subscribe to it to learn which daemons are up and to be
// told when one comes or goes; no client joins it (a join is refused with
// error 8, return code 11 to the client).
//
// Each daemon keeps its own copy and is always its group leader: the group
// exchanges no daemon messages.  It attaches to the name server's
// meta-group "ZtheNameServerXY", to which every up daemon belongs, at the
// first subscription, and turns that meta-group's node insertions and
// deletions into joins and failures of one member per node; its protocols
// run on this daemon alone (SProtocolMgrHostMbr).
//
// Made once by SSuppControl::CreateSuppControl (through the product seam);
// it files itself with the registry and lives until the daemon ends.
// Operations of SGroup that must never reach it are logged as a failed
// assertion and do nothing; the daemon goes on.  Threads: the main thread
// only.
#pragma once

#include "SGroup.h"
#include "SuppCounts.h"

class SGroupHostMbr : public SGroup, public SuppCounted<SGroupHostMbr> {
 public:
  // The group's name.
  static constexpr const char* kGroupName = "HostMembership";

  // Not Inserted, with its own protocol manager; contacts no meta-group.  A
  // second construction is reported and built all the same.
  SGroupHostMbr();
  ~SGroupHostMbr() override;

  // TRUE once a host-membership group has been constructed (never cleared).
  static Boolean Exists() { return exists_; }

  // ---- Meta-group upcalls ----
  void IncomingMessage(PBContainer* container) override;
  // Good: the up nodes of the meta-group, up to the first one whose
  // insertion is still tentative, enter at once (no join protocol) and the
  // waiting subscriptions run.  Bad: Not Inserted again, the waiting
  // subscriptions are refused.
  void SelfInsertedCallback(int goodness, int groupLeader) override;
  // Takes every member out of the group's and the node table, deletes it
  // and leaves the group Not Inserted; the group object stays.
  void SelfDeletedCallback() override;
  void WeAreGroupLeader() override;
  // A daemon came up: its member joins through a join protocol.
  void MetaGroupInsertDone(NodeNum node) override;
  // A daemon went down: its member fails through the node table.
  void MetaGroupDeleteDone(NodeNum node) override;
  void BroadcastSent() override;

  // ---- Operations of SGroup that differ ----
  void SendToGL(SDaemonMessage* message, Boolean sticky) override;
  int CancelStickyContainer(PBContainer* container) override;
  void SendMessage(SDaemonMessage* message, NodeNum node) override;
  void SendBroadcast(SDaemonMessage* message, Boolean ackType) override;
  void ExecutePendingProtocols() override;
  Boolean UseInserteeMap() override { return FALSE; }
  SVProtocol* FindAndClearUnsentProtocol(SProviderId* id, int type, int flags) override;
  Boolean SourceTargetJoinCheck(SProviderId* joiner) override;
  void ChangedResponsivenessResult(SProvider* changer, SProviderId* id, int result) override;
  // A client's join: refused with error 8 when it runs.
  void JoinTheGroup(SJoinProtocol* join) override;
  Boolean AcceptsMember(SVSuppMember* member) override;
  Boolean CompareAttributes(SGroupAttributes& attrs) override;
  Boolean CompareAttributes(void* packed, unsigned short level) override;
  Boolean AssignAttributesIfNeeded(void* packed, unsigned short level) override;
  // TRUE when the caller is to run the subscription at once; otherwise the
  // group keeps it (inserting itself first when Not Inserted).
  Boolean SubscribeToTheGroup(SVProtocol* subscription) override;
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
  void FailedProviders(int count, int* reasons, SProviderId* ids) override;
  // Sends nothing (the members are no clients); providerCount.
  int SendLocalNotification(SSuppNotice* notice) override;
  Boolean BatchLeaves() override { return TRUE; }
  Boolean BatchJoins() override { return TRUE; }
  uint16_t NumberOfNodeEntries() override { return 1; }
  int NumberOfNodes() override { return 1; }
  Boolean WeAreGL() override { return TRUE; }
  // Inserts into the name server's meta-group; a refused insertion leaves
  // the group Insert Pending with its subscriptions waiting.
  void EstablishMetaGroup() override;

  uint32_t State() const { return state; }

 protected:
  SProtocolMgr* CreateProtocolMgr() override;
  void SetupSourceGroup() override {}

 private:
  struct BaseArgs;
  explicit SGroupHostMbr(BaseArgs&& args);
  // A failed assertion naming the operation.
  static void NeverCalled(const char* operation);
  // A pseudo-provider for node with the membership-member mark; pending:
  // it waits for a join protocol instead of entering the table.
  SProvider* NewNodeProvider(NodeNum node, Boolean pending);

  static inline Boolean exists_ = FALSE;
};
