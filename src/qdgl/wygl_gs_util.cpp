// The compatibility wrapper's notification callbacks and its voting.
#include "wygl_gs_util.h"

#include <atomic>
#include <chrono>
#include <vector>

#include "wygl_gs_trc.h"

// Follows each group protocol from its first phase to its outcome and votes on the way. The first
// phase takes the stream's lock. A phase then updates the state letter, gathers text pieces, may
// run the host's vote function and normally ends in a vote. The approved or rejected outcome turns
// the stream idle, wakes the requester if the protocol was its own, and lets go of the lock. The
// lock count and start time are plain variables, so all of this has to stay on the dispatch
// thread; what other threads read goes through the peer's atomics and semaphores.
QDGL_NAMESPACE_BEGIN

namespace {

// The low half tells the callbacks apart within the component's class word: 0x15030000 | 0x0100
// gives 0x15030100.
constexpr uint32_t kNPhase = wygs_id_util | 0x0100;
constexpr uint32_t kApproved = wygs_id_util | 0x0200;
constexpr uint32_t kRejected = wygs_id_util | 0x0300;
constexpr uint32_t kAnnouncement = wygs_id_util | 0x0400;
constexpr uint32_t kDelayed = wygs_id_util | 0x0500;
constexpr uint32_t kVote = wygs_id_util | 0x0600;

// Set once by an announcement and never cleared, so the end of the dispatch loop is final for the
// process.
std::atomic<bool> g_services_died{false};
// How often the dispatch thread holds the stream's lock for protocols that
// have not ended (dispatch thread only).
int g_lock_depth = 0;
// When the running protocol's first phase came (dispatch thread only).
long g_protocol_start_ms = 0;
// Taken off the limit when an outcome's duration is judged: with a limit of 60 s, a protocol that
// lasted 59750 ms or more counts as having run into it.
constexpr long kLimitSlackMs = 250;

// The steady clock keeps measured durations right when the system time is set.
long now_ms() {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count());
}

// The value record is present and has a first byte.
bool usable(const gvk_state_value_t* v) {
  // Callers read gs_state[0] as the state letter, so all three conditions must hold before they
  // do.
  return v != nullptr && v->gs_state != nullptr && v->gs_length > 0;
}

// A text is sent in pieces and only its last piece ends in NUL. A missing or empty message counts
// as complete, so that a protocol without text still reaches the vote function.
bool complete(const gvk_provider_message_t* m) {
  return m == nullptr || m->gs_message == nullptr || m->gs_length <= 0 ||
         m->gs_message[m->gs_length - 1] == '\0';
}

// The id of the member a join or failure is about, or -1 when the proposal names none. The result
// may go straight to set_idle, which wakes no requester for -1.
int32_t first_changing(const gvk_proposal_t* p) {
  if (p == nullptr || p->gs_changing_providers == nullptr ||
      p->gs_changing_providers->gs_count == 0 || p->gs_changing_providers->gs_providers == nullptr)
    return -1;
  return p->gs_changing_providers->gs_providers[0].gs_provider_id;
}

const gvk_provider_message_t* message_of(const gvk_proposal_t* p) {
  return p != nullptr ? p->gs_provider_message : nullptr;
}

// The count goes up only once the lock is held, so it never promises a release that is not owed.
void take_stream_lock(qdgl_gs& gs) {
  wygs_trace(wygs_detail, kNPhase,
             "_SEMA qdgl_gs_utility::callback n_phase gs_peer._gs->_lock.request()");
  gs.get_lock().request();
  ++g_lock_depth;
}

// Serves both outcomes, so a rejected protocol's release is traced under the approved id too.
void release_stream_lock(qdgl_gs& gs) {
  wygs_trace(wygs_detail, kApproved, "_SEMA qdgl_gs_utility gs_peer._gs->_lock.release()");
  if (g_lock_depth == 0) return;  // no first phase was seen (one-phase protocol)
  --g_lock_depth;
  gs.get_lock().release();
}

