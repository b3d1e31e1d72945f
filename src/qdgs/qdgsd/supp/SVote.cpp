// Votes: construction, values, failures and printing.
#include "SVote.h"

#include <algorithm>
#include <cstdarg>

#include "GsdTrace.h"
#include "SAnnouncementProtocol.h"
#include "SDaemonMessage.h"
#include "SProviderMessage.h"
#include "SStateValue.h"
#include "SSuppSeam.h"
#include "SVProtocol.h"
#include "qdlg.h"

namespace {

// Keeps one vote's values and failure list, and merges other votes into it. SetVote and
// SetFailures fill a vote, Combine folds further votes into an aggregate, and SubmitToGL passes
// the result on in a message. ResetForNextPhase readies the same object for another round, keeping
// its token and the failures that are not time-outs. The two failure arrays run in parallel, so
// index i in both describes one provider; numFailures counts the entries in use and
// failureCapacity the entries allocated. SetVote empties the failures, so a vote that needs both
// parts must have SetVote run before SetFailures.
constexpr unsigned long kMsgUnknownFailureVote = 0x03340200;

// The component tracer's record ids of the vote's operations.
constexpr uint32_t Id(uint32_t nn) { return 0x34040000u | (nn << 8); }

// A constructor's arguments, when the tracer's event mask asks for them.
void ArgumentRecord(uint32_t id, const char* format, ...) QDTR_PRINTF(2, 3);
// The mask is tested before va_start, so the early return leaves no argument list open.
void ArgumentRecord(uint32_t id, const char* format, ...) {
  if (!(trcevents & 0x4000u)) return;
  va_list args;
  va_start(args, format);
  qdtr_write(0x02220000u, id, 0, format, args);
  va_end(args);
}

// One row per vote value: its printed name and the bit it adds to the failure summary.
struct VoteName {
  int value;
  const char* name;
  uint32_t summaryBit;
};

// Several failures share bit 0x10, so the summary tells only the kind of failure; the exact value
// is in failureVotes. The 0x4 of kTimeLimitExceeded is also written out in MoveTimedOutProviders,
// and the two must change together.
constexpr VoteName kVoteNames[] = {
    {SVote::kNoVoteValue, "No vote value", 0},
    {SVote::kApproveVote, "Approve vote", 0},
    {SVote::kContinueVote, "Continue vote", 0},
    {SVote::kRejectVote, "Reject vote", 0},
    {SVote::kNodeDied, "Node died", 0x40},
    {SVote::kProviderProcessFailed, "Provider process failed", 0x10},
    {SVote::kSourceProviderLeft, "Source provider left", 0x10},
    {SVote::kDeactScriptBadExit, "Deact script bad exit", 0x100},
    {SVote::kTimeLimitExceeded, "Time limit exceeded", 0x4},
    {SVote::kDeactScriptTimeLimit, "Deact script time limit", 0x200},
    {SVote::kFailedButVoting, "Failed, but voting", 0x10},
    {SVote::kFailureHandled, "Failure handled", 0},
};

// Linear search by value; null means the value is not in the table, which callers must check.
const VoteName* FindVote(int value) {
  for (const VoteName& v : kVoteNames)
    if (v.value == value) return &v;
  return nullptr;
}

// Tests the trace level first, so that a vote is not formatted when debug tracing is off.
void TraceConstructed(const SVote& vote, const char* text) {
  if (!gTraceStream.WouldWrite(TRACE_DEBUG)) return;
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG << text << endl;
  vote.WriteData(gTraceStream, TRACE_DEBUG3);
}

}  // namespace

SVote::SVote() {
  GsdFunctionRecord record(Id(0x02));
  TraceConstructed(*this, "Constructed an empty Vote.");
}

// numVoters is set in the initializer list because SetVote leaves it alone.
SVote::SVote(const SProtocolToken& token, int _theVote, int _defVote, int _numVoters,
             unsigned stateLen, const char* _state, unsigned pbmLen, const char* _pbm)
    : protocolToken(token), numVoters(_numVoters) {
  GsdFunctionRecord record(Id(0x03));
  ArgumentRecord(Id(0x03), "theVote = %d, defVote = %d, numVoters = %d, stateLen = %u, pbmLen = %u",
                 _theVote, _defVote, _numVoters, stateLen, pbmLen);
  SetVote(_theVote, _defVote, stateLen, _state, pbmLen, _pbm);
  TraceConstructed(*this, "Constructed a normal vote.");
}

