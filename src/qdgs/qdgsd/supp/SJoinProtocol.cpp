// The join protocol: joiners and their slots, batching, cancelling a joiner
// and printing.
#include "SJoinProtocol.h"

#include "SDaemonMessage.h"
#include "SGroup.h"
#include "SGroupAttributes.h"
#include "SProtocolMgr.h"
#include "SProvider.h"
#include "SProviderId.h"
#include "SProviderMessage.h"
#include "SStateValue.h"
#include "SSuppNotice.h"

namespace {

// Group names no client's group may take: the host-membership group and
// the name server's two meta-groups.
constexpr const char* kReservedNames[] = {"HostMembership", "ZtheNameServerXY", " theGROVELgroup"};

// Null attributes match no reserved name. The leading blank in the third name is part of it and
// takes part in the comparison.
Boolean IsReservedName(const SGroupAttributes* attrs) {
  if (!attrs) return FALSE;
  for (const char* name : kReservedNames) {
    if (attrs->groupName == name) return TRUE;
  }
  return FALSE;
}

}  // namespace

// A client's join. The protocol takes over _attributes and deletes them in its destructor, so the
// caller must not free or reuse them. A null member leaves the slot list empty.
SJoinProtocol::SJoinProtocol(SProvider* member, SGroup* _group, SGroupAttributes* _attributes,
                             SSuppContainer* container)
    : SVProtocol(Join, _group, member, container), requester(member), attributes(_attributes) {
  FunctionTrace trace(TRACE_BLOCK,
                      "SJoinProtocol::SJoinProtocol(SProvider*, SGroup*, SGroupAttributes*, "
                      "SSuppContainer*)");
  InitFromAttributes();
  if (member) AppendChangingMember(member);
  // The join is not dropped here: it gets an error and is still handed over, so that
  // IsProtocolValid, which keeps an error already set, refuses it along the usual path. A missing
  // member counts as one without the mark.
  if (IsReservedName(attributes) && !(member && member->IsAmHmProvider())) {
    gTraceStream << TRACE_LOCATION << TRACE_FYI
                 << "Non-AM/HM provider attempting to join AM/HM group [" << attributes->groupName
                 << "]" << endl;
    SetError(kUnknownErrorCode);
  }
  // This must stay the last step, because the group may act on the join at once and needs its
  // attributes, its slot and any error in place.
  HandToTheGroup(member);
}

// The attributes are a copy of the group's own, so this protocol can delete them without touching
// the group. With hand FALSE the join is built but the caller has to pass it to the group.
SJoinProtocol::SJoinProtocol(SProvider* member, SGroup* _group, Boolean hand)
    : SVProtocol(Join, _group, member, nullptr), requester(member) {
  FunctionTrace trace(TRACE_BLOCK, "SJoinProtocol::SJoinProtocol(SProvider*, SGroup*, Boolean)");
  if (_group && _group->GetAttributes())
    attributes = new SGroupAttributes(*_group->GetAttributes());
  InitFromAttributes();
  if (member) AppendChangingMember(member);
  if (hand && group) group->JoinTheGroup(this);
}

// This form has no requester, no attributes and no joiners, and it skips InitFromAttributes, so
// phases, time limit and default vote are not taken from the group here.
SJoinProtocol::SJoinProtocol(SGroup* _group) : SVProtocol(Join, _group, nullptr, nullptr) {
  FunctionTrace trace(TRACE_BLOCK, "SJoinProtocol::SJoinProtocol(SGroup*)");
  BecomeExecutingCopy();
}