void trace_providers(uint32_t id, const gvk_proposal_t* p) {
  // Tests the bit once up front, which spares the walk over both lists when detail tracing is off.
  if (p == nullptr || !(trcevents & wygs_detail.bit)) return;
  if (const gvk_provider_list_t* l = p->gs_current_providers; l != nullptr && l->gs_providers) {
    wygs_trace(wygs_detail, id, "Current number of providers = %u", l->gs_count);
    for (uint32_t i = 0; i < l->gs_count; ++i)
      wygs_trace(wygs_detail, id, "Current provider[%u].id = %d", i,
                 l->gs_providers[i].gs_node_number);
  }
  if (const gvk_provider_list_t* l = p->gs_changing_providers; l != nullptr && l->gs_providers) {
    for (uint32_t i = 0; i < l->gs_count; ++i)
      wygs_trace(wygs_detail, id, "Changing provider[%u].id = %d", i,
                 l->gs_providers[i].gs_node_number);
  }
}

// Names only the bits that fit the outcome: a default-approve bit in the summary of a rejected
// protocol is left out, while a time limit or a failed provider is named for both.
void trace_summary(uint32_t id, gvk_summary_code_t code, bool rejected) {
  static const struct {
    uint32_t bit;
    const char* name;
    bool on_reject;
    bool on_approve;
  } kBits[] = {{GVK_EXPLICIT_REJECT, "GVK_EXPLICIT_REJECT", true, false},
               {GVK_DEFAULT_APPROVE, "GVK_DEFAULT_APPROVE", false, true},
               {GVK_DEFAULT_REJECT, "GVK_DEFAULT_REJECT", true, false},
               {GVK_TIME_LIMIT_EXCEEDED, "GVK_TIME_LIMIT_EXCEEDED", true, true},
               {GVK_PROVIDER_FAILED, "GVK_PROVIDER_FAILED", true, true}};
  for (const auto& b : kBits)
    if ((code & b.bit) && (rejected ? b.on_reject : b.on_approve))
      wygs_trace(wygs_info, id, "%s", b.name);
}

}  // namespace

bool qdgl_gs_utility::services_died() { return g_services_died.load(); }

void qdgl_gs_utility::end_session(qdgl_gs_peer& peer) {
  wygs_trace(wygs_info, kAnnouncement, "group services session lost: requests fail");
  // Stored before the post at the end, so that the woken thread finds the session marked as ended.
  peer._ended.store(true);
  if (peer.has_gs()) {
    qdgl_gs& gs = peer.get_gs();
    // Pays back every hold still counted, since no outcome will come to do it, and leaves the
    // count at zero.
    for (; g_lock_depth > 0; --g_lock_depth) gs.get_lock().release();
    gs.close();
  }
  peer._sema_peer.post();
}

// The answer depends on neither the notification nor the state of the peer or stream.
int32_t qdgl_gs_utility::responsiveness_cb(const gvk_responsiveness_notification_t*) { return 1; }

void qdgl_gs_utility::merge_cb(const gvk_merge_notification_t*) {}

void qdgl_gs_utility::delayed_error_cb(const gvk_delayed_error_notification_t* n) {
  try {
    qdgl_gs_peer& peer = qdgl_gs_peer::peer();
    const int code = n->gs_delayed_return_code;
    wygs_trace(wygs_info, kDelayed, "delayed error code = %d", code);
    if (code == GVK_COLLIDE)
      wygs_trace(wygs_info, kDelayed, "delayed due to GVK_COLLIDE");
    else
      wygs_trace(wygs_info, kDelayed, "delayed due to other reason (check gvk.h)");
    if (n->gs_protocol_type == GVK_PROVIDER_MESSAGE)
      wygs_trace(wygs_info, kDelayed, "GVK_PROVIDER_MESSAGE delayed");
    else
      wygs_trace(wygs_info, kDelayed, "protocol %u delayed", n->gs_protocol_type);
    // The order matters: first the code, then the flag, then the post. A thread that wakes and
    // sees the flag can rely on the code belonging to it.
    peer._delayed_code.store(code);
    peer._delayed_error.store(true);
    wygs_trace(wygs_detail, kDelayed, "_SEMA delayed cb gs_peer._sema_peer.post()");
    peer._sema_peer.post();
  } catch (...) {
    wygs_trace(wygs_error, kDelayed, "exception caught in delayed error callback");
  }
}

