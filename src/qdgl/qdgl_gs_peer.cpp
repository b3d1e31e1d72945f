// The group peers and the request and reply streams of the core
// group-services wrapper.
#include "qdgl_gs_peer.h"

#include <string.h>

#include <exception>
#include <mutex>

#include "qdgl_gs_join.h"
#include "qdgl_gs_os.h"
#include "qdgl_gs_trc.h"
#include "qdgl_trc_printf.h"

// Carries texts between a requester and an answering end through a peer's pipe and two semaphores.
// A request locks the peer, writes its text and waits on _sema_client; a reply, after waiting on
// _sema_server if it is blocking, reads the text, writes the answer, stores a vote and posts
// _sema_client. The proposal peer joins the group and starts the dispatch thread, while the
// callback peer holds this member's id. Both are created on first use and freed only after the
// dispatch thread has ended. Operations that a peer does not support run a check on false and then
// return a neutral value, if they return one.
QDGL_NAMESPACE_BEGIN

namespace {

constexpr uint32_t kDetailBit = 0x40000u;
constexpr uint32_t kDetailHook = 0x022C0000u;
constexpr uint32_t kObjectBit = 0x800u;
constexpr uint32_t kCreatedHook = 0x021E0000u;
constexpr uint32_t kDestroyedHook = 0x021F0000u;
// These ids tell the trace which class wrote a record, while the hook words above tell what
// happened: a detail, a creation or a destruction.
constexpr uint32_t kProposalId = 0x15020000u;
constexpr uint32_t kCallbackId = 0x15030000u;
constexpr uint32_t kReplyId = 0x15040000u;
constexpr uint32_t kRequestId = 0x15050000u;

// The dispatch thread's stack: what the wrapper asks for; the thread layer
// raises it to its minimum.
constexpr unsigned kDispatchStack = 65536;
// How long a peer that goes waits for the dispatch thread to end.
constexpr long kDispatchEndMs = 5000;

constexpr gvk_provider_t kUnknownProvider = {-1};

void detail(uint32_t id, const void* object, const char* text) {
  // The text goes in as an argument of "%s", so percent signs in it are not taken as conversions.
  if (trcevents & kDetailBit) qdgl_trc_printf(kDetailHook, id, object, "%s", text);
}

// The format must take exactly one long, such as "%ld"; the parameter widens int values to that.
void detail_number(uint32_t id, const void* object, const char* format, long value) {
  if (trcevents & kDetailBit) qdgl_trc_printf(kDetailHook, id, object, format, value);
}

// A text may come in several messages, and only the last ends in a zero byte: "ab" with length 2
// has more to follow, "ab" plus zero with length 3 is complete. A null or empty message gives
// false.
bool ends_text(const gvk_provider_message_t* m) {
  return m != nullptr && m->gs_length > 0 && m->gs_message[m->gs_length - 1] == '\0';
}

// Owns a peer until the library is unloaded; frees it only once the
// dispatch thread has ended (else what it uses stays).
template <class P>
struct peer_holder {
  P* peer;
  // Both peers have such a holder, and shutdown and quit may have ended the dispatch before, so
  // end_dispatch has to bear repeated calls.
  ~peer_holder() {
    if (qdgl_gscb_state_machine::end_dispatch(kDispatchEndMs)) delete peer;
  }
};

}  // namespace

// ---- qdgl_gs_peer -------------------------------------------------------

qdgl_gs_peer::qdgl_gs_peer() {}

// The derived constructors allocate the pipe, but the base frees it. So it also goes when such a
// constructor throws later on, because the base part is complete by then.
qdgl_gs_peer::~qdgl_gs_peer() { delete _pipe; }

// ---- qdgl_gs_proposal ---------------------------------------------------

qdgl_sync_sema_shared* qdgl_gs_proposal::sema_cluster_enabled = nullptr;

