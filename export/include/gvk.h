/* gvk.h: the group services client interface (library qdgs).
 *
 * A process joins groups as a provider, subscribes to groups, proposes
 * state values and provider messages, votes, and receives the daemon's
 * notifications through callbacks.  Every call returns a signed 32-bit code
 * (GVK_OK 0 on success; for a request, 0 means sent: its outcome arrives
 * later as a notification or a delayed error).
 *
 * Calling order: gvk_init first; then any group call; gvk_dispatch or
 * gvk_dispatch_timed repeatedly to receive notifications; gvk_quit last.
 *
 * Threads: all calls of all threads are serialised on one private lock of
 * the library.  Callbacks run on the thread inside gvk_dispatch /
 * gvk_dispatch_timed with that lock released, so a callback may call any
 * interface call but the dispatch calls (gvk_quit included).  Only one
 * thread at a time may be inside the dispatch calls.  gvk_setup/gvk_init
 * must not run at the same time as another call; gvk_quit must not run
 * while another thread waits in a dispatch call.
 *
 * The records are laid out for this machine (pointers of the machine's
 * size); every byte count on the wire to the daemon is fixed.
 */
#ifndef GVK_H
#define GVK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Return codes. */
enum {
  GVK_OK = 0,
  GVK_FAILED = 1,
  GVK_ALREADY_INITIALIZED = 2,
  GVK_NOT_INITIALIZED = 3,
  GVK_NAME_TOO_LONG = 4,
  GVK_OUT_OF_MEMORY = 5,
  GVK_NOT_JOINED = 6,
  GVK_UNKNOWN_TOKEN = 8,
  GVK_INVALID_ARGUMENT = 9,
  GVK_NOT_ALLOWED = 11,
  GVK_SOURCE_PROVIDER_MISSING = 12,
  GVK_INVALID_ATTRIBUTES = 13,
  GVK_INSTANCE_IN_USE = 15,
  GVK_COLLIDE = 16,
  GVK_NO_DAEMON_CHANNEL = 17,
  GVK_NO_VOTE_DUE = 20,
  GVK_UNSUPPORTED = 21,
  GVK_BAD_DEACTIVATE_PHASE = 24,
  GVK_REPEATED_PROVIDER = 25,
  GVK_LOCK_CREATE_FAILED = 26,
  GVK_READ_FAILED = 27,
  GVK_WRITE_FAILED = 28,
  GVK_BAD_NOTIFICATION = 29,
  GVK_SHUTDOWN_FAILED = 31,
  GVK_NO_CONFIGURATION = 33,
  GVK_TIMED_OUT = 34
};

typedef uint32_t gvk_notification_type_t;
enum {
  GVK_RESPONSIVENESS_NOTIFICATION = 0,
  GVK_QUERY_NOTIFICATION = 1,
  GVK_DELAYED_ERROR_NOTIFICATION = 2,
  GVK_N_PHASE_NOTIFICATION = 3,
  GVK_APPROVED_NOTIFICATION = 4,
  GVK_REJECTED_NOTIFICATION = 5,
  GVK_ANNOUNCEMENT_NOTIFICATION = 6,
  GVK_SUBSCRIPTION_NOTIFICATION = 7,
  GVK_MERGE_NOTIFICATION = 8
};

typedef uint32_t gvk_request_t;
enum {
  GVK_RESPONSIVENESS = 0,
  GVK_JOIN = 1,
  GVK_FAILURE_LEAVE = 2,
  GVK_LEAVE = 3,
  GVK_EXPEL = 4,
  GVK_STATE_VALUE_CHANGE = 5,
  GVK_PROVIDER_MESSAGE = 6,
  GVK_CAST_OUT = 7,
  GVK_SOURCE_STATE_REFLECTION = 8,
  GVK_MERGE = 9,
  GVK_SUBSCRIPTION_REQUEST = 11
};

typedef uint32_t gvk_summary_code_t;
enum {
  GVK_EXPLICIT_APPROVE = 0x001,
  GVK_EXPLICIT_REJECT = 0x002,
  GVK_DEFAULT_APPROVE = 0x004,
  GVK_DEFAULT_REJECT = 0x008,
  GVK_TIME_LIMIT_EXCEEDED = 0x010,
  GVK_PROVIDER_FAILED = 0x020,
  GVK_RESPONSIVENESS_NO_RESPONSE = 0x040,
  GVK_GROUP_DISSOLVED = 0x080,
  GVK_RESPONSIVENESS_RESPONSE = 0x100,
  GVK_GROUP_SERVICES_HAS_DIED_HORRIBLY = 0x200
};

