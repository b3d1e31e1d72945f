// The compatibility wrapper's group peer, its dispatch thread, the table of
// node addresses and the host's lock.
#include "wygl_gs_peer.h"

#include <stdlib.h>

#include <algorithm>
#include <mutex>
#include <new>
#include <string>

#include "qdgl_gs_join.h"
#include "wygl_gs_trc.h"
#include "wygl_gs_util.h"

// Holds the process's one group peer and the thread that serves it. peer() creates the object and
// opens the group services session; join() then creates the message stream, starts the dispatch
// thread and blocks until the join has an outcome. Callers and the dispatch thread meet through
// atomic flags and semaphores, and a semaphore is reset before the call whose outcome it reports.
// The stream exists only from join() on, so copy() and extract() must not be called earlier. The
// session is closed by the dispatch thread as it ends, or by the destructor if no thread was
// started.
QDGL_NAMESPACE_BEGIN

namespace {

constexpr uint32_t kPeer = wygs_id_peer | 0x0100;
constexpr uint32_t kJoin = wygs_id_peer | 0x0200;
constexpr uint32_t kState = wygs_id_peer | 0x0300;
constexpr uint32_t kDispatch = wygs_id_peer | 0x0400;
constexpr uint32_t kEnviron = 0x150A0200u;

// The dispatch thread looks at the peer's stop flag this often while no
// notification arrives.
constexpr uint32_t kPollMs = 200;
// How long the peer's destruction waits for the dispatch thread.
constexpr long kThreadEndMs = 10000;

// Null until a peer is fully constructed, and null again just before it is deleted at exit.
std::atomic<qdgl_gs_peer*> g_peer{nullptr};
std::mutex g_peer_made;

// Turns a failed allocation into the library's own exception, so callers that catch exc_t need not
// know std::bad_alloc. Exceptions from T's constructor pass through unchanged.
template <class T, class... A>
T* make(A&&... args) {
  T* p = new (std::nothrow) T(std::forward<A>(args)...);
  if (p == nullptr) throw exc_not_enough_memory_t(__FILE__, __LINE__, "not enough memory");
  return p;
}

}  // namespace

// Only the call that creates the peer uses the arguments; later calls get the existing object
// whatever they pass. The pointer is tested again under the mutex because another thread may have
// created the peer in between. If the constructor throws, g_peer stays null and the next call
// tries again.
qdgl_gs_peer& qdgl_gs_peer::peer(const char* group_name, unsigned long timer_base_ms,
                                 service_routine_type routine, int instance_number, int computer_id,
                                 int cluster_size, const char* log_path) {
  if (qdgl_gs_peer* p = g_peer.load()) return *p;
  std::lock_guard<std::mutex> made(g_peer_made);
  if (qdgl_gs_peer* p = g_peer.load()) return *p;
  qdgl_gs_peer* p = new qdgl_gs_peer(group_name, timer_base_ms, routine, instance_number,
                                     computer_id, cluster_size, log_path);
  g_peer.store(p);
  atexit(destroy_at_exit);
  return *p;
}

// When no peer exists yet, this creates one without a group name. The computer id of -1 is
// accepted then, because the constructor checks it only for a named group.
qdgl_gs_peer& qdgl_gs_peer::peer() { return peer(nullptr, 2000, nullptr, 1, -1, 0, nullptr); }

