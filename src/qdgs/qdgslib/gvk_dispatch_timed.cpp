// gvk_dispatch_timed: reads one notification from the daemon, brings its
// group record up to date, decodes it and runs its callback with the lock
// released.  Bodies are checked against their counts before they are read:
// a short or malformed notification answers GVK_BAD_NOTIFICATION.
#include <new>

#include "gvk_internal.h"

namespace {

// Turns one daemon message into one callback. gvk_dispatch_timed reads the message, takes the lock
// and passes it to handle, which picks a handler by type. The handler checks lengths, fills the
// shared notification record, updates the group's flags and runs the callback with the lock
// released. The returned outcome tells gvk_dispatch_timed whether it still holds the lock. Records
// freed on account of a notification are freed after the callback, and only if the session is
// still there.
constexpr uint32_t kId = ID_DISPATCH_TIMED;
constexpr unsigned long kFailure = 0x0332001F;

// Shared by the three protocol notifications and zeroed before each message is handled. Callbacks
// get a pointer to it, so its contents last only until the next dispatch.
gvk_proposal_t proposal;

// The outcome of one case: the code, and whether the callback ended the
// library's session (the lock is then not held and nothing is touched).
struct outcome {
  int32_t rc;
  bool ended;
};

// Returns true when the lock is held again and false when the session ended during the callback.
// After false the caller may release only its own memory and must leave group records alone. The
// value from the unlock has to be handed back to gvk_relock.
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

// A null list counts as not naming the provider, so callers need not test for one.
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
  namespace at = kgs::responsiveness_notice;
  if (n < static_cast<int>(at::kSize)) return {GVK_BAD_NOTIFICATION, false};
  gvk_responsiveness_notification_t& r = notification.responsiveness;
  r.gs_notification_type = get32(body + kgs::kNoticeType);
  r.gs_responsiveness_type = get32(body + at::kResponsivenessType);
  r.gs_responsiveness_interval = get32(body + at::kInterval);
  // Keeps the low 16 bits of the word: 0x0001000A gives 10.
  r.gs_responsiveness_response_time_limit = get32(body + at::kTimeLimit) & 0xFFFF;
  r.gs_counter_location = get32(body + at::kCounterLocation);
  r.gs_counter_length = get32(body + at::kCounterLength);
  gvk_trace(kId, "Responsiveness notification for token [%ld] arrived.\n",
            static_cast<long>(get32(body + at::kProtocolToken)));
  int32_t answer = 0;
  // Does its own unlock and relock instead of using run_callback because the callback's return
  // value is needed for the reply. Without a callback the answer stays 0 and the reply is still
  // sent.
  gvk_responsiveness_cb_t cb = supplicant.callbacks.responsiveness;
  if (cb) {
    uint32_t ends = gvk_unlock_for_callback(kId);
    answer = cb(&r);
    if (!gvk_relock(kId, ends)) return {GVK_OK, true};
  }
  char reply[kgs::respond::kFixed];
  put32(reply + kgs::respond::kResult, static_cast<uint32_t>(answer));
  // The protocol token goes back byte for byte, undecoded. The body is still valid after the
  // callback because gvk_dispatch_timed frees the message only once handle has returned.
  memcpy(reply + kgs::respond::kProtocolToken, body + at::kProtocolToken, kgs::kProtocolTokenSize);
  kgs_msg_hdr header{KGS_RESPONSIVENESS_MSG, kgs::respond::kFixed};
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
  namespace at = kgs::query_notice;
  const int text_at = static_cast<int>(at::kText);
  // Demands a NUL inside the body, which keeps the strlen below within the message. Three
  // remaining bytes holding "ab" and a NUL pass; three letters with no NUL are refused.
  if (n < text_at + 1 || !memchr(body + text_at, 0, n - text_at))
    return {GVK_BAD_NOTIFICATION, false};
  gvk_query_notification_t& q = notification.query;
  q.gs_notification_type = get32(body + kgs::kNoticeType);
  q.gs_query_detail = get32(body + at::kDetail);
  q.gs_query_target = get32(body + at::kTarget);
  q.gs_query_detail_mask = get32(body + at::kMask);
  q.gs_reserved = get32(body + at::kReserved);
  size_t len = strlen(body + text_at);
  gvk_trace(kId, "dispatch_timed, Query: strlen is %d\n", static_cast<int>(len));
  char* text = static_cast<char*>(qdgs_os().malloc(static_cast<int>(len + 1)));
  if (!text) return {GVK_OUT_OF_MEMORY, false};
  memcpy(text, body + text_at, len + 1);
  q.gs_query_output = text;
  bool held = run_callback(supplicant.callbacks.query, &q);
  // The text is this handler's own copy, so it is freed even if the session ended. A callback that
  // wants to keep it must copy it.
  qdgs_os().free(text);
  return {GVK_OK, !held};
}

