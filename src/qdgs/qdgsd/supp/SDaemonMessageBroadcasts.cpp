// The daemon message: a member daemon's reading of the group leader's
// protocol broadcasts (kinds 14 to 18).  A first-phase or one-phase
// broadcast creates the daemon's copy of the protocol, later ones update
// the executing protocol, and the group's protocol manager then runs it.
//
// Before anything is applied the whole layout of the broadcast (fixed part
// and every section its update flags name) is checked against the payload;
// a broadcast that does not fit is dropped with one TRACE_ERROR line.
#include "SAnnouncementProtocol.h"
#include "SDaemonMessage.h"
#include "SExpelProtocol.h"
#include "SFailureProtocol.h"
#include "SGroup.h"
#include "SJoinProtocol.h"
#include "SLeaveProtocol.h"
#include "SPBMProtocol.h"
#include "SProtocolMgr.h"
#include "SProvider.h"
#include "SProviderId.h"
#include "SProviderMessage.h"
#include "SReflectionProtocol.h"
#include "SStateProtocol.h"
#include "SStateValue.h"
#include "STSuppNames.h"
#include "SVProtocol.h"

namespace {

// Offsets of the broadcast's fixed part.
constexpr int kOffPhases = 28;
constexpr int kOffThisPhase = 30;
// The phase count at 28 and the current phase at 30 take 16 bits each. The time limit is also a
// 16-bit value, but it is read out of a full 32-bit word, so the next field starts at 36.
constexpr int kOffTimeLimit = 32;
constexpr int kOffSummary = 36;
constexpr int kOffState = 44;
// UpdateProtocol reads the state at 44 and runs on into this word with the same cursor, so the two
// offsets must stay four bytes apart. HandleProtocolBroadcasts reads it once on its own
// beforehand, to check the layout.
constexpr int kOffContents = 48;
constexpr int kOffSections = 52;

// Update flags.
constexpr int kMembership = 0x01;
constexpr int kStateValue = 0x02;
constexpr int kProviderMessage = 0x04;
constexpr int kSourceState = 0x08;
constexpr int kExpel = 0x10;
constexpr int kLeave = 0x20;
constexpr int kFailures = 0x40;
constexpr int kAnnounced = 0x80;

// The sections in wire order; the index of a flag is its bit number.
constexpr int kSectionFlags[] = {kMembership, kStateValue, kProviderMessage, kSourceState,
                                 kExpel,      kLeave,      kFailures,        kAnnounced};
// Sizes the positions arrays and bounds the loops over kSectionFlags. A new section needs this
// count raised together with the table, and a case of its own in both BroadcastLayout and
// ReadSections.
constexpr int kSectionCount = 8;

// Turns a flag into its slot in a positions array: kExpel, 0x10, is found at index 4. A value
// outside the table gives 0, which is also the slot of kMembership, so the argument has to be
// exactly one of the table's flags.
int SectionIndex(int flag) {
  for (int i = 0; i < kSectionCount; ++i)
    if (kSectionFlags[i] == flag) return i;
  return 0;
}

// "[" instance "/" node "/(" serial "/" client level "/" supp level ")]".
void WriteIdParts(const SProviderId& id) {
  gTraceStream << "[" << id.instance << "/" << id.node << "/(" << id.serial << "/"
               << static_cast<int>(id.clientLevel) << "/" << static_cast<int>(id.suppLevel) << ")]";
}

// Only the node number decides; two providers with different instances or serials on this node are
// both local.
Boolean IsLocalId(const SProviderId& id) { return id.node == gMyNodeId.nodeNumber ? TRUE : FALSE; }

}  // namespace

// ---- Layout ------------------------------------------------------------------------