// The requester and the joining member may differ here: the requester becomes the proposer, and
// member takes the slot. The join is not handed to the group, and a member without the membership
// mark is traced but sets no error.
SJoinProtocol::SJoinProtocol(SGroup* _group, SProvider* _requester, SProvider* member)
    : SVProtocol(Join, _group, _requester, nullptr), requester(_requester) {
  FunctionTrace trace(TRACE_BLOCK, "SJoinProtocol::SJoinProtocol(SGroup*, SProvider*, SProvider*)");
  if (_group && _group->GetAttributes())
    attributes = new SGroupAttributes(*_group->GetAttributes());
  InitFromAttributes();
  if (member) {
    AppendChangingMember(member);
    if (!member->IsAmHmProvider()) {
      gTraceStream << TRACE_LOCATION << TRACE_FYI
                   << "Non-AM/HM provider attempting to join AM/HM group [";
      if (attributes) gTraceStream << attributes->groupName;
      gTraceStream << "]" << endl;
    }
  }
}

SJoinProtocol::~SJoinProtocol() {
  FunctionTrace trace(TRACE_BLOCK, "SJoinProtocol::~SJoinProtocol()");
  delete attributes;
  attributes = nullptr;
  if (stickyContainer) {
    gTraceStream << TRACE_LOCATION << TRACE_FYI << "Destruct join protocol [" << *this
                 << "], cancel sticky_submit, container[" << static_cast<void*>(stickyContainer)
                 << "]." << endl;
  }
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "Destructing protocol" << endl;
}

// Bit 0x1 of batchControl decides whether this join may share a protocol with others. Without
// attributes batching is off, and the phase count, time limit and default vote stay as the base
// class set them.
void SJoinProtocol::InitFromAttributes() {
  batchingAllowed = (attributes && (attributes->batchControl & 0x1)) ? TRUE : FALSE;
  if (!attributes) return;
  numPhases = attributes->membershipPhases;
  thisPhase = 1;
  timeLimit = attributes->membershipTimeLimit;
  defaultVote = attributes->defaultVote;
}

// A join request goes out sticky whatever the caller asks for; the argument is ignored.
void SJoinProtocol::SendToGL(Boolean /*sticky*/) { SVProtocol::SendToGL(TRUE); }

// The requester remembers its last protocol, so that link is cut first; otherwise it would keep
// pointing at a join that no longer belongs to it. The joiners in the slots are left alone.
void SJoinProtocol::DisownProtocol() {
  FunctionTrace trace(TRACE_BLOCK, "SJoinProtocol::DisownProtocol()");
  if (requester) requester->ClearLastProtocol(this);
  requester = nullptr;
  proposer = nullptr;
}

// Requester and proposer are changed together so that they name the same provider. Null is a valid
// value and is used when no joiner is left.
void SJoinProtocol::SetRequester(SProvider* provider) {
  requester = provider;
  proposer = provider;
}

// The capacity is the new total, not the number of slots to add. Added slots start empty, and
// entries from changingCount upwards are expected to be empty.
void SJoinProtocol::GrowSlots(int32_t capacity) {
  slots.resize(static_cast<size_t>(capacity), ChangingSlot{nullptr, nullptr});
}

// Returns the new number of joiners; a null provider leaves it as it was. With two joiners
// present, the next goes into slot 2, is told position 2, and the call returns 3.
int SJoinProtocol::AppendChangingMember(SProvider* provider) {
  FunctionTrace trace(TRACE_BLOCK, "SJoinProtocol::AppendChangingMember(SProvider*)");
  if (!provider) return changingCount;
  if (changingCount == SlotCapacity()) GrowSlots(SlotCapacity() + kSlotIncrement);
  // The client pointer also serves as the mark of a local joiner: elsewhere a slot with a null
  // client is treated as remote, and localChangingCount counts the slots whose client is set.
  SSupplicant* client = provider->IsLocal() ? provider->GetSupplicant() : nullptr;
  slots[changingCount] = ChangingSlot{client, provider};
  if (client) ++localChangingCount;
  ++changingCount;
  provider->SetGroupConditionalListPosition(changingCount - 1);
  return changingCount;
}

int SJoinProtocol::AppendChangingMember(SProvider* /*provider*/, int /*reason*/) {
  gTraceStream << TRACE_LOCATION << TRACE_FYI << "Join protocols don't deal with failed providers!"
               << endl;
  WriteData(gTraceStream, TRACE_FYI);
  return 0;
}

