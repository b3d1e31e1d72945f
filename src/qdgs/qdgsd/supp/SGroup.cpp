// The process group: fields, state, insertion, meta-group events and the
// scheduling of its protocols.
#include "SGroup.h"

#include "MGMessages.h"
#include "MGProtocols.h"
#include "PBSend.h"
#include "SGroupAttributes.h"
#include "SGroupName.h"
#include "SNodeMap.h"
#include "SNodeTable.h"
#include "SStateValue.h"
#include "SSuppControl.h"
#include "SVProtocol.h"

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

// ---- SDelayedVote -------------------------------------------------------------

SDelayedVote::SDelayedVote(SVSuppMember* member, SVote* vote, Boolean flag, NodeNum node,
                           int seconds, SVProtocol* protocol)
    : DelayedJob("SDelayedVote", static_cast<uint32_t>(seconds), 0, false),
      member_(member),
      vote_(vote),
      protocol_(protocol),
      seconds_(seconds),
      flag_(flag),
      node_(node) {
  FunctionTrace trace(TRACE_BLOCK, "SDelayedVote::SDelayedVote");
}

SDelayedVote::~SDelayedVote() { FunctionTrace trace(TRACE_BLOCK, "SDelayedVote::~SDelayedVote"); }

void SDelayedVote::main() {
  FunctionTrace trace(TRACE_BLOCK, "SDelayedVote::main");
  if (protocol_) protocol_->TallyUpVotes(node_);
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
  if (creationType != kProvider) RejectUnsentSubscriptions();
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
      default: break;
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
    DiscardOldAttributes(TRUE);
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
  int informed = nodeTable->NodeFailed(node, weAreGL, &voteOwed);
  int cancelled = CancelNodeJoins(node, &voteOwed);
  SVProtocol* executing = ExecutingProtocol();
  if (!weAreGL && Has(kRunningProtocol) && (informed > 0 || cancelled != 0) && executing) {
    executing->SetProvidersLost();
  }
  if (voteOwed && executing) new SDelayedVote(nullptr, nullptr, FALSE, node, 0, executing);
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
  if (Has(kInsertPending)) return;  // the insertion's answer schedules a run
  if (!weAreGL) {
    ReadQueuedMessages(FALSE);
    if (Has(kIdle | kNotInserted | kNeedsPriming)) SendUnsentToGL();
    return;
  }
  // Incoming messages, unsent protocols, failure readiness, the last
  // broadcast, priming, then the next protocol; a running one advances.
  do {
    ReadQueuedMessages(FALSE);
    SendUnsentToGL();
    if (HaveUnreadyFailures()) {
      gTraceStream << TRACE_LOCATION << TRACE_DEBUG
                   << "Have unready failures.  Tell source group to hurry up." << endl;
      return;
    }
    if (Has(kWaitingForBroadcastSent)) {
      gTraceStream << TRACE_LOCATION << TRACE_DEBUG3
                   << "Cannot continue, waiting for BroadcastSent callback." << endl;
      return;
    }
    if (Has(kIdle) && PrimeThoseWhoNeedIt()) return;
    if (Has(kIdle)) {
      SVProtocol* next = GetNextProtocol();
      if (next) {
        ExecuteThisProtocol(next);
      } else if (ReadQueuedMessages(FALSE) + SendUnsentToGL() == 0) {
        return;
      }
    } else {
      ExecuteCurrent();
      if (Has(kIdle) && futureQueued > 0) {
        int n = ReadQueuedMessages(TRUE);
        gTraceStream << TRACE_LOCATION << TRACE_FYI << "Read [" << n
                     << "] queued future daemon messages." << endl;
      }
    }
  } while (Has(kIdle));
}

int SGroup::ReadQueuedMessages(Boolean future) { return future ? 0 : ReadQueuedCallbacks(); }

