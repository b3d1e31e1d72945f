// Test support for the supplicant, its registry and its sessions: the
// product's seam, except that a client's joins and subscriptions make fake
// members that record what their client asks of them, and that the calls a
// test observes are recorded, in order, as one Call each.  Votes,
// protocols and checkers are real objects that the test makes with a label
// (MakeVote, MakeProtocol, MakeResponsiveness); the seam knows which are
// still alive, so a test sees exactly what was destroyed.  Groups made by
// MakeGroup are table-less real groups known by a label; they are filed
// with no registry.  Everything the seam does not record reaches the real
// classes.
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
#include "SGroupAttributes.h"
#include "SGroupName.h"
#include "SResponsiveness.h"
#include "SSuppContainer.h"
#include "SSupplicant.h"
#include "SVSuppMember.h"
#include "SVote.h"
#include "supp_member_support.h"
#include "supp_seam_support.h"

namespace suppclient {

class ClientSeam;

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
  RecordingMember(ClientSeam& owner, SToken token, SMemberName* name, NodeNum node,
                  SSupplicant* client, int type)
      : SVSuppMember(token, name, node, client, type, nullptr, nullptr), owner_(owner) {}
  // Leaves its client's member list when it still has a client.
  ~RecordingMember() override;

  void SupplicantFailed() override;
  Boolean NodeFailed(Boolean needVote, Boolean last) override;
  void SendMessage(SSuppNotice* notice) override;
  void WriteShort(TraceStream& ts) override {
    ts << (memberType == 1 ? "[{provider}Member token[" : "[{subscriber}Member token[") << token
       << "]]" << endl;
  }
  void RegisterVote(SVote* vote, Boolean fromClient) override;
  void HandleProtocolProposalMessage(SProviderId* id, SVProtocol* protocol) override;
  int ChangedResponsivenessResult(int rc) override;

  SSupplicant* Client() const { return supplicant; }

 private:
  ClientSeam& owner_;
};

// A real group that is never initialised nor filed, known by its label.
class LabelledGroup : public SGroup {
 public:
  explicit LabelledGroup(std::string name) : name_(std::move(name)) {}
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

class ClientSeam : public ScopedProductSeam {
 public:
  ClientSeam() = default;
  // Destroys the members, objects and groups it still holds; the previous
  // seam is back afterwards.
  ~ClientSeam() override {
    while (!members_.empty()) delete *members_.begin();
    while (!handles_.empty()) DestroyHandle(handles_.begin()->first);
    for (const SGroup* g : groups_) delete g;
    for (SGroupAttributes* a : attributes_) delete a;
    for (SGroupName* n : groupNames_) delete n;
    for (SSuppContainer* c : containers_) delete c;
  }

  // ---- What tests read and set ---------------------------------------------
  std::vector<Call> calls;
  bool refuseMembers = false;
  Boolean subscribersValid = TRUE;

  // How many calls had that name.
  int Count(const std::string& what) const {
    int n = 0;
    for (const Call& c : calls) n += c.what == what ? 1 : 0;
    return n;
  }
  void Record(const std::string& what, SToken token = -1, const std::string& detail = "") {
    calls.push_back(Call{what, token, detail});
  }

  // Real objects, labelled; the label is what calls record as their detail.
  SVote* MakeVote(const std::string& label) { return Keep(new SVote(), kVote, label); }
  SVProtocol* MakeProtocol(const std::string& label) {
    return Keep(new suppmbr::TestProtocol(), kProtocol, label);
  }
  // A checker of client whose first check lies far beyond any test.
  SResponsiveness* MakeResponsiveness(const std::string& label, SSupplicant* client = nullptr) {
    return Keep(new SResponsiveness(client, 1, 86400000u, 0, 0, 0), kChecker, label);
  }
  SGroup* MakeGroup(const std::string& name) {
    auto* group = new LabelledGroup(name);
    groups_.insert(group);
    return group;
  }
  // Whether an object or group is still alive (not destroyed through the
  // seam).
  bool Alive(const void* handle) const {
    return handles_.count(handle) != 0 || groups_.count(static_cast<const SGroup*>(handle)) != 0;
  }
  std::string Label(const void* handle) const {
    if (groups_.count(static_cast<const SGroup*>(handle)))
      return static_cast<const LabelledGroup*>(static_cast<const SGroup*>(handle))->Name();
    auto it = handles_.find(handle);
    return it == handles_.end() ? std::string("(unknown)") : it->second.label;
  }
  // Members still alive.
  const std::set<RecordingMember*>& Members() const { return members_; }

  // Called by RecordingMember.
  void MemberGone(RecordingMember* member) { members_.erase(member); }
  // Deletes an object the seam made; one it did not make is recorded.
  void DestroyHandle(const void* handle) {
    auto it = handles_.find(handle);
    if (it == handles_.end()) {
      Record("DestroyUnknownHandle");
      return;
    }
    const Kind kind = it->second.kind;
    handles_.erase(it);
    void* object = const_cast<void*>(handle);
    switch (kind) {
      case kVote: delete static_cast<SVote*>(object); break;
      case kProtocol: delete static_cast<SVProtocol*>(object); break;
      case kChecker: delete static_cast<SResponsiveness*>(object); break;
    }
  }