// Copies the joiners of another join into this one, or changes nothing here and returns FALSE.
// Both joins must allow batching. The slots of the other join are not emptied, so after TRUE both
// lists name the same providers and the caller must see that just one of them acts on them.
Boolean SJoinProtocol::BatchTogether(SJoinProtocol* join) {
  FunctionTrace trace(TRACE_BLOCK, "SJoinProtocol::BatchTogether(SJoinProtocol*)");
  if (!join || !batchingAllowed || !join->batchingAllowed) return FALSE;
  if (join->changingCount > 1) {
    gTraceStream << TRACE_LOCATION << TRACE_WEIRD
                 << "Trying to combine a join protocol but it has more than 1 joiner." << endl;
  }
  // Room is made for both lists plus one increment, so that the next few joins can be added
  // without growing again.
  if (changingCount + join->changingCount > SlotCapacity()) {
    int32_t grown = SlotCapacity() + kSlotIncrement;
    const int32_t sum = changingCount + join->changingCount + kSlotIncrement;
    if (sum > grown) grown = sum;
    GrowSlots(grown);
  }
  const int32_t oldCount = changingCount;
  const int32_t oldLocal = localChangingCount;
  for (int32_t j = 0; j < join->changingCount; ++j) {
    SProvider* joiner = join->slots[j].provider;
    // The bound is the growing changingCount, so a joiner is also compared with those just copied
    // from the same join, not just with the ones that were here before.
    for (int32_t i = 0; i < changingCount; ++i) {
      if (*slots[i].provider->GetProviderId() == *joiner->GetProviderId()) {
        // The same provider asks twice: the new join runs alone, where the
        // checks refuse it.
        join->batchingAllowed = FALSE;
        // Joiners copied before the duplicate was found are taken back. With 3 joiners here and a
        // clash on the second of 2 incoming ones, slot 3 is cleared and the count returns from 4
        // to 3.
        for (int32_t k = oldCount; k < changingCount; ++k)
          slots[k] = ChangingSlot{nullptr, nullptr};
        changingCount = oldCount;
        localChangingCount = oldLocal;
        return FALSE;
      }
    }
    slots[changingCount++] = join->slots[j];
    if (join->slots[j].client) ++localChangingCount;
  }
  return TRUE;
}

SProvider* SJoinProtocol::FindJoiner(SProviderId* id) {
  if (!id) return nullptr;
  for (int32_t i = 0; i < changingCount; ++i) {
    if (*slots[i].provider->GetProviderId() == *id) return slots[i].provider;
  }
  return nullptr;
}

// Closes the gap so that the used slots stay contiguous and in order: removing slot 0 of A, B, C
// leaves B, C and an empty slot. localChangingCount is not touched, so the caller must lower it
// first, while the slot's client can still be read.
void SJoinProtocol::RemoveSlot(int i) {
  for (int32_t k = i; k + 1 < changingCount; ++k) slots[k] = slots[k + 1];
  --changingCount;
  slots[changingCount] = ChangingSlot{nullptr, nullptr};
  ++changersRemovedCount;
}

