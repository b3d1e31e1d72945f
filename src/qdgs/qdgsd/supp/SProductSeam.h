// SProductSeam: the seam this daemon runs with (SSuppSeam.h): what the
// supplicant layer asks of the members, protocols and groups reaches the
// real classes.  Tests that need to see some of those calls derive from it
// and override only those.
//
// Threads: the daemon's main thread only.
#pragma once

#include "SGroup.h"
#include "SGroupAttributes.h"
#include "SGroupHostMbr.h"
#include "SGroupName.h"
#include "SMemberName.h"
#include "SProvider.h"
#include "SResponsiveness.h"
#include "SStateValue.h"
#include "SSubscriber.h"
#include "SSuppContainer.h"
#include "SSuppSeam.h"
#include "SVProtocol.h"
#include "SVote.h"

// What this daemon serves: joins make real providers, whose join protocols
// reach the real groups; the voting base reaches its group and its node
// table, the providers' proposals and a departing provider's queued
// protocols reach the group and its protocol manager, clients' votes are
// real votes, and a client's failure reaches its real providers.
// Subscriptions make real subscribers; clients' responsiveness checkers are
// real.
class SProductSeam : public SSuppSeam {
 public:
  SVSuppMember* CreateProvider(SToken token, SMemberName* name, NodeNum node, SSupplicant* client,
                               unsigned short instance, unsigned char clientLevel,
                               unsigned char suppLevel, SSuppContainer* container,
                               SGroupAttributes* attributes, SGroup* group,
                               Boolean conditional) override {
    // The provider files itself in the client's member list and starts its
    // join; it takes the name, the attributes and the request.
    return new SProvider(token, name, node, client, instance, clientLevel, suppLevel, container,
                         attributes, group, conditional);
  }
  SVSuppMember* CreateSubscriber(SToken token, SMemberName* name, NodeNum node, SSupplicant* client,
                                 Subscriptions request, SSuppContainer* container,
                                 SGroupName* groupName, SGroup* group) override {
    // The subscriber files itself in the client's member list and starts
    // its subscription; it takes the name, the group name and the request.
    return new SSubscriber(token, name, node, client, request, container, groupName, group);
  }
  Boolean SubscriberIsValid(SVSuppMember* subscriber) override {
    auto* s = dynamic_cast<SSubscriber*>(subscriber);
    return s ? s->IsActive() : FALSE;
  }

  void DestroyProtocol(SVProtocol* protocol) override { delete protocol; }
  void WriteProtocol(TraceStream& ts, SVProtocol* protocol, TraceLevel level) override {
    if (protocol) protocol->WriteData(ts, level);
  }
  void DisownProtocol(SVProtocol* protocol) override {
    if (protocol) protocol->DisownProtocol();
  }
  void DestroyVote(SVote* vote) override { delete vote; }
  void WriteVote(TraceStream& ts, SVote* vote) override {
    if (vote) vote->WriteData(ts);
  }
  void DestroyResponsiveness(SResponsiveness* checker) override { delete checker; }
  void HandleResponsivenessMessage(SResponsiveness* checker, SProtocolToken* token,
                                   int result) override {
    if (checker)
      checker->HandleResponsivenessMessage(token, result);
    else
      delete token;
  }
  void WriteResponsiveness(TraceStream& ts, SResponsiveness* checker) override {
    if (checker) checker->WriteData(ts);
  }

  void CreateHostMembershipGroup() override {
    // The group files itself with the registry and lives until the end.
    (void)new SGroupHostMbr();
  }
  Boolean GroupNameIs(SGroup* group, const SGroupName& name) override {
    return group ? group->NameIs(name) : FALSE;
  }
  void DestroyGroup(SGroup* group) override { delete group; }
  void WriteGroup(TraceStream& ts, SGroup* group, ESuppGroupPrint what, int arg) override {
    if (!group) return;
    switch (what) {
      case kGroupPrintData: group->WriteData(ts); break;
      case kGroupPrintName: group->WriteName(ts); break;
      case kGroupPrintState: group->WriteState(ts); break;
      case kGroupPrintMemberIds: group->WriteMemberIds(ts, arg); break;
      case kGroupPrintVoting: group->WriteVotingInfo(arg, ts); break;
    }
  }
  Boolean ClearSentProtocol(SGroup* group, SProviderId* id, int type) override {
    return (group && group->ClearSentProtocol(id, type)) ? TRUE : FALSE;
  }
  SVProtocol* FindAndClearUnsentProtocol(SGroup* group, SProviderId* id, int type,
                                         int flags) override {
    return group ? group->FindAndClearUnsentProtocol(id, type, flags) : nullptr;
  }
  Boolean WeAreGL(SGroup* group) override { return group ? group->WeAreGL() : FALSE; }
  void CancelAnnouncementProtocols(SGroup* group, SProviderId* id) override {
    if (group) (void)group->CancelAnnouncementProtocols(id);
  }
  void CancelFailureProtocol(SGroup* group, SProviderId* id, int flags, int alsoQueued,
                             int reason) override {
    if (group) (void)group->CancelFailureProtocol(id, flags, alsoQueued, reason);
  }
  SProvider* FindProvider(SGroup* group, SProviderId* id) override {
    return group ? group->FindProvider(id) : nullptr;
  }
  void DeleteTransientProtocol(SGroup* group, SProvider* provider) override {
    if (group) group->DeleteTransientProtocol(provider);
  }
  Boolean UseInserteeMap(SGroup* group) override { return group ? group->UseInserteeMap() : FALSE; }

