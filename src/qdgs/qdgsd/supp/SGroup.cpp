// The process group: fields, state, insertion, meta-group events and the
// scheduling of its protocols.
#include "SGroup.h"

#include <string>

#include "MGMessages.h"
#include "MGProtocols.h"
#include "PBSend.h"
#include "SAnnouncementProtocol.h"
#include "SFailureProtocol.h"
#include "SGroupAttributes.h"
#include "SGroupName.h"
#include "SJoinProtocol.h"
#include "SNodeMap.h"
#include "SNodeTable.h"
#include "SProtocolMgr.h"
#include "SProvider.h"
#include "SProviderId.h"
#include "SReflectionProtocol.h"
#include "SStateValue.h"
#include "SSubscribeProtocol.h"
#include "SSuppControl.h"
#include "SSuppNotice.h"
#include "SVProtocol.h"

namespace {

const char* TrueFalse(int b) { return b ? "True" : "False"; }

// An identity in a member list: the print of SProviderId without its word.
void WriteIdInList(TraceStream& ts, const SProviderId& id) {
  ts << "[" << id.instance << "/" << id.node << "/(" << id.serial << "/"
     << static_cast<int>(id.clientLevel) << "/" << static_cast<int>(id.suppLevel) << ")]";
}

// A line written at level, preceded by the group's name line.
TraceStream& NamedLine(SGroup& group, TraceLevel level) {
  // The group's name goes out first as its own line at the same level, so that the text the caller
  // appends to the returned stream can be matched to a group. The caller ends the line with endl.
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

// The group's pointer to this job is cleared before the run, and with FALSE, so the job isn't
// deleted while its own main is executing. The order matters twice: EstablishDelayedProtocol
// refuses to queue a job while the pointer is set, so events raised during the run could not
// schedule another one, and StartingProtocol calls ClearDelayedProtocol(TRUE), which would delete
// this running job if the pointer were still there.
void SDelayedProtocol::main() {
  FunctionTrace trace(TRACE_BLOCK, "SDelayedProtocol::main");
  group_->ClearDelayedProtocol(FALSE);
  group_->ExecutePendingProtocols();
}

// ---- SDelayedJoinProtocol ----------------------------------------------------

SDelayedJoinProtocol::SDelayedJoinProtocol(SGroup* group, SJoinProtocol* join, int seconds)
    : DelayedJob("SDelayedJoinProtocol", static_cast<uint32_t>(seconds), 0, false),
      group_(group),
      join_(join) {
  // The job enters itself in the group's list of waiting joins, which is how the group's
  // destructor finds the jobs that must not outlive it.
  FunctionTrace trace(TRACE_BLOCK, "SDelayedJoinProtocol::SDelayedJoinProtocol");
  if (group_) group_->delayedJoinJobs_.push_back(this);
}

// Takes the job off the group's list but leaves the join alone: main hands the join to
// JoinTheGroup, and the group's destructor deletes it itself. That destructor loops until the list
// is empty, so it depends on this erase to finish.
SDelayedJoinProtocol::~SDelayedJoinProtocol() {
  FunctionTrace trace(TRACE_BLOCK, "SDelayedJoinProtocol::~SDelayedJoinProtocol");
  if (!group_) return;
  auto& jobs = group_->delayedJoinJobs_;
  for (auto it = jobs.begin(); it != jobs.end(); ++it) {
    if (*it == this) {
      jobs.erase(it);
      break;
    }
  }
}

// The join is taken out of the job before it is handed on, so that the job no longer refers to a
// protocol that the group now disposes of. The count of delayed joins goes down first, because
// from here on the join belongs to the group's ordinary intake through JoinTheGroup.
void SDelayedJoinProtocol::main() {
  FunctionTrace trace(TRACE_BLOCK, "SDelayedJoinProtocol::main");
  if (!group_) return;
  SJoinProtocol* join = join_;
  join_ = nullptr;
  group_->DelayedJoinDone();
  group_->JoinTheGroup(join);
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

// The vote belongs to the job until main passes it on. main sets vote_ to null when it takes the
// vote, so a job that has run deletes nothing here, while a cancelled one frees its vote.
SDelayedVote::~SDelayedVote() {
  FunctionTrace trace(TRACE_BLOCK, "SDelayedVote::~SDelayedVote");
  delete vote_;
}

// Works in two modes. With a member and a vote it registers the vote with that member; without
// them it only asks the protocol to count the votes again for node_, which is how
// HandleMetaGroupDelete uses it, passing null for both.
void SDelayedVote::main() {
  FunctionTrace trace(TRACE_BLOCK, "SDelayedVote::main");
  if (member_ && vote_) {
    SVote* vote = vote_;
    vote_ = nullptr;
    auto* provider = dynamic_cast<SProvider*>(member_);
    // For a member that isn't a provider the vote is still this job's after the call and is
    // deleted here. On the provider path below, the vote is handed over and not deleted by the
    // job.
    if (!provider) {
      member_->RegisterDelayedVote(vote);
      delete vote;
      return;
    }
    // The provider is told first that this job has run, before the vote is registered, so that it
    // doesn't go on treating the job as outstanding while the vote is being handled.
    provider->DelayedVoteRan(this);
    if (flag_)
      provider->RegisterRemoteVote(vote, node_);
    else
      provider->RegisterDelayedVote(vote);
    return;
  }
  // The recount runs from a job and not from the failure handling that found the vote owed, so the
  // tally starts after that handling has unwound.
  if (protocol_) protocol_->TallyUpVotes(node_);
}

// ---- Construction ----------------------------------------------------------

SGroup::SGroup() = default;

// Builds a group from copies of the attributes and the name, so the caller keeps its own objects.
// Unlike the other two constructors it makes no protocol manager and doesn't insert the group into
// a meta-group, so the calls forwarded to the manager fall back to their null, 0 or FALSE answers
// unless a manager is set elsewhere.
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

// Creates the group for a first local join. The order is fixed by what each step needs: InitGroup
// builds the tables, the manager must exist before the provider is added and the join is queued,
// and the join must be queued before EstablishMetaGroup, because the run that follows the
// insertion, or its refusal, looks for it in the manager's unsent protocols.
SGroup::SGroup(SJoinProtocol* join, SProvider* provider, SGroupAttributes& attrs) {
  FunctionTrace trace(TRACE_BLOCK, "SGroup::SGroup(SJoinProtocol*, SProvider*, SGroupAttributes&)");
  weAreGL = FALSE;
  creationType = kProvider;
  attributes = new SGroupAttributes(attrs);
  groupName = attributes->CopyGroupName();
  if (!groupName) groupName = new SGroupName();
  InitGroup();
  protocolMgr = CreateProtocolMgr();
  if (provider) provider->AddToGroup(this);
  if (join) {
    // The join takes the group's present token, so that it starts from the same protocol position
    // as the group it creates.
    join->SetProtocolToken(protocolToken);
    SaveUnsentProtocol(join);
  }
  EstablishMetaGroup();
}

// Creates the group for a subscription. The name is taken over, not copied as in the other
// constructors, so it must come from new and the caller must not delete it; the destructor does.
// The attributes start out null and are latched later, for example by the first CompareAttributes.
// As with a join, the subscription is queued before the insertion is started.
SGroup::SGroup(SVProtocol* subscribe, SVSuppMember* subscriber, SGroupName* name) {
  FunctionTrace trace(TRACE_BLOCK,
                      "SGroup::SGroup(SSubscribeProtocol*, SSubscriber*, SGroupName*)");
  weAreGL = FALSE;
  creationType = kSubscriber;
  attributes = nullptr;
  groupName = name ? name : new SGroupName();
  InitGroup();
  protocolMgr = CreateProtocolMgr();
  if (subscriber) subscriber->AddToGroup(this);
  if (subscribe) SaveUnsentProtocol(subscribe);
  EstablishMetaGroup();
}

SProtocolMgr* SGroup::CreateProtocolMgr() {
  FunctionTrace trace(TRACE_BLOCK, "SGroup::CreateProtocolMgr");
  return new SProtocolMgr(this, SJoinProtocol::kSlotIncrement);
}

// Sets up the fields and tables common to the three constructors; attributes and groupName must be
// set beforehand, since SetupSourceGroup reads both. The special provider has to exist before that
// call as well, because a subscription to the source group is made in its name. The result is the
// number of groups according to SSuppControl, or -1 without one, and a difference from this
// class's own counter is traced and otherwise ignored.
int SGroup::InitGroup() {
  FunctionTrace trace(TRACE_BLOCK, "SGroup::InitGroup");
  state = kNoStateSet;
  glByFailure = FALSE;
  primingRequests = 0;
  stateValue = new SStateValue();
  specialProvider = new SProvider(this);
  providerCount = 0;
  providerCapacity = 64;
  // The trailing parentheses fill the new table with null pointers. The tables rely on that: a
  // null entry is what marks a slot as free or to be skipped.
  providers = new SProvider*[providerCapacity]();
  localProviderCount = 0;
  localProviderCapacity = 8;
  localProviders = new SProvider*[localProviderCapacity]();
  subscriberCount = 0;
  subscriberCapacity = 8;
  subscribers = new SVSuppMember*[subscriberCapacity]();
  SetupSourceGroup();
  targetCount = 0;
  targetCapacity = 8;
  targets = new SGroup*[targetCapacity]();
  protocolsReceived = droppedTotal = droppedDaemonMsg = droppedProtMgr = 0;
  delayedProtocol = nullptr;
  containersReceived = queuedMessages = futureQueued = futureCumulative = 0;
  nodeTable = new SNodeTable(128, this);
  delayedJoins = 0;
  // From here the destructor has real tables and a registration to undo. Without this mark, as
  // after the default constructor, it returns at once.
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

// The teardown goes from the outside in: jobs and queued messages that could call back, then the
// links to other groups, then the owned helpers, and last the members, the tables and the name.
// The name has to stay until the end, because the traces on the way and RemoveTargetGroup on the
// source group still ask for it.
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
  // No job may run against a destroyed group: the pending run goes, and
  // each waiting join with its job.
  ClearDelayedProtocol(TRUE);
  // The front job is read again on each pass because deleting it changes the list. The join is
  // fetched before the job is deleted, as the job's destructor doesn't free it and the pointer
  // would otherwise be lost.
  while (!delayedJoinJobs_.empty()) {
    SDelayedJoinProtocol* job = delayedJoinJobs_.front();
    SJoinProtocol* join = job->Join();
    delete job;  // takes itself off the list
    delete join;
  }
  // Messages still queued are never read.
  for (SDaemonMessage* head : {messageQueueHead, futureQueueHead}) {
    while (head) {
      // The link to the next message is read before the current one is deleted, since it is stored
      // in the message itself.
      SDaemonMessage* following = head->Next();
      delete head;
      head = following;
    }
  }
  messageQueueHead = messageQueueTail = futureQueueHead = futureQueueTail = nullptr;
  // The links of state reflection go both ways: neither side may keep a
  // pointer to this group.
  if (sourceGroup) sourceGroup->RemoveTargetGroup(this);
  sourceGroup = nullptr;
  if (targetCount >= 1) {
    NamedLine(*this, TRACE_FYI) << "Group destructor called with target groups remaining. " << endl;
    WriteData(gTraceStream, TRACE_FYI);
    gTraceStream << TRACE_LOCATION << TRACE_FYI << "\nTarget groups: " << endl;
    // The walk covers the capacity, since removals leave holes, and stops once the count reaches
    // 0. With targets in slots 0 and 5 and a count of 2, it clears slot 0, skips 1 to 4, clears
    // slot 5 and ends. RemoveSourceGroup clears just the target's side and doesn't call
    // RemoveTargetGroup back, so the table and count are changed by this loop alone.
    for (int i = 0; i < targetCapacity && targetCount >= 1; ++i) {
      SGroup* target = targets[i];
      if (!target) continue;
      target->WriteName(gTraceStream, TRACE_FYI);
      target->RemoveSourceGroup();
      targets[i] = nullptr;
      --targetCount;
    }
    if (targetCount != 0) {
      gTraceStream << TRACE_LOCATION << TRACE_ERROR << "Miscounted target groups: " << targetCount
                   << endl;
    }
  }
  // The manager is deleted while the group's attributes, node table and members still exist, and
  // the pointer is then cleared so that later calls on the group take the paths for a group
  // without a manager.
  delete protocolMgr;
  protocolMgr = nullptr;
  delete attributes;
  attributes = nullptr;
  delete stateValue;
  stateValue = nullptr;
  // The node table's print reads its members: it goes while they live.
  delete nodeTable;
  nodeTable = nullptr;
  delete specialProvider;
  specialProvider = nullptr;
  SSuppControl* control = SSuppControl::Instance();
  if (control) control->RemoveGroup(this);
  --groupCount;
  if (localProviderCount >= 1) {
    gTraceStream << TRACE_LOCATION << TRACE_ERROR
                 << "Local providers present in group being destructed! " << endl;
  }
  if (subscriberCount >= 1) {
    gTraceStream << TRACE_LOCATION << TRACE_ERROR
                 << "Local subscribers present in group being destructed! " << endl;
    // Subscribers found here are deleted with the group; null entries are harmless to delete. The
    // count isn't brought down, as the table itself goes a few steps later.
    for (int i = 0; i < subscriberCapacity; ++i) delete subscribers[i];
  }
  if (providerCount >= 1) {
    gTraceStream << TRACE_LOCATION << TRACE_DEBUG
                 << "\nNumber of remote providers in group being destructed: " << providerCount
                 << endl;
  }
  // Every local provider is in the provider table too: delete each once,
  // through the provider table, then those only the local table still holds.
  for (int i = 0; i < providerCapacity; ++i) {
    SProvider* p = providers[i];
    if (!p) continue;
    for (int j = 0; j < localProviderCapacity; ++j) {
      if (localProviders[j] == p) localProviders[j] = nullptr;
    }
    // A provider that is local too was cleared from the local table just before, so the loop over
    // the local table that follows can't delete it a second time.
    delete p;
  }
  for (int j = 0; j < localProviderCapacity; ++j) delete localProviders[j];
  delete refusedStateValue;
  delete[] localProviders;
  delete[] subscribers;
  delete[] providers;
  delete[] targets;
  delete groupName;
}

// ---- Meta-group upcalls -----------------------------------------------------

void SGroup::IncomingMessage(PBContainer* container) {
  FunctionTrace trace(TRACE_BLOCK, "SGroup::IncomingMessage");
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG
               << "A message!  It is as though a great weight has lifted from my heart." << endl;
  // Nothing is handled inside the upcall. The message is put in the queue and a run is scheduled,
  // so the work is done by ExecutePendingProtocols from a job, outside the meta-group's call. The
  // executing protocol at the moment of arrival is given to the message, not the one at the moment
  // it is read.
  ++containersReceived;
  new SDaemonMessage(this, container, ExecutingProtocol());  // queues itself
  EstablishDelayedProtocol(0);
}

// Answers the MGInsertSelf made in EstablishMetaGroup. On success the group becomes idle and a run
// is scheduled for the protocols that were queued in the meantime. Only a group that starts as
// leader loses kNeedsPriming here; a later member keeps the flag that EstablishMetaGroup set,
// since it still lacks the group's information. On failure the group is marked as not inserted.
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
    // The daemon's own node is entered explicitly, before the run scheduled below can start a
    // protocol that relies on the node table.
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
  // A subscription can't bring a group into being, so when the insertion fails the waiting
  // subscriptions are refused here. A provider's insertion isn't expected to fail this way and is
  // only traced.
  if (creationType != kProvider) RejectUnsentSubscriptions();
}

void SGroup::SelfDeletedCallback() {
  FunctionTrace trace(TRACE_BLOCK, "SGroup::SelfDeletedCallback");
  WriteName(gTraceStream, TRACE_DEBUG);
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "\n SelfDeletedCallback." << endl;
  // The group destroys itself: neither this method nor its caller may touch the object afterwards.
  delete this;
}

// Only queues the news and schedules a run. weAreGL isn't changed here but in
// HandleGroupLeadership, so code that is in the middle of something doesn't see the role change
// under it.
void SGroup::WeAreGroupLeader() {
  FunctionTrace trace(TRACE_BLOCK, "SGroup::WeAreGroupLeader");
  NamedLine(*this, TRACE_FYI) << "Our worst nightmare - we are become GroupLeader." << endl;
  new SDaemonMessage(this, kWeAreGroupLeaderMsg, 0xFFFF);  // queues itself
  EstablishDelayedProtocol(0);
}

// As with leadership, the node is not entered in the node table here. The event is queued and
// HandleMetaGroupInsertDone does the work.
void SGroup::MetaGroupInsertDone(NodeNum node) {
  FunctionTrace trace(TRACE_BLOCK, "SGroup::MetaGroupInsertDone");
  NamedLine(*this, TRACE_FYI) << "Node number [" << node << "] inserted into meta-group." << endl;
  new SDaemonMessage(this, kMetaGroupInsertDoneMsg, node);  // queues itself
  EstablishDelayedProtocol(0);
}

// The failure handling, which can cancel joins and leave votes owed, is done in
// HandleMetaGroupDelete; this upcall queues the event and schedules the run.
void SGroup::MetaGroupDeleteDone(NodeNum node) {
  FunctionTrace trace(TRACE_BLOCK, "SGroup::MetaGroupDeleteDone");
  NamedLine(*this, TRACE_DEBUG3) << " node number [" << node << "] deleted from the meta-group."
                                 << endl;
  new SDaemonMessage(this, kMetaGroupDeleteMsg, node);  // queues itself
  EstablishDelayedProtocol(0);
}

// Ends the wait that SendBroadcast began. While kWaitingForBroadcastSent is set, a leader's run
// stops before it starts or advances a protocol, so clearing the flag has to be followed by a
// newly scheduled run or the group would stand still. An unexpected callback is traced and then
// treated in the same way.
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
  // The vote map is refreshed once the broadcast is out and before the next run, so that the votes
  // then expected match the nodes known at this point.
  nodeTable->UpdateVoteMap();
  EstablishDelayedProtocol(0);
}

// ---- Deferred event handling -----------------------------------------------

void SGroup::HandleGroupLeadership() {
  FunctionTrace trace(TRACE_BLOCK, "SGroup::HandleGroupLeadership");
  NamedLine(*this, TRACE_FYI) << "Handling our worst nightmare - we are become GroupLeader."
                              << endl;
  // Both flags are set before anything else because the steps below depend on the role.
  // DiscardOldAttributes, for instance, keeps the attributes of a non-leader with pending joins
  // but drops those of a leader.
  weAreGL = TRUE;
  glByFailure = TRUE;
  // Two cases mean that there is nothing worth keeping: the old leader's priming hadn't arrived,
  // or the group has no providers. The attributes are dropped, except while a join is executing,
  // which TRUE asks DiscardOldAttributes to respect, and the state value starts again empty.
  // Clearing kNeedsPriming matters because a leader has nobody to prime it.
  if (Has(kNeedsPriming) || providerCount == 0) {
    // This daemon never received the group's information: start afresh.
    DiscardOldAttributes(TRUE);
    delete stateValue;
    stateValue = new SStateValue();
    ClearFlag(kNeedsPriming);
  }
  if (!SourceGroupReadyForGL(10)) {
    NamedLine(*this, TRACE_FYI)
        << "I have become GL, but, but source-group is not ready on this node." << endl;
    WriteData(gTraceStream, TRACE_FYI);
  }
  // Subscriptions waiting for the old leader's priming (their sticky
  // requests went with it: a new leader empties its sticky cache) are
  // served now from what this daemon knows, or refused if the group has
  // no providers left; nothing else would ever end them.
  FulfillWaitingSubscribers(TRUE);
  SetFlag(kResendingRequests);
  if (Has(kIdle)) {
    EstablishDelayedProtocol(0);
  } else if (Has(kRunningProtocol)) {
    // The new leader has to collect the running protocol's votes itself, so a vote is started in
    // the node table. UseInserteeMap answers FALSE from now on, since this daemon leads, and so
    // the insertee nodes are merged here and not left until EndedProtocol.
    nodeTable->StartVote();
    nodeTable->MergeInserteeNodes();
    EstablishDelayedProtocol(0);
  } else {
    gTraceStream << TRACE_LOCATION << TRACE_ERROR
                 << "I've become GL, but am neither idle nor running a protocol?!?" << endl;
  }
}

// Enters a node that joined the meta-group. If this group's own insertion is still marked as
// pending, the event also counts as its completion: the pending flag goes, the group becomes idle
// and the daemon's own node is entered first. Without that, ExecutePendingProtocols would go on
// returning at its first test.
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

// Lets the node table fail the members on the node, then cancels joins that came from it. Either
// step may find that a vote from the node was still expected and set voteOwed, which is why both
// get the same variable.
void SGroup::HandleMetaGroupDelete(NodeNum node) {
  FunctionTrace trace(TRACE_BLOCK, "SGroup::HandleMetaGroupDelete");
  NamedLine(*this, TRACE_FYI) << "Handling node number [" << node
                              << "] deleted from the meta-group." << endl;
  Boolean voteOwed = FALSE;
  int informed = nodeTable->NodeFailed(node, weAreGL, &voteOwed);
  int cancelled = CancelNodeJoins(node, &voteOwed);
  SVProtocol* executing = ExecutingProtocol();
  // A non-leader in the middle of a protocol records in it that providers were lost, when a member
  // was informed or a join was cancelled.
  if (!weAreGL && Has(kRunningProtocol) && (informed > 0 || cancelled != 0) && executing) {
    executing->SetProvidersLost();
  }
  // The executing protocol may be waiting for a vote that the lost node can no longer send. A job
  // without member or vote makes SDelayedVote::main call TallyUpVotes for that node, so the
  // protocol isn't left waiting.
  if (voteOwed && executing) new SDelayedVote(nullptr, nullptr, FALSE, node, 0, executing);
}

// ---- Scheduling --------------------------------------------------------------

void SGroup::EstablishDelayedProtocol(int seconds) {
  // Keeps at most one run pending for the group. Several events before the job runs share it:
  // three messages arriving in a row queue three messages but one job, and that single run reads
  // the queue. A request made while a job is pending doesn't change that job's delay.
  FunctionTrace trace(TRACE_BLOCK, "SGroup::EstablishDelayedProtocol");
  if (delayedProtocol) {
    gTraceStream << TRACE_LOCATION << TRACE_DEBUG3
                 << "Have a delayed protocol element already.  No need to queue another." << endl;
    return;
  }
  delayedProtocol = new SDelayedProtocol(this, seconds);
}

// With cancel the pending job is deleted; without it the pointer is only forgotten, which is for
// the job that is just running. Passing TRUE from within that job would be wrong if the pointer
// were still set, so SDelayedProtocol::main clears it first.
void SGroup::ClearDelayedProtocol(Boolean cancel) {
  FunctionTrace trace(TRACE_BLOCK, "SGroup::ClearDelayedProtocol");
  if (cancel && delayedProtocol) {
    delete delayedProtocol;
    gTraceStream << TRACE_LOCATION << TRACE_DEBUG3 << "Canceling delayed protocol element." << endl;
  }
  delayedProtocol = nullptr;
}

// The group's engine, called from the delayed job. A non-leader only reads its messages and passes
// on its unsent protocols, since the leader decides what runs. A leader works in a loop: it takes
// in new work, checks for reasons to wait, then starts the next protocol or advances the current
// one, and repeats as long as that leaves the group idle.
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
    // Failures whose source group isn't finished hold up everything else. It is safe to return
    // here without scheduling a run because SourceGroupCompleted schedules one when the source
    // group reports that it is done.
    if (HaveUnreadyFailures()) {
      gTraceStream << TRACE_LOCATION << TRACE_DEBUG
                   << "Have unready failures.  Tell source group to hurry up." << endl;
      return;
    }
    // The previous broadcast has to be confirmed before anything else is sent. BroadcastSent
    // clears the flag and schedules the run that takes up from here.
    if (Has(kWaitingForBroadcastSent)) {
      gTraceStream << TRACE_LOCATION << TRACE_DEBUG3
                   << "Cannot continue, waiting for BroadcastSent callback." << endl;
      return;
    }
    // TRUE means that a priming broadcast has just been sent, so no protocol is started in the
    // same run. FALSE means that nobody needs priming or that the next join will do it.
    if (Has(kIdle) && PrimeThoseWhoNeedIt()) return;
    if (Has(kIdle)) {
      SVProtocol* next = GetNextProtocol();
      if (next) {
        // With nothing to execute, the queues are looked at once more. If both the messages read
        // and the protocols sent come to 0 the run ends; if either brought something, the loop
        // goes round again, as that may have produced a protocol to execute.
        ExecuteThisProtocol(next);
      } else if (ReadQueuedMessages(FALSE) + SendUnsentToGL() == 0) {
        return;
      }
    } else {
      // A protocol is already running, so it is advanced. If it is then waiting for votes the
      // group isn't idle and the loop ends; a later event schedules the next run. If it finished,
      // the loop goes on to the next protocol in the same run.
      ExecuteCurrent();
      // Messages set aside for a later protocol, see AcceptFutureRequests, are taken up once the
      // current protocol has ended and not before.
      if (Has(kIdle) && futureQueued > 0) {
        int n = ReadQueuedMessages(TRUE);
        gTraceStream << TRACE_LOCATION << TRACE_FYI << "Read [" << n
                     << "] queued future daemon messages." << endl;
      }
    }
  } while (Has(kIdle));
}