Boolean SDaemonMessage::BroadcastLayout(int contents, const char** positions) {
  // One cursor walks the sections in wire order and notes where each one named in contents starts.
  // There is no common length prefix, so the start of the next section is known only once the
  // current one has been read through. Slots of absent sections stay null. With contents 0x12,
  // slots 1 and 4 are filled, and slot 1 points at payload offset 52.
  for (int i = 0; i < kSectionCount; ++i) positions[i] = nullptr;
  Cursor c = Body(kOffSections);
  for (int i = 0; i < kSectionCount && c.Ok(); ++i) {
    const int flag = kSectionFlags[i];
    // An absent section takes no bytes, so the cursor stays where it is. Bits above 0x80 have no
    // table entry and are not looked at here.
    if ((contents & flag) == 0) continue;
    positions[i] = incomingPayload + c.Position();
    int32_t n = 0;
    int32_t m = 0;
    uint32_t length = 0;
    const char* bytes = nullptr;
    SProviderId id;
    switch (flag) {
      case kMembership: {
        int32_t current = 0;
        c.TakeAttributes();
        // A negative count is refused at once: the loops below would run zero times for it, and
        // the following bytes would then be taken for something they are not. A count of zero is
        // accepted.
        if (!c.ReadI32(&current) || !c.ReadI32(&n) || current < 0 || n < 0) return FALSE;
        // Bounded by the payload: each id read checks its bytes.
        for (int32_t k = 0; k < current && c.Ok(); ++k) c.ReadListId(&id);
        for (int32_t k = 0; k < n && c.Ok(); ++k) c.ReadListId(&id);
        c.Align4();
        // Behind the ids comes a counted block, the group state that UpdateProtocolMembership
        // stores on an unprimed daemon. A primed daemon has no use for it, but it must be stepped
        // over here or the next section would start at the wrong place.
        c.ReadCounted(&length, &bytes);
        break;
      }
      case kStateValue:
      case kProviderMessage:
      case kSourceState: c.ReadCounted(&length, &bytes); break;
      case kExpel: {
        int32_t phase = 0;
        // The order is phase, flag length m, id count n, then the ids, padding and the m flag
        // bytes. SExpelProtocol::FillExpelInfo writes the same order, so the two must be changed
        // together.
        if (!c.ReadI32(&phase) || !c.ReadI32(&m) || !c.ReadI32(&n) || m < 0 || n < 0) return FALSE;
        for (int32_t k = 0; k < n && c.Ok(); ++k) c.ReadListId(&id);
        c.Align4();
        c.Take(m);
        c.Align4();
        break;
      }
      case kLeave:
      case kFailures:
        if (!c.ReadI32(&n) || n < 0) return FALSE;
        for (int32_t k = 0; k < n && c.Ok(); ++k) {
          // These eight bytes are the two 32-bit words that UpdateProtocolLeave and
          // UpdateProtocolFailures read one by one in front of each id. The three places must
          // agree on the entry's size.
          c.Take(8);
          c.ReadPairedId(&id);
        }
        break;
      case kAnnounced:
        if (!c.ReadI32(&n) || n < 0) return FALSE;
        for (int32_t k = 0; k < n && c.Ok(); ++k) c.ReadListId(&id);
        break;
      default: break;
    }
  }
  // Reads whose results were ignored above are covered by this one test, which counts on a cursor
  // that has failed once staying failed.
  return c.Ok();
}

// ---- Dispatch ----------------------------------------------------------------------

void SDaemonMessage::HandleProtocolBroadcasts() {
  FunctionTrace trace(TRACE_BLOCK, "SDaemonMessage::HandleProtocolBroadcasts()");
  // The check and the switch below rely on the broadcast kinds having consecutive values. Past
  // this point the default case can therefore only mean kOnePhaseBcastMsg.
  if (type < kFirstPhaseBcastMsg || type > kOnePhaseBcastMsg) {
    gTraceStream << TRACE_LOCATION << TRACE_ERROR << "Unknown supplicant broadcast type [" << type
                 << "] received." << endl;
    WriteData(gTraceStream, TRACE_FYI);
    return;
  }
  int32_t contents = 0;
  Cursor fixed = Body(kOffContents);
  const char* positions[kSectionCount];
  // The positions found here are not passed on. A handler calls BroadcastLayout again for its own
  // array and can ignore the result, because the same flags and payload have already passed here,
  // or because its flags are still 0 after a failed update.
  if (!fixed.ReadI32(&contents) || !BroadcastLayout(contents, positions)) {
    DropMalformed("protocol broadcast sections exceed the payload");
    return;
  }
  Boolean updated = FALSE;
  switch (type) {
    case kFirstPhaseBcastMsg: updated = HandleFirstPhaseBroadcast(TRUE); break;
    case kNPhaseBcastMsg: updated = HandleNPhaseBroadcast(); break;
    case kApprovedBcastMsg: updated = HandleApprovalBroadcast(); break;
    case kRejectedBcastMsg: updated = HandleRejectionBroadcast(); break;
    default: updated = HandleOnePhaseBroadcast(); break;
  }
  // A handler answers FALSE when the daemon is unprimed or there is no protocol to update; the
  // group's current protocol is then not run for this broadcast.
  if (updated && group != nullptr) group->ExecuteCurrent();
}

