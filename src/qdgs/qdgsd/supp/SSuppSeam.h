// SSuppSeam: what the supplicant layer asks of the providers, subscribers,
// protocols, votes, responsiveness checkers and groups that the layers above
// it (process groups, join/leave protocols, members) will implement.
//
// The supplicant layer (SSupplicant, SSuppControl, the request decoders of
// SSuppMessage, the member base SVSuppMember, the voting base SVProtocol and
// the notices SSuppNotice) never names those classes' constructors or
// members directly:
// it calls the seam in force, SuppSeam().  This is its one road to groups
// and protocols: tests run the client and voting classes over groups that
// a seam stands in for and observe the calls they make.
// The protocols, votes and responsiveness checkers that the request
// decoders make come from SSuppBuilders; this seam destroys and prints
// them.  The product's seam serves joins with the real classes: a join
// makes an SProvider, whose join protocol reaches (or makes) the SGroup,
// and the group operations and the voting base's group calls reach that
// SGroup; a client's vote reaches its provider, which passes it to its
// voting protocol; a client's failure reaches its real providers, which
// start their group's failure protocol; a subscription makes an
// SSubscriber, whose protocol reaches (or makes) the group; a client's
// responsiveness checker is destroyed, printed and given the client's
// answers.  The protocol look-ups of a departing provider find nothing.  Tests
// install a seam of their own with SetSuppSeam (most derive from the
// product's, SProductSeam.h, and observe a few calls).
//
// Ownership: a create takes every object handed to it (names, attributes,
// containers), also when it answers null.
//
// Threads: the daemon's main thread only, like everything of this layer.
#pragma once

#include <cstdint>

#include "Identifiers.h"
#include "SProtocolToken.h"
#include "SuppTypes.h"
#include "TraceStream.h"

class PBContainer;
class SDaemonMessage;
class SGroup;
class SGroupAttributes;
class SGroupName;
class SMemberName;
class SNodeTable;
class SProtocolMgr;
class SProvider;
class SProviderId;
class SProviderMessage;
class SResponsiveness;
class SStateValue;
class SSuppNotice;
class SSuppContainer;
class SSupplicant;
class STSuppNames;
class SVProtocol;
class SVSuppMember;
class SVote;

// The token of no group (SVProtocol.cpp).
extern const SProtocolToken wildCardProtocolToken;

// What a group printer of the displays writes.
enum ESuppGroupPrint : int32_t {
  kGroupPrintData = 0,       // the group's WriteData
  kGroupPrintName = 1,       // its WriteName
  kGroupPrintState = 2,      // its WriteState
  kGroupPrintMemberIds = 3,  // its WriteMemberIds(arg): the member lists the flags select
  kGroupPrintVoting = 4,     // its WriteVotingInfo(arg != 0)
};

class SSuppSeam {
 public:
  virtual ~SSuppSeam() = default;

  // ---- Members of a client (SSupplicant's join and subscribe) ----------
  // The local provider of a join (SProvider); its member base files itself
  // in the client's member list under token.  Null: refused.
  virtual SVSuppMember* CreateProvider(SToken token, SMemberName* name, NodeNum node,
                                       SSupplicant* client, unsigned short instance,
                                       unsigned char clientLevel, unsigned char suppLevel,
                                       SSuppContainer* container, SGroupAttributes* attributes,
                                       SGroup* group, Boolean local) = 0;
  // The local subscriber of a subscription (SSubscriber).  Null: refused.
  virtual SVSuppMember* CreateSubscriber(SToken token, SMemberName* name, NodeNum node,
                                         SSupplicant* client, Subscriptions request,
                                         SSuppContainer* container, SGroupName* groupName,
                                         SGroup* group) = 0;
  // FALSE when the new subscriber was rejected or is dissolving.
  virtual Boolean SubscriberIsValid(SVSuppMember* subscriber) = 0;

  // ---- Protocols, votes and checkers made by the request decoders --------
  // (SSuppBuilders makes them; here is what the supplicant and the member
  // base do with them.)
  virtual void DestroyProtocol(SVProtocol* protocol) = 0;
  // The protocol's WriteData at that level.
  virtual void WriteProtocol(TraceStream& ts, SVProtocol* protocol, TraceLevel level) = 0;
  // The proposer of an unsent protocol is gone (SVProtocol::DisownProtocol).
  virtual void DisownProtocol(SVProtocol* protocol) = 0;
  virtual void DestroyVote(SVote* vote) = 0;
  virtual void WriteVote(TraceStream& ts, SVote* vote) = 0;
  virtual void DestroyResponsiveness(SResponsiveness* checker) = 0;
  // Passes a client's answer to its checker, which takes the token.
  virtual void HandleResponsivenessMessage(SResponsiveness* checker, SProtocolToken* token,
                                           int result) = 0;
  virtual void WriteResponsiveness(TraceStream& ts, SResponsiveness* checker) = 0;