Boolean SGroup::PrimeThoseWhoNeedIt() {
  FunctionTrace trace(TRACE_BLOCK, "SGroup::PrimeThoseWhoNeedIt");
  if (primingRequests == 0) return FALSE;
  if (JoinIsReady()) {
    // The join's broadcast carries the group's information.
    NamedLine(*this, TRACE_FYI) << "Handling [" << primingRequests
                                << "] priming requests via join protocol." << endl;
    return FALSE;
  }
  NamedLine(*this, TRACE_FYI) << "Handling [" << primingRequests
                              << "] priming requests via priming broadcast." << endl;
  BroadcastGroupInfo(primingRequests);
  TakePrimingRequests();
  return TRUE;
}

Boolean SGroup::UseInserteeMap() {
  FunctionTrace trace(TRACE_BLOCK, "SGroup::UseInserteeMap");
  SVProtocol* executing = ExecutingProtocol();
  return (!weAreGL && Has(kRunningProtocol) && IsPrimed() && executing &&
          executing->GetNumberPhases() != 1)
             ? TRUE
             : FALSE;
}

Boolean SGroup::AcceptFutureRequests(const SProtocolToken* token) {
  FunctionTrace trace(TRACE_BLOCK, "SGroup::AcceptFutureRequests");
  SVProtocol* executing = ExecutingProtocol();
  if (!Has(kRunningProtocol) || !executing || !executing->IsDecided() || !token) return FALSE;
  const SProtocolToken* own = executing->GetProtocolToken();
  return (own && *own == *token) ? TRUE : FALSE;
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

// ---- Protocol intake -----------------------------------------------------------

void SGroup::SubmitProtocolProposal(SVProtocol* protocol) {
  FunctionTrace trace(TRACE_BLOCK, "SGroup::SubmitProtocolProposal");
  if (Has(kNotInserted | kInsertPending | kDeletePending)) {
    NamedLine(*this, TRACE_FYI) << "Group cannot handle protocols, not connected to meta group!"
                                << endl;
    WriteData(gTraceStream, TRACE_FYI);
    protocol->SetError(kProviderHasPending);
  }
  SaveUnsentProtocol(protocol);
  EstablishDelayedProtocol(0);
}

// ---- Sends --------------------------------------------------------------------

void SGroup::SendToGL(SDaemonMessage* message, Boolean sticky) {
  FunctionTrace trace(TRACE_BLOCK, "SGroup::SendToGL");
  message->MessageToGL(TRUE);
  PBContainer* container = message->GetContainer();
  MGPBMsgType(container) = kPB_SUPP_MSG;
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG
               << (sticky ? "Sending sticky message to the GL."
                          : "Sending non-sticky message to the GL.")
               << endl;
  message->WriteData(gTraceStream, TRACE_DEBUG3);
  if (sticky) {
    int rc = pbs_sticky_submit(metaGroup, container, 0);
    if (rc != 0) {
      gTraceStream << TRACE_LOCATION << TRACE_ERROR << "Bad RC from pbs_sticky_submit() [" << rc
                   << "] sending supp msg to GL" << endl;
    }
    return;
  }
  int rc = pbs_submit(metaGroup, container);
  if (rc != 0) {
    gTraceStream << TRACE_LOCATION << TRACE_ERROR << "Bad RC from pbs_submit() [" << rc
                 << "] sending supp msg to GL" << endl;
  }
}

int SGroup::CancelStickyContainer(PBContainer* container) {
  FunctionTrace trace(TRACE_BLOCK, "SGroup::CancelStickyContainer");
  NamedLine(*this, TRACE_FYI) << "Canceling sticky_submit container at ["
                              << static_cast<const void*>(container) << "]" << endl;
  int rc = pbs_cancel_sticky_submit(metaGroup, container);
  if (rc != 0) {
    NamedLine(*this, TRACE_FYI) << "Bad RC from pbs_cancel_sticky_submit() [" << rc << "]" << endl;
    WriteData(gTraceStream, TRACE_FYI);
  }
  return rc;
}

void SGroup::SendMessage(SDaemonMessage* message, NodeNum node) {
  FunctionTrace trace(TRACE_BLOCK, "SGroup::SendMessage");
  message->MessageToGL(FALSE);
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "Sending a message from GL[" << OwnNode()
               << "] to node[" << node << "]" << endl;
  message->WriteData(gTraceStream, TRACE_DEBUG3);
  PBContainer* container = message->GetContainer();
  MGPBMsgType(container) = kPB_SUPP_MSG;
  int rc = pbs_send(metaGroup, node, container);
  if (rc != 0) {
    gTraceStream << TRACE_LOCATION << TRACE_ERROR << "Bad RC from pbs_send() [" << rc
                 << "] sending supp msg to node [" << node << "]" << endl;
  }
}

void SGroup::SendBroadcast(SDaemonMessage* message, Boolean ackType) {
  FunctionTrace trace(TRACE_BLOCK, "SGroup::SendBroadcast");
  message->MessageToGL(FALSE);
  int type = ackType ? 2 : 3;
  message->MessageBcastType(type);
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "Broadcasting to the group!" << endl;
  message->WriteData(gTraceStream, TRACE_DEBUG3);
  SetFlag(kWaitingForBroadcastSent);
  MGBcast(metaGroup, message->GetContainer(), type, kPB_SUPP_BCAST);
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
  if (!groupName->LengthIsValid() || IsReservedName()) {
    // Never inserted: the queued protocols run and are refused.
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
      // No answer will come: leave the group Not Inserted so that its
      // queued protocols are refused instead of waiting for ever.
      ClearFlag(kInsertPending | kNeedsPriming);
      SetFlag(kNotInserted);
      EstablishDelayedProtocol(0);
    }
  } else {
    SetFlag(kNotInserted);
    EstablishDelayedProtocol(0);
  }
  delete[] name;
}

