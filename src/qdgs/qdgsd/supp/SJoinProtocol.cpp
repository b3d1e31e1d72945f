// The join protocol: joiners and their slots, batching, cancelling a joiner
// and printing.
#include "SJoinProtocol.h"

#include "SGroup.h"
#include "SGroupAttributes.h"
#include "SProtocolMgr.h"
#include "SProvider.h"
#include "SProviderId.h"

namespace {

// Group names no client's group may take: the host-membership group and
// the name server's two meta-groups.
constexpr const char* kReservedNames[] = {"HostMembership", "ZtheNameServerXY", " theGROVELgroup"};

Boolean IsReservedName(const SGroupAttributes* attrs) {
  if (!attrs) return FALSE;
  for (const char* name : kReservedNames) {
    if (attrs->groupName == name) return TRUE;
  }
  return FALSE;
}

void PutLE(char* at, uint32_t v, int width) {
  for (int i = 0; i < width; ++i) at[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

}  // namespace

SJoinProtocol::SJoinProtocol(SProvider* member, SGroup* _group, SGroupAttributes* _attributes,
                             SSuppContainer* container)
    : SVProtocol(Join, _group, member, container), requester(member), attributes(_attributes) {
  FunctionTrace trace(TRACE_BLOCK,
                      "SJoinProtocol::SJoinProtocol(SProvider*, SGroup*, SGroupAttributes*, "
                      "SSuppContainer*)");
  InitFromAttributes();
  if (member) AppendChangingMember(member);
  if (IsReservedName(attributes) && !(member && member->IsAmHmProvider())) {
    gTraceStream << TRACE_LOCATION << TRACE_FYI
                 << "Non-AM/HM provider attempting to join AM/HM group [" << attributes->groupName
                 << "]" << endl;
    SetError(kUnknownErrorCode);
  }
}

SJoinProtocol::SJoinProtocol(SProvider* member, SGroup* _group, Boolean /*hand*/)
    : SVProtocol(Join, _group, member, nullptr), requester(member) {
  FunctionTrace trace(TRACE_BLOCK, "SJoinProtocol::SJoinProtocol(SProvider*, SGroup*, Boolean)");
  if (_group && _group->GetAttributes())
    attributes = new SGroupAttributes(*_group->GetAttributes());
  InitFromAttributes();
  if (member) AppendChangingMember(member);
}

SJoinProtocol::SJoinProtocol(SGroup* _group) : SVProtocol(Join, _group, nullptr, nullptr) {
  FunctionTrace trace(TRACE_BLOCK, "SJoinProtocol::SJoinProtocol(SGroup*)");
  numPhases = 0;
  thisPhase = 0;
  timeLimit = 0;
  if (_group && _group->GetProtocolMgr()) _group->GetProtocolMgr()->SetExecutingProtocol(this);
}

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

void SJoinProtocol::InitFromAttributes() {
  batchingAllowed = (attributes && (attributes->batchControl & 0x1)) ? TRUE : FALSE;
  if (!attributes) return;
  numPhases = attributes->membershipPhases;
  thisPhase = 1;
  timeLimit = attributes->membershipTimeLimit;
  defaultVote = attributes->defaultVote;
}

void SJoinProtocol::SendToGL(Boolean /*sticky*/) { SVProtocol::SendToGL(TRUE); }

void SJoinProtocol::DisownProtocol() {
  FunctionTrace trace(TRACE_BLOCK, "SJoinProtocol::DisownProtocol()");
  if (requester) requester->ClearLastProtocol(this);
  requester = nullptr;
  proposer = nullptr;
}

void SJoinProtocol::SetRequester(SProvider* provider) {
  requester = provider;
  proposer = provider;
}

void SJoinProtocol::GrowSlots(int32_t capacity) {
  slots.resize(static_cast<size_t>(capacity), ChangingSlot{nullptr, nullptr});
  slotCapacity = capacity;
}

int SJoinProtocol::AppendChangingMember(SProvider* provider) {
  FunctionTrace trace(TRACE_BLOCK, "SJoinProtocol::AppendChangingMember(SProvider*)");
  if (!provider) return changingCount;
  if (changingCount == slotCapacity) GrowSlots(slotCapacity + kSlotIncrement);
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

Boolean SJoinProtocol::BatchTogether(SJoinProtocol* join) {
  FunctionTrace trace(TRACE_BLOCK, "SJoinProtocol::BatchTogether(SJoinProtocol*)");
  if (!join || !batchingAllowed || !join->batchingAllowed) return FALSE;
  if (join->changingCount > 1) {
    gTraceStream << TRACE_LOCATION << TRACE_WEIRD
                 << "Trying to combine a join protocol but it has more than 1 joiner." << endl;
  }
  if (changingCount + join->changingCount > slotCapacity) {
    int32_t grown = slotCapacity + kSlotIncrement;
    const int32_t sum = changingCount + join->changingCount + kSlotIncrement;
    if (sum > grown) grown = sum;
    GrowSlots(grown);
  }
  const int32_t oldCount = changingCount;
  const int32_t oldLocal = localChangingCount;
  for (int32_t j = 0; j < join->changingCount; ++j) {
    SProvider* joiner = join->slots[j].provider;
    for (int32_t i = 0; i < changingCount; ++i) {
      if (*slots[i].provider->GetProviderId() == *joiner->GetProviderId()) {
        // The same provider asks twice: the new join runs alone, where the
        // checks refuse it.
        join->batchingAllowed = FALSE;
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

void SJoinProtocol::RemoveSlot(int i) {
  for (int32_t k = i; k + 1 < changingCount; ++k) slots[k] = slots[k + 1];
  --changingCount;
  slots[changingCount] = ChangingSlot{nullptr, nullptr};
  ++changersRemovedCount;
}

SProvider* SJoinProtocol::CancelJoiner(SProviderId* id, int* remaining) {
  FunctionTrace trace(TRACE_BLOCK, "SJoinProtocol::CancelJoiner(SProviderId*, int*)");
  if (remaining) *remaining = -1;
  if (!id) return nullptr;
  for (int32_t i = 0; i < changingCount; ++i) {
    SProvider* joiner = slots[i].provider;
    if (*joiner->GetProviderId() != *id) continue;
    if (remaining) *remaining = changingCount - 1;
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
    if (joiner == requester) SetRequester(slots[0].provider);
    gTraceStream << TRACE_LOCATION << TRACE_FYI
                 << "Removing provider, but keeping join protocol, process failure[" << *id << "]."
                 << endl;
    WriteData(gTraceStream, TRACE_DEBUG3);
    return joiner;
  }
  return nullptr;
}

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
  if (countWidth == 2 || countWidth == 4) {
    PutLE(at, static_cast<uint32_t>(n), countWidth);
    at += countWidth;
  }
  for (int i = 0; i < n; ++i) {
    const SProviderId* id = slots[i].provider->GetProviderId();
    at = shortForm ? id->PackClientForm(at) : id->PackDaemonForm(at);
  }
  return at;
}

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
    ts << "Have [" << slotCapacity << "] changing member slots, list: ";
    for (int32_t i = 0; i < changingCount; ++i) slots[i].provider->WriteShort(ts);
  }
}
