// A client's ping checks: the check, its answer or time-out, and the jobs
// that time them.
#include "SResponsiveness.h"

#include "SSuppNotice.h"
#include "SSupplicant.h"
#include "SVSuppMember.h"

namespace {

// Times a client's ping checks with two jobs that call back into the checker. SResponseTimer runs
// DoResponsivenessCheck, which sends the notice with the current token and starts
// STimeLimitResponse, or skips the check while a provider votes. The answer or the time limit then
// ends the check in HandleResponsivenessMessage, which advances the token, counts the result and
// queues the next timer. The job pointers double as state: a non-null responseTimer means that no
// check is outstanding.
const char* ResultText(int32_t rc) { return rc == 1 ? "OK" : "Not OK"; }

}  // namespace

// lastResponse starts at 1, so a client counts as responsive until shown otherwise: a first result
// of 1 is no change and tells nobody, a first result of 0 is reported.
SResponsiveness::SResponsiveness(SSupplicant* sup, int32_t _type, uint32_t _interval,
                                 uint16_t _responseTimeLimit, int32_t _counterLocation,
                                 int32_t _counterLength)
    : supplicant(sup),
      token(SequenceNum(1), 1),
      responseTimer(nullptr),
      timeLimitJob(nullptr),
      type(_type),
      interval(_interval),
      responseTimeLimit(_responseTimeLimit),
      counterLocation(_counterLocation),
      counterLength(_counterLength),
      notice(nullptr),
      checksDone(0),
      checksBypassed(0),
      timedOut(FALSE),
      lastResponse(1),
      changed(FALSE),
      good(0),
      bad(0),
      late(0) {
  FunctionTrace trace(TRACE_BLOCK, "SResponsiveness::SResponsiveness");
  responseTimer = QueueResponseTimer();
  // The notice is built once and reused for every check; only its token is stored anew before each
  // sending.
  notice = new SSuppNotice(kNoticeResponsiveness, kRequestResponsiveness);
  notice->CreateResponsivenessNotification(static_cast<gvk_responsiveness_type_t>(type),
                                           static_cast<int32_t>(interval), responseTimeLimit,
                                           counterLocation, counterLength);
  if (gTraceStream.WouldWrite(TRACE_DEBUG)) {
    gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "Created:";
    WriteData(gTraceStream, TRACE_DEBUG);
    gTraceStream << endl;
  }
}

// With debug tracing on, the trace at the end still calls the client's WriteData, so a linked
// client must outlive its checker.
SResponsiveness::~SResponsiveness() {
  FunctionTrace trace(TRACE_BLOCK, "SResponsiveness::~SResponsiveness");
  // Deleting a queued job takes it out of its queue.
  delete responseTimer;
  responseTimer = nullptr;
  delete timeLimitJob;
  timeLimitJob = nullptr;
  delete notice;
  notice = nullptr;
  if (gTraceStream.WouldWrite(TRACE_DEBUG)) {
    gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "Destroying:";
    WriteData(gTraceStream, TRACE_DEBUG);
    gTraceStream << endl;
  }
}

SResponseTimer* SResponsiveness::QueueResponseTimer() {
  return interval == 0 ? nullptr : new SResponseTimer(this, interval);
}

STimeLimitResponse* SResponsiveness::QueueTimeLimit() {
  return responseTimeLimit == 0 ? nullptr : new STimeLimitResponse(this, responseTimeLimit);
}

Boolean SResponsiveness::SupplicantIsVoting() const {
  if (!supplicant) return FALSE;
  // The loop runs over the capacity, not over a count of members, so empty slots turn up as null
  // and are passed over.
  for (int i = 0; i < supplicant->GetCapacity(); ++i) {
    SVSuppMember* member = supplicant->MemberAt(i);
    if (member && member->GetVotingProtocol()) return TRUE;
  }
  return FALSE;
}

// Clearing responseTimer below does a second job: HandleResponsivenessMessage drops answers while
// that pointer is set, so it must be null before the notice goes out.
void SResponsiveness::DoResponsivenessCheck() {
  FunctionTrace trace(TRACE_BLOCK, "SResponsiveness::DoResponsivenessCheck");
  if (gTraceStream.WouldWrite(TRACE_DEBUG)) {
    gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "Responsiveness check popped";
    if (supplicant) supplicant->WriteData(gTraceStream);
    gTraceStream << endl;
  }
  // The running job is this timer; the dispatcher deletes it after the run.
  responseTimer = nullptr;
  if (!SupplicantIsVoting()) {
    timedOut = FALSE;
    // The token goes into the notice before it is sent, because the answer is compared with this
    // same token.
    notice->StoreProtocolToken(&token);
    if (supplicant) supplicant->SendNotice(notice);
    // With time limit 0 this is null, and only an answer can end the check.
    timeLimitJob = QueueTimeLimit();
    return;
  }
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG
               << "Bypassing responsiveness check, supplicant is busy." << endl;
  // A skipped check raises done, bypassed and good by one each. The token and lastResponse stay as
  // they were, since nothing was sent.
  ++checksDone;
  ++checksBypassed;
  ++good;
  changed = FALSE;
  timedOut = FALSE;
  // No answer or time-out will follow a skipped check, so the next timer has to be queued here.
  responseTimer = QueueResponseTimer();
}