// The flag lives in the group and UpdateProtocolMembership can clear it, so the answer may change
// in the middle of HandleFirstPhaseBroadcast. Ask again after that call instead of keeping an
// earlier result.
Boolean SDaemonMessage::NeedsPriming() const {
  return group != nullptr && (group->State() & kNeedsPriming) != 0 ? TRUE : FALSE;
}

// Copies the header and the fixed part into the protocol and returns the start of the sections, or
// null when nothing was updated. With _createProtocol TRUE a new protocol of the header's kind is
// attached first; with FALSE only the one already attached is used. The proposer is filled before
// anything can fail, but contents only on success, which is why callers start it at 0.
const char* SDaemonMessage::UpdateProtocol(Boolean _createProtocol, int* contents,
                                           SProviderId* proposer) {
  FunctionTrace trace(TRACE_BLOCK, "SDaemonMessage::UpdateProtocol(Boolean _createProtocol,");
  const SProtocolToken token = HeaderToken();
  if (proposer != nullptr) *proposer = HeaderProviderId();
  const uint16_t kind = HeaderRequestKind();
  Cursor c = Body(kOffPhases);
  uint16_t phases = 0;
  uint16_t thisPhase = 0;
  uint16_t timeLimit = 0;
  int32_t summary = 0;
  int32_t stateFlags = 0;
  int32_t flags = 0;
  c.ReadU16(&phases);
  c.ReadU16(&thisPhase);
  // Each Body call opens a new cursor at a fixed offset. That steps over words not used here, such
  // as bytes 40 to 43 between the summary code and the state.
  c = Body(kOffTimeLimit);
  c.ReadU16In32(&timeLimit);
  c = Body(kOffSummary);
  c.ReadI32(&summary);
  c = Body(kOffState);
  c.ReadI32(&stateFlags);
  c.ReadI32(&flags);
  // Only the last cursor is tested. It ends at offset 52, beyond everything read before it, so if
  // its two words fit the payload the earlier fields fit as well.
  if (!c.Ok()) return nullptr;
  if (_createProtocol) {
    Boolean known = TRUE;
    SVProtocol* made = CreateProtocolOfKind(kind, &known);
    if (made != nullptr)
      protocol = made;
    else if (known)
      return nullptr;  // a kind not followed here: the executing protocol stays untouched
  }
  if (protocol == nullptr) return nullptr;
  protocol->SetNumberPhases(static_cast<int16_t>(phases));
  protocol->SetThisPhase(thisPhase);
  protocol->SetTimeLimit(timeLimit);
  protocol->SetState(stateFlags);
  protocol->SetSummaryCode(summary);
  protocol->SetProtocolToken(token);
  if (contents != nullptr) *contents = flags;
  return incomingPayload + kOffSections;
}

// Maps the header's request kind to a protocol class and returns a new object for the message's
// group. The caller sets known to TRUE beforehand; it turns FALSE only for a number without a
// case, such as 7 or 9.
SVProtocol* SDaemonMessage::CreateProtocolOfKind(int kind, Boolean* known) {
  const char* line = nullptr;
  SVProtocol* made = nullptr;
  switch (kind) {
    case 0:
      line = "GL told us to create an announcement protocol!";
      made = new SAnnouncementProtocol(ResponsivenessAnnouncement, group);
      break;
    case 1:
      line = "GL told us to create a join protocol!";
      made = new SJoinProtocol(group);
      break;
    case 2:
      line = "GL told us to create a failure leave protocol!";
      made = new SFailureProtocol(group);
      break;
    case 3:
      line = "GL told us to create a leave protocol!";
      made = new SLeaveProtocol(group);
      break;
    case 4:
      line = "GL told us to create an expel protocol!";
      made = new SExpelProtocol(group);
      break;
    case 5:
      line = "GL told us to create a state change protocol!";
      made = new SStateProtocol(group);
      break;
    case 6:
      line = "GL told us to create a provider message protocol!";
      made = new SPBMProtocol(group);
      break;
    case 8:
      line = "GL told us to create a reflection protocol!";
      made = new SReflectionProtocol(group);
      break;
    default:
      gTraceStream << TRACE_LOCATION << TRACE_ERROR << "Cannot yet handle merge protocol requests."
                   << endl;
      WriteData(gTraceStream, TRACE_FYI);
      *known = FALSE;
      return nullptr;
  }
  gTraceStream << TRACE_LOCATION << TRACE_FYI << line << endl;
  if (made == nullptr) {
    gTraceStream << TRACE_LOCATION << TRACE_WARNING << "Protocols of request kind [" << kind
                 << "] are not yet followed on this daemon; broadcast dropped." << endl;
  }
  if (kind == 8 && group != nullptr && group->GetProtocolMgr() != nullptr)
    group->GetProtocolMgr()->ClearReflectionProtocol();
  return made;
}