typedef uint32_t gvk_responsiveness_type_t;
enum { GVK_NO_RESPONSIVENESS = 0, GVK_PING_RESPONSIVENESS = 1, GVK_COUNTER_RESPONSIVENESS = 2 };

typedef uint32_t gvk_batch_ctrl_t;
enum { GVK_NO_BATCHING = 0, GVK_BATCH_JOINS = 1, GVK_BATCH_LEAVES = 2, GVK_BATCH_BOTH = 3 };

typedef uint32_t gvk_num_phases_t;
enum { GVK_ONE_PHASE = 1, GVK_N_PHASES = 2 };

typedef uint32_t gvk_vote_value_t;
enum { GVK_NULL_VOTE = 0, GVK_VOTE_APPROVE = 1, GVK_VOTE_CONTINUE = 2, GVK_VOTE_REJECT = 3 };

typedef uint32_t gvk_merge_ctrl_t;
enum {
  GVK_MERGE_DISSOLVE = 0,
  GVK_MERGE_LARGER = 1,
  GVK_MERGE_SMALLER = 2,
  GVK_MERGE_DONT_CARE = 3
};

typedef uint32_t gvk_subscription_ctrl_t;
enum {
  GVK_SUBSCRIBE_STATE = 0x1,
  GVK_SUBSCRIBE_DELTA_JOINS = 0x2,
  GVK_SUBSCRIBE_DELTA_LEAVES = 0x4,
  GVK_SUBSCRIBE_MEMBERSHIP = 0x8
};

typedef uint32_t gvk_query_detail_t;
typedef uint32_t gvk_query_target_t;
typedef uint32_t gvk_query_detail_mask_t;

/* Seconds, 0 for no limit; only the low 16 bits reach the daemon. */
typedef uint32_t gvk_time_limit_t;

#define GVK_MAX_PROVIDER_MSG_LENGTH 2048

/* A provider: instance number (low half) and node number (high half). */
typedef union {
  int32_t gs_provider_id;
  struct {
    int16_t gs_instance_number;
    int16_t gs_node_number;
  };
} gvk_provider_t;

typedef struct {
  uint32_t gs_count;
  gvk_provider_t* gs_providers;
} gvk_provider_list_t;

typedef struct {
  int32_t gs_length;
  char* gs_state;
} gvk_state_value_t;

typedef struct {
  int32_t gs_length;
  char* gs_message;
} gvk_provider_message_t;

typedef struct {
  gvk_responsiveness_type_t gs_responsiveness_type;
  uint32_t gs_responsiveness_interval;
  gvk_time_limit_t gs_responsiveness_response_time_limit;
  void* gs_counter_location;
  uint32_t gs_counter_length;
} gvk_responsiveness_t;

typedef struct gvk_n_phase_notification gvk_n_phase_notification_t;
typedef struct gvk_approved_notification gvk_approved_notification_t;
typedef struct gvk_approved_notification gvk_rejected_notification_t;
typedef struct gvk_announcement_notification gvk_announcement_notification_t;
typedef struct gvk_subscription_notification gvk_subscription_notification_t;
typedef struct gvk_responsiveness_notification gvk_responsiveness_notification_t;
typedef struct gvk_query_notification gvk_query_notification_t;
typedef struct gvk_delayed_error_notification gvk_delayed_error_notification_t;
/* Never handed to the application: no layout. */
typedef struct gvk_merge_notification gvk_merge_notification_t;

typedef void (*gvk_n_phase_cb_t)(const gvk_n_phase_notification_t*);
typedef void (*gvk_approved_cb_t)(const gvk_approved_notification_t*);
typedef void (*gvk_rejected_cb_t)(const gvk_rejected_notification_t*);
typedef void (*gvk_announcement_cb_t)(const gvk_announcement_notification_t*);
typedef void (*gvk_merge_cb_t)(const gvk_merge_notification_t*);
typedef void (*gvk_subscription_cb_t)(const gvk_subscription_notification_t*);
typedef int32_t (*gvk_responsiveness_cb_t)(const gvk_responsiveness_notification_t*);
typedef void (*gvk_delayed_error_cb_t)(const gvk_delayed_error_notification_t*);
typedef void (*gvk_query_cb_t)(const gvk_query_notification_t*);

