// The name server object: fields, enumerations, timers, its meta-group,
// start-up and state changes.
#include "NS.h"

#include "GsdExit.h"
#include "GsdTrace.h"
#include "MGGroupList.h"
#include "MGNodeInfo.h"
#include "NsLower.h"
#include "PBThread.h"
#include "qdgsd_utils_os.h"

namespace {

constexpr uint32_t kIdInit = 0x33010100;
constexpr uint32_t kIdSendQueued = 0x33010400;

// The tables are indexed by the enumerator's value, so their order must follow the enums in NS.h:
// entry 7 here is kBecomeNS = 7. A state inserted in the middle of the enum but not here would
// shift every name after it.
const char* const kStateNames[] = {"kUncertain",        "kGrovel",    "kAscend",   "kPendingInsert",
                                   "kInserting",        "kAscending", "kCertain",  "kBecomeNS",
                                   "kRecoverUncertain", "kKowtow",    "kTakeOver", "kRecoverAscend",
                                   "kRecoverAscending"};
const char* const kProtocolNames[] = {"kNoProtocol", "kInsertProtocol", "kDeleteProtocol",
                                      "kDieProtocol", "kTakeOverProtocol"};
const char* const kBroadcastNames[] = {"kNoBcast",
                                       "kInsertPhase1Bcast",
                                       "kCommitBcast",
                                       "kAbortBcast",
                                       "kDeleteBcast",
                                       "kDieBcast",
                                       "kTakeOverPhase1Bcast",
                                       "kTakeOverPhase2Bcast",
                                       "kTakeOverCommitBcast"};
const char* const kTimerNames[] = {"kGrovel", "kInserting", "kCoronation",   "kProclaim",
                                   "kDie",    "kUncertain", "kPendingInsert"};

// "<Enum>(<n>):<name>" or "Undefined <Enum>".
template <size_t N>
TraceStream& WriteEnum(TraceStream& ts, const char* enumName, int32_t value,
                       const char* const (&names)[N]) {
  // N comes from the table's own length, so with 13 states 12 prints kRecoverAscending and 13
  // prints as undefined. Negative values are caught first, before the conversion to an unsigned
  // type.
  if (value < 0 || static_cast<size_t>(value) >= N) return ts << "Undefined " << enumName;
  return ts << enumName << "(" << value << "):" << names[value];
}

bool Visible(const MGNodeInfo* m) {
  return m->status == MGNodeInfo::kUp || m->status == MGNodeInfo::kUnDown;
}

[[noreturn]] void ExitThroughFrame(int status) { GsdExit(status); }

}  // namespace

// Only these two calls are filled in and the rest keep the defaults of NsLower. Init and
// SendQueuedRequests therefore test a pointer before they call through it.
NsLower gNsLower = [] {
  NsLower l;
  l.pbsInit = pbs_init;
  l.exitProcess = ExitThroughFrame;
  return l;
}();

// Writes the error and returns, so the caller carries on without the step: Init still reaches
// kUncertain when pbsInit is not set.
void NsLowerMissing(const char* call) {
  gTraceStream << TRACE_LOCATION << TRACE_ERROR << "name server: " << call
               << " is not available in this daemon; the step is dropped." << endl;
}

TraceStream& operator<<(TraceStream& ts, NS::ENsState s) {
  return WriteEnum(ts, "NS::ENsState", s, kStateNames);
}
TraceStream& operator<<(TraceStream& ts, NS::ENsProtocol p) {
  return WriteEnum(ts, "NS::ENsProtocol", p, kProtocolNames);
}
TraceStream& operator<<(TraceStream& ts, NS::ENsBroadcast b) {
  return WriteEnum(ts, "NS::ENsBroadcast", b, kBroadcastNames);
}
TraceStream& operator<<(TraceStream& ts, NsTimer::ENsTimer k) {
  return WriteEnum(ts, "NsTimer::ENsTimer", k, kTimerNames);
}

