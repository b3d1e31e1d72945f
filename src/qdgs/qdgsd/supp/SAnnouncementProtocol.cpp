// The announcement protocol: its changing providers, its request, broadcast
// and notice, and its completion on every node.
#include "SAnnouncementProtocol.h"

#include "SDaemonMessage.h"
#include "SGroup.h"
#include "SProtocolMgr.h"
#include "SProvider.h"
#include "SSuppNotice.h"
#include "SSuppSeam.h"

namespace {

// The reason is stored with a provider when it is appended. 4 is also what the one-argument append
// forms use; 8 is passed by the responsiveness constructor.
constexpr int kReasonTimeLimit = 4;
constexpr int kReasonResponsiveness = 8;

constexpr int kSummaryTimeLimitExceeded = 0x10;
constexpr int kSummaryNoResponse = 0x40;
constexpr int kSummaryResponse = 0x100;

}  // namespace

// Leaves sendToGL at FALSE, so SendToGL returns at once for this kind. The member, when given,
// becomes both the proposer and the first changing provider.
SAnnouncementProtocol::SAnnouncementProtocol(SGroup* _group, SProvider* member)
    : SVProtocol(TimeLimitAnnouncement, _group, member, nullptr) {
  FunctionTrace trace(TRACE_BLOCK,
                      "SAnnouncementProtocol::SAnnouncementProtocol(SProvider     *member,");
  if (member != nullptr) AppendChangingMember(member, kReasonTimeLimit);
  SetNumberPhases(1);
  SetThisPhase(1);
  SetTimeLimit(0);
  SetDefaultVote(0);
  // A virtual call made during construction runs this class's own version. It reads type, which
  // the base constructor has been given by then, and yields 0x10 here.
  summaryCode = OnePhaseSummaryCode();
  SetState(ESVProtocolState::Approved);
  Constructed("Constucted an announcement (time limit exceeded) protocol!");
}

// Unlike the time-limit form, this one sets neither a state nor a summary code: the request still
// has to run on the group leader. Setting sendToGL is what lets SendToGL pass, and why is kept for
// BuildMessage to put on the wire.
SAnnouncementProtocol::SAnnouncementProtocol(int _why, SGroup* _group, SProvider* member)
    : SVProtocol(ResponsivenessAnnouncement, _group, member, nullptr), sendToGL(TRUE), why(_why) {
  FunctionTrace trace(TRACE_BLOCK,
                      "SAnnouncementProtocol::SAnnouncementProtocol(SProvider     *member,");
  if (member != nullptr) AppendChangingMember(member, kReasonResponsiveness);
  SetNumberPhases(1);
  SetThisPhase(1);
  SetTimeLimit(0);
  SetDefaultVote(0);
  Constructed("Constucted an announcement (responsiveness) protocol!");
}

SAnnouncementProtocol::SAnnouncementProtocol(ESVProtocolType _type, SGroup* _group)
    : SVProtocol(_type, _group, _group != nullptr ? _group->SpecialProvider() : nullptr, nullptr) {
  FunctionTrace trace(TRACE_BLOCK,
                      "SAnnouncementProtocol::SAnnouncementProtocol(ESVProtocolType _type,");
  // Registers the half-built protocol with the manager while its list of providers is still empty;
  // the code that reads the broadcast appends them later. Without a group or manager the protocol
  // is made but not registered.
  if (group != nullptr && group->GetProtocolMgr() != nullptr)
    group->GetProtocolMgr()->SetExecutingProtocol(this);
  Constructed("Constucted an empty announcement protocol!");
}

SAnnouncementProtocol::~SAnnouncementProtocol() {
  FunctionTrace trace(TRACE_BLOCK, "SAnnouncementProtocol::~SAnnouncementProtocol()");
  // The count goes to zero before the array is freed, so the WriteData call below prints the "have
  // been deleted" line and does not walk freed entries.
  changingCount = 0;
  delete[] changing;
  changing = nullptr;
  if (gTraceStream.WouldWrite(TRACE_DEBUG)) {
    gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "Destructing protocol" << endl;
    WriteData(gTraceStream, TRACE_DEBUG3);
  }
}

void SAnnouncementProtocol::Constructed(const char* text) {
  if (!gTraceStream.WouldWrite(TRACE_DEBUG)) return;
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG << text << endl;
  WriteData(gTraceStream, TRACE_DEBUG3);
}

// For a responsiveness announcement the result follows why: 0 gives 0x40, and a nonzero value such
// as 1 gives 0x100.
int SAnnouncementProtocol::OnePhaseSummaryCode() {
  if (type == TimeLimitAnnouncement) return kSummaryTimeLimitExceeded;
  return why != 0 ? kSummaryResponse : kSummaryNoResponse;
}