// ---- The five handlers -----------------------------------------------------------

Boolean SDaemonMessage::HandleFirstPhaseBroadcast(Boolean _nPhase) {
  // Serves the first of N phases as well as the single phase of a one-phase protocol. The
  // parameter matters beyond the trace text: a daemon that cannot follow the broadcast submits a
  // dummy vote only when it is TRUE.
  FunctionTrace trace(TRACE_BLOCK, "SDaemonMessage::HandleFirstPhaseBroadcast(Boolean _nPhase)");
  gTraceStream << TRACE_LOCATION << TRACE_FYI
               << (_nPhase ? "Protocol first-phase (of N) bcast received."
                           : "Protocol first-phase (of 1) bcast received.")
               << endl;
  int contents = 0;
  SProviderId proposerId;
  const Boolean updated = UpdateProtocol(TRUE, &contents, &proposerId) != nullptr ? TRUE : FALSE;
  const char* positions[kSectionCount];
  BroadcastLayout(contents, positions);
  Boolean proposerIsJoiner = FALSE;
  // Membership is read before the priming test because reading it is what can prime the daemon. A
  // complete section clears kNeedsPriming, and the broadcast is then followed as usual. The other
  // sections wait, since some of them look up providers that this step may just have created.
  if (updated && (contents & kMembership))
    UpdateProtocolMembership(positions[SectionIndex(kMembership)], &proposerId, &proposerIsJoiner);
  if (NeedsPriming()) {
    // An unprimed daemon must not hold up the phase, also when it cannot
    // follow the protocol.
    if (_nPhase) SubmitDummyVote();
    // The copy made a moment ago cannot run without the group's members and state, so it is taken
    // off the manager and the group is told that the protocol ended. The vote comes first because
    // SubmitDummyVote still passes the protocol pointer.
    if (updated) {
      if (group->GetProtocolMgr() != nullptr) group->GetProtocolMgr()->ClearExecutingProtocol();
      protocol = nullptr;
      group->EndedProtocol();
    }
    gTraceStream << TRACE_LOCATION << TRACE_FYI
                 << "Protocol first-phase bcast received, but I am not primed." << endl;
    return FALSE;
  }
  if (!updated) {
    // A phase this daemon cannot follow: it holds up no vote either.
    if (_nPhase) SubmitDummyVote();
    return FALSE;
  }
  // If the proposer is among the joiners, UpdateProtocolMembership has already set the joiner
  // object as proposer, and a lookup here could replace it with a different one.
  if (!proposerIsJoiner) protocol->SetProposer(FindBroadcastProposer(&proposerId));
  // The proposals still waiting here for another protocol cannot run now.
  const int collided = group->TransientProtocolCollisions(*protocol->GetProtocolToken());
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG3 << "Starting new protocol, collided[" << collided
               << "] old protocols." << endl;
  ReadSections(contents & ~kMembership, positions, TRUE);
  return TRUE;
}

// The group's special provider wins outright. Otherwise the group is searched, but for an id on
// this node a provider that FindLocalProtocol finds for the same protocol type takes precedence.
// If no search succeeds the result is null, and the caller passes that to SetProposer as it is.
SProvider* SDaemonMessage::FindBroadcastProposer(SProviderId* id) {
  SProvider* special = group->SpecialProvider();
  if (special != nullptr && special->GetProviderId() != nullptr && *special->GetProviderId() == *id)
    return special;
  SProvider* found = group->FindProvider(id);
  if (IsLocalId(*id)) {
    if (SProvider* local = FindLocalProtocol(id, protocol->GetType(), 0, 0)) found = local;
  }
  return found;
}