typedef struct {
  int16_t gs_version;
  int16_t gs_sizeof_group_attributes;
  int16_t gs_client_version;
  gvk_batch_ctrl_t gs_batch_control;
  gvk_num_phases_t gs_num_phases;
  gvk_num_phases_t gs_source_reflection_num_phases;
  gvk_vote_value_t gs_group_default_vote;
  gvk_merge_ctrl_t gs_merge_control;
  uint16_t gs_time_limit;
  uint16_t gs_source_reflection_time_limit;
  char* gs_group_name;
  char* gs_source_group_name;
} gvk_group_attributes_t;

typedef struct {
  gvk_group_attributes_t* gs_group_attributes;
  int16_t gs_provider_instance_number;
  char* gs_provider_local_name;
  gvk_n_phase_cb_t gs_n_phase_protocol_callback;
  gvk_approved_cb_t gs_protocol_approved_callback;
  gvk_rejected_cb_t gs_protocol_rejected_callback;
  gvk_announcement_cb_t gs_protocol_announcement_callback;
  gvk_merge_cb_t gs_protocol_merge_callback;
} gvk_join_request_t;

typedef struct {
  gvk_num_phases_t gs_num_phases;
  gvk_time_limit_t gs_time_limit;
  uint32_t gs_leave_code;
} gvk_leave_request_t;

typedef struct {
  gvk_num_phases_t gs_num_phases;
  gvk_time_limit_t gs_time_limit;
  gvk_provider_list_t gs_expel_list;
  int32_t gs_deactivate_phase;
  char* gs_deactivate_flag;
} gvk_expel_request_t;

typedef struct {
  gvk_num_phases_t gs_num_phases;
  gvk_time_limit_t gs_time_limit;
  gvk_state_value_t gs_state_value;
} gvk_state_change_request_t;

typedef struct {
  gvk_num_phases_t gs_num_phases;
  gvk_time_limit_t gs_time_limit;
  gvk_provider_message_t gs_message;
} gvk_message_request_t;

typedef struct {
  gvk_subscription_ctrl_t gs_subscription_control;
  char* gs_subscription_group;
  gvk_subscription_cb_t gs_subscription_callback;
} gvk_subscribe_request_t;

typedef struct {
  gvk_provider_t gs_provider;
  uint32_t gs_leave_code;
} gvk_leave_entry_t;

typedef struct {
  uint32_t gs_count;
  gvk_leave_entry_t* gs_leave_entries;
} gvk_leave_list_t;

typedef struct {
  uint32_t gs_deactivate_phase;
  uint32_t gs_deactivate_flag_length;
  char* gs_deactivate_flag;
} gvk_expel_info_t;

typedef struct {
  uint32_t gs_length;
  uint32_t gs_special_word;
  char* gs_data;
} gvk_special_data_t;

/* The content of a protocol notification; pointer fields point into the
 * group's buffers and stay valid until the group's next notification. */
typedef struct {
  union {
    uint32_t gs_phase_info;
    struct {
      uint16_t gs_phase_first;
      uint16_t gs_phase_number;
    };
  };
  gvk_provider_t gs_proposed_by;
  uint32_t gs_what_changed;
  gvk_provider_list_t* gs_current_providers;
  gvk_provider_list_t* gs_changing_providers;
  gvk_leave_list_t* gs_leave_info;
  gvk_expel_info_t* gs_expel_info;
  gvk_state_value_t* gs_current_state_value;
  gvk_state_value_t* gs_proposed_state_value;
  gvk_state_value_t* gs_source_state_value;
  gvk_provider_message_t* gs_provider_message;
} gvk_proposal_t;

struct gvk_responsiveness_notification {
  gvk_notification_type_t gs_notification_type;
  gvk_responsiveness_type_t gs_responsiveness_type;
  uint32_t gs_responsiveness_interval;
  uint32_t gs_responsiveness_response_time_limit;
  uint32_t gs_counter_location;
  uint32_t gs_counter_length;
};

