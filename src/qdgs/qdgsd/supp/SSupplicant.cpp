// SSupplicant: one connected client, its settings and its member list.
#include "SSupplicant.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "DelayedJob.h"
#include "GsdTrace.h"
#include "Identifiers.h"
#include "SGroupAttributes.h"
#include "SGroupName.h"
#include "SMemberName.h"
#include "SProtocolToken.h"
#include "SProviderId.h"
#include "SSuppContainer.h"
#include "SSuppControl.h"
#include "SSuppFailure.h"
#include "SSuppSeam.h"
#include "SSuppThread.h"
#include "STSuppNames.h"
#include "SVSuppMember.h"

namespace {

// The marker of a reserved entry: an address that is no member's.
char gReservedMarker;
// It is only compared, never dereferenced: Occupied rejects it before an entry is used as a
// member, and kReserved differs from null, which marks an empty entry.
SVSuppMember* const kReserved = reinterpret_cast<SVSuppMember*>(&gReservedMarker);

// Puts the method's number into bits 8 and up of the trace id, so Id(0x13) gives 0x34011300.
constexpr uint32_t Id(uint32_t nn) { return 0x34010000u | (nn << 8); }

// Only the value 1 counts as responsive; 0, negative and other codes print as "Not OK".
const char* StatusText(int rc) { return rc == 1 ? "OK" : "Not OK"; }

// The %x conversion takes an unsigned argument, so a signed token is cast first; -1 prints as
// ffffffff.
unsigned Hex(int32_t v) { return static_cast<unsigned>(v); }

}  // namespace

// The client's watch job: runs SSupplicant::Watch while a bound applies.
// Deleted by the dispatcher after a run that schedules no further one, or
// by its client's destructor while queued.
class SSuppWatch : public DelayedJob {
 public:
  SSuppWatch(SSupplicant* supplicant, uint32_t seconds)
      : DelayedJob("SSuppWatch", seconds, 0, false), supplicant_(supplicant) {}
  // Watch may drop the client, but Drop only makes the failure job and does not delete the client
  // here, so supplicant_ can still be used after the call returns.
  void main() override {
    uint32_t next = supplicant_->Watch();
    if (next > 0) {
      // The same job object is queued again, so the client's watch_ pointer stays right.
      Reschedule(TimeClass(next, 0));
    } else {
      // Without this the client's destructor and ScheduleWatch would later use a job that no
      // longer exists.
      supplicant_->watch_ = nullptr;  // the dispatcher deletes this job now
    }
  }

 private:
  SSupplicant* supplicant_;
};

// Raised at the end of construction and lowered in the destructor. It is a plain int because only
// the main thread touches it.
int SSupplicant::liveCount_ = 0;

SSupplicant::SSupplicant(qdpl_session session)
    : suppHash_(-1),
      initialized_(FALSE),
      reader_(nullptr),
      failureJob_(nullptr),
      responsiveness_(nullptr),
      deactivateScript_(nullptr),
      processId_(0),
      userId_(0),
      groupId_(0),
      version_(0),
      workingDirectory_(nullptr),
      members_(nullptr),
      capacity_(kMemberListStep),
      providerCount_(0),
      subscriberCount_(0),
      peerPid_(0),
      peerUid_(kUnknownId),
      peerGid_(kUnknownId),
      peerKnown_(false),
      setupDeadline_(0),
      watch_(nullptr),
      diagnosticSecond_(0),
      dumpSecond_(0),
      dumped_(false) {
  GsdFunctionRecord record(Id(0x01), GsdFunctionRecord::kInterface, "session_token = %p",
                           static_cast<void*>(session));
  // The kernel's view of the connecting process, taken before the reader
  // runs: the client's identity from now on.
  int pid = 0;
  // These zeros are stored only after the peer call succeeds. On failure peerUid_ and peerGid_
  // keep kUnknownId from the initializer list, so user 0 is not recorded by accident.
  unsigned uid = 0;
  unsigned gid = 0;
  if (qdpl_session_peer(session, &pid, &uid, &gid) == QDPL_RC_OK) {
    peerPid_ = pid;
    peerUid_ = uid;
    peerGid_ = gid;
    peerKnown_ = true;
  } else {
    gTraceStream << TRACE_LOCATION << TRACE_ERROR
                 << "No peer credentials for the client's session; its user and group are "
                    "unknown."
                 << endl;
  }
  // The trailing parentheses set the entries to null, which the list reads as empty. The list is
  // made before the reader, which is handed this client.
  members_ = new SVSuppMember*[kMemberListStep]();
  reader_ = new SSuppThread(session, this);
  // Must be read before AddSupplicant below, because the registry files the client under this
  // slot.
  suppHash_ = reader_->SlotIndex();
  ++liveCount_;
  // Clients without credentials are counted together under kUnknownId. The destructor looks up the
  // same peerUid_, so that field must not change after construction.
  ++sessionsByUid_[peerUid_];
  if (SSuppControl* control = SSuppControl::Instance()) control->AddSupplicant(this);
  // The deadline is an absolute dispatcher second: a client connected at second 1000 has until
  // second 1010.
  setupDeadline_ = currentTime.seconds + kSetupSeconds;
  if (suppHash_ >= 0) ScheduleWatch();
}

