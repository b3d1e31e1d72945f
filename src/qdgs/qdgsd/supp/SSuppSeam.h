// SSuppSeam: what the supplicant layer asks of the providers, subscribers,
// protocols, votes, responsiveness checkers and groups that the layers above
// it (process groups, join/leave protocols, members) will implement.
//
// The supplicant layer (SSupplicant, SSuppControl, the request decoders of
// SSuppMessage and the member base SVSuppMember) never names those classes'
// constructors or members directly: it calls the seam in force, SuppSeam().
// Until those layers exist the product's seam answers "not yet": every
// create is refused (null, with one TRACE_WARNING line naming the request),
// every lookup finds nothing, and the stand-in vote and protocol handles it
// makes are inert records that can only be printed and destroyed, so that
// the supplicant's own checks (init, token bounds, occupied slots) still run
// and are logged.  Tests install a recording double with SetSuppSeam.
//
// Ownership: a create that returns non-null has taken every object handed
// to it (names, attributes, containers, values, the token of a protocol);
// one that returns null has taken nothing, and the caller disposes of them.
// A vote or protocol handle is destroyed only through DestroyVote and
// DestroyProtocol (or by the member or group it is handed to).
//
// Threads: the daemon's main thread only, like everything of this layer.
#pragma once

#include <cstdint>

#include "Identifiers.h"
#include "SuppTypes.h"
#include "TraceStream.h"

class SGroup;
class SGroupAttributes;
class SGroupName;
class SMemberName;
class SProtocolToken;
class SProvider;
class SProviderId;
class SProviderMessage;
class SResponsiveness;
class SStateValue;
class SSuppContainer;
class SSupplicant;
class STSuppNames;
class SVProtocol;
class SVSuppMember;
class SVote;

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

  // ---- Protocols proposed by a client (SSuppMessage's decoders) -------
  // Each takes token, value, container (and the expel's ids and flag) on
  // success.  Null: refused.
  virtual SVProtocol* CreateStateProtocol(SProtocolToken* token, unsigned short phases,
                                          unsigned short timeLimit, SStateValue* value,
                                          SSuppContainer* container) = 0;
  virtual SVProtocol* CreatePBMProtocol(SProtocolToken* token, unsigned short phases,
                                        unsigned short timeLimit, SProviderMessage* message,
                                        SSuppContainer* container) = 0;
  virtual SVProtocol* CreateLeaveProtocol(SProtocolToken* token, unsigned short phases,
                                          unsigned short timeLimit, unsigned long leaveCode,
                                          SSuppContainer* container) = 0;
  // ids: an array of count identities made with new[].
  virtual SVProtocol* CreateExpelProtocol(SProtocolToken* token, unsigned short phases,
                                          unsigned short timeLimit, unsigned short deactPhase,
                                          int count, SProviderId* ids, STSuppNames* deactFlag,
                                          SSuppContainer* container) = 0;
  virtual void DestroyProtocol(SVProtocol* protocol) = 0;
  // The protocol's WriteData at that level.
  virtual void WriteProtocol(TraceStream& ts, SVProtocol* protocol, TraceLevel level) = 0;
  // The proposer of an unsent protocol is gone (SVProtocol::DisownProtocol).
  virtual void DisownProtocol(SVProtocol* protocol) = 0;

  // ---- Votes (SSuppMessage's vote decoder) -----------------------------
  // A normal vote; the bytes are copied, the token is not taken.  Null:
  // refused.
  virtual SVote* CreateVote(const SProtocolToken& token, int value, int defaultValue, int voters,
                            unsigned stateLength, const void* state, unsigned messageLength,
                            const void* message) = 0;
  virtual void DestroyVote(SVote* vote) = 0;
  virtual void WriteVote(TraceStream& ts, SVote* vote) = 0;

  // ---- Responsiveness checking of a client ----------------------------
  // The ping checker of a client (type 1).  Null: the client has none.
  virtual SResponsiveness* CreateResponsiveness(SSupplicant* client, int type, long interval,
                                                unsigned short responseTimeLimit,
                                                uint32_t counterLocation,
                                                uint32_t counterLength) = 0;
  virtual void DestroyResponsiveness(SResponsiveness* checker) = 0;
  // Takes the token in every case.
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
};

// The seam in force: the installed one, else the product's "not yet" seam.
SSuppSeam& SuppSeam();
// Installs seam (null: back to the product's); returns the one it replaces
// (null when that was the product's).  Not owned.
SSuppSeam* SetSuppSeam(SSuppSeam* seam);