qdgl_gs_peer::qdgl_gs_peer(const char* group_name, unsigned long timer_base_ms,
                           service_routine_type routine, int instance_number, int computer_id,
                           int cluster_size, const char* log_path)
    : _group_name(group_name),
      _timer_base(timer_base_ms),
      _gs(nullptr),
      _thread(nullptr),
      _service_routine(routine),
      _quitting(false),
      _instance_number(instance_number),
      _computer_id(computer_id),
      _cluster_size(cluster_size),
      _log_file(nullptr),
      _log_path(log_path),
      _delayed_error(false),
      _delayed_code(0),
      _timed_out(false),
      _abandoned(false),
      _ended(false),
      _state(UNKNOWN),
      _sync_id(0),
      _extended(false),
      _stage(INIT),
      _stop(false) {
  // Whole seconds, rounded down: 2000 ms gives 2, and anything below 1000 ms gives 0.
  const unsigned long s = timer_base_ms / 1000;
  if (group_name == nullptr) {
    wygs_trace(wygs_warning, kPeer, "group_name");
  } else {
    wygs_trace(wygs_detail, kPeer, "instanciate qdgl_gs_peer group: %s", group_name);
    if (computer_id == -1)
      throw exc_assertion_failed_t(__FILE__, __LINE__, "assertion failed: computer_id != -1");
    wygs_trace(wygs_parameter, kPeer, "group name:     %s", group_name);
    wygs_trace(wygs_parameter, kPeer, "timer base ms   %lu", timer_base_ms);
    wygs_trace(wygs_parameter, kPeer, "instance number %d", instance_number);
    wygs_trace(wygs_parameter, kPeer, "computer id     %d", computer_id);
    wygs_trace(wygs_parameter, kPeer, "cluster size    %d", cluster_size);
  }
  if (log_path != nullptr) wygs_trace(wygs_parameter, kPeer, "log path        %s", log_path);
  // The file name is appended as it is, so a directory must come with its trailing separator.
  _log_path = _log_path + "wycomputer.log";
  _sema_quit.reset();

  gvk_responsiveness_t responsiveness = qdgl_gs_ping_checks(s);
  wygs_trace(wygs_detail, kPeer, "to initialize the group services interface . . .");
  int32_t descriptor = 0;
  // No deactivate script: the daemon would run a relative path in the
  // host's directory.
  const int32_t rc =
      gvk_init(&descriptor, 0, &responsiveness, nullptr, qdgl_gs_utility::responsiveness_cb,
               qdgl_gs_utility::delayed_error_cb, nullptr);
  if (rc != GVK_OK) {
    wygs_trace(wygs_error, kPeer, "gvk_init() failed with rc = %d", rc);
    exc_t::throw_qdgs_error(__FILE__, __LINE__, static_cast<unsigned long>(rc));
  }
  wygs_trace(wygs_detail, kPeer, "group services interface initialized");
}

// The dispatch thread has ended (or never ran) before anything it uses
// is freed.
qdgl_gs_peer::~qdgl_gs_peer() {
  // With a thread, shutdown() has already called gvk_quit() on that thread's way out; calling it
  // here as well would close the session twice.
  if (_thread == nullptr) gvk_quit();
  delete _thread;
  delete _gs;
  delete _log_file;
}

void qdgl_gs_peer::destroy_at_exit() {
  qdgl_gs_peer* p = g_peer.load();
  if (p == nullptr) return;
  if (p->_thread != nullptr) {
    // An idle dispatch thread sees this flag at its next poll time-out, within about 200 ms, well
    // inside the wait below.
    p->_stop.store(true);
    // A thread that does not end (a vote function that never returns)
    // keeps the peer: it stays allocated for the rest of the exit.
    if (!p->_thread->wait(kThreadEndMs)) return;
  }
  g_peer.store(nullptr);
  delete p;
}

// Runs the notification callbacks on this thread, one dispatch at a time. Every way out of the
// loop reaches shutdown(), so wait_for_quit() is released after a lost session too.
uint32_t qdgl_gs_peer::dispatch_loop(void* argument) {
  qdgl_gs_peer* peer = static_cast<qdgl_gs_peer*>(argument);
  wygs_trace(wygs_entry, kDispatch, "dispatch thread");
  for (;;) {
    const int32_t rc = gvk_dispatch_timed(kPollMs);
    if (rc == GVK_TIMED_OUT) {
      // Only _stop is tested on a time-out. A quit request is tested after a dispatch that
      // returned for another reason, so it takes effect once the next notification has been
      // handled.
      if (peer->_stop.load()) break;
      continue;
    }
    // Without a session nothing more arrives: no protocol ends, so nothing
    // would release what waits for one.
    if (rc == GVK_FAILED || rc == GVK_READ_FAILED || qdgl_gs_utility::services_died()) {
      qdgl_gs_utility::end_session(*peer);
      break;
    }
    if (peer->quitting() || peer->_stop.load()) break;
  }
  peer->shutdown();
  return 0;
}