// The arguments count only in the call that constructs the peer; later calls return the same
// object and ignore them. Threads that arrive during the construction wait for it to finish.
qdgl_gs_proposal& qdgl_gs_proposal::qdgl_group(const char* group_name, unsigned long timer_base_ms,
                                               qdgl_sync_sema_shared* cluster_enabled) {
  if (group_name != nullptr && (trcevents & kDetailBit)) {
    qdgl_trc_printf(kDetailHook, kProposalId, nullptr, "group name: %s", group_name);
    qdgl_trc_printf(kDetailHook, kProposalId, nullptr, "timer base ms %d",
                    static_cast<int>(timer_base_ms));
  }
  // Made once the construction (which joins) has completed, so that it is
  // destroyed before what the client library made meanwhile.  A failed
  // construction is tried again by the next call.
  static peer_holder<qdgl_gs_proposal> holder{
      new qdgl_gs_proposal(group_name, timer_base_ms, cluster_enabled)};
  return *holder.peer;
}

// Initializes the client library, joins, makes the pipe and starts the dispatch thread, in this
// order: the pipe needs the provider token that the join fills in, and the thread starts last,
// when the pipe exists. A failure in any step throws, and qdgl_group then has no peer to return.
qdgl_gs_proposal::qdgl_gs_proposal(const char* group_name, unsigned long timer_base_ms,
                                   qdgl_sync_sema_shared* cluster_enabled)
    : _timer_base(timer_base_ms) {
  // Whole seconds only: a base of 2500 ms counts as 2, and one below 1000 ms as 0, which makes the
  // limits derived from it 0 as well.
  const unsigned long seconds = timer_base_ms / 1000;
  if (trcevents & kObjectBit)
    qdgl_trc_printf(kCreatedHook, kProposalId, this, "%d", static_cast<int>(timer_base_ms));
  if (!qdgl_gs_check(group_name != nullptr, "group_name")) return;
  // The semaphore is static, and a null argument leaves an earlier one in place.
  if (cluster_enabled != nullptr) sema_cluster_enabled = cluster_enabled;
  if (trcevents & kDetailBit)
    qdgl_trc_printf(kDetailHook, kProposalId, this, "instanciate qdgl_gs_proposal group: %s",
                    group_name);

  _vote = GVK_VOTE_APPROVE;
  gvk_responsiveness_t responsiveness = qdgl_gs_ping_checks(seconds);
  detail(kProposalId, this, "to initialize the group services interface . . .");

  // No deactivate script: an expel with a deactivate phase then runs
  // nothing in the host's directory.
  int32_t rc = GVK_OK;
  // A retry count of 3 gives up to 4 calls of init, with a pause after each failure, the last one
  // included. The code of the last failure is thrown below.
  for (int attempt = 0;; ++attempt) {
    int32_t descriptor = 0;
    rc = qdgl_gs_os().init(&descriptor, 0, &responsiveness, nullptr, qdgl_gscb_responsiveness_cb,
                           qdgl_gscb_delayed_error_cb, nullptr);
    if (rc == GVK_OK) break;
    detail_number(kProposalId, this, "gvk_init() failed with rc = %ld", rc);
    const int pause = static_cast<int>(QDGL_GS_INIT_RETRY_INTERVAL * timer_base_ms);
    if (attempt < QDGL_GS_INIT_RETRY_COUNT)
      detail_number(kProposalId, this, "to retry after %ld ms", pause);
    qdgl_gs_os().sleep(pause);
    if (attempt >= QDGL_GS_INIT_RETRY_COUNT) break;
  }
  if (rc != GVK_OK) exc_t::throw_qdgs_error(__FILE__, __LINE__, static_cast<unsigned long>(rc));
  detail(kProposalId, this, "group services interface initialized");

  const qdgl_gs_join_setup join(group_name, seconds, 1, "QDQLServer",
                                {qdgl_gscb_n_phase_cb, qdgl_gscb_approved_cb, qdgl_gscb_rejected_cb,
                                 qdgl_gscb_announce_cb, qdgl_gscb_merge_cb});
  if (trcevents & kDetailBit)
    qdgl_trc_printf(kDetailHook, kProposalId, this, "to join the group: %s", group_name);
  // A collision is retried without limit, with a pause between attempts; any other error ends the
  // construction at once.
  for (;;) {
    rc = qdgl_gs_os().join(&_provider_token, join.request());
    if (rc == GVK_OK) break;
    if (rc != GVK_COLLIDE)
      exc_t::throw_qdgs_error(__FILE__, __LINE__, static_cast<unsigned long>(rc));
    qdgl_gs_os().sleep(static_cast<int>(QDGL_GS_COLLISION_RETRY_INTERVAL * timer_base_ms));
  }

  // The nothrow form turns only a failed allocation into null, which becomes the library's own
  // exception; what the pipe's constructor throws passes through.
  _pipe = new (std::nothrow) qdgl_gs_proposal_pipe(timer_base_ms, _provider_token);
  if (_pipe == nullptr) throw exc_not_enough_memory_t(__FILE__, __LINE__, "not enough memory");
  // Announced before the thread exists, so that it cannot run unannounced, and taken back below if
  // it could not be created.
  qdgl_gscb_state_machine::dispatch_starting();
  try {
    _thread = new qdgl_pl_thread(qdgl_gscb_dispatch_thread, nullptr, kDispatchStack);
  } catch (...) {
    qdgl_gscb_state_machine::dispatch_not_started();
    throw;
  }
}