NS& TheNameServer() {
  // The object is never deleted, so ~NS does not run during static destruction, when other globals
  // it uses may already be gone.
  static NS* theNS = new NS;  // lives to the end of the process
  return *theNS;
}

// ---- NsMGGroup -------------------------------------------------------------

// A member GL() may choose; each one examined is written.  Walks without
// the list's iteration, so GL() may be asked while a user iterates.
static int VisibleGLCandidate(MGNodeInfo* m) {
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "GL candidate " << m << endl;
  return Visible(m) ? 1 : 0;
}

MGNodeInfo* NsMGGroup::GL() { return nodeInfoList.firstElementWithProperty(VisibleGLCandidate); }

// Moves the list's own iteration forward from m to the next visible member, or to null at the end.
// With members kPresumedDown, kUp and kPotatoe, initIteration returns the second and the following
// iterateNext returns null.
MGNodeInfo* NsMGGroup::SkipHidden(MGNodeInfo* m) {
  while (m && !Visible(m)) m = nodeInfoList.iterateNext();
  return m;
}

MGNodeInfo* NsMGGroup::initIteration() { return SkipHidden(nodeInfoList.initIteration()); }
MGNodeInfo* NsMGGroup::iterateNext() { return SkipHidden(nodeInfoList.iterateNext()); }
void NsMGGroup::endIteration() { nodeInfoList.endIteration(); }

// ---- NsTimer ---------------------------------------------------------------

NsTimer::NsTimer(NS& owner, ENsTimer kind, uint32_t seconds, uint32_t microseconds)
    : DelayedJob("NsTimer", seconds, microseconds, true), owner_(owner), kind_(kind) {
  TraceStream& ts = gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "Constructing ";
  print(ts);
  ts << endl;
  // The slot is overwritten without a look at what it held, so whoever creates a timer has to
  // check that Timer(kind) is null first, as Init does. Valid kinds run from 0 to kKinds - 1,
  // which is 6.
  if (kind_ >= 0 && kind_ < kKinds)
    owner_.TimerSlot(kind_) = this;
  else
    gTraceStream << TRACE_LOCATION << TRACE_ERROR << "unknown NsTimer type " << kind_
                 << " being constructed." << endl;
}

NsTimer::~NsTimer() {
  TraceStream& ts = gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "Destructing ";
  print(ts);
  ts << endl;
  if (kind_ >= 0 && kind_ < kKinds) {
    // The slot is cleared only while it still points to this timer, so a newer one of the same
    // kind keeps its place.
    if (owner_.TimerSlot(kind_) == this) owner_.TimerSlot(kind_) = nullptr;
  } else {
    gTraceStream << TRACE_LOCATION << TRACE_ERROR << "unknown NsTimer type " << kind_
                 << " being destructed." << endl;
  }
}

// The timer decides nothing itself: its owner gets it back and can tell by its kind which wait has
// ended.
void NsTimer::main() { owner_.TimerPopped(this); }

void NsTimer::print(TraceStream& ts) const { ts << kind_; }

// ---- NS --------------------------------------------------------------------

NS::NS() : processStartTime(static_cast<uint32_t>(qdgsd_utils_os().wallSeconds()), 0) {}

NS::~NS() {
  // The timers reach back into timers_ while they are destroyed, so they go here in the
  // destructor's body, while that array still exists. Empty slots are null, which delete ignores.
  for (NsTimer*& t : timers_) delete t;  // each clears its own slot
  delete theGrovelQ;
  // Drops the one reference that the name server holds on the running insert's message; other
  // holders keep theirs.
  if (theInsertP1Message) theInsertP1Message->decRef();
}