// Starts at index 1 because slot 0, the membership, is handled separately by
// HandleFirstPhaseBroadcast. The contents may name only sections whose positions BroadcastLayout
// has filled: the readers compute an offset from the pointer without testing it for null.
void SDaemonMessage::ReadSections(int contents, const char* const* positions, Boolean firstPhase) {
  for (int i = 1; i < kSectionCount; ++i) {
    const int flag = kSectionFlags[i];
    if ((contents & flag) == 0) continue;
    const char* at = positions[i];
    switch (flag) {
      case kStateValue: UpdateProtocolStateValue(at); break;
      case kProviderMessage: UpdateProtocolPBM(at); break;
      case kSourceState: UpdateProtocolSourceState(at); break;
      case kExpel: UpdateProtocolExpel(at); break;
      case kLeave: UpdateProtocolLeave(at); break;
      case kFailures: UpdateProtocolFailures(at); break;
      // Only kAnnounced gets here. In a first phase the list may belong to an announcement
      // protocol itself; in later phases it goes to the announcement attached to the executing
      // protocol.
      default:
        if (firstPhase)
          UpdateProtocolResponsiveness(at);
        else
          UpdateProtocolTimeOut(at);
        break;
    }
  }
}

Boolean SDaemonMessage::HandleNPhaseBroadcast() {
  FunctionTrace trace(TRACE_BLOCK, "SDaemonMessage::HandleNPhaseBroadcast()");
  if (NeedsPriming()) {
    gTraceStream << TRACE_LOCATION << TRACE_FYI
                 << "Protocol n-phase bcast received, but I am not primed." << endl;
    SubmitDummyVote();
    return FALSE;
  }
  gTraceStream << TRACE_LOCATION << TRACE_FYI << "Protocol n-phase bcast received." << endl;
  int contents = 0;
  // With FALSE no protocol is created, so a daemon that has none attached gets null here and
  // ignores the broadcast.
  if (UpdateProtocol(FALSE, &contents, nullptr) == nullptr) return FALSE;
  // These sections belong to a first broadcast. Finding one is logged but does not stop the
  // update: the mask below keeps it from being read, while BroadcastLayout still gets the full
  // contents, because it has to step over the section to find the ones behind it.
  if (contents & (kMembership | kSourceState | kExpel | kLeave | kFailures)) {
    gTraceStream << TRACE_LOCATION << TRACE_ERROR
                 << "Badly formatted continuing protocol broadcast!" << endl;
    WriteData(gTraceStream, TRACE_FYI);
  }
  const char* positions[kSectionCount];
  BroadcastLayout(contents, positions);
  ReadSections(contents & (kStateValue | kProviderMessage | kAnnounced), positions, FALSE);
  return TRUE;
}

Boolean SDaemonMessage::HandleApprovalBroadcast() {
  FunctionTrace trace(TRACE_BLOCK, "SDaemonMessage::HandleApprovalBroadcast()");
  // Tested before handing over to HandleNPhaseBroadcast, which would submit a dummy vote for an
  // unprimed daemon. An approved protocol is already decided and needs no vote.
  if (NeedsPriming()) {
    gTraceStream << TRACE_LOCATION << TRACE_FYI
                 << "Protocol approved bcast received, but I am not primed." << endl;
    return FALSE;
  }
  gTraceStream << TRACE_LOCATION << TRACE_FYI << "Protocol approved bcast received." << endl;
  return HandleNPhaseBroadcast();
}

Boolean SDaemonMessage::HandleRejectionBroadcast() {
  FunctionTrace trace(TRACE_BLOCK, "SDaemonMessage::HandleRejectionBroadcast()");
  if (NeedsPriming()) {
    gTraceStream << TRACE_LOCATION << TRACE_FYI
                 << "Protocol rejected bcast received, but I am not primed." << endl;
    return FALSE;
  }
  gTraceStream << TRACE_LOCATION << TRACE_FYI << "Protocol rejected bcast received." << endl;
  int contents = 0;
  if (UpdateProtocol(FALSE, &contents, nullptr) == nullptr) return FALSE;
  // Only the announced list is read from a rejection. Other sections are logged and masked out, so
  // a state value or message in them does not reach the protocol.
  if (contents & ~kAnnounced) {
    gTraceStream << TRACE_LOCATION << TRACE_WEIRD
                 << "Have rejection broadcast, but it contains optional data!" << endl;
    WriteData(gTraceStream, TRACE_FYI);
  }
  const char* positions[kSectionCount];
  BroadcastLayout(contents, positions);
  ReadSections(contents & kAnnounced, positions, FALSE);
  return TRUE;
}

Boolean SDaemonMessage::HandleOnePhaseBroadcast() {
  FunctionTrace trace(TRACE_BLOCK, "SDaemonMessage::HandleOnePhaseBroadcast()");
  gTraceStream << TRACE_LOCATION << TRACE_FYI << "Protocol one phase bcast received." << endl;
  return HandleFirstPhaseBroadcast(FALSE);
}

