// The client library's inner parts, shared by its call files: the state
// record and the lock, the group-record table, the daemon channel, the
// field decoders and tracing.
//
// Everything here runs under the library lock unless said otherwise
// (gvk_setup fills the state before it counts as initialised; the dispatch
// call reads the initialised flag and the next message without the lock).
#pragma once

#include <stdarg.h>
#include <stdint.h>
#include <string.h>

#include <atomic>

#include "gvk.h"
#include "gvk_wire.h"
#include "qdgs_os.h"

// ---- client protocol ------------------------------------------------------
// Header, kinds, field ids and body offsets: gvk_wire.h.

// The largest body the 16-bit length of a message header can carry.
constexpr long kMaxBody = kKgsMaxBody;

// Little-endian words of the message bodies.
using kgs::get16;
using kgs::get32;
using kgs::put16;
using kgs::put32;

// ---- state ------------------------------------------------------------------

struct supp_callbacks {
  gvk_responsiveness_cb_t responsiveness;
  gvk_delayed_error_cb_t delayed_error;
  gvk_query_cb_t query;
};

struct grp_cache {
  int32_t capacity;
  void* buffer;
};

enum {
  CACHE_CURRENT_PROVIDERS,
  CACHE_CHANGING_PROVIDERS,
  CACHE_CURRENT_STATE,
  CACHE_PROPOSED_STATE,
  CACHE_SOURCE_STATE,
  CACHE_LEAVE_INFO,
  CACHE_EXPEL_INFO,
  CACHE_PROVIDER_MESSAGE,
  CACHE_COUNT
};

struct grp_callbacks {
  gvk_n_phase_cb_t n_phase;
  gvk_approved_cb_t approved;
  gvk_rejected_cb_t rejected;
  gvk_announcement_cb_t announcement;
  gvk_merge_cb_t merge;
  gvk_subscription_cb_t subscription;
};

enum : uint32_t {
  GRP_JOINING = 0x001,
  GRP_JOINED = 0x002,
  GRP_REQUEST_PENDING = 0x004,
  GRP_PROTOCOL_ACTIVE = 0x008,
  GRP_VOTE_DUE = 0x010,
  GRP_REMOVED = 0x040,
  GRP_LEFT = 0x080,
  GRP_SUBSCRIBED = 0x100,
  GRP_UNSUBSCRIBED = 0x200,
  GRP_DEATH_REPORTED = 0x400
};

constexpr int32_t kUnknownProvider = static_cast<int32_t>(0xFFFFFFFE);

struct grp_info {
  int32_t token;
  grp_info* next_free;
  gvk_provider_t provider;
  uint32_t flags;
  gvk_batch_ctrl_t batch_control;
  uint32_t current_token[2];
  uint32_t transient_token[2];
  grp_cache cache[CACHE_COUNT];
  grp_callbacks callbacks;
};

struct gvk_protocol_info {
  uint32_t current_token[2];
  uint32_t transient_token[2];
  gvk_provider_t provider;
  uint32_t flags;
};

struct supplicant_state {
  qdpl_session session;
  supp_callbacks callbacks;
  gvk_responsiveness_t responsiveness;
  int32_t version;
  std::atomic<int32_t> initialised;
  int32_t group_count;
  grp_info** group_index;
  grp_info* free_list;
  int32_t daemon_lost;
  // Counts the ends of the library's session (quit, loss of the daemon), so
  // that a dispatch call sees that a callback ended it.
  std::atomic<uint32_t> ends;
};

// The record a notification is decoded into: every notification type.
union gvk_notification_record {
  gvk_notification_type_t type;
  gvk_responsiveness_notification_t responsiveness;
  gvk_query_notification_t query;
  gvk_delayed_error_notification_t delayed_error;
  gvk_n_phase_notification_t n_phase;
  gvk_approved_notification_t approved;
  gvk_announcement_notification_t announcement;
  gvk_subscription_notification_t subscription;
};

extern supplicant_state supplicant;
extern qdpl_lock qdpl_big_lock;
extern gvk_notification_record notification;
extern char* bufptr;

int initialize();
int initialized();
void deinitialize();
int store_init_data(supp_callbacks* callbacks, gvk_responsiveness_t* responsiveness, int version);
int supplicant_version();
const char* make_ptr_safe(const char* text);
int check_ptr(void* pointer, int value);

// The lock rule: true once the lock is held.  A failure is traced and the
// call returns GVK_FAILED without touching any state.
bool gvk_lock(uint32_t id);
void gvk_unlock(uint32_t id);
// Releases the lock for a callback.  gvk_relock takes it again: false when
// the callback ended the library's session (gvk_quit), whose lock then no
// longer exists, or when the lock could not be taken; the caller then
// touches no state.
uint32_t gvk_unlock_for_callback(uint32_t id);
bool gvk_relock(uint32_t id, uint32_t ends_before);

// ---- group records ---------------------------------------------------------

