// wyrssm_gs.h: the resource services' group-services group (GS_SM's side)
// and the router of its protocols.
//
// Every node's resource services are providers of one group (the
// configured name, default WYRSGS_GROUP; two phases, default vote
// reject).  One dispatch thread reads the daemon's notifications
// (gvk_dispatch_timed with a 1000 ms limit, so the stop flag is seen
// within a second) and runs every callback.  Membership protocols (join,
// leave, failure leave) are handled here, with the partition arbitration
// of wyrssm_partition.h inside them; state-value protocols are routed by
// their first word to the handlers registered below; provider messages to
// the registered message handler.
//
// Road of a state-value protocol on one node:
//   n-phase   -> handler.n_phase (must vote); a word nobody registered or
//                a text without a word: voted reject (traced, logged)
//   approved  -> handler.approved; unknown word: traced, logged, ignored
//   rejected  -> handler.rejected (may be null)
//   collided  -> handler.collided (the delayed error of this node's own
//                proposal; may be null)
// and after approved/rejected the submission event is set, so this
// node's next proposal may go (wyrssm_propose.h).
//
// Membership states: not joined -> join requested (wyrsgssm_initialize
// SUCCESS) -> joined (own join approved: "JOIN" to GS_SM) -> left (own
// leave, shutdown, 512 from the daemon, a failed join resubmission).
//
// Shared flags are atomics: written by the dispatch thread (joined,
// first provider, proposer) or by the shutdown (stop), read anywhere.
#pragma once

#include <stdint.h>

#include <string>

#include "gvk.h"
#include "wyrs_smact.h"

// The attributes of the group of all nodes named name (source group
// source): two phases, default vote reject, no time limits.  Its joiners
// are the nodes' resource services (and the tests' foreign provider).
inline gvk_group_attributes_t wyrssm_group_attributes(char* name, char* source) {
  gvk_group_attributes_t a{};
  a.gs_version = 1;
  a.gs_sizeof_group_attributes = 40;
  a.gs_client_version = 1;
  a.gs_batch_control = 2;
  a.gs_num_phases = 2;
  a.gs_source_reflection_num_phases = 1;
  a.gs_group_default_vote = 3;
  a.gs_merge_control = 3;
  a.gs_time_limit = 0;
  a.gs_source_reflection_time_limit = 0;
  a.gs_group_name = name;
  a.gs_source_group_name = source;
  return a;
}

// The handlers of one kind of state-value protocol, by its first word
// ("GET", "SYNC", ...; the text is "<WORD> <rest>").  Each callback gets
// the notification and the rest of the text after the word and its blank
// (empty when there is none).  Runs on the dispatch thread: it may vote
// (wyrsgssm_vote) and queue events, never propose.
struct wyrssm_state_protocol {
  const char* word;
  void (*n_phase)(const gvk_n_phase_notification_t* n, const char* rest);
  void (*approved)(const gvk_approved_notification_t* n, const char* rest);
  void (*rejected)(const gvk_rejected_notification_t* n, const char* rest);
  void (*collided)(const gvk_delayed_error_notification_t* n, const char* rest);
};

// Registers (or replaces) the handlers of a word; the record must live as
// long as the library (a static).  Registration happens before the
// dispatch thread starts (static initialisers: WYRSSM_STATE_PROTOCOL).
void wyrssm_register_state_protocol(const wyrssm_state_protocol* protocol);
// The handlers of a word, or null.
const wyrssm_state_protocol* wyrssm_find_state_protocol(const char* word);

// The provider-message handlers: an approved message ("EVENT target data")
// and this node's collided message.  The defaults queue the event on the
// named machine of this node (target "_ALL_": every machine) and, on a
// collision, trace it.
using wyrssm_message_handler = void (*)(const gvk_approved_notification_t* n, const char* text,
                                        int length);
using wyrssm_message_collision_handler = void (*)(const gvk_delayed_error_notification_t* n);
void wyrssm_register_message_handlers(wyrssm_message_handler approved,
                                      wyrssm_message_collision_handler collided);

#define WYRSSM_STATE_PROTOCOL(var)                                          \
  static const struct var##_registrar {                                     \
    var##_registrar() { wyrssm_register_state_protocol(&var); }             \
  } var##_registrar_instance

// This node's number (the provider's instance number and node).
int wyrssm_my_node();
// The provider token of the join (-1 before).
int wyrssm_gs_provider_token();
// 1 once this node's own join was approved.
int wyrssm_gs_joined();
// 1 while this node is first in the current provider list (it alone
// reports node, group and interface changes to the cluster service).
int wyrssm_gs_first_provider();
// The node that proposed the protocol whose n-phase came last.
int wyrssm_gs_last_proposer();
// A provider's node number (its second 16-bit half).
inline int wyrssm_provider_node(gvk_provider_t p) { return p.gs_node_number; }
// The first word of a state value or message ("" when none) and the rest.
void wyrssm_split_word(const char* text, int length, std::string* word, std::string* rest);

// The callbacks (the join request and gvk_init name them; tests call them).
void wyrssm_gs_n_phase_cb(const gvk_n_phase_notification_t* n);
void wyrssm_gs_approved_cb(const gvk_approved_notification_t* n);
void wyrssm_gs_rejected_cb(const gvk_rejected_notification_t* n);
void wyrssm_gs_announcement_cb(const gvk_announcement_notification_t* n);
void wyrssm_gs_delayed_error_cb(const gvk_delayed_error_notification_t* n);

// The dispatch thread's loop (runs until the stop flag, 512/27, or a
// fatal result); started by wyrsgssm_initialize.
void wyrssm_gs_dispatch_loop();
// Resets the module's state (tests).
void wyrssm_gs_reset();
// Sets this node's number without the initialise action (tests).
void wyrssm_gs_set_my_node(int node);

extern "C" {
// GS_SM's actions.
int wyrsgssm_initialize(SmActionContext* ctx);
int wyrsgssm_shutdown(SmActionContext* ctx);
int wyrsgssm_fail(SmActionContext* ctx);
}
