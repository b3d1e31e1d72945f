// qdgl_gscb.h: the notification texts and the statistics of the core
// group-services wrapper's callbacks.
//
// Notification texts.  The callback state machine tells the host's local
// service (through a request stream on the callback peer) and its local
// proposer (through a reply stream on the proposal peer) about a
// notification with a short text of blank-separated words followed by the
// notification's provider-message piece.  The host parses the words: their
// characters, order and blanks are the interface ("n_phase 1 explicit
// 196613 message " and the piece).  A provider is written as its whole
// 32-bit word taken as a signed int (node 3, instance 5: 196613).  The
// writers below take the stream as a qdgl_gs_text_sink; "attach" hands the
// piece to the stream (a null or empty piece ends the text).  Whatever the
// sink throws passes through.
//
// Statistics.  qdgl_gscb_statistics counts the notifications handled and
// the protocols begun; report() rewrites "qdgl_gs.trc" in the node's trace
// directory.
//
// Threads: the writers and the counters run on the dispatch thread; the
// copy report(qdgl_gscb_statistics&) may be taken on any thread (the
// counters are atomic, so a copy never tears a count).  Only the core build
// has this wrapper.
#pragma once

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include "gvk.h"
#include "qdgl_build.h"
#include "qdgl_output.h"

QDGL_NAMESPACE_BEGIN

// The stream a text is written into: its output side and its attach.
class qdgl_gs_text_sink {
 public:
  virtual qdgl_output& words() = 0;
  virtual void attach(const gvk_provider_message_t* m) = 0;

 protected:
  ~qdgl_gs_text_sink() = default;
};

// What the leave branch of a request's header does to the wrapper: the
// local provider (both halves 0xFFFF while unknown), and leaving the client
// library (gvk_quit) with the start of the state machine's shutdown.
class qdgl_gs_leave_actions {
 public:
  virtual gvk_provider_t local_id() = 0;
  virtual void quit_and_shutdown() = 0;

 protected:
  ~qdgl_gs_leave_actions() = default;
};

// The provider number, no blank.
qdgl_output& operator<<(qdgl_output& out, gvk_provider_t p);

// Request texts (for the local service).
// "n_phase <phase> explicit|by_default <provider> " and, in phase 1, the
// protocol's words; then the piece.  A local leave quits and shuts down
// (through actions) before "leave local " is written.
void qdgl_gs_request_text(qdgl_gs_text_sink& s, const gvk_n_phase_notification_t* n,
                          qdgl_gs_leave_actions& actions);
// "approved explicit|by_default " (bit 0x1) or "rejected explicit|by_default "
// (bit 0x2), then the piece; the same text on a request and a reply.
void qdgl_gs_approved_text(qdgl_gs_text_sink& s, const gvk_approved_notification_t* n);
void qdgl_gs_rejected_text(qdgl_gs_text_sink& s, const gvk_rejected_notification_t* n);
// "shutdown" and the end of the text when the summary code is 0x200, else
// nothing.
void qdgl_gs_request_announcement_text(qdgl_gs_text_sink& s,
                                       const gvk_announcement_notification_t* n);
// Reply texts (for the local proposer).
// "delayed error occured" and the end of the text (the record is not read).
void qdgl_gs_reply_delayed_error_text(qdgl_gs_text_sink& s);
// The header's reply form: written only when the piece is absent or ends
// the message; the piece is attached in every case.
void qdgl_gs_reply_n_phase_text(qdgl_gs_text_sink& s, const gvk_n_phase_notification_t* n);

// The counts of the callbacks (15 counters, then the 7 timer multipliers
// the wrapper runs with).  A plain record: copies are snapshots.
struct qdgl_gscb_statistics {
  // Counters 0; settings 3, 10, 20, 15, 5, 0, 10.
  qdgl_gscb_statistics();
  ~qdgl_gscb_statistics() {}

  // The increments of an approved / rejected notification by its summary
  // code, and of a protocol that starts (local: proposed by the local
  // provider, or the local provider is not known yet).
  void count_approved(uint32_t summary);
  void count_rejected(uint32_t summary);
  void count_protocol(bool local);

