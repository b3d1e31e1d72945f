// Test support for the member base and the node tables: a member whose
// answers the test sets, and a recording seam whose group answers the test
// sets (which protocols are queued, whether this daemon leads the group,
// whether new nodes wait in the insertee map) on the product's seam.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "SGroup.h"
#include "SGroupName.h"
#include "SProviderId.h"
#include "SVSuppMember.h"
#include "supp_seam_support.h"

namespace suppmbr {

// A provider (type 1) or subscriber (type 2) without a client.
class TestMember : public SVSuppMember {
 public:
  TestMember(SToken token, NodeNum node, int type = 1, SGroup* group = nullptr,
             SMemberName* name = nullptr)
      : SVSuppMember(token, name, node, nullptr, type, group, nullptr) {}

  void SupplicantFailed() override {}
  Boolean NodeFailed(Boolean needVote, Boolean last) override {
    told.emplace_back(needVote, last);
    return castsVote && needVote ? TRUE : FALSE;
  }
  void SendMessage(SSuppNotice*) override {}
  void WriteShort(TraceStream& ts) override {
    ts << (memberType == 1 ? "[{provider}Member token[" : "[{subscriber}Member token[") << token
       << "]]" << endl;
  }
  Boolean SourceProvidersGone() override { return sourceAnswer; }

  void SetStatus(uint32_t s) { status = s; }
  void SetId(const SProviderId& id) { providerId = id; }
  void SetDelayedDelete(DelayedJob* job) { delayedDelete = job; }
  void SetLastRequest(SVProtocol* p) { lastRequest = p; }
  void LeaveLists() {
    groupListPosition = -1;
    nodeListPosition = -1;
  }

  // (needVote, last) of every NodeFailed call.
  std::vector<std::pair<Boolean, Boolean>> told;
  bool castsVote = false;
  Boolean sourceAnswer = FALSE;
};

// A group of this daemon that is never inserted, known by its name.
class NamedGroup : public SGroup {
 public:
  explicit NamedGroup(const std::string& name) : SGroup(nullptr, Name(name), FALSE) {}

 private:
  // The derived-class constructor copies the name.
  static SGroupName* Name(const std::string& name) {
    static SGroupName kept;
    kept = SGroupName(name.c_str());
    return &kept;
  }
};

// A protocol of no group that the test hands to a member.
class TestProtocol : public SVProtocol {
 public:
  TestProtocol() : SVProtocol(StateValueChange, nullptr, nullptr, nullptr) {}
  int GetRequestType() override { return 5; }
};

// The seam in force while it lives: the product's, except what the member
// base asks of its group, which this seam answers as the test sets and
// records (by name, with a detail).  It makes the test's groups, votes and
// protocols and destroys those the members leave.
class GroupSeam : public ScopedProductSeam {
 public:
  struct Call {
    std::string what;
    std::string detail;
  };

  GroupSeam() = default;
  ~GroupSeam() override {
    for (SVote* v : votes_) delete v;
    for (SVProtocol* p : protocols_) delete p;
  }
  std::vector<Call> calls;
  std::set<int> sentTypes;                          // ClearSentProtocol answers TRUE
  std::vector<std::pair<int, SVProtocol*>> unsent;  // handed back once each
  Boolean weAreGL = FALSE;
  Boolean useInsertee = FALSE;
  SProvider* provider = nullptr;  // what FindProvider finds

  int Count(const std::string& what) const {
    int n = 0;
    for (const Call& c : calls) n += c.what == what ? 1 : 0;
    return n;
  }
  SGroup* MakeGroup(const std::string& name) {
    groups_.push_back(std::make_unique<NamedGroup>(name));
    return groups_.back().get();
  }
  SVote* MakeVote() { return *votes_.insert(new SVote()).first; }
  SVProtocol* MakeProtocol() { return *protocols_.insert(new TestProtocol()).first; }
  // The vote or protocol was not destroyed through the seam.
  bool Alive(const void* handle) const {
    return votes_.count(static_cast<SVote*>(const_cast<void*>(handle))) != 0 ||
           protocols_.count(static_cast<SVProtocol*>(const_cast<void*>(handle))) != 0;
  }

  Boolean ClearSentProtocol(SGroup*, SProviderId*, int type) override {
    return sentTypes.erase(type) ? TRUE : FALSE;
  }
  SVProtocol* FindAndClearUnsentProtocol(SGroup*, SProviderId*, int type, int flags) override {
    for (auto it = unsent.begin(); it != unsent.end(); ++it) {
      if (it->first == type) {
        SVProtocol* p = it->second;
        unsent.erase(it);
        Record("FindAndClearUnsentProtocol", std::to_string(type) + "/" + std::to_string(flags));
        return p;
      }
    }
    return nullptr;
  }
  Boolean WeAreGL(SGroup*) override { return weAreGL; }
  void CancelAnnouncementProtocols(SGroup*, SProviderId* id) override {
    Record("CancelAnnouncementProtocols", std::to_string(id->instance));
  }
  void CancelFailureProtocol(SGroup*, SProviderId* id, int a, int b, int c) override {
    Record("CancelFailureProtocol", std::to_string(id->instance) + ":" + std::to_string(a) +
                                        std::to_string(b) + std::to_string(c));
  }
  SProvider* FindProvider(SGroup*, SProviderId*) override { return provider; }
  void DeleteTransientProtocol(SGroup*, SProvider*) override { Record("DeleteTransientProtocol"); }
  void DisownProtocol(SVProtocol* p) override {
    Record("DisownProtocol");
    SProductSeam::DisownProtocol(p);
  }
  void DestroyProtocol(SVProtocol* p) override {
    protocols_.erase(p);
    SProductSeam::DestroyProtocol(p);
  }
  void DestroyVote(SVote* v) override {
    votes_.erase(v);
    SProductSeam::DestroyVote(v);
  }
  Boolean UseInserteeMap(SGroup*) override { return useInsertee; }
  // The print a member asks of its group: which print, the group's name and
  // the argument.
  void WriteGroup(TraceStream& ts, SGroup* group, ESuppGroupPrint what, int arg) override {
    static const char* const kWhat[] = {"Data", "Name", "State", "MemberIds", "Voting"};
    char* name = group ? group->NameText() : nullptr;
    ts << "Group" << kWhat[what] << "[" << (name ? name : "(unknown)") << "/" << arg << "]";
    delete[] name;
  }

 private:
  void Record(const std::string& what, const std::string& detail = "") {
    calls.push_back({what, detail});
  }

  std::vector<std::unique_ptr<NamedGroup>> groups_;
  std::set<SVote*> votes_;
  std::set<SVProtocol*> protocols_;
};

}  // namespace suppmbr