qdgl_gs_proposal::~qdgl_gs_proposal() {
  // A null _thread means there is nothing left to release, for instance after drop_thread, so the
  // session is not quit a second time.
  if (_thread != nullptr) {
    // The dispatch thread has ended (the holder saw to it): the session goes.
    delete _thread;
    _thread = nullptr;
    if (!qdgl_gscb_state_machine::state_machine_shut_down()) qdgl_gs_os().quit();
  }
  if (trcevents & kObjectBit) qdgl_trc_write(kDestroyedHook, kProposalId, qdgl_trc_address(this));
}

// Call it only once the dispatch thread has ended. The null pointer then makes shutdown, quit and
// the destructor skip their work on thread and session.
void qdgl_gs_proposal::drop_thread() {
  delete _thread;
  _thread = nullptr;
}

// Asks to leave the group and repeats the request for as long as it collides. On success it
// returns with thread and session still in place; any other result releases them if the dispatch
// ends in time, and throws in either case.
void qdgl_gs_proposal::shutdown() {
  qdgl_gs_trc_exp::quiet_termination();
  if (_thread == nullptr) return;
  gvk_leave_request_t leave = {};
  leave.gs_num_phases = GVK_N_PHASES;
  // Computed as for the join, from the timer base in whole seconds.
  leave.gs_time_limit =
      static_cast<gvk_time_limit_t>(QDGL_GS_VOTING_PHASE_TIME_LIMIT * (_timer_base / 1000));
  leave.gs_leave_code = 0;
  int32_t rc;
  while ((rc = qdgl_gs_os().leave(_provider_token, &leave)) == GVK_COLLIDE)
    qdgl_gs_os().sleep(static_cast<int>(QDGL_GS_COLLISION_RETRY_INTERVAL * _timer_base));
  if (rc == GVK_OK) return;
  detail(kProposalId, this, "Failure in leaving, probably failed to join");
  // The dispatch thread must be out of the client library before it quits.
  if (qdgl_gscb_state_machine::end_dispatch(kDispatchEndMs)) {
    // Reached only if the dispatch ended within kDispatchEndMs. Otherwise the thread object and
    // the session stay for the destructor, which the holder runs only after a further successful
    // end_dispatch.
    qdgl_gs_os().quit();
    drop_thread();
  }
  exc_t::throw_qdgs_error(__FILE__, __LINE__, static_cast<unsigned long>(rc));
}