  // ---- The seam --------------------------------------------------------------
  SVSuppMember* CreateProvider(SToken token, SMemberName* name, NodeNum node, SSupplicant* client,
                               unsigned short instance, unsigned char clientLevel,
                               unsigned char suppLevel, SSuppContainer* container,
                               SGroupAttributes* attributes, SGroup* group,
                               Boolean local) override {
    Record("CreateProvider", token,
           "instance=" + std::to_string(instance) + " node=" + std::to_string(node) +
               " clientLevel=" + std::to_string(clientLevel) +
               " suppLevel=" + std::to_string(suppLevel) + " group=" + Label(group) +
               " local=" + std::to_string(local));
    if (attributes) attributes_.push_back(attributes);
    return NewMember(token, name, node, client, 1, container);
  }
  SVSuppMember* CreateSubscriber(SToken token, SMemberName* name, NodeNum node, SSupplicant* client,
                                 Subscriptions request, SSuppContainer* container,
                                 SGroupName* groupName, SGroup* group) override {
    Record("CreateSubscriber", token,
           "request=" + std::to_string(request) + " group=" + Label(group));
    if (groupName) groupNames_.push_back(groupName);
    return NewMember(token, name, node, client, 2, container);
  }
  Boolean SubscriberIsValid(SVSuppMember* subscriber) override {
    Record("SubscriberIsValid", subscriber ? subscriber->GetToken() : -1);
    return subscribersValid;
  }
  void DestroyProtocol(SVProtocol* protocol) override {
    Record("DestroyProtocol", -1, Label(protocol));
    Destroy(protocol, [&] { SProductSeam::DestroyProtocol(protocol); });
  }
  void DisownProtocol(SVProtocol* protocol) override {
    Record("DisownProtocol", -1, Label(protocol));
    SProductSeam::DisownProtocol(protocol);
  }
  void DestroyVote(SVote* vote) override {
    Record("DestroyVote", -1, Label(vote));
    Destroy(vote, [&] { SProductSeam::DestroyVote(vote); });
  }
  void DestroyResponsiveness(SResponsiveness* checker) override {
    Record("DestroyResponsiveness", -1, Label(checker));
    Destroy(checker, [&] { SProductSeam::DestroyResponsiveness(checker); });
  }
  void HandleResponsivenessMessage(SResponsiveness* checker, SProtocolToken* token,
                                   int result) override {
    Record("HandleResponsivenessMessage", -1, Label(checker) + " " + std::to_string(result));
    SProductSeam::HandleResponsivenessMessage(checker, token, result);
  }
  // Recorded only: the registry's tests count the groups they file.
  void CreateHostMembershipGroup() override { Record("CreateHostMembershipGroup"); }
  Boolean GroupNameIs(SGroup* group, const SGroupName& name) override {
    if (!groups_.count(group)) return SProductSeam::GroupNameIs(group, name);
    const std::string bytes(reinterpret_cast<const char*>(name.Data()), name.Length());
    return Label(group) == bytes ? TRUE : FALSE;
  }
  void DestroyGroup(SGroup* group) override {
    Record("DestroyGroup", -1, Label(group));
    if (groups_.erase(group))
      delete group;
    else
      SProductSeam::DestroyGroup(group);
  }
  // A labelled group prints which print was asked, its label and the
  // argument.
  void WriteGroup(TraceStream& ts, SGroup* group, ESuppGroupPrint what, int arg) override {
    if (!groups_.count(group)) return SProductSeam::WriteGroup(ts, group, what, arg);
    static const char* const kWhat[] = {"Data", "Name", "State", "MemberIds", "Voting"};
    ts << "Group" << kWhat[what] << "[" << Label(group).c_str() << "/" << arg << "]";
  }

 private:
  enum Kind { kVote, kProtocol, kChecker };
  struct Made {
    Kind kind;
    std::string label;
  };

  template <class T>
  T* Keep(T* object, Kind kind, const std::string& label) {
    handles_[object] = Made{kind, label};
    return object;
  }
  // An object of the seam is deleted by it; any other goes to the product.
  template <class Forward>
  void Destroy(const void* object, Forward forward) {
    if (handles_.count(object))
      DestroyHandle(object);
    else
      forward();
  }
  SVSuppMember* NewMember(SToken token, SMemberName* name, NodeNum node, SSupplicant* client,
                          int type, SSuppContainer* container) {
    if (container) containers_.push_back(container);
    if (refuseMembers) {
      delete name;
      return nullptr;
    }
    auto* member = new RecordingMember(*this, token, name, node, client, type);
    members_.insert(member);
    return member;
  }

  std::map<const void*, Made> handles_;
  std::set<const SGroup*> groups_;
  std::set<RecordingMember*> members_;
  // Objects handed over with members (destroyed with the seam).
  std::vector<SGroupAttributes*> attributes_;
  std::vector<SGroupName*> groupNames_;
  std::vector<SSuppContainer*> containers_;
};

inline RecordingMember::~RecordingMember() {
  if (supplicant) supplicant->RemoveMember(static_cast<SVSuppMember*>(this));
  owner_.MemberGone(this);
}

inline void RecordingMember::SupplicantFailed() {
  owner_.Record("SupplicantFailed", token);
  status |= MemberFailed;
  supplicant = nullptr;
}

inline Boolean RecordingMember::NodeFailed(Boolean, Boolean) {
  owner_.Record("NodeFailed", token);
  return FALSE;
}

inline void RecordingMember::SendMessage(SSuppNotice*) { owner_.Record("SendMessage", token); }

inline void RecordingMember::RegisterVote(SVote* vote, Boolean) {
  owner_.Record("RegisterVote", token, owner_.Label(vote));
  owner_.DestroyHandle(vote);
}

inline void RecordingMember::HandleProtocolProposalMessage(SProviderId* id, SVProtocol* protocol) {
  owner_.Record("HandleProtocolProposalMessage", token, owner_.Label(protocol));
  owner_.DestroyHandle(protocol);
  delete id;
}

inline int RecordingMember::ChangedResponsivenessResult(int rc) {
  owner_.Record("ChangedResponsivenessResult", token, std::to_string(rc));
  return memberType == 1 ? 1 : 0;
}

}  // namespace suppclient
