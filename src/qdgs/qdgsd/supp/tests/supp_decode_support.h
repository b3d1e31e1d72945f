// Test support for the request decoders: builders that record each object
// the decoders make as one line (and answer with labelled objects of the
// client seam), and a client seam that records also what a join, a
// subscription and a liveness answer carried.  The test's main thread only.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "SGroupAttributes.h"
#include "SGroupName.h"
#include "SMemberName.h"
#include "SProtocolToken.h"
#include "SProviderId.h"
#include "SProviderMessage.h"
#include "SStateValue.h"
#include "SSuppBuilders.h"
#include "SSuppContainer.h"
#include "STSuppNames.h"
#include "supp_client_seam.h"

namespace suppdecode {

// Turns what the request decoders produce into plain strings that a test can compare. A decoder's
// call reaches RecordingBuilders through the global builder pointer; the override writes one line
// to made, frees the arguments handed over to it and returns a labelled object from the
// ClientSeam. DecodeSeam does the same for joins, subscriptions and liveness answers, but forwards
// the call to its base with the arguments untouched. The seam must outlive the builders, which
// keep a reference to it. Null and empty names both come out as an empty string.
inline std::string Text(const STSuppNames* n) {
  return n && n->Length() ? std::string(reinterpret_cast<const char*>(n->Data()), n->Length())
                          : std::string();
}

// Sequence 100 with count 40 reads "100/40". The token must not be null.
inline std::string Describe(const SProtocolToken* t) {
  return std::to_string(t->Sequence().value()) + "/" + std::to_string(t->Count());
}

// The builders the decoders use here: each call is recorded as one line
// and answered with a labelled object of the client seam.
class RecordingBuilders : public SSuppBuilders {
 public:
  // Creating the object installs it as the process's builders. The destructor sets none rather
  // than restoring an earlier one, so only one should exist at a time.
  explicit RecordingBuilders(suppclient::ClientSeam& d) : d_(d) { SetSuppBuilders(this); }
  ~RecordingBuilders() override { SetSuppBuilders(nullptr); }
  std::vector<std::string> made;

  SResponsiveness* NewResponsiveness(SSupplicant* client, int type, long interval, uint16_t limit,
                                     uint32_t location, uint32_t length) override {
    // The order is type, interval, limit, location, length. The client is not part of the line; it
    // only goes on to the seam.
    made.push_back("responsiveness " + std::to_string(type) + " " + std::to_string(interval) + " " +
                   std::to_string(limit) + " " + std::to_string(location) + " " +
                   std::to_string(length));
    return d_.MakeResponsiveness("checker", client);
  }
  SVProtocol* NewStateProtocol(SProtocolToken* token, uint16_t phases, uint16_t limit,
                               SStateValue* value, SSuppContainer* container) override {
    // Token 5/2, 2 phases, limit 30, a container of 12 bytes and the value "ab" give "state 5/2 2
    // 30 c12 [ab]". Common frees the token and container, so only the value is left to delete.
    made.push_back("state " + Common(token, phases, limit, container) + " [" + Text(value) + "]");
    delete value;
    return d_.MakeProtocol("state");
  }
  SVProtocol* NewPBMProtocol(SProtocolToken* token, uint16_t phases, uint16_t limit,
                             SProviderMessage* message, SSuppContainer* container) override {
    // A null message and an empty one both show as "[]".
    made.push_back("pbm " + Common(token, phases, limit, container) + " [" + Text(message) + "]");
    delete message;
    return d_.MakeProtocol("pbm");
  }
  SVProtocol* NewLeaveProtocol(SProtocolToken* token, uint16_t phases, uint16_t limit,
                               uint32_t code, SSuppContainer* container) override {
    // The leave code comes last, after the common part; nothing else is left to free.
    made.push_back("leave " + Common(token, phases, limit, container) + " " + std::to_string(code));
    return d_.MakeProtocol("leave");
  }
  SVProtocol* NewExpelProtocol(SProtocolToken* token, uint16_t phases, uint16_t limit,
                               uint16_t deactPhase, uint32_t n, SProviderId* ids, STSuppNames* flag,
                               SSuppContainer* container) override {
    // With one id and the flag "fl" a line reads "expel 5/2 2 30 c0 1 n=1 4/1/9 [fl]": the
    // deactivate phase, the count, then each id as instance/node/serial. The count is the caller's
    // n, so ids must hold at least that many entries.
    std::string line = "expel " + Common(token, phases, limit, container) + " " +
                       std::to_string(deactPhase) + " n=" + std::to_string(n);
    for (uint32_t i = 0; i < n; ++i)
      line += " " + std::to_string(ids[i].instance) + "/" + std::to_string(ids[i].node) + "/" +
              std::to_string(ids[i].serial);
    // A missing flag shows as "none" and an empty one as "[]", so the two can be told apart.
    line += flag ? " [" + Text(flag) + "]" : " none";
    made.push_back(line);
    // This builder owns the array and the flag; the ids must come from new[].
    delete[] ids;
    delete flag;
    return d_.MakeProtocol("expel");
  }
  SVote* NewVote(SProtocolToken* token, int vote, int defaultVote, int voters, uint32_t ls,
                 const void* state, uint32_t lp, const void* message) override {
    // State and message are raw bytes with their own lengths, so they need no terminator. State
    // "ab" without a message gives "vote 5/2 1 0 3 ab null". Both buffers stay the caller's; only
    // the token is freed.
    made.push_back("vote " + Describe(token) + " " + std::to_string(vote) + " " +
                   std::to_string(defaultVote) + " " + std::to_string(voters) + " " +
                   (state ? std::string(static_cast<const char*>(state), ls) : "null") + " " +
                   (message ? std::string(static_cast<const char*>(message), lp) : "null"));
    delete token;
    return d_.MakeVote("vote");
  }