// Every end of a protocol passes through here. The stream's semaphore is posted each time, the
// peer's only when provider is this member, because only then does a local request or join wait
// for the result.
void qdgl_gs_utility::set_idle(qdgl_gs_peer& peer, int32_t provider) {
  qdgl_gs& gs = peer.get_gs();
  gs.set_state(qdgl_gs::IDLE);
  wygs_trace(wygs_detail, kVote, "_SEMA set_idle gs_peer._gs->_sema.post()");
  gs.get_sema().post();
  // Before a join has given the stream an id, get_id() is -1, the same value that stands for no
  // provider. Without the first test the two would match and wake the peer by mistake.
  if (provider != -1 && provider == gs.get_id()) {
    wygs_trace(wygs_detail, kVote, "_SEMA set_idle gs_peer._sema_peer.post()");
    peer._sema_peer.post();
  }
}

void qdgl_gs_utility::collect(qdgl_gs_peer& peer, const gvk_provider_message_t* m) { peer.copy(m); }

// Without a routine, or when the routine throws, the result is approval, so an error in the host's
// code does not by itself reject a proposal. The exception ends here, and the caller goes on to
// its vote or its clean-up.
qdgl_gs_vote_value qdgl_gs_utility::call_vote_function(qdgl_gs_peer& peer, qdgl_gs_notif& notif) {
  qdgl_gs_peer::service_routine_type routine = peer.service_routine();
  if (routine == nullptr) return QDGL_GS_VOTE_APPROVE;
  try {
    return routine(peer, notif);
  } catch (const exc_t& e) {
    wygs_trace(wygs_error, kVote, "qdgl exception caught error = %d(%x)", static_cast<int>(e.code),
               static_cast<unsigned>(e.code));
  } catch (...) {
    wygs_trace(wygs_error, kVote, "exception caught in peer service_routine");
  }
  return QDGL_GS_VOTE_APPROVE;
}

// Sends this phase's vote with one of three loads: the next piece of an outgoing text, a new state
// letter, or nothing. Text goes first; a letter that still has to be proposed waits until a phase
// with no piece to send.
void qdgl_gs_utility::vote_phase(qdgl_gs_peer& peer, const gvk_n_phase_notification_t* n, int v) {
  const gvk_proposal_t* p = n->gs_proposal;
  gvk_provider_message_t m = peer.extract();
  // A piece without a final NUL means more text follows, so approval becomes a request for another
  // phase. A reject stays a reject, even if that cuts the text short.
  if (m.gs_length > 0 && m.gs_message[m.gs_length - 1] != '\0' && v == GVK_VOTE_APPROVE)
    v = GVK_VOTE_CONTINUE;
  const char letter = peer.get_state();
  // The default vote goes along with the real one. It is reject for a join, and for any protocol
  // while the peer is starting up, syncing or bidding; otherwise it is approve.
  int d = n->gs_protocol_type == GVK_JOIN ? GVK_VOTE_REJECT : GVK_VOTE_APPROVE;
  if (letter == qdgl_gs_peer::STARTUP || letter == qdgl_gs_peer::SYNCING ||
      letter == qdgl_gs_peer::BIDDING)
    d = GVK_VOTE_REJECT;
  int32_t rc = GVK_OK;
  if (m.gs_length > 0) {
    if (!peer.quitting()) rc = gvk_vote(n->gs_provider_token, v, nullptr, &m, d);
  } else {
    const gvk_state_value_t* proposed = p != nullptr ? p->gs_proposed_state_value : nullptr;
    const gvk_state_value_t* current = p != nullptr ? p->gs_current_state_value : nullptr;
    // The proposed value is compared first, the current one only if nothing is proposed, and with
    // neither the letter is always sent. For example, with current A and own letter B, this phase
    // proposes B; once a phase shows B as proposed, the two match and the vote carries no state.
    bool propose = true;
    if (usable(proposed))
      propose = proposed->gs_state[0] != letter;
    else if (usable(current))
      propose = current->gs_state[0] != letter;
    // A letter is proposed even while the peer is quitting; quitting holds back only the other two
    // kinds of vote.
    if (propose) {
      wygs_trace(wygs_detail, kVote, "Set group state to %c", letter);
      char byte = letter;
      gvk_state_value_t value{1, &byte};
      rc = gvk_vote(n->gs_provider_token, v, &value, nullptr, d);
    } else if (!peer.quitting()) {
      rc = gvk_vote(n->gs_provider_token, v, nullptr, &m, d);
    }
  }
  // A failed vote is only traced; it is not repeated and the stream's state stays as it is.
  if (rc != GVK_OK) wygs_trace(wygs_warning, kVote, "GVK_OK == rc");
}