// Rebuilds the failed request from the echoed body; the callback; 0.
outcome delayed_error(char* body, int n) {
  gvk_trace(kId, "Delayed Error Notification arrived??\n");
  namespace at = kgs::delayed_error_notice;
  const int echo_at = static_cast<int>(at::kRequestBody);
  if (n < echo_at) return {GVK_BAD_NOTIFICATION, false};
  gvk_delayed_error_notification_t& e = notification.delayed_error;
  e.gs_notification_type = get32(body + kgs::kNoticeType);
  e.gs_provider_token = static_cast<int32_t>(get32(body + at::kToken));
  e.gs_protocol_type = get32(body + at::kRequest);
  e.gs_delayed_return_code = static_cast<int32_t>(get32(body + at::kReturnCode));
  grp_info* g = lookup(e.gs_provider_token, "Request token %ld not found by get_grp_info().\n");
  if (!g) return {GVK_UNKNOWN_TOKEN, false};
  // The request is over whatever follows, so the flag is cleared before the echoed body is
  // checked. It stays cleared when the echo turns out too short or the request type is unknown.
  g->flags &= ~GRP_REQUEST_PENDING;
  // The failed request's body, as the client sent it.
  char* echo = body + echo_at;
  // Bytes available in the echo; each case below compares its own layout with this, not with n.
  long m = n - echo_at;
  int token = e.gs_provider_token;
  gvk_delayed_error_cb_t cb = supplicant.callbacks.delayed_error;
  switch (e.gs_protocol_type) {
    case GVK_JOIN: {
      gvk_trace(kId, "Delayed error (join) notification for token [%d] arrived.\n", token);
      namespace j = kgs::join;
      if (m < static_cast<long>(j::kSent)) return {GVK_BAD_NOTIFICATION, false};
      // Keeps the request, its attributes and the names together on the stack; the request points
      // into this record, so it is valid only during the callback. The arrays leave room for the
      // NUL that copy_name adds.
      struct rebuilt {
        gvk_join_request_t request;
        gvk_group_attributes_t attributes;
        char name[33], source[33], local[17];
      } r{};
      gvk_group_attributes_t& a = r.attributes;
      a.gs_version = static_cast<int16_t>(get16(echo + j::kVersion));
      a.gs_sizeof_group_attributes = static_cast<int16_t>(get16(echo + j::kSizeofAttributes));
      a.gs_client_version = static_cast<int16_t>(get16(echo + j::kClientVersion));
      a.gs_batch_control = get16(echo + j::kBatchControl);
      a.gs_num_phases = get16(echo + j::kNumPhases);
      a.gs_source_reflection_num_phases = get16(echo + j::kReflectionPhases);
      a.gs_group_default_vote = get16(echo + j::kDefaultVote);
      a.gs_merge_control = get16(echo + j::kMergeControl);
      a.gs_time_limit = get16(echo + j::kTimeLimit);
      a.gs_source_reflection_time_limit = get16(echo + j::kReflectionTimeLimit);
      copy_name(r.name, echo + j::kGroupName, kgs::kGroupNameSize);
      copy_name(r.source, echo + j::kSourceGroupName, kgs::kGroupNameSize);
      copy_name(r.local, echo + j::kMemberName, kgs::kMemberNameSize);
      a.gs_group_name = r.name;
      a.gs_source_group_name = r.source;
      r.request.gs_group_attributes = &a;
      r.request.gs_provider_instance_number = static_cast<int16_t>(get16(echo + j::kInstance));
      r.request.gs_provider_local_name = r.local;
      e.gs_failing_request = &r.request;
      if (!run_callback(cb, &e)) return {GVK_OK, true};
      // The join failed, so its record has no further use. It goes after the callback, which is
      // given this token, and is left alone if the session ended.
      free_grp_info(token);
      return {GVK_OK, false};
    }
    case GVK_LEAVE: {
      gvk_trace(kId, "Delayed error (leave) notification for token [%d] arrived.\n", token);
      namespace p = kgs::proposal;
      if (m < static_cast<long>(kgs::leave::kFixed)) return {GVK_BAD_NOTIFICATION, false};
      gvk_leave_request_t r{get32(echo + p::kPhases), get16(echo + p::kTimeLimit),
                            get32(echo + kgs::leave::kCode)};
      e.gs_failing_request = &r;
      // Unlike a failed join, a failed leave keeps the record.
      return {GVK_OK, !run_callback(cb, &e)};
    }
    case GVK_EXPEL: {
      gvk_trace(kId, "Delayed error (expel) notification for token [%d] arrived.\n", token);
      namespace x = kgs::expel;
      namespace p = kgs::proposal;
      if (m < static_cast<long>(x::kFixed)) return {GVK_BAD_NOTIFICATION, false};
      uint32_t count = get32(echo + x::kCount);
      // The count is bounded before it is used in a size: with 4-byte entries the largest,
      // 0x3FFFFFF, needs 0xFFFFFFC bytes, which fits an int. The body must reach FlagAt(count)
      // before the flag length is read, as that word's place depends on the count.
      if (count > 0x3FFFFFF || m < static_cast<long>(x::FlagAt(count)))
        return {GVK_BAD_NOTIFICATION, false};
      uint32_t f = get32(echo + x::FlagLengthAt(count));
      if (f > 0x7FFFFFF || m < static_cast<long>(x::FlagAt(count) + f))
        return {GVK_BAD_NOTIFICATION, false};
      // A count of 0 still asks for one byte, so a null result means failure. The flag differs:
      // with length 0 nothing is allocated and the request carries a null flag.
      auto* providers = static_cast<gvk_provider_t*>(
          qdgs_os().malloc(static_cast<int>(count ? count * sizeof(gvk_provider_t) : 1)));
      char* flag = f ? static_cast<char*>(qdgs_os().malloc(static_cast<int>(f + 1))) : nullptr;
      if (!providers || (f && !flag)) {
        qdgs_os().free(providers);
        qdgs_os().free(flag);
        return {GVK_OUT_OF_MEMORY, false};
      }
      for (uint32_t i = 0; i < count; i++)
        providers[i].gs_provider_id =
            static_cast<int32_t>(get32(echo + x::kProviders + kgs::kProviderIdSize * i));
      if (f) {
        memcpy(flag, echo + x::FlagAt(count), f);
        flag[f] = 0;
      }
      gvk_expel_request_t r{get32(echo + p::kPhases),
                            get16(echo + p::kTimeLimit),
                            {count, providers},
                            static_cast<int32_t>(get32(echo + x::kDeactivatePhase)),
                            flag};
      e.gs_failing_request = &r;
      bool held = run_callback(cb, &e);
      // Both buffers belong to this case, so they are released whether or not the session survived
      // the callback.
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
      namespace p = kgs::proposal;
      if (m < static_cast<long>(p::kBytes)) return {GVK_BAD_NOTIFICATION, false};
      uint32_t len = get32(echo + p::kLength);
      // The upper bound keeps the later cast to int32_t from going negative, and the sum is
      // compared as a long so that it cannot wrap.
      if (len > 0x7FFFFFF || m < static_cast<long>(p::kBytes) + len)
        return {GVK_BAD_NOTIFICATION, false};
      // Both request records have one shape: phases, limit, length, bytes.
      gvk_state_change_request_t r{get32(echo + p::kPhases),
                                   get16(echo + p::kTimeLimit),
                                   {static_cast<int32_t>(len), echo + p::kBytes}};
      // The byte pointer in this request leads straight into the received message, without a copy,
      // and is good only until the message is freed after handle.
      e.gs_failing_request = &r;
      return {GVK_OK, !run_callback(cb, &e)};
    }
    case GVK_SUBSCRIPTION_REQUEST: {
      gvk_trace(kId, "Delayed error (subscribe) notification for token [%d] arrived.\n", token);
      namespace sb = kgs::subscribe;
      if (m < static_cast<long>(sb::kFixed)) return {GVK_BAD_NOTIFICATION, false};
      char name[kgs::kGroupNameSize + 1];
      copy_name(name, echo + sb::kGroupName, kgs::kGroupNameSize);
      gvk_subscribe_request_t r{get32(echo + sb::kControl), name, nullptr};
      e.gs_failing_request = &r;
      if (!run_callback(cb, &e)) return {GVK_OK, true};
      // As with a failed join, the record made for the subscription is dropped once the callback
      // has seen the error.
      free_grp_info(token);
      return {GVK_OK, false};
    }
    // Other request types are consumed without a callback.
    default: return {GVK_OK, false};
  }
}