// Like shutdown, but asks only once, takes a collision as a failure too, and reports no failed
// leave by exception.
void qdgl_gs_proposal::quit() {
  if (_thread == nullptr) return;
  gvk_leave_request_t leave = {};
  leave.gs_num_phases = GVK_N_PHASES;
  leave.gs_time_limit =
      static_cast<gvk_time_limit_t>(QDGL_GS_VOTING_PHASE_TIME_LIMIT * (_timer_base / 1000));
  leave.gs_leave_code = 0;
  if (qdgl_gs_os().leave(_provider_token, &leave) == GVK_OK) return;
  detail(kProposalId, this, "Failure in leaving, brutely shutdown");
  if (qdgl_gscb_state_machine::end_dispatch(kDispatchEndMs)) {
    qdgl_gs_os().quit();
    drop_thread();
  }
}

// The callback peer keeps the member's id, not this one.
void qdgl_gs_proposal::set_id(gvk_provider_t) { qdgl_gs_check(false, "(bool(0))"); }

gvk_provider_t qdgl_gs_proposal::get_id() const {
  qdgl_gs_check(false, "(bool(0))");
  return kUnknownProvider;
}

// Only notes the new state; it takes effect with the set_state below that has no argument.
void qdgl_gs_proposal::set_state(cluster_state s) {
  detail_number(kProposalId, this, "%ld", s);
  _state = s;
}

void qdgl_gs_proposal::set_state() {
  // One copy serves the comparison and the assignment, so both see the same value even if _state
  // changes in between.
  const cluster_state s = _state;
  // Posts only on the change to RUNNING. With RUNNING noted, a first call posts and a second does
  // not, since _cluster_state is RUNNING by then; leaving that state and coming back posts again.
  if (s == RUNNING && _cluster_state != RUNNING && sema_cluster_enabled != nullptr)
    sema_cluster_enabled->post();
  _cluster_state = s;
}

void qdgl_gs_proposal::set_group_size(unsigned long n) {
  detail_number(kProposalId, this, "%ld", static_cast<long>(n));
  _group_size = n;
}

// ---- qdgl_gs_callback ---------------------------------------------------

qdgl_gs_callback& qdgl_gs_callback::callback() {
  // Needs no group and no join, so it can be created independently of the proposal peer. A
  // construction that throws is tried again by the next call.
  static peer_holder<qdgl_gs_callback> holder{new qdgl_gs_callback()};
  return *holder.peer;
}

qdgl_gs_callback::qdgl_gs_callback() {
  _pipe = new (std::nothrow) qdgl_gs_callback_pipe();
  if (_pipe == nullptr) throw exc_not_enough_memory_t(__FILE__, __LINE__, "not enough memory");
}

qdgl_gs_callback::~qdgl_gs_callback() = default;

bool qdgl_gs_callback::is_cluster() const { return qdgl_gs_check(false, "(bool(0))"); }
bool qdgl_gs_callback::has_quorum() const { return qdgl_gs_check(false, "(bool(0))"); }

void qdgl_gs_callback::set_id(gvk_provider_t p) {
  detail_number(kCallbackId, this, "%ld", p.gs_provider_id);
  _id = p.gs_provider_id;
}

gvk_provider_t qdgl_gs_callback::get_id() const {
  gvk_provider_t p;
  p.gs_provider_id = _id;
  return p;
}

void qdgl_gs_callback::set_state(cluster_state) { qdgl_gs_check(false, "(bool(0))"); }
void qdgl_gs_callback::set_state() { qdgl_gs_check(false, "(bool(0))"); }

qdgl_gs_peer::cluster_state qdgl_gs_callback::get_state() const {
  qdgl_gs_check(false, "(bool(0))");
  return UNKNOWN;
}

void qdgl_gs_callback::set_group_size(unsigned long) { qdgl_gs_check(false, "(bool(0))"); }

unsigned long qdgl_gs_callback::get_group_size() const {
  qdgl_gs_check(false, "(bool(0))");
  return 0;
}

// ---- qdgl_gs_peer_request -----------------------------------------------

