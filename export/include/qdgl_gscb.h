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

// The callback state machine's process-wide statistics.  (The state machine
// itself runs on the dispatch thread of the complete wrapper.)
class qdgl_gscb_state_machine {
 public:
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

 private:
  static std::mutex& lock();
  static qdgl_gscb_statistics statistics;
};

QDGL_NAMESPACE_END
