// The protocol manager: queues, shipping to the group leader, the choice of
// the next protocol, the transient slot, join batching and printing.
#include "SProtocolMgr.h"

#include "SAnnouncementProtocol.h"
#include "SExpelProtocol.h"
#include "SFailureProtocol.h"
#include "SGroup.h"
#include "SGroupAttributes.h"
#include "SJoinProtocol.h"
#include "SProvider.h"
#include "SProviderId.h"
#include "SVProtocol.h"

namespace {

// Holds a group's protocols from proposal to end. New ones wait in the unsent queue until SendToGL
// ships them. On the group leader, shipping files them by kind into the failure, join, subscribe
// and announcement queues or into the single transient and reflection slots, from which
// GetNextProtocol picks. Elsewhere they go out to the leader and wait in the sent queue until a
// broadcast answers them. One protocol at a time occupies the executing slot. Queue walks take
// from the head and append to the tail, so a full walk keeps the order.
constexpr int32_t kDefaultSlotIncrement = 32;
constexpr int32_t kHostMbrSlotIncrement = 128;
constexpr const char kDashes[] = "--------------------\n";

// Batch-control bits of the group attributes.
constexpr int16_t kBatchJoins = 0x1;

// Batching needs a group with attributes and the join bit set; without either, joins queue one by
// one.
Boolean IsBatchingJoins(SGroup* group) {
  SGroupAttributes* attrs = group ? group->GetAttributes() : nullptr;
  return (attrs && (attrs->batchControl & kBatchJoins) != 0) ? TRUE : FALSE;
}

}  // namespace

// A slot increment of zero or less falls back to 32. The queues are built from the slotIncrement
// member, not from the parameter, so that member must be declared before them in the class:
// members are initialised in order of declaration.
SProtocolMgr::SProtocolMgr(SGroup* _group, int _slotIncrement)
    : group(_group),
      slotIncrement(_slotIncrement > 0 ? _slotIncrement : kDefaultSlotIncrement),
      unsentQueue(slotIncrement),
      sentQueue(slotIncrement),
      failureQueue(slotIncrement),
      joinQueue(slotIncrement),
      subscribeQueue(slotIncrement),
      announcementQueue(slotIncrement) {
  FunctionTrace trace(TRACE_BLOCK, "SProtocolMgr::SProtocolMgr(SGroup*, int)");
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "Constructed Protocol Manager for group:";
  if (group) group->WriteName(gTraceStream);
  gTraceStream << endl;
}

// Whatever is still held here dies with the manager: the six queues first, then the transient and
// reflection slots, and the executing protocol last.
SProtocolMgr::~SProtocolMgr() {
  FunctionTrace trace(TRACE_BLOCK, "SProtocolMgr::~SProtocolMgr()");
  struct Named {
    SProtocolQueue& queue;
    const char* text;
  };
  const Named queues[] = {
      {unsentQueue, " unsent protocols from the protocol manager."},
      {sentQueue, " sent protocols from the protocol manager."},
      {failureQueue, " failure protocols from the protocol manager."},
      {joinQueue, " join protocols from the protocol manager."},
      {subscribeQueue, " subscribe protocols from the protocol manager."},
      {announcementQueue, " announce protocols from the protocol manager."},
  };
  for (const Named& q : queues) {
    const int n = DeleteProtocols(q.queue);
    gTraceStream << TRACE_LOCATION << TRACE_FYI << "Deleted " << n << q.text << endl;
  }
  delete transientProtocol;
  transientProtocol = nullptr;
  delete reflectionProtocol;
  reflectionProtocol = nullptr;
  // The test avoids the trace and summary that ClearExecutingProtocol writes when the slot is
  // empty.
  if (executingProtocol) ClearExecutingProtocol();
}

// The protocol is told that it is disowned before it is deleted, so the order of the two calls
// matters. Null is accepted, which lets callers pass the result of a failed lookup.
void SProtocolMgr::DisownAndDestroy(SVProtocol* protocol) {
  if (!protocol) return;
  protocol->DisownProtocol();
  delete protocol;
}

// ---- Saving ---------------------------------------------------------------

void SProtocolMgr::SaveReflectionProtocol(SVProtocol* reflection) {
  FunctionTrace trace(TRACE_BLOCK, "SProtocolMgr::SaveProtocol(SReflectionProtocol*)");
  // Saving the protocol that is already in the slot must not delete it. A different one replaces
  // the old, and null just empties the slot.
  if (reflectionProtocol && reflectionProtocol != reflection) delete reflectionProtocol;
  reflectionProtocol = reflection;
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "Saved a source reflection protocol:";
  if (reflection) reflection->WriteData(gTraceStream);
  gTraceStream << endl;
}

void SProtocolMgr::SaveSubscribeProtocol(SVProtocol* subscription) {
  FunctionTrace trace(TRACE_BLOCK, "SProtocolMgr::SaveProtocol(SSubscribeProtocol*)");
  AddProtocol(subscription, "subscribe", subscribeQueue);
}

void SProtocolMgr::SaveAnnouncementProtocol(SVProtocol* announcement) {
  FunctionTrace trace(TRACE_BLOCK, "SProtocolMgr::SaveProtocol(SAnnouncementProtocol*)");
  AddProtocol(announcement, "announce", announcementQueue);
}

// Refuses a protocol because another one is pending. The error must be set before
// ProtocolIsInvalid, so that it is in place when the refusal is handled. The protocol is deleted
// here, so the caller must not touch it afterwards.
void SProtocolMgr::RefuseColliding(SVProtocol* protocol) {
  protocol->SetError(kProviderHasPending);
  protocol->ProtocolIsInvalid();
  if (group) group->CountDroppedByProtocolMgr();
  delete protocol;
}

// The slot holds one protocol and the first to arrive keeps it. A later one is refused and deleted
// at once, so a caller cannot assume that its protocol still exists after this call.
void SProtocolMgr::SaveTransientProtocol(SVProtocol* protocol) {
  FunctionTrace trace(TRACE_BLOCK, "SProtocolMgr::SaveTransientProtocol(SVProtocol*)");
  if (!transientProtocol) {
    transientProtocol = protocol;
    return;
  }
  RefuseColliding(protocol);
}

void SProtocolMgr::SaveUnsentProtocol(SVProtocol* protocol) {
  FunctionTrace trace(TRACE_BLOCK, "SProtocolMgr::SaveUnsentProtocol(SProtocol*)");
  // SetState comes before queueing because SendToGL checks for Unsubmitted when it takes the
  // protocol out again. A protocol put back after a search passes through here too and gets the
  // same state.
  protocol->SetState(Unsubmitted);
  AddProtocol(protocol, "unsent", unsentQueue);
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "Stored unsent protocol, now have ["
               << unsentQueue.Count() << "] unsent." << endl;
  gTraceStream << TRACE_DEBUG3;
  if (!gTraceStream.LineEnabled()) return;  // spare the print's walk
  protocol->WriteData(gTraceStream);
  gTraceStream << endl;
}