SSupplicant::~SSupplicant() {
  GsdFunctionRecord record(Id(0x02));
  // Deleted other than by its failure job (the registry's end): a failure
  // job still queued would delete this client a second time.
  if (failureJob_ && failureJob_->IsQueued()) delete failureJob_;
  // A failure job that is not queued, such as the one whose run is deleting this client, is not
  // deleted here; only the pointer is cleared.
  failureJob_ = nullptr;
  // A watch job left in the queue would call Watch on a deleted client.
  if (watch_ && watch_->IsQueued()) delete watch_;
  watch_ = nullptr;
  // Repeats counted but not yet written would be lost with the client, so they go out now.
  FlushRepeats();
  if (responsiveness_) SuppSeam().DestroyResponsiveness(responsiveness_);
  responsiveness_ = nullptr;
  delete deactivateScript_;
  deactivateScript_ = nullptr;
  delete workingDirectory_;
  workingDirectory_ = nullptr;
  // Members are told of the failure, not deleted here. Each entry is tested again when its turn
  // comes, so a member that leaves the list during an earlier call is skipped.
  for (int i = 0; i < capacity_; ++i) {
    if (!Occupied(i)) continue;
    SVSuppMember* member = members_[i];
    gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "Supplicant being deleted - has member:\n"
                 << endl;
    {
      TraceLevelScope scope(gTraceStream);
      gTraceStream << TRACE_DEBUG3;
      member->WriteShort(gTraceStream);
    }
    member->SupplicantFailed();
  }
  delete[] members_;
  members_ = nullptr;
  // With a capacity of 0, UsableToken is false for every token, so a lookup made during the
  // remaining steps does not reach the freed list.
  capacity_ = 0;
  if (SSuppControl* control = SSuppControl::Instance()) control->RemoveSupplicant(this);
  --liveCount_;
  auto uid = sessionsByUid_.find(peerUid_);
  // The entry goes when its count reaches 0, so the map holds only users with live clients: a
  // count of 2 becomes 1 and stays, a count of 1 is erased.
  if (uid != sessionsByUid_.end() && --uid->second <= 0) sessionsByUid_.erase(uid);
  // The reader goes last, so the member and registry calls above still find it through GetReader.
  delete reader_;
  reader_ = nullptr;
}

// ---- Request handlers --------------------------------------------------------

void SSupplicant::HandleInitMessage(uint32_t pid, SResponsiveness* _resp,
                                    STSuppNames* deactivateScript, uint32_t _uid, uint32_t _gid,
                                    uint32_t _version, STSuppNames* _cwd) {
  GsdFunctionRecord record(
      Id(0x03), GsdFunctionRecord::kInterface,
      "pid = %x, *_resp = %p, *deactivateScript = %p, _uid = %x, _gid = %x, _version = %x, "
      "*_cwd = %p",
      pid, static_cast<void*>(_resp), static_cast<void*>(deactivateScript), _uid, _gid, _version,
      static_cast<void*>(_cwd));
  // The objects of a repeated init are destroyed here because no field takes them; the settings of
  // the first init stay as they were.
  if (initialized_) {
    if (Diagnose("Received second init message from supplicant!")) {
      gTraceStream << TRACE_LOCATION << TRACE_ERROR
                   << "Received second init message from supplicant!" << endl;
      WriteDiagnosticData(TRACE_FYI);
    }
    if (_resp) SuppSeam().DestroyResponsiveness(_resp);
    delete deactivateScript;
    delete _cwd;
    return;
  }
  // From here the handlers accept requests. The watch job is not cancelled: at its next run the
  // set-up bound no longer applies, and the job ends unless the notice queue is full.
  initialized_ = TRUE;
  // The identity is the session's; what the request declares is only
  // compared with it.
  if (peerKnown_) {
    // A mismatch is only a warning; the init still succeeds, with the session's process id.
    if (pid != static_cast<uint32_t>(peerPid_)) {
      gTraceStream << TRACE_LOCATION << TRACE_WARNING << "Supplicant declared process id [" << pid
                   << "] but its session's process id is [" << static_cast<uint32_t>(peerPid_)
                   << "]; the session's is used." << endl;
    }
    processId_ = static_cast<uint32_t>(peerPid_);
  } else {
    // Without peer credentials the declared process id is the only one there is. It is used for
    // display and GetProcessId, while user and group below stay kUnknownId.
    processId_ = pid;
  }
  (void)_uid;
  (void)_gid;
  userId_ = peerUid_;
  groupId_ = peerGid_;
  version_ = _version;
  // The three objects belong to this client from here on, and the destructor frees them. Each may
  // be null, which the printing code and the responsiveness handler allow for.
  responsiveness_ = _resp;
  deactivateScript_ = deactivateScript;
  workingDirectory_ = _cwd;
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "Initialized supplicant!" << endl;
  WriteLongData(gTraceStream, TRACE_DEBUG);
}