// ---- Attributes ----------------------------------------------------------

void SGroup::TraceLatch(const char* text) {
  if (!gTraceStream.WouldWrite(TRACE_DEBUG3)) return;
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG3 << text;
  attributes->WriteData(gTraceStream);
  gTraceStream << endl;
}

Boolean SGroup::CompareAttributes(SGroupAttributes& attrs) {
  FunctionTrace trace(TRACE_BLOCK, "SGroup::CompareAttributes(SGroupAttributes&)");
  if (attributes) return *attributes == attrs;
  attributes = new SGroupAttributes(attrs);
  TraceLatch("Latching attributes in CompareAttributes(*_sGA).\n");
  return TRUE;
}

Boolean SGroup::CompareAttributes(void* packed, unsigned short level) {
  FunctionTrace trace(TRACE_BLOCK, "SGroup::CompareAttributes(void*, ushort)");
  if (attributes) {
    SGroupAttributes other(packed, static_cast<int16_t>(level));
    return *attributes == other;
  }
  attributes = new SGroupAttributes(packed, static_cast<int16_t>(level));
  TraceLatch("Latching attributes in CompareAttributes(*_gAddr, level).\n");
  return TRUE;
}

Boolean SGroup::AssignAttributesIfNeeded(void* packed, unsigned short level) {
  FunctionTrace trace(TRACE_BLOCK, "SGroup::AssignAttributesIfNeeded");
  if (attributes && providerCount > 0) return FALSE;
  delete attributes;
  attributes = new SGroupAttributes(packed, static_cast<int16_t>(level));
  TraceLatch("Latching attributes in AssignAttributesIfNeeded(*_gAddr, level).\n");
  return TRUE;
}

