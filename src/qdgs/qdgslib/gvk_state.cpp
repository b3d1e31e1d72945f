// The library's one state record, its lock, and the trace and log helpers
// of every call.
#include <stdio.h>

#include "gvk_internal.h"
#include "qdlg.h"
#include "qdtr.h"

// Holds the one state record with its lock, and the steps the interface calls share. A call
// normally enters through gvk_enter, which takes the lock and checks the initialised flag, and
// leaves through gvk_trace_exit. Proposals also pass proposal_record, which rejects a group that
// is not joined or is busy, and are noted as submitted only after the write. Around a callback,
// gvk_unlock_for_callback and gvk_relock work as a pair through the ends count, which deinitialize
// raises.
supplicant_state supplicant;
qdpl_lock qdpl_big_lock;
gvk_notification_record notification;
char* bufptr;
// The version gvk_init hands to gvk_setup, which accepts 1 and 2.
int32_t gvk_version = 2;

const char kNotInitialized[] = "Group Services has not been initialized.\n";

// Returns the flag's earlier value, so 0 means that the library was not initialised before.
int initialize() {
  int was = supplicant.initialised.exchange(1);
  daemon_is_alive();
  return was;
}

int initialized() { return supplicant.initialised.load(); }

// Leaves the lock alone: gvk_quit still holds it here and deletes it afterwards.
void deinitialize() {
  supplicant.initialised = 0;
  supplicant.session = nullptr;
  supplicant.callbacks = {};
  supplicant.version = 0;
  supplicant.ends++;
}

int store_init_data(supp_callbacks* callbacks, gvk_responsiveness_t* responsiveness, int version) {
  supplicant.callbacks = *callbacks;
  supplicant.responsiveness = *responsiveness;
  supplicant.version = version;
  if (responsiveness->gs_responsiveness_type == GVK_COUNTER_RESPONSIVENESS) {
    gvk_log(0x02320015, "Reponsiveness counters are not supported.\n");
    return GVK_UNSUPPORTED;
  }
  return 0;
}

int supplicant_version() { return supplicant.version; }

const char* make_ptr_safe(const char* text) { return text ? text : ""; }

int check_ptr(void* pointer, int value) { return pointer ? value : 0; }

// A null lock counts as a failure to lock, so callers need no separate test for it.
bool gvk_lock(uint32_t id) {
  qdpl_rc rc = qdpl_big_lock ? qdgs_os().lock_req(qdpl_big_lock) : QDPL_RC_INVALID_PARAMETER;
  if (rc != 0) {
    gvk_trace(id, "Error grabbing qdpl_big_lock.  RC is %d\n", static_cast<int>(rc));
    return false;
  }
  return true;
}

void gvk_unlock(uint32_t id) {
  qdpl_rc rc = qdgs_os().lock_rel(qdpl_big_lock);
  if (rc != 0) gvk_trace(id, "Error releasing qdpl_big_lock.  RC is %d\n", static_cast<int>(rc));
}

uint32_t gvk_unlock_for_callback(uint32_t id) {
  // Read while the lock is still held. Read after the release, it could already include a quit by
  // another thread, and gvk_relock would miss that.
  uint32_t ends = supplicant.ends.load();
  gvk_unlock(id);
  return ends;
}

bool gvk_relock(uint32_t id, uint32_t ends_before) {
  // Compared before the lock is touched, since a quit deletes the lock. If the count was 4 at the
  // release and the callback quits, it is now 5 and the caller gets false.
  if (supplicant.ends.load() != ends_before) return false;
  return gvk_lock(id);
}

// ---- tracing ---------------------------------------------------------------

void gvk_trace_entry(uint32_t id) {
  if (trcevents & 0x100) qdtr_write(0x02160000, id, 0);
}

int32_t gvk_trace_exit(uint32_t id, int32_t rc) {
  if (trcevents & 0x300) qdtr_exit_errcode(id, 23, 0x100, static_cast<uint32_t>(rc), 0);
  return rc;
}

// Internal routines have a trace bit of their own, so their texts can be switched on without those
// of the calls.
bool gvk_tracing(uint32_t id) { return (trcevents & (id == ID_INTERNAL ? 0x40000u : 0x400u)) != 0; }

void gvk_trace(uint32_t id, const char* format, ...) {
  if (!gvk_tracing(id)) return;
  va_list args;
  va_start(args, format);
  qdtr_write(id == ID_INTERNAL ? 0x022C0000 : 0x02180000, id, 0, format, args);
  va_end(args);
}

void gvk_trace_bytes(uint32_t id, const char* prefix, const char* bytes, int32_t length) {
  if (!gvk_tracing(id)) return;
  // A null pointer or a length of 0 or less prints as empty. Otherwise the precision n keeps the
  // trace from reading past the given length.
  int n = bytes && length > 0 ? length : 0;
  gvk_trace(id, "%s%.*s\n", prefix, n, n ? bytes : "");
}