void SProtocolMgr::SaveSentProtocol(SVProtocol* protocol) {
  FunctionTrace trace(TRACE_BLOCK, "SProtocolMgr::SaveSentProtocol(SVProtocol*)");
  // Submitted is what a resend after a leader failure expects to find on entries of this queue.
  protocol->SetState(Submitted);
  AddProtocol(protocol, "sent", sentQueue);
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "Stored sent protocol, now have ["
               << sentQueue.Count() << "] sent." << endl;
  gTraceStream << TRACE_DEBUG3;
  if (!gTraceStream.LineEnabled()) return;  // spare the print's walk
  protocol->WriteData(gTraceStream);
  gTraceStream << endl;
}

// ---- Running --------------------------------------------------------------

SVProtocol* SProtocolMgr::GetNextProtocol() {
  FunctionTrace trace(TRACE_BLOCK, "SProtocolMgr::GetNextProtocol()");
  // An announcement returns before the transient slot is looked at, so a waiting transient is
  // neither run nor refused in that round.
  if (announcementQueue.Count() > 0) return NextProtocol(announcementQueue);
  if (transientProtocol) {
    SVProtocol* transient = transientProtocol;
    transientProtocol = nullptr;
    // The transient gets one chance only. With one join queued, for example, it is refused as
    // colliding and the join is returned further down; it does not stay in the slot for a later
    // round.
    if (failureQueue.Count() == 0 && joinQueue.Count() == 0 && !reflectionProtocol) {
      return transient;
    }
    RefuseColliding(transient);
  }
  if (failureQueue.Count() > 0) return NextProtocol(failureQueue);
  if (reflectionProtocol) {
    SVProtocol* reflection = reflectionProtocol;
    reflectionProtocol = nullptr;
    return reflection;
  }
  if (joinQueue.Count() > 0) return NextProtocol(joinQueue);
  return nullptr;
}

// The slot is emptied before the group hears that the protocol ended, so the group finds no
// executing protocol if it looks for the next one. Execution may complete a protocol at once,
// which is why the running steps finish with this check.
void SProtocolMgr::EndIfCompleted() {
  if (executingProtocol && executingProtocol->IsCompleted()) {
    ClearExecutingProtocol();
    if (group) group->EndedProtocol();
  }
}

// Runs a protocol handed in by the caller and takes ownership of it. It may already be deleted on
// return, either because it was invalid or because it completed during Execute.
void SProtocolMgr::ExecuteThisProtocol(SVProtocol* protocol) {
  FunctionTrace trace(TRACE_BLOCK, "SProtocolMgr::ExecuteThisProtocol(SProtocol*)");
  if (!protocol) return;
  if (group) group->StartingProtocol();
  if (!protocol->IsProtocolValid()) {
    protocol->ProtocolIsInvalid();
    delete protocol;
    // StartingProtocol was already called above, so the group must also be told of the end, or it
    // would go on believing that a protocol runs.
    if (group) group->EndedProtocol();
    return;
  }
  // The token is read after StartingProtocol, so the protocol carries the group's token as it
  // stands once the start has been noted.
  if (group) protocol->SetProtocolToken(group->ProtocolToken());
  if (executingProtocol && executingProtocol != protocol) {
    gTraceStream << TRACE_LOCATION << TRACE_FYI
                 << "GL sent us a protocol to execute, but there is a protocol here." << endl;
    // Only a different protocol is displaced; handing in the one already in the slot must not
    // destroy it just before it runs.
    DisownAndDestroy(executingProtocol);
  }
  executingProtocol = protocol;
  protocol->AddState(Executing);
  // Slot and state are set before Execute, so code reached from it can find this protocol as the
  // executing one.
  protocol->Execute();
  EndIfCompleted();
}

// Only installs the protocol; running it is left to ExecuteCurrent. The displaced protocol is
// printed and destroyed before the group is told of the start, and installing the same one twice
// destroys nothing.
void SProtocolMgr::SetExecutingProtocol(SVProtocol* protocol) {
  FunctionTrace trace(TRACE_BLOCK, "SProtocolMgr::SetExecutingProtocol(SVProtocol*)");
  if (executingProtocol && executingProtocol != protocol) {
    gTraceStream << TRACE_LOCATION << TRACE_FYI
                 << "GL sent us a protocol to execute, but there is a protocol here." << endl;
    TraceSummary(gTraceStream, TRACE_FYI);
    if (protocol) protocol->WriteData(gTraceStream, TRACE_FYI);
    // The manager alone holds the displaced protocol: it goes now.
    DisownAndDestroy(executingProtocol);
  }
  if (group) group->StartingProtocol();
  executingProtocol = protocol;
}

void SProtocolMgr::ExecuteCurrent() {
  FunctionTrace trace(TRACE_BLOCK, "SProtocolMgr::ExecuteCurrent()");
  if (!executingProtocol) {
    gTraceStream << TRACE_LOCATION << TRACE_DEBUG3 << "No protocol to execute in ExecuteCurrent."
                 << endl;
    return;
  }
  // A protocol that has already completed is not run again, but it is still cleared and the group
  // still told.
  if (!executingProtocol->IsCompleted()) executingProtocol->Execute();
  EndIfCompleted();
}

// Validity is checked at shipping time because a protocol may have gone stale while it waited. An
// invalid one is told so and deleted, and does not count as shipped. Either way the pointer is
// spent for the caller.
void SProtocolMgr::ShipOrRefuse(SVProtocol* protocol, int& shipped) {
  if (protocol->IsProtocolValid()) {
    ShipTheProtocol(protocol);
    ++shipped;
  } else {
    protocol->ProtocolIsInvalid();
    delete protocol;
  }
}

// Traces only: a protocol in the wrong state is still shipped by ShipQueued. States are bits, so
// one shared bit with expectedState is enough to pass.
void SProtocolMgr::ReportWrongState(SVProtocol* protocol, int expectedState,
                                    const char* wrongState) {
  if ((protocol->GetState() & expectedState) != 0) return;
  gTraceStream << TRACE_LOCATION << TRACE_FYI << wrongState << endl;
  TraceSummary(gTraceStream, TRACE_FYI);
  protocol->WriteData(gTraceStream, TRACE_FYI);
}

// The count is fixed by the caller because shipping from the sent queue can append to that same
// queue. With three sent protocols on a daemon that does not lead, each is taken, sent and stored
// at the tail again; a loop until empty would never end.
void SProtocolMgr::ShipQueued(SProtocolQueue& queue, int count, int expectedState,
                              const char* wrongState, int& shipped) {
  for (int i = 0; i < count; ++i) {
    SVProtocol* protocol = queue.Take();
    if (!protocol) break;
    ReportWrongState(protocol, expectedState, wrongState);
    ShipOrRefuse(protocol, shipped);
  }
}