void qdgl_gs_peer::join() {
  const unsigned long s = _timer_base / 1000;
  gvk_provider_t unknown{-1};
  // The stream is set up completely before the thread starts, because callbacks on that thread
  // reach it through the peer.
  _gs = make<qdgl_gs>(_timer_base, unknown, 0);
  _gs->set_time_limit(_vote_time_limit);
  // Lets a send that is about to propose give way with GVK_COLLIDE when an expel is waiting;
  // run_protocol then runs the expel first and repeats the request.
  _gs->set_send_gate([this] { return has_expel_pending(); });
  // A HOLD set before the stream existed was stored only in the peer, so it is carried over here.
  if (_stage.load() == HOLD) _gs->set_stage(qdgl_gs::HELD);
  _thread = make<qdgl_thread_async>(&qdgl_gs_peer::dispatch_loop, static_cast<void*>(this));

  // The local name is the group's name (cut to what the client library takes).
  const char* name = static_cast<const char*>(_group_name);
  const qdgl_gs_join_setup request(
      name, s, static_cast<int16_t>(_instance_number), name,
      {qdgl_gs_utility::n_phase_cb, qdgl_gs_utility::approved_cb, qdgl_gs_utility::rejected_cb,
       qdgl_gs_utility::announcement_cb, qdgl_gs_utility::merge_cb});

  wygs_trace(wygs_detail, kJoin, "_SEMA qdgl_gs_peer::join _sema_peer.reset()");
  // Reset before gvk_join, since the dispatch thread may post the outcome before this thread
  // reaches the wait. A reset after the call could wipe out that post and leave the wait hanging.
  _sema_peer.reset();
  wygs_trace(wygs_detail, kJoin, "_SEMA qdgl_gs_peer::join _sema_startup.reset()");
  _sema_startup.reset();
  _delayed_error.store(false);
  wygs_trace(wygs_detail, kJoin, "to join the group: %s", static_cast<const char*>(_group_name));
  int32_t token = -1;
  const int32_t rc = gvk_join(&token, request.request());
  exc_t::throw_qdgs_error(__FILE__, __LINE__, static_cast<unsigned long>(rc));
  _gs->set_token(token);
  wygs_trace(wygs_detail, kJoin, "_SEMA qdgl_gs_peer::join _sema_peer.wait()");
  _sema_peer.wait();
  // The wait also ends when the session is lost or the join is refused, so the flags decide which
  // it was. The lost session is tested first.
  if (_ended.load()) exc_t::throw_qdgs_error(__FILE__, __LINE__, GVK_NOT_INITIALIZED);
  // A join the daemon refused never ends in a protocol.
  if (_delayed_error.load())
    exc_t::throw_qdgs_error(__FILE__, __LINE__, static_cast<unsigned long>(_delayed_code.load()));
}

// Blocks until startup() posts. run_protocol waits on the same semaphore when a proposal collides
// while the stage is HOLD.
void qdgl_gs_peer::startup_pending() {
  wygs_trace(wygs_detail, kState, "_SEMA qdgl_gs_peer::startup_pending _sema_startup.wait()");
  _sema_startup.wait();
}

void qdgl_gs_peer::startup() {
  wygs_trace(wygs_detail, kState, "_SEMA qdgl_gs_peer::startup _sema_startup.post()");
  _sema_startup.post();
}

void qdgl_gs_peer::set_state(state s) {
  wygs_trace(wygs_detail, kState, "new group state = %c", static_cast<char>(s));
  if (s == SYNCING)
    wygs_trace(wygs_warning, kState, "WARNING qdgl_gs_peer::SYNCING == new group state");
  _state.store(static_cast<char>(s));
}

