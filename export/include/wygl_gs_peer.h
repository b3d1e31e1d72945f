// wygl_gs_peer.h: the group peer of the compatibility group-services
// wrapper (library wygl_gs): the process's one provider of one group, its
// dispatch thread, the notification wrappers its vote function receives,
// the table of node addresses and the host's lock.
//
// Order of the host: qdgl_gs_lock::lock(), qdgl_gs_peer::peer(...) with real
// arguments (before any thread uses the wrapper), join(), then requests
// (wygl_gs.h) and startup_pending()/startup() as its start-up needs, quit()
// when ending.  The vote function runs on the dispatch thread for every
// protocol notification that needs the host (n-phase with a complete text,
// approved, rejected); it reads the request through a qdgl_gs_peer_reply.
// The host serialises it with its own threads through qdgl_gs_lock::lock().
//
// Threads: state letters, stage and flags may be read and set from any
// thread; join, startup_pending and requests wait without a time limit.
// When the session with the daemon is lost (its death, a failed read) the
// dispatch thread quits the client library and a join or request waiting
// for its protocol fails: nothing would end the protocol any more.
//
// Failures: gvk_init and gvk_join failures throw exc_unmapped_t "unmapped
// GVK error" with the client library's code (a join whose session is lost,
// code 3); a computer id of -1 with a
// group name throws exc_assertion_failed_t; get_ip_addr of an unknown id
// throws exc_assertion_failed_t.
//
// Only the compatibility build has this wrapper.
#pragma once

#include <stdint.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include "gvk.h"
#include "qdgl_build.h"
#include "qdgl_file.h"
#include "qdgl_ntarray.h"
#include "qdgl_output.h"
#include "qdgl_sync.h"
#include "qdgl_thread.h"
#include "qdgl_value_array.h"
#include "wygl_gs.h"

QDGL_NAMESPACE_BEGIN

// The vote the vote function returns; handed to gvk_vote unchanged.
enum qdgl_gs_vote_value {
  QDGL_GS_VOTE_APPROVE = GVK_VOTE_APPROVE,
  QDGL_GS_VOTE_CONTINUE = GVK_VOTE_CONTINUE,
  QDGL_GS_VOTE_REJECT = GVK_VOTE_REJECT
};

// The view of one n-phase, approved or rejected notification.  The record
// belongs to the client library and is valid during the callback only.
class qdgl_gs_notif_base : qdgl_ban_copy_and_assignment {
 public:
  virtual gvk_notification_type_t get_notif_type() const = 0;
  virtual gvk_request_t get_protocol_type() const = 0;
  virtual gvk_summary_code_t get_summary_code() const = 0;
  virtual const gvk_proposal_t* get_proposal() const = 0;

 protected:
  qdgl_gs_notif_base() = default;
  ~qdgl_gs_notif_base() = default;
};

// A wrapper answering from one record of type R.
template <class R>
class qdgl_gs_notif_of : public qdgl_gs_notif_base {
 public:
  explicit qdgl_gs_notif_of(const R* n) : _n(n) {}
  gvk_notification_type_t get_notif_type() const override { return _n->gs_notification_type; }
  gvk_request_t get_protocol_type() const override { return _n->gs_protocol_type; }
  gvk_summary_code_t get_summary_code() const override { return _n->gs_summary_code; }
  const gvk_proposal_t* get_proposal() const override { return _n->gs_proposal; }

 private:
  const R* _n;
};

class qdgl_gs_notif_n_phase final : public qdgl_gs_notif_of<gvk_n_phase_notification_t> {
 public:
  using qdgl_gs_notif_of::qdgl_gs_notif_of;
};
class qdgl_gs_notif_approved final : public qdgl_gs_notif_of<gvk_approved_notification_t> {
 public:
  using qdgl_gs_notif_of::qdgl_gs_notif_of;
};
// Rejected notifications have the approved record's layout.
class qdgl_gs_notif_rejected final : public qdgl_gs_notif_of<gvk_rejected_notification_t> {
 public:
  using qdgl_gs_notif_of::qdgl_gs_notif_of;
};