// Ships what is waiting and returns how many protocols went out. After a leader failure the sent
// ones go again as well: with two sent and three unsent, up to five are shipped, less those found
// invalid. If this daemon leads now, ShipTheProtocol files them in the local queues instead of
// sending them.
int SProtocolMgr::SendToGL() {
  FunctionTrace trace(TRACE_BLOCK, "SProtocolMgr::SendToGL()");
  const int unsent = unsentQueue.Count();
  int n = unsent;
  const Boolean resending = group && group->IsResendingRequests();
  // Both counts are taken before anything is shipped, because shipping unsent protocols adds to
  // the sent queue and those must not go out twice.
  const int sent = sentQueue.Count();
  if (resending) {
    n += sent;
    // A vote already submitted for the running protocol is sent again too. It is not part of n, so
    // it goes out even when both queues are empty.
    if (executingProtocol && group && (group->State() & kRunningProtocol) &&
        executingProtocol->VoteSubmitted()) {
      executingProtocol->SendVoteToGL();
      EndIfCompleted();
    }
  }
  if (n == 0) {
    gTraceStream << TRACE_LOCATION << TRACE_DEBUG3
                 << "In ProtocolMgr::SendToGL - no protocols to be sent." << endl;
    return 0;
  }
  int shipped = 0;
  if (resending) {
    gTraceStream << TRACE_LOCATION << TRACE_DEBUG3 << "Resending [" << sent
                 << "] sent protocols due to GL failure!\n";
    TraceSummary(gTraceStream, TRACE_DEBUG3);
    // Earlier requests go before the unsent ones, which keeps the order in which they were
    // proposed.
    ShipQueued(sentQueue, sent, Submitted, "Sent protocol is not in sent state!", shipped);
    group->ClearResendingRequests();
  }
  ShipQueued(unsentQueue, unsent, Unsubmitted, "Unsent protocol is not in unsent state!", shipped);
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG3 << "Sent [" << shipped << "] protocols to the GL!"
               << endl;
  return shipped;
}

void SProtocolMgr::ClearExecutingProtocol() {
  FunctionTrace trace(TRACE_BLOCK, "SProtocolMgr::ClearExecutingProtocol()");
  if (!executingProtocol) {
    gTraceStream << TRACE_LOCATION << TRACE_FYI
                 << "SProtocolMgr::ClearExecutingProtocol(), but executingProtocol == NULL."
                 << endl;
    TraceSummary(gTraceStream, TRACE_DEBUG);
    return;
  }
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG3 << "Clearing the now-completed executing protocol."
               << endl;
  SVProtocol* protocol = executingProtocol;
  // The slot is emptied before the destruction, so nothing reached from the destructor can find a
  // protocol that is half gone.
  executingProtocol = nullptr;
  DisownAndDestroy(protocol);
}

// Tells whether the failure at the head of the queue still waits for its source group. Only the
// head is looked at, since it is the next failure to run. When it does not wait, or when no
// failure is queued, the group's awaiting mark is cleared as a side effect.
Boolean SProtocolMgr::HaveUnreadyFailures() {
  FunctionTrace trace(TRACE_BLOCK, "SProtocolMgr::HaveUnreadyFailures()");
  // Failures wait for a source group only in reflection targets.
  if (!group || !group->SourceGroupRequired()) return FALSE;
  auto* first = dynamic_cast<SFailureProtocol*>(failureQueue.Peek());
  if (first && !first->SourceGroupDone()) return TRUE;
  group->ClearAwaitingSourceGroup();
  return FALSE;
}

// Failures go before joins in GetNextProtocol, so a join is ready only when no failure waits.
Boolean SProtocolMgr::JoinIsReady() {
  return (joinQueue.Count() > 0 && failureQueue.Count() == 0) ? TRUE : FALSE;
}

// The leader counts its join queue, another daemon the joins it has sent. Both count protocols,
// not providers: a batch of three joiners counts as one.
int SProtocolMgr::NumberOfPendingJoins(Boolean gl) {
  FunctionTrace trace(TRACE_BLOCK, "SProtocolMgr::NumberOfPendingJoins(Boolean gl)");
  if (gl) return joinQueue.Count();
  int joins = 0;
  for (int32_t i = 0; i < sentQueue.Count(); ++i) {
    if (sentQueue.At(i)->GetType() == Join) ++joins;
  }
  return joins;
}

Boolean SProtocolMgr::ExecutingProtocolIsThisType(int protType) {
  return (executingProtocol && executingProtocol->GetType() == protType) ? TRUE : FALSE;
}

void SProtocolMgr::ClearReflectionProtocol() {
  FunctionTrace trace(TRACE_BLOCK, "SProtocolMgr::ClearReflectionProtocol()");
  delete reflectionProtocol;
  reflectionProtocol = nullptr;
}

// Empties the subscribe queue. Without execute the protocols are simply deleted. The count is
// taken first, so a subscription queued while another executes waits for the next call.
void SProtocolMgr::FulfillWaitingSubscribers(Boolean execute) {
  FunctionTrace trace(TRACE_BLOCK, "SProtocolMgr::FulfillWaitingSubscribers(Boolean execute)");
  const int n = subscribeQueue.Count();
  for (int i = 0; i < n; ++i) {
    SVProtocol* protocol = subscribeQueue.Take();
    if (!protocol) break;
    if (execute) protocol->Execute();
    delete protocol;
  }
}

// Empties the unsent queue. Subscriptions are executed and deleted, joins are passed to the group,
// and anything else is traced and deleted.
void SProtocolMgr::RejectUnsentSubscriptions() {
  FunctionTrace trace(TRACE_BLOCK, "SProtocolMgr::RejectUnsentSubscriptions()");
  const int n = unsentQueue.Count();
  for (int i = 0; i < n; ++i) {
    SVProtocol* protocol = unsentQueue.Take();
    if (!protocol) break;
    auto* join = protocol->GetType() == Join ? dynamic_cast<SJoinProtocol*>(protocol) : nullptr;
    if (protocol->GetType() == Subscribe) {
      protocol->Execute();
      delete protocol;
    } else if (join && group) {
      // The join is not deleted here: it passes to the group, and this manager keeps no pointer to
      // it.
      group->EstablishDelayedJoin(join);
    } else {
      RejectOther(protocol,
                  "Rejecting unsent subscriptions, should be nothing but "
                  "subscribe and join protocols here!");
    }
  }
}

void SProtocolMgr::RejectOther(SVProtocol* protocol, const char* text) {
  gTraceStream << TRACE_LOCATION << TRACE_FYI << text << endl;
  TraceSummary(gTraceStream, TRACE_FYI);
  protocol->WriteData(gTraceStream, TRACE_FYI);
  delete protocol;
}

// ---- Queues ---------------------------------------------------------------

int SProtocolMgr::AddProtocol(SJoinProtocol* join) {
  FunctionTrace trace(TRACE_BLOCK, "SProtocolMgr::AddProtocol(SJoinProtocol*)");
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG3 << "Adding a join protocol, now have ["
               << joinQueue.Count() << "] joins." << endl;
  Boolean merged = FALSE;
  if (joinQueue.Count() > 0 && IsBatchingJoins(group)) {
    const int n = joinQueue.Count();
    for (int i = 0; i < n; ++i) {
      SVProtocol* queued = joinQueue.Take();
      auto* queuedJoin = dynamic_cast<SJoinProtocol*>(queued);
      // The merged test must come first: after a merge join points to a deleted protocol and may
      // not be passed on again.
      if (!merged && queuedJoin && join && queuedJoin->BatchTogether(join)) {
        merged = TRUE;
        DisownAndDestroy(join);
      }
      // Each entry goes back at once, merged or not, so the full walk leaves the order as it was.
      AddProtocol(queued, "join", joinQueue);
    }
  }
  if (!merged) AddProtocol(join, "join", joinQueue);
  return joinQueue.Count();
}