// Takes out one joiner by identity. The provider is returned undeleted and is the caller's to deal
// with. remaining receives the joiners left after it, or -1 when the identity is not found.
SProvider* SJoinProtocol::CancelJoiner(SProviderId* id, int* remaining) {
  FunctionTrace trace(TRACE_BLOCK, "SJoinProtocol::CancelJoiner(SProviderId*, int*)");
  if (remaining) *remaining = -1;
  if (!id) return nullptr;
  for (int32_t i = 0; i < changingCount; ++i) {
    SProvider* joiner = slots[i].provider;
    if (*joiner->GetProviderId() != *id) continue;
    if (remaining) *remaining = changingCount - 1;
    // The last joiner stays in its slot and the counts stay unchanged, although remaining becomes
    // 0. That tells the caller that the whole protocol, and not just one slot, has to be ended.
    if (changingCount == 1) {
      gTraceStream << TRACE_LOCATION << TRACE_FYI << "Found protocol for failed joiner[" << *id
                   << "]." << endl;
      WriteData(gTraceStream, TRACE_DEBUG3);
      return joiner;
    }
    if (slots[i].client) --localChangingCount;
    if (state & Executing) {
      gTraceStream << TRACE_LOCATION << TRACE_FYI
                   << "Canceling a joiner from a batched executing protocol!" << endl;
      WriteData(gTraceStream, TRACE_FYI);
    }
    RemoveSlot(i);
    ReplaceRemovedRequester(joiner);
    gTraceStream << TRACE_LOCATION << TRACE_FYI
                 << "Removing provider, but keeping join protocol, process failure[" << *id << "]."
                 << endl;
    WriteData(gTraceStream, TRACE_DEBUG3);
    return joiner;
  }
  return nullptr;
}

// Packs an optional count and then the identities, and returns the position after the last byte
// written. A countWidth other than 2 or 4 writes no count.
char* SJoinProtocol::FillChangingProviders(int num, int countWidth, void* out, Boolean shortForm) {
  FunctionTrace trace(TRACE_BLOCK,
                      "SJoinProtocol::FillChangingProviders(int, int, void*, Boolean)");
  int n = changingCount;
  if (num != changingCount) {
    gTraceStream << TRACE_LOCATION << TRACE_ERROR
                 << "\nERROR: changing provider count == " << changingCount
                 << " but input count == " << num << endl;
    WriteData(gTraceStream, TRACE_ERROR);
    // The caller sized the room by its own count: never write beyond it.
    if (num < n) n = num < 0 ? 0 : num;
  }
  char* at = static_cast<char*>(out);
  // The count written is the number of identities that follow, not the caller's number. With 3
  // joiners, num 2 writes a count of 2 and two identities, while num 5 writes a count of 3 and
  // three identities.
  if (countWidth == 2 || countWidth == 4) at = PackValue(n, countWidth, at);
  for (int i = 0; i < n; ++i) {
    const SProviderId* id = slots[i].provider->GetProviderId();
    at = shortForm ? id->PackClientForm(at) : id->PackDaemonForm(at);
  }
  return at;
}

// Local joiners vote on their own join but are not yet among the group's providers, so they are
// added: 2 local providers and 1 local joiner give 3 voters.
int SJoinProtocol::NumberLocalVoters() {
  return (group ? group->NumberOfLocalProviders() : 0) + localChangingCount;
}

int SJoinProtocol::NumberLocalRecipients() {
  return (group ? group->NumberOfLocalProviders() + group->NumberOfLocalSubscribers() : 0) +
         localChangingCount;
}

void SJoinProtocol::WriteChangingProviders(TraceStream& ts, TraceLevel level) {
  TraceLevelScope keep(ts);
  ts << level;
  for (int32_t i = 0; i < changingCount; ++i) ts << *slots[i].provider->GetProviderId();
}

void SJoinProtocol::WriteData(TraceStream& ts) {
  ts << "SJoinProtocol: requested by: ";
  if (requester) {
    requester->WriteShort(ts);
  } else {
    ts << "requester not set.\n";
  }
  SVProtocol::WriteData(ts);
  ts << (batchingAllowed ? "[Batching allowed]" : "[Batching NOT allowed]");
  ts << "Changing count [" << changingCount << "] local changing count [" << localChangingCount
     << "] changers removed count [" << changersRemovedCount << "]";
  if (changingCount > 0) {
    ts << "Have [" << SlotCapacity() << "] changing member slots, list: ";
    for (int32_t i = 0; i < changingCount; ++i) slots[i].provider->WriteShort(ts);
  }
}