void gvk_log(unsigned long id, const char* format, ...) {
  char text[2048];
  va_list args;
  va_start(args, format);
  // Longer texts are cut to 2047 characters and a NUL.
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  // The finished text goes through "%s", so a percent sign inside it, say from a group name, is
  // not taken for a format.
  qdlg_log_write(id, "%s", text);
}

// The protocol token takes two words, the second four bytes after the first. Callers add their own
// fields after this head.
void fill_head(char* body, int token, const uint32_t protocol_token[2], gvk_provider_t provider) {
  namespace at = kgs::proposal;
  put32(body + at::kToken, static_cast<uint32_t>(token));
  put32(body + at::kProtocolToken, protocol_token[0]);
  put32(body + at::kProtocolToken + 4, protocol_token[1]);
  put32(body + at::kProvider, static_cast<uint32_t>(provider.gs_provider_id));
}

// On GVK_OK the caller holds the lock and must release it; on any other code it does not.
int32_t gvk_enter(uint32_t id) {
  if (!qdpl_big_lock) {
    gvk_log(0x02320005, "%s", kNotInitialized);
    return GVK_NOT_INITIALIZED;
  }
  if (!gvk_lock(id)) return GVK_FAILED;
  // The lock can exist without a session, as after the loss of the daemon, so the flag is tested
  // too, and under the lock so that a quit cannot slip in between.
  if (!initialized()) {
    gvk_unlock(id);
    gvk_log(0x02320005, "%s", kNotInitialized);
    return GVK_NOT_INITIALIZED;
  }
  return GVK_OK;
}

// Copies the record's tokens, provider and flags into *info, so the message can be built from the
// copy. Call it with the lock held, and keep the lock until the request is noted; otherwise two
// threads could both pass the busy test.
int32_t proposal_record(int token, gvk_protocol_info* info, const char* not_found) {
  if (get_proto_info(token, info) != 0) {
    gvk_log(0x0232000E, not_found, static_cast<long>(token));
    return GVK_UNKNOWN_TOKEN;
  }
  if (!(info->flags & GRP_JOINED)) return GVK_NOT_JOINED;
  // One protocol at a time: a request already pending or a protocol already running gives
  // GVK_COLLIDE.
  if (info->flags & (GRP_REQUEST_PENDING | GRP_PROTOCOL_ACTIVE)) return GVK_COLLIDE;
  return GVK_OK;
}

bool adapter_group_name(const char* name) {
  static const char* const names[] = {"enMembership",   "qdsMembership",   "trMembership",
                                      "fddiMembership", "rs232Membership", "tmscsiMembership",
                                      "slipMembership"};
  for (const char* n : names)
    if (strcmp(name, n) == 0) return true;
  return false;
}

int32_t send_proposal(uint32_t id, uint16_t type, int32_t token, gvk_num_phases_t phases,
                      gvk_time_limit_t limit, int32_t length, const char* bytes, int tail,
                      const char* not_found, const char* bad_phases) {
  gvk_protocol_info info;
  int32_t rc = proposal_record(token, &info, not_found);
  if (rc != GVK_OK) return rc;
  // Lengths are signed and the header's length has 16 bits: a negative
  // length, a missing value or a body over 65535 bytes cannot be sent.
  namespace at = kgs::proposal;
  // The limit applies to the whole body, not to the value alone: a length of 65535 is refused,
  // because the fixed part in front takes the size over kMaxBody.
  long size = static_cast<long>(at::kBytes) + length + tail;
  // A null pointer is accepted together with length 0, and the copy below is then skipped.
  if (length < 0 || (length > 0 && !bytes) || size > kMaxBody) return GVK_INVALID_ARGUMENT;
  if (phases != 1 && phases != 2) {
    gvk_log(0x02320009, "%s", bad_phases);
    return GVK_INVALID_ARGUMENT;
  }
  // The tail bytes are never written here; they stay 0 from send_body's memset.
  rc = send_body(type, size, [&](char* b) {
    fill_head(b, token, info.current_token, info.provider);
    put32(b + at::kPhases, phases);
    put16(b + at::kTimeLimit, limit);
    put32(b + at::kLength, static_cast<uint32_t>(length));
    if (length) memcpy(b + at::kBytes, bytes, length);
    if (type == KGS_CHANGE_STATE_MSG) {
      gvk_trace(id, "gvk_change_state_value(): msghdr=%d/%d\n", type, static_cast<int>(size));
      gvk_trace(id, "gvk_change_state_value(): provider_token=%d\n", token);
      gvk_trace(id, "gvk_change_state_value(): provider=%d/%d\n",
                static_cast<int>(info.current_token[0]), static_cast<int>(info.current_token[1]));
    }
  });
  if (rc == GVK_OK) submit_proto_request(token);
  return rc;
}
