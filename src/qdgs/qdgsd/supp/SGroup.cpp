// The process group: fields, state, insertion, meta-group events and the
// scheduling of its protocols.
#include "SGroup.h"

#include "MGProtocols.h"
#include "SGroupAttributes.h"
#include "SGroupName.h"
#include "SNodeTable.h"
#include "SStateValue.h"
#include "SSuppControl.h"

namespace {

const char* TrueFalse(int b) { return b ? "True" : "False"; }

// A line written at level, preceded by the group's name line.
TraceStream& NamedLine(SGroup& group, TraceLevel level) {
  group.WriteName(gTraceStream, level);
  return gTraceStream << TRACE_LOCATION << level;
}

}  // namespace

// ---- SDelayedProtocol ------------------------------------------------------

SDelayedProtocol::SDelayedProtocol(SGroup* group, int seconds)
    : DelayedJob("SDelayedProtocol", static_cast<uint32_t>(seconds), 0, false),
      group_(group),
      seconds_(seconds) {
  FunctionTrace trace(TRACE_BLOCK, "SDelayedProtocol::SDelayedProtocol");
}

SDelayedProtocol::~SDelayedProtocol() {
  FunctionTrace trace(TRACE_BLOCK, "SDelayedProtocol::~SDelayedProtocol");
}

void SDelayedProtocol::main() {
  FunctionTrace trace(TRACE_BLOCK, "SDelayedProtocol::main");
  group_->ClearDelayedProtocol(FALSE);
  group_->ExecutePendingProtocols();
}

// ---- Construction ----------------------------------------------------------

SGroup::SGroup() = default;

SGroup::SGroup(SGroupAttributes* attrs, SGroupName* name, Boolean weAreGL_) {
  FunctionTrace trace(TRACE_BLOCK, "SGroup::SGroup(SGroupAttributes*, SGroupName*, Boolean)");
  weAreGL = weAreGL_;
  creationType = kSubscriber;
  attributes = attrs ? new SGroupAttributes(*attrs) : nullptr;
  groupName = name ? new SGroupName(*name) : new SGroupName();
  InitGroup();
  if (gTraceStream.WouldWrite(TRACE_DEBUG3)) {
    gTraceStream << TRACE_LOCATION << TRACE_DEBUG3
                 << "Constructed an SGroup using the derived class constructor.  Name:";
    groupName->WriteValue(gTraceStream);
    gTraceStream << endl;
  }
}

int SGroup::InitGroup() {
  FunctionTrace trace(TRACE_BLOCK, "SGroup::InitGroup");
  state = kNoStateSet;
  glByFailure = FALSE;
  primingRequests = 0;
  stateValue = new SStateValue();
  providerCount = 0;
  providerCapacity = 64;
  providers = new SProvider*[providerCapacity]();
  localProviderCount = 0;
  localProviderCapacity = 8;
  localProviders = new SProvider*[localProviderCapacity]();
  subscriberCount = 0;
  subscriberCapacity = 8;
  subscribers = new SSubscriber*[subscriberCapacity]();
  targetCount = 0;
  targetCapacity = 8;
  targets = new SGroup*[targetCapacity]();
  protocolsReceived = droppedTotal = droppedDaemonMsg = droppedProtMgr = 0;
  delayedProtocol = nullptr;
  containersReceived = queuedMessages = futureQueued = futureCumulative = 0;
  nodeTable = new SNodeTable(128, this);
  delayedJoins = 0;
  initialised_ = true;
  SSuppControl* control = SSuppControl::Instance();
  int n = control ? control->AddGroup(this) : -1;
  ++groupCount;
  if (n != groupCount) {
    NamedLine(*this, TRACE_FYI) << "Suppcontrol says [" << n << "] groups and our counter says ["
                                << groupCount << "]!" << endl;
  }
  return n;
}

