// SSuppSeam: the seam in force and the product's "not yet" seam.
#include "SSuppSeam.h"

#include "SGroupAttributes.h"
#include "SGroupName.h"
#include "SMemberName.h"
#include "SSuppContainer.h"

namespace {

// What this daemon answers until the group and member layers exist: no
// member is made, no group exists, nothing is found.
class NotYetSeam final : public SSuppSeam {
 public:
  SVSuppMember* CreateProvider(SToken token, SMemberName* name, NodeNum, SSupplicant*,
                               unsigned short, unsigned char, unsigned char,
                               SSuppContainer* container, SGroupAttributes* attributes, SGroup*,
                               Boolean) override {
    NotYet("join", token);
    delete name;
    delete attributes;
    delete container;
    return nullptr;
  }
  SVSuppMember* CreateSubscriber(SToken token, SMemberName* name, NodeNum, SSupplicant*,
                                 Subscriptions, SSuppContainer* container, SGroupName* groupName,
                                 SGroup*) override {
    NotYet("subscription", token);
    delete name;
    delete groupName;
    delete container;
    return nullptr;
  }
  Boolean SubscriberIsValid(SVSuppMember*) override { return FALSE; }

  // No protocol, vote or checker is ever made here (the default builders
  // make none), so none reaches these.
  void DestroyProtocol(SVProtocol*) override { Unexpected("DestroyProtocol"); }
  void WriteProtocol(TraceStream&, SVProtocol*, TraceLevel) override {}
  void DisownProtocol(SVProtocol*) override { Unexpected("DisownProtocol"); }
  void DestroyVote(SVote*) override { Unexpected("DestroyVote"); }
  void WriteVote(TraceStream&, SVote*) override {}
  void DestroyResponsiveness(SResponsiveness*) override { Unexpected("DestroyResponsiveness"); }
  void HandleResponsivenessMessage(SResponsiveness*, SProtocolToken*, int) override {
    Unexpected("HandleResponsivenessMessage");
  }
  void WriteResponsiveness(TraceStream&, SResponsiveness*) override {}

  void CreateHostMembershipGroup() override {
    gTraceStream << TRACE_LOCATION << TRACE_WARNING
                 << "The host-membership group is not yet served on this daemon." << endl;
  }
  Boolean GroupNameIs(SGroup*, const SGroupName&) override { return FALSE; }
  void DestroyGroup(SGroup*) override { Unexpected("DestroyGroup"); }
  void WriteGroup(TraceStream&, SGroup*, ESuppGroupPrint, int) override {}
  Boolean ClearSentProtocol(SGroup*, SProviderId*, int) override { return FALSE; }
  SVProtocol* FindAndClearUnsentProtocol(SGroup*, SProviderId*, int, int) override {
    return nullptr;
  }
  Boolean WeAreGL(SGroup*) override { return FALSE; }
  void CancelAnnouncementProtocols(SGroup*, SProviderId*) override {}
  void CancelFailureProtocol(SGroup*, SProviderId*, int, int, int) override {}
  SProvider* FindProvider(SGroup*, SProviderId*) override { return nullptr; }
  void DeleteTransientProtocol(SGroup*, SProvider*) override {}

 private:
  static void NotYet(const char* what, SToken token) {
    gTraceStream << TRACE_LOCATION << TRACE_WARNING << "Client " << what << " for token[" << token
                 << "] is not yet served on this daemon; request dropped." << endl;
  }
  static void Unexpected(const char* what) {
    gTraceStream << TRACE_LOCATION << TRACE_ERROR << "Routine SSuppSeam::" << what
                 << " should never be called." << endl;
  }
};

NotYetSeam gNotYetSeam;
SSuppSeam* gInstalled = nullptr;

}  // namespace

SSuppSeam& SuppSeam() { return gInstalled ? *gInstalled : gNotYetSeam; }

SSuppSeam* SetSuppSeam(SSuppSeam* seam) {
  SSuppSeam* previous = gInstalled;
  gInstalled = seam;
  return previous;
}