// With neither a group nor both a member and attributes, the join stays without a group, which is
// why other methods test group before using it.
void SJoinProtocol::HandToTheGroup(SProvider* member) {
  if (group) {
    group->JoinTheGroup(this);
  } else if (member && attributes) {
    // The new group files itself and saves this join as its first unsent
    // protocol.
    SetGroup(new SGroup(this, member, *attributes));
  }
}

// ---- Checks and refusal ---------------------------------------------------

Boolean SJoinProtocol::IsProtocolValid() {
  // The first check that fails sets the error, so their order decides which code the client sees.
  // An error set earlier is kept and skips the checks, as does a missing or special requester. A
  // failed requester is tested first, before the group is asked anything about it.
  FunctionTrace trace(TRACE_BLOCK, "SJoinProtocol::IsProtocolValid()");
  if (error == kNoError && requester && !requester->IsSpecial()) {
    if (requester->IsFailed() || requester->IsNodeFailed()) {
      error = kProposerDied;
    } else if (attributes && !attributes->NamesAreValid()) {
      error = kGroupNameTooLong;
    } else if (group && !group->AcceptsMember(requester)) {
      error = kUnknownErrorCode;
    } else if (group && group->FindInstance(requester->GetProviderId())) {
      error = kDuplicateInstance;
    } else if (group && attributes && !group->CompareAttributes(*attributes)) {
      error = kMismatchedAttributes;
    } else if (group && !group->SourceTargetJoinCheck(requester->GetProviderId())) {
      error = kNoSourceProvider;
    }
  }
  if (error == kNoError) return TRUE;
  state |= InError;
  if (gTraceStream.WouldWrite(TRACE_DEBUG)) {
    TraceLevelScope keep(gTraceStream);
    gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "Join protocol is in error with ";
    WriteError(gTraceStream);
    gTraceStream << endl;
  }
  return FALSE;
}

void SJoinProtocol::ProtocolIsInvalid() {
  FunctionTrace trace(TRACE_BLOCK, "SJoinProtocol::ProtocolIsInvalid()");
  // Whether the requester is remote, and its identity, are saved before anything else:
  // RemoveRejectedJoiners clears requester, and a rejected joiner may delete itself, yet the
  // refusal still has to be addressed to its node.
  const Boolean remote = (requester && !requester->IsLocal()) ? TRUE : FALSE;
  const SProviderId requesterId = requester ? *requester->GetProviderId() : SProviderId();
  SVProtocol::ProtocolIsInvalid();
  RemoveRejectedJoiners();
  if (remote && group) {
    gTraceStream << TRACE_LOCATION << TRACE_FYI << "Join refused for a remote requester, error ["
                 << error << "]." << endl;
    SProviderId id = requesterId;
    SDaemonMessage refusal(group);
    refusal.RefuseJoinRequest(&id, &protocolToken, error);
    group->SendMessage(&refusal, id.node);
  }
}

// Requester, proposer and counts are cleared before the first joiner is told, and each slot before
// its own joiner is told. A joiner that deletes itself or calls back therefore finds no trace of
// itself in this protocol.
void SJoinProtocol::RemoveRejectedJoiners() {
  FunctionTrace trace(TRACE_BLOCK, "SJoinProtocol::RemoveRejectedJoiners()");
  requester = nullptr;
  proposer = nullptr;
  const int32_t count = changingCount;
  changingCount = 0;
  localChangingCount = 0;
  for (int32_t i = 0; i < count; ++i) {
    SProvider* joiner = slots[i].provider;
    slots[i] = ChangingSlot{nullptr, nullptr};
    // A rejected joiner may delete itself.
    if (joiner) joiner->JoinRejected();
  }
  // With no providers left or ever admitted, nobody holds the group to its attributes, so it may
  // discard them; the argument tells whether the join was refused by the checks rather than voted
  // down.
  if (group && group->NumberOfProviders() == 0)
    group->DiscardOldAttributes((state & InError) ? TRUE : FALSE);
}

// ---- Execution -----------------------------------------------------------