void SDaemonMessage::SubmitDummyVote() {
  FunctionTrace trace(TRACE_BLOCK, "SDaemonMessage::SubmitDummyVote()");
  // The wildcard token stands in for a real one because this vote is also needed when no protocol
  // could be created. The message is deleted as soon as CreateVoteSubmission returns, so nothing
  // may hold on to it.
  auto* vote = new SDaemonMessage(kVoteSubmissionMsg, group, protocol, &wildCardProtocolToken,
                                  group != nullptr ? group->SpecialProvider() : nullptr);
  vote->CreateVoteSubmission();
  delete vote;
}

// ---- Section readers ---------------------------------------------------------------

void SDaemonMessage::UpdateProtocolMembership(const char* position, SProviderId* proposer,
                                              Boolean* proposerIsJoiner) {
  FunctionTrace trace(TRACE_BLOCK, "SDaemonMessage::UpdateProtocolMembership(char *pos,");
  // The pointer is turned back into a payload offset so that the reads go through a Cursor again
  // and stay checked against the payload.
  Cursor c = Body(static_cast<int>(position - incomingPayload));
  const char* attributes = c.TakeAttributes();
  int32_t current = 0;
  int32_t joiners = 0;
  c.ReadI32(&current);
  c.ReadI32(&joiners);
  if (!c.Ok()) return;
  if (group->AssignAttributesIfNeeded(const_cast<char*>(attributes), c.Level()))
    gTraceStream << TRACE_LOCATION << TRACE_FYI << "Grabbed attributes from protocol broadcast."
                 << endl;
  gTraceStream << TRACE_LOCATION << TRACE_FYI << "Protocol bcast w/membership. Current/new["
               << current << "/" << joiners << "] providers." << endl;
  // Finds the first joiner by running a copy of the cursor over the current members, while c
  // itself stays at the first member for the priming loop. With current 3 and joiners 1, the copy
  // stops in front of the fourth id.
  const int joinersAt = [&] {
    Cursor skip = c;
    SProviderId id;
    for (int32_t k = 0; k < current; ++k) skip.ReadListId(&id);
    return skip.Position();
  }();
  SProviderId id;
  if (NeedsPriming()) {
    gTraceStream << TRACE_LOCATION << TRACE_FYI << "Being primed[";
    for (int32_t k = 0; k < current && c.ReadListId(&id); ++k) {
      // The first flag is FALSE where NewJoiner passes TRUE: these providers are members already
      // and wait for no join.
      new SProvider(id.node, id.instance, id.serial, group, FALSE, FALSE, id.clientLevel,
                    id.suppLevel);
      gTraceStream << "[" << id << "]";
    }
    gTraceStream << "]" << endl;
    // The joiners are only stepped over here, to reach the state value behind them; the loop
    // further down starts again at joinersAt.
    for (int32_t k = 0; k < joiners; ++k) c.ReadListId(&id);
    c.Align4();
    uint32_t length = 0;
    const char* bytes = nullptr;
    if (!c.ReadCounted(&length, &bytes)) return;
    group->StoreNewStateValue(new SStateValue(bytes, length), FALSE);
    // Cleared last, once members and state are both in place. If the state value cannot be read,
    // the return above leaves the flag set, and HandleFirstPhaseBroadcast goes on treating the
    // daemon as unprimed.
    group->ClearFlag(kNeedsPriming);
  }
  Cursor j = Body(joinersAt);
  gTraceStream << TRACE_LOCATION << TRACE_FYI << "Joiners[";
  for (int32_t k = 0; k < joiners && j.ReadListId(&id); ++k) {
    gTraceStream << "[" << id;
    SProvider* joiner = nullptr;
    // A joiner on this node may already have a provider object here, and that object must be the
    // one that joins. Only if none is found is a new one made and marked as reincarnated. Joiners
    // on other nodes get a new object each time.
    if (IsLocalId(id)) {
      joiner = FindLocalProtocol(&id, protocol->GetType(), 0, 0);
      if (joiner == nullptr) {
        joiner = NewJoiner(id);
        joiner->SetReincarnated();
      }
    } else {
      joiner = NewJoiner(id);
    }
    if (proposer != nullptr && id == *proposer) {
      if (proposerIsJoiner != nullptr) *proposerIsJoiner = TRUE;
      protocol->SetProposer(joiner);
    }
    protocol->AppendChangingMember(joiner);
    gTraceStream << "]";
  }
  gTraceStream << "]" << endl;
  protocol->WriteChangingProviders(gTraceStream, TRACE_FYI);
}