void qdgl_gs_utility::n_phase(qdgl_gs_peer& peer, const gvk_n_phase_notification_t* n) {
  const gvk_proposal_t* p = n->gs_proposal;
  // A notification without a proposal is handled as a first phase, and so takes the lock.
  const int phase = p != nullptr ? p->gs_phase_number : 1;
  const gvk_provider_t by = p != nullptr ? p->gs_proposed_by : gvk_provider_t{-1};
  wygs_trace(wygs_entry, kNPhase, "proposed by node %d instance %d phase %d", by.gs_node_number,
             by.gs_instance_number, phase);
  wygs_trace(wygs_detail, kNPhase, "phase %d", phase);
  const gvk_state_value_t* current = p != nullptr ? p->gs_current_state_value : nullptr;
  const gvk_state_value_t* proposed = p != nullptr ? p->gs_proposed_state_value : nullptr;
  // In the first phase the group's current letter wins over a proposed one. With own letter A,
  // current B and proposed C, phase 1 sets B and a later phase sets C. Later phases look only at
  // the proposed value.
  if (phase == 1 && usable(current) && current->gs_length == 1 &&
      current->gs_state[0] != peer.get_state()) {
    peer.set_state(static_cast<qdgl_gs_peer::state>(current->gs_state[0]));
    wygs_trace(wygs_detail, kNPhase, "Received and set current group state to:  %c",
               current->gs_state[0]);
  } else if (usable(proposed) && proposed->gs_state[0] != peer.get_state()) {
    peer.set_state(static_cast<qdgl_gs_peer::state>(proposed->gs_state[0]));
    wygs_trace(wygs_detail, kNPhase, "Received and set proposed group state to: %c",
               proposed->gs_state[0]);
  } else {
    wygs_trace(wygs_detail, kNPhase, "group state remain unchanged");
  }
  qdgl_gs& gs = peer.get_gs();
  if (phase == 1) {
    // Read before the lock is requested, so that time spent waiting for the lock counts towards
    // the protocol's duration.
    g_protocol_start_ms = now_ms();
    take_stream_lock(gs);
    peer._abandoned.store(false);  // a new protocol: any older one is over
  }

  const gvk_provider_message_t* m = message_of(p);
  const bool whole = complete(m);
  const bool mine = by.gs_provider_id == gs.get_id();
  int v = GVK_VOTE_APPROVE;
  auto run_vote_function = [&] {
    qdgl_gs_notif notif(n);
    v = call_vote_function(peer, notif);
  };
  // The stream's state decides what the phase means: a join under way, a new protocol, the sending
  // of an own text, or a vote. The vote function runs only when the text is whole, except for a
  // join, which neither collects nor checks its message.
  switch (gs.get_state()) {
    case qdgl_gs::JOINING:
      gs.set_state(qdgl_gs::VOTING);
      // On its own join the member is the proposer, so the proposer's identity becomes the
      // stream's.
      if (n->gs_protocol_type == GVK_JOIN && gs.get_id() == -1) gs.set_id(by);
      run_vote_function();
      break;
    case qdgl_gs::IDLE:
      if (whole) {
        gs.set_state(qdgl_gs::VOTING);
        collect(peer, m);
        run_vote_function();
      } else {
        // For an unfinished text the proposer asks for another phase to send the rest, while the
        // receivers approve and keep collecting in VOTING until the piece with the NUL arrives.
        gs.set_state(mine ? qdgl_gs::SENDING : qdgl_gs::VOTING);
        collect(peer, m);
        v = mine ? GVK_VOTE_CONTINUE : GVK_VOTE_APPROVE;
      }
      break;
    case qdgl_gs::SENDING:
      collect(peer, m);
      if (whole) {
        gs.set_state(qdgl_gs::VOTING);
        run_vote_function();
      } else {
        v = GVK_VOTE_CONTINUE;
      }
      break;
    case qdgl_gs::VOTING:
      collect(peer, m);
      if (whole) run_vote_function();
      break;
    // The exception ends in n_phase_cb, so this phase gets no vote. A lock taken above stays
    // counted until an outcome or end_session releases it.
    default: throw exc_should_not_execute_t(__FILE__, __LINE__, "exc_should_not_execute");
  }
  // Comes last because the vote function may have changed the peer's letter or queued text, and
  // both are read there.
  vote_phase(peer, n, v);
}