// Also records which provider is being synchronized. A state other than SYNCING is traced as an
// error but stored all the same, along with the provider id.
void qdgl_gs_peer::set_state(state s, const gvk_provider_t& p) {
  wygs_trace(wygs_detail, kState, "new group state = %c for node %d instance %d",
             static_cast<char>(s), p.gs_node_number, p.gs_instance_number);
  if (s != SYNCING) wygs_trace(wygs_error, kState, "qdgl_gs_peer::SYNCING != new group state");
  _state.store(static_cast<char>(s));
  _sync_id.store(p.gs_provider_id);
}

// HOLD and READY are passed on to the stream, where HELD makes begin_proposal refuse with
// GVK_COLLIDE. Other stages leave the stream as it was.
void qdgl_gs_peer::set_stage(stage s) {
  wygs_trace(wygs_detail, kState, "new local state = %c", static_cast<char>(s));
  if (_gs != nullptr) {
    if (s == HOLD) _gs->set_stage(qdgl_gs::HELD);
    if (s == READY) _gs->set_stage(qdgl_gs::OPEN);
  }
  _stage.store(static_cast<char>(s));
}

// Like quit_without_wait(), this only raises the flag and returns at once; wait_for_quit() tells
// when the dispatch thread has closed the session.
void qdgl_gs_peer::quit() {
  if (!_quitting.load()) _quitting.store(true);
}

void qdgl_gs_peer::quit_without_wait() { _quitting.store(true); }

void qdgl_gs_peer::shutdown() {
  // The session is closed before the post, so a caller released from wait_for_quit() finds it
  // already gone.
  gvk_quit();
  _sema_quit.post();
}

bool qdgl_gs_peer::wait_for_quit(long ms) { return _sema_quit.wait(ms) == qdgl_wait_acquired; }

void qdgl_gs_peer::copy(const gvk_provider_message_t* m) {
  // This must come before set_appending(), because the copy still depends on the flag left by the
  // previous piece.
  _gs->copy(m);
  // A piece that does not end in a zero byte is continued by the next one. "abc" sets appending,
  // then "de" with its zero is added to make 6 bytes and clears it. An empty message also ends the
  // collecting.
  const bool more = m != nullptr && m->gs_message != nullptr && m->gs_length > 0 &&
                    m->gs_message[m->gs_length - 1] != '\0';
  _gs->set_appending(more);
}

gvk_provider_message_t qdgl_gs_peer::extract() { return _gs->extract(); }

// ----------------------------------------------------------------- environ

qdgl_gs_environ& qdgl_gs_environ::peer_info(const char* log_path) {
  // Built on the first call; a log_path passed later has no effect.
  static qdgl_gs_environ environ(log_path);
  return environ;
}

qdgl_gs_environ::qdgl_gs_environ(const char* log_path) {
  const qdgl_ntarray_of<char, 0> path(log_path);
  _cluster_log_name = path + "wycluster.log";
  _meta_log_name = path + "wymeta.log";
}

// The first address given for a computer stays; a repeated id is ignored. Both arrays grow
// together, so an id and its address share the same index.
void qdgl_gs_environ::set_ip_addr(int computer_id, const char* ip_addr) {
  if (std::find(_computer_id.begin(), _computer_id.end(), computer_id) != _computer_id.end())
    return;
  _ip_addr += qdgl_value(ip_addr);
  _computer_id.push_back(computer_id);
}

qdgl_ntarray_of<char, 0> qdgl_gs_environ::get_ip_addr(int computer_id) const {
  const auto i = std::find(_computer_id.begin(), _computer_id.end(), computer_id);
  if (i == _computer_id.end())
    throw exc_assertion_failed_t(__FILE__, __LINE__, "assertion failed: i != _computer_id.size()");
  wygs_trace(wygs_detail, kEnviron, "ip address of computer %d", computer_id);
  // With ids 3 and 7 stored in that order, computer 7 is at index 1 and gets the second address.
  // An unknown id has already thrown above.
  return _ip_addr[static_cast<unsigned>(i - _computer_id.begin())].as_str();
}

// One lock for the whole process, constructed on first use, so it is ready even for callers that
// run during static initialization.
qdgl_sync_lock_private& qdgl_gs_lock::lock() {
  static qdgl_sync_lock_private lock;
  return lock;
}

QDGL_NAMESPACE_END