qdgl_gs_peer_request::qdgl_gs_peer_request(qdgl_gs_peer& peer, qdgl_gs_block mode)
    : _peer(peer),
      _unwinding(std::uncaught_exceptions()),
      _monitor(new qdgl_sync_monitor(peer._lock)) {
  if (trcevents & kObjectBit) qdgl_trc_printf(kCreatedHook, kRequestId, this, "%d", mode);
  if (trcevents & kDetailBit)
    qdgl_trc_printf(kDetailHook, kRequestId, this, "peer_request::peer_request, containing a %s",
                    peer.get_type());
  // Clears a post left over from an earlier exchange, which would end this request's wait before
  // its answer is there. It must come before the server is woken, as the answer may follow at
  // once.
  _peer._sema_client.reset();
  if (mode == blocking) {
    detail(kRequestId, this, "peer_request::peer_request, sema_server.post");
    // Wakes a reply constructed in blocking mode, which waits on this semaphore in its
    // constructor.
    _peer._sema_server.post();
  }
}

// Empties the pipe first and gives up the monitor on the peer's lock after that, so that the next
// request does not find the rest of this answer. Each step has its own try block: an exception
// leaving a destructor would end the process, and a failed drain must not keep the lock.
qdgl_gs_peer_request::~qdgl_gs_peer_request() {
  // The count of exceptions in flight is compared with the one at construction, not with 0. A
  // request made during other unwinding starts with 1 and still drains if it ends normally; only
  // an exception of its own makes it 2.
  try {
    // A request that ends by an exception (its text never went out) has
    // nothing to drain.
    if (!_extracted && std::uncaught_exceptions() == _unwinding) drain();
  } catch (...) {
    qdgl_gs_warning::warning().log();
  }
  try {
    delete _monitor;
  } catch (...) {
    qdgl_gs_warning::warning().log();
  }
  if (trcevents & kObjectBit) qdgl_trc_write(kDestroyedHook, kRequestId, qdgl_trc_address(this));
}

void qdgl_gs_peer_request::drain() {
  qdgl_gs_pipe& p = *_peer._pipe;
  while (!p.empty()) p.get_char();
}

void qdgl_gs_peer_request::really_put_char(char c) { _peer._pipe->put_char(c); }

char qdgl_gs_peer_request::really_get_char() { return _peer._pipe->get_char(); }

// Closes the text with a zero character, the mark of its end, sends it off and blocks until the
// answer is announced. After that the reply and the vote can be read.
void qdgl_gs_peer_request::end_of_request() {
  // A text that follows another in the same request waits for its own
  // answer: the event is reset before the text is handed over (the other
  // end answers only after it has read the text).
  _peer._sema_client.reset();
  // Counted from before the last piece goes, so that the wrapper's end
  // cannot miss a requester that waits.
  struct waiting {
    std::atomic<int>& n;
    explicit waiting(std::atomic<int>& c) : n(c) { ++n; }
    // Being a destructor, this also lowers the count when put_char, flush or the wait throws.
    ~waiting() { --n; }
  } const hold(_peer._requests_waiting);
  _peer._pipe->put_char('\0');
  _peer._pipe->flush();
  detail(kRequestId, this, "peer_request, end_of_request, sema_client.wait");
  // Has no time limit: only a post of _sema_client, as in end_of_reply, lets the requester go on.
  _peer._sema_client.wait();
  _ended = true;
}

// Hands over a ready message as a piece of the text. With "ab" and then "c" plus zero, the first
// call returns at once and the second waits for the answer. A null or empty message ends the text
// like end_of_request.
void qdgl_gs_peer_request::attach(const gvk_provider_message_t* m) {
  if (m == nullptr || m->gs_length == 0) {
    end_of_request();
    return;
  }
  const bool last = ends_text(m);
  // Must happen before the piece is handed over, because the answer may be posted right after that
  // and a later reset would lose it.
  if (last) _peer._sema_client.reset();
  _peer._pipe->attach(m);
  if (last) {
    detail(kRequestId, this, "peer_request, attach, eom, _sema_client.wait");
    _peer._sema_client.wait();
    detail(kRequestId, this, "peer_request, attach, eom, _sema_client was posted");
  }
  _ended = last;
}

const gvk_provider_message_t* qdgl_gs_peer_request::extract() {
  // Tells the destructor not to drain, as the caller has taken the message out itself.
  _extracted = 1;
  return _peer._pipe->extract();
}