void NS::Init() {
  GsdFunctionRecord record(kIdInit);
  FunctionTrace trace(TRACE_BLOCK, "NS::Init");
  // The old groups must go before the two new ones are made, since deleteAll would take those as
  // well.
  MGGroup::deleteAll();
  // This group is an NsMGGroup so that presumed-down members and Potatoes are hidden from its
  // users; the grovel group below is a plain one.
  nsGroup = new NsMGGroup(kNameServerGroupName);
  nsGroup->nodeInfoList.pbsGroupCreated = 1;
  grovelGroup = new MGGroup(kGrovelGroupName);
  noNS = true;
  inRecovery = false;
  insertInterrupted = false;
  dieDomainDie = false;
  unsure = false;
  singleNodeEvent = false;
  insertingTimerPopped = false;
  // Both groups carry number 0, so the number alone does not tell them apart.
  nsGroup->gid.groupNumber = 0;
  grovelGroup->gid.groupNumber = 0;
  if (gNsLower.pbsInit)
    gNsLower.pbsInit(grovelGroup);
  else
    NsLowerMissing("pbs_init");
  // This node has to be in the list before LowestUpNode reads it. When no other node is listed
  // yet, lnn becomes this node's own number.
  thePMNodeList.AddNode(gMyNodeId.nodeNumber);
  lnn = LowestUpNode();
  hbConnectTime = currentTime;
  epochStartTime = currentTime;
  // An uncertain timer that is already pending keeps its due time; it is not pushed back to 300 s
  // from now.
  if (!Timer(NsTimer::kUncertain)) new NsTimer(*this, NsTimer::kUncertain, 300, 0);
  // The state is assigned directly and not through ChangeState, so no exit or entry actions run
  // and the daemon does not yet move on to kAscend or kGrovel.
  nsState = kUncertain;
  time_t started = processStartTime.seconds;
  // The process start is wall-clock time, the dispatcher's clock is
  // monotonic: measure the connect on the wall clock.
  TimeClass now(static_cast<uint32_t>(qdgsd_utils_os().wallSeconds()), 0);
  gTraceStream << TRACE_LOCATION << TRACE_FYI << "NS::Init complete.  We are " << gMyNodeId << endl;
  gTraceStream << TRACE_LOCATION << TRACE_FYI << "HB connect complete.  govikd process started on "
               << TimeClass::DateString(&started) << ".  HB connect took "
               << (now - processStartTime) << endl;
}

void NS::SetNumberOfConfiguredNodes(int n) {
  gTraceStream << TRACE_LOCATION << TRACE_FYI << "Updating theNumberOfConfiguredNodes from "
               << static_cast<unsigned>(theNumberOfConfiguredNodes) << " to " << n << endl;
  // The count must fit in 16 bits, because the cast keeps no more than that, while the trace line
  // shows n as it was passed.
  theNumberOfConfiguredNodes = static_cast<uint16_t>(n);
}

NodeNum NS::LowestUpNode() {
  NodeNum node = 0;
  thePMNodeList.GetFirstNode(node);
  return node;
}

// The node number alone is not enough: domainId starts out with node 0, so node 0 would take
// itself for the name server before any election. noNS and the state rule that out.
bool NS::WeAreTheNS() const {
  return !noNS && nsState == kBecomeNS && domainId.nodeNumber == gMyNodeId.nodeNumber;
}

// Gives 0 before Init has made the group.
int NS::DomainSize() { return nsGroup ? nsGroup->nodeInfoList.numberOfElements() : 0; }

void NS::SendQueuedRequests() {
  // Each element is taken out before its Send, which destroys it. The loop ends only on an empty
  // queue, so a request queued while it runs goes out in the same pass. The lookups are asked
  // again only after these updates and deletes.
  GsdFunctionRecord record(kIdSendQueued);
  while (NsDeleteRQE* e = requestQ_.Dequeue()) e->Send(*this);
  if (gNsLower.mgReissueLookups) gNsLower.mgReissueLookups();
}

// ---- Steps of the take-over that this daemon does not run yet -------------

// Each writes one TRACE_ERROR line and changes nothing.
void NsNotRunHere(const char* call, NS::ENsState state) {
  // The state is the one the caller passes in, printed with its number and name, for example "in
  // NS::ENsState(6):kCertain".
  gTraceStream << TRACE_LOCATION << TRACE_ERROR << "name server: " << call << " in " << state
               << " is not handled by this daemon; ignored." << endl;
}