void SSupplicant::HandleJoinMessage(SToken provToken, uint16_t provInst, SMemberName* provName,
                                    SGroupAttributes* gAttributes, SSuppContainer* container) {
  GsdFunctionRecord record(
      Id(0x04), GsdFunctionRecord::kInterface,
      "provToken = %x, provInst = %x, *provName = %p, *gAttributes = %p, *container = %p",
      Hex(provToken), static_cast<unsigned>(provInst), static_cast<void*>(provName),
      static_cast<void*>(gAttributes), static_cast<void*>(container));
  if (!initialized_) {
    RefuseUninitialized("In HandleJoinMessage without having received the init message!");
    DisposeOfJoin(provName, gAttributes, container);
    return;
  }
  // Reserving first keeps a token in use from being given to a second member, and makes sure the
  // list is large enough before the provider is made. On refusal nothing has been made yet, so
  // only the request's objects need freeing.
  if (!ReserveMemberSlot(provToken)) {
    DisposeOfJoin(provName, gAttributes, container);
    return;
  }
  // Works on a copy of the name that this handler owns and deletes at its end, since gAttributes
  // itself is handed to CreateProvider.
  SGroupName* name = gAttributes ? gAttributes->CopyGroupName() : nullptr;
  SSuppControl* control = SSuppControl::Instance();
  // Stays null when there is no registry, no name or no group found; the provider is then created
  // with a null group.
  SGroup* group = (control && name) ? control->FindGroup(*name) : nullptr;
  // The result is not used: success shows in the list instead, where AddMember replaces the
  // reservation with the member. Only the low byte of the client's version is passed, so 0x0102
  // becomes 2.
  SVSuppMember* provider = SuppSeam().CreateProvider(
      provToken, provName, gMyNodeId.nodeNumber, this, provInst,
      static_cast<unsigned char>(version_ & 0xFF), 2, container, gAttributes, group, TRUE);
  (void)provider;
  // A provider that was not made leaves the token free again.
  if (IsReserved(provToken)) members_[provToken] = nullptr;
  delete name;
}

void SSupplicant::HandleSubscribeMessage(SToken subToken, Subscriptions subRequest,
                                         SMemberName* subName, SGroupName* gName,
                                         SSuppContainer* container) {
  GsdFunctionRecord record(
      Id(0x06), GsdFunctionRecord::kInterface,
      "subToken = %x, subRequest = %x, *subName = %p, *gName = %p, *container = %p", Hex(subToken),
      subRequest, static_cast<void*>(subName), static_cast<void*>(gName),
      static_cast<void*>(container));
  if (!initialized_) {
    RefuseUninitialized("In HandleSubscribeMessage without having received the init message!");
    DisposeOfSubscription(subName, gName, container);
    return;
  }
  // As with a join, a token that is out of range, reserved or occupied ends the request before a
  // subscriber is made.
  if (!ReserveMemberSlot(subToken)) {
    DisposeOfSubscription(subName, gName, container);
    return;
  }
  SSuppControl* control = SSuppControl::Instance();
  // The group is looked up before CreateSubscriber, which takes gName over.
  SGroup* group = (control && gName) ? control->FindGroup(*gName) : nullptr;
  SVSuppMember* subscriber = SuppSeam().CreateSubscriber(subToken, subName, gMyNodeId.nodeNumber,
                                                         this, subRequest, container, gName, group);
  // A subscriber can be made and still be unusable. Null is tested first because creation may also
  // yield nothing.
  if (subscriber && !SuppSeam().SubscriberIsValid(subscriber)) {
    delete subscriber;  // its destructor frees the entry
  }
  // Clears only a leftover reservation. An entry holding a valid subscriber, or one already
  // emptied by the deletion above, is not reserved and stays as it is.
  if (IsReserved(subToken)) members_[subToken] = nullptr;
}