void SAnnouncementProtocol::ExecutePostBroadcast() {
  FunctionTrace trace(TRACE_BLOCK, "SAnnouncementProtocol::ExecutePostBroadcast(void)");
  // The proposer must be replaced before the base step, which then works with the group's special
  // provider in place of the one given at construction.
  proposer = group != nullptr ? group->SpecialProvider() : nullptr;
  SVProtocol::ExecutePostBroadcast();
}

void SAnnouncementProtocol::SendToGL(Boolean) {
  FunctionTrace trace(TRACE_BLOCK, "SAnnouncementProtocol::SendToGL(Boolean _sendSticky)");
  if (!sendToGL) return;
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "Announcement protocol sending myself to the GL."
               << endl;
  // Always sticky: the request follows a new group leader.
  SVProtocol::SendToGL(TRUE);
}

int SAnnouncementProtocol::AppendChangingMember(SProvider* _provider) {
  return AppendChangingMember(_provider, kReasonTimeLimit);
}

// Works on a local copy of the identity, because the overload it calls takes a non-const pointer.
// A provider that is null or has no identity leaves the list alone and returns the present count.
int SAnnouncementProtocol::AppendChangingMember(SProvider* _provider, int reason) {
  FunctionTrace trace(
      TRACE_BLOCK, "SAnnouncementProtocol::AppendChangingMember(SProvider           *_provider,");
  if (_provider == nullptr || _provider->GetProviderId() == nullptr) return changingCount;
  SProviderId id = *_provider->GetProviderId();
  return AppendChangingMember(&id, reason);
}

int SAnnouncementProtocol::AppendChangingMember(SProviderId* _pId) {
  return AppendChangingMember(_pId, kReasonTimeLimit);
}

int SAnnouncementProtocol::AppendChangingMember(SProviderId* _pId, int reason) {
  FunctionTrace trace(TRACE_BLOCK,
                      "SAnnouncementProtocol::AppendChangingMember(SProviderId         *_pId,");
  if (_pId == nullptr) return changingCount;
  // Capacity starts at 0, so the first append allocates 32 slots and the 33rd provider moves the
  // entries into an array of 64. Pointers or references into the old array, such as one from
  // ChangingId, do not survive this.
  if (changingCount >= capacity) {
    auto* grown = new Entry[capacity + kSlotIncrement];
    for (int i = 0; i < changingCount; ++i) grown[i] = changing[i];
    delete[] changing;
    changing = grown;
    capacity += kSlotIncrement;
  }
  // A provider already listed keeps the reason it was first given; the new reason is dropped and
  // the count does not change.
  if (MyAnnouncementProtocol(_pId)) return changingCount;
  changing[changingCount].id = *_pId;
  changing[changingCount].reason = reason;
  return ++changingCount;
}

Boolean SAnnouncementProtocol::MyAnnouncementProtocol(const SProviderId* _pId) const {
  FunctionTrace trace(TRACE_BLOCK,
                      "SAnnouncementProtocol::MyAnnouncementProtocol(const SProviderId *_pId)");
  if (_pId == nullptr) return FALSE;
  for (int i = 0; i < changingCount; ++i)
    if (changing[i].id == *_pId) return TRUE;
  return FALSE;
}

char* SAnnouncementProtocol::FillChangingProviders(int _num, int width, void* addr,
                                                   Boolean shortIds) {
  FunctionTrace trace(TRACE_BLOCK, "SAnnouncementProtocol::FillChangingProviders(int   _num,");
  // With 5 changing providers of which 3 were reported, a reporting call starts at index 3 and
  // writes 2 identities; a call outside reporting starts at 0 and writes 5.
  const int first = reporting ? reportedCount : 0;
  const int n = changingCount - first;
  if (_num != n) {
    gTraceStream << TRACE_LOCATION << TRACE_ERROR << "ERROR: counts(changing/old/report/input)["
                 << changingCount << "/" << reportedCount << "/" << n << "/" << _num << "]" << endl;
    WriteData(gTraceStream, TRACE_DEBUG3);
  }
  // The loop below is bounded by changingCount and not by _num, so the buffer at addr needs room
  // for n identities even when the caller passed another number.
  char* p = PackValue(n, width, addr);
  for (int i = first; i < changingCount; ++i)
    p = shortIds ? changing[i].id.PackClientForm(p) : changing[i].id.PackDaemonForm(p);
  return p;
}

