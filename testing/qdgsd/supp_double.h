// A recording double of the layers above the supplicant layer (providers,
// subscribers, protocols, votes, responsiveness checkers and groups), for
// tests of the supplicant layer.
//
// While a SuppDouble lives it is the seam in force (SetSuppSeam) and the
// request decoders' builders (SetSuppBuilders), and records every call the
// supplicant layer makes of it, in order, as one Call each.
// The members it makes (RecordingMember) file themselves in their client's
// member list as a real provider or subscriber does, and record what their
// client asks of them (SupplicantFailed, votes, proposals, responsiveness
// changes).  Votes, protocols, checkers and groups are inert handles made by
// the builders or by MakeVote, MakeProtocol, MakeResponsiveness and
// MakeGroup (the builders' handles are labelled "vote", "state", "pbm",
// "leave", "expel" and "responsiveness"); the double knows
// which are still alive, so a test sees exactly what was destroyed.  The
// client gets no notice for anything here.
//
// Knobs: refuseMembers makes every create answer null (taking the objects);
// subscribersValid FALSE makes new subscribers report themselves invalid.
//
// Threads: the test's main thread only (like the layer it serves).
#pragma once

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "SGroup.h"
#include "SSuppBuilders.h"
#include "SSuppSeam.h"
#include "SVSuppMember.h"

namespace suppdouble {

class SuppDouble;

// One recorded call: what was asked, the client's token where one was
// given (-1 otherwise) and the handle or value it concerned.
struct Call {
  std::string what;
  SToken token = -1;
  std::string detail;
};

// A provider (type 1) or subscriber (type 2) of a client.
class RecordingMember : public SVSuppMember {
 public:
  RecordingMember(SuppDouble& owner, SToken token, SMemberName* name, NodeNum node,
                  SSupplicant* client, int type);
  // Leaves its client's member list when it still has a client.
  ~RecordingMember() override;

  void SupplicantFailed() override;
  Boolean NodeFailed(Boolean needVote, Boolean last) override;
  void SendMessage(SSuppNotice* notice) override;
  void WriteShort(TraceStream& ts) override;
  void RegisterVote(SVote* vote, Boolean fromClient) override;
  void HandleProtocolProposalMessage(SProviderId* id, SVProtocol* protocol) override;
  int ChangedResponsivenessResult(int rc) override;

  SSupplicant* Client() const { return supplicant; }

 private:
  SuppDouble& owner_;
};

// A group that only has a name (the meta-group layer's calls do nothing).
class RecordingGroup : public SGroup {
 public:
  explicit RecordingGroup(std::string name) : name_(std::move(name)) {}
  void IncomingMessage(PBContainer*) override {}
  void SelfInsertedCallback(int, int) override {}
  void SelfDeletedCallback() override {}
  void WeAreGroupLeader() override {}
  void MetaGroupInsertDone(NodeNum) override {}
  void MetaGroupDeleteDone(NodeNum) override {}
  void BroadcastSent() override {}
  const std::string& Name() const { return name_; }

 private:
  std::string name_;
};

class SuppDouble : public SSuppSeam, public SSuppBuilders {
 public:
  SuppDouble();
  // Puts the previous seam back; destroys the members, handles and objects
  // it still holds.
  ~SuppDouble() override;
  SuppDouble(const SuppDouble&) = delete;
  SuppDouble& operator=(const SuppDouble&) = delete;

  // ---- What tests read and set ---------------------------------------------
  std::vector<Call> calls;
  bool refuseMembers = false;
  Boolean subscribersValid = TRUE;

  // The calls' names, in order ("CreateProvider", "RegisterVote" ...).
  std::vector<std::string> Names() const;
  // How many calls had that name.
  int Count(const std::string& what) const;
  void Record(const std::string& what, SToken token = -1, const std::string& detail = "");

  // Inert handles; the label is what calls record as their detail.
  SVote* MakeVote(const std::string& label);
  SVProtocol* MakeProtocol(const std::string& label);
  SResponsiveness* MakeResponsiveness(const std::string& label);
  SGroup* MakeGroup(const std::string& name);
  // Whether a handle or group is still alive (not destroyed through the
  // seam).
  bool Alive(const void* handle) const {
    return handles_.count(handle) != 0 || groups_.count(static_cast<const SGroup*>(handle)) != 0;
  }
  std::string Label(const void* handle) const;
  // Members still alive.
  const std::set<RecordingMember*>& Members() const { return members_; }