// Owns one wrapper of the notification it was made from.
class qdgl_gs_notif : qdgl_ban_copy_and_assignment {
 public:
  explicit qdgl_gs_notif(const gvk_n_phase_notification_t* n);
  qdgl_gs_notif(const gvk_approved_notification_t* n, bool rejected);
  ~qdgl_gs_notif();
  gvk_notification_type_t get_notif_type() const { return _notif->get_notif_type(); }
  gvk_request_t get_protocol_type() const { return _notif->get_protocol_type(); }
  gvk_summary_code_t get_summary_code() const { return _notif->get_summary_code(); }
  const gvk_proposal_t* get_proposal() const { return _notif->get_proposal(); }

 private:
  qdgl_gs_notif_base* _notif;
  int _kind;  // 0 n-phase, 1 approved, 2 rejected
};

class qdgl_gs_utility;

class qdgl_gs_peer : qdgl_ban_copy_and_assignment,
                     public qdgl_trc_class<0x15040000u, qdgl_gs_peer> {
 public:
  // The group state letter (the group's one-byte state value).
  enum state : char { UNKNOWN = '?', STARTUP = 'S', BIDDING = 'B', SYNCING = '=', RUNNING = 'R' };
  // The member's local stage letter.
  enum stage : char { INIT = 'I', HOLD = 'H', READY = 'R', SYNCEDI = 'S', SYNCEDJ = 'Y' };
  using log_mode = qdgl_gs_log_mode;
  typedef qdgl_gs_vote_value (*service_routine_type)(qdgl_gs_peer& peer, qdgl_gs_notif& notif);
  // Called on the dispatch thread with the providers that a time-limit
  // announcement names (this member may be among them).
  typedef void (*time_limit_routine_type)(qdgl_gs_peer& peer, const std::vector<int32_t>& late);

  // The process's peer, made on the first call with these arguments (and
  // destroyed at exit); later calls return it and ignore them.  The first
  // call initialises the client library (throws its error).
  static qdgl_gs_peer& peer(const char* group_name, unsigned long timer_base_ms,
                            service_routine_type routine, int instance_number, int computer_id,
                            int cluster_size, const char* log_path);
  // The peer from the wrapper's own code (made with no group when none is).
  static qdgl_gs_peer& peer();

  // Creates the message stream and the dispatch thread, joins the group
  // and returns when this member's join protocol has ended.
  void join();
  void startup_pending();
  void startup();
  void set_state(state s);
  void set_state(state s, const gvk_provider_t& p);
  // HOLD holds the message stream, READY opens it, other letters leave it.
  void set_stage(stage s);
  // The vote time limit of this member's proposals in seconds (0: the
  // wrapper's own); set before join().
  void set_vote_time_limit(uint16_t seconds) { _vote_time_limit = seconds; }
  uint16_t get_vote_time_limit() const { return _vote_time_limit; }
  void set_time_limit_routine(time_limit_routine_type r) { _time_limit_routine.store(r); }
  time_limit_routine_type time_limit_routine() const { return _time_limit_routine.load(); }
  // Asks for the one-phase expel of the providers: it is proposed before
  // this process's next request (any thread; returns at once).
  void request_expel(const std::vector<int32_t>& providers);
  // The same, proposed here once no request is in progress (a host
  // thread: it waits like a request).  Returns the last expel's code: 0,
  // or the failure's (traced).
  int expel(const std::vector<int32_t>& providers);

  state get_state() const { return static_cast<state>(_state.load()); }
  stage get_stage() const { return static_cast<stage>(_stage.load()); }
  int get_computer_id() const { return _computer_id; }
  qdgl_gs& get_gs() { return *_gs; }
  bool has_gs() const { return _gs != nullptr; }
  int32_t get_sync_id() const { return _sync_id.load(); }
  int get_sync_node_num() const {
    return static_cast<int16_t>(static_cast<uint32_t>(get_sync_id()) >> 16);
  }
  bool is_n_phase() const { return _extended.load(); }
  bool quitting() const { return _quitting.load(); }
  service_routine_type service_routine() const { return _service_routine; }
  const char* get_group_name() const { return _group_name; }
  unsigned long get_timer_base() const { return _timer_base; }

  // Both set the quitting flag; the dispatch thread ends after the next
  // notification.  Neither waits.
  void quit();
  void quit_without_wait();
  // gvk_quit, then posts the quit semaphore (dispatch thread, at its end).
  void shutdown();
  // Waits at most ms for the dispatch thread to have quit; true when it has.
  bool wait_for_quit(long ms);

 private:
  friend class qdgl_gs_utility;
  friend class qdgl_gs_peer_request;
  friend class qdgl_gs_peer_amend;
  friend class qdgl_gs_peer_input_output;

  qdgl_gs_peer(const char* group_name, unsigned long timer_base_ms, service_routine_type routine,
               int instance_number, int computer_id, int cluster_size, const char* log_path);
  ~qdgl_gs_peer();
  static void destroy_at_exit();
  static uint32_t dispatch_loop(void* argument);

  void copy(const gvk_provider_message_t* m);
  gvk_provider_message_t extract();
  // Proposes until the group has ended the protocol (collisions again, a
  // hold waits for start-up; another refusal throws exc_fatal_t); for a
  // request, an expel asked for meanwhile goes first.
  void run_protocol(uint32_t trace_id, const std::function<void()>& propose, bool request);
  void expel_pending();
  bool has_expel_pending();

  qdgl_ntarray_of<char, 0> _group_name;
  unsigned long _timer_base;
  qdgl_sync_lock_private _lock;
  qdgl_gs* _gs;
  qdgl_thread_async* _thread;
  service_routine_type _service_routine;
  qdgl_sync_sema_private _sema_peer;
  qdgl_sync_sema_private _sema_gs;
  qdgl_sync_sema_private _sema_quit;
  std::atomic<bool> _quitting;
  int _instance_number;
  int _computer_id;
  int _cluster_size;
  qdgl_output_file* _log_file;
  qdgl_ntarray_of<char, 0> _log_path;
  std::atomic<bool> _delayed_error;
  std::atomic<int> _delayed_code;  // the last delayed error's code
  std::atomic<bool> _timed_out;    // a time-out of this member ended its protocol
  std::atomic<bool> _abandoned;    // the request of that protocol has returned
  std::atomic<bool> _ended;        // the session with the daemon was lost
  std::atomic<char> _state;
  std::atomic<int32_t> _sync_id;
  std::atomic<bool> _extended;
  qdgl_sync_sema_private _sema_extend;
  std::atomic<char> _stage;
  qdgl_sync_sema_private _sema_startup;
  std::atomic<bool> _stop;  // the peer is being destroyed
  uint16_t _vote_time_limit = 0;
  std::atomic<time_limit_routine_type> _time_limit_routine{nullptr};
  std::mutex _expel_mutex;
  std::vector<int32_t> _expel_pending;
  std::atomic<int> _expel_rc{0};
  // An outcome that came at its protocol's time limit or later; its
  // time-limit announcement (if any) has not yet.
  std::atomic<bool> _announcement_due{false};
};