  uint32_t num_delayed_error_cb = 0;
  uint32_t num_announcement_cb = 0;
  uint32_t num_merge_cb = 0;
  uint32_t num_responsiveness_cb = 0;
  uint32_t num_n_phase_cb = 0;
  uint32_t num_approve_cb = 0;
  uint32_t num_reject_cb = 0;
  uint32_t num_default_approve = 0;
  uint32_t num_time_limit_exceeded_approve = 0;
  uint32_t num_provider_failed_approve = 0;
  uint32_t num_default_reject = 0;
  uint32_t num_time_limit_exceeded_reject = 0;
  uint32_t num_provider_failed_reject = 0;
  uint32_t num_local_requests = 0;
  uint32_t num_requests = 0;
  int32_t init_retry_interval;
  int32_t init_retry_count;
  int32_t responsiveness_ping_interval;
  int32_t responsiveness_time_limit;
  int32_t voting_phase_time_limit;
  int32_t no_time_limit;
  int32_t collision_retry_interval;
};

// The report text: one "label = value" line per item (label padded with
// blanks to 53 characters, then "= ", the decimal value and CR LF): the
// seven settings, the counters, the internal logic warning count.
qdgl_output& operator<<(qdgl_output& out, const qdgl_gscb_statistics& s);

// The process-wide callback state machine: every notification of the
// group goes to one next_state overload (on the dispatch thread only; the
// fields have no lock).  It passes each protocol to the host's service
// thread as text (a request on the callback peer), votes what the service
// answered (continue while pieces remain to be sent), hands the outcome to
// the local proposer (a reply on the proposal peer), keeps the group size
// and cluster state of the proposal peer, and starts the shutdown when the
// local provider leaves or group services die.  Failed consistency checks
// are counted (qdgl_gs_trc.h) and processing goes on.
//
// Transitions (from, event, to, the function that makes it):
//   IDLE       n-phase notification: another's proposal, or
//              the own text whole in one piece                 VOTING     next_state(n-phase) via start_protocol
//   IDLE       n-phase notification: the own first piece, more
//              to send                                         PROPOSING  next_state(n-phase) via start_protocol
//   PROPOSING  the own next piece back                         PROPOSING  next_state(n-phase)
//   PROPOSING  the own last piece back (answer voted)          VOTING     next_state(n-phase)
//   VOTING     a further piece or phase (vote sent)            VOTING     next_state(n-phase)
//   PROPOSING, VOTING  approved notification                   IDLE       approved via back_to_idle
//   PROPOSING, VOTING  rejected notification                   IDLE       rejected via back_to_idle
//   IDLE       approved or rejected (a failed check, counted)  IDLE       approved, rejected
//   any        a state it does not know (checked, counted)     IDLE       next_state(n-phase) via back_to_idle
// Announcement, delayed-error, responsiveness and merge notifications leave
// the state as it is.
class qdgl_gscb_state_machine {
 public:
  enum state_t {
    QDGL_GSCB_IDLE_STATE = 0,
    QDGL_GSCB_PROPOSING_STATE = 1,
    QDGL_GSCB_VOTING_STATE = 2,
  };

  // The instance, made on the first call.
  static qdgl_gscb_state_machine& state_machine();

  void next_state(const gvk_responsiveness_notification_t* n);
  void next_state(const gvk_delayed_error_notification_t* n);
  void next_state(const gvk_n_phase_notification_t* n);
  // Approved and rejected notifications share their record type: the
  // notification type field tells them apart.
  void next_state(const gvk_approved_notification_t* n);
  void next_state(const gvk_announcement_notification_t* n);
  void next_state(const gvk_merge_notification_t* n);

  // Starts the shutdown (quiet end on faults; the dispatch thread leaves
  // its loop after the notification being handled).
  void shutdown();
  bool shutting_down() const { return _shutting_down.load() != 0; }
  // The client library is quit by the dispatch thread once its dispatch
  // call has returned (a callback must not quit it: that frees the
  // notification being handled).
  void quit_after_dispatch() { _quit_wanted = 1; }
  // Posts the shutdown-completed event (the dispatch thread, at its end).
  static void shutdown_completed();
  // Waits until the dispatch thread has ended after a shutdown; every later
  // wait returns at once.  The bounded form returns false on time-out.
  static void wait_for_shutdown();
  static bool wait_for_shutdown(long ms);