void SSupplicant::HandleUnsubscriberMessage(SToken _token) {
  GsdFunctionRecord record(Id(0x07), GsdFunctionRecord::kInterface, "_token = %x", Hex(_token));
  if (!initialized_) {
    RefuseUninitialized("In HandleUnsubscriberMessage without having received the init message!");
    return;
  }
  // RemoveMember is called here only for its diagnostic. No member can be removed by it, since the
  // token is out of range or its entry is empty or reserved.
  if (!UsableToken(_token) || !Occupied(_token)) {
    (void)RemoveMember(static_cast<int>(_token));  // writes why there is none
    gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "No subscriber to unsubscribe for token["
                 << _token << "]\n"
                 << endl;
    WriteLongData(gTraceStream, TRACE_DEBUG3);
    return;
  }
  SVSuppMember* member = members_[_token];
  // Type 2 is what Increment counts as a subscriber. Testing before the removal leaves a provider
  // in its entry, with the counts unchanged, when a client names it by mistake.
  if (member->GetMemberType() != 2) {
    if (Diagnose("is not subscriber!", _token)) {
      gTraceStream << TRACE_LOCATION << TRACE_ERROR << "Member with token[" << _token
                   << "] is not subscriber!" << endl;
      WriteDiagnosticData(TRACE_FYI);
    }
    return;
  }
  // The member is taken out before it is deleted, so the entry is empty and the subscriber count
  // lowered by the time its destructor runs.
  SVSuppMember* subscriber = RemoveMember(static_cast<int>(_token));
  delete subscriber;
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG3 << "member with token[" << _token
               << "] unsubscribed!" << endl;
}

void SSupplicant::HandleProtocolProposal(SToken _token, SProviderId* proposer,
                                         SVProtocol* protocol) {
  GsdFunctionRecord record(Id(0x08), GsdFunctionRecord::kInterface, "_token = %x", Hex(_token));
  SSuppSeam& seam = SuppSeam();
  if (!initialized_) {
    RefuseUninitialized("Received protocol proposal without having received the init message!");
    if (protocol) seam.DestroyProtocol(protocol);
    delete proposer;
    return;
  }
  // Remembers whether this diagnostic is written or only counted, so the long print and the
  // proposal's own print below are held back together with it.
  bool write = false;
  // The limit here is the present capacity, not kTokenLimit, because a proposal does not grow the
  // list. A negative token takes this branch too.
  if (!UsableToken(_token)) {
    write = Diagnose("Token received with proposal is too large.", _token);
    if (write)
      gTraceStream << TRACE_LOCATION << TRACE_ERROR
                   << "Token received with proposal is too large.  Given[" << _token << "] max["
                   << capacity_ << "]" << endl;
  } else if (!Occupied(_token)) {
    write = Diagnose("No member for token[", _token);
    if (write)
      gTraceStream << TRACE_LOCATION << TRACE_ERROR << "No member for token[" << _token << "]"
                   << endl;
  } else {
    // The member now owns both objects, so the return must skip the destruction at the end.
    members_[_token]->HandleProtocolProposalMessage(proposer, protocol);
    return;
  }
  if (write) WriteDiagnosticData(TRACE_FYI);
  if (protocol) {
    // The proposal is printed before it is destroyed, and only along with a diagnostic that was
    // written.
    if (write) seam.WriteProtocol(gTraceStream, protocol, TRACE_FYI);
    seam.DestroyProtocol(protocol);
  }
  delete proposer;
}

void SSupplicant::HandleVoteMessage(SToken token, SVote* vote) {
  GsdFunctionRecord record(Id(0x09), GsdFunctionRecord::kInterface, "token = %x", Hex(token));
  SSuppSeam& seam = SuppSeam();
  // Each refusal in this chain falls through to the DestroyVote call at the end; only the branch
  // that hands the vote to a member returns early.
  if (!initialized_) {
    RefuseUninitialized("Receive vote without having received the init message!");
  } else if (!UsableToken(token)) {
    if (Diagnose("Token received with vote is too large.", token)) {
      gTraceStream << TRACE_LOCATION << TRACE_ERROR
                   << "Token received with vote is too large.  Given[" << token << "] max["
                   << capacity_ << "]" << endl;
      WriteDiagnosticData(TRACE_FYI);
    }
  } else if (!Occupied(token)) {
    // Unlike the branch above, this one writes a single line without the long print of the client.
    if (Diagnose("Have a vote, but no member exists for token[", token))
      gTraceStream << TRACE_LOCATION << TRACE_FYI << "Have a vote, but no member exists for token["
                   << token << "]" << endl;
  } else {
    members_[token]->RegisterVote(vote, TRUE);
    return;
  }
  if (vote) seam.DestroyVote(vote);
}

void SSupplicant::HandleResponsivenessMessage(SProtocolToken* _pTok, int result) {
  GsdFunctionRecord record(Id(0x0A), GsdFunctionRecord::kInterface, "*_pTok = %p",
                           static_cast<void*>(_pTok));
  // No test of initialized_ is needed: the pointer is null until an init stores a checker, and
  // stays null if that init brought none.
  if (responsiveness_) {
    SuppSeam().HandleResponsivenessMessage(responsiveness_, _pTok, result);
    return;
  }
  gTraceStream << TRACE_LOCATION << TRACE_FYI
               << "Responsiveness message from supplicant but no responsivenss object." << endl;
  WriteLongData(gTraceStream, TRACE_DEBUG3);
  // No checker took the token, so it is freed here.
  delete _pTok;
}

// ---- Sending and failure -------------------------------------------------------