SGroup::~SGroup() {
  FunctionTrace trace(TRACE_BLOCK, "SGroup::~SGroup");
  if (!initialised_) return;
  const struct {
    int count;
    const char* text;
  } remaining[] = {
      {localProviderCount, "SGroup destructor called with local providers remaining. "},
      {subscriberCount, "SGroup destructor called with local subscribers remaining. "},
      {delayedJoins, "SGroup destructor called with delayed joins remaining. "},
  };
  for (const auto& r : remaining) {
    if (r.count == 0) continue;
    NamedLine(*this, TRACE_FYI) << r.text << endl;
    WriteData(gTraceStream, TRACE_FYI);
  }
  // No job may run against a destroyed group.
  ClearDelayedProtocol(TRUE);
  delete attributes;
  attributes = nullptr;
  delete stateValue;
  stateValue = nullptr;
  SSuppControl* control = SSuppControl::Instance();
  if (control) control->RemoveGroup(this);
  --groupCount;
  delete nodeTable;
  delete[] localProviders;
  delete[] subscribers;
  delete[] providers;
  delete[] targets;
  delete groupName;
}

// ---- Meta-group upcalls -----------------------------------------------------

void SGroup::IncomingMessage(PBContainer* /*container*/) {
  FunctionTrace trace(TRACE_BLOCK, "SGroup::IncomingMessage");
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG
               << "A message!  It is as though a great weight has lifted from my heart." << endl;
  ++containersReceived;
  EstablishDelayedProtocol(0);
}

void SGroup::SelfInsertedCallback(int goodness, int groupLeader) {
  FunctionTrace trace(TRACE_BLOCK, "SGroup::SelfInsertedCallback");
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "\nSelf-insertion callback, insert type was: "
               << (creationType == kProvider ? "Provider" : "Subscriber") << endl;
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG
               << "\n SelfInsertedCallback: [goodness: " << TrueFalse(goodness)
               << "] [groupLeader: " << TrueFalse(groupLeader) << "]" << endl;
  WriteName(gTraceStream, TRACE_DEBUG);
  ClearFlag(kInsertPending);
  if (goodness) {
    SetFlag(kInserted);
    nodeTable->AddNode(OwnNode());
    if (groupLeader) {
      weAreGL = TRUE;
      glByFailure = FALSE;
      ClearFlag(kNeedsPriming);
    }
    SetFlag(kIdle);
    EstablishDelayedProtocol(0);
    return;
  }
  SetFlag(kNotInserted);
  weAreGL = FALSE;
  if (creationType == kProvider) {
    NamedLine(*this, TRACE_FYI) << "Bad goodness for provider insertion?  MG layer is corrupted!"
                                << endl;
    WriteData(gTraceStream, TRACE_FYI);
  }
  // A subscriber group refuses its waiting subscriptions through its
  // protocol manager.
}

void SGroup::SelfDeletedCallback() {
  FunctionTrace trace(TRACE_BLOCK, "SGroup::SelfDeletedCallback");
  WriteName(gTraceStream, TRACE_DEBUG);
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "\n SelfDeletedCallback." << endl;
  delete this;
}

void SGroup::WeAreGroupLeader() {
  FunctionTrace trace(TRACE_BLOCK, "SGroup::WeAreGroupLeader");
  NamedLine(*this, TRACE_FYI) << "Our worst nightmare - we are become GroupLeader." << endl;
  callbacks_.push_back({kWeAreGroupLeaderMsg, 0xFFFF});
  EstablishDelayedProtocol(0);
}

void SGroup::MetaGroupInsertDone(NodeNum node) {
  FunctionTrace trace(TRACE_BLOCK, "SGroup::MetaGroupInsertDone");
  NamedLine(*this, TRACE_FYI) << "Node number [" << node << "] inserted into meta-group." << endl;
  callbacks_.push_back({kMetaGroupInsertDoneMsg, node});
  EstablishDelayedProtocol(0);
}

void SGroup::MetaGroupDeleteDone(NodeNum node) {
  FunctionTrace trace(TRACE_BLOCK, "SGroup::MetaGroupDeleteDone");
  NamedLine(*this, TRACE_DEBUG3) << " node number [" << node << "] deleted from the meta-group."
                                 << endl;
  callbacks_.push_back({kMetaGroupDeleteMsg, node});
  EstablishDelayedProtocol(0);
}

