// The notification callbacks of the compatibility wrapper: they keep the
// peer's group state letter, run the host's vote function, collect and
// send the pieces of texts, vote, and wake the threads that wait for the
// end of a protocol.
//
// Internal to wygl_gs.  Every callback runs on the peer's dispatch thread,
// catches whatever its handling throws and returns normally.
#pragma once

#include "gvk.h"
#include "wygl_gs_peer.h"

QDGL_NAMESPACE_BEGIN

class qdgl_gs_utility {
 public:
  static int32_t responsiveness_cb(const gvk_responsiveness_notification_t* n);
  static void delayed_error_cb(const gvk_delayed_error_notification_t* n);
  static void n_phase_cb(const gvk_n_phase_notification_t* n);
  static void approved_cb(const gvk_approved_notification_t* n);
  static void rejected_cb(const gvk_rejected_notification_t* n);
  static void announcement_cb(const gvk_announcement_notification_t* n);
  static void merge_cb(const gvk_merge_notification_t* n);

  // Whether the daemon's death was announced (the dispatch loop ends).
  static bool services_died();
  // The session with the daemon is lost (dispatch thread, at its end): lets
  // go of the stream's lock that a protocol cut short still holds, closes
  // the stream and wakes the join or request that waits for its protocol's
  // end; each then fails.
  static void end_session(qdgl_gs_peer& peer);

 private:
  static void n_phase(qdgl_gs_peer& peer, const gvk_n_phase_notification_t* n);
  static void outcome(qdgl_gs_peer& peer, const gvk_approved_notification_t* n, bool rejected);
  static void announcement(qdgl_gs_peer& peer, const gvk_announcement_notification_t* n);
  static void set_idle(qdgl_gs_peer& peer, int32_t provider);
  static void collect(qdgl_gs_peer& peer, const gvk_provider_message_t* m);
  static qdgl_gs_vote_value call_vote_function(qdgl_gs_peer& peer, qdgl_gs_notif& notif);
  static void vote_phase(qdgl_gs_peer& peer, const gvk_n_phase_notification_t* n, int v);
};

QDGL_NAMESPACE_END