void SJoinProtocol::Execute() {
  // May be called repeatedly as the protocol moves on: a completed join, or one still waiting for
  // votes, is left alone, and one whose broadcast is done goes straight to the next stage.
  FunctionTrace trace(TRACE_BLOCK, "SJoinProtocol::Execute()");
  if (IsCompleted() || (state & ExecutingNeedsVotes)) return;
  if (state & ExecutingPostBroadcast) {
    gTraceStream << TRACE_LOCATION << TRACE_DEBUG3
                 << "In SJoinProtocol::Execute() - going to ExecutePostBroadcast()!" << endl;
    ExecutePostBroadcast();
    return;
  }
  // A target group's join carries the reflection of its source's state;
  // the pending reflection is then void.
  if (group && group->SourceGroupRequired()) {
    if (SStateValue* source = group->CopySourceStateValue()) SetSourceState(source);
    if (group->GetProtocolMgr()) group->GetProtocolMgr()->ClearReflectionProtocol();
  }
  SVProtocol::Execute();
}

void SJoinProtocol::ExecutePostBroadcast() {
  FunctionTrace trace(TRACE_BLOCK, "SJoinProtocol::ExecutePostBroadcast()");
  if (IsCompleted()) return;
  if (gTraceStream.WouldWrite(TRACE_DEBUG)) {
    gTraceStream << TRACE_LOCATION << TRACE_DEBUG
                 << "Attemping to execute a join protocol...  Will wonders never cease?" << endl;
    WriteData(gTraceStream, TRACE_DEBUG);
  }
  // Joiners enter the group's provider list when the join is approved, so in the first voting
  // phase the local ones are given the protocol here, from the slots. Remote joiners are skipped,
  // as their clients are not on this daemon.
  if (thisPhase == 1 && (state & ESVProtocolState::Continuing) && !IsDecided()) {
    for (int32_t i = 0; i < changingCount; ++i) {
      if (slots[i].client) slots[i].provider->SetVotingProtocol(this);
    }
  }
  SVProtocol::ExecutePostBroadcast();
}

// The last argument counts the joiners still to be entered, this one included: three joiners pass
// 3, 2 and 1. The slots keep their entries, so notices built later can still list who joined.
void SJoinProtocol::MakeChangingProvidersReal() {
  FunctionTrace trace(TRACE_BLOCK, "SJoinProtocol::MakeChangingProvidersReal()");
  if (!group) return;
  for (int32_t i = 0; i < changingCount; ++i) {
    group->AppendRealProvider(slots[i].provider, slots[i].client ? TRUE : FALSE, TRUE,
                              changingCount - i);
  }
}

Boolean SJoinProtocol::HaveJoiners(const char* error) {
  if (changingCount > 0) return TRUE;
  gTraceStream << TRACE_LOCATION << TRACE_ERROR << error << endl;
  WriteData(gTraceStream, TRACE_ERROR);
  return FALSE;
}

// Each finished join raises two counters, the one for executed joins and the one for its outcome,
// so decided must be a value of ECounter.
void SJoinProtocol::CountOutcome(int decided) {
  if (SProtocolMgr* mgr = group ? group->GetProtocolMgr() : nullptr) {
    mgr->Count(SProtocolMgr::kJoinExecuted);
    mgr->Count(static_cast<SProtocolMgr::ECounter>(decided));
  }
}

void SJoinProtocol::ServeWaitingSubscribers() {
  if (SProtocolMgr* mgr = group ? group->GetProtocolMgr() : nullptr)
    mgr->FulfillWaitingSubscribers(TRUE);
}

// The joiners become members before the base class finishes the protocol, and waiting subscribers
// are served last, so that they are given a membership that already includes the joiners.
void SJoinProtocol::ApprovedPostBroadcast() {
  FunctionTrace trace(TRACE_BLOCK, "SJoinProtocol::ApprovedPostBroadcast()");
  if (!HaveJoiners("\nERROR: In approved join protocol with no changing members?!?")) return;
  MakeChangingProvidersReal();
  SVProtocol::ApprovedPostBroadcast();
  CountOutcome(SProtocolMgr::kJoinApproved);
  ServeWaitingSubscribers();
}