void SGroup::DiscardOldAttributes(Boolean useRunningJoin) {
  FunctionTrace trace(TRACE_BLOCK, "SGroup::DiscardOldAttributes");
  if (useRunningJoin && JoinIsExecuting()) {
    NamedLine(*this, TRACE_FYI)
        << "Called to discard attributes, have running join, keep attributes." << endl;
    return;
  }
  int pending = PendingJoins(weAreGL);
  if (!weAreGL && pending >= 1) {
    NamedLine(*this, TRACE_FYI) << "Not GL, but have [" << pending
                                << "] pending joins, keep attributes for now." << endl;
    return;
  }
  NamedLine(*this, TRACE_FYI) << (weAreGL ? "GL, discard current attributes."
                                          : "Not GL, discard current attributes.")
                              << endl;
  if (sourceRequired) {
    sourceRequired = FALSE;
    sourceEstablished = FALSE;
    sourceGroup = nullptr;
  }
  delete attributes;
  attributes = nullptr;
}

Boolean SGroup::GetSourceGroupName(SGroupName& name) {
  FunctionTrace trace(TRACE_BLOCK, "SGroup::GetSourceGroupName");
  return attributes ? attributes->GetSourceGroupName(name) : FALSE;
}

Boolean SGroup::BatchLeaves() {
  return (attributes && (attributes->batchControl & 2) != 0) ? TRUE : FALSE;
}

Boolean SGroup::BatchJoins() {
  return (attributes && (attributes->batchControl & 1) != 0) ? TRUE : FALSE;
}

Boolean SGroup::IsReservedName() const {
  return (groupName && (*groupName == kNameServerGroupName || *groupName == kGrovelGroupName))
             ? TRUE
             : FALSE;
}

Boolean SGroup::AcceptsMember(SVSuppMember* /*member*/) {
  FunctionTrace trace(TRACE_BLOCK, "SGroup::AcceptsMember");
  return IsReservedName() ? FALSE : TRUE;
}

// ---- State value, nodes ------------------------------------------------------

int SGroup::StateValueLength() const {
  return stateValue ? static_cast<int>(stateValue->Length()) : 0;
}

char* SGroup::FillCurrStateInfo(int width, void* addr) {
  FunctionTrace trace(TRACE_BLOCK, "SGroup::FillCurrStateInfo");
  if (!stateValue) return MGGroupUser::FillCurrStateInfo(width, addr);
  return stateValue->Pack(width, addr);
}

uint16_t SGroup::NumberOfNodeEntries() {
  return static_cast<uint16_t>(nodeTable ? nodeTable->NumberValidNodes() : 0);
}

int SGroup::NumberOfNodes() {
  return (nodeTable && nodeTable->NodeMap()) ? nodeTable->NodeMap()->NumberNodes() : 0;
}

int SGroup::NumberOfNodesToVote() {
  return (nodeTable && nodeTable->VoteMap()) ? nodeTable->VoteMap()->NumberNodes() : 0;
}

void SGroup::WriteVotedNodes(TraceStream& ts) {
  if (nodeTable) nodeTable->WriteVotedNodes(ts);
}

void SGroup::WriteUnvotedNodes(TraceStream& ts) {
  if (nodeTable) nodeTable->WriteUnvotedNodes(ts);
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

void SGroup::WriteVotingInfo(int level, TraceStream& ts) {
  SVProtocol* executing = ExecutingProtocol();
  if (!executing) {
    ts << "No protocol is currently executing in the group." << endl;
    return;
  }
  if (executing->GetNumberPhases() == 1) {
    ts << "Running protocol is a one-phase protocol, thus no voting info." << endl;
    return;
  }
  ts << (weAreGL ? "GL" : "Not GL") << " in phase [" << executing->GetThisPhase()
     << "] of an n-phase protocol of";
  executing->WriteType(ts);
  ts << "." << endl;
  executing->WriteLocalVotingData(level, ts);
  if (weAreGL) executing->WriteGlobalVotingData(level, ts);
}

void SGroup::WriteVotingInfo(int level, TraceStream& ts, TraceLevel traceLevel) {
  TraceLevelScope scope(ts);
  ts << TRACE_LOCATION << traceLevel;
  WriteVotingInfo(level, ts);
}

TraceStream& operator<<(TraceStream& ts, SGroup& group) {
  group.WriteData(ts);
  return ts;
}