// The process's table of node addresses.
class qdgl_gs_environ : qdgl_ban_copy_and_assignment,
                        public qdgl_trc_class<0x150A0000u, qdgl_gs_environ> {
 public:
  // Made on the first call with that path; later calls ignore it.
  static qdgl_gs_environ& peer_info(const char* log_path);
  // Keeps the first address of an id.
  void set_ip_addr(int computer_id, const char* ip_addr);
  // A copy of the id's address; exc_assertion_failed_t for an unknown id.
  qdgl_ntarray_of<char, 0> get_ip_addr(int computer_id) const;
  const qdgl_value_array& get_all_ip_addr() const { return _ip_addr; }
  void clear() {}
  void append(qdgl_gs_peer&) {}

 private:
  explicit qdgl_gs_environ(const char* log_path);
  std::vector<int> _computer_id;
  qdgl_value_array _ip_addr;
  qdgl_ntarray_of<char, 0> _cluster_log_name;
  qdgl_ntarray_of<char, 0> _meta_log_name;
};

// The quiet end on a fault is qdgl_gs_trc_exp::quiet_termination
// (qdgl_gs_trc.h).

// The host's process-wide lock (the wrapper never takes it).
class qdgl_gs_lock {
 public:
  static qdgl_sync_lock_private& lock();
};

QDGL_NAMESPACE_END
