// The vote time limit of a provider: its job and the failure vote it casts.
#include "STimeLimitVote.h"

#include "SProvider.h"
#include "SVProtocol.h"
#include "SVote.h"
#include "TraceStream.h"

// Casts a failure vote for a provider that has not voted in time. The constructor hands the delay
// to DelayedJob, turning a negative limit into 0 while timeLimit keeps the value as given. When
// the job runs, main checks that the provider still votes in the same protocol, then builds the
// vote and passes it to the provider. The popped flag records that main has started and changes
// the text the destructor traces.
STimeLimitVote::STimeLimitVote(SProvider* _provider, SVProtocol* _protocol, long _timeLimit,
                               Boolean _deactScript)
    : DelayedJob("STimeLimitVote", static_cast<uint32_t>(_timeLimit > 0 ? _timeLimit : 0), 0,
                 false),
      provider(_provider),
      protocol(_protocol),
      timeLimit(_timeLimit),
      deactScript(_deactScript) {
  FunctionTrace trace(TRACE_BLOCK, "STimeLimitVote::STimeLimitVote");
  Trace("Constructed STimeLimitVote");
}

STimeLimitVote::~STimeLimitVote() {
  FunctionTrace trace(TRACE_BLOCK, "STimeLimitVote::~STimeLimitVote");
  Trace(popped ? "Destructing popped STimeLimitVote." : "Destructing STimeLimitVote");
}

void STimeLimitVote::Trace(const char* text) const {
  if (!gTraceStream.WouldWrite(TRACE_DEBUG)) return;
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG << text << " this["
               << static_cast<const void*>(this) << "] provider["
               << static_cast<const void*>(provider) << "] protocol["
               << static_cast<const void*>(protocol) << "] timeLimit[" << timeLimit
               << "] deactScript[" << deactScript << "]" << endl;
}

void STimeLimitVote::main() {
  FunctionTrace trace(TRACE_BLOCK, "STimeLimitVote::main");
  // Set before the early returns, so Popped() is true even when no vote is cast.
  popped = TRUE;
  if (provider == nullptr || protocol == nullptr) return;
  // The provider deletes the job when its protocol ends; a job that still
  // runs for another protocol casts nothing.
  if (provider->GetVotingProtocol() != protocol) {
    gTraceStream << TRACE_LOCATION << TRACE_FYI
                 << "Time limit ran out for a protocol the provider no longer votes in." << endl;
    return;
  }
  SProviderId id = *provider->GetProviderId();
  // The failure code tells a deactivate script that ran too long from an ordinary missed vote.
  int failure = deactScript ? SVote::kDeactScriptTimeLimit : SVote::kTimeLimitExceeded;
  auto* vote = new SVote(*protocol->GetProtocolToken(), &id, &failure, 1);
  // The new vote is handed on and not deleted here. No member of the job is used after this call.
  provider->RegisterVote(vote, FALSE);
}

// A 30 second limit on a script prints as "STimeLimitVote[30s, deactivate script]".
void STimeLimitVote::print(TraceStream& ts) const {
  ts << "STimeLimitVote[" << timeLimit << "s" << (deactScript ? ", deactivate script" : "") << "]";
}