void SGroup::BroadcastSent() {
  FunctionTrace trace(TRACE_BLOCK, "SGroup::BroadcastSent");
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "\n broadcast sent." << endl;
  WriteName(gTraceStream, TRACE_DEBUG3);
  if (!weAreGL) {
    gTraceStream << TRACE_LOCATION << TRACE_ERROR << "In BroadcastSent() but not GL." << endl;
  }
  if (!Has(kWaitingForBroadcastSent)) {
    NamedLine(*this, TRACE_FYI) << "Received BroadcastSent(), but not waiting for callback!"
                                << endl;
    WriteData(gTraceStream, TRACE_FYI);
  }
  ClearFlag(kWaitingForBroadcastSent);
  nodeTable->UpdateVoteMap();
  EstablishDelayedProtocol(0);
}

// ---- Deferred event handling -----------------------------------------------

int SGroup::ReadQueuedCallbacks() {
  FunctionTrace trace(TRACE_BLOCK, "SGroup::ReadQueuedCallbacks");
  int n = 0;
  while (!callbacks_.empty()) {
    QueuedCallback c = callbacks_.front();
    callbacks_.pop_front();
    ++n;
    switch (c.kind) {
      case kWeAreGroupLeaderMsg: HandleGroupLeadership(); break;
      case kMetaGroupInsertDoneMsg: HandleMetaGroupInsertDone(c.node); break;
      case kMetaGroupDeleteMsg: HandleMetaGroupDelete(c.node); break;
    }
  }
  return n;
}

void SGroup::HandleGroupLeadership() {
  FunctionTrace trace(TRACE_BLOCK, "SGroup::HandleGroupLeadership");
  NamedLine(*this, TRACE_FYI) << "Handling our worst nightmare - we are become GroupLeader."
                              << endl;
  weAreGL = TRUE;
  glByFailure = TRUE;
  if (Has(kNeedsPriming) || providerCount == 0) {
    // This daemon never received the group's information: start afresh.
    delete attributes;
    attributes = nullptr;
    delete stateValue;
    stateValue = new SStateValue();
    ClearFlag(kNeedsPriming);
  }
  SetFlag(kResendingRequests);
  if (Has(kIdle)) {
    EstablishDelayedProtocol(0);
  } else if (Has(kRunningProtocol)) {
    nodeTable->StartVote();
    nodeTable->MergeInserteeNodes();
    EstablishDelayedProtocol(0);
  } else {
    gTraceStream << TRACE_LOCATION << TRACE_ERROR
                 << "I've become GL, but am neither idle nor running a protocol?!?" << endl;
  }
}

void SGroup::HandleMetaGroupInsertDone(NodeNum node) {
  FunctionTrace trace(TRACE_BLOCK, "SGroup::HandleMetaGroupInsertDone");
  NamedLine(*this, TRACE_FYI) << "Handling node number [" << node << "] inserted into meta-group."
                              << endl;
  if (Has(kInsertPending)) {
    ClearFlag(kInsertPending);
    SetFlag(kIdle);
    nodeTable->AddNode(OwnNode());
  }
  nodeTable->AddNode(node);
  EstablishDelayedProtocol(0);
}

void SGroup::HandleMetaGroupDelete(NodeNum node) {
  FunctionTrace trace(TRACE_BLOCK, "SGroup::HandleMetaGroupDelete");
  NamedLine(*this, TRACE_FYI) << "Handling node number [" << node
                              << "] deleted from the meta-group." << endl;
  Boolean voteOwed = FALSE;
  nodeTable->NodeFailed(node, weAreGL, &voteOwed);
}

// ---- Scheduling --------------------------------------------------------------

void SGroup::EstablishDelayedProtocol(int seconds) {
  FunctionTrace trace(TRACE_BLOCK, "SGroup::EstablishDelayedProtocol");
  if (delayedProtocol) {
    gTraceStream << TRACE_LOCATION << TRACE_DEBUG3
                 << "Have a delayed protocol element already.  No need to queue another." << endl;
    return;
  }
  delayedProtocol = new SDelayedProtocol(this, seconds);
}