 private:
  // Besides formatting, this deletes the token and the container, so a builder may call it once
  // and must not touch either afterwards.
  std::string Common(SProtocolToken* token, uint16_t phases, uint16_t limit,
                     SSuppContainer* container) {
    std::string s = Describe(token) + " " + std::to_string(phases) + " " + std::to_string(limit) +
                    " c" + std::to_string(container->Length());
    delete token;
    delete container;
    return s;
  }
  suppclient::ClientSeam& d_;
};

// The client seam, recording also what a join and a subscription carried.
class DecodeSeam : public suppclient::ClientSeam {
 public:
  std::vector<std::string> joins;
  // Holds one entry per join, at the same index as its line in joins.
  std::vector<std::vector<char>> joinAttributes;
  std::vector<std::string> subscriptions;
  std::vector<std::string> answers;
  void HandleResponsivenessMessage(SResponsiveness* checker, SProtocolToken* token,
                                   int result) override {
    // Recorded before forwarding, so the line does not depend on what the base does with the
    // token.
    answers.push_back(Describe(token) + " " + std::to_string(result));
    ClientSeam::HandleResponsivenessMessage(checker, token, result);
  }
  SVSuppMember* CreateProvider(SToken token, SMemberName* name, NodeNum node, SSupplicant* client,
                               unsigned short instance, unsigned char clientLevel,
                               unsigned char suppLevel, SSuppContainer* container,
                               SGroupAttributes* attributes, SGroup* group,
                               Boolean local) override {
    // The attributes are kept in their packed form, so a test can compare every byte. They are
    // packed before the base gets the pointer.
    std::vector<char> packed(SGroupAttributes::kPackedSize);
    attributes->Pack(packed.data());
    joinAttributes.push_back(packed);
    joins.push_back(std::to_string(token) + " " + std::to_string(instance) + " [" + Text(name) +
                    "] c" + std::to_string(container->Length()));
    return ClientSeam::CreateProvider(token, name, node, client, instance, clientLevel, suppLevel,
                                      container, attributes, group, local);
  }
  SVSuppMember* CreateSubscriber(SToken token, SMemberName* name, NodeNum node, SSupplicant* client,
                                 Subscriptions request, SSuppContainer* container,
                                 SGroupName* groupName, SGroup* group) override {
    // The request is written as its number, followed by the subscriber's name and then the
    // group's.
    subscriptions.push_back(std::to_string(token) + " " + std::to_string(request) + " [" +
                            Text(name) + "] [" + Text(groupName) + "] c" +
                            std::to_string(container->Length()));
    return ClientSeam::CreateSubscriber(token, name, node, client, request, container, groupName,
                                        group);
  }
};

}  // namespace suppdecode