outcome protocol(uint32_t type, char* body, int n) {
  // Indexed by type minus GVK_N_PHASE_NOTIFICATION, so the three type codes must be consecutive
  // and in this order. handle passes no other type here.
  static const char* const arrived[] = {"N_phase notification for token [%d] arrived.\n",
                                        "Approved notification for token [%d] arrived.\n",
                                        "Rejected notification for token [%d] arrived.\n"};
  namespace at = kgs::protocol_notice;
  // The first of two length checks. It covers the fixed words, enough to find the group and update
  // its flags; the second covers the start of the proposal fields. A message that fails only the
  // second has already changed the flags.
  if (n < static_cast<int>(at::kPresent)) return {GVK_BAD_NOTIFICATION, false};
  int32_t token = static_cast<int32_t>(get32(body + at::kToken));
  gvk_trace(kId, arrived[type - GVK_N_PHASE_NOTIFICATION], token);
  uint32_t request = get32(body + at::kRequest);
  uint32_t summary = get32(body + at::kSummary);
  gvk_n_phase_notification_t& np = notification.n_phase;
  gvk_approved_notification_t& ap = notification.approved;
  // These four fields are set through np for all three types, although the approved and rejected
  // callbacks receive ap. That relies on the two records sharing storage and having the same
  // leading layout.
  np.gs_notification_type = type;
  np.gs_provider_token = token;
  np.gs_protocol_type = request;
  np.gs_summary_code = summary;
  if (type == GVK_N_PHASE_NOTIFICATION) np.gs_reserved = get32(body + at::kTimeLimit);
  grp_info* g = lookup(token, "Provider token %ld not found by get_grp_info().\n");
  if (!g) return {GVK_UNKNOWN_TOKEN, false};
  if (type == GVK_N_PHASE_NOTIFICATION) {
    // An opened voting phase means the request is no longer merely pending: a protocol is running
    // and a vote is owed. The final notifications in the other branch clear all three flags.
    g->flags = (g->flags & ~GRP_REQUEST_PENDING) | GRP_PROTOCOL_ACTIVE | GRP_VOTE_DUE;
  } else {
    g->flags &= ~(GRP_PROTOCOL_ACTIVE | GRP_VOTE_DUE | GRP_REQUEST_PENDING);
  }
  const int fields_at = static_cast<int>(at::kFields);
  if (n < fields_at) return {GVK_BAD_NOTIFICATION, false};
  uint32_t cached = get32(body + at::kCached);
  int rc = extract_fields(body + fields_at, &proposal, g, n - fields_at);
  // Running out of memory keeps its own code; other extraction failures are reported as a bad
  // notification.
  if (rc == GVK_OUT_OF_MEMORY) return {rc, false};
  if (rc != 0) {
    gvk_log(kFailure, "extract_fields returned %lx\n", static_cast<unsigned long>(rc));
    return {GVK_BAD_NOTIFICATION, false};
  }
  if (cached) add_cached(&proposal, g, cached);
  // The transient token becomes the current one only when the protocol ends, whether approved or
  // rejected; a voting phase leaves the current one as it was.
  if (type != GVK_N_PHASE_NOTIFICATION)
    memcpy(g->current_token, g->transient_token, sizeof g->current_token);
  bool own = g->provider.gs_provider_id == proposal.gs_proposed_by.gs_provider_id;
  bool drop = false;
  // Evaluated when called, against g->provider as it is then. For a rejected join this can match
  // because an earlier voting phase stored the proposer there.
  auto removes_me = [&] { return lists(proposal.gs_changing_providers, g->provider); };
  if (type == GVK_N_PHASE_NOTIFICATION) {
    // While GRP_JOINING is set, the proposer of a join is taken to be this member, which is how
    // the record learns its provider id.
    if (request == GVK_JOIN && (g->flags & GRP_JOINING)) {
      g->provider = proposal.gs_proposed_by;
    } else if (request == GVK_LEAVE && own) {
      // Takes back the GRP_VOTE_DUE set a few lines earlier: the member that is leaving owes no
      // vote on its own leave.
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
  // Marked before the callback but freed after it, because the callback is taken from this record
  // and is given its token.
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
  namespace at = kgs::announcement_notice;
  const long list_at = at::kProviders;
  if (n < list_at) return {GVK_BAD_NOTIFICATION, false};
  gvk_announcement_notification_t& a = notification.announcement;
  a.gs_notification_type = get32(body + kgs::kNoticeType);
  a.gs_provider_token = static_cast<int32_t>(get32(body + at::kToken));
  a.gs_summary_code = get32(body + at::kSummary);
  gvk_trace(kId, "Announcement notification for token [%d] arrived.\n", a.gs_provider_token);
  uint32_t count = get32(body + at::kCount);
  // The bound on count keeps the product small, and the list must then fit the body: three
  // providers of 4 bytes need 12 bytes after list_at.
  if (count > 0x3FFFFFF || n < list_at + kgs::kProviderIdSize * count)
    return {GVK_BAD_NOTIFICATION, false};
  grp_info* g = lookup(a.gs_provider_token, "Provider token %ld not found by get_grp_info().\n");
  if (!g) return {GVK_UNKNOWN_TOKEN, false};
  // The entries are copied out of the body, whose alignment is not known.
  auto* providers = static_cast<gvk_provider_t*>(
      qdgs_os().malloc(static_cast<int>(count ? count * sizeof(gvk_provider_t) : 1)));
  if (!providers) return {GVK_OUT_OF_MEMORY, false};
  for (uint32_t i = 0; i < count; i++)
    providers[i].gs_provider_id =
        static_cast<int32_t>(get32(body + list_at + kgs::kProviderIdSize * i));
  // The list lives on the stack and its entries are freed right after the callback, so a client
  // must copy what it wants to keep.
  gvk_provider_list_t list{count, providers};
  a.gs_affected_providers = &list;
  bool held = run_callback(g->callbacks.announcement, &a);
  qdgs_os().free(providers);
  return {GVK_OK, !held};
}

outcome subscription(char* body, int n) {
  namespace at = kgs::subscription_notice;
  const int fields_at = static_cast<int>(at::kFields);
  if (n < fields_at) return {GVK_BAD_NOTIFICATION, false};
  gvk_subscription_notification_t& s = notification.subscription;
  s.gs_notification_type = get32(body + kgs::kNoticeType);
  s.gs_subscriber_token = static_cast<int32_t>(get32(body + at::kToken));
  s.gs_subscription_kind = get32(body + at::kKind);
  gvk_trace(kId, "Subscription notification for token [%d] arrived.\n", s.gs_subscriber_token);
  grp_info* g = lookup(s.gs_subscriber_token, "Provider token %ld not found by get_grp_info().\n");
  if (!g) return {GVK_UNKNOWN_TOKEN, false};
  // A notification that arrives after the unsubscribe is consumed quietly, with no callback.
  if (g->flags & GRP_UNSUBSCRIBED) return {GVK_OK, false};
  // The first notification serves as confirmation of the subscribe request and moves the record
  // from joining to subscribed.
  if (g->flags & GRP_JOINING)
    g->flags = (g->flags & ~(GRP_REQUEST_PENDING | GRP_JOINING)) | GRP_SUBSCRIBED;
  int rc = extract_sub_fields(body + fields_at, &s, g, n - fields_at);
  if (rc != 0) {
    // Extraction can fail after it has set the special data, so that is released here as well. The
    // record was zeroed before handling, so the pointer is null if it was not set.
    free_special_data(s.gs_special_data);
    if (rc == GVK_OUT_OF_MEMORY) return {rc, false};
    gvk_log(kFailure, "extract_sub_fields returned %lx\n", static_cast<unsigned long>(rc));
    return {GVK_BAD_NOTIFICATION, false};
  }
  bool drop = (s.gs_subscription_kind & at::kDissolved) != 0;
  if (drop) g->flags |= GRP_REMOVED;
  // Saved in a local because the notification record is shared; the data is then freed after the
  // callback, even if the session ended.
  gvk_special_data_t* special = s.gs_special_data;
  bool held = run_callback(g->callbacks.subscription, &s);
  free_special_data(special);
  if (!held) return {GVK_OK, true};
  if (drop) free_grp_info(s.gs_subscriber_token);
  return {GVK_OK, false};
}

outcome handle(char* message, int length) {
  const int head = static_cast<int>(kgs::kNoticeHeaderSize);
  if (length < head) return {GVK_BAD_NOTIFICATION, false};
  uint32_t type = get32(message);
  // From here on handlers use offsets from the body and n, the body's length, so the header is
  // checked once, here.
  char* body = message + head;
  int n = length - head;
  switch (type) {
    case GVK_RESPONSIVENESS_NOTIFICATION: return responsiveness(body, n);
    case GVK_QUERY_NOTIFICATION: return query(body, n);
    case GVK_DELAYED_ERROR_NOTIFICATION: return delayed_error(body, n);
    case GVK_N_PHASE_NOTIFICATION:
    case GVK_APPROVED_NOTIFICATION:
    case GVK_REJECTED_NOTIFICATION: return protocol(type, body, n);
    case GVK_ANNOUNCEMENT_NOTIFICATION: return announcement(body, n);
    case GVK_SUBSCRIPTION_NOTIFICATION: return subscription(body, n);
    // Only traced: there is no callback, and the result is GVK_OK. The trace shows -1 when the
    // body is too short to hold a token.
    case GVK_MERGE_NOTIFICATION:
      gvk_trace(kId, "Merge notification for token [%d] arrived.\n",
                n >= static_cast<int>(kgs::merge_notice::kToken + 4)
                    ? static_cast<int>(get32(body + kgs::merge_notice::kToken))
                    : -1);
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
  // Read before the lock is taken, since the wait may have no limit and would otherwise block
  // other callers of the library.
  int rc = read_comm(&message, &length, timeout);
  // A timeout counts as one only when a limit was given, the same rule as in read_comm. This
  // return and the next have no message to free.
  if (rc == static_cast<int>(QDPL_RC_TIMEOUT) && timeout != 0xFFFFFFFFu)
    return gvk_trace_exit(kId, GVK_TIMED_OUT);
  if (rc == GVK_OUT_OF_MEMORY) return gvk_trace_exit(kId, GVK_OUT_OF_MEMORY);
  // Taken before the read result is examined, because a failed read also changes the group
  // records.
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
    // False is treated like an ended session: the function returns without unlocking and without
    // deleting the saved session.
    if (!kill_grp_info(kId)) return gvk_trace_exit(kId, GVK_READ_FAILED);
    if (session) qdgs_os().session_delete(session);
    gvk_unlock(kId);
    return gvk_trace_exit(kId, GVK_READ_FAILED);
  }
  // Clears pointers left by the previous notification, so a handler that stops early leaves no
  // stale ones behind.
  memset(&notification, 0, sizeof notification);
  memset(&proposal, 0, sizeof proposal);
  bufptr = static_cast<char*>(message) + kgs::kNoticeHeaderSize;
  outcome o = handle(static_cast<char*>(message), length);
  // Cleared before the message is freed so that it does not go on pointing into released memory.
  bufptr = nullptr;
  qdgs_os().free(message);
  // If the session ended during a callback the lock is not held, and unlocking it here would be
  // wrong.
  if (!o.ended) gvk_unlock(kId);
  return gvk_trace_exit(kId, o.rc);
}