// Queues a failure. When the group batches leaves, it is folded together with the queued failures
// until one protocol, the keeper, is left. The caller's pointer may be gone afterwards, because
// the new failure can be the one that is absorbed.
int SProtocolMgr::AddProtocol(SFailureProtocol* failure) {
  FunctionTrace trace(TRACE_BLOCK, "SProtocolMgr::AddProtocol(SFailureProtocol*)");
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG3 << "Adding a failure protocol, now have ["
               << failureQueue.Count() << "] failures." << endl;
  if (!failure) return failureQueue.Count();
  if (failureQueue.Count() > 0 && group && group->BatchLeaves()) {
    SFailureProtocol* keeper = failure;
    const int n = failureQueue.Count();
    for (int i = 0; i < n; ++i) {
      SVProtocol* queued = failureQueue.Take();
      auto* queuedFailure = dynamic_cast<SFailureProtocol*>(queued);
      if (!queuedFailure) {
        AddProtocol(queued, "failure", failureQueue);
        continue;
      }
      // The protocol with more changing providers absorbs the other, and on a tie the queued one
      // wins. A new failure of two thus absorbs a queued one of one, while against a queued
      // failure of two it is itself absorbed and deleted.
      if (keeper->NumberChanging() > queuedFailure->NumberChanging()) {
        keeper->BatchTogether(queuedFailure);
        DisownAndDestroy(queuedFailure);
      } else {
        queuedFailure->BatchTogether(keeper);
        DisownAndDestroy(keeper);
        keeper = queuedFailure;
      }
    }
    // The keeper is appended after the walk, so it stands behind any entry that could not be
    // folded.
    AddProtocol(keeper, "failure", failureQueue);
    group->SetImplicitFailureRejection(FALSE);
    return failureQueue.Count();
  }
  return AddProtocol(failure, "failure", failureQueue);
}

// The plain append shared by all queues, without batching. A true result from Append is the signal
// to grow the queue.
int SProtocolMgr::AddProtocol(SVProtocol* protocol, const char* queueName, SProtocolQueue& queue) {
  if (queue.Append(protocol)) ExpandProtocolQueue(queueName, queue);
  return queue.Count();
}

// Passes a protocol on and takes ownership of it. With no group, or as leader, it is filed by kind
// for GetNextProtocol; otherwise it is sent and kept until the answer comes. It may be merged,
// refused or deleted as unsupported on the way, so the caller must not use it again.
void SProtocolMgr::ShipTheProtocol(SVProtocol* protocol) {
  FunctionTrace trace(TRACE_BLOCK, "SProtocolMgr::ShipTheProtocol(SVProtocol*)");
  protocol->SetState(Submitted);
  if (!group || group->WeAreGL()) {
    if (group) group->CountProtocolReceived();
    switch (protocol->GetType()) {
      case Join:
        // Only a join protocol batches; anything else of that kind just queues.
        if (auto* join = dynamic_cast<SJoinProtocol*>(protocol)) {
          AddProtocol(join);
        } else {
          AddProtocol(protocol, "join", joinQueue);
        }
        return;
      case FailureLeave:
      case CastOut:
        if (auto* failure = dynamic_cast<SFailureProtocol*>(protocol)) {
          AddProtocol(failure);
        } else {
          AddProtocol(protocol, "failure", failureQueue);
        }
        return;
      case Expel:
      case Leave:
      case StateValueChange:
      // These four kinds share the one transient slot, so a second proposal among them is refused
      // while the first still waits.
      case ProviderMessage: SaveTransientProtocol(protocol); return;
      case Subscribe: SaveSubscribeProtocol(protocol); return;
      case SourceStateReflection: SaveReflectionProtocol(protocol); return;
      case TimeLimitAnnouncement:
      case ResponsivenessAnnouncement: SaveAnnouncementProtocol(protocol); return;
      default:
        gTraceStream << TRACE_LOCATION << TRACE_FYI << "Usupported (at this time) protocol type ["
                     << protocol->GetType() << "]." << endl;
        TraceSummary(gTraceStream, TRACE_FYI);
        protocol->WriteData(gTraceStream, TRACE_FYI);
        delete protocol;
        return;
    }
  }
  protocol->SendToGL(TRUE);
  // A subscription waits in the subscribe queue on either path, where FulfillWaitingSubscribers
  // finds it. It therefore never enters the sent queue here and is not resent from there.
  if (protocol->GetType() == Subscribe) {
    SaveSubscribeProtocol(protocol);
  } else {
    SaveSentProtocol(protocol);
  }
}

// Takes the head out, so the caller becomes its holder; QueryProtocol only looks at it and leaves
// it queued.
SVProtocol* SProtocolMgr::NextProtocol(SProtocolQueue& queue) {
  if (queue.Count() == 0) return nullptr;
  SVProtocol* protocol = queue.Take();
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG3 << "In NextProtocol, now have [" << queue.Count()
               << "] protocols in queue." << endl;
  return protocol;
}

SVProtocol* SProtocolMgr::QueryProtocol(SProtocolQueue& queue) {
  if (queue.Count() == 0) return nullptr;
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG3 << "In QueryProtocol, have [" << queue.Count()
               << "] protocols in queue." << endl;
  return queue.Peek();
}

// Growth is by a fixed step, not by doubling: with an increment of 32, a queue of 32 slots goes to
// 64 and then to 96.
void SProtocolMgr::ExpandProtocolQueue(const char* queueName, SProtocolQueue& queue) {
  FunctionTrace trace(TRACE_BLOCK, "SProtocolMgr::ExpandProtocolQueue(char*, queue)");
  const int32_t oldSize = queue.Size();
  const int32_t newSize = oldSize + slotIncrement;
  gTraceStream << TRACE_LOCATION << TRACE_FYI << "Expanding [" << queueName << "] queue from ["
               << oldSize << "] to [" << newSize << "] slots." << endl;
  queue.Expand(newSize);
  TraceSummary(gTraceStream, TRACE_DEBUG3);
}

int SProtocolMgr::DeleteProtocols(SProtocolQueue& queue) {
  int n = 0;
  // Take gives null on an empty queue, which ends the loop.
  while (SVProtocol* protocol = queue.Take()) {
    DisownAndDestroy(protocol);
    ++n;
  }
  return n;
}

// ---- Matching, collisions and cancelling ----------------------------------

namespace {

// Compares the ids by value, so a separate copy of the same id matches. A missing protocol,
// proposer id or pId gives FALSE.
Boolean ProposedBy(SVProtocol* protocol, SProviderId* pId) {
  SProviderId* proposer = protocol ? protocol->GetProposerId() : nullptr;
  return (proposer && pId && *proposer == *pId) ? TRUE : FALSE;
}

// Null also when the proposer is there but is not a provider, so null does not prove that there
// was no proposer.
SProvider* ProposingProvider(SVProtocol* protocol) {
  return protocol ? dynamic_cast<SProvider*>(protocol->GetProposer()) : nullptr;
}

// The group's special provider can propose protocols without being an ordinary local joiner; the
// lookups below treat its id apart.
Boolean IsSpecialId(SGroup* group, SProviderId* pId) {
  SProvider* special = group ? group->SpecialProvider() : nullptr;
  return (special && pId && *special->GetProviderId() == *pId) ? TRUE : FALSE;
}

Boolean InImplicitFailureMode(SGroup* group) {
  return (group && (group->State() & kImplicitFailureRejection)) ? TRUE : FALSE;
}

}  // namespace

