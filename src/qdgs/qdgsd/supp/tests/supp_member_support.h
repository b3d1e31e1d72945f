// Test support for the member base and the node tables: a member whose
// answers the test sets, and a recording seam whose group answers the test
// sets (which protocols are queued, whether this daemon leads the group,
// whether new nodes wait in the insertee map).
#pragma once

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "SProviderId.h"
#include "SVSuppMember.h"
#include "supp_double.h"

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

// The recording double with a group whose queues and role the test sets.
class GroupSeam : public suppdouble::SuppDouble {
 public:
  std::set<int> sentTypes;                          // ClearSentProtocol answers TRUE
  std::vector<std::pair<int, SVProtocol*>> unsent;  // handed back once each
  Boolean weAreGL = FALSE;
  Boolean useInsertee = FALSE;
  SProvider* provider = nullptr;  // what FindProvider finds

  Boolean ClearSentProtocol(SGroup*, SProviderId*, int type) override {
    return sentTypes.erase(type) ? TRUE : FALSE;
  }
  SVProtocol* FindAndClearUnsentProtocol(SGroup*, SProviderId*, int type, int flags) override {
    for (auto it = unsent.begin(); it != unsent.end(); ++it) {
      if (it->first == type) {
        SVProtocol* p = it->second;
        unsent.erase(it);
        Record("FindAndClearUnsentProtocol", -1,
               std::to_string(type) + "/" + std::to_string(flags));
        return p;
      }
    }
    return nullptr;
  }
  Boolean WeAreGL(SGroup*) override { return weAreGL; }
  void CancelAnnouncementProtocols(SGroup*, SProviderId* id) override {
    Record("CancelAnnouncementProtocols", -1, std::to_string(id->instance));
  }
  void CancelFailureProtocol(SGroup*, SProviderId* id, int a, int b, int c) override {
    Record("CancelFailureProtocol", -1,
           std::to_string(id->instance) + ":" + std::to_string(a) + std::to_string(b) +
               std::to_string(c));
  }
  SProvider* FindProvider(SGroup*, SProviderId*) override { return provider; }
  void DeleteTransientProtocol(SGroup*, SProvider*) override { Record("DeleteTransientProtocol"); }
  void DisownProtocol(SVProtocol* p) override { Record("DisownProtocol", -1, Label(p)); }
  Boolean UseInserteeMap(SGroup*) override { return useInsertee; }
};

}  // namespace suppmbr