SVote::SVote(const SProtocolToken& token, SProviderId* _failedProvs, int* _failureVotes,
             int _numFailures)
    : protocolToken(token), numVoters(_numFailures) {
  GsdFunctionRecord record(Id(0x04));
  ArgumentRecord(Id(0x04), "numFailures = %d", _numFailures);
  SetFailures(_failedProvs, _failureVotes, _numFailures);
  TraceConstructed(*this, "Constructed a failure vote.");
}

SVote::SVote(const SProtocolToken& token, SProviderId* _failedProvs, int _theVote, int _defVote,
             int* _failureVotes, int _numVoters, int _numFailures, unsigned stateLen,
             const char* _state, unsigned pbmLen, const char* _pbm)
    : protocolToken(token), numVoters(_numVoters) {
  GsdFunctionRecord record(Id(0x05));
  ArgumentRecord(Id(0x05),
                 "theVote = %d, defVote = %d, numVoters = %d, numFailures = %d, stateLen = %u, "
                 "pbmLen = %u",
                 _theVote, _defVote, _numVoters, _numFailures, stateLen, pbmLen);
  // Must come before SetFailures: SetVote ends by clearing the failures and would wipe entries
  // stored earlier.
  SetVote(_theVote, _defVote, stateLen, _state, pbmLen, _pbm);
  if (_numFailures > 0) SetFailures(_failedProvs, _failureVotes, _numFailures);
  TraceConstructed(*this, "Constucted a combined vote:");
}

// The vote is traced before anything is freed, because WriteData still reads the state value and
// provider message.
SVote::~SVote() {
  GsdFunctionRecord record(Id(0x01));
  if (gTraceStream.WouldWrite(TRACE_DEBUG)) {
    gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "Destructing a vote:" << endl;
    WriteData(gTraceStream, TRACE_DEBUG3);
  }
  ClearFailures();
  ClearValues();
}

// Also resets the counts, summary and capacity, so the vote can be filled again or destroyed
// afterwards without a second delete of the arrays.
void SVote::ClearFailures() {
  delete[] failedProvs;
  delete[] failureVotes;
  failedProvs = nullptr;
  failureVotes = nullptr;
  numFailures = 0;
  failureSummary = 0;
  failureCapacity = 0;
}

void SVote::ClearValues() {
  delete state;
  delete pbm;
  state = nullptr;
  pbm = nullptr;
  hasState = FALSE;
  hasPbm = FALSE;
}

// The old values are freed before the new bytes are copied, so the given bytes must not lie inside
// this vote's own state value or provider message. defVoteGiven is not touched here; only Combine
// sets it.
void SVote::SetVote(int _theVote, int _defVote, unsigned stateLen, const char* _state,
                    unsigned pbmLen, const char* _pbm) {
  GsdFunctionRecord record(Id(0x06));
  theVote = _theVote;
  defVote = _defVote;
  ClearValues();
  if (stateLen > 0 && _state != nullptr) {
    hasState = TRUE;
    state = new SStateValue(_state, stateLen);
  }
  if (pbmLen > 0 && _pbm != nullptr) {
    hasPbm = TRUE;
    pbm = new SProviderMessage(_pbm, pbmLen);
  }
  ClearFailures();
}

uint32_t SVote::FailureBit(int value, Boolean* known) {
  // Non-negative values are kept out of the lookup because ordinary votes are in the table too.
  // For example, 3 (reject) gives bit 0 with known FALSE, while -15 (handled) gives bit 0 with
  // known TRUE.
  const VoteName* v = value < 0 ? FindVote(value) : nullptr;
  if (known != nullptr) *known = v != nullptr ? TRUE : FALSE;
  return v != nullptr ? v->summaryBit : 0;
}

// Both given arrays need at least _numFailures entries and must not be this vote's own, which are
// freed first. A negative count is taken as 0.
void SVote::SetFailures(SProviderId* _failedProvs, int* _failureVotes, int _numFailures) {
  GsdFunctionRecord record(Id(0x07));
  ClearFailures();
  numFailures = std::max(_numFailures, 0);
  // With 3 failures the arrays get 8 entries, with 12 they get 12; the spare room lets Combine
  // append without allocating at once.
  failureCapacity = std::max(numFailures, kMinFailureCapacity);
  failureVotes = new int[failureCapacity]();
  failedProvs = new SProviderId[failureCapacity];
  for (int i = 0; i < numFailures; ++i) {
    failedProvs[i] = _failedProvs[i];
    failureVotes[i] = _failureVotes[i];
    Boolean known = FALSE;
    failureSummary |= FailureBit(_failureVotes[i], &known);
    if (!known)
      qdlg_log_write(kMsgUnknownFailureVote,
                     "QDGS Daemon:  QDGSD_INIT_FAILURE_VOTE --                               "
                     "UNKNOWN ERROR VOTE = %lx \n",
                     static_cast<unsigned long>(static_cast<uint32_t>(_failureVotes[i])));
  }
}

