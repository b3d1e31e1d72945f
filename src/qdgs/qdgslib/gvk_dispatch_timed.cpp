// gvk_dispatch_timed: reads one notification from the daemon, brings its
// group record up to date, decodes it and runs its callback with the lock
// released.  Bodies are checked against their counts before they are read:
// a short or malformed notification answers GVK_BAD_NOTIFICATION.
#include <new>

#include "gvk_internal.h"

namespace {

constexpr uint32_t kId = ID_DISPATCH_TIMED;
constexpr unsigned long kFailure = 0x0332001F;

gvk_proposal_t proposal;

// The outcome of one case: the code, and whether the callback ended the
// library's session (the lock is then not held and nothing is touched).
struct outcome {
  int32_t rc;
  bool ended;
};

template <class Cb, class Rec>
bool run_callback(Cb cb, const Rec* rec) {
  if (!cb) return true;  // a callback given as null: consumed without a call
  uint32_t ends = gvk_unlock_for_callback(kId);
  cb(rec);
  return gvk_relock(kId, ends);
}

grp_info* lookup(int32_t token, const char* text) {
  grp_info* g = get_grp_info(token);
  if (!g) gvk_log(0x0232000E, text, static_cast<long>(token));
  return g;
}

bool lists(const gvk_provider_list_t* list, gvk_provider_t p) {
  if (!list) return false;
  for (uint32_t i = 0; i < list->gs_count; i++)
    if (list->gs_providers[i].gs_provider_id == p.gs_provider_id) return true;
  return false;
}

// A NUL-terminated copy of a name field of n bytes.
void copy_name(char* to, const char* from, size_t n) {
  memcpy(to, from, n);
  to[n] = 0;
}

outcome responsiveness(char* body, int n) {
  if (n < 32) return {GVK_BAD_NOTIFICATION, false};
  gvk_responsiveness_notification_t& r = notification.responsiveness;
  r.gs_notification_type = get32(body);
  r.gs_responsiveness_type = get32(body + 4);
  r.gs_responsiveness_interval = get32(body + 8);
  r.gs_responsiveness_response_time_limit = get32(body + 12) & 0xFFFF;
  r.gs_counter_location = get32(body + 16);
  r.gs_counter_length = get32(body + 20);
  gvk_trace(kId, "Responsiveness notification for token [%ld] arrived.\n",
            static_cast<long>(get32(body + 24)));
  int32_t answer = 0;
  gvk_responsiveness_cb_t cb = supplicant.callbacks.responsiveness;
  if (cb) {
    uint32_t ends = gvk_unlock_for_callback(kId);
    answer = cb(&r);
    if (!gvk_relock(kId, ends)) return {GVK_OK, true};
  }
  char reply[12];
  put32(reply, static_cast<uint32_t>(answer));
  memcpy(reply + 4, body + 24, 8);
  kgs_msg_hdr header{KGS_RESPONSIVENESS_MSG, 12};
  int rc = write_comm(&header, reply);
  if (rc != 0) {
    gvk_log(kFailure, "dispatch_timed: RC from write_comm for message body is %lx.\n",
            static_cast<unsigned long>(static_cast<uint32_t>(rc)));
    return {GVK_WRITE_FAILED, false};
  }
  return {GVK_OK, false};
}

outcome query(char* body, int n) {
  gvk_trace(kId, "Query notification arrived\n");
  if (n < 21 || !memchr(body + 20, 0, n - 20)) return {GVK_BAD_NOTIFICATION, false};
  gvk_query_notification_t& q = notification.query;
  q.gs_notification_type = get32(body);
  q.gs_query_detail = get32(body + 4);
  q.gs_query_target = get32(body + 8);
  q.gs_query_detail_mask = get32(body + 12);
  q.gs_reserved = get32(body + 16);
  size_t len = strlen(body + 20);
  gvk_trace(kId, "dispatch_timed, Query: strlen is %d\n", static_cast<int>(len));
  char* text = static_cast<char*>(qdgs_os().malloc(static_cast<int>(len + 1)));
  if (!text) return {GVK_OUT_OF_MEMORY, false};
  memcpy(text, body + 20, len + 1);
  q.gs_query_output = text;
  bool held = run_callback(supplicant.callbacks.query, &q);
  qdgs_os().free(text);
  return {GVK_OK, !held};
}

// Rebuilds the failed request from the echoed body; the callback; 0.
outcome delayed_error(char* body, int n) {
  gvk_trace(kId, "Delayed Error Notification arrived??\n");
  if (n < 16) return {GVK_BAD_NOTIFICATION, false};
  gvk_delayed_error_notification_t& e = notification.delayed_error;
  e.gs_notification_type = get32(body);
  e.gs_provider_token = static_cast<int32_t>(get32(body + 4));
  e.gs_protocol_type = get32(body + 8);
  e.gs_delayed_return_code = static_cast<int32_t>(get32(body + 12));
  grp_info* g = lookup(e.gs_provider_token, "Request token %ld not found by get_grp_info().\n");
  if (!g) return {GVK_UNKNOWN_TOKEN, false};
  g->flags &= ~GRP_REQUEST_PENDING;
  char* echo = body + 16;
  long m = n - 16;
  int token = e.gs_provider_token;
  gvk_delayed_error_cb_t cb = supplicant.callbacks.delayed_error;
  switch (e.gs_protocol_type) {
    case GVK_JOIN: {
      gvk_trace(kId, "Delayed error (join) notification for token [%d] arrived.\n", token);
      if (m < 108) return {GVK_BAD_NOTIFICATION, false};
      struct rebuilt {
        gvk_join_request_t request;
        gvk_group_attributes_t attributes;
        char name[33], source[33], local[17];
      } r{};
      gvk_group_attributes_t& a = r.attributes;
      a.gs_version = static_cast<int16_t>(get16(echo + 4));
      a.gs_sizeof_group_attributes = static_cast<int16_t>(get16(echo + 6));
      a.gs_client_version = static_cast<int16_t>(get16(echo + 8));
      a.gs_batch_control = get16(echo + 10);
      a.gs_num_phases = get16(echo + 12);
      a.gs_source_reflection_num_phases = get16(echo + 14);
      a.gs_group_default_vote = get16(echo + 16);
      a.gs_merge_control = get16(echo + 18);
      a.gs_time_limit = get16(echo + 20);
      a.gs_source_reflection_time_limit = get16(echo + 22);
      copy_name(r.name, echo + 24, 32);
      copy_name(r.source, echo + 56, 32);
      copy_name(r.local, echo + 90, 16);
      a.gs_group_name = r.name;
      a.gs_source_group_name = r.source;
      r.request.gs_group_attributes = &a;
      r.request.gs_provider_instance_number = static_cast<int16_t>(get16(echo + 88));
      r.request.gs_provider_local_name = r.local;
      e.gs_failing_request = &r.request;
      if (!run_callback(cb, &e)) return {GVK_OK, true};
      free_grp_info(token);
      return {GVK_OK, false};
    }
    case GVK_LEAVE: {
      gvk_trace(kId, "Delayed error (leave) notification for token [%d] arrived.\n", token);
      if (m < 28) return {GVK_BAD_NOTIFICATION, false};
      gvk_leave_request_t r{get32(echo + 16), get16(echo + 20), get32(echo + 24)};
      e.gs_failing_request = &r;
      return {GVK_OK, !run_callback(cb, &e)};
    }
    case GVK_EXPEL: {
      gvk_trace(kId, "Delayed error (expel) notification for token [%d] arrived.\n", token);
      if (m < 36) return {GVK_BAD_NOTIFICATION, false};
      uint32_t count = get32(echo + 28);
      if (count > 0x3FFFFFF || m < 36 + 4L * count) return {GVK_BAD_NOTIFICATION, false};
      uint32_t f = get32(echo + 32 + 4 * count);
      if (f > 0x7FFFFFF || m < 36 + 4L * count + f) return {GVK_BAD_NOTIFICATION, false};
      auto* providers = static_cast<gvk_provider_t*>(
          qdgs_os().malloc(static_cast<int>(count ? count * sizeof(gvk_provider_t) : 1)));
      char* flag = f ? static_cast<char*>(qdgs_os().malloc(static_cast<int>(f + 1))) : nullptr;
      if (!providers || (f && !flag)) {
        qdgs_os().free(providers);
        qdgs_os().free(flag);
        return {GVK_OUT_OF_MEMORY, false};
      }
      for (uint32_t i = 0; i < count; i++)
        providers[i].gs_provider_id = static_cast<int32_t>(get32(echo + 32 + 4 * i));
      if (f) {
        memcpy(flag, echo + 36 + 4 * count, f);
        flag[f] = 0;
      }
      gvk_expel_request_t r{get32(echo + 16),
                            get16(echo + 20),
                            {count, providers},
                            static_cast<int32_t>(get32(echo + 24)),
                            flag};
      e.gs_failing_request = &r;
      bool held = run_callback(cb, &e);
      qdgs_os().free(providers);
      qdgs_os().free(flag);
      return {GVK_OK, !held};
    }
    case GVK_STATE_VALUE_CHANGE:
    case GVK_PROVIDER_MESSAGE: {
      bool state = e.gs_protocol_type == GVK_STATE_VALUE_CHANGE;
      gvk_trace(kId,
                state ? "Delayed error (state change) notification for token [%d] arrived.\n"
                      : "Delayed error (pbm) notification for token [%d] arrived.\n",
                token);
      if (m < 28) return {GVK_BAD_NOTIFICATION, false};
      uint32_t len = get32(echo + 24);
      if (len > 0x7FFFFFF || m < 28L + len) return {GVK_BAD_NOTIFICATION, false};
      // Both request records have one shape: phases, limit, length, bytes.
      gvk_state_change_request_t r{
          get32(echo + 16), get16(echo + 20), {static_cast<int32_t>(len), echo + 28}};
      e.gs_failing_request = &r;
      return {GVK_OK, !run_callback(cb, &e)};
    }
    case GVK_SUBSCRIPTION_REQUEST: {
      gvk_trace(kId, "Delayed error (subscribe) notification for token [%d] arrived.\n", token);
      if (m < 40) return {GVK_BAD_NOTIFICATION, false};
      char name[33];
      copy_name(name, echo + 8, 32);
      gvk_subscribe_request_t r{get32(echo + 4), name, nullptr};
      e.gs_failing_request = &r;
      if (!run_callback(cb, &e)) return {GVK_OK, true};
      free_grp_info(token);
      return {GVK_OK, false};
    }
    default: return {GVK_OK, false};
  }
}

outcome protocol(uint32_t type, char* body, int n) {
  static const char* const arrived[] = {"N_phase notification for token [%d] arrived.\n",
                                        "Approved notification for token [%d] arrived.\n",
                                        "Rejected notification for token [%d] arrived.\n"};
  if (n < 20) return {GVK_BAD_NOTIFICATION, false};
  int32_t token = static_cast<int32_t>(get32(body + 4));
  gvk_trace(kId, arrived[type - GVK_N_PHASE_NOTIFICATION], token);
  uint32_t request = get32(body + 8);
  uint32_t summary = get32(body + 12);
  gvk_n_phase_notification_t& np = notification.n_phase;
  gvk_approved_notification_t& ap = notification.approved;
  np.gs_notification_type = type;
  np.gs_provider_token = token;
  np.gs_protocol_type = request;
  np.gs_summary_code = summary;
  if (type == GVK_N_PHASE_NOTIFICATION) np.gs_reserved = get32(body + 16);
  grp_info* g = lookup(token, "Provider token %ld not found by get_grp_info().\n");
  if (!g) return {GVK_UNKNOWN_TOKEN, false};
  if (type == GVK_N_PHASE_NOTIFICATION) {
    g->flags = (g->flags & ~GRP_REQUEST_PENDING) | GRP_PROTOCOL_ACTIVE | GRP_VOTE_DUE;
  } else {
    g->flags &= ~(GRP_PROTOCOL_ACTIVE | GRP_VOTE_DUE | GRP_REQUEST_PENDING);
  }
  if (n < 28) return {GVK_BAD_NOTIFICATION, false};
  uint32_t cached = get32(body + 24);
  int rc = extract_fields(body + 28, &proposal, g, n - 28);
  if (rc == GVK_OUT_OF_MEMORY) return {rc, false};
  if (rc != 0) {
    gvk_log(kFailure, "extract_fields returned %lx\n", static_cast<unsigned long>(rc));
    return {GVK_BAD_NOTIFICATION, false};
  }
  if (cached) add_cached(&proposal, g, cached);
  if (type != GVK_N_PHASE_NOTIFICATION)
    memcpy(g->current_token, g->transient_token, sizeof g->current_token);
  bool own = g->provider.gs_provider_id == proposal.gs_proposed_by.gs_provider_id;
  bool drop = false;
  auto removes_me = [&] { return lists(proposal.gs_changing_providers, g->provider); };
  if (type == GVK_N_PHASE_NOTIFICATION) {
    if (request == GVK_JOIN && (g->flags & GRP_JOINING)) {
      g->provider = proposal.gs_proposed_by;
    } else if (request == GVK_LEAVE && own) {
      g->flags = (g->flags & ~(GRP_JOINED | GRP_VOTE_DUE)) | GRP_LEFT;
    }
  } else if (type == GVK_APPROVED_NOTIFICATION) {
    if (request == GVK_JOIN && (g->flags & GRP_JOINING)) {
      g->provider = proposal.gs_proposed_by;
      g->flags = (g->flags & ~GRP_JOINING) | GRP_JOINED;
    } else if (request == GVK_LEAVE && own) {
      g->flags = (g->flags & ~GRP_JOINED) | GRP_LEFT;
    } else if ((request == GVK_EXPEL || request == GVK_CAST_OUT) && removes_me()) {
      drop = true;
    }
  } else {
    if (request == GVK_JOIN && removes_me()) {
      drop = true;
    } else if (request == GVK_CAST_OUT &&
               ((summary & GVK_EXPLICIT_REJECT) || !(g->batch_control & GVK_BATCH_LEAVES)) &&
               removes_me()) {
      drop = true;
    }
  }
  if (drop) g->flags |= GRP_REMOVED;
  bool held;
  if (type == GVK_N_PHASE_NOTIFICATION) {
    np.gs_proposal = &proposal;
    held = run_callback(g->callbacks.n_phase, &np);
  } else {
    ap.gs_proposal = &proposal;
    held = run_callback(
        type == GVK_APPROVED_NOTIFICATION ? g->callbacks.approved : g->callbacks.rejected, &ap);
  }
  if (!held) return {GVK_OK, true};
  if (drop) free_grp_info(token);
  return {GVK_OK, false};
}

outcome announcement(char* body, int n) {
  if (n < 16) return {GVK_BAD_NOTIFICATION, false};
  gvk_announcement_notification_t& a = notification.announcement;
  a.gs_notification_type = get32(body);
  a.gs_provider_token = static_cast<int32_t>(get32(body + 4));
  a.gs_summary_code = get32(body + 8);
  gvk_trace(kId, "Announcement notification for token [%d] arrived.\n", a.gs_provider_token);
  uint32_t count = get32(body + 12);
  if (count > 0x3FFFFFF || n < 16 + 4L * count) return {GVK_BAD_NOTIFICATION, false};
  grp_info* g = lookup(a.gs_provider_token, "Provider token %ld not found by get_grp_info().\n");
  if (!g) return {GVK_UNKNOWN_TOKEN, false};
  // The entries are copied out of the body, whose alignment is not known.
  auto* providers = static_cast<gvk_provider_t*>(
      qdgs_os().malloc(static_cast<int>(count ? count * sizeof(gvk_provider_t) : 1)));
  if (!providers) return {GVK_OUT_OF_MEMORY, false};
  for (uint32_t i = 0; i < count; i++)
    providers[i].gs_provider_id = static_cast<int32_t>(get32(body + 16 + 4 * i));
  gvk_provider_list_t list{count, providers};
  a.gs_affected_providers = &list;
  bool held = run_callback(g->callbacks.announcement, &a);
  qdgs_os().free(providers);
  return {GVK_OK, !held};
}

outcome subscription(char* body, int n) {
  if (n < 12) return {GVK_BAD_NOTIFICATION, false};
  gvk_subscription_notification_t& s = notification.subscription;
  s.gs_notification_type = get32(body);
  s.gs_subscriber_token = static_cast<int32_t>(get32(body + 4));
  s.gs_subscription_kind = get32(body + 8);
  gvk_trace(kId, "Subscription notification for token [%d] arrived.\n", s.gs_subscriber_token);
  grp_info* g = lookup(s.gs_subscriber_token, "Provider token %ld not found by get_grp_info().\n");
  if (!g) return {GVK_UNKNOWN_TOKEN, false};
  if (g->flags & GRP_UNSUBSCRIBED) return {GVK_OK, false};
  if (g->flags & GRP_JOINING)
    g->flags = (g->flags & ~(GRP_REQUEST_PENDING | GRP_JOINING)) | GRP_SUBSCRIBED;
  int rc = extract_sub_fields(body + 12, &s, g, n - 12);
  if (rc != 0) {
    free_special_data(s.gs_special_data);
    if (rc == GVK_OUT_OF_MEMORY) return {rc, false};
    gvk_log(kFailure, "extract_sub_fields returned %lx\n", static_cast<unsigned long>(rc));
    return {GVK_BAD_NOTIFICATION, false};
  }
  bool drop = (s.gs_subscription_kind & 0x80) != 0;
  if (drop) g->flags |= GRP_REMOVED;
  gvk_special_data_t* special = s.gs_special_data;
  bool held = run_callback(g->callbacks.subscription, &s);
  free_special_data(special);
  if (!held) return {GVK_OK, true};
  if (drop) free_grp_info(s.gs_subscriber_token);
  return {GVK_OK, false};
}

outcome handle(char* message, int length) {
  if (length < 4) return {GVK_BAD_NOTIFICATION, false};
  uint32_t type = get32(message);
  char* body = message + 4;
  int n = length - 4;
  switch (type) {
    case GVK_RESPONSIVENESS_NOTIFICATION: return responsiveness(body, n);
    case GVK_QUERY_NOTIFICATION: return query(body, n);
    case GVK_DELAYED_ERROR_NOTIFICATION: return delayed_error(body, n);
    case GVK_N_PHASE_NOTIFICATION:
    case GVK_APPROVED_NOTIFICATION:
    case GVK_REJECTED_NOTIFICATION: return protocol(type, body, n);
    case GVK_ANNOUNCEMENT_NOTIFICATION: return announcement(body, n);
    case GVK_SUBSCRIPTION_NOTIFICATION: return subscription(body, n);
    case GVK_MERGE_NOTIFICATION:
      gvk_trace(kId, "Merge notification for token [%d] arrived.\n",
                n >= 8 ? static_cast<int>(get32(body + 4)) : -1);
      return {GVK_OK, false};
    default:
      gvk_log(0x0332000D, "gvk_dispatch(): header.type = %ld, header.length = %ld.\n",
              static_cast<long>(type), static_cast<long>(n));
      return {GVK_BAD_NOTIFICATION, false};
  }
}

}  // namespace