// Despite its name this removes the match from the sent queue: the caller then holds it and must
// delete it or store it again.
SVProtocol* SProtocolMgr::FindSentProtocol(SProviderId* pId, int kind) {
  FunctionTrace trace(TRACE_BLOCK, "SProtocolMgr::FindSentProtocol(SProviderId*, int)");
  if (sentQueue.Count() == 0) {
    gTraceStream << TRACE_LOCATION << TRACE_DEBUG3
                 << "Trying to find sent protocol, but none are here." << endl;
    return nullptr;
  }
  return TakeProposed(sentQueue, &SProtocolMgr::SaveSentProtocol, pId, kind);
}

// Takes the first protocol of this kind and proposer out of the queue and passes the rest to save,
// which appends them again. From A, B, C with B and C matching, B is returned and the queue holds
// A, C. The save method must append to this same queue, or the walk would empty it.
SVProtocol* SProtocolMgr::TakeProposed(SProtocolQueue& queue,
                                       void (SProtocolMgr::*save)(SVProtocol*), SProviderId* pId,
                                       int kind) {
  SVProtocol* found = nullptr;
  const int n = queue.Count();
  for (int i = 0; i < n; ++i) {
    SVProtocol* protocol = queue.Take();
    if (!protocol) break;
    if (!found && protocol->GetType() == kind && ProposedBy(protocol, pId)) {
      found = protocol;
      continue;
    }
    (this->*save)(protocol);
  }
  return found;
}

// Deletes the local copy of a sent protocol and returns the provider that proposed it. Null means
// that no protocol matched or that its proposer is not a provider.
SProvider* SProtocolMgr::ClearSentProtocol(SProviderId* pId, int kind) {
  FunctionTrace trace(TRACE_BLOCK, "SProtocolMgr::ClearSentProtocol(SProviderId*, int)");
  SVProtocol* protocol = FindSentProtocol(pId, kind);
  if (!protocol) return nullptr;
  // The proposer must be read before the protocol is disowned and deleted.
  SProvider* proposer = ProposingProvider(protocol);
  protocol->DisownProtocol();
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG3 << "Destroying a sent protocol, proposed by["
               << *pId << "]" << endl;
  delete protocol;
  return proposer;
}

// Matches a protocol named in a broadcast with the local proposal behind it, removes that proposal
// and returns its provider. With inError the proposal is refused with errCode; otherwise it is
// just cleared. When nothing was sent from here, the group's provider list is consulted only in
// implicit failure mode.
SProvider* SProtocolMgr::FindLocalProtocol(SProviderId* pId, int kind, Boolean inError,
                                           int errCode) {
  FunctionTrace trace(TRACE_BLOCK,
                      "SProtocolMgr::FindLocalProtocol(SProviderId*, int, Boolean, int)");
  if (!pId) return nullptr;
  if (inError) {
    SVProtocol* protocol = FindSentProtocol(pId, kind);
    if (!protocol) {
      gTraceStream << TRACE_LOCATION << TRACE_FYI
                   << "Cannot find local sent protocol that is in error!\n"
                   << "pId[" << *pId << "] type[" << kind << "] errCode[" << errCode << "]" << endl;
      return nullptr;
    }
    // The provider is fetched first, since the protocol is gone by the time it is returned.
    SProvider* proposer = ProposingProvider(protocol);
    protocol->SetError(errCode);
    protocol->ProtocolIsInvalid();
    delete protocol;
    return proposer;
  }
  SProvider* found = ClearSentProtocol(pId, kind);
  const Boolean implicit = InImplicitFailureMode(group);
  // For the special provider, an unexpected mode or a missing protocol is only traced. The result
  // stands as found, with no search in the group.
  if (IsSpecialId(group, pId)) {
    if (!implicit) {
      gTraceStream << TRACE_LOCATION << TRACE_WEIRD
                   << "Finding local protocol for kgsProvider, not in implicit failure mode."
                   << endl;
    } else if (!found) {
      gTraceStream << TRACE_LOCATION << TRACE_WEIRD
                   << "Find local protocol for kgsProvider-proposed protocol, didn't find it."
                   << endl;
    }
    return found;
  }
  if (found) return found;
  if (implicit && group) found = group->FindProvider(pId);
  if (found) return found;
  if (kind == Join) {
    // A join under this provider id with no proposal here is taken as a reincarnated provider. The
    // mark stays until FindLocalFailureProtocol meets the failure of such a provider.
    reincarnatedProviderSeen = TRUE;
    gTraceStream << TRACE_LOCATION << TRACE_FYI << "Have reincarnated provider id " << *pId
                 << " in bcast, no local protocol found." << endl;
  } else {
    gTraceStream << TRACE_LOCATION << TRACE_FYI << "Local provider id " << *pId
                 << "in bcast, but no local protocol found." << endl;
    TraceSummary(gTraceStream, TRACE_FYI);
  }
  return nullptr;
}

// The counterpart of FindLocalProtocol for failures. The group is searched in any mode when no
// local proposal is found, since a provider can fail without having proposed anything from here. A
// kind other than FailureLeave is traced but still used for the search.
SProvider* SProtocolMgr::FindLocalFailureProtocol(SProviderId* pId, int reason, int kind) {
  FunctionTrace trace(TRACE_BLOCK,
                      "SProtocolMgr::FindLocalFailureProtocol(SProviderId*, int, int)");
  if (!pId) return nullptr;
  if (kind != FailureLeave) {
    gTraceStream << TRACE_LOCATION << TRACE_FYI << "Looking for failure protocol, but given type ["
                 << kind << "]" << endl;
    TraceSummary(gTraceStream, TRACE_FYI);
  }
  SProvider* found = ClearSentProtocol(pId, kind);
  const Boolean implicit = InImplicitFailureMode(group);
  if (IsSpecialId(group, pId)) {
    if (implicit && !found) {
      gTraceStream << TRACE_LOCATION << TRACE_WEIRD
                   << "Find local protocol for kgsProvider-proposed protocol, didn't find it."
                   << endl;
    } else if (!implicit) {
      gTraceStream << TRACE_LOCATION << TRACE_WEIRD
                   << "Finding local protocol for kgsProvider, not in implicit failure mode."
                   << endl;
    }
    return found;
  }
  if (found) return found;
  if (!implicit) {
    gTraceStream << TRACE_LOCATION << TRACE_FYI << "Running failure protocol for pId [" << *pId
                 << "] reason[" << reason << "]-no local protocol found." << endl;
  }
  found = group ? group->FindProvider(pId) : nullptr;
  if (!found) {
    gTraceStream << TRACE_LOCATION << TRACE_FYI << "Failed provider " << *pId
                 << " not found in group!" << endl;
    TraceSummary(gTraceStream, TRACE_FYI);
    return nullptr;
  }
  if (found->IsReincarnated()) {
    gTraceStream << TRACE_LOCATION << TRACE_FYI << "Running failure for reincarnated provider "
                 << *pId << endl;
    // The failure now running deals with the reincarnated provider, so the mark set by
    // FindLocalProtocol is lowered.
    reincarnatedProviderSeen = FALSE;
  }
  return found;
}