void SGroup::ClearDelayedProtocol(Boolean cancel) {
  FunctionTrace trace(TRACE_BLOCK, "SGroup::ClearDelayedProtocol");
  if (cancel && delayedProtocol) {
    delete delayedProtocol;
    gTraceStream << TRACE_LOCATION << TRACE_DEBUG3 << "Canceling delayed protocol element." << endl;
  }
  delayedProtocol = nullptr;
}

void SGroup::ExecutePendingProtocols() {
  FunctionTrace trace(TRACE_BLOCK, "SGroup::ExecutePendingProtocols");
  if (Has(kInsertPending)) return;
  ReadQueuedCallbacks();
  if (weAreGL && Has(kWaitingForBroadcastSent)) {
    gTraceStream << TRACE_LOCATION << TRACE_DEBUG3
                 << "Cannot continue, waiting for BroadcastSent callback." << endl;
  }
}

void SGroup::StartingProtocol() {
  FunctionTrace trace(TRACE_BLOCK, "SGroup::StartingProtocol");
  SetFlag(kRunningProtocol);
  ClearFlag(kIdle);
  ClearDelayedProtocol(TRUE);
}

void SGroup::EndedProtocol() {
  FunctionTrace trace(TRACE_BLOCK, "SGroup::EndedProtocol");
  ClearFlag(kRunningProtocol);
  SetFlag(kIdle);
  nodeTable->MergeInserteeNodes();
}

// ---- Tokens, priming, state -----------------------------------------------------

Boolean SGroup::TokenIsCurrent(const SProtocolToken& token) {
  FunctionTrace trace(TRACE_BLOCK, "SGroup::TokenIsCurrent");
  return protocolToken == token ? TRUE : FALSE;
}

Boolean SGroup::TokenMatches(const SProtocolToken& token) {
  FunctionTrace trace(TRACE_BLOCK, "SGroup::TokenMatches");
  return protocolToken == token ? TRUE : FALSE;
}

void SGroup::SetProtocolToken(const SProtocolToken& token) {
  FunctionTrace trace(TRACE_BLOCK, "SGroup::SetProtocolToken");
  protocolToken = token;
}

int SGroup::AddPrimingRequest() {
  FunctionTrace trace(TRACE_BLOCK, "SGroup::AddPrimingRequest");
  return ++primingRequests;
}

int SGroup::TakePrimingRequests() {
  FunctionTrace trace(TRACE_BLOCK, "SGroup::TakePrimingRequests");
  int n = primingRequests;
  primingRequests = 0;
  return n;
}

int SGroup::DelayedJoinDone() {
  FunctionTrace trace(TRACE_BLOCK, "SGroup::DelayedJoinDone");
  return --delayedJoins;
}

Boolean SGroup::IsInsertPending() { return Has(kInsertPending); }
Boolean SGroup::IsInserted() { return Has(kInserted); }
Boolean SGroup::IsPrimed() {
  if (Has(kNotInserted)) return FALSE;
  return Has(kNeedsPriming) ? FALSE : TRUE;
}
Boolean SGroup::WeAreGL() { return weAreGL; }

Boolean SGroup::GroupInvalidForSubscriptions() const {
  if (Has(kNotInserted)) return TRUE;
  if (Has(kInsertPending) || Has(kNeedsPriming) || providerCount > 0) return FALSE;
  return TRUE;
}

NodeNum SGroup::OwnNode() const { return gMyNodeId.nodeNumber; }

// ---- Insertion ------------------------------------------------------------

Boolean SGroup::SourceGroupReady() {
  FunctionTrace trace(TRACE_BLOCK, "SGroup::SourceGroupReady");
  return (!sourceRequired || sourceEstablished) ? TRUE : FALSE;
}

void SGroup::EstablishMetaGroup() {
  FunctionTrace trace(TRACE_BLOCK, "SGroup::EstablishMetaGroup");
  char* name = NameText();
  if (!groupName->LengthIsValid()) {
    state = kNotInserted;
    EstablishDelayedProtocol(0);
  } else if (SourceGroupReady()) {
    ClearFlag(kNotInserted);
    SetFlag(kInsertPending | kNeedsPriming);
    gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "\nReady to call MGInsertSelf for group name ["
                 << name << "] and insertion type [" << creationType << "]" << endl;
    metaGroup = MGInsertSelf(name, static_cast<ELookup>(creationType), this);
    if (!metaGroup) {
      gTraceStream << TRACE_LOCATION << TRACE_ERROR
                   << "Called MGInsertSelf, but got NULL metagroup back!\n"
                   << endl;
      WriteData(gTraceStream, TRACE_FYI);
    }
  } else {
    SetFlag(kNotInserted);
    EstablishDelayedProtocol(0);
  }
  delete[] name;
}