int32_t gvk_dispatch_timed(uint32_t timeout) {
  gvk_trace_entry(kId);
  gvk_trace(kId, "timeout=%lx", static_cast<unsigned long>(timeout));
  if (!initialized()) {
    gvk_log(0x02320005, "%s", kNotInitialized);
    return gvk_trace_exit(kId, GVK_FAILED);
  }
  void* message = nullptr;
  int length = 0;
  int rc = read_comm(&message, &length, timeout);
  if (rc == static_cast<int>(QDPL_RC_TIMEOUT) && timeout != 0xFFFFFFFFu)
    return gvk_trace_exit(kId, GVK_TIMED_OUT);
  if (rc == GVK_OUT_OF_MEMORY) return gvk_trace_exit(kId, GVK_OUT_OF_MEMORY);
  if (!gvk_lock(kId)) {
    qdgs_os().free(message);
    return gvk_trace_exit(kId, GVK_FAILED);
  }
  if (rc != 0) {
    gvk_log(kFailure, "dispatch_timed: RC from read_comm for daemon message is %lx\n",
            static_cast<unsigned long>(static_cast<uint32_t>(rc)));
    qdgs_os().free(message);
    // The session is gone: every group is told, the session is deleted so
    // that the daemon sees its client end.
    qdpl_session session = supplicant.session;
    if (!kill_grp_info(kId)) return gvk_trace_exit(kId, GVK_READ_FAILED);
    if (session) qdgs_os().session_delete(session);
    gvk_unlock(kId);
    return gvk_trace_exit(kId, GVK_READ_FAILED);
  }
  memset(&notification, 0, sizeof notification);
  memset(&proposal, 0, sizeof proposal);
  bufptr = static_cast<char*>(message) + 4;
  outcome o = handle(static_cast<char*>(message), length);
  bufptr = nullptr;
  qdgs_os().free(message);
  if (!o.ended) gvk_unlock(kId);
  return gvk_trace_exit(kId, o.rc);
}