void qdgl_gs_utility::outcome(qdgl_gs_peer& peer, const gvk_approved_notification_t* n,
                              bool rejected) {
  const uint32_t id = rejected ? kRejected : kApproved;
  const gvk_proposal_t* p = n->gs_proposal;
  const gvk_provider_t by = p != nullptr ? p->gs_proposed_by : gvk_provider_t{-1};
  wygs_trace(wygs_entry, id, "proposed by node %d instance %d", by.gs_node_number,
             by.gs_instance_number);
  if (!rejected) {
    const gvk_state_value_t* proposed = p != nullptr ? p->gs_proposed_state_value : nullptr;
    if (usable(proposed) && proposed->gs_state[0] != peer.get_state()) {
      wygs_trace(wygs_detail, id, "Approved and set proposed group state to: %c", peer.get_state());
      peer.set_state(static_cast<qdgl_gs_peer::state>(proposed->gs_state[0]));
    }
  } else {
    const gvk_state_value_t* current = p != nullptr ? p->gs_current_state_value : nullptr;
    if (usable(current) && current->gs_length == 1) peer._state.store(current->gs_state[0]);
  }
  trace_summary(id, n->gs_summary_code, rejected);
  trace_providers(id, p);
  // A protocol decided without members that missed its time limit (its
  // summary says so; or, from this daemon's clock, it lasted about the
  // limit): the time-limit announcement naming them follows this outcome,
  // and the next proposal waits for it (bounded), so that their expel goes
  // first.  Without the wait a proposal queued behind this one went first
  // and waited a whole limit again for the same late member.
  if ((n->gs_summary_code & GVK_TIME_LIMIT_EXCEEDED) ||
      (peer.has_gs() && g_protocol_start_ms > 0 &&
       now_ms() - g_protocol_start_ms >= peer.get_gs().get_time_limit() * 1000L - kLimitSlackMs))
    peer._announcement_due.store(true);

  qdgl_gs& gs = peer.get_gs();
  const gvk_request_t type = n->gs_protocol_type;
  // The protocol is already decided, so the host's function is told the outcome and its return
  // value is dropped.
  auto run_vote_function = [&] {
    qdgl_gs_notif notif(n, rejected);
    call_vote_function(peer, notif);
  };
  // The changing provider, not the proposer, is the one to wake here: for a join that is the
  // joining member, whether it was accepted or not. This path does not wait on _sema_gs.
  if (type == GVK_JOIN || (rejected && type == GVK_FAILURE_LEAVE)) {
    // The first provider's join may come without a first phase: the member
    // learns its identity here.
    if (type == GVK_JOIN && gs.get_state() == qdgl_gs::JOINING && gs.get_id() == -1) {
      gvk_provider_t me{first_changing(p)};
      gs.set_id(me);
    }
    collect(peer, message_of(p));
    run_vote_function();
    set_idle(peer, first_changing(p));
    release_stream_lock(gs);
    return;
  }
  // A leave is not shown to the host's function, and -1 wakes no requester; only the stream's own
  // semaphore is posted.
  if (type == GVK_LEAVE) {
    set_idle(peer, -1);
    release_stream_lock(gs);
    return;
  }
  collect(peer, message_of(p));
  run_vote_function();
  // The outcome of a protocol whose request returned on a time-out wakes
  // nobody and waits for nobody.
  const bool mine = by.gs_provider_id == gs.get_id() && !peer._abandoned.exchange(false);
  if (mine) {
    wygs_trace(wygs_detail, id,
               rejected ? "_SEMA rejected cb gs_peer._sema_gs.reset()"
                        : "_SEMA appproved cb gs_peer._sema_gs.reset()");
    // Has to come before set_idle wakes the requester. A reset after that could wipe out the post
    // this thread is about to wait for.
    peer._sema_gs.reset();
    if (rejected) collect(peer, message_of(p));
  }
  set_idle(peer, mine ? by.gs_provider_id : -1);
  if (mine) {
    wygs_trace(wygs_detail, id,
               rejected ? "_SEMA rejected cb gs_peer._sema_gs.wait()"
                        : "_SEMA appproved cb gs_peer._sema_gs.wait()");
    // Holds the dispatch thread, with the stream's lock still taken, until _sema_gs is posted. No
    // further notification is handled meanwhile, so each requester woken above must lead to that
    // post.
    peer._sema_gs.wait();
  }
  release_stream_lock(gs);
  // Reached only after the lock is released, and not for joins and leaves, which returned earlier.
  if (!rejected && peer.get_state() == qdgl_gs_peer::RUNNING &&
      peer.get_stage() == qdgl_gs_peer::READY)
    peer.startup();
}