SProvider* SDaemonMessage::NewJoiner(const SProviderId& id) {
  // A joiner waits for the join being broadcast: it starts no join of its
  // own on this daemon.
  return new SProvider(id.node, id.instance, id.serial, group, TRUE, FALSE, id.clientLevel,
                       id.suppLevel);
}

// Returns FALSE when the counted block does not fit; the three readers below then leave the
// protocol's present value alone.
Boolean SDaemonMessage::ReadCountedSection(const char* position, uint32_t* length,
                                           const char** bytes) {
  return Body(static_cast<int>(position - incomingPayload)).ReadCounted(length, bytes);
}

void SDaemonMessage::UpdateProtocolStateValue(const char* position) {
  FunctionTrace trace(TRACE_BLOCK, "SDaemonMessage::UpdateProtocolStateValue(char *pos)");
  uint32_t length = 0;
  const char* bytes = nullptr;
  if (ReadCountedSection(position, &length, &bytes))
    protocol->SetProposedState(new SStateValue(bytes, length));
}

void SDaemonMessage::UpdateProtocolPBM(const char* position) {
  FunctionTrace trace(TRACE_BLOCK, "SDaemonMessage::UpdateProtocolPBM(char *pos)");
  uint32_t length = 0;
  const char* bytes = nullptr;
  if (ReadCountedSection(position, &length, &bytes))
    protocol->SetProviderMessage(new SProviderMessage(bytes, length));
}

void SDaemonMessage::UpdateProtocolSourceState(const char* position) {
  FunctionTrace trace(TRACE_BLOCK, "SDaemonMessage::UpdateProtocolSourceState(char *pos)");
  uint32_t length = 0;
  const char* bytes = nullptr;
  if (ReadCountedSection(position, &length, &bytes))
    protocol->SetSourceState(new SStateValue(bytes, length));
}

void SDaemonMessage::UpdateProtocolExpel(const char* position) {
  FunctionTrace trace(TRACE_BLOCK, "SDaemonMessage::UpdateProtocolExpel(char *pos)");
  Cursor c = Body(static_cast<int>(position - incomingPayload));
  int32_t phase = 0;
  int32_t m = 0;
  int32_t n = 0;
  c.ReadI32(&phase);
  c.ReadI32(&m);
  c.ReadI32(&n);
  gTraceStream << TRACE_LOCATION << TRACE_FYI << "Expellees[";
  SProviderId id;
  for (int32_t k = 0; k < n && c.ReadListId(&id); ++k) {
    WriteIdParts(id);
    SProvider* expellee = group->FindProvider(&id);
    // An id unknown to this group is logged and skipped, so the protocol can end up with fewer
    // targets than n. The error breaks into the list being printed, hence the new FYI prefix
    // before the loop goes on.
    if (expellee == nullptr) {
      gTraceStream << endl;
      gTraceStream << TRACE_LOCATION << TRACE_ERROR << "Cannot find expellee provider matching id "
                   << id << endl;
      gTraceStream << TRACE_LOCATION << TRACE_FYI;
      continue;
    }
    protocol->AppendChangingMember(expellee);
  }
  gTraceStream << "]" << endl;
  protocol->WriteChangingProviders(gTraceStream, TRACE_FYI);
  // The flag starts on the next multiple of four after the ids: if they end at offset 74, it
  // begins at 76.
  c.Align4();
  const char* flag = m > 0 ? c.Take(m) : nullptr;
  // Phase and flag are set together or not at all. A length of 0 passes null, which removes an
  // earlier flag; otherwise the new STSuppNames belongs to the protocol from here on.
  if (!c.Ok()) return;
  protocol->SetExpelPhase(static_cast<int16_t>(phase));
  protocol->SetExpelFlag(flag ? new STSuppNames(flag, static_cast<uint32_t>(m)) : nullptr);
}

void SDaemonMessage::UpdateProtocolLeave(const char* position) {
  FunctionTrace trace(TRACE_BLOCK, "SDaemonMessage::UpdateProtocolLeave(char *pos)");
  Cursor c = Body(static_cast<int>(position - incomingPayload));
  int32_t n = 0;
  c.ReadI32(&n);
  // An unexpected count is only logged. The loop still reads each entry, and the leave code of the
  // last one is the one that is used.
  if (n != 1)
    gTraceStream << TRACE_LOCATION << TRACE_ERROR << "Have more than one leaving provider[" << n
                 << "]" << endl;
  SProviderId id;
  int32_t leaveCode = 0;
  for (int32_t k = 0; k < n && c.Ok(); ++k) {
    int32_t reason = 0;
    c.ReadI32(&reason);
    c.ReadI32(&leaveCode);
    c.ReadPairedId(&id);
  }
  // The leaver is the broadcast's proposer; its code reaches every member.
  if (c.Ok() && n > 0) {
    if (auto* leave = dynamic_cast<SLeaveProtocol*>(protocol)) leave->SetLeaveCode(leaveCode);
  }
}