void SJoinProtocol::RejectedPostBroadcast() {
  FunctionTrace trace(TRACE_BLOCK, "SJoinProtocol::RejectedPostBroadcast()");
  if (!HaveJoiners("\nERROR: In rejected join protocol with no changing members?!?")) return;
  // The base step has to come before RemoveRejectedJoiners, which empties the slots that notices
  // and SendLocalNotification read to reach the joiners.
  SVProtocol::RejectedPostBroadcast();
  CountOutcome(SProtocolMgr::kJoinRejected);
  RemoveRejectedJoiners();
  ServeWaitingSubscribers();
}

void SJoinProtocol::ContinuingPostBroadcast() {
  FunctionTrace trace(TRACE_BLOCK, "SJoinProtocol::ContinuingPostBroadcast()");
  if (!HaveJoiners("ERROR: In continuing join protocol with no changing members?!?")) return;
  SVProtocol::ContinuingPostBroadcast();
  DropFirstPhaseSourceState();
}

// The base class sends first. Approved joiners are by then ordinary providers of the group, so the
// extra round through the slots is for joins not approved, whose local joiners are in no group
// list and would otherwise miss the notice.
void SJoinProtocol::SendLocalNotification() {
  FunctionTrace trace(TRACE_BLOCK, "SJoinProtocol::SendLocalNotification()");
  SVProtocol::SendLocalNotification();
  if ((state & ESVProtocolState::Approved) || localChangingCount < 1 || !notice) return;
  for (int32_t i = 0; i < changingCount; ++i) {
    if (slots[i].client) slots[i].provider->SendMessage(notice);
  }
}

// ---- Messages and notices -------------------------------------------------

int SJoinProtocol::BuildBroadcast() {
  FunctionTrace trace(TRACE_BLOCK, "SJoinProtocol::BuildBroadcast()");
  const Boolean firstPhase =
      (numPhases != 1 && thisPhase == 1 && (state & ESVProtocolState::Continuing) && !IsDecided())
          ? TRUE
          : FALSE;
  if (numPhases != 1 && !firstPhase) return SVProtocol::BuildBroadcast();
  if (gTraceStream.WouldWrite(TRACE_FYI)) {
    TraceLevelScope keep(gTraceStream);
    gTraceStream << TRACE_LOCATION << TRACE_FYI << "Build join bcast for ";
    if (group) group->WriteName(gTraceStream);
    gTraceStream << ", joiners:";
    WriteChangingProviders(gTraceStream, TRACE_FYI);
    gTraceStream << endl;
  }
  delete daemonMessage;
  daemonMessage = new SDaemonMessage(firstPhase ? kFirstPhaseBcastMsg : kOnePhaseBcastMsg, group,
                                     this, &protocolToken, requester);
  // Bit 0x8 is added when a source state travels along, so updates is 0x1 or 0x9.
  const int updates = 0x1 | (hasSourceState ? 0x8 : 0);
  broadcastSize = daemonMessage->CreateProtocolBcast(Join, updates, state, changingCount, 0, 0);
  // This broadcast carries the whole membership to every node.
  if (group) group->TakePrimingRequests();
  return broadcastSize;
}

int SJoinProtocol::BuildNotification() {
  FunctionTrace trace(TRACE_BLOCK, "SJoinProtocol::BuildNotification()");
  return BuildMembershipNotice(0, TRUE, FALSE, changingCount, 0);
}

// A message from an earlier build is deleted first, since the protocol owns one daemon message at
// a time. The request carries the attributes, as the checks on a join compare them with the
// group's.
int SJoinProtocol::BuildMessage() {
  FunctionTrace trace(TRACE_BLOCK, "SJoinProtocol::BuildMessage()");
  delete daemonMessage;
  daemonMessage = new SDaemonMessage(kJoinRequestMsg, group, this, &protocolToken, requester);
  broadcastSize = daemonMessage->CreateJoinRequest(attributes);
  return broadcastSize;
}

