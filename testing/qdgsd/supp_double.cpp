// The recording double of the layers above the supplicant layer.
#include "supp_double.h"

#include "SGroupAttributes.h"
#include "SGroupName.h"
#include "SMemberName.h"
#include "SProtocolToken.h"
#include "SProviderId.h"
#include "SProviderMessage.h"
#include "SStateValue.h"
#include "SSuppContainer.h"
#include "SSupplicant.h"
#include "STSuppNames.h"

namespace suppdouble {

// ---- RecordingMember ------------------------------------------------------------

RecordingMember::RecordingMember(SuppDouble& owner, SToken token, SMemberName* name, NodeNum node,
                                 SSupplicant* client, int type)
    : SVSuppMember(token, name, node, client, type, nullptr, nullptr), owner_(owner) {}

// Deleting a member, whether done by a test or by its client, takes it out of both lists. The
// pointer is null after SupplicantFailed, so a failed client is not called back. MemberGone
// shrinks members_, and the loop in ~SuppDouble relies on that to end.
RecordingMember::~RecordingMember() {
  if (supplicant) supplicant->RemoveMember(static_cast<SVSuppMember*>(this));
  owner_.MemberGone(this);
}

void RecordingMember::SupplicantFailed() {
  owner_.Record("SupplicantFailed", token);
  status |= MemberFailed;
  // Dropping the client here keeps the destructor from calling RemoveMember on a supplicant that
  // has failed. The member itself lives on in members_ until something deletes it.
  supplicant = nullptr;
}

// Answers FALSE whatever the flags say, and leaves the member's status and client as they were.
Boolean RecordingMember::NodeFailed(Boolean, Boolean) {
  owner_.Record("NodeFailed", token);
  return FALSE;
}

void RecordingMember::SendMessage(SSuppNotice*) { owner_.Record("SendMessage", token); }

void RecordingMember::WriteShort(TraceStream& ts) {
  ts << (memberType == 1 ? "[{provider}Member token[" : "[{subscriber}Member token[") << token
     << "]]" << endl;
}

// Takes over the vote. The label has to be read before DestroyHandle, because afterwards the same
// pointer is labelled "(unknown)".
void RecordingMember::RegisterVote(SVote* vote, Boolean) {
  owner_.Record("RegisterVote", token, owner_.Label(vote));
  owner_.DestroyHandle(vote);
}

// Takes over both objects: the protocol handle is dead once this returns, and the provider id is
// freed here, so the sender must not use either again.
void RecordingMember::HandleProtocolProposalMessage(SProviderId* id, SVProtocol* protocol) {
  owner_.Record("HandleProtocolProposalMessage", token, owner_.Label(protocol));
  owner_.DestroyHandle(protocol);
  delete id;
}

// The answer depends on the member's type alone: 1 for a provider, 0 for a subscriber. The rc only
// shows up in the record, as decimal text.
int RecordingMember::ChangedResponsivenessResult(int rc) {
  owner_.Record("ChangedResponsivenessResult", token, std::to_string(rc));
  return memberType == 1 ? 1 : 0;
}

// ---- SuppDouble ---------------------------------------------------------------------

SuppDouble::SuppDouble() : previous_(SetSuppSeam(this)) { SetSuppBuilders(this); }

// Members go first, because their destructors still call back into this object and their clients.
// Each delete erases the member from members_ through MemberGone, so begin() moves on to the next
// one. What is freed here directly leaves no Destroy record in calls.
SuppDouble::~SuppDouble() {
  while (!members_.empty()) delete *members_.begin();
  for (auto& [handle, label] : handles_) delete[] static_cast<const char*>(handle);
  handles_.clear();
  for (const SGroup* g : groups_) delete g;
  groups_.clear();
  for (SGroupAttributes* a : attributes_) delete a;
  for (SGroupName* n : groupNames_) delete n;
  for (SSuppContainer* c : containers_) delete c;
  // The builders are reset to null, while the seam returns to the one that was in force before.
  // Doubles that overlap must therefore end in the reverse order of their making.
  SetSuppBuilders(nullptr);
  SetSuppSeam(previous_);
}

std::vector<std::string> SuppDouble::Names() const {
  std::vector<std::string> names;
  for (const Call& c : calls) names.push_back(c.what);
  return names;
}

int SuppDouble::Count(const std::string& what) const {
  int n = 0;
  for (const Call& c : calls) n += c.what == what ? 1 : 0;
  return n;
}

void SuppDouble::Record(const std::string& what, SToken token, const std::string& detail) {
  calls.push_back(Call{what, token, detail});
}

// A one-byte allocation gives an address that is unique while the handle lives, and that address
// is the key in handles_. After destruction the allocator may give out the same address again, so
// a stale pointer can then show a newer handle's label.
void* SuppDouble::NewHandle(const std::string& label) {
  char* handle = new char[1];
  handles_[handle] = label;
  return handle;
}

// No SVote stands behind the pointer: it may be passed around, compared and looked up, but not
// dereferenced. The same holds for protocols and checkers.
SVote* SuppDouble::MakeVote(const std::string& label) {
  return static_cast<SVote*>(NewHandle(label));
}
SVProtocol* SuppDouble::MakeProtocol(const std::string& label) {
  return static_cast<SVProtocol*>(NewHandle(label));
}
SResponsiveness* SuppDouble::MakeResponsiveness(const std::string& label) {
  return static_cast<SResponsiveness*>(NewHandle(label));
}
// Groups are real objects kept in groups_, not in handles_, so they must be destroyed through
// DestroyGroup; DestroyHandle would treat one as unknown.
SGroup* SuppDouble::MakeGroup(const std::string& name) {
  auto* group = new RecordingGroup(name);
  groups_.insert(group);
  return group;
}

// Looks the address up without touching what it points to, so null and destroyed handles are
// acceptable and give "(unknown)". A create call with a null group thus records "group=(unknown)".
std::string SuppDouble::Label(const void* handle) const {
  // The downcast holds because MakeGroup is the one place that fills groups_, and it makes
  // RecordingGroup objects.
  if (groups_.count(static_cast<const SGroup*>(handle)))
    return static_cast<const RecordingGroup*>(static_cast<const SGroup*>(handle))->Name();
  auto it = handles_.find(handle);
  return it == handles_.end() ? std::string("(unknown)") : it->second;
}

// A null, foreign or already destroyed pointer is not freed but leaves a "DestroyUnknownHandle"
// call. Destroying a vote twice through the seam therefore ends in two records: "DestroyVote" with
// detail "(unknown)", then "DestroyUnknownHandle".
void SuppDouble::DestroyHandle(const void* handle) {
  auto it = handles_.find(handle);
  if (it == handles_.end()) {
    Record("DestroyUnknownHandle");
    return;
  }
  delete[] static_cast<const char*>(handle);
  handles_.erase(it);
}

SVSuppMember* SuppDouble::CreateProvider(SToken token, SMemberName* name, NodeNum node,
                                         SSupplicant* client, unsigned short instance,
                                         unsigned char clientLevel, unsigned char suppLevel,
                                         SSuppContainer* container, SGroupAttributes* attributes,
                                         SGroup* group, Boolean local) {
  // Recorded before the refusal check, so refused creations count too. The levels are unsigned
  // char, which to_string promotes to int: a level of 3 reads "3", not a control character.
  Record("CreateProvider", token,
         "instance=" + std::to_string(instance) + " node=" + std::to_string(node) +
             " clientLevel=" + std::to_string(clientLevel) +
             " suppLevel=" + std::to_string(suppLevel) + " group=" + Label(group) +
             " local=" + std::to_string(local));
  // Kept until the double dies, refused or not. The destructor deletes each entry, so an object
  // may be handed over only once.
  if (attributes) attributes_.push_back(attributes);
  if (container) containers_.push_back(container);
  // On refusal no member takes the name, so it is freed here.
  if (refuseMembers) {
    delete name;
    return nullptr;
  }
  auto* member = new RecordingMember(*this, token, name, node, client, 1);
  members_.insert(member);
  return member;
}

SVSuppMember* SuppDouble::CreateSubscriber(SToken token, SMemberName* name, NodeNum node,
                                           SSupplicant* client, Subscriptions request,
                                           SSuppContainer* container, SGroupName* groupName,
                                           SGroup* group) {
  Record("CreateSubscriber", token,
         "request=" + std::to_string(request) + " group=" + Label(group));
  // The same ownership as in CreateProvider, with the group name in place of the attributes.
  if (groupName) groupNames_.push_back(groupName);
  if (container) containers_.push_back(container);
  if (refuseMembers) {
    delete name;
    return nullptr;
  }
  auto* member = new RecordingMember(*this, token, name, node, client, 2);
  members_.insert(member);
  return member;
}

// One knob answers for all subscribers alike; a null one is recorded with token -1.
Boolean SuppDouble::SubscriberIsValid(SVSuppMember* subscriber) {
  Record("SubscriberIsValid", subscriber ? subscriber->GetToken() : -1);
  return subscribersValid;
}

void SuppDouble::DestroyProtocol(SVProtocol* protocol) {
  Record("DestroyProtocol", -1, Label(protocol));
  DestroyHandle(protocol);
}

// The Write functions add nothing to calls, so tracing does not disturb the sequence a test
// compares.
void SuppDouble::WriteProtocol(TraceStream& ts, SVProtocol* protocol, TraceLevel level) {
  TraceLevelScope scope(ts);
  ts << level << "Protocol[" << Label(protocol).c_str() << "]" << endl;
}

// Only notes the call: the handle stays alive until it is destroyed or the double ends.
void SuppDouble::DisownProtocol(SVProtocol* protocol) {
  Record("DisownProtocol", -1, Label(protocol));
}

void SuppDouble::DestroyVote(SVote* vote) {
  Record("DestroyVote", -1, Label(vote));
  DestroyHandle(vote);
}

void SuppDouble::WriteVote(TraceStream& ts, SVote* vote) {
  ts << "Vote[" << Label(vote).c_str() << "]" << endl;
}

void SuppDouble::DestroyResponsiveness(SResponsiveness* checker) {
  Record("DestroyResponsiveness", -1, Label(checker));
  DestroyHandle(checker);
}

// Frees the token but leaves the checker alive. The detail joins label and result, as in
// "responsiveness 5".
void SuppDouble::HandleResponsivenessMessage(SResponsiveness* checker, SProtocolToken* token,
                                             int result) {
  Record("HandleResponsivenessMessage", -1, Label(checker) + " " + std::to_string(result));
  delete token;
}

void SuppDouble::WriteResponsiveness(TraceStream& ts, SResponsiveness* checker) {
  ts << "Responsiveness[" << Label(checker).c_str() << "]" << endl;
}

void SuppDouble::CreateHostMembershipGroup() { Record("CreateHostMembershipGroup"); }

// Unknown groups are turned away first, since their label "(unknown)" could otherwise equal a real
// name. The comparison covers the full length, so a trailing zero byte in the name makes it
// differ.
Boolean SuppDouble::GroupNameIs(SGroup* group, const SGroupName& name) {
  if (!groups_.count(group)) return FALSE;
  const std::string label = Label(group);
  const std::string bytes(reinterpret_cast<const char*>(name.Data()), name.Length());
  return label == bytes ? TRUE : FALSE;
}

void SuppDouble::DestroyGroup(SGroup* group) {
  Record("DestroyGroup", -1, Label(group));
  // erase returns 1 only while the group is still held, so a repeated call is recorded with
  // "(unknown)" but frees nothing twice.
  if (groups_.erase(group)) delete group;
}

void SuppDouble::WriteGroup(TraceStream& ts, SGroup* group, ESuppGroupPrint what, int arg) {
  // Indexed directly by the enum, so the order must match the values of ESuppGroupPrint, and a new
  // value needs an entry here. No line end is written, unlike in the other writers.
  static const char* const kWhat[] = {"Data", "Name", "State", "MemberIds", "Voting"};
  ts << "Group" << kWhat[what] << "[" << Label(group).c_str() << "/" << arg << "]";
}

// From here to DeleteTransientProtocol the answers are fixed and nothing is recorded, so a test
// cannot see these calls.
Boolean SuppDouble::ClearSentProtocol(SGroup*, SProviderId*, int) { return FALSE; }
SVProtocol* SuppDouble::FindAndClearUnsentProtocol(SGroup*, SProviderId*, int, int) {
  return nullptr;
}
Boolean SuppDouble::WeAreGL(SGroup*) { return FALSE; }
void SuppDouble::CancelAnnouncementProtocols(SGroup*, SProviderId*) {}
void SuppDouble::CancelFailureProtocol(SGroup*, SProviderId*, int, int, int) {}
SProvider* SuppDouble::FindProvider(SGroup*, SProviderId*) { return nullptr; }
void SuppDouble::DeleteTransientProtocol(SGroup*, SProvider*) {}

// ---- Builders ---------------------------------------------------------------------

namespace {
// Sequence 7 with count 2 gives "7/2"; a null token gives "none".
std::string TokenText(const SProtocolToken* t) {
  return t ? std::to_string(t->Sequence().value()) + "/" + std::to_string(t->Count()) : "none";
}
}  // namespace

SResponsiveness* SuppDouble::NewResponsiveness(SSupplicant*, int type, long interval,
                                               uint16_t responseTimeLimit, uint32_t counterLocation,
                                               uint32_t counterLength) {
  Record("NewResponsiveness", -1,
         "type=" + std::to_string(type) + " interval=" + std::to_string(interval) +
             " limit=" + std::to_string(responseTimeLimit) +
             " counter=" + std::to_string(counterLocation) + "/" + std::to_string(counterLength));
  return MakeResponsiveness("responsiveness");
}

SVProtocol* SuppDouble::NewStateProtocol(SProtocolToken* token, uint16_t phases, uint16_t timeLimit,
                                         SStateValue* value, SSuppContainer* container) {
  // Token and value are read for the record before they are freed below. Unlike in the create
  // calls, the container is freed at once.
  Record("NewStateProtocol", -1,
         "token=" + TokenText(token) + " phases=" + std::to_string(phases) + " limit=" +
             std::to_string(timeLimit) + " length=" + std::to_string(value ? value->Length() : 0));
  delete token;
  delete value;
  delete container;
  return MakeProtocol("state");
}

SVProtocol* SuppDouble::NewPBMProtocol(SProtocolToken* token, uint16_t phases, uint16_t timeLimit,
                                       SProviderMessage* message, SSuppContainer* container) {
  Record("NewPBMProtocol", -1,
         "token=" + TokenText(token) + " phases=" + std::to_string(phases) +
             " limit=" + std::to_string(timeLimit) +
             " length=" + std::to_string(message ? message->Length() : 0));
  delete token;
  delete message;
  delete container;
  return MakeProtocol("pbm");
}

SVProtocol* SuppDouble::NewLeaveProtocol(SProtocolToken* token, uint16_t phases, uint16_t timeLimit,
                                         uint32_t leaveCode, SSuppContainer* container) {
  Record("NewLeaveProtocol", -1,
         "token=" + TokenText(token) + " phases=" + std::to_string(phases) +
             " limit=" + std::to_string(timeLimit) + " code=" + std::to_string(leaveCode));
  delete token;
  delete container;
  return MakeProtocol("leave");
}

SVProtocol* SuppDouble::NewExpelProtocol(SProtocolToken* token, uint16_t phases, uint16_t timeLimit,
                                         uint16_t deactPhase, uint32_t n, SProviderId* ids,
                                         STSuppNames* deactFlag, SSuppContainer* container) {
  // The ids are not recorded, only n, and the flag shows as 1 or 0 for present or null. The ids
  // must come from new[], to match the delete[] below.
  Record("NewExpelProtocol", -1,
         "token=" + TokenText(token) + " phases=" + std::to_string(phases) +
             " limit=" + std::to_string(timeLimit) + " deact=" + std::to_string(deactPhase) +
             " n=" + std::to_string(n) + " flag=" + std::to_string(deactFlag ? 1 : 0));
  delete token;
  delete[] ids;
  delete deactFlag;
  delete container;
  return MakeProtocol("expel");
}

// Only the lengths of state and message are recorded; the two buffers are neither read nor freed
// and stay the caller's. The token is taken.
SVote* SuppDouble::NewVote(SProtocolToken* token, int vote, int defaultVote, int voters,
                           uint32_t stateLength, const void*, uint32_t messageLength, const void*) {
  Record("NewVote", -1,
         "token=" + TokenText(token) + " vote=" + std::to_string(vote) +
             " default=" + std::to_string(defaultVote) + " voters=" + std::to_string(voters) +
             " state=" + std::to_string(stateLength) + " message=" + std::to_string(messageLength));
  delete token;
  return MakeVote("vote");
}

}  // namespace suppdouble