void SSupplicant::SendNotice(SSuppNotice* _notice) {
  GsdFunctionRecord record(Id(0x0B), GsdFunctionRecord::kInterface, "*_notice = %p",
                           static_cast<void*>(_notice));
  // A failure job exists from the first reported failure until the destructor, so its pointer
  // serves as the failed flag. The notice is not freed, as the caller keeps it.
  if (failureJob_) {
    gTraceStream << TRACE_LOCATION << TRACE_FYI << "Socket reported as failed, bypassing the write."
                 << endl;
    return;
  }
  reader_->SendMessage(_notice);
}

int SSupplicant::ConnectionFailed() {
  GsdFunctionRecord record(Id(0x0C));
  gTraceStream << TRACE_LOCATION << TRACE_FYI << "Supplicant connection has died!" << endl;
  WriteLongData(gTraceStream, TRACE_DEBUG3);
  // Both a closed session and Drop lead here, so a second report must not make a second job, which
  // would delete the client again.
  if (failureJob_) {
    gTraceStream << TRACE_LOCATION << TRACE_FYI
                 << "Connection has already been reported as failing." << endl;
    return record.Result(1);
  }
  failureJob_ = new SSuppFailure(this);
  return record.Result(0);
}

void SSupplicant::Drop(const char* why) {
  GsdFunctionRecord record(Id(0x14));
  // Returns without a log line, because the failure has been reported already.
  if (failureJob_) return;
  gTraceStream << TRACE_LOCATION << TRACE_ERROR << "Dropping client pid[" << peerPid_ << "] uid["
               << peerUid_ << "] as failed: " << why << "." << endl;
  // The session is closed before the job is made. ConnectionFailed tests failureJob_ itself, so a
  // failure already reported during the shutdown gives no second job.
  if (reader_) reader_->Shutdown();
  ConnectionFailed();
}

void SSupplicant::NoticeQueueFull() {
  gTraceStream << TRACE_LOCATION << TRACE_WARNING << "Notice queue of client pid[" << peerPid_
               << "] uid[" << peerUid_ << "] is full (" << SSuppThread::kNoticeQueueBytes
               << " bytes); it is dropped if it stays full for "
               << SSuppThread::kNoticeQueueSeconds << " s." << endl;
  ScheduleWatch();
}

void SSupplicant::ScheduleWatch() {
  const uint32_t now = currentTime.seconds;
  uint32_t next = 0;
  bool any = false;
  if (!initialized_) {
    // The comparison keeps the unsigned subtraction from wrapping: with deadline 1010, second 1004
    // gives 6, and second 1012 gives 0 rather than a huge delay.
    next = setupDeadline_ > now ? setupDeadline_ - now : 0;
    any = true;
  }
  // A negative value means the queue is not full; otherwise it is the second at which it became
  // full.
  const int64_t fullSince = reader_ ? reader_->QueueFullSince() : -1;
  if (fullSince >= 0) {
    const int64_t due = fullSince + SSuppThread::kNoticeQueueSeconds;
    const uint32_t in = due > now ? static_cast<uint32_t>(due - now) : 0;
    // One job serves both bounds, so it takes the nearer: 6 s left for set-up and 4 s for the
    // queue give 4.
    next = any ? std::min(next, in) : in;
    any = true;
  }
  // Nothing is scheduled when neither bound applies or when the client has already failed.
  if (!any || failureJob_) return;
  if (watch_ == nullptr) {
    watch_ = new SSuppWatch(this, next);
  } else if (watch_->DueTime().seconds > now + next) {
    watch_->Reschedule(TimeClass(next, 0));
  }
}

uint32_t SSupplicant::Watch() {
  GsdFunctionRecord record(Id(0x15));
  // Returning 0 ends the watch job; a failed client has no bound left to check.
  if (failureJob_) return 0;
  const uint32_t now = currentTime.seconds;
  // The deadline second itself is already too late: with a deadline of 1010 the client is dropped
  // at 1010, not at 1011.
  if (!initialized_ && now >= setupDeadline_) {
    Drop("it did not complete its set-up within its time limit");
    return 0;
  }
  const int64_t fullSince = reader_ ? reader_->QueueFullSince() : -1;
  if (fullSince >= 0 && now >= fullSince + SSuppThread::kNoticeQueueSeconds) {
    Drop("its notice queue stayed full past its time limit");
    return 0;
  }
  uint32_t next = 0;
  // Bounds that have passed returned above, so this difference and the one below are at least 1.
  // That lets 0 mean that no bound applies; a 0 for a bound still pending would end the job too
  // soon.
  if (!initialized_) next = setupDeadline_ - now;
  if (fullSince >= 0) {
    const uint32_t in = static_cast<uint32_t>(fullSince + SSuppThread::kNoticeQueueSeconds - now);
    next = next == 0 ? in : std::min(next, in);
  }
  return next;
}