// Expects count to be no more than either the old or the new capacity. Entries are copied before
// the old arrays are deleted; numFailures is left for the caller to update.
void SVote::GrowFailures(int capacity, int count) {
  auto* votes = new int[capacity]();
  auto* provs = new SProviderId[capacity];
  for (int i = 0; i < count; ++i) {
    votes[i] = failureVotes[i];
    provs[i] = failedProvs[i];
  }
  delete[] failureVotes;
  delete[] failedProvs;
  failureVotes = votes;
  failedProvs = provs;
  failureCapacity = capacity;
}

// The token checks come before the first change, so a refused vote leaves the aggregate as it was.
Boolean SVote::Combine(SVote* other) {
  GsdFunctionRecord record(Id(0x0C));
  if (other == nullptr) return record.Result(FALSE);
  if (other->protocolToken == wildCardProtocolToken) {
    gTraceStream << TRACE_LOCATION << TRACE_DEBUG3
                 << "Applying submitted vote value using wild card protocol token." << endl;
  } else if (other->protocolToken != protocolToken) {
    if (gTraceStream.WouldWrite(TRACE_FYI)) {
      gTraceStream << TRACE_LOCATION << TRACE_FYI << "Mismatched protocol tokens combining votes!\n"
                   << " given " << other->protocolToken << " but we have " << protocolToken << endl;
      WriteData(gTraceStream, TRACE_DEBUG3);
    }
    return record.Result(FALSE);
  }
  numVoters += other->numVoters;
  // Relies on the numeric order of the values: approve (1), continue (2) and reject (3) combine to
  // reject.
  if (other->theVote > theVote) theVote = other->theVote;
  if (other->defVote != kNoVoteValue) {
    defVote = other->defVote;
    defVoteGiven = TRUE;
  }
  // The first state value to arrive is kept and later ones are ignored. It is copied because both
  // votes delete their own.
  if (!hasState && other->hasState && other->state != nullptr) {
    state = new SStateValue(*other->state);
    hasState = TRUE;
  }
  if (!hasPbm && other->hasPbm && other->pbm != nullptr) {
    pbm = new SProviderMessage(*other->pbm);
    hasPbm = TRUE;
  }
  if (other->numFailures > 0) {
    // Bits are only added. If a provider's time-out (-8) meets a process failure (-3), the entry
    // becomes -3 but the summary holds 0x14.
    failureSummary |= other->failureSummary;
    const int old = numFailures;
    const int total = old + other->numFailures;
    // The total counts providers found in both votes twice, so it is an upper bound. With 6
    // entries held, 3 arriving and capacity 8, 8 <= 9 grows the arrays to 13.
    if (failureCapacity <= total) GrowFailures(total + 4, std::min(failureCapacity, old));
    int appended = 0;
    for (int i = 0; i < other->numFailures; ++i) {
      const SProviderId& id = other->failedProvs[i];
      const int value = other->failureVotes[i];
      int match = -1;
      // Searches only the entries held before this merge; new ones are written from index old
      // onwards.
      for (int j = 0; j < old; ++j) {
        if (failedProvs[j] == id) {
          match = j;
          break;
        }
      }
      if (match >= 0) {
        // The values are negative, so the greater is the one nearer zero: -3 replaces -8.
        failureVotes[match] = std::max(failureVotes[match], value);
      } else {
        failedProvs[old + appended] = id;
        failureVotes[old + appended] = value;
        ++appended;
      }
    }
    numFailures = old + appended;
  }
  return record.Result(TRUE);
}

void SVote::SubmitToGL(SGroup* group, SVProtocol* protocol) {
  GsdFunctionRecord record(Id(0x09));
  if (protocol == nullptr) return;
  auto* message = new SDaemonMessage(kVoteSubmissionMsg, group, protocol,
                                     protocol->GetProtocolToken(), protocol->GetProposer());
  // ResetForNextPhase clears defVoteGiven but leaves defVote, so this test keeps a default from an
  // earlier phase out of the submission.
  const int given = defVoteGiven ? defVote : kNoVoteValue;
  if (numVoters == 0) {
    // The dummy vote of a node without voters.
    message->CreateVoteSubmission(static_cast<ESuppVoteValue>(theVote), given, 0, nullptr, nullptr,
                                  0, nullptr, nullptr);
  } else {
    message->CreateVoteSubmission(static_cast<ESuppVoteValue>(theVote), given, numVoters,
                                  hasState ? state : nullptr, hasPbm ? pbm : nullptr, numFailures,
                                  failureVotes, failedProvs);
  }
  delete message;
}