void qdgl_gs_utility::announcement(qdgl_gs_peer& peer, const gvk_announcement_notification_t* n) {
  const gvk_summary_code_t code = n->gs_summary_code;
  const gvk_provider_list_t* affected = n->gs_affected_providers;
  const bool listed = affected != nullptr && affected->gs_providers != nullptr;
  if (code & (GVK_TIME_LIMIT_EXCEEDED | GVK_RESPONSIVENESS_NO_RESPONSE)) {
    wygs_trace(wygs_info, kAnnouncement,
               "GVK_TIME_LIMIT_EXCEEDED || GVK_RESPONSIVENESS_NO_RESPONSE");
    if (listed && peer.has_gs()) {
      qdgl_gs& gs = peer.get_gs();
      const qdgl_gs::state s = gs.get_state();
      for (uint32_t i = 0; i < affected->gs_count; ++i) {
        if (affected->gs_providers[i].gs_provider_id == gs.get_id() &&
            (s == qdgl_gs::SENDING || s == qdgl_gs::VOTING)) {
          // Marked before set_idle posts the semaphores, so the woken request can tell a time-out
          // from a normal end. The stream's lock is not released here; that stays with the outcome
          // or end_session.
          peer._timed_out.store(true);
          set_idle(peer, gs.get_id());
          break;
        }
      }
    }
  } else if (code & GVK_GROUP_SERVICES_HAS_DIED_HORRIBLY) {
    wygs_trace(wygs_info, kAnnouncement, "GVK_GROUP_SERVICES_HAS_DIED_HORRIBLY");
    g_services_died.store(true);
  } else {
    wygs_trace(wygs_info, kAnnouncement,
               "GVK_GROUP_DISSOLVED || GVK_RESPONSIVENESS_RESPONSE || others");
  }
  if (listed)
    for (uint32_t i = 0; i < affected->gs_count; ++i)
      wygs_trace(wygs_info, kAnnouncement, "WYQD node id affected[%u] is %d", i,
                 affected->gs_providers[i].gs_node_number);
  if (listed && (code & GVK_TIME_LIMIT_EXCEEDED)) {
    if (qdgl_gs_peer::time_limit_routine_type routine = peer.time_limit_routine()) {
      // Handed over as provider ids, while the trace above shows node numbers.
      std::vector<int32_t> late;
      for (uint32_t i = 0; i < affected->gs_count; ++i)
        late.push_back(affected->gs_providers[i].gs_provider_id);
      routine(peer, late);
    }
  }
  // Cleared only after the host's routine has returned, so that an expel it requests can go ahead
  // of the proposal that waits on this flag.
  if (code & GVK_TIME_LIMIT_EXCEEDED) peer._announcement_due.store(false);
}

void qdgl_gs_utility::n_phase_cb(const gvk_n_phase_notification_t* n) {
  try {
    // The peer is looked up inside the try, so an exception from the look-up is held back as well.
    n_phase(qdgl_gs_peer::peer(), n);
  } catch (...) {
    wygs_trace(wygs_error, kNPhase, "exception caught in n-phase callback");
  }
}

void qdgl_gs_utility::approved_cb(const gvk_approved_notification_t* n) {
  try {
    outcome(qdgl_gs_peer::peer(), n, false);
  } catch (...) {
    wygs_trace(wygs_error, kApproved, "exception caught in approved callback");
  }
}

void qdgl_gs_utility::rejected_cb(const gvk_rejected_notification_t* n) {
  try {
    // Both outcomes share one handler that takes the approved type, so the two notification types
    // must remain interchangeable.
    outcome(qdgl_gs_peer::peer(), n, true);
  } catch (...) {
    wygs_trace(wygs_error, kRejected, "exception caught in rejected callback");
  }
}

void qdgl_gs_utility::announcement_cb(const gvk_announcement_notification_t* n) {
  try {
    announcement(qdgl_gs_peer::peer(), n);
  } catch (...) {
    wygs_trace(wygs_error, kAnnouncement, "exception caught in announcement callback");
  }
}

QDGL_NAMESPACE_END