// ---- Node failures ---------------------------------------------------------

void SJoinProtocol::ReplaceRemovedRequester(SProvider* removed) {
  if (removed == requester) SetRequester(changingCount > 0 ? slots[0].provider : nullptr);
}

// Handles the joiners of a failed node. With inform they are told; with cancel they are removed
// and deleted, so the returned pointer then just shows that one was found and must not be
// followed. For joiners on nodes 3, 5, 3 and a failure of node 3, cancelling sets remaining to 2
// and then 1.
SProvider* SJoinProtocol::CancelJoiner(NodeNum node, int* remaining, Boolean cancel, Boolean inform,
                                       Boolean _needVote, int reason) {
  FunctionTrace trace(TRACE_BLOCK,
                      "SJoinProtocol::CancelJoiner(NodeNum, int*, Boolean, Boolean, Boolean, int)");
  if (remaining) *remaining = -1;
  SProvider* found = nullptr;
  int32_t i = 0;
  while (i < changingCount) {
    SProvider* joiner = slots[i].provider;
    if (joiner->GetProviderId()->node != node) {
      ++i;
      continue;
    }
    if (remaining) *remaining = changingCount - 1;
    found = joiner;
    if (inform) {
      if (reason == kNodeFailed) {
        joiner->NodeFailed(_needVote, TRUE);
      } else if (reason == kCastOut) {
        joiner->SourceProvidersGone();
      }
      gTraceStream << TRACE_LOCATION << TRACE_FYI << "Informing joiner its node failed, node["
                   << node << "]." << endl;
      WriteData(gTraceStream, TRACE_DEBUG3);
      // The vote is asked for once: with two joiners on the node, the first informed gets the
      // caller's value and the second gets FALSE.
      _needVote = FALSE;
    }
    if (!cancel) {
      ++i;
      continue;
    }
    // While others remain, the protocol goes on without this joiner; the requester is replaced
    // before the joiner is deleted, so neither pointer is left dangling.
    if (changingCount > 1) {
      if (state & Executing) {
        gTraceStream << TRACE_LOCATION << TRACE_FYI
                     << "Trying to cancel a joiner from an executing protocol!" << endl;
        WriteData(gTraceStream, TRACE_FYI);
      }
      if (slots[i].client) {
        --localChangingCount;
        gTraceStream << TRACE_LOCATION << TRACE_DEBUG3 << "Canceling joins for myself as dead node!"
                     << endl;
      }
      RemoveSlot(i);
      ReplaceRemovedRequester(joiner);
      delete joiner;
      gTraceStream << TRACE_LOCATION << TRACE_FYI
                   << "Deleting provider, but keeping join protocol, due to failure of node["
                   << node << "]." << endl;
      WriteData(gTraceStream, TRACE_DEBUG3);
      continue;  // the next slot moved into position i
    }
    if (state & Executing) {
      gTraceStream << TRACE_LOCATION << TRACE_FYI << "Trying to cancel executing join protocol!"
                   << endl;
      WriteData(gTraceStream, TRACE_FYI);
    }
    gTraceStream << TRACE_LOCATION << TRACE_FYI << "Deleting join protocol due to failure of node["
                 << node << "]." << endl;
    WriteData(gTraceStream, TRACE_DEBUG3);
    // The protocol ends with its last joiner. Links and counts are cleared before the joiner is
    // deleted, because the destructor may print the protocol, and printing follows requester and
    // the used slots.
    if (requester) requester->ClearLastProtocol(this);
    requester = nullptr;
    proposer = nullptr;
    changingCount = 0;
    localChangingCount = 0;
    slots[0] = ChangingSlot{nullptr, nullptr};
    delete joiner;
    // No member may be touched from here on; found is a local and can still be returned. With
    // cancel set, remaining 0 tells the caller that this object is gone.
    delete this;
    return found;
  }
  return found;
}