int alloc_grp_info();
void free_grp_info(int token);
void free_all_groups();
grp_info* get_grp_info(int token);
grp_info* first_grp_info();
grp_info* next_grp_info(int token);
void print_grp_info();
int store_join_callbacks(int token, const grp_callbacks* callbacks);
int store_batch_attr(int token, gvk_batch_ctrl_t batch);
int store_subscribe_callback(int token, gvk_subscription_cb_t callback);
int get_proto_info(int token, gvk_protocol_info* info);
void submit_proto_request(int token);
void submit_proto_vote(int token);
void unsubscribe_grp_info(int token);
void daemon_is_alive();
// Tells every group of the daemon's loss and drops every record; the lock
// is held on entry and released around each callback.  false when a
// callback ended the library's session (the lock is then not held).
bool kill_grp_info(uint32_t id);
void release_cache(grp_cache* cache, int which);

// ---- daemon channel ---------------------------------------------------------

extern void** g_gs_config_data;
extern const char GS_local_comm[];
extern const char environment_statement[];
extern const char* kcluster_DB;

int gs_get_env_init();
int gs_get_env(void** value, const char* column);
int comm_init(qdpl_session* session);
int write_comm(const kgs_msg_hdr* header, const void* body);
int read_comm(void** buffer, int* length, uint32_t timeout);
// Deletes the session after the daemon was lost.
void comm_drop();

// ---- field decoding ---------------------------------------------------------

int extract_fields(char* fields, gvk_proposal_t* proposal, grp_info* group, int length);
int extract_sub_fields(char* fields, gvk_subscription_notification_t* notification, grp_info* group,
                       int length);
void add_cached(gvk_proposal_t* proposal, grp_info* group, unsigned fields);
// Releases the special data of a subscription notification.
void free_special_data(gvk_special_data_t* data);

// ---- tracing and log ---------------------------------------------------------

// Id words of the calls.
enum : uint32_t {
  ID_CHANGE_STATE = 0x32010100,
  ID_DISPATCH = 0x32010200,
  ID_DISPATCH_TIMED = 0x32010300,
  ID_EXPEL = 0x32010400,
  ID_INIT = 0x32010500,
  ID_JOIN = 0x32010600,
  ID_LEAVE = 0x32010700,
  ID_QUERY = 0x32010800,
  ID_QUIT = 0x32010900,
  ID_SEND_MESSAGE = 0x32010A00,
  ID_SUBSCRIBE = 0x32010B00,
  ID_UNSUBSCRIBE = 0x32010C00,
  ID_VOTE = 0x32010D00,
  ID_INTERNAL = 0x32020700
};

void gvk_trace_entry(uint32_t id);
int32_t gvk_trace_exit(uint32_t id, int32_t rc);
// Argument and detail texts of a call (bit 0x400) or of the internal
// routines (id ID_INTERNAL, bit 0x40000).
bool gvk_tracing(uint32_t id);
void gvk_trace(uint32_t id, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Traces at most length bytes of a byte string that has no terminator.
void gvk_trace_bytes(uint32_t id, const char* prefix, const char* bytes, int32_t length);
void gvk_log(unsigned long id, const char* format, ...) __attribute__((format(printf, 2, 3)));

extern const char kNotInitialized[];

// Sends one request of `size` body bytes built into a fresh buffer by fill:
// GVK_OUT_OF_MEMORY, GVK_WRITE_FAILED or GVK_OK.
template <class Fill>
int send_body(uint16_t type, long size, Fill fill) {
  char* body = static_cast<char*>(qdgs_os().malloc(static_cast<int>(size ? size : 1)));
  if (!body) return GVK_OUT_OF_MEMORY;
  memset(body, 0, size);
  fill(body);
  kgs_msg_hdr header{type, static_cast<uint16_t>(size)};
  int rc = write_comm(&header, body);
  qdgs_os().free(body);
  return rc == 0 ? GVK_OK : GVK_WRITE_FAILED;
}

// The set-up request's body: pid, the responsiveness settings, the
// script's d bytes (its NUL counted), version, the directory's w bytes and
// a NUL; body holds kgs::init::kFixed + d + w + 1 zeroed bytes.
void fill_init(char* body, uint32_t pid, const gvk_responsiveness_t& resp, const char* script,
               long d, int32_t version, const char* cwd, long w);

// The head of the leave, expel, proposal and vote bodies.
void fill_head(char* body, int token, const uint32_t protocol_token[2], gvk_provider_t provider);

// Takes the lock for an interface call: GVK_OK with the lock held, else the
// code to return (GVK_NOT_INITIALIZED logged, or GVK_FAILED when the lock
// could not be taken), the lock not held.
int32_t gvk_enter(uint32_t id);

// Runs body under the lock and traces the exit code.
template <class Body>
int32_t gvk_locked_call(uint32_t id, Body body) {
  int32_t rc = gvk_enter(id);
  if (rc == GVK_OK) {
    rc = body();
    gvk_unlock(id);
  }
  return gvk_trace_exit(id, rc);
}

// The live record of a provider token for leave, expel and the proposals:
// GVK_OK and *info, or 8 (logged with not_found), 6 or 16.
int32_t proposal_record(int token, gvk_protocol_info* info, const char* not_found);

// One of the reserved adapter-membership group names.
bool adapter_group_name(const char* name);

// The common body of gvk_change_state_value and gvk_send_message: head,
// phases, time limit, the value's length and bytes, and `tail` unused bytes.
int32_t send_proposal(uint32_t id, uint16_t type, int32_t token, gvk_num_phases_t phases,
                      gvk_time_limit_t limit, int32_t length, const char* bytes, int tail,
                      const char* not_found, const char* bad_phases);