bool SSupplicant::Diagnose(const char* text, long a, long b) {
  const uint32_t now = currentTime.seconds;
  // The first diagnostic in a new second writes the repeats of the earlier one and starts an empty
  // list. Until then, or until the client's end, repeats stay pending.
  if (now != diagnosticSecond_) {
    FlushRepeats();
    diagnosticSecond_ = now;
  }
  for (WrittenDiagnostic& w : written_) {
    // The values are part of the identity, so the same text for tokens 5 and 6 makes two kinds.
    // The text is compared by content, but only its pointer is stored, so callers must pass
    // strings that outlive the entry, such as literals.
    if (w.a == a && w.b == b && std::strcmp(w.text, text) == 0) {
      ++w.repeats;
      ++repeatedDiagnostics_;
      return false;
    }
  }
  // The cap bounds the list and the search through it. A kind beyond the 16th in one second is
  // written but not remembered.
  if (written_.size() < kDiagnosticKinds) written_.push_back(WrittenDiagnostic{text, a, b, 0});
  return true;
}

void SSupplicant::WriteDiagnosticData(TraceLevel level) {
  const uint32_t now = currentTime.seconds;
  // dumped_ tells a client that has had no long print yet from one printed in second 0, the
  // initial value of dumpSecond_.
  if (dumped_ && dumpSecond_ == now) return;
  dumped_ = true;
  dumpSecond_ = now;
  WriteLongData(gTraceStream, level);
}

void SSupplicant::FlushRepeats() {
  TraceLevelScope scope(gTraceStream);
  for (const WrittenDiagnostic& w : written_) {
    // The first occurrence was written in full and is not counted: five identical diagnostics in
    // one second give one line, then "repeated 4 times".
    if (w.repeats == 0) continue;
    gTraceStream << TRACE_LOCATION << TRACE_ERROR << "... repeated " << w.repeats
                 << " times: " << w.text << endl;
  }
  written_.clear();
}

int SSupplicant::SessionsOf(uint32_t uid) {
  // Uses find because operator[] would add an entry with count 0 for a user without clients.
  auto it = sessionsByUid_.find(uid);
  return it == sessionsByUid_.end() ? 0 : it->second;
}

uint32_t SSupplicant::BusiestUser(int* sessions) {
  uint32_t uid = kUnknownId;
  int most = 0;
  for (const auto& [u, n] : sessionsByUid_) {
    // The map runs in ascending user id and the test is strict, so a tie goes to the lowest id:
    // counts of 3 for user 500 and 3 for user 501 give 500.
    if (n > most) {
      most = n;
      uid = u;
    }
  }
  // The caller may pass null when it wants only the user.
  if (sessions) *sessions = most;
  return uid;
}

// ---- Member list ---------------------------------------------------------------

bool SSupplicant::Occupied(int mi) const {
  // The range test must come first, as it guards the array access. Code that calls a member
  // through the list relies on this test to keep out null and the reserved marker.
  return UsableToken(mi) && members_[mi] != nullptr && members_[mi] != kReserved;
}

bool SSupplicant::IsReserved(int mi) const { return UsableToken(mi) && members_[mi] == kReserved; }

SVSuppMember* SSupplicant::MemberAt(int mi) const { return Occupied(mi) ? members_[mi] : nullptr; }

Boolean SSupplicant::ReserveMemberSlot(int mi) {
  GsdFunctionRecord record(Id(0x13), GsdFunctionRecord::kInterface, "mi = %x", Hex(mi));
  // Tested against the fixed limit because this is the method that grows the list. Without it a
  // single large token from a client could demand a huge allocation.
  if (mi < 0 || mi >= kTokenLimit) {
    if (Diagnose("Token received with new member is out of range.", mi)) {
      gTraceStream << TRACE_LOCATION << TRACE_ERROR
                   << "Token received with new member is out of range.  Given[" << mi << "] max["
                   << static_cast<int>(kTokenLimit - 1) << "]" << endl;
      WriteDiagnosticData(TRACE_FYI);
    }
    return record.Result(FALSE);
  }
  if (mi >= capacity_) {
    int grown = capacity_ + kMemberListStep;
    // One step is enough for a token just past the end: with capacity 8, token 8 gives 16 entries.
    // Token 20 would not fit in 16, so the list grows to 22.
    if (mi >= grown) grown = mi + 2;
    // The nothrow form turns a failed allocation into a refused request, with the old list
    // untouched. The added entries start out null, which means empty.
    auto* list = new (std::nothrow) SVSuppMember*[grown]();
    if (!list) {
      gTraceStream << TRACE_LOCATION << TRACE_ERROR << "No memory to grow the member list to ["
                   << grown << "] entries." << endl;
      return record.Result(FALSE);
    }
    // Copies reservations as well as members. The old array is freed afterwards, so no pointer
    // into the list may be kept across a call to this method.
    for (int i = 0; i < capacity_; ++i) list[i] = members_[i];
    delete[] members_;
    members_ = list;
    capacity_ = grown;
  }
  if (members_[mi] == nullptr) {
    members_[mi] = kReserved;
    return record.Result(TRUE);
  }
  // No token is passed to Diagnose, so attempts on different occupied entries within one second
  // count as repeats of one diagnostic.
  if (!Diagnose("Attempting to add member instance into occupied slot!"))
    return record.Result(FALSE);
  gTraceStream << TRACE_LOCATION << TRACE_ERROR
               << "Attempting to add member instance into occupied slot!" << endl;
  // The entry may hold the reserved marker, which is not a member object and must not be asked to
  // print itself.
  if (members_[mi] != kReserved) {
    TraceLevelScope scope(gTraceStream);
    gTraceStream << TRACE_FYI;
    members_[mi]->WriteData(gTraceStream);
  }
  WriteDiagnosticData(TRACE_FYI);
  return record.Result(FALSE);
}