  state_t get_state() const { return _state; }

  // Runs f(record) on the process-wide record under its lock.
  template <class F>
  static void update(F&& f) {
    std::lock_guard<std::mutex> hold(lock());
    f(statistics);
  }
  // Copies the process-wide record into copy (consistent: under the lock).
  static void report(qdgl_gscb_statistics& copy);
  // Rewrites "qdgl_gs.trc" in the node's trace directory with the report
  // text and an empty line.  Never throws: when the name cannot be had or
  // the file cannot be written, one internal logic warning is counted and
  // the caller goes on.
  static void report() noexcept;

  // The dispatch thread's life, for the peers: about to start / could not
  // start; end_dispatch asks a running thread to leave its loop and waits
  // up to ms for its end (true: it ended or never ran).
  static void dispatch_starting();
  static void dispatch_not_started();
  static bool end_dispatch(long ms);
  // Whether the instance exists and has started its shutdown.
  static bool state_machine_shut_down();
  // The dispatch thread's loop (qdgl_gscb_dispatch_thread).
  static void run_dispatch();

 private:
  qdgl_gscb_state_machine();

  void approved(const gvk_approved_notification_t* n);
  void rejected(const gvk_rejected_notification_t* n);
  void start_protocol(const gvk_n_phase_notification_t* n, state_t s, bool eom);
  void set_state(state_t s);
  void back_to_idle();
  void update_cluster_state(const gvk_proposal_t* p);
  bool note_further(const gvk_provider_message_t* m);
  bool i_was_sender(gvk_provider_t p) const { return p.gs_provider_id == _my_id.gs_provider_id; }
  bool i_was_proposer() const;
  void vote(int32_t token, gvk_vote_value_t v, const gvk_state_value_t* s,
            const gvk_provider_message_t* m);
  // The local proposer's request that the group refused with a delayed
  // GVK_COLLIDE is proposed again after the collision wait, from the
  // dispatch loop (a wait inside a callback would hold up the protocol
  // that won).  Another refusal of the new send ends the request with the
  // delayed-error text.
  void propose_again_later();
  void propose_again_if_due();
  void end_request_with_delayed_error();

  static std::mutex& lock();
  static qdgl_gscb_statistics statistics;

  state_t _state = QDGL_GSCB_IDLE_STATE;
  bool _was_eom = true;
  bool _i_am_sending = false;
  std::atomic<int> _shutting_down{0};
  std::atomic<int> _quit_wanted{0};
  gvk_provider_t _my_id;
  gvk_provider_t _proposed_by = {-1};
  gvk_vote_value_t _default_vote = GVK_VOTE_APPROVE;
  gvk_request_t _protocol_type = 0;
  bool _propose_again = false;
  std::chrono::steady_clock::time_point _propose_again_at;
};

// The callbacks registered with the client library: each hands its record
// to the state machine.  An exception that leaves the state machine is
// caught here and counted as an internal logic warning, so that it never
// unwinds through the client library.
int32_t qdgl_gscb_responsiveness_cb(const gvk_responsiveness_notification_t* n);  // always 1
void qdgl_gscb_delayed_error_cb(const gvk_delayed_error_notification_t* n);
void qdgl_gscb_n_phase_cb(const gvk_n_phase_notification_t* n);
void qdgl_gscb_approved_cb(const gvk_approved_notification_t* n);
void qdgl_gscb_rejected_cb(const gvk_rejected_notification_t* n);
void qdgl_gscb_announce_cb(const gvk_announcement_notification_t* n);
void qdgl_gscb_merge_cb(const gvk_merge_notification_t* n);
// The dispatch thread: dispatches notifications until the state machine
// shuts down (or a peer that goes asks it to end), then posts the
// shutdown-completed event.
void qdgl_gscb_dispatch_thread(void* unused);

// The texts of the cluster states.
extern const char qdgl_gscb_unknown_state[];
extern const char qdgl_gscb_bidding_state[];
extern const char qdgl_gscb_running_state[];

QDGL_NAMESPACE_END