qdgl_gs_peer::qdgl_gs_vote_value qdgl_gs_peer_request::get_vote() {
  // Reads the vote and puts approve back in one step, so a reject counts for one request only: a
  // second call without a new vote returns approve.
  return _peer._vote.exchange(GVK_VOTE_APPROVE);
}

void qdgl_gs_peer_request::consume_reply() { drain(); }

// ---- qdgl_gs_peer_reply -------------------------------------------------

qdgl_gs_peer_reply::qdgl_gs_peer_reply(qdgl_gs_peer& peer, qdgl_gs_block mode) : _peer(peer) {
  if (trcevents & kObjectBit) qdgl_trc_printf(kCreatedHook, kReplyId, this, "%d", mode);
  if (trcevents & kDetailBit)
    qdgl_trc_printf(kDetailHook, kReplyId, this, "peer_reply::peer_reply, containing a %s",
                    peer.get_type());
  if (mode == blocking) {
    detail(kReplyId, this, "peer_reply::peer_reply sema_server.wait");
    // Waits for a post of _sema_server, as a request in blocking mode gives; a non-blocking
    // request does not post it from its constructor.
    _peer._sema_server.wait();
  } else {
    detail(kReplyId, this, "peer_reply::peer_reply: in non_blocking mode");
  }
}

qdgl_gs_peer_reply::~qdgl_gs_peer_reply() {
  if (trcevents & kObjectBit) qdgl_trc_write(kDestroyedHook, kReplyId, qdgl_trc_address(this));
}

bool qdgl_gs_peer_reply::has_msg() const { return _peer._pipe->has_msg(); }

void qdgl_gs_peer_reply::really_put_char(char c) { _peer._pipe->put_char(c); }

char qdgl_gs_peer_reply::really_get_char() { return _peer._pipe->get_char(); }

void qdgl_gs_peer_reply::attach(const gvk_provider_message_t* m) {
  if (m == nullptr || m->gs_length == 0) {
    detail(kReplyId, this, "peer_reply, attach, pipe.put_char 0");
    _peer._pipe->put_char('\0');
  }
  _peer._pipe->attach(m);
  // From here on a wait on _sema_server needs a new post.
  _peer._sema_server.reset();
}

const gvk_provider_message_t* qdgl_gs_peer_reply::extract() const { return _peer._pipe->extract(); }

// Throws away what is left of the request's text, so that it is not mixed up with the answer in
// the same pipe.
void qdgl_gs_peer_reply::consume_request() {
  qdgl_gs_pipe& p = *_peer._pipe;
  while (!p.empty()) p.get_char();
}

// Only announces the answer: the vote stays as it is, and no end mark is written.
void qdgl_gs_peer_reply::end_of_reply() {
  detail(kReplyId, this, "peer_reply::end_of_reply sema_client.post");
  _peer._sema_client.post();
}

void qdgl_gs_peer_reply::end_of_reply(qdgl_gs_peer::qdgl_gs_vote_value vote, qdgl_gs_block mode) {
  if (trcevents & kDetailBit)
    qdgl_trc_printf(kDetailHook, kReplyId, this, "%d  %d", static_cast<int>(vote), mode);
  // Stored before the post below, since the requester may fetch the vote as soon as it wakes.
  _peer._vote = vote;
  // Reset before _sema_client is posted: the post awaited further down may come as soon as the
  // other end runs, and a later reset would lose it.
  _peer._sema_server.reset();
  if (mode == non_blocking) {
    detail(kReplyId, this, "peer_reply, end_of_reply(vote), put_char 0");
    _peer._pipe->put_char('\0');
    _peer._pipe->flush();
    // The zero character just written must have been noted by the pipe as the end of the text.
    qdgl_gs_check(_peer._pipe->was_eom(), "_peer._pipe->was_eom()");
    // Whether more pieces follow, read before the dispatch thread may take
    // the last one.
    const bool several = !_peer._pipe->is_first();
    detail(kReplyId, this, "peer_reply::~peer_reply sema_client.post");
    _peer._sema_client.post();
    if (several) {
      detail(kReplyId, this, "peer_reply, end_of_reply, _sema_server.wait()");
      // An answer in one piece returns right after the post; a longer one keeps the replying end
      // here until _sema_server is posted.
      _peer._sema_server.wait();
    }
  } else {
    // This mode writes no end mark and does not flush.
    detail(kReplyId, this, "peer_reply::end_of_reply sema_client.post");
    _peer._sema_client.post();
  }
}