char* SAnnouncementProtocol::ReportChangingProviders(int num, int width, void* addr,
                                                     Boolean shortIds) {
  FunctionTrace trace(TRACE_BLOCK, "SAnnouncementProtocol::ReportChangingProviders(int num,");
  // The flag switches FillChangingProviders to the unreported tail for this one call.
  // reportedCount may move only after the call, because the fill takes its starting index from it.
  reporting = TRUE;
  char* p = FillChangingProviders(num, width, addr, shortIds);
  reporting = FALSE;
  reportedCount = changingCount;
  return p;
}

void SAnnouncementProtocol::ApprovedPostBroadcast() {
  FunctionTrace trace(TRACE_BLOCK, "SAnnouncementProtocol::ApprovedPostBroadcast(void)");
  SVProtocol::ApprovedPostBroadcast();
  CountOutcome(SProtocolMgr::kAnnouncementExecuted, TRUE);
}

// An announcement is not voted on, so arriving here is traced and nothing else happens: the base
// step is not run and no outcome is counted.
void SAnnouncementProtocol::RejectedPostBroadcast() {
  FunctionTrace trace(TRACE_BLOCK, "SAnnouncementProtocol::RejectedPostBroadcast(void)");
  gTraceStream << TRACE_LOCATION << TRACE_ERROR
               << "ERROR: cannot have rejected announcement protocol!" << endl;
  WriteData(gTraceStream, TRACE_DEBUG3);
}

void SAnnouncementProtocol::ContinuingPostBroadcast() {
  FunctionTrace trace(TRACE_BLOCK, "SAnnouncementProtocol::ContinuingPostBroadcast(void)");
  gTraceStream << TRACE_LOCATION << TRACE_ERROR
               << "ERROR: cannot have continuing announcement protocol!" << endl;
  WriteData(gTraceStream, TRACE_DEBUG3);
}

void SAnnouncementProtocol::SendLocalNotification() {
  SuppSeam().SendLocalNotification(group, notice);
}

// Contents 0x80 selects just the announcement section. The membership count is therefore 0, and
// changingCount goes in as the announced count, which sizes that section. The previous message is
// deleted first, so the protocol holds one at a time.
int SAnnouncementProtocol::BuildBroadcast() {
  FunctionTrace trace(TRACE_BLOCK, "SAnnouncementProtocol::BuildBroadcast(void)");
  broadcastSize = 0;
  delete daemonMessage;
  daemonMessage = new SDaemonMessage(kOnePhaseBcastMsg, group, this, &protocolToken, proposer);
  broadcastSize = daemonMessage->CreateProtocolBcast(type, 0x80, state, 0, changingCount, 0);
  return broadcastSize;
}

// Replaces the notice from an earlier build, and SendLocalNotification later hands out whatever
// this left in notice. The result is the body length plus 4.
int SAnnouncementProtocol::BuildNotification() {
  FunctionTrace trace(TRACE_BLOCK, "SAnnouncementProtocol::BuildNotification(void)");
  delete notice;
  notice =
      new SSuppNotice(kNoticeAnnouncement, this, static_cast<ESSuppRequestTypes>(GetRequestType()));
  notice->CreateAnnouncementNotification(changingCount);
  return static_cast<int>(notice->BodyLength()) + 4;
}

int SAnnouncementProtocol::BuildMessage() {
  FunctionTrace trace(TRACE_BLOCK, "SAnnouncementProtocol::BuildMessage(void)");
  // The request has no provider list. The provider travels as the proposer identity in the message
  // header, which HandleAnnouncementRequest looks up on the leader, so one request can speak for
  // one provider. A larger count is traced and the request is still built.
  if (changingCount > 1)
    gTraceStream << TRACE_LOCATION << TRACE_ERROR
                 << "ERROR: Trying to send announcement request but [" << changingCount
                 << "] providers - too many!" << endl;
  delete daemonMessage;
  daemonMessage =
      new SDaemonMessage(kAnnouncementRequestMsg, group, this, &protocolToken, proposer);
  return daemonMessage->CreateAnnouncementRequest(why);
}

void SAnnouncementProtocol::WriteData(TraceStream& ts) {
  ts << "SAnnouncementProtocol: ";
  SVProtocol::WriteData(ts);
  if (changingCount <= 0) {
    ts << "\nChanging providers have been deleted!";
  } else {
    ts << "\nHave[" << changingCount << "] members in [" << capacity
       << "] slots in announcement.\n";
    for (int i = 0; i < changingCount; ++i) ts << changing[i].id;
  }
  ts << endl;
}