  // What the voting base reads of its group and tells it.
  SProtocolToken GroupProtocolToken(SGroup* group) override {
    return group ? group->ProtocolToken() : wildCardProtocolToken;
  }
  void SetGroupProtocolToken(SGroup* group, const SProtocolToken& token) override {
    if (group) group->SetProtocolToken(token);
  }
  Boolean TokenIsCurrent(SGroup* group, const SProtocolToken& token) override {
    return group ? group->TokenIsCurrent(token) : TRUE;
  }
  void EstablishDelayedProtocol(SGroup* group, int seconds) override {
    if (group) group->EstablishDelayedProtocol(seconds);
  }
  SProtocolMgr* GroupProtocolMgr(SGroup* group) override {
    return group ? group->GetProtocolMgr() : nullptr;
  }
  int StateValueLength(SGroup* group) override { return group ? group->StateValueLength() : 0; }
  int NumberOfProviders(SGroup* group) override { return group ? group->NumberOfProviders() : 0; }
  int NumberOfLocalProviders(SGroup* group) override {
    return group ? group->NumberOfLocalProviders() : 0;
  }
  int NumberOfLocalMembers(SGroup* group) override {
    return group ? group->NumberOfLocalMembers() : 0;
  }
  Boolean GroupInvalidForSubscriptions(SGroup* group) override {
    return group ? group->GroupInvalidForSubscriptions() : FALSE;
  }
  char* FillCurrProviders(SGroup* group, int num, int width, void* dest,
                          Boolean shortIds) override {
    return group->FillCurrProviders(num, width, dest, shortIds);
  }
  char* FillCurrStateInfo(SGroup* group, int width, void* dest) override {
    return group->FillCurrStateInfo(width, dest);
  }

  // What the voting base asks of its group.
  int NumberOfNodes(SGroup* group) override { return group ? group->NumberOfNodes() : 1; }
  void SendToGL(SGroup* group, SDaemonMessage* message, Boolean sticky) override {
    if (group) group->SendToGL(message, sticky);
  }
  int CancelStickyContainer(SGroup* group, PBContainer* container) override {
    return group ? group->CancelStickyContainer(container) : 0;
  }
  void SendBroadcast(SGroup* group, SDaemonMessage* message, Boolean ackType2) override {
    if (group) group->SendBroadcast(message, ackType2);
  }
  void StoreNewStateValue(SGroup* group, SStateValue* value, Boolean notify) override {
    if (group)
      group->StoreNewStateValue(value, notify);
    else
      delete value;
  }
  void MergeInserteeNodes(SGroup* group) override {
    if (group) group->MergeInserteeNodes();
  }
  void CountDroppedProtocol(SGroup* group) override {
    if (group) group->CountDroppedProtocol();
  }
  void SendLocalNotification(SGroup* group, SSuppNotice* notice) override {
    if (group) (void)group->SendLocalNotification(notice);
  }
  void SendSubscriberNotification(SGroup* group, SSuppNotice* notice) override {
    if (group) (void)group->SendSubscriberNotification(notice);
  }
  void SendLocalProtocol(SGroup* group, SVProtocol* protocol) override {
    if (group) (void)group->SendLocalProtocol(protocol);
  }
  void ClearLocalProtocol(SGroup* group, SVProtocol* protocol) override {
    if (group) (void)group->ClearLocalProtocol(protocol);
  }
  void WriteLocalProviders(SGroup* group, TraceStream& ts) override {
    if (group) group->WriteLocalProviders(ts);
  }
  void FailedProviders(SGroup* group, int count, int* reasons, SProviderId* ids) override {
    if (group) group->FailedProviders(count, reasons, ids);
  }
  SGroupAttributes* GroupAttributes(SGroup* group) override {
    return group ? group->GetAttributes() : nullptr;
  }
  SNodeTable* GroupNodeTable(SGroup* group) override {
    return group ? group->GetNodeTable() : nullptr;
  }
  int NumberOfNodesToVote(SGroup* group) override {
    return group ? group->NumberOfNodesToVote() : 0;
  }
  void WriteVotedNodes(SGroup* group, TraceStream& ts, Boolean voted) override {
    if (!group) return;
    if (voted)
      group->WriteVotedNodes(ts);
    else
      group->WriteUnvotedNodes(ts);
  }

 private:
  static void NotYet(const char* what, SToken token) {
    gTraceStream << TRACE_LOCATION << TRACE_WARNING << "Client " << what << " for token[" << token
                 << "] is not yet served on this daemon; request dropped." << endl;
  }
};