void SVote::ResetForNextPhase() {
  GsdFunctionRecord record(Id(0x08));
  theVote = kNoVoteValue;
  defVoteGiven = FALSE;
  numVoters = 0;
  ClearValues();
  // With no announcement to receive them, the timed-out providers are simply dropped.
  MoveTimedOutProviders(nullptr);
}

// Builds compacted arrays of the same capacity, keeping the order of the remaining entries: votes
// -8, -3, -8 become just -3 and numFailures goes from 3 to 1.
void SVote::MoveTimedOutProviders(SAnnouncementProtocol* announcement) {
  GsdFunctionRecord record(Id(0x0B));
  if (numFailures <= 0 || (failureSummary & 0x4) == 0) return;
  auto* votes = new int[failureCapacity]();
  auto* provs = new SProviderId[failureCapacity];
  int kept = 0;
  for (int i = 0; i < numFailures; ++i) {
    if (failureVotes[i] == kTimeLimitExceeded) {
      if (announcement != nullptr) announcement->AppendChangingMember(&failedProvs[i], 4);
      continue;
    }
    votes[kept] = failureVotes[i];
    provs[kept] = failedProvs[i];
    ++kept;
  }
  // The old arrays can go only now, since the loop reads them and passes addresses inside them to
  // the announcement.
  delete[] failureVotes;
  delete[] failedProvs;
  failureVotes = votes;
  failedProvs = provs;
  numFailures = kept;
  failureSummary &= ~0x4u;
}

// Counts the matching entries first to size the two arrays, then fills them in a second pass.
// Other failures, such as kNodeDied, are skipped, and the vote itself is not changed.
void SVote::ReportFailedProviders(SGroup* group) {
  GsdFunctionRecord record(Id(0x0A));
  if (numFailures <= 0) return;
  int count = 0;
  for (int i = 0; i < numFailures; ++i)
    if (failureVotes[i] == kProviderProcessFailed) ++count;
  if (count == 0) return;
  int* reasons = new int[count];
  auto* ids = new SProviderId[count];
  int n = 0;
  for (int i = 0; i < numFailures; ++i) {
    if (failureVotes[i] != kProviderProcessFailed) continue;
    reasons[n] = SVProtocol::kProcessFailed;
    ids[n] = failedProvs[i];
    ++n;
  }
  SuppSeam().FailedProviders(group, count, reasons, ids);
  // The arrays belong to this method and last only for the duration of the call above.
  delete[] reasons;
  delete[] ids;
}

// Clearing the pointer keeps ClearValues and the destructor from deleting what the caller now
// owns. Null is returned when there is no state value, and Combine can then take one from a later
// vote.
SStateValue* SVote::TakeStateValue() {
  SStateValue* taken = state;
  state = nullptr;
  hasState = FALSE;
  return taken;
}

SProviderMessage* SVote::TakeProviderMessage() {
  SProviderMessage* taken = pbm;
  pbm = nullptr;
  hasPbm = FALSE;
  return taken;
}

// Accepts ordinary votes as well as failure votes, unlike FailureBit.
const char* SVote::VoteValueName(int value) {
  const VoteName* v = FindVote(value);
  return v != nullptr ? v->name : "Unknown vote?!?";
}

void SVote::WriteData(TraceStream& ts) const {
  ts << "SVote:" << protocolToken << " number of voters[" << numVoters << "]\n";
  WriteVoteValues(ts);
  ts << "\n";
  if (hasState && state != nullptr) {
    state->WriteData(ts);
    ts << "\n";
  }
  if (hasPbm && pbm != nullptr) {
    pbm->WriteData(ts);
    ts << "\n";
  }
  ts << "\n";
}

void SVote::WriteData(TraceStream& ts, TraceLevel level) const {
  TraceLevelScope keep(ts);
  ts << level;
  WriteData(ts);
}

void SVote::WriteVoteValue(TraceStream& ts, int value, const char* label) const {
  ts << label << "[" << VoteValueName(value) << "]";
}

void SVote::WriteVoteValues(TraceStream& ts) const {
  WriteVoteValue(ts, theVote, "Given vote:");
  WriteVoteValue(ts, defVote, "Default vote:");
}

TraceStream& operator<<(TraceStream& ts, const SVote& vote) {
  vote.WriteData(ts);
  return ts;
}