// Refuses the sent proposals that the given token has made outdated and returns how many. Of three
// sent protocols, one that cannot collide and one that already carries this token go back into the
// queue; a third with another token is refused, and the result is 1.
int SProtocolMgr::TransientProtocolCollisions(const SProtocolToken& token) {
  FunctionTrace trace(TRACE_BLOCK,
                      "SProtocolMgr::TransientProtocolCollisions(const SProtocolToken&)");
  if (sentQueue.Count() == 0) {
    gTraceStream << TRACE_LOCATION << TRACE_DEBUG3 << "No sent protocols to refuse as collisions."
                 << endl;
    return 0;
  }
  int collided = 0;
  const int n = sentQueue.Count();
  for (int i = 0; i < n; ++i) {
    SVProtocol* protocol = sentQueue.Take();
    if (!protocol) break;
    if (!protocol->CanCollide() || *protocol->GetProtocolToken() == token) {
      SaveSentProtocol(protocol);
      continue;
    }
    {
      TraceLevelScope keep(gTraceStream);
      gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "Colliding a protocol proposal, current "
                   << token << endl;
    }
    protocol->WriteData(gTraceStream, TRACE_DEBUG3);
    // The refusal counts the protocol in the group's total dropped.
    if (group) group->CountDroppedByProtocolMgr();
    // The error must be in place before the protocol is declared invalid, and the deletion comes
    // last.
    protocol->SetError(kOutdatedSequence);
    protocol->ProtocolIsInvalid();
    DisownAndDestroy(protocol);
    ++collided;
  }
  return collided;
}

// Takes the matching unsent protocol out and lets flags decide its fate. Bit 1 destroys it and
// overrides the others, bit 8 files it as sent, bit 2 keeps it out of the unsent queue, and bit 4
// returns it. With 4 alone the result is still queued and belongs to the manager; with 6 it is out
// of the queue and belongs to the caller.
SVProtocol* SProtocolMgr::FindAndClearUnsentProtocol(SProviderId* pId, int kind, int flags) {
  FunctionTrace trace(TRACE_BLOCK,
                      "SProtocolMgr::FindAndClearUnsentProtocol(SProviderId*, int, int)");
  if (unsentQueue.Count() == 0) {
    gTraceStream << TRACE_LOCATION << TRACE_DEBUG3
                 << "Trying to find unsent protocol, but none are here." << endl;
    return nullptr;
  }
  SVProtocol* match = TakeProposed(unsentQueue, &SProtocolMgr::SaveUnsentProtocol, pId, kind);
  if (!match) return nullptr;
  if (flags & 1) {
    gTraceStream << TRACE_LOCATION << TRACE_DEBUG3 << "Destroying an unsent protocol, proposed by["
                 << *pId << "]" << endl;
    DisownAndDestroy(match);
    return nullptr;
  }
  if (flags & 8) {
    SaveSentProtocol(match);
    // Filed as sent, it is the sent queue's: it does not go back as unsent.
    return (flags & 4) ? match : nullptr;
  }
  // The protocol goes back at the tail, so it loses its place to the others that were waiting.
  if (!(flags & 2)) SaveUnsentProtocol(match);
  return (flags & 4) ? match : nullptr;
}

// Removes one joiner from the queued joins. A batch with joiners left stays queued; with bit 4 the
// caller then gets a new join for the cancelled joiner alone. When nobody is left, bit 1 destroys
// the join and otherwise bit 4 hands it over. In both cases a returned join belongs to the caller.
SJoinProtocol* SProtocolMgr::CancelJoinProtocol(SProviderId* pId, int flags) {
  FunctionTrace trace(TRACE_BLOCK, "SProtocolMgr::CancelJoinProtocol(SProviderId*, int)");
  SJoinProtocol* result = nullptr;
  Boolean matched = FALSE;
  const int n = joinQueue.Count();
  for (int i = 0; i < n; ++i) {
    SVProtocol* protocol = joinQueue.Take();
    if (!protocol) break;
    auto* join = dynamic_cast<SJoinProtocol*>(protocol);
    int remaining = -1;
    // Once a joiner has been found the others are no longer asked, but the walk goes on to the end
    // so that the queue keeps its order.
    SProvider* joiner = (!matched && join) ? join->CancelJoiner(pId, &remaining) : nullptr;
    if (!joiner) {
      AddProtocol(protocol, "join", joinQueue);
      continue;
    }
    matched = TRUE;
    if (remaining > 0) {
      AddProtocol(protocol, "join", joinQueue);
      if (flags & 4) {
        result = new SJoinProtocol(joiner, group, FALSE);
        gTraceStream << TRACE_LOCATION << TRACE_FYI
                     << "Created a new join to cancel a joiner from a batched join." << endl;
      }
      continue;
    }
    if (flags & 1) {
      gTraceStream << TRACE_LOCATION << TRACE_DEBUG3
                   << "Destroying an unsent protocol, proposed by[" << *pId << "]" << endl;
      DisownAndDestroy(protocol);
    } else if (flags & 4) {
      result = join;
    } else {
      // Neither destroyed nor handed back: it stays the queue's.
      AddProtocol(protocol, "join", joinQueue);
    }
  }
  return result;
}

// Removes one failed provider from the waiting failures, first from the unsent queue and, if asked
// and nothing matched there, from the failure queue. Only FailureLeave protocols are considered,
// so a CastOut in the failure queue is passed over. A returned protocol has left the queues or is
// new, and belongs to the caller.
SVProtocol* SProtocolMgr::CancelFailureProtocol(SProviderId* pId, int flags, Boolean alsoQueued,
                                                int reason) {
  FunctionTrace trace(TRACE_BLOCK,
                      "SProtocolMgr::CancelFailureProtocol(SProviderId*, int, Boolean, int)");
  SVProtocol* result = nullptr;
  Boolean matched = FALSE;
  // One queue's walk: failures asked in turn, everything else back as it
  // was.
  auto walk = [&](SProtocolQueue& queue, const char* name, Boolean unsent) {
    const int n = queue.Count();
    for (int i = 0; i < n; ++i) {
      SVProtocol* protocol = queue.Take();
      if (!protocol) break;
      auto* failure = (!matched && protocol->GetType() == FailureLeave)
                          ? dynamic_cast<SFailureProtocol*>(protocol)
                          : nullptr;
      int remaining = -1;
      SProvider* failed = failure ? failure->CancelFailure(pId, &remaining) : nullptr;
      // Decided before the branches below, since one of them deletes the protocol. With flags 4
      // and two failures remaining, the batch is kept and a new protocol is returned; with none
      // remaining, the protocol itself is returned and not requeued.
      const Boolean keep = !failed || remaining > 0 || !(flags & (1 | 4));
      if (failed) {
        matched = TRUE;
        if (remaining > 0 && (flags & 4)) {
          result = new SFailureProtocol(
              failed, static_cast<SVProtocol::ESuppFailureReasons>(reason), group);
          gTraceStream << TRACE_LOCATION << TRACE_FYI
                       << "Created a new failure to cancel a failure from a batched failure."
                       << endl;
        } else if (remaining <= 0 && (flags & 1)) {
          gTraceStream << TRACE_LOCATION << TRACE_DEBUG3
                       << "Destroying an unsent protocol, proposed by[" << *pId << "]" << endl;
          DisownAndDestroy(protocol);
        } else if (remaining <= 0 && (flags & 4)) {
          result = protocol;
        }
      }
      if (!keep) continue;
      if (unsent)
        SaveUnsentProtocol(protocol);
      else
        AddProtocol(protocol, name, queue);
    }
  };
  walk(unsentQueue, "unsent", TRUE);
  if (alsoQueued && !matched) walk(failureQueue, "failure", FALSE);
  return result;
}