// ---- notification texts into the streams --------------------------------

namespace {

// The leave branch of a request's header acts on the wrapper itself.
class wrapper_leave_actions : public qdgl_gs_leave_actions {
 public:
  // Asks the callback peer, because get_id of the proposal peer only runs into its check.
  gvk_provider_t local_id() override { return qdgl_gs_callback::callback().get_id(); }
  void quit_and_shutdown() override {
    qdgl_gscb_state_machine& sm = qdgl_gscb_state_machine::state_machine();
    // The quit is requested before the shutdown begins, so it is already noted when the shutdown
    // takes effect.
    sm.quit_after_dispatch();
    sm.shutdown();
  }
};

}  // namespace

qdgl_gs_peer_request& operator<<(qdgl_gs_peer_request& r, const gvk_n_phase_notification_t* n) {
  // Lives only for this call, so the text function must not keep a reference to it.
  wrapper_leave_actions actions;
  qdgl_gs_request_text(r, n, actions);
  return r;
}

qdgl_gs_peer_request& operator<<(qdgl_gs_peer_request& r, const gvk_approved_notification_t* n) {
  qdgl_gs_approved_text(r, n);
  return r;
}

void qdgl_gs_write_rejected(qdgl_gs_peer_request& r, const gvk_rejected_notification_t* n) {
  qdgl_gs_rejected_text(r, n);
}

qdgl_gs_peer_request& operator<<(qdgl_gs_peer_request& r,
                                 const gvk_announcement_notification_t* n) {
  qdgl_gs_request_announcement_text(r, n);
  return r;
}

qdgl_gs_peer_request& operator<<(qdgl_gs_peer_request& r, const gvk_provider_message_t* m) {
  // This can block: if the message ends the text, or is null or empty, it returns only after the
  // answer.
  r.attach(m);
  return r;
}

qdgl_gs_peer_request& operator<<(qdgl_gs_peer_request& r, gvk_provider_t p) {
  // The cast selects the operator for the base stream; without it this function would call itself
  // without end.
  static_cast<qdgl_output&>(r) << p;
  return r;
}

qdgl_gs_peer_reply& operator<<(qdgl_gs_peer_reply& r, const gvk_approved_notification_t* n) {
  qdgl_gs_approved_text(r, n);
  return r;
}

void qdgl_gs_write_rejected(qdgl_gs_peer_reply& r, const gvk_rejected_notification_t* n) {
  qdgl_gs_rejected_text(r, n);
}

// The text does not depend on the notification, which is not looked at.
qdgl_gs_peer_reply& operator<<(qdgl_gs_peer_reply& r, const gvk_delayed_error_notification_t*) {
  qdgl_gs_reply_delayed_error_text(r);
  return r;
}

// An announcement adds nothing to a reply, but the operator lets it be streamed like the other
// notifications.
qdgl_gs_peer_reply& operator<<(qdgl_gs_peer_reply& r, const gvk_announcement_notification_t*) {
  return r;
}

qdgl_gs_peer_reply& operator<<(qdgl_gs_peer_reply& r, const gvk_n_phase_notification_t* n) {
  qdgl_gs_reply_n_phase_text(r, n);
  return r;
}

qdgl_gs_peer_reply& operator<<(qdgl_gs_peer_reply& r, gvk_provider_t p) {
  // Cast to the base stream for the same reason as in the request's operator above.
  static_cast<qdgl_output&>(r) << p;
  return r;
}

QDGL_NAMESPACE_END