int SSupplicant::AddMember(SVSuppMember* svm, int index) {
  GsdFunctionRecord record(Id(0x0D), GsdFunctionRecord::kInterface, "*svm = %p",
                           static_cast<void*>(svm));
  // This method does not grow the list, so the entry must exist already, normally through
  // ReserveMemberSlot. A bad index stores nothing and returns the unchanged total.
  if (!UsableToken(index)) {
    gTraceStream << TRACE_LOCATION << TRACE_ERROR << "Member added with an unusable token[" << index
                 << "] max[" << capacity_ << "]" << endl;
    return record.Result(providerCount_ + subscriberCount_);
  }
  // Storing the member ends the reservation, which is how the join and subscribe handlers see that
  // their request succeeded.
  members_[index] = svm;
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "\nAdded member into slot " << index << "\n"
               << static_cast<const void*>(svm) << endl;
  return record.Result(Increment(svm));
}

SVSuppMember* SSupplicant::RemoveMember(int mi) {
  GsdFunctionRecord record(Id(0x0E), GsdFunctionRecord::kInterface, "mi = %x", Hex(mi));
  if (!initialized_) {
    RefuseUninitialized("In RemoveMember without having received the init message!");
    return nullptr;
  }
  if (!UsableToken(mi)) {
    if (Diagnose("Token received with member lookup is too large.", mi)) {
      gTraceStream << TRACE_LOCATION << TRACE_ERROR
                   << "Token received with member lookup is too large.  Given[" << mi << "] max["
                   << capacity_ << "]" << endl;
      WriteDiagnosticData(TRACE_FYI);
    }
    return nullptr;
  }
  // A reserved entry is not removed here: it falls through to the diagnostic, and the handler that
  // made the reservation clears it.
  if (Occupied(mi)) {
    SVSuppMember* member = members_[mi];
    members_[mi] = nullptr;
    // Decrement asks the member for its type, so the member must still exist here. It is not
    // deleted; the caller receives it.
    Decrement(member);
    return member;
  }
  if (!Diagnose("Attempting to remove invalid entry from supplicant's membership list."))
    return nullptr;
  gTraceStream << TRACE_LOCATION << TRACE_ERROR
               << "Attempting to remove invalid entry from supplicant's membership list." << endl;
  gTraceStream << TRACE_LOCATION << TRACE_FYI << "\n Index: " << mi << " Client: \n";
  WriteDiagnosticData(TRACE_FYI);
  return nullptr;
}

SVSuppMember* SSupplicant::RemoveMember(SVSuppMember* svm) {
  GsdFunctionRecord record(Id(0x0F), GsdFunctionRecord::kInterface, "*svm = %p",
                           static_cast<void*>(svm));
  if (!initialized_) {
    RefuseUninitialized("In RemoveMember without having received the init message!");
    return nullptr;
  }
  const SToken token = svm ? svm->GetToken() : -1;
  // The entry must hold this very member. If its token now belongs to another one, removing by
  // token alone would take out the wrong member and spoil the counts.
  if (svm && Occupied(token) && members_[token] == svm)
    return RemoveMember(static_cast<int>(token));
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG
               << "\nAttempting to remove entry that isn't in membership array."
               << "\n pointer: " << static_cast<const void*>(svm) << " Supplicant: \n";
  WriteLongData(gTraceStream, TRACE_DEBUG);
  return nullptr;
}

int SSupplicant::Increment(SVSuppMember* svm) {
  GsdFunctionRecord record(Id(0x11), GsdFunctionRecord::kInterface, "*svm = %p",
                           static_cast<void*>(svm));
  if (!initialized_) {
    RefuseUninitialized("In Increment without having received the init message!");
    return record.Result(0);
  }
  // A member of another type is logged and not counted, though AddMember has already stored it in
  // its entry.
  switch (svm->GetMemberType()) {
    case 1: ++providerCount_; break;
    case 2: ++subscriberCount_; break;
    default:
      gTraceStream << TRACE_LOCATION << TRACE_ERROR
                   << "In increment with unkown type of supplicant member!" << endl;
      WriteDiagnosticData(TRACE_FYI);
  }
  return record.Result(providerCount_ + subscriberCount_);
}