// Picks the queue to read. The caller uses the result as a number of messages, so 0 tells
// ExecutePendingProtocols that nothing new came in.
int SGroup::ReadQueuedMessages(Boolean future) {
  FunctionTrace trace(TRACE_BLOCK, "SGroup::ReadQueuedMessages");
  return SDaemonMessage::ReadQueuedMessages(future ? futureQueueHead : messageQueueHead, weAreGL,
                                            future);
}

// Nodes that joined the meta-group need the group's information. One broadcast serves them
// together: with 3 requests and no ready join, one broadcast goes out, the counter returns to 0
// and the result is TRUE. If a join is ready, no separate broadcast is made and the requests stay
// counted.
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

// The count appears in the trace only; the message is the same for one waiting node or many. The
// message object is local and goes when the method returns.
void SGroup::BroadcastGroupInfo(int count) {
  FunctionTrace trace(TRACE_BLOCK, "SGroup::BroadcastGroupInfo");
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG3 << "Priming broadcast for [" << count << "] nodes."
               << endl;
  SDaemonMessage message(this);
  message.PrimeGroupInfo(nullptr, 0, FALSE, 0);
}

// Tells whether newly inserted nodes have to be kept apart from the running protocol. That is so
// just for a primed non-leader in a protocol of more than one phase; one-phase protocols take no
// votes that a new node could disturb. The nodes kept apart are merged by EndedProtocol, or by
// HandleGroupLeadership if this daemon becomes leader first.
Boolean SGroup::UseInserteeMap() {
  FunctionTrace trace(TRACE_BLOCK, "SGroup::UseInserteeMap");
  SVProtocol* executing = ExecutingProtocol();
  return (!weAreGL && Has(kRunningProtocol) && IsPrimed() && executing &&
          executing->GetNumberPhases() != 1)
             ? TRUE
             : FALSE;
}