  // Called by RecordingMember.
  void MemberGone(RecordingMember* member) { members_.erase(member); }
  void DestroyHandle(const void* handle);

  // ---- The seam --------------------------------------------------------------
  SVSuppMember* CreateProvider(SToken token, SMemberName* name, NodeNum node, SSupplicant* client,
                               unsigned short instance, unsigned char clientLevel,
                               unsigned char suppLevel, SSuppContainer* container,
                               SGroupAttributes* attributes, SGroup* group, Boolean local) override;
  SVSuppMember* CreateSubscriber(SToken token, SMemberName* name, NodeNum node, SSupplicant* client,
                                 Subscriptions request, SSuppContainer* container,
                                 SGroupName* groupName, SGroup* group) override;
  Boolean SubscriberIsValid(SVSuppMember* subscriber) override;
  void DestroyProtocol(SVProtocol* protocol) override;
  void WriteProtocol(TraceStream& ts, SVProtocol* protocol, TraceLevel level) override;
  void DisownProtocol(SVProtocol* protocol) override;
  void DestroyVote(SVote* vote) override;
  void WriteVote(TraceStream& ts, SVote* vote) override;
  void DestroyResponsiveness(SResponsiveness* checker) override;
  void HandleResponsivenessMessage(SResponsiveness* checker, SProtocolToken* token,
                                   int result) override;
  void WriteResponsiveness(TraceStream& ts, SResponsiveness* checker) override;
  void CreateHostMembershipGroup() override;
  Boolean GroupNameIs(SGroup* group, const SGroupName& name) override;
  void DestroyGroup(SGroup* group) override;
  void WriteGroup(TraceStream& ts, SGroup* group, ESuppGroupPrint what, int arg) override;
  Boolean ClearSentProtocol(SGroup* group, SProviderId* id, int type) override;
  SVProtocol* FindAndClearUnsentProtocol(SGroup* group, SProviderId* id, int type,
                                         int flags) override;
  Boolean WeAreGL(SGroup* group) override;
  void CancelAnnouncementProtocols(SGroup* group, SProviderId* id) override;
  void CancelFailureProtocol(SGroup* group, SProviderId* id, int a, int b, int c) override;
  SProvider* FindProvider(SGroup* group, SProviderId* id) override;
  void DeleteTransientProtocol(SGroup* group, SProvider* provider) override;

  // ---- The builders (each takes what it is handed) ---------------------------
  SResponsiveness* NewResponsiveness(SSupplicant* client, int type, long interval,
                                     uint16_t responseTimeLimit, uint32_t counterLocation,
                                     uint32_t counterLength) override;
  SVProtocol* NewStateProtocol(SProtocolToken* token, uint16_t phases, uint16_t timeLimit,
                               SStateValue* value, SSuppContainer* container) override;
  SVProtocol* NewPBMProtocol(SProtocolToken* token, uint16_t phases, uint16_t timeLimit,
                             SProviderMessage* message, SSuppContainer* container) override;
  SVProtocol* NewLeaveProtocol(SProtocolToken* token, uint16_t phases, uint16_t timeLimit,
                               uint32_t leaveCode, SSuppContainer* container) override;
  SVProtocol* NewExpelProtocol(SProtocolToken* token, uint16_t phases, uint16_t timeLimit,
                               uint16_t deactPhase, uint32_t n, SProviderId* ids,
                               STSuppNames* deactFlag, SSuppContainer* container) override;
  SVote* NewVote(SProtocolToken* token, int vote, int defaultVote, int voters, uint32_t stateLength,
                 const void* state, uint32_t messageLength, const void* message) override;

 private:
  void* NewHandle(const std::string& label);

  SSuppSeam* previous_;
  std::map<const void*, std::string> handles_;
  std::set<const SGroup*> groups_;
  std::set<RecordingMember*> members_;
  // Objects handed over with members (destroyed with the double).
  std::vector<SGroupAttributes*> attributes_;
  std::vector<SGroupName*> groupNames_;
  std::vector<SSuppContainer*> containers_;
};

}  // namespace suppdouble