void SResponsiveness::HandleResponsivenessMessage() {
  FunctionTrace trace(TRACE_BLOCK, "SResponsiveness::HandleResponsivenessMessage()");
  // The running job is the time limit; the dispatcher deletes it.
  timeLimitJob = nullptr;
  gTraceStream << TRACE_LOCATION << TRACE_FYI << "Supplicant responsiveness check timed out!"
               << endl;
  // The flag must be set before the call: without it the null token would be taken for an old
  // answer, and no further check would be queued.
  timedOut = TRUE;
  // Result 0 also counts as bad, so one time-out raises both late and bad.
  HandleResponsivenessMessage(nullptr, 0);
}

void SResponsiveness::HandleResponsivenessMessage(SProtocolToken* _pTok, int rc) {
  FunctionTrace trace(TRACE_BLOCK, "SResponsiveness::HandleResponsivenessMessage(tok, rc)");
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "Received responsiveness message, rc == [" << rc
               << "]." << endl;
  // A time-out has no token to compare, so the flag alone lets it through; it is reset at once so
  // that the next answer is compared again.
  if (timedOut) {
    ++late;
    timedOut = FALSE;
  } else if (_pTok == nullptr || *_pTok != token || responseTimer != nullptr) {
    // An answer to a check that already ended (its token was advanced), or
    // one while no check is outstanding: counting it would queue a second
    // timer beside the pending one.
    gTraceStream << TRACE_LOCATION << TRACE_FYI << "Received old responsivesness message." << endl;
    delete _pTok;
    return;
  }
  delete _pTok;
  // An answer cancels the pending limit here. After a time-out the pointer is already null, which
  // keeps the running job from being deleted under itself.
  delete timeLimitJob;
  timeLimitJob = nullptr;
  // Once the token has moved on, a late answer to this check no longer matches and is dropped
  // above.
  token.Advance(1, 1);
  ++checksDone;
  if (rc != 0)
    ++good;
  else
    ++bad;
  // Only a change is passed on: from the initial 1, the results 1, 0, 0, 1 tell the client's
  // members 0 at the second check and 1 at the fourth.
  changed = rc != lastResponse ? TRUE : FALSE;
  if (changed) {
    lastResponse = rc;
    if (supplicant) supplicant->ChangedResponsivenessStatus(rc);
  }
  responseTimer = QueueResponseTimer();
}

TraceStream& SResponsiveness::WriteData(TraceStream& ts) const {
  ts << "Responsiveness information for ";
  if (supplicant) supplicant->WriteData(ts);
  ts << "\nType[" << type << "] interval[" << interval << "] response time limit["
     << responseTimeLimit << "]\nChecks done/bypassed[" << checksDone << "/" << checksBypassed
     << "] lastResponse[" << ResultText(lastResponse) << "]\nResults(good/bad/late)[" << good << "/"
     << bad << "/" << late << "]";
  return ts;
}

TraceStream& SResponsiveness::WriteData(TraceStream& ts, TraceLevel level) const {
  TraceLevelScope keep(ts);
  ts << level;
  return WriteData(ts);
}

TraceStream& SResponsiveness::WriteType(TraceStream& ts) const {
  ts << " type[";
  // The type affects only the printed text and the notice; the checks are timed and counted alike
  // for every type.
  switch (type) {
    case 0: ts << "GVK_NO_RESPONSIVENESS"; break;
    case 1: ts << "GVK_PING_RESPONSIVENESS"; break;
    case 2: ts << "GVK_COUNTER_RESPONSIVENESS"; break;
    default: ts << "Unknown responsiveness type!"; break;
  }
  ts << "]";
  return ts;
}

SResponseTimer::SResponseTimer(SResponsiveness* _responsiveness, uint32_t _interval)
    : DelayedJob("SResponseTimer", _interval, 0, false),
      responsiveness(_responsiveness),
      interval(_interval) {}

void SResponseTimer::main() {
  // The checker forgets this job at the start of the call, so it will not delete a job that the
  // dispatcher deletes.
  if (responsiveness) responsiveness->DoResponsivenessCheck();
}

void SResponseTimer::print(TraceStream& ts) const {
  ts << "Responsiveness timer associated with responsiveness["
     << static_cast<const void*>(responsiveness) << "] interval[" << interval << "]";
}

STimeLimitResponse::STimeLimitResponse(SResponsiveness* _responsiveness, uint16_t _timeLimit)
    : DelayedJob("STimeLimitResponse", _timeLimit, 0, false),
      responsiveness(_responsiveness),
      timeLimit(_timeLimit) {}

void STimeLimitResponse::main() {
  // The overload without arguments marks the time-out before it ends the check.
  if (responsiveness) responsiveness->HandleResponsivenessMessage();
}

void STimeLimitResponse::print(TraceStream& ts) const {
  ts << "Responsiveness time limit associated with responsiveness["
     << static_cast<const void*>(responsiveness) << "] time limit[" << timeLimit << "]";
}