// A request is accepted for later when the running protocol is already decided and the token given
// is that protocol's own. The sender has then finished a protocol that this daemon is still
// completing, so the request is early and not stale. A null token, no running protocol or an
// undecided one gives FALSE.
Boolean SGroup::AcceptFutureRequests(const SProtocolToken* token) {
  FunctionTrace trace(TRACE_BLOCK, "SGroup::AcceptFutureRequests");
  SVProtocol* executing = ExecutingProtocol();
  if (!Has(kRunningProtocol) || !executing || !executing->IsDecided() || !token) return FALSE;
  const SProtocolToken* own = executing->GetProtocolToken();
  return (own && *own == *token) ? TRUE : FALSE;
}

// Keeps kRunningProtocol and kIdle opposite to each other, which the scheduling tests depend on.
// The pending run is cancelled because the start of a protocol overtakes it; later events schedule
// runs of their own.
void SGroup::StartingProtocol() {
  FunctionTrace trace(TRACE_BLOCK, "SGroup::StartingProtocol");
  SetFlag(kRunningProtocol);
  ClearFlag(kIdle);
  ClearDelayedProtocol(TRUE);
}

// Returns the group to idle and takes in the nodes that were inserted while the protocol was
// running. No run is scheduled here: on a leader the loop in ExecutePendingProtocols sees kIdle
// and carries on.
void SGroup::EndedProtocol() {
  FunctionTrace trace(TRACE_BLOCK, "SGroup::EndedProtocol");
  ClearFlag(kRunningProtocol);
  SetFlag(kIdle);
  nodeTable->MergeInserteeNodes();
}

// ---- Protocol intake -----------------------------------------------------------