struct gvk_query_notification {
  gvk_notification_type_t gs_notification_type;
  gvk_query_detail_t gs_query_detail;
  gvk_query_target_t gs_query_target;
  gvk_query_detail_mask_t gs_query_detail_mask;
  uint32_t gs_reserved;
  const char* gs_query_output;
};

struct gvk_delayed_error_notification {
  gvk_notification_type_t gs_notification_type;
  int32_t gs_provider_token;
  gvk_request_t gs_protocol_type;
  int32_t gs_delayed_return_code;
  void* gs_failing_request;
};

struct gvk_n_phase_notification {
  gvk_notification_type_t gs_notification_type;
  int32_t gs_provider_token;
  gvk_request_t gs_protocol_type;
  gvk_summary_code_t gs_summary_code;
  uint32_t gs_reserved;
  gvk_proposal_t* gs_proposal;
};

struct gvk_approved_notification {
  gvk_notification_type_t gs_notification_type;
  int32_t gs_provider_token;
  gvk_request_t gs_protocol_type;
  gvk_summary_code_t gs_summary_code;
  gvk_proposal_t* gs_proposal;
};

struct gvk_announcement_notification {
  gvk_notification_type_t gs_notification_type;
  int32_t gs_provider_token;
  gvk_summary_code_t gs_summary_code;
  gvk_provider_list_t* gs_affected_providers;
};

struct gvk_subscription_notification {
  gvk_notification_type_t gs_notification_type;
  int32_t gs_subscriber_token;
  uint32_t gs_subscription_kind;
  gvk_state_value_t* gs_current_state_value;
  gvk_provider_list_t* gs_current_providers;
  gvk_provider_list_t* gs_changing_providers;
  gvk_special_data_t* gs_special_data;
};

/* The interface version of this library, 2. */
extern int32_t gvk_version;

/* Set-up: reads the configuration, makes the lock, opens the session and
 * introduces the process to the daemon.  0 (and *descriptor 0), or 2, 5, 9,
 * 17, 21, 26, 28, 33; a refused set-up leaves the library uninitialised and
 * keeps no lock or session. */
int32_t gvk_init(int32_t* descriptor, int32_t socket_control,
                 gvk_responsiveness_t* responsiveness_control, const char* deactivate_script,
                 gvk_responsiveness_cb_t responsiveness_cb, gvk_delayed_error_cb_t delayed_error_cb,
                 gvk_query_cb_t query_cb);
/* version 1 or 2, count 7, then the seven arguments of gvk_init. */
int32_t gvk_setup(int32_t version, int32_t count, ...);
/* Ends the session: 0, or 31 when the session or lock could not be deleted. */
int32_t gvk_quit(void);

int32_t gvk_join(int32_t* provider_token, const gvk_join_request_t* proposal_info);
int32_t gvk_leave(int32_t provider_token, const gvk_leave_request_t* leave_info);
int32_t gvk_expel(int32_t provider_token, const gvk_expel_request_t* expel_info);
int32_t gvk_change_state_value(int32_t provider_token,
                               const gvk_state_change_request_t* change_info);
int32_t gvk_send_message(int32_t provider_token, const gvk_message_request_t* prov_msg_info);
int32_t gvk_vote(int32_t provider_token, int32_t vote_value,
                 const gvk_state_value_t* proposed_state_value,
                 const gvk_provider_message_t* provider_message, int32_t default_vote_value);
int32_t gvk_subscribe(int32_t* subscriber_token, const gvk_subscribe_request_t* sub_prop);
int32_t gvk_unsubscribe(int32_t subscriber_token);
/* 0 handles a waiting notification, 1 waits for one; any other flag 9. */
int32_t gvk_dispatch(int32_t dispatch_flag);
/* timeout in ms, 0 no wait, 0xFFFFFFFF without limit.  0 handled; 1 not
 * initialised; 5, 8, 27 (daemon lost: every group told and dropped), 28,
 * 29, 34 (nothing arrived). */
int32_t gvk_dispatch_timed(uint32_t timeout);
int32_t gvk_query(gvk_query_detail_t detail, gvk_query_target_t target,
                  gvk_query_detail_mask_t detail_mask);

#ifdef __cplusplus
}
#endif

#endif /* GVK_H */