// ---- Names and prints ---------------------------------------------------------

SGroupName* SGroup::GroupName() { return groupName; }

Boolean SGroup::NameIs(const SGroupName& name) {
  FunctionTrace trace(TRACE_BLOCK, "SGroup::NameIs");
  return (groupName && *groupName == name) ? TRUE : FALSE;
}

char* SGroup::NameText() {
  FunctionTrace trace(TRACE_BLOCK, "SGroup::NameText");
  if (!groupName) {
    char* empty = new char[1];
    empty[0] = '\0';
    return empty;
  }
  return groupName->NewTextCopy();
}

void SGroup::WriteName(TraceStream& ts) {
  char* name = NameText();
  ts << "Group name[" << name << "]" << endl;
  delete[] name;
}

void SGroup::WriteName(TraceStream& ts, TraceLevel level) {
  TraceLevelScope scope(ts);
  ts << TRACE_LOCATION << level;
  WriteName(ts);
}

void SGroup::WriteState(TraceStream& ts) {
  ts << "group state[";
  if (state == kNoStateSet) {
    ts << "No state set.";
  } else {
    static const struct {
      uint32_t flag;
      const char* text;
    } kTexts[] = {
        {kInsertPending, "Insert Pending |"},
        {kInserted, "Inserted |"},
        {kNeedsPriming, "Needs Priming |"},
        {kIdle, "Idle |"},
        {kRunningProtocol, "Running Protocol |"},
        {kWaitingForBroadcastSent, "Waiting for BroadcastSent |"},
        {kDeletePending, "Delete Pending |"},
        {kNotInserted, "Not Inserted |"},
        {kResendingRequests, "Resending Requests |"},
    };
    for (const auto& t : kTexts) {
      if (state & t.flag) ts << t.text;
    }
  }
  ts << "]" << endl;
}

void SGroup::WriteState(TraceStream& ts, TraceLevel level) {
  TraceLevelScope scope(ts);
  ts << TRACE_LOCATION << level;
  WriteState(ts);
}

void SGroup::WriteData(TraceStream& ts) {
  ts << "Information for SGroup: ";
  WriteName(ts);
  if (weAreGL) {
    ts << "I am Group Leader " << (glByFailure ? "[due to failure]!  " : "[to leadership born]!  ");
  } else {
    ts << "I am *not* Group Leader!  ";
  }
  ts << (creationType == kSubscriber ? "Created by subscription request."
                                     : "Created by join request.")
     << endl;
  WriteState(ts);
  ts << protocolToken << endl;
  ts << " counts: (prov/localprov/subs) [" << providerCount << "/" << localProviderCount << "/"
     << subscriberCount << "]" << endl;
  ts << " delayed join count [" << delayedJoins << "]" << endl;
  ts << " protocol counts:  received [" << protocolsReceived << "]" << endl;
  ts << "  dropped(total/DaemonMsg/ProtMgr) [" << droppedTotal << "/" << droppedDaemonMsg << "/"
     << droppedProtMgr << "]" << endl;
  ts << " message counts:  current queued [" << queuedMessages << "] future queued/cumulative ["
     << futureQueued << "/" << futureCumulative << "]" << endl;
  if (attributes) {
    attributes->WriteData(ts);
    ts << endl;
  } else {
    ts << "No established attributes." << endl;
  }
  if (stateValue) {
    stateValue->WriteData(ts);
    ts << endl;
  }
}

void SGroup::WriteData(TraceStream& ts, TraceLevel level) {
  TraceLevelScope scope(ts);
  ts << TRACE_LOCATION << level;
  WriteData(ts);
}

TraceStream& operator<<(TraceStream& ts, SGroup& group) {
  group.WriteData(ts);
  return ts;
}