void SGroup::SubmitProtocolProposal(SVProtocol* protocol) {
  FunctionTrace trace(TRACE_BLOCK, "SGroup::SubmitProtocolProposal");
  // A group without a meta-group connection marks the proposal with an error but still queues it
  // and schedules a run, so the refusal takes the same route as other outcomes and the proposer
  // gets an answer.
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

Boolean SGroup::CanSend(SDaemonMessage* message) {
  // Checks shared by the three send methods. If both the meta-group and the body are absent, the
  // trace names the meta-group, as that is tested first when choosing the text.
  if (message != nullptr && message->GetContainer() != nullptr && metaGroup != nullptr) return TRUE;
  NamedLine(*this, TRACE_ERROR) << (metaGroup == nullptr
                                        ? "Cannot send a daemon message: no meta-group."
                                        : "Cannot send a daemon message that has no body.")
                                << endl;
  return FALSE;
}

// Marks the message as bound for the leader and submits its container. A sticky submit is one that
// can later be withdrawn with CancelStickyContainer; a plain one can't. A bad return code is
// traced but not passed to the caller, which therefore can't assume from the return that the
// message went out.
void SGroup::SendToGL(SDaemonMessage* message, Boolean sticky) {
  FunctionTrace trace(TRACE_BLOCK, "SGroup::SendToGL");
  if (!CanSend(message)) return;
  message->MessageToGL(TRUE);
  PBContainer* container = message->GetContainer();
  // The message type is written into the container itself just before the submit, as the container
  // and not the SDaemonMessage is what the meta-group layer carries.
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

// Withdraws a container submitted with sticky set. Without a meta-group it answers 0, as SendToGL
// would have refused to submit anything. A nonzero code from the layer below is traced and
// returned.
int SGroup::CancelStickyContainer(PBContainer* container) {
  FunctionTrace trace(TRACE_BLOCK, "SGroup::CancelStickyContainer");
  if (metaGroup == nullptr) return 0;  // nothing was submitted
  NamedLine(*this, TRACE_FYI) << "Canceling sticky_submit container at ["
                              << static_cast<const void*>(container) << "]" << endl;
  int rc = pbs_cancel_sticky_submit(metaGroup, container);
  if (rc != 0) {
    NamedLine(*this, TRACE_FYI) << "Bad RC from pbs_cancel_sticky_submit() [" << rc << "]" << endl;
    WriteData(gTraceStream, TRACE_FYI);
  }
  return rc;
}

// The leader's way to reach a single node. The message is marked as not bound for the leader, so
// that the receiver can tell the direction.
void SGroup::SendMessage(SDaemonMessage* message, NodeNum node) {
  FunctionTrace trace(TRACE_BLOCK, "SGroup::SendMessage");
  if (!CanSend(message)) return;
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

// Sends to the whole group. ackType selects type 2, otherwise 3, and the same number is put in the
// message and passed to MGBcast, so the two must stay equal.
void SGroup::SendBroadcast(SDaemonMessage* message, Boolean ackType) {
  FunctionTrace trace(TRACE_BLOCK, "SGroup::SendBroadcast");
  if (!CanSend(message)) return;
  message->MessageToGL(FALSE);
  int type = ackType ? 2 : 3;
  message->MessageBcastType(type);
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "Broadcasting to the group!" << endl;
  message->WriteData(gTraceStream, TRACE_DEBUG3);
  // The flag is raised before the send, so that a BroadcastSent callback finds it set even if it
  // comes during MGBcast. From this point a leader's runs stop at the flag until the callback
  // clears it.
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

// Returns the number of waiting requests and sets it to 0 in one step, so that the same requests
// aren't served by a second priming broadcast.
int SGroup::TakePrimingRequests() {
  FunctionTrace trace(TRACE_BLOCK, "SGroup::TakePrimingRequests");
  int n = primingRequests;
  primingRequests = 0;
  return n;
}

// A result of 1 means that the provider responds; other values are traced as not OK. The result is
// announced to the group through a protocol that is queued like other local proposals and sent by
// the scheduled run.
void SGroup::ChangedResponsivenessResult(SProvider* changer, SProviderId*, int result) {
  FunctionTrace trace(TRACE_BLOCK, "SGroup::ChangedResponsivenessResult");
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "Given responsiveness status is ["
               << (result == 1 ? "OK" : "Not OK") << "]" << endl;
  if (changer) changer->WriteData(gTraceStream, TRACE_DEBUG);
  SaveUnsentProtocol(new SAnnouncementProtocol(result, this, changer));
  EstablishDelayedProtocol(0);
}

// Takes ownership of the value. A group with providers replaces its current value and, if asked to
// reflect, starts a reflection in each target group, which is how groups that follow this one
// learn of the change.
void SGroup::StoreNewStateValue(SStateValue* value, Boolean reflect) {
  FunctionTrace trace(TRACE_BLOCK, "SGroup::StoreNewStateValue");
  if (providerCount == 0) {
    NamedLine(*this, TRACE_FYI) << "Trying to store a new state value, but have no providers."
                                << endl;
    // The caller may still read the value while it builds its notices.
    if (value != stateValue && value != refusedStateValue) {
      // A value for a group without providers isn't adopted but parked, which keeps it alive for a
      // caller that is still reading it. Only the latest one is held: the one parked before is
      // deleted now and the last one by the destructor. The test above keeps a value that is
      // already owned from being deleted or owned twice.
      delete refusedStateValue;
      refusedStateValue = value;
    }
    return;
  }
  // Storing the value that is already current must not delete it, or the assignment below would
  // leave a dangling pointer.
  if (value != stateValue) delete stateValue;
  stateValue = value;
  if (!reflect || targetCount == 0 || !stateValue) return;
  // Each reflection submits itself to its target, which owns it.
  for (int i = 0; i < targetCapacity; ++i) {
    if (targets[i]) new SReflectionProtocol(targets[i], this, specialProvider, stateValue);
  }
}

// The group takes the reflection over in each case: the manager keeps it, or it is deleted when
// there is no manager. A run is scheduled just for an idle group; one that is busy comes to its
// pending protocols in the course of its scheduling.
void SGroup::SubmitReflectionProtocol(SReflectionProtocol* reflection) {
  FunctionTrace trace(TRACE_BLOCK, "SGroup::SubmitReflectionProtocol");
  if (!reflection) return;
  if (!protocolMgr) {
    NamedLine(*this, TRACE_FYI) << "Reflection protocol for a group without protocols dropped."
                                << endl;
    delete reflection;
    return;
  }
  protocolMgr->SaveReflectionProtocol(reflection);
  if (Has(kIdle)) EstablishDelayedProtocol(0);
}

int SGroup::DelayedJoinDone() {
  FunctionTrace trace(TRACE_BLOCK, "SGroup::DelayedJoinDone");
  return --delayedJoins;
}

Boolean SGroup::IsInsertPending() { return Has(kInsertPending); }
Boolean SGroup::IsInserted() { return Has(kInserted); }
// A group that isn't inserted counts as not primed whatever its other flags say. While the
// insertion is pending the answer is FALSE too, since EstablishMetaGroup sets kNeedsPriming
// together with kInsertPending.
Boolean SGroup::IsPrimed() {
  if (Has(kNotInserted)) return FALSE;
  return Has(kNeedsPriming) ? FALSE : TRUE;
}
Boolean SGroup::WeAreGL() { return weAreGL; }

// Having no providers rules out a subscription only when the count can be trusted. While the
// insertion or the priming is outstanding, providers may still become known, so the answer is
// FALSE and the subscription can wait. A group that is inserted, primed and without providers
// gives TRUE.
Boolean SGroup::GroupInvalidForSubscriptions() const {
  if (Has(kNotInserted)) return TRUE;
  if (Has(kInsertPending) || Has(kNeedsPriming) || providerCount > 0) return FALSE;
  return TRUE;
}

NodeNum SGroup::OwnNode() const { return gMyNodeId.nodeNumber; }

// ---- Insertion ------------------------------------------------------------

Boolean SGroup::SourceGroupReady() {
  // This asks only whether the link to a required source group exists. How far that group has got
  // with its own insertion is the question of SourceGroupReadyForGL.
  FunctionTrace trace(TRACE_BLOCK, "SGroup::SourceGroupReady");
  return (!sourceRequired || sourceEstablished) ? TRUE : FALSE;
}

// Starts the insertion into the meta-group, or leaves the group marked as not inserted with a run
// scheduled, so that queued protocols are dealt with and don't wait for an answer that won't come.
// That happens for an invalid or reserved name, for a source group that isn't linked yet, and when
// MGInsertSelf returns null. JoinTheGroup and the subscription methods call it again for a group
// that is not inserted.
void SGroup::EstablishMetaGroup() {
  FunctionTrace trace(TRACE_BLOCK, "SGroup::EstablishMetaGroup");
  char* name = NameText();
  if (!groupName->LengthIsValid() || IsReservedName()) {
    // Never inserted: the queued protocols run and are refused.
    state = kNotInserted;
    EstablishDelayedProtocol(0);
  } else if (SourceGroupReady()) {
    ClearFlag(kNotInserted);
    // Both flags are set before the call below, so the state is already right if
    // SelfInsertedCallback comes in at once. kInsertPending stops the group's runs until the
    // answer; kNeedsPriming lasts until the group is leader or has been primed.
    SetFlag(kInsertPending | kNeedsPriming);
    gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "\nReady to call MGInsertSelf for group name ["
                 << name << "] and insertion type [" << creationType << "]" << endl;
    // creationType does double duty: it records who created the group and is passed on as the kind
    // of insertion.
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
  // NameText returns a new array even for a group without a name, so the delete is right on each
  // of the paths above.
  delete[] name;
}

// ---- Attributes ----------------------------------------------------------

void SGroup::TraceLatch(const char* text) {
  // Must be called after the attributes have been set, as it prints them without a test for null.
  // The level is checked first to save the print when nobody would see it.
  if (!gTraceStream.WouldWrite(TRACE_DEBUG3)) return;
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG3 << text;
  attributes->WriteData(gTraceStream);
  gTraceStream << endl;
}

// More than a comparison: the first attributes offered to a group that has none are adopted, and
// the answer is TRUE. Later callers are measured against those. The source group is set up at once
// after the adoption because its name comes from the attributes.
Boolean SGroup::CompareAttributes(SGroupAttributes& attrs) {
  FunctionTrace trace(TRACE_BLOCK, "SGroup::CompareAttributes(SGroupAttributes&)");
  if (attributes) return *attributes == attrs;
  attributes = new SGroupAttributes(attrs);
  TraceLatch("Latching attributes in CompareAttributes(*_sGA).\n");
  SetupSourceGroup();
  return TRUE;
}

// Same rule as the overload above, for attributes in packed form as they come in a message. They
// are unpacked according to level, into a temporary when there is something to compare with, or
// into the group's own object when there isn't.
Boolean SGroup::CompareAttributes(void* packed, unsigned short level) {
  FunctionTrace trace(TRACE_BLOCK, "SGroup::CompareAttributes(void*, ushort)");
  if (attributes) {
    SGroupAttributes other(packed, static_cast<int16_t>(level));
    return *attributes == other;
  }
  attributes = new SGroupAttributes(packed, static_cast<int16_t>(level));
  TraceLatch("Latching attributes in CompareAttributes(*_gAddr, level).\n");
  SetupSourceGroup();
  return TRUE;
}

// Unlike CompareAttributes this replaces existing attributes, provided that no provider depends on
// them. With attributes present and 2 providers the answer is FALSE and nothing changes; with
// attributes left over and 0 providers they are replaced and the answer is TRUE.
Boolean SGroup::AssignAttributesIfNeeded(void* packed, unsigned short level) {
  FunctionTrace trace(TRACE_BLOCK, "SGroup::AssignAttributesIfNeeded");
  if (attributes && providerCount > 0) return FALSE;
  delete attributes;
  attributes = new SGroupAttributes(packed, static_cast<int16_t>(level));
  TraceLatch("Latching attributes in AssignAttributesIfNeeded(*_gAddr, level).\n");
  SetupSourceGroup();
  return TRUE;
}

// Drops the attributes unless a join still needs them. Two cases keep them: an executing join, if
// the caller asks for that to be respected, and pending joins on a non-leader. Callers must
// therefore not assume that attributes is null afterwards.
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
  // sourceRequired is cleared along with the link, so that a subscription to the source group that
  // finishes later finds it FALSE in YourSubscriptionIsFinished and doesn't link the group again.
  if (sourceRequired) {
    sourceRequired = FALSE;
    DropSourceLink();
  }
  delete attributes;
  attributes = nullptr;
}

// A provider may join a group that follows a source group only if the source group has a provider
// on the joiner's node. Without a source requirement the answer is TRUE. If the link is absent,
// one more attempt is made to set it up before the join is turned down.
Boolean SGroup::SourceTargetJoinCheck(SProviderId* joiner) {
  FunctionTrace trace(TRACE_BLOCK, "SGroup::SourceTargetJoinCheck");
  if (!sourceRequired) return TRUE;
  if (!sourceEstablished) SetupSourceGroup();
  if (!sourceEstablished || !sourceGroup) {
    NamedLine(*this, TRACE_WEIRD) << "WEIRD: Looking for source group, but it doesn't exist!  "
                                     "Our group is:"
                                  << endl;
    return FALSE;
  }
  if (!joiner) return FALSE;
  // For this node the source group's local table is asked, and for another node its node table,
  // where the members are counted by node.
  if (joiner->node == OwnNode()) return sourceGroup->localProviderCount > 0 ? TRUE : FALSE;
  return sourceGroup->nodeTable && sourceGroup->nodeTable->NumberProviders(joiner->node) > 0
             ? TRUE
             : FALSE;
}

// The result is a new object that the caller must delete, independent of later changes in the
// source group. It is null without an established source or when that source has no value.
SStateValue* SGroup::CopySourceStateValue() {
  FunctionTrace trace(TRACE_BLOCK, "SGroup::CopySourceStateValue");
  if (!sourceEstablished || !sourceGroup || !sourceGroup->stateValue) return nullptr;
  return new SStateValue(*sourceGroup->stateValue);
}

Boolean SGroup::GetSourceGroupName(SGroupName& name) {
  FunctionTrace trace(TRACE_BLOCK, "SGroup::GetSourceGroupName");
  return attributes ? attributes->GetSourceGroupName(name) : FALSE;
}

// batchControl is a set of bits: 2 lets leaves be batched and 1 joins, so 3 allows both. A group
// without attributes batches neither.
Boolean SGroup::BatchLeaves() {
  return (attributes && (attributes->batchControl & 2) != 0) ? TRUE : FALSE;
}

Boolean SGroup::BatchJoins() {
  return (attributes && (attributes->batchControl & 1) != 0) ? TRUE : FALSE;
}

// The two names compared here belong to the daemon itself. EstablishMetaGroup doesn't insert a
// group of such a name, and AcceptsMember turns its members away.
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

// Without a state value the base class writes its own form of the field, so that the message
// layout still gets something at addr. The result is the address behind what was written.
char* SGroup::FillCurrStateInfo(int width, void* addr) {
  FunctionTrace trace(TRACE_BLOCK, "SGroup::FillCurrStateInfo");
  if (!stateValue) return MGGroupUser::FillCurrStateInfo(width, addr);
  return stateValue->Pack(width, addr);
}

// Three counts that are easy to mix up: this one is of valid entries in the node table,
// NumberOfNodes is of the nodes in its node map, and NumberOfNodesToVote is of those in its vote
// map. Each is 0 without a node table.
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

// The caller owns the text and frees it with delete[]. A group without a name yields a new empty
// string and not null, so callers can print and delete it without a test.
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

// Prints the flags by name in the order of the table, each followed by a bar. A group that is
// inserted and idle gives "group state[Inserted |Idle |]".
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

// The full dump that many of the traces here ask for when something unexpected happens. It has to
// cope with a half-built or half-destroyed group, so attributes, state value and manager are each
// tested before they are printed.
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
  // 15 includes bits 1, 2 and 8, which select the three lists that WriteMembers knows: providers,
  // local providers and subscribers.
  WriteMembers(ts, 15);
  if (protocolMgr) protocolMgr->WriteSummary(ts);
}

void SGroup::WriteData(TraceStream& ts, TraceLevel level) {
  // Nothing would be written: skip walking the group's queues and members.
  if (!ts.WouldWrite(level)) return;
  TraceLevelScope scope(ts);
  ts << TRACE_LOCATION << level;
  WriteData(ts);
}

// The local votes are printed on any daemon, the global ones only on the leader, since that is
// where the votes of the nodes are collected. A one-phase protocol ends the print early because it
// has no vote.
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

// ---- Forwarded to the protocol manager ------------------------------------------

SVProtocol* SGroup::ExecutingProtocol() {
  // Null both when nothing is executing and when the group has no manager. Callers test the result
  // once and needn't ask for the manager separately.
  return protocolMgr ? protocolMgr->GetExecutingProtocol() : nullptr;
}

void SGroup::MergeInserteeNodes() {
  FunctionTrace trace(TRACE_BLOCK, "SGroup::MergeInserteeNodes");
  if (nodeTable) nodeTable->MergeInserteeNodes();
}

void SGroup::SaveUnsentProtocol(SVProtocol* protocol) {
  if (protocolMgr) protocolMgr->SaveUnsentProtocol(protocol);
}

void SGroup::RejectUnsentSubscriptions() {
  FunctionTrace trace(TRACE_BLOCK, "SGroup::RejectUnsentSubscriptions");
  if (protocolMgr) protocolMgr->RejectUnsentSubscriptions();
}

int SGroup::SendUnsentToGL() { return protocolMgr ? protocolMgr->SendToGL() : 0; }

Boolean SGroup::HaveUnreadyFailures() {
  return protocolMgr ? protocolMgr->HaveUnreadyFailures() : FALSE;
}

SVProtocol* SGroup::GetNextProtocol() {
  return protocolMgr ? protocolMgr->GetNextProtocol() : nullptr;
}

void SGroup::ExecuteThisProtocol(SVProtocol* protocol) {
  if (protocolMgr) protocolMgr->ExecuteThisProtocol(protocol);
}

void SGroup::ExecuteCurrent() {
  if (protocolMgr) protocolMgr->ExecuteCurrent();
}

Boolean SGroup::JoinIsReady() { return protocolMgr ? protocolMgr->JoinIsReady() : FALSE; }

Boolean SGroup::JoinIsExecuting() {
  return protocolMgr ? protocolMgr->ExecutingProtocolIsThisType(Join) : FALSE;
}

int SGroup::PendingJoins(Boolean gl) {
  return protocolMgr ? protocolMgr->NumberOfPendingJoins(gl) : 0;
}

void SGroup::FulfillWaitingSubscribers(Boolean execute) {
  FunctionTrace trace(TRACE_BLOCK, "SGroup::FulfillWaitingSubscribers");
  if (protocolMgr) protocolMgr->FulfillWaitingSubscribers(execute);
}

// ---- Member failures ------------------------------------------------------------

Boolean SGroup::ProviderSupplicantFailed(SProvider* provider, Boolean toldGL, Boolean cancelJoin) {
  // A local provider's client has failed. In the ordinary case a failure protocol is queued and
  // the result is FALSE. TRUE is the special case in which the provider's join hadn't started and
  // was cancelled; the provider went with it, so the caller must not use it any more.
  FunctionTrace trace(TRACE_BLOCK, "SGroup::ProviderSupplicantFailed");
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG
               << "In group, provider's supplicant failed! Told GL by vote[" << toldGL << "]"
               << endl;
  WriteData(gTraceStream, TRACE_DEBUG3);
  if (provider) provider->WriteData(gTraceStream, TRACE_DEBUG3);
  if (!provider || !protocolMgr) return FALSE;
  // The leader has learned of the failure through the vote itself, so there is nobody left to tell
  // and no protocol is made here.
  if (toldGL && weAreGL) return FALSE;
  // Cancelling is possible only on the leader and only while the join isn't the one executing. A
  // join that is already running can't be withdrawn, and its provider is then taken out by a
  // failure protocol as usual.
  if (cancelJoin && weAreGL && !FailedProvidersJoinIsRunning(provider->GetProviderId())) {
    // The queued join (or the joiner's own cut out of a batch) goes, and the
    // provider with it.
    SJoinProtocol* join = CancelJoinProtocol(provider->GetProviderId(), 4);
    if (!join) return FALSE;
    join->DisownProtocol();
    delete join;
    return TRUE;
  }
  auto* failure = new SFailureProtocol(provider, SVProtocol::kProcessFailed, this);
  // If the leader was told through the vote, the protocol is filed as already sent, so it isn't
  // sent a second time. Otherwise it is unsent and a run is scheduled to deliver it.
  if (toldGL) {
    protocolMgr->SaveSentProtocol(failure);
  } else {
    protocolMgr->SaveUnsentProtocol(failure);
    EstablishDelayedProtocol(0);
  }
  return FALSE;
}

// Called for a provider whose node is gone. The leader queues the failure to be carried out. Other
// daemons file theirs as sent, because a node failure isn't reported to the leader.
void SGroup::ProviderNodeFailed(SProvider* provider) {
  FunctionTrace trace(TRACE_BLOCK, "SGroup::ProviderNodeFailed");
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "Provider failed due to its node failing!"
               << endl;
  if (!provider || !protocolMgr) return;
  provider->WriteData(gTraceStream, TRACE_DEBUG3);
  auto* failure = new SFailureProtocol(provider, SVProtocol::kNodeFailed, this);
  if (weAreGL)
    protocolMgr->SaveUnsentProtocol(failure);
  else
    protocolMgr->SaveSentProtocol(failure);
  // In a group with a source, the source group has to deal with the same node failure first. The
  // flag makes SourceGroupCompleted schedule this group's turn.
  if (sourceRequired) SetFlag(kAwaitingSourceGroup);
  EstablishDelayedProtocol(0);
}

void SGroup::CastMeOut(SProvider* provider) {
  FunctionTrace trace(TRACE_BLOCK, "SGroup::CastMeOut");
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "Group has a provider being cast out!" << endl;
  WriteData(gTraceStream, TRACE_DEBUG3);
  if (!provider || !protocolMgr) return;
  // A cast-out is filed as unsent whether or not this daemon leads, and the protocol's reason
  // marks it as one that isn't reported to the leader.
  protocolMgr->SaveUnsentProtocol(new SFailureProtocol(provider, SVProtocol::kCastOut, this));
  EstablishDelayedProtocol(0);
}

// Takes a list of failures reported by another daemon; reasons and ids are parallel arrays of
// count entries. Each id is a member of the group, a joiner in the executing join, a joiner still
// queued, or already gone, and is handled accordingly. With batching, three known providers end up
// in one protocol with three entries; without it, in three protocols.
void SGroup::FailedProviders(int count, int* reasons, SProviderId* ids) {
  FunctionTrace trace(TRACE_BLOCK, "SGroup::FailedProviders");
  if (count <= 0 || !reasons || !ids) {
    NamedLine(*this, TRACE_FYI) << "In SGroup::FailedProviders(), but failure count 0!" << endl;
    WriteData(gTraceStream, TRACE_FYI);
    return;
  }
  if (!protocolMgr) return;
  const Boolean batch = BatchLeaves();
  SFailureProtocol* current = nullptr;
  // Queues the protocol being filled, if there is one, and starts afresh. It is called before a
  // new protocol is begun and once after the loop; without that last call the final protocol would
  // be neither queued nor freed.
  auto save = [&] {
    if (!current) return;
    protocolMgr->SaveUnsentProtocol(current);
    EstablishDelayedProtocol(0);
    current = nullptr;
  };
  for (int i = 0; i < count; ++i) {
    const auto reason = static_cast<SVProtocol::ESuppFailureReasons>(reasons[i]);
    SProvider* p = FindProvider(&ids[i]);
    if (!p) {
      NamedLine(*this, TRACE_FYI) << "Cannot find provider in our group to match provider id["
                                  << ids[i] << "] for failure!" << endl;
      WriteData(gTraceStream, TRACE_DEBUG3);
      // The joiner isn't in the member tables yet but its join is under way, so the failure can't
      // simply cancel it. The joiner is marked and gets a failure protocol of its own, outside the
      // batch being filled.
      if (SProvider* joiner = FailedProvidersJoinIsRunning(&ids[i])) {
        joiner->MarkAsFailed(reasons[i]);
        joiner->SetFailureRunning();
        protocolMgr->SaveUnsentProtocol(new SFailureProtocol(joiner, reason, this));
        EstablishDelayedProtocol(0);
        gTraceStream << TRACE_LOCATION << TRACE_FYI << "Found failed provider " << ids[i]
                     << " in currently executing join.  Saved failure protocol." << endl;
        continue;
      }
      // The join may be waiting in either of two places: among this daemon's unsent protocols or
      // in the queue of joins. Both are searched before the provider is taken to be gone already.
      SVProtocol* join = FindAndClearUnsentProtocol(&ids[i], Join, 6);
      const char* where = "Canceling failed provider's join protocol from unsent queue.";
      if (!join) {
        join = CancelJoinProtocol(&ids[i], 6);
        where = "Canceling failed provider's join protocol from join queue.";
      }
      if (!join) {
        NamedLine(*this, TRACE_FYI)
            << "Failed provider already removed (via rejected join, we assume)." << endl;
        continue;
      }
      NamedLine(*this, TRACE_FYI) << where << endl;
      join->WriteData(gTraceStream, TRACE_DEBUG3);
      // The error is set first, so that it is in place when the protocol is ended as invalid; the
      // join has left its queue and is therefore deleted here.
      join->SetError(kProposerDied);
      join->ProtocolIsInvalid();
      delete join;
      continue;
    }
    // A provider already marked as cast out or as lost with its node is being taken out for that
    // reason, so this report adds no second entry for it. The skip doesn't end the batch: current
    // stays open for the next provider.
    if (p->IsCastOut() || p->IsNodeFailed()) continue;
    p->MarkAsFailed(reasons[i]);
    p->SetFailureRunning();
    // Adds to the open protocol only in a group that batches leaves. When the earlier entries of
    // the list were skipped current is still null, and the first member found starts the protocol.
    if (i > 0 && batch && current) {
      current->AppendChangingMember(p, reasons[i]);
      continue;
    }
    save();
    current = new SFailureProtocol(p, reason, this);
  }
  save();
}

// Subscribers have no such protocol, so a member that isn't a provider is passed over without a
// trace.
void SGroup::DeleteTransientProtocol(SVSuppMember* member) {
  auto* provider = dynamic_cast<SProvider*>(member);
  if (protocolMgr && provider) protocolMgr->ClearProvidersTransientProtocol(provider);
}

SVProtocol* SGroup::FindAndClearUnsentProtocol(SProviderId* id, int type, int flags) {
  return protocolMgr ? protocolMgr->FindAndClearUnsentProtocol(id, type, flags) : nullptr;
}

SProvider* SGroup::ClearSentProtocol(SProviderId* id, int type) {
  return protocolMgr ? protocolMgr->ClearSentProtocol(id, type) : nullptr;
}

int SGroup::TransientProtocolCollisions(const SProtocolToken& token) {
  return protocolMgr ? protocolMgr->TransientProtocolCollisions(token) : 0;
}

SJoinProtocol* SGroup::CancelJoinProtocol(SProviderId* id, int flags) {
  return protocolMgr ? protocolMgr->CancelJoinProtocol(id, flags) : nullptr;
}

int SGroup::CancelFailureProtocol(SProviderId* id, int flags, int alsoQueued, int reason) {
  if (!protocolMgr) return 0;
  return protocolMgr->CancelFailureProtocol(id, flags, alsoQueued, reason) ? 1 : 0;
}

int SGroup::CancelAnnouncementProtocols(SProviderId* id) {
  if (protocolMgr) protocolMgr->CancelAnnouncementProtocols(id);
  return 0;
}

SProvider* SGroup::FailedProvidersJoinIsRunning(SProviderId* id) {
  return protocolMgr ? protocolMgr->FailedProvidersJoinIsRunning(id) : nullptr;
}

int SGroup::CancelNodeJoins(NodeNum node, Boolean* voteOwed) {
  return protocolMgr ? protocolMgr->CancelNodeJoins(node, weAreGL, voteOwed, TRUE, 0) : 0;
}

// ---- Joins ------------------------------------------------------------------

void SGroup::JoinTheGroup(SJoinProtocol* join) {
  FunctionTrace trace(TRACE_BLOCK, "SGroup::JoinTheGroup");
  if (!join) return;
  // The join is queued before the insertion is begun, so that the run scheduled by
  // EstablishMetaGroup or by the insertion's answer finds it.
  SaveUnsentProtocol(join);
  if (Has(kNotInserted)) {
    // The group was left without a meta-group, perhaps after a refused insertion, and starts again
    // for this join as if newly created. The assignment to state drops the old flags, and the
    // joiner's attributes replace whatever the group had kept. SetupSourceGroup comes before
    // EstablishMetaGroup, which inserts the group only if its source group is linked.
    weAreGL = FALSE;
    creationType = kProvider;
    state = kInsertPending;
    DiscardOldAttributes(FALSE);
    SGroupAttributes* given = join ? join->GetAttributes() : nullptr;
    if (given) {
      delete attributes;
      attributes = new SGroupAttributes(*given);
    }
    SetupSourceGroup();
    EstablishMetaGroup();
    return;
  }
  if (!Has(kRunningProtocol)) EstablishDelayedProtocol(0);
}

// Puts the join off to a job of its own so that it isn't carried out within the caller. The result
// is the number of joins now waiting, which is unchanged for a null join or one that is dropped
// here.
int SGroup::EstablishDelayedJoin(SJoinProtocol* join) {
  FunctionTrace trace(TRACE_BLOCK, "SGroup::EstablishDelayedJoin");
  if (!join) return delayedJoins;
  SVSuppMember* proposer = join->GetProposer();
  // The proposer died before the join was queued. The protocol is ended and deleted here, as no
  // job will take it over.
  if (proposer && proposer->IsGone()) {
    NamedLine(*this, TRACE_FYI) << "Deleting delayed join, since proposer is dead." << endl;
    join->ProtocolIsInvalid();
    delete join;
    return delayedJoins;
  }
  // Nobody keeps the pointer here because the job enters itself in the group's list. The counter
  // is raised alongside and lowered by DelayedJoinDone when the job runs.
  new SDelayedJoinProtocol(this, join, 0);
  ++delayedJoins;
  NamedLine(*this, TRACE_FYI) << "Queued delayed join, now have [" << delayedJoins << "]." << endl;
  return delayedJoins;
}

// ---- Member tables -------------------------------------------------------------

namespace {

// A table of n entries grown to capacity, the new entries null.
template <typename T>
T** Grown(T** table, int n, int capacity) {
  // Only pointers are copied, so members keep their positions and those stored in them stay valid.
  // The old table is freed, which means the caller must assign the result before it uses the table
  // again.
  T** grown = new T*[capacity]();
  for (int i = 0; i < n; ++i) grown[i] = table[i];
  delete[] table;
  return grown;
}

}  // namespace

// Adds a provider at the end of the list and returns the new count. The slot used is number
// providerCount, so the table must have no holes at that moment; a series of removals therefore
// has to end with a compacting one before a provider is appended.
int SGroup::AppendRealProvider(SProvider* provider, Boolean local, Boolean batch, int batchCount) {
  FunctionTrace trace(TRACE_BLOCK, "SGroup::AppendRealProvider");
  // For a batch, room is made for the whole batch at once. With capacity 64 and 63 providers a
  // single append needs 64, which isn't below the capacity, so the table grows to 128. A batch of
  // 200 on top of 10 providers needs 210; 128 wouldn't do, so it grows to 274.
  const int needed = batch ? batchCount + providerCount : providerCount + 1;
  if (providerCapacity <= needed) {
    int grown = providerCapacity + 64;
    if (grown <= needed) grown = needed + 64;
    NamedLine(*this, TRACE_DEBUG) << "\n expanding provider array, from " << providerCapacity
                                  << " to " << grown << endl;
    providers = Grown(providers, providerCapacity, grown);
    providerCapacity = grown;
  }
  providers[providerCount] = provider;
  provider->SetGroupListPosition(providerCount);
  ++providerCount;
  if (local) InsertLocalProvider(provider);
  // A provider that is already gone is listed in the group but not in the node table, so it isn't
  // counted among the providers of its node.
  if (!provider->IsGone()) nodeTable->AddMember(provider->GetNodeNum(), provider);
  return providerCount;
}

// Uses the first free slot, since this table may have holes: a local provider keeps its index for
// life and stores it. When 8 of 8 slots are taken the table grows to 16 and the new provider gets
// index 8, the first of the added slots. The result is that index.
int SGroup::InsertLocalProvider(SProvider* provider) {
  FunctionTrace trace(TRACE_BLOCK, "SGroup::InsertLocalProvider");
  int index = -1;
  if (localProviderCount < localProviderCapacity) {
    for (int i = 0; i < localProviderCapacity && index < 0; ++i) {
      if (!localProviders[i]) index = i;
    }
  }
  if (index < 0) {
    const int grown = localProviderCapacity + 8;
    NamedLine(*this, TRACE_DEBUG) << "\n expanding local provider array, from "
                                  << localProviderCapacity << " to " << grown << endl;
    localProviders = Grown(localProviders, localProviderCapacity, grown);
    index = localProviderCapacity;
    localProviderCapacity = grown;
  }
  localProviders[index] = provider;
  provider->SetLocalListPosition(index);
  ++localProviderCount;
  return index;
}

// Places a subscriber in the same way as a local provider, but returns the new count and not the
// index; the index is stored in the subscriber, which needs it again for SubscriberGone.
int SGroup::InsertSubscriber(SVSuppMember* subscriber) {
  FunctionTrace trace(TRACE_BLOCK, "SGroup::InsertSubscriber");
  int index = -1;
  if (subscriberCount < subscriberCapacity) {
    for (int i = 0; i < subscriberCapacity && index < 0; ++i) {
      if (!subscribers[i]) index = i;
    }
  }
  if (index < 0) {
    const int grown = subscriberCapacity + 8;
    NamedLine(*this, TRACE_DEBUG) << "\n expanding subscriber array, from " << subscriberCapacity
                                  << " to " << grown << endl;
    subscribers = Grown(subscribers, subscriberCapacity, grown);
    index = subscriberCapacity;
    subscriberCapacity = grown;
  }
  subscribers[index] = subscriber;
  subscriber->SetGroupListPosition(index);
  ++subscriberCount;
  if (!subscriber->IsGone()) nodeTable->AddMember(subscriber->GetNodeNum(), subscriber);
  return subscriberCount;
}

// Takes a provider out of the group's list, the local list and the node table, and returns it
// undeleted. compact says that this is the last of a series: it closes the holes and tells the
// target groups that the removals are complete. Before that call the positions of the other
// providers don't move, so a caller can remove several by index.
SProvider* SGroup::RemoveRealProvider(SVSuppIndex svi, SVSuppIndex localIndex, Boolean compact) {
  FunctionTrace trace(TRACE_BLOCK, "SGroup::RemoveRealProvider(SVSuppIndex, SVSuppIndex, Boolean)");
  NamedLine(*this, TRACE_DEBUG3) << "\n removing provider from slot: " << svi << endl;
  SProvider* provider = (svi >= 0 && svi < providerCapacity) ? providers[svi] : nullptr;
  if (!provider) {
    // Nothing of a missing provider can be removed: the counts stay.
    NamedLine(*this, TRACE_FYI) << "Trying to remove from empty provider slot." << endl;
    WriteData(gTraceStream, TRACE_FYI);
    return nullptr;
  }
  if (localIndex >= 0 && localIndex < localProviderCapacity) {
    SProvider* local = localProviders[localIndex];
    if (local != provider) {
      NamedLine(*this, TRACE_FYI) << "\nProvider != in real (" << static_cast<void*>(provider)
                                  << ") local (" << static_cast<void*>(local) << ")" << endl;
      WriteData(gTraceStream, TRACE_FYI);
      provider->WriteData(gTraceStream, TRACE_FYI);
    }
    --localProviderCount;
    localProviders[localIndex] = nullptr;
  }
  providers[svi] = nullptr;
  --providerCount;
  // The node and the index in the node table are read before RemoveFromGroup, which detaches the
  // provider from the group, as both are needed afterwards to take it out of the node table.
  const NodeNum node = provider->GetNodeNum();
  const SVSuppIndex nodeIndex = provider->GetNodeListPosition();
  provider->RemoveFromGroup();
  if (nodeIndex != -1) nodeTable->RemoveMember(node, nodeIndex);
  const int onNode = nodeTable->NumberProviders(node);
  // The count is taken after the removal, so a value below 1 means that the last provider on that
  // node has left. Groups that follow this one then can't keep their own providers on the node,
  // and are told of it.
  if (onNode < 1 && targetCount > 0) {
    for (int i = 0; i < targetCapacity; ++i) {
      if (targets[i]) targets[i]->SourceProvidersGone(node, onNode);
    }
  }
  if (compact) {
    // Moves the remaining providers to the front in their old order. For A, empty, empty, B with 2
    // remaining, A stays, slot 1 is filled with B from slot 3, and the loop ends with remaining at
    // 0. Each moved provider is given its new position, since later removals go by it.
    int remaining = providerCount;
    for (int i = 0; i < providerCapacity && remaining > 0; ++i) {
      if (!providers[i]) {
        int j = i + 1;
        while (j < providerCapacity && !providers[j]) ++j;
        if (j >= providerCapacity) break;
        providers[i] = providers[j];
        providers[j] = nullptr;
        providers[i]->SetGroupListPosition(i);
      }
      --remaining;
    }
    if (remaining != 0) {
      NamedLine(*this, TRACE_FYI)
          << "Reordering list after removing providers, went to end of array,"
          << "\ndid not move right number of entries!" << endl;
      WriteData(gTraceStream, TRACE_FYI);
    }
    // The target groups may be holding back their own failures until now; SourceGroupCompleted
    // lets them go on. This is done just for the compacting call, so they don't start between two
    // removals of one series.
    for (int i = 0; i < targetCapacity && targetCount > 0; ++i) {
      if (targets[i]) targets[i]->SourceGroupCompleted();
    }
  }
  if (providerCount == 0) {
    // The last provider took the state with it, so the group starts again with an empty value. The
    // new value is in place before the old one is deleted, so stateValue doesn't point to freed
    // memory in between. The attributes go as well unless a pending join needs them.
    SStateValue* old = stateValue;
    stateValue = new SStateValue();
    delete old;
    DiscardOldAttributes(FALSE);
  }
  return provider;
}

// Finds the slots from the positions stored in the provider, which must therefore be up to date.
// The provider isn't deleted. A null provider changes nothing and the present count is returned.
int SGroup::RemoveRealProvider(SProvider* provider, Boolean compact) {
  FunctionTrace trace(TRACE_BLOCK, "SGroup::RemoveRealProvider(SProvider*, Boolean)");
  if (provider) {
    RemoveRealProvider(provider->GetGroupListPosition(), provider->GetLocalListPosition(), compact);
  }
  return providerCount;
}

Boolean SGroup::KeepSubscriptionUntilReady(SVProtocol* subscription) {
  // TRUE means that the manager now keeps the subscription until the group has its information;
  // FALSE means that the group is ready and the caller can go on with it. A group that isn't
  // inserted begins a new insertion for the subscriber, and the state is reset first so that flags
  // of the earlier attempt don't linger. The group must have a protocol manager.
  if (Has(kNotInserted)) {
    creationType = kSubscriber;
    state = kInsertPending;
    EstablishMetaGroup();
    protocolMgr->SaveSubscribeProtocol(subscription);
    return TRUE;
  }
  if (Has(kInsertPending) || Has(kNeedsPriming)) {
    protocolMgr->SaveSubscribeProtocol(subscription);
    return TRUE;
  }
  return FALSE;
}

void SGroup::RefuseClientJoin(SJoinProtocol* join) {
  if (!join) return;
  // The join is refused by way of its error, not dropped: it is queued like a normal one, so the
  // client gets its answer when the run comes to it.
  join->SetError(8);
  SaveUnsentProtocol(join);
  EstablishDelayedProtocol(0);
}

void SGroup::NeverCalledIn(const char* cls, const char* operation) {
  // Builds the message from the class and operation names, so NeverCalledIn("A", "b") reports
  // "Routine A::b should never be called."
  const std::string text =
      std::string("Routine ") + cls + "::" + operation + " should never be called.";
  ha_assert(text.c_str(), __FILE__, __LINE__, __DATE__, "1");
}

int SGroup::DeleteAllProviders() {
  FunctionTrace trace(TRACE_BLOCK, "SGroup::DeleteAllProviders");
  // Out of every table first, so that nothing keeps a pointer to it.
  int deleted = 0;
  for (int i = 0; i < providerCapacity && providerCount > 0; ++i) {
    SProvider* p = providers[i];
    if (!p) continue;
    // Removed without compacting, so the providers behind this one keep their slots and the loop
    // index stays right. The loop covers the capacity for the same reason and ends early once the
    // count is 0. Each provider is deleted only after it has left the tables.
    RemoveRealProvider(p, FALSE);
    delete p;
    ++deleted;
  }
  return deleted;
}

// Takes the subscriber out of the node table and the group's table and hands it back; it isn't
// deleted here, so the caller decides what becomes of it. An index outside the table or an empty
// slot gives null and leaves the count alone. The free slot is used again by InsertSubscriber.
SVSuppMember* SGroup::SubscriberGone(SVSuppIndex groupIndex, SVSuppIndex nodeIndex) {
  FunctionTrace trace(TRACE_BLOCK, "SGroup::SubscriberGone");
  SVSuppMember* subscriber =
      (groupIndex >= 0 && groupIndex < subscriberCapacity) ? subscribers[groupIndex] : nullptr;
  if (!subscriber) {
    NamedLine(*this, TRACE_FYI) << "Trying to remove from empty subscriber slot." << endl;
    return nullptr;
  }
  SVSuppMember* inNodes = nodeTable->RemoveMember(subscriber->GetNodeNum(), nodeIndex);
  NamedLine(*this, TRACE_DEBUG) << "\n removing subscriber from slot: " << groupIndex << endl;
  if (inNodes != subscriber) {
    NamedLine(*this, TRACE_FYI) << "Subscriber in group table does not match in node table!"
                                << endl;
    WriteData(gTraceStream, TRACE_FYI);
    subscriber->WriteData(gTraceStream, TRACE_FYI);
    if (inNodes) inNodes->WriteData(gTraceStream, TRACE_FYI);
  }
  subscribers[groupIndex] = nullptr;
  --subscriberCount;
  subscriber->RemoveFromGroup();
  return subscriber;
}

SVSuppMember* SGroup::RemoveSubscriber(SVSuppIndex groupIndex, SVSuppIndex nodeIndex) {
  return SubscriberGone(groupIndex, nodeIndex);
}

void SGroup::UnsubscribeFromTheGroup(SVSuppIndex groupIndex, SVSuppIndex nodeIndex) {
  SubscriberGone(groupIndex, nodeIndex);
}

// TRUE tells the caller that the group has providers and can serve the subscription now. FALSE
// covers the other outcomes: the subscription was queued until the insertion or the priming is
// done, or it was marked with error 1 because the group has no providers, or there was none. The
// caller has to look at the error to tell waiting from refusal.
Boolean SGroup::SubscribeToTheGroup(SVProtocol* subscribe) {
  FunctionTrace trace(TRACE_BLOCK, "SGroup::SubscribeToTheGroup");
  if (!subscribe) return FALSE;
  if (Has(kNotInserted)) {
    weAreGL = FALSE;
    creationType = kSubscriber;
    EstablishMetaGroup();
    SaveUnsentProtocol(subscribe);
    return FALSE;
  }
  if (Has(kInsertPending) || Has(kNeedsPriming)) {
    if (protocolMgr) protocolMgr->SaveSubscribeProtocol(subscribe);
    return FALSE;
  }
  if (providerCount != 0) return TRUE;
  subscribe->SetError(1);
  return FALSE;
}

// Reports the end of the subscription that SetupSourceGroup started. The link is made in both
// directions here, since the source group may not have existed when the subscription was created.
// ready affects just the trace: the link is made in either case.
void SGroup::YourSubscriptionIsFinished(SGroup* srcGroup, Boolean ready) {
  FunctionTrace trace(TRACE_BLOCK, "SGroup::YourSubscriptionIsFinished");
  if (!srcGroup) {
    NamedLine(*this, TRACE_FYI) << "Subscription to the source group finished without a group."
                                << endl;
    return;
  }
  char* name = srcGroup->NameText();
  // A group that dropped its attributes meanwhile wants no source any more.
  if (!sourceGroup && sourceRequired) {
    NamedLine(*this, TRACE_FYI) << "now has its source-group, its name [" << name << "]" << endl;
    sourceGroup = srcGroup;
    sourceEstablished = TRUE;
    srcGroup->InsertTargetGroup(this);
  }
  NamedLine(*this, TRACE_FYI) << (ready ? "Source-group is ready to support us.  Its name ["
                                        : "Source-group is *NOT* ready to support us.  Its name [")
                              << name << "]" << endl;
  delete[] name;
}

// ---- Source and target groups ---------------------------------------------------

void SGroup::DropSourceLink() {
  // Breaks the link from both sides: the source group forgets this one as a target, then the two
  // fields here are cleared together. They belong together, as other methods test
  // sourceEstablished before they use the pointer.
  if (sourceEstablished && sourceGroup) sourceGroup->RemoveTargetGroup(this);
  sourceEstablished = FALSE;
  sourceGroup = nullptr;
}

// Brings the link to the source group in line with the attributes, and may be called again
// whenever they change. It finds out whether a source is required, drops a link that no longer
// fits, links to the group of that name if this daemon has it, and otherwise subscribes to it so
// that it gets created.
void SGroup::SetupSourceGroup() {
  FunctionTrace trace(TRACE_BLOCK, "SGroup::SetupSourceGroup");
  SGroupName name;
  SGroup* linked = sourceEstablished ? sourceGroup : nullptr;
  if (!attributes) {
    sourceRequired = FALSE;
    DropSourceLink();
    return;
  }
  sourceRequired = attributes->GetSourceGroupName(name);
  if (sourceRequired && groupName && name == *groupName) {
    // A group of that name is this one: following itself would make a
    // second group of its name.
    NamedLine(*this, TRACE_WEIRD) << "WEIRD: Group names itself as its source group; no source."
                                  << endl;
    sourceRequired = FALSE;
  }
  if (!sourceRequired || !name.LengthIsValid()) {
    DropSourceLink();
    return;
  }
  SSuppControl* control = SSuppControl::Instance();
  SGroup* found = control ? control->FindGroup(name) : nullptr;
  // The old link is dropped while sourceGroup still points to the old group. Overwriting the
  // pointer first would leave this group in the old source's target table for good.
  if (linked && linked != found) DropSourceLink();
  sourceGroup = found;
  char* text = name.NewTextCopy();
  SSubscribeProtocol* subscription = nullptr;
  if (!sourceGroup) {
    sourceEstablished = FALSE;
    NamedLine(*this, TRACE_FYI) << "Creating group, but the desired source group [" << text
                                << "] does not exist!  Try to create it." << endl;
    // The null group says that the source group doesn't exist here yet. The subscription is made
    // by the special provider, not by a client, and the link follows later in
    // YourSubscriptionIsFinished.
    subscription = new SSubscribeProtocol(this, nullptr, new SGroupName(name), specialProvider);
  } else {
    sourceEstablished = TRUE;
    sourceGroup->InsertTargetGroup(this);
    // The source group is well enough along if its insertion is pending or if it is primed.
    // Otherwise it exists but isn't inserted, and a subscription naming it gets that started.
    if (SourceGroupReadyForGL(4) || SourceGroupReadyForGL(10)) {
      NamedLine(*this, TRACE_FYI) << "Source-group [" << text << "] is inserted or insert pending."
                                  << endl;
    } else {
      NamedLine(*this, TRACE_FYI) << "Must get the source-group [" << text << "] inserted." << endl;
      subscription =
          new SSubscribeProtocol(this, sourceGroup, new SGroupName(name), specialProvider);
    }
  }
  delete[] text;
  // One that ended in its constructor was kept by nobody.
  if (subscription && subscription->FinishedAtOnce()) delete subscription;
}

// A target is entered once. SetupSourceGroup can run several times for the same pair of groups, so
// a repeat is expected: it is traced and neither takes a slot nor raises the count.
void SGroup::InsertTargetGroup(SGroup* target) {
  FunctionTrace trace(TRACE_BLOCK, "SGroup::InsertTargetGroup");
  if (!target) return;
  char* text = target->NameText();
  NamedLine(*this, TRACE_DEBUG) << "and inserting target group: " << text << endl;
  if (FindTargetGroupSlot(target) == -1) {
    const int index = FindTargetOpenSlot();
    targets[index] = target;
    ++targetCount;
  } else {
    NamedLine(*this, TRACE_FYI) << "Target group {" << text
                                << "} is already inserted as a target group." << endl;
  }
  delete[] text;
}

// A null argument gives -1, although the table has null entries, so that a free slot isn't
// mistaken for a match.
int SGroup::FindTargetGroupSlot(SGroup* g) const {
  for (int i = 0; i < targetCapacity; ++i) {
    if (targets && targets[i] == g && g) return i;
  }
  return -1;
}

// Returns a free slot, growing the table by 8 when it is full: with 8 of 8 taken the capacity
// becomes 16 and the result is 8. The slot is only found here; the caller fills it and raises the
// count.
int SGroup::FindTargetOpenSlot() {
  if (targetCount < targetCapacity) {
    for (int i = 0; i < targetCapacity; ++i) {
      if (!targets[i]) return i;
    }
  }
  const int grown = targetCapacity + 8;
  NamedLine(*this, TRACE_DEBUG) << "\n expanding target array, from " << targetCapacity << " to "
                                << grown << endl;
  targets = Grown(targets, targetCapacity, grown);
  const int index = targetCapacity;
  targetCapacity = grown;
  return index;
}

// Clears this side of the link only and returns the number of targets left. A target that isn't
// listed is traced and the count stays. The target's name is read for the trace, so a group that
// is being destroyed has to call this while it still has its name.
int SGroup::RemoveTargetGroup(SGroup* target) {
  FunctionTrace trace(TRACE_BLOCK, "SGroup::RemoveTargetGroup");
  char* text = target ? target->NameText() : nullptr;
  const int index = FindTargetGroupSlot(target);
  if (index < 0) {
    NamedLine(*this, TRACE_FYI) << "Could not find target group to remove:" << (text ? text : "")
                                << endl;
  } else {
    NamedLine(*this, TRACE_DEBUG) << "\n removing target group: " << text << endl;
    targets[index] = nullptr;
    --targetCount;
  }
  delete[] text;
  return targetCount;
}

// Sets just the pointer. A source that is already there is named in the trace and then replaced by
// the new one.
void SGroup::InsertSourceGroup(SGroup* source) {
  FunctionTrace trace(TRACE_BLOCK, "SGroup::InsertSourceGroup");
  char* text = source ? source->NameText() : nullptr;
  if (sourceGroup) {
    char* current = sourceGroup->NameText();
    NamedLine(*this, TRACE_FYI) << "\n and inserting source group when already have one."
                                << "\n current: " << current << "\n new one: " << (text ? text : "")
                                << endl;
    delete[] current;
  } else {
    NamedLine(*this, TRACE_DEBUG) << "\n and inserting source group: " << (text ? text : "")
                                  << endl;
  }
  delete[] text;
  sourceGroup = source;
}

// Called by the source group's destructor, which is walking its own target table at the time. For
// that reason it clears this side only and doesn't call RemoveTargetGroup. sourceRequired is left
// as it is, so SourceTargetJoinCheck can look for the source again later.
void SGroup::RemoveSourceGroup() {
  FunctionTrace trace(TRACE_BLOCK, "SGroup::RemoveSourceGroup");
  if (sourceGroup) {
    char* text = sourceGroup->NameText();
    NamedLine(*this, TRACE_DEBUG) << "\n removing source group: " << text << endl;
    delete[] text;
  } else {
    NamedLine(*this, TRACE_DEBUG) << "\n !no source group! " << endl;
  }
  // The reflections of the source's values keep no pointer to it.
  if (protocolMgr) {
    for (SVProtocol* p : {protocolMgr->PendingReflection(), protocolMgr->GetExecutingProtocol()}) {
      // Both places where a reflection can be are covered, the pending one and the executing one.
      // The cast gives null for an executing protocol of another kind, or for none.
      if (auto* reflection = dynamic_cast<SReflectionProtocol*>(p)) reflection->SourceGroupGone();
    }
  }
  sourceGroup = nullptr;
  sourceEstablished = FALSE;
}

// check is a set of bits, and the tests run in the order 1, 4, 2, 8, each replacing the result of
// the one before, so the last bit that is set decides. With 10, which is 2 and 8, IsInserted is
// asked first and IsPrimed then gives the answer; with 4 it is IsInsertPending. A group that needs
// no source is ready whatever check says.
Boolean SGroup::SourceGroupReadyForGL(int check) {
  FunctionTrace trace(TRACE_BLOCK, "SGroup::SourceGroupReadyForGL");
  if (!sourceRequired) return TRUE;
  if (!sourceEstablished || !sourceGroup) return FALSE;
  Boolean ready = FALSE;
  if (check & 1) ready = TRUE;
  if (check & 4) ready = sourceGroup->IsInsertPending();
  if (check & 2) ready = sourceGroup->IsInserted();
  if (check & 8) ready = sourceGroup->IsPrimed();
  return ready;
}

// The source group has finished with its removals. If this group was waiting for that, its run is
// scheduled and the flag is cleared. The run comes from a job, so it sees the flag already
// cleared.
void SGroup::SourceGroupCompleted() {
  FunctionTrace trace(TRACE_BLOCK, "SGroup::SourceGroupCompleted");
  if (Has(kAwaitingSourceGroup)) {
    gTraceStream << TRACE_LOCATION << TRACE_DEBUG
                 << "Source-group completed failure handling, our turn now.\n"
                 << endl;
    WriteData(gTraceStream, TRACE_DEBUG3);
    EstablishDelayedProtocol(0);
    ClearFlag(kAwaitingSourceGroup);
  } else {
    gTraceStream << TRACE_LOCATION << TRACE_DEBUG
                 << "Source-group completed failure handling, we don't care.\n"
                 << endl;
    WriteData(gTraceStream, TRACE_DEBUG3);
  }
}

// The source group has no provider left on the node, so this group's providers there have to go
// too. The flag is set first, as the source group may still be in the middle of its removals;
// SourceGroupCompleted clears it. The node table informs the members on the node.
void SGroup::SourceProvidersGone(NodeNum node, int /*count*/) {
  FunctionTrace trace(TRACE_BLOCK, "SGroup::SourceProvidersGone");
  SetFlag(kAwaitingSourceGroup);
  const int informed = nodeTable ? nodeTable->SourceProvidersGone(node) : 0;
  // While a protocol runs, joins from that node are dealt with as well, with 32, the cast-out
  // reason, and no run is scheduled here. Otherwise a run is scheduled if a member was informed.
  if (Has(kRunningProtocol)) {
    Boolean voteOwed = FALSE;
    const int cancelled =
        protocolMgr ? protocolMgr->CancelNodeJoins(node, weAreGL, &voteOwed, FALSE, 32) : 0;
    if (cancelled != 0) {
      gTraceStream << TRACE_LOCATION << TRACE_DEBUG3
                   << "Notified joining provider it is to be cast out!" << endl;
    }
  } else if (informed > 0) {
    EstablishDelayedProtocol(0);
    NamedLine(*this, TRACE_FYI) << "Source providers on node[" << node << "] failed, told["
                                << informed << "] members." << endl;
  }
}

// ---- Look-ups ------------------------------------------------------------------

SProvider* SGroup::FindLocalInstance(uint16_t instance) {
  // Searches by instance number alone, over the whole capacity because the table may have holes.
  // FindProvider compares the full identity afterwards.
  FunctionTrace trace(TRACE_BLOCK, "SGroup::FindLocalInstance");
  if (localProviderCount == 0) return nullptr;
  for (int i = 0; i < localProviderCapacity; ++i) {
    if (localProviders[i] && localProviders[i]->GetInstance() == instance) return localProviders[i];
  }
  return nullptr;
}

// Looks for the provider with serial 0 in place of the one given. The change is made in a copy, so
// the caller's id keeps its serial.
SProvider* SGroup::FindInstance(SProviderId* id) {
  FunctionTrace trace(TRACE_BLOCK, "SGroup::FindInstance");
  if (!id) return nullptr;
  SProviderId anySerial = *id;
  anySerial.serial = 0;
  return FindProvider(&anySerial);
}

// For this node the local table is searched by instance, and the hit must then match the full id,
// as an instance number can be used again with another serial. For other nodes the node table is
// asked first. A provider that isn't found gives null.
SProvider* SGroup::FindProvider(SProviderId* id) {
  FunctionTrace trace(TRACE_BLOCK, "SGroup::FindProvider");
  if (!id) return nullptr;
  SProvider* found = nullptr;
  if (id->node == OwnNode()) {
    found = FindLocalInstance(id->instance);
    // A local instance of another serial is another provider.
    if (found && !(*found->GetProviderId() == *id)) found = nullptr;
  } else {
    found = dynamic_cast<SProvider*>(nodeTable->FindMember(id));
    if (!found) {
      NamedLine(*this, TRACE_FYI) << "Provider not in nodeTable for [" << id->node
                                  << "].  Search providerList." << endl;
      // The node table doesn't hold every listed provider: AppendRealProvider leaves out one that
      // is already gone. The list itself is therefore searched before giving up.
      for (int i = 0; i < providerCount && !found; ++i) {
        if (providers[i] && *providers[i]->GetProviderId() == *id) found = providers[i];
      }
    }
  }
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG3 << "Looked for provider for pId[" << *id
               << "] found address [" << static_cast<void*>(found) << "]" << endl;
  return found;
}

// Counts the providers whose client level is below the one given, so 0 means that the whole group
// has at least that level. With client levels 1, 2 and 3 and a level of 3 the result is 2.
int SGroup::CheckProvidersClientLevel(unsigned short level) {
  int n = 0;
  for (int i = 0; i < providerCount; ++i) {
    if (providers[i] && providers[i]->GetProviderId()->clientLevel < level) ++n;
  }
  return n;
}

// The same count for the level of the daemon side of each provider.
int SGroup::CheckProvidersSuppLevel(unsigned short level) {
  int n = 0;
  for (int i = 0; i < providerCount; ++i) {
    if (providers[i] && providers[i]->GetProviderId()->suppLevel < level) ++n;
  }
  return n;
}

// ---- Local fan-outs -------------------------------------------------------------

namespace {

// Calls f on each occupied entry of a table of capacity entries that holds
// count members; count (nothing visited when 0).
template <typename T, typename F>
int EachMember(T** table, int capacity, int count, F f) {
  // The result is the count passed in, not the number of calls made. The table and its capacity
  // are taken at the start, so f must not make the table grow: that frees the old one while the
  // loop still reads it.
  if (count == 0) return 0;
  for (int i = 0; i < capacity; ++i) {
    if (table[i]) f(table[i]);
  }
  return count;
}

}  // namespace

int SGroup::SendLocalNotification(SSuppNotice* notice) {
  FunctionTrace trace(TRACE_BLOCK, "SGroup::SendLocalNotification");
  return EachMember(localProviders, localProviderCapacity, localProviderCount,
                    [notice](SProvider* p) { p->SendMessage(notice); });
}

int SGroup::SendSubscriberNotification(SSuppNotice* notice) {
  FunctionTrace trace(TRACE_BLOCK, "SGroup::SendSubscriberNotification");
  return EachMember(subscribers, subscriberCapacity, subscriberCount,
                    [notice](SVSuppMember* m) { m->SendMessage(notice); });
}

// Makes the protocol the one that each local provider votes on. ClearLocalProtocol undoes this,
// and passes the protocol along so that a provider can tell which one is meant.
int SGroup::SendLocalProtocol(SVProtocol* protocol) {
  FunctionTrace trace(TRACE_BLOCK, "SGroup::SendLocalProtocol");
  return EachMember(localProviders, localProviderCapacity, localProviderCount,
                    [protocol](SProvider* p) { p->SetVotingProtocol(protocol); });
}

int SGroup::ClearLocalProtocol(SVProtocol* protocol) {
  FunctionTrace trace(TRACE_BLOCK, "SGroup::ClearLocalProtocol");
  return EachMember(localProviders, localProviderCapacity, localProviderCount,
                    [protocol](SProvider* p) { p->ClearVotingProtocol(protocol); });
}

// Writes the count in width bytes and then the providers' ids in the short client form or the
// daemon form, and returns the address behind them. The caller sized the space for count, so a
// count of 5 with 3 providers writes 3 ids, and a count of 3 with 5 providers also writes 3. The
// count field holds the number written, and a negative count is treated as 0.
char* SGroup::FillCurrProviders(int count, int width, void* addr, Boolean shortIds) {
  FunctionTrace trace(TRACE_BLOCK, "SGroup::FillCurrProviders");
  if (count != providerCount) {
    NamedLine(*this, TRACE_FYI) << "Curr provider count == " << providerCount
                                << " but input count == " << count << endl;
    WriteData(gTraceStream, TRACE_FYI);
  }
  // Never more ids than the caller sized the space for.
  int n = count < providerCount ? count : providerCount;
  if (n < 0) n = 0;
  char* out = static_cast<char*>(addr);
  // The count goes out byte by byte with the lowest first, so the result doesn't depend on the
  // machine's byte order. 300, which is 0x012C, becomes 2C 01 in two bytes and 2C 01 00 00 in
  // four. With another width no count is written and the ids start at addr.
  if (width == 2) {
    const uint16_t v = static_cast<uint16_t>(n);
    out[0] = static_cast<char>(v & 0xFF);
    out[1] = static_cast<char>(v >> 8);
    out += 2;
  } else if (width == 4) {
    const uint32_t v = static_cast<uint32_t>(n);
    for (int b = 0; b < 4; ++b) out[b] = static_cast<char>((v >> (8 * b)) & 0xFF);
    out += 4;
  }
  for (int i = 0; i < n; ++i) {
    SProviderId* id = providers[i] ? providers[i]->GetProviderId() : nullptr;
    // An empty slot still writes an id, a default one, so that the number of ids agrees with the
    // count already written and the reader stays in step.
    SProviderId none;
    out = shortIds ? (id ? *id : none).PackClientForm(out) : (id ? *id : none).PackDaemonForm(out);
  }
  return out;
}

// ---- Member prints ------------------------------------------------------------

void SGroup::WriteMembers(TraceStream& ts, int flags) {
  ts << "--------------------\n";
  if (flags & 1) {
    ts << " Provider list: " << endl;
    for (int i = 0; i < providerCount; ++i) {
      if (!providers[i]) continue;
      providers[i]->WriteData(ts);
      ts << "\n";
    }
  }
  ts << "--------------------\n";
  if (flags & 2) {
    ts << " Local provider list: " << endl;
    for (int i = 0; i < localProviderCapacity; ++i) {
      if (!localProviders[i]) continue;
      localProviders[i]->WriteData(ts);
      ts << "\n";
    }
  }
  ts << "--------------------\n";
  if (flags & 8) {
    ts << " Local subscriber list: " << endl;
    for (int i = 0; i < subscriberCapacity; ++i) {
      if (!subscribers[i]) continue;
      subscribers[i]->WriteData(ts);
      ts << "\n";
    }
  }
  ts << "--------------------\n";
}

void SGroup::WriteMembers(TraceStream& ts, int flags, TraceLevel level) {
  TraceLevelScope scope(ts);
  ts << TRACE_LOCATION << level;
  WriteMembers(ts, flags);
}

// The short form of WriteMembers with the same bits, giving only the identities on one line per
// list. A null table in the row for local providers means that the entries are read from
// localProviders directly.
void SGroup::WriteMemberIds(TraceStream& ts, int flags) {
  const struct {
    int flag;
    const char* title;
    SVSuppMember* const* table;
    int size;
  } lists[] = {
      {1, "Providers[", reinterpret_cast<SVSuppMember* const*>(providers), providerCount},
      {2, "Local providers[", nullptr, localProviderCapacity},
      {8, "Local subscribers[", subscribers, subscriberCapacity},
  };
  for (const auto& l : lists) {
    if (!(flags & l.flag)) continue;
    ts << l.title;
    for (int i = 0; i < l.size; ++i) {
      SVSuppMember* m = l.table ? l.table[i] : localProviders[i];
      if (m) WriteIdInList(ts, *m->GetProviderId());
    }
    ts << "]" << endl;
  }
}

void SGroup::WriteMemberIds(TraceStream& ts, int flags, TraceLevel level) {
  TraceLevelScope scope(ts);
  ts << TRACE_LOCATION << level;
  WriteMemberIds(ts, flags);
}

void SGroup::WriteLocalProviders(TraceStream& ts) {
  for (int i = 0; i < localProviderCapacity; ++i) {
    if (!localProviders[i]) continue;
    localProviders[i]->WriteData(ts);
    ts << endl;
  }
}