// Cancels the joins of providers on a failed node. The running join is always looked at; the join
// and unsent queues only when this daemon leads and cancelQueued is set. The result is 1 when the
// running join had a joiner on the node, else 0; cancelled queue entries are not counted.
int SProtocolMgr::CancelNodeJoins(NodeNum node, Boolean gl, Boolean* needVote, Boolean cancelQueued,
                                  int why) {
  FunctionTrace trace(TRACE_BLOCK,
                      "SProtocolMgr::CancelNodeJoins(NodeNum, Boolean, Boolean*, Boolean, int)");
  // Zero stands for no reason given and becomes a node failure.
  if (why == 0) why = SVProtocol::kNodeFailed;
  if (!executingProtocol && joinQueue.Count() == 0 && unsentQueue.Count() == 0) {
    gTraceStream << TRACE_LOCATION << TRACE_DEBUG3
                 << "Node failed, but no join protocols pending to worry about." << endl;
    return 0;
  }
  int result = 0;
  if (auto* join = executingProtocol && executingProtocol->GetType() == Join
                       ? dynamic_cast<SJoinProtocol*>(executingProtocol)
                       : nullptr) {
    int remaining = -1;
    const Boolean owed = needVote ? *needVote : FALSE;
    if (join->CancelJoiner(node, &remaining, FALSE, TRUE, owed, why)) {
      // The owed vote was passed to CancelJoiner, so the caller is told that none is due any more.
      if (needVote) *needVote = FALSE;
      gTraceStream << TRACE_LOCATION << TRACE_FYI
                   << "Joining provider's node failed during it's join!  Batched? ["
                   << (join->NumberChanging() > 1 ? "Yes" : "No") << "]" << endl;
      result = 1;
    }
  }
  if (!gl || !cancelQueued) return result;
  // A join whose only joiners were on node ends itself inside CancelJoiner.
  auto keeps = [&](SJoinProtocol* join) {
    int remaining = -1;
    SProvider* last = join->CancelJoiner(node, &remaining, TRUE, FALSE, FALSE, why);
    return !last || remaining > 0;
  };
  const int queued = joinQueue.Count();
  for (int i = 0; i < queued; ++i) {
    SVProtocol* protocol = joinQueue.Take();
    // Putting a join back can merge it with another and shorten the queue, so the walk may run out
    // before the count is reached.
    if (!protocol) break;
    auto* join = dynamic_cast<SJoinProtocol*>(protocol);
    if (!join) {
      AddProtocol(protocol, "join", joinQueue);
    } else if (keeps(join)) {
      AddProtocol(join);
    }
  }
  const int unsent = unsentQueue.Count();
  for (int i = 0; i < unsent; ++i) {
    SVProtocol* protocol = unsentQueue.Take();
    if (!protocol) break;
    auto* join = protocol->GetType() == Join ? dynamic_cast<SJoinProtocol*>(protocol) : nullptr;
    if (!join) {
      AddProtocol(protocol, "unsent", unsentQueue);
    } else if (keeps(join)) {
      SaveUnsentProtocol(join);
    }
  }
  return result;
}

// Removes the announcements that concern this provider, whoever proposed them; the rest go back in
// order.
void SProtocolMgr::CancelAnnouncementProtocols(SProviderId* pId) {
  FunctionTrace trace(TRACE_BLOCK, "SProtocolMgr::CancelAnnouncementProtocols(SProviderId*)");
  if (!pId) return;
  const int n = announcementQueue.Count();
  for (int i = 0; i < n; ++i) {
    SVProtocol* protocol = announcementQueue.Take();
    if (!protocol) break;
    auto* announcement = dynamic_cast<SAnnouncementProtocol*>(protocol);
    if (!announcement || !announcement->MyAnnouncementProtocol(pId)) {
      AddProtocol(protocol, "announce", announcementQueue);
      continue;
    }
    if (ProposedBy(protocol, pId)) {
      gTraceStream << TRACE_LOCATION << TRACE_FYI
                   << "Destroying an announcment protocol proposed by[" << *pId << "]" << endl;
    }
    // One about pId that another provider proposed leaves the queue unrun
    // too; the manager owns it, so it goes as well.
    DisownAndDestroy(protocol);
  }
}

// Drops the transient protocol when the provider proposed it or, for an expel proposed by someone
// else, when the protocol says that it concerns this provider. The slot is cleared before the
// deletion in both cases.
void SProtocolMgr::ClearProvidersTransientProtocol(SProvider* provider) {
  FunctionTrace trace(TRACE_BLOCK, "SProtocolMgr::ClearProvidersTransientProtocol(SProvider*)");
  if (!transientProtocol || !provider) return;
  SProviderId* pId = provider->GetProviderId();
  // The id comparison also catches a proposal whose proposer pointer differs from this provider
  // object.
  if (transientProtocol->GetProposer() == provider || ProposedBy(transientProtocol, pId)) {
    gTraceStream << TRACE_LOCATION << TRACE_FYI << "Deleting provider's (" << *pId
                 << ") transient protocol of type " << transientProtocol->GetType() << endl;
    SVProtocol* protocol = transientProtocol;
    transientProtocol = nullptr;
    DisownAndDestroy(protocol);
    return;
  }
  auto* expel = dynamic_cast<SExpelProtocol*>(transientProtocol);
  if (expel && expel->MyExpelProtocol(provider)) {
    gTraceStream << TRACE_LOCATION << TRACE_FYI
                 << "Deleting transient  expel protocol because provider  (" << *pId
                 << ") is a failed target of the protocol." << endl;
    transientProtocol = nullptr;
    DisownAndDestroy(expel);
  }
}

// Returns the joiner with this id in the running join, or null when something else runs or the id
// is not part of it. Queued joins are not searched.
SProvider* SProtocolMgr::FailedProvidersJoinIsRunning(SProviderId* pId) {
  FunctionTrace trace(TRACE_BLOCK, "SProtocolMgr::FailedProvidersJoinIsRunning(SProviderId*)");
  if (!executingProtocol || executingProtocol->GetType() != Join) return nullptr;
  auto* join = dynamic_cast<SJoinProtocol*>(executingProtocol);
  return join ? join->FindJoiner(pId) : nullptr;
}

// ---- Printing -------------------------------------------------------------