int SSupplicant::Decrement(SVSuppMember* svm) {
  GsdFunctionRecord record(Id(0x12), GsdFunctionRecord::kInterface, "*svm = %p",
                           static_cast<void*>(svm));
  if (!initialized_) {
    RefuseUninitialized("In Decrement without having received the init message!");
    return record.Result(0);
  }
  // Mirrors Increment, so a member must report the same type on leaving as on joining, or the two
  // counts drift apart.
  switch (svm->GetMemberType()) {
    case 1: --providerCount_; break;
    case 2: --subscriberCount_; break;
    default:
      gTraceStream << TRACE_LOCATION << TRACE_ERROR
                   << "In decrement with unkown type of supplicant member!" << endl;
      WriteDiagnosticData(TRACE_FYI);
  }
  return record.Result(providerCount_ + subscriberCount_);
}

void SSupplicant::ChangedResponsivenessStatus(int _rc) {
  GsdFunctionRecord record(Id(0x10), GsdFunctionRecord::kInterface, "_rc = %x", Hex(_rc));
  int members = 0;
  int sum = 0;
  for (int i = 0; i < capacity_; ++i) {
    if (!Occupied(i)) continue;
    gTraceStream << TRACE_LOCATION << TRACE_DEBUG
                 << "Supplicant changed responsiveness status, signaling member." << endl;
    ++members;
    // Adds up what the members return; the closing log line shows this sum after the slash, next
    // to the number of members told.
    sum += members_[i]->ChangedResponsivenessResult(_rc);
  }
  WriteData(gTraceStream, TRACE_FYI);
  gTraceStream << TRACE_LOCATION << TRACE_FYI << "Changed responsiveness status to["
               << StatusText(_rc) << "] Number members/providers[" << members << "/" << sum << "]"
               << endl;
}

void SSupplicant::RefuseUninitialized(const char* text) {
  // A handler's fixed text is its only key, so a client flooding one request before its init gets
  // one line a second for it, plus a repeat count.
  if (!Diagnose(text)) return;
  gTraceStream << TRACE_LOCATION << TRACE_ERROR << text << endl;
  WriteDiagnosticData(TRACE_FYI);
}

void SSupplicant::DisposeOfJoin(SMemberName* name, SGroupAttributes* attributes,
                                SSuppContainer* container) {
  // Any of the three may be null, as delete ignores null. Their headers are included above so that
  // delete sees complete types and runs the destructors.
  delete name;
  delete attributes;
  delete container;
}

void SSupplicant::DisposeOfSubscription(SMemberName* name, SGroupName* groupName,
                                        SSuppContainer* container) {
  delete name;
  delete groupName;
  delete container;
}

// ---- Printing --------------------------------------------------------------------

TraceStream& SSupplicant::WriteData(TraceStream& ts) const { return ts; }

TraceStream& SSupplicant::WriteData(TraceStream& ts, TraceLevel level) const {
  TraceLevelScope scope(ts);
  ts << level;
  // Goes through the virtual short print, so a derived class changes both forms by overriding one.
  return WriteData(ts);
}

TraceStream& SSupplicant::WriteLongData(TraceStream& ts) const {
  WriteData(ts);
  // This number covers the whole process, not this client alone.
  ts << "Total number of Clients: " << liveCount_ << endl;
  // Before the init the settings hold only their initial values, so the print stops here.
  if (!initialized_) {
    ts << " Client uninitialized." << endl;
    return ts;
  }
  ts << " Client initialized:"
     << " pid: " << processId_ << endl;
  ts << "  uid/gid/version: [" << userId_ << "/" << groupId_ << "/" << version_ << "]" << endl;
  ts << "  client directory: [";
  if (workingDirectory_) workingDirectory_->WriteData(ts);
  ts << endl;
  ts << "Number of local providers/subscribers: " << providerCount_ << "/" << subscriberCount_
     << endl;
  if (responsiveness_) SuppSeam().WriteResponsiveness(ts, responsiveness_);
  if (deactivateScript_) {
    ts << "\nDeactivate script information:";
    deactivateScript_->WriteData(ts);
  }
  ts << "Membership list:\nslot\tinfo" << endl;
  for (int i = 0; i < capacity_; ++i) {
    // Reserved entries are left out along with empty ones, so a member still being made does not
    // show.
    if (!Occupied(i)) continue;
    ts << i << "\t";
    members_[i]->WriteShort(ts);
  }
  return ts;
}

TraceStream& SSupplicant::WriteLongData(TraceStream& ts, TraceLevel level) const {
  // The scope confines the level set below to this print.
  TraceLevelScope scope(ts);
  ts << TRACE_LOCATION << level;
  return WriteLongData(ts);
}

// Gives the long form at whatever level the stream already has, since no level is set here.
TraceStream& operator<<(TraceStream& ts, const SSupplicant& sup) { return sup.WriteLongData(ts); }