  // ---- Groups ------------------------------------------------------------
  // Makes the host-membership group (it files itself with AddGroup).
  virtual void CreateHostMembershipGroup() = 0;
  // The group's name equals name (length and bytes).
  virtual Boolean GroupNameIs(SGroup* group, const SGroupName& name) = 0;
  virtual void DestroyGroup(SGroup* group) = 0;
  virtual void WriteGroup(TraceStream& ts, SGroup* group, ESuppGroupPrint what, int arg) = 0;
  // What a departing provider's member base asks of its group.
  virtual Boolean ClearSentProtocol(SGroup* group, SProviderId* id, int type) = 0;
  virtual SVProtocol* FindAndClearUnsentProtocol(SGroup* group, SProviderId* id, int type,
                                                 int flags) = 0;
  virtual Boolean WeAreGL(SGroup* group) = 0;
  virtual void CancelAnnouncementProtocols(SGroup* group, SProviderId* id) = 0;
  virtual void CancelFailureProtocol(SGroup* group, SProviderId* id, int a, int b, int c) = 0;
  virtual SProvider* FindProvider(SGroup* group, SProviderId* id) = 0;
  virtual void DeleteTransientProtocol(SGroup* group, SProvider* provider) = 0;
  // Whether nodes new to the group wait in its node table's insertee map
  // (while a protocol executes on a daemon that is not the group leader).
  virtual Boolean UseInserteeMap(SGroup* /*group*/) { return FALSE; }

  // ---- What a voting protocol reads of its group and tells it -------------
  // (The product's answers for a null group are the same as here: the
  // wild-card token, nothing current, no protocol manager, no members.)
  virtual SProtocolToken GroupProtocolToken(SGroup* /*group*/) { return wildCardProtocolToken; }
  virtual void SetGroupProtocolToken(SGroup* /*group*/, const SProtocolToken& /*token*/) {}
  // FALSE when the group has moved past token (the protocol is stale).
  virtual Boolean TokenIsCurrent(SGroup* /*group*/, const SProtocolToken& /*token*/) {
    return TRUE;
  }
  // The group runs its pending protocols after seconds (a delayed job).
  virtual void EstablishDelayedProtocol(SGroup* /*group*/, int /*seconds*/) {}
  virtual SProtocolMgr* GroupProtocolMgr(SGroup* /*group*/) { return nullptr; }
  virtual int StateValueLength(SGroup* /*group*/) { return 0; }
  virtual int NumberOfProviders(SGroup* /*group*/) { return 0; }
  virtual int NumberOfLocalProviders(SGroup* /*group*/) { return 0; }
  virtual int NumberOfLocalMembers(SGroup* /*group*/) { return 0; }
  // TRUE when the group can no longer serve subscribers (a subscriber's
  // notice then says it dissolved).
  virtual Boolean GroupInvalidForSubscriptions(SGroup* /*group*/) { return FALSE; }
  // The group's current providers / state value packed at dest; the end of
  // what was written.  Called with a group only.
  virtual char* FillCurrProviders(SGroup* /*group*/, int /*num*/, int /*width*/, void* dest,
                                  Boolean /*shortIds*/) {
    return static_cast<char*>(dest);
  }
  virtual char* FillCurrStateInfo(SGroup* /*group*/, int /*width*/, void* dest) {
    return static_cast<char*>(dest);
  }

  // ---- What a voting protocol asks of its group beyond SGroup's own -------
  // (The answers here are those of a one-node group that keeps nothing.)
  virtual int NumberOfNodes(SGroup* /*group*/) { return 1; }
  virtual void MergeInserteeNodes(SGroup* /*group*/) {}
  // Sends message to the group leader (kept and resent when sticky); the
  // message stays the caller's.
  virtual void SendToGL(SGroup* /*group*/, SDaemonMessage* /*message*/, Boolean /*sticky*/) {}
  // Cancels a sticky submission; non-zero on failure.
  virtual int CancelStickyContainer(SGroup* /*group*/, PBContainer* /*container*/) { return 0; }
  // Broadcasts message to the group's nodes; the message stays the caller's.
  virtual void SendBroadcast(SGroup* /*group*/, SDaemonMessage* /*message*/, Boolean /*ackType2*/) {
  }
  // The group takes value as its current state value (ownership passes; the
  // caller still reads it until its notices are built).
  virtual void StoreNewStateValue(SGroup* /*group*/, SStateValue* /*value*/, Boolean /*notify*/) {}
  // notice to every local provider / every local subscriber.
  virtual void SendLocalNotification(SGroup* /*group*/, SSuppNotice* /*notice*/) {}
  virtual void SendSubscriberNotification(SGroup* /*group*/, SSuppNotice* /*notice*/) {}
  // Each local provider gets / loses protocol as its voting protocol.
  virtual void SendLocalProtocol(SGroup* /*group*/, SVProtocol* /*protocol*/) {}
  virtual void ClearLocalProtocol(SGroup* /*group*/, SVProtocol* /*protocol*/) {}
  // The group's attributes and node table; null when it has none.
  virtual SGroupAttributes* GroupAttributes(SGroup* /*group*/) { return nullptr; }
  virtual SNodeTable* GroupNodeTable(SGroup* /*group*/) { return nullptr; }
  // The group counts one more dropped protocol.
  virtual void CountDroppedProtocol(SGroup* /*group*/) {}
  // count providers failed, each for its reason.
  virtual void FailedProviders(SGroup* /*group*/, int /*count*/, int* /*reasons*/,
                               SProviderId* /*ids*/) {}
  // Nodes of the vote map still to vote.
  virtual int NumberOfNodesToVote(SGroup* /*group*/) { return 0; }
  // The group's local providers with their votes.
  virtual void WriteLocalProviders(SGroup* /*group*/, TraceStream& /*ts*/) {}
  // The group's node table print of the nodes that have (voted TRUE) or
  // have not voted.
  virtual void WriteVotedNodes(SGroup* /*group*/, TraceStream& /*ts*/, Boolean /*voted*/) {}
};

// The seam in force: the installed one, else the product's "not yet" seam.
SSuppSeam& SuppSeam();
// Installs seam (null: back to the product's); returns the one it replaces
// (null when that was the product's).  Not owned.
SSuppSeam* SetSuppSeam(SSuppSeam* seam);