TraceStream& SProtocolMgr::WriteCounters(TraceStream& ts) {
  const int* c = counters;
  ts << "total count: executed/approved/rejected[" << c[kTotalExecuted] << "/" << c[kTotalApproved]
     << "/" << c[kTotalRejected] << "]\n";
  ts << "failure count: executed/approved/rejected(explicit/implicit)[" << c[kFailureExecuted]
     << "/" << c[kFailureApproved] << "/" << c[kFailureRejected] << "(" << c[kFailureExplicit]
     << "/" << c[kFailureImplicit] << ")]\n";
  struct Line {
    const char* title;
    ECounter first;
  };
  const Line lines[] = {
      {"join count: ", kJoinExecuted},
      {"expel count: ", kExpelExecuted},
      {"leave count: ", kLeaveExecuted},
      {"state change count: ", kStateExecuted},
      {"PBM count: ", kPBMExecuted},
      {"source reflection count: ", kReflectionExecuted},
      {"subscription count: ", kSubscriptionExecuted},
      {"announcement count: ", kAnnouncementExecuted},
  };
  for (const Line& l : lines) {
    // Each kind's three counters must stand side by side in the enum as executed, approved and
    // rejected; changing that order would print wrong figures under these titles.
    ts << l.title << "executed/approved/rejected[" << c[l.first] << "/" << c[l.first + 1] << "/"
       << c[l.first + 2] << "]\n";
  }
  return ts;
}

TraceStream& SProtocolMgr::WriteQueue(TraceStream& ts, const char* title, SProtocolQueue& queue) {
  ts << title;
  if (queue.Count() == 0) {
    ts << "[No entries]";
  } else {
    ts << "[Entries: [slots: " << queue.Size() << "]\n";
    for (int32_t i = 0; i < queue.Count(); ++i) {
      queue.At(i)->WriteData(ts);
      ts << "----------\n";
    }
    ts << "]";
  }
  return ts;
}

TraceStream& SProtocolMgr::WriteSummary(TraceStream& ts) {
  ts << "Protocol Manager summary information:\n";
  WriteCounters(ts);
  ts << kDashes << "Transient protocol: ";
  if (transientProtocol) {
    transientProtocol->WriteData(ts);
  } else {
    ts << "No transient protocol\n";
  }
  ts << kDashes << "Currently executing protocol: ";
  if (executingProtocol) {
    executingProtocol->WriteData(ts);
  } else {
    ts << "No currently executing protocol\n";
  }
  ts << kDashes;
  struct Q {
    const char* title;
    SProtocolQueue& queue;
  };
  const Q queues[] = {
      {"Unsent queue:", unsentQueue},       {"Sent queue:", sentQueue},
      {"Failure queue:", failureQueue},     {"Join queue:", joinQueue},
      {"Subscribe queue:", subscribeQueue}, {"Announcement queue:", announcementQueue},
  };
  bool first = true;
  for (const Q& q : queues) {
    if (!first) ts << kDashes;
    first = false;
    WriteQueue(ts, q.title, q.queue);
  }
  return ts;
}

TraceStream& SProtocolMgr::TraceSummary(TraceStream& ts, TraceLevel level) {
  TraceLevelScope keep(ts);
  ts << level;
  WriteSummary(ts);
  ts << endl;
  return ts;
}

// ---- Host-membership manager ----------------------------------------------

SProtocolMgrHostMbr::SProtocolMgrHostMbr(SGroup* _group)
    : SProtocolMgr(_group, kHostMbrSlotIncrement) {}

// SendToGL of this manager files its protocols in the sent queue, so they are taken from there and
// run in that order. The queues by kind and the priorities of the base play no part.
SVProtocol* SProtocolMgrHostMbr::GetNextProtocol() {
  FunctionTrace trace(TRACE_BLOCK, "SProtocolMgrHostMbr::GetNextProtocol()");
  return sentQueue.Take();
}

// Nothing is sent from here: unsent protocols move to the sent queue, and neighbours of the same
// kind are folded on the way. Join, join, failure, failure, join gives three stored protocols if
// the joins accept each other. The result counts what was stored, not what was taken.
int SProtocolMgrHostMbr::SendToGL() {
  FunctionTrace trace(TRACE_BLOCK, "SProtocolMgrHostMbr::SendToGL()");
  const int n = unsentQueue.Count();
  if (n == 0) {
    gTraceStream << TRACE_LOCATION << TRACE_DEBUG3
                 << "In ProtocolMgrHostMbr::SendToGL - no protocols to be sent." << endl;
    return 0;
  }
  int stored = 0;
  SVProtocol* pending = nullptr;  // the run of one kind being folded
  // Closes the current run. While a run is open, pending is in no queue, so it must pass through
  // here or be lost.
  auto store = [&] {
    if (!pending) return;
    SaveSentProtocol(pending);
    pending = nullptr;
    ++stored;
  };
  for (int i = 0; i < n; ++i) {
    SVProtocol* protocol = unsentQueue.Take();
    if (!protocol) break;
    if ((protocol->GetState() & Unsubmitted) == 0) {
      ReportWrongState(protocol, Unsubmitted, "Unsent protocol is not in unsent state!");
      // Stricter than the base, which traces a wrong state and ships the protocol anyway.
      delete protocol;
      continue;
    }
    if (!protocol->IsProtocolValid()) {
      protocol->ProtocolIsInvalid();
      delete protocol;
      // A dropped protocol does not close the run, so the joins before and after it can still be
      // folded.
      continue;
    }
    const int kind = protocol->GetType();
    if (kind != Join && kind != FailureLeave) {
      gTraceStream << TRACE_LOCATION << TRACE_FYI
                   << "Unsupported unsent protocol type for host membership group!" << endl;
      protocol->WriteData(gTraceStream, TRACE_FYI);
      delete protocol;
      continue;
    }
    auto* pendingJoin = kind == Join ? dynamic_cast<SJoinProtocol*>(pending) : nullptr;
    auto* join = kind == Join ? dynamic_cast<SJoinProtocol*>(protocol) : nullptr;
    // A join may refuse to be folded; it then closes the run and starts a new one. Failures are
    // folded without such a test.
    if (pendingJoin && join && pendingJoin->BatchTogether(join)) {
      DisownAndDestroy(protocol);
      continue;
    }
    auto* pendingFailure =
        kind == FailureLeave ? dynamic_cast<SFailureProtocol*>(pending) : nullptr;
    auto* failure = kind == FailureLeave ? dynamic_cast<SFailureProtocol*>(protocol) : nullptr;
    if (pendingFailure && failure) {
      pendingFailure->BatchTogether(failure);
      DisownAndDestroy(protocol);
      continue;
    }
    // A change of kind (or a join that would not fold) closes the run.
    store();
    pending = protocol;
  }
  // The last run has no successor to close it, so it is stored here.
  store();
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG3 << "Sent [" << stored << "] protocols to the GL!"
               << endl;
  return stored;
}

// Unlike the base, this empties the subscribe queue and leaves the unsent queue alone.
// Subscriptions are executed and deleted; anything else is traced and deleted.
void SProtocolMgrHostMbr::RejectUnsentSubscriptions() {
  FunctionTrace trace(TRACE_BLOCK, "SProtocolMgrHostMbr::RejectUnsentSubscriptions()");
  const int n = subscribeQueue.Count();
  for (int i = 0; i < n; ++i) {
    SVProtocol* protocol = subscribeQueue.Take();
    if (!protocol) break;
    if (protocol->GetType() == Subscribe) {
      protocol->Execute();
      delete protocol;
    } else {
      RejectOther(protocol,
                  "Rejecting pending subscriptions, should be nothing but "
                  "subscribe protocols here!");
    }
  }
}