void SDaemonMessage::UpdateProtocolFailures(const char* position) {
  FunctionTrace trace(TRACE_BLOCK, "SDaemonMessage::UpdateProtocolFailures(char *pos)");
  Cursor c = Body(static_cast<int>(position - incomingPayload));
  int32_t n = 0;
  c.ReadI32(&n);
  gTraceStream << TRACE_LOCATION << TRACE_FYI << "Protocol bcast w/failures. Count[" << n << "]."
               << endl;
  gTraceStream << TRACE_LOCATION << TRACE_FYI << "Failures[";
  SProviderId id;
  for (int32_t k = 0; k < n && c.Ok(); ++k) {
    int32_t reason = 0;
    int32_t zero = 0;
    c.ReadI32(&reason);
    c.ReadI32(&zero);
    if (!c.ReadPairedId(&id)) break;
    WriteIdParts(id);
    SProvider* failed = FindLocalFailureProtocol(&id, reason, protocol->GetType());
    if (failed == nullptr) {
      gTraceStream << endl;
      gTraceStream << TRACE_LOCATION << TRACE_ERROR
                   << "Received failure protocol, could not find provider, pId[" << id << "]"
                   << endl;
      gTraceStream << TRACE_LOCATION << TRACE_FYI;
      continue;
    }
    // The reason goes into the protocol's entry and to the provider itself, so both describe the
    // same failure.
    protocol->AppendChangingMember(failed, reason);
    failed->RunningYourFailure(reason);
  }
  gTraceStream << "]" << endl;
  protocol->WriteChangingProviders(gTraceStream, TRACE_FYI);
  // Replaces the proposer that HandleFirstPhaseBroadcast took from the header: a failure broadcast
  // runs in the name of the group's special provider.
  protocol->SetProposer(group->SpecialProvider());
  // The flag asks for one extra step. If no node-failure protocol is found for the special
  // provider, FindAndClearUnsentProtocol is called for it. The flag is cleared either way, so the
  // step is not repeated for the next broadcast.
  if (group->State() & kImplicitFailureRejection) {
    SProviderId* specialId =
        group->SpecialProvider() != nullptr ? group->SpecialProvider()->GetProviderId() : nullptr;
    if (specialId != nullptr && FindLocalFailureProtocol(specialId, SVProtocol::kNodeFailed,
                                                         protocol->GetType()) == nullptr) {
      gTraceStream << TRACE_LOCATION << TRACE_FYI
                   << "Implicit failure handling, protocol not found on sent queue." << endl;
      FindAndClearUnsentProtocol(specialId, protocol->GetType(), TRUE);
    }
    group->ClearFlag(kImplicitFailureRejection);
  }
}

void SDaemonMessage::AnnouncedProviders(const char* position, SAnnouncementProtocol* announcement) {
  Cursor c = Body(static_cast<int>(position - incomingPayload));
  int32_t n = 0;
  c.ReadI32(&n);
  SProviderId id;
  for (int32_t k = 0; k < n && c.ReadListId(&id); ++k) announcement->AppendChangingMember(&id, 4);
}

// An announcement protocol takes the announced ids as its own members. For another kind of
// protocol they describe a side effect of the phase and go to its attached announcement.
void SDaemonMessage::UpdateProtocolResponsiveness(const char* position) {
  FunctionTrace trace(TRACE_BLOCK, "SDaemonMessage::UpdateProtocolResponsiveness(char *pos)");
  auto* announcement = dynamic_cast<SAnnouncementProtocol*>(protocol);
  if (announcement == nullptr)
    UpdateProtocolTimeOut(position);
  else
    AnnouncedProviders(position, announcement);
}

void SDaemonMessage::UpdateProtocolTimeOut(const char* position) {
  FunctionTrace trace(TRACE_BLOCK, "SDaemonMessage::UpdateProtocolTimeOut(char *pos)");
  // The attached announcement is made on first use and kept, so lists from later phases are added
  // to the same object.
  if (protocol->GetAnnouncement() == nullptr)
    protocol->SetAnnouncement(new SAnnouncementProtocol(group));
  AnnouncedProviders(position, protocol->GetAnnouncement());
}
