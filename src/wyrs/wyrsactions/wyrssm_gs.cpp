// wyrssm_gs.cpp: GS_SM's actions, the dispatch thread and the callbacks of
// the resource services' group.
#include "wyrssm_gs.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "qdpa.h"
#include "wyrsch.h"
#include "wyrssm_entry.h"
#include "wyrssm_names.h"
#include "wyrssm_os.h"
#include "wyrssm_partition.h"
#include "wyrssm_propose.h"
#include "wyrssm_records.h"
#include "wyrssm_trace.h"
#include "wyrsse_action.h"

// C linkage keeps the action names unmangled, and default visibility keeps them exported even when
// the library is built with hidden symbols.
#define WYRSSM_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

std::atomic<int> g_descriptor{-1};
// Stays -1 until gvk_join returns 0. It is atomic because both the initialising thread and, after
// a rejected join, the dispatch thread may store it.
std::atomic<int> g_token{-1};
std::atomic<int> g_my_node{0};
// Looked at by the dispatch loop after each dispatch, so setting it does not interrupt a callback
// that is already running.
std::atomic<int> g_stop{0};
std::atomic<int> g_end_thread{0};  // the dispatch thread ends after this dispatch
// Set by the first approved join. It separates this node's own join from later joins of others,
// and in the rejection callback it decides whether the join is submitted again.
std::atomic<int> g_joined{0};
// 1 when this node is at the front of the member list. Recomputed in the approval callback and
// after an explicitly rejected failure leave.
std::atomic<int> g_first_provider{0};
// Node that proposed the protocol last seen in the n-phase callback; 0 when that notification
// carried no proposal.
std::atomic<int> g_proposer{0};
std::atomic<int> g_partitioning{0};
// Must be joined or detached before it is assigned again or destroyed, because std::thread calls
// std::terminate in both cases while it is joinable.
std::thread g_dispatch;

// The join request's texts live as long as the process.
std::string g_group_name;
char g_source_name[1] = {0};
char g_local_name[] = "WYRSGSSM";
gvk_group_attributes_t g_attributes;
gvk_join_request_t g_join;

// The table is built on first use, so a registration made from another file's static initialiser
// works whatever the initialisation order. The map has no lock: registrations must not run while
// callbacks are looking words up.
std::map<std::string, const wyrssm_state_protocol*>& protocols() {
  static std::map<std::string, const wyrssm_state_protocol*> table;
  return table;
}

void default_message(const gvk_approved_notification_t*, const char* text, int length);
void default_message_collision(const gvk_delayed_error_notification_t*) {
  wyrssm_trace("A provider message collided - it is proposed again by its sender's machine\n");
}
// Both handler pointers are never null, since registering null puts the default back; the
// callbacks therefore call them without a check.
wyrssm_message_handler g_message = default_message;
wyrssm_message_collision_handler g_message_collision = default_message_collision;

// "EVENT target data": queued on the named machine of this node.
void default_message(const gvk_approved_notification_t*, const char* text, int length) {
  // Two splits take the text apart: "GO grp a b" gives event "GO", target "grp" and data "a b".
  // Blanks after the target stay in the data.
  std::string word, rest;
  wyrssm_split_word(text, length, &word, &rest);
  std::string target, data;
  wyrssm_split_word(rest.c_str(), static_cast<int>(rest.size()), &target, &data);
  if (word.empty() || target.empty()) {
    wyrssm_trace("Provider message without an event and a target ignored: %.200s\n", text ? text : "");
    return;
  }
  // An event without data is sent with a null pointer, not with an empty text.
  wyrssm_send_event(word.c_str(), target.c_str(), data.empty() ? nullptr : data.c_str());
}

// Keeps the order of the provider list, which the first-provider test depends on. A null list
// gives an empty vector.
std::vector<int> nodes_of(const gvk_provider_list_t* list) {
  std::vector<int> nodes;
  if (!list) return nodes;
  for (uint32_t i = 0; i < list->gs_count; ++i) nodes.push_back(wyrssm_provider_node(list->gs_providers[i]));
  return nodes;
}

bool contains(const std::vector<int>& v, int n) { return std::find(v.begin(), v.end(), n) != v.end(); }

// The group's members after an approved protocol: the current list with
// the joiners added, less the leavers (whichever way the daemon reports
// the current list).
std::vector<int> members_after(const gvk_approved_notification_t* n) {
  // With current {1,2}, a join of 3 gives {1,2,3}, also when the daemon already lists 3. With
  // current {1,2,3}, a leave of 1 gives {2,3}.
  const gvk_proposal_t* p = n->gs_proposal;
  std::vector<int> current = nodes_of(p ? p->gs_current_providers : nullptr);
  const std::vector<int> changing = nodes_of(p ? p->gs_changing_providers : nullptr);
  if (n->gs_protocol_type == GVK_JOIN) {
    for (int c : changing)
      if (!contains(current, c)) current.push_back(c);
  } else if (n->gs_protocol_type == GVK_LEAVE || n->gs_protocol_type == GVK_FAILURE_LEAVE) {
    // remove_if keeps the remaining nodes in order, so when the front node leaves, the next one in
    // the list becomes first provider.
    current.erase(std::remove_if(current.begin(), current.end(), [&](int c) { return contains(changing, c); }),
                  current.end());
  }
  // For protocols that are neither a join nor a leave, the list is returned as it was reported.
  return current;
}

// Casts a vote without a state value or message. A vote that is not due is logged under code_20
// and processing goes on; any other failure ends the process. The text is a format string that
// must take rc as its one %d.
void vote_membership(int value, unsigned long code_20, unsigned long code_refused, const char* text) {
  const int rc = wyrssm_os_current().gvk_vote(g_token.load(), value, nullptr, nullptr, 0);
  if (rc == GVK_NO_VOTE_DUE) {
    wyrssm_log(code_20, "gvk_vote() not expected\n");
  } else if (rc != 0) {
    wyrssm_trace("gvk_vote() returned %d", rc);
    wyrssm_log(code_refused, text, rc);
    wyrssm_fatal_exit(0);
  }
}

void fatal(const char* trace_text, const char* log_text) {
  wyrssm_trace("%s", trace_text);
  wyrssm_log(0x02780001, "%s", log_text);
  wyrssm_fatal_exit(0);
}

// The value is counted, not necessarily terminated: the text ends at the first NUL or at
// gs_length, whichever comes first. Non-positive lengths are turned away before the cast, where a
// negative one would become a huge size.
std::string value_text(const gvk_state_value_t* v) {
  if (!v || !v->gs_state || v->gs_length <= 0) return std::string();
  return std::string(v->gs_state, strnlen(v->gs_state, static_cast<size_t>(v->gs_length)));
}

int32_t responsiveness_cb(const gvk_responsiveness_notification_t*) { return 1; }

// Merges need nothing of the resource services.
void merge_cb(const gvk_merge_notification_t*) {}

void fill_join_request() {
  g_group_name = get_wygs_group_name() ? get_wygs_group_name() : "WYRSGS_GROUP";
  g_attributes = wyrssm_group_attributes(g_group_name.data(), g_source_name);
  g_join = gvk_join_request_t{};
  g_join.gs_group_attributes = &g_attributes;
  // The node number doubles as the provider instance number, so g_my_node must be set before this
  // runs. It has to fit in 16 bits and be unique in the group: a duplicate comes back as
  // GVK_INSTANCE_IN_USE and ends the process.
  g_join.gs_provider_instance_number = static_cast<int16_t>(g_my_node.load());
  g_join.gs_provider_local_name = g_local_name;
  g_join.gs_n_phase_protocol_callback = wyrssm_gs_n_phase_cb;
  g_join.gs_protocol_approved_callback = wyrssm_gs_approved_cb;
  g_join.gs_protocol_rejected_callback = wyrssm_gs_rejected_cb;
  g_join.gs_protocol_announcement_callback = wyrssm_gs_announcement_cb;
  g_join.gs_protocol_merge_callback = merge_cb;
}

// Submits the join; 0 means that it was accepted for processing, not that this node is a member.
// The outcome comes later through the approved or rejected callback. A failed call leaves the
// previous token in place.
int join_now() {
  fill_join_request();
  int32_t token = -1;
  const int rc = wyrssm_os_current().gvk_join(&token, &g_join);
  if (rc == 0) g_token = token;
  return rc;
}

// The first word of the proposed state value picks the registered protocol, and the rest is handed
// to its n_phase handler, which has to see to the vote itself. A protocol registered without an
// n_phase handler is treated like an unknown word.
void state_value_n_phase(const gvk_n_phase_notification_t* n) {
  const gvk_proposal_t* p = n->gs_proposal;
  const std::string text = value_text(p ? p->gs_proposed_state_value : nullptr);
  std::string word, rest;
  wyrssm_split_word(text.c_str(), static_cast<int>(text.size()), &word, &rest);
  const wyrssm_state_protocol* h = wyrssm_find_state_protocol(word.c_str());
  if (!h || !h->n_phase) {
    // A word this node does not know: it cannot take part, so it says no
    // rather than leave the cluster.
    wyrssm_trace("Unexpected n_phase\n");
    wyrssm_log(0x02780001, "Unexpected n_phase_cb\n");
    wyrssm_trace("Unknown state value %.200s voted reject\n", text.c_str());
    wyrsgssm_vote(WYRSSM_VOTE_REJECT);
    return;
  }
  h->n_phase(n, rest.c_str());
}

// Shared by leaves and failure leaves; group_event tells the group machines which of the two it
// was.
void membership_down(const std::vector<int>& changing, const char* group_event, bool tell_cluster) {
  for (int node : changing) {
    wyrssm_node_down(node);
    // This node's own departure is recorded in the node state, but its machines get no event about
    // it.
    if (node == g_my_node.load()) continue;
    // Ownership and group locks of the node are released before the event goes out, so a group
    // machine handling the event no longer finds the gone node as owner. The event's data is the
    // node number as text, for example "3".
    wyrssm_node_gone(node);
    const std::string data = std::to_string(node);
    wyrssm_event_to_group_machines(group_event, data.c_str());
    // Sent once per failed node, without data. With tell_cluster false the condition stops early
    // and nothing is sent. Failing to queue it is fatal, as the cluster machine would otherwise
    // miss the failure.
    if (tell_cluster && wyrssm_send_event("NODEFAILED", "wyrsclsm", nullptr) != 0) {
      wyrssm_trace("Unable to send NODEFAIL target %s!\n", "wyrsclsm");
      wyrs_panic(1, "Queuing error");
    }
  }
}

}  // namespace

// Stores the pointer, not a copy, so the protocol must outlive the table. A second registration of
// the same word replaces the first; a null protocol or word is ignored.
void wyrssm_register_state_protocol(const wyrssm_state_protocol* protocol) {
  if (protocol && protocol->word) protocols()[protocol->word] = protocol;
}

// Matches the whole word, case-sensitively. Null for an unknown word, and callers have to check
// for it.
const wyrssm_state_protocol* wyrssm_find_state_protocol(const char* word) {
  auto it = protocols().find(word ? word : "");
  return it == protocols().end() ? nullptr : it->second;
}

// Null for either handler restores its default, which is what keeps the pointers callable.
void wyrssm_register_message_handlers(wyrssm_message_handler approved,
                                      wyrssm_message_collision_handler collided) {
  g_message = approved ? approved : default_message;
  g_message_collision = collided ? collided : default_message_collision;
}

int wyrssm_my_node() { return g_my_node.load(); }
int wyrssm_gs_provider_token() { return g_token.load(); }
int wyrssm_gs_joined() { return g_joined.load(); }
int wyrssm_gs_first_provider() { return g_first_provider.load(); }
int wyrssm_gs_last_proposer() { return g_proposer.load(); }

void wyrssm_split_word(const char* text, int length, std::string* word, std::string* rest) {
  // The text is copied first and read for at most length bytes, so it need not be terminated. A
  // negative length counts as 0, and null text gives two empty results.
  const std::string t = text ? std::string(text, strnlen(text, static_cast<size_t>(length > 0 ? length : 0)))
                             : std::string();
  // Splits at the first blank and drops just that one: "A  B" gives "A" and " B". Without a blank
  // the whole text is the word and rest is empty.
  const size_t blank = t.find(' ');
  *word = t.substr(0, blank);
  *rest = blank == std::string::npos ? std::string() : t.substr(blank + 1);
}

// Runs when this node has to vote on a proposal. Membership changes are voted on here; state value
// changes go to the protocol registered for their first word.
void wyrssm_gs_n_phase_cb(const gvk_n_phase_notification_t* n) {
  // The submission event stays reset while the protocol runs; the approved and rejected callbacks
  // set it again at their end.
  wyrssm_submission_event_reset();
  const gvk_proposal_t* p = n->gs_proposal;
  g_proposer = p ? wyrssm_provider_node(p->gs_proposed_by) : 0;
  const bool part = g_partitioning.load() != 0;
  // A notification without a proposal counts as phase 1.
  const int phase = p ? p->gs_phase_number : 1;
  switch (n->gs_protocol_type) {
    case GVK_JOIN:
      wyrssm_trace("Processing join.");
      if (p && p->gs_changing_providers && p->gs_changing_providers->gs_count != 1)
        wyrssm_trace("Expected one joining provider, found %u", p->gs_changing_providers->gs_count);
      // Without partitioning one phase is enough, so the vote is approve at once. With it, phase 1
      // votes continue and a later phase votes approve, which gives the partition code a look at
      // both phases.
      if (!part) {
        // When wyrssm_partition_n_phase answers 0, no vote is cast from here; the same holds for
        // the two leave cases.
        vote_membership(WYRSSM_VOTE_APPROVE, 0x01780003, 0x02780005, "gvk_vote() returned %d - exiting\n");
      } else if (wyrssm_partition_n_phase(n)) {
        if (phase <= 1)
          vote_membership(WYRSSM_VOTE_CONTINUE, 0x01780001, 0x02780003, "gvk_vote() returned %d - exiting\n");
        else
          vote_membership(WYRSSM_VOTE_APPROVE, 0x01780002, 0x02780004, "gvk_vote() returned %d - exiting\n");
      }
      return;
    case GVK_FAILURE_LEAVE:
      wyrssm_trace("Processing n-phase CB for failure leave.");
      if (!part) {
        vote_membership(WYRSSM_VOTE_APPROVE, 0x01780007, 0x0278000A, "gvk_vote() returned %d\n");
      } else if (wyrssm_partition_n_phase(n)) {
        if (phase <= 1)
          wyrssm_os_current().gvk_vote(g_token.load(), WYRSSM_VOTE_CONTINUE, nullptr, nullptr, 0);
        else
          vote_membership(WYRSSM_VOTE_APPROVE, 0x01780006, 0x02780009, "gvk_vote() returned %d - exiting\n");
      }
      return;
    case GVK_LEAVE: {
      wyrssm_trace("Processing n-phase CB for leave.");
      const std::vector<int> leaving = nodes_of(p ? p->gs_changing_providers : nullptr);
      if (leaving.size() != 1) wyrssm_trace("Expected one leaving provider, found %zu", leaving.size());
      // This node's own leave gets no vote. The callback runs on the dispatch thread, so it just
      // raises the flags and returns; the loop then ends once the current dispatch is over.
      if (contains(leaving, g_my_node.load())) {
        g_stop = 1;
        if (part) wyrssm_partition_terminate();
        wyrssm_log(0x01780001, "ExitThread for my leave\n");
        g_end_thread = 1;
        return;
      }
      if (!part) {
        vote_membership(WYRSSM_VOTE_APPROVE, 0x01780005, 0x02780008, "gvk_vote() returned %d - exiting\n");
      } else if (wyrssm_partition_n_phase(n)) {
        if (phase <= 1)
          vote_membership(WYRSSM_VOTE_CONTINUE, 0x01780004, 0x02780006, "gvk_vote() returned %d\n");
        else
          vote_membership(WYRSSM_VOTE_APPROVE, 0x01780004, 0x02780007, "gvk_vote() returned %d - exiting\n");
      }
      return;
    }
    case GVK_STATE_VALUE_CHANGE:
      state_value_n_phase(n);
      return;
    default:
      wyrssm_trace("Invalid n-phase protocol being run: %x.", n->gs_protocol_type);
      return;
  }
}

void wyrssm_gs_approved_cb(const gvk_approved_notification_t* n) {
  wyrssm_trace("Received approval notification.");
  const gvk_proposal_t* p = n->gs_proposal;
  // Worked out before the switch, so the first-provider flag is already up to date when a protocol
  // handler or message handler runs.
  const std::vector<int> members = members_after(n);
  const int me = g_my_node.load();
  g_first_provider = (!members.empty() && members.front() == me) ? 1 : 0;
  if (g_first_provider.load()) wyrssm_trace("Yea - I'm (%d) first provider\n", me);
  const std::vector<int> changing = nodes_of(p ? p->gs_changing_providers : nullptr);
  switch (n->gs_protocol_type) {
    case GVK_JOIN:
      // The first join approved here is taken as this node's own: the whole member list is marked
      // up, not just the joiner. Later joins mark the changing nodes alone.
      if (g_joined.load()) {
        wyrssm_trace("processing membership change for %zu nodes.", changing.size());
        for (int node : changing) {
          wyrssm_trace("setting node %d to UP\n", node);
          wyrssm_node_up(node);
        }
      } else {
        if (!contains(changing, me)) wyrssm_trace("Joining provider is not this node (%d)", me);
        g_joined = 1;
        wyrssm_trace("processing list of %zu current nodes as part of our join.", members.size());
        for (int node : members) wyrssm_node_up(node);
        // Sent after the members are marked up, so GS_SM handles JOIN with the node states in
        // place. wyrsgssm_initialize's SUCCESS came from submitting the join; this event reports
        // its approval.
        if (wyrssm_send_event("JOIN", "GS_SM", nullptr) != 0) {
          wyrssm_log(0x02780001, "Sending JOIN event failed\n");
          wyrssm_trace("Sending JOIN failed - exiting\n");
          wyrssm_fatal_exit(0);
        }
      }
      if (g_partitioning.load()) wyrssm_partition_save(p);
      break;
    case GVK_FAILURE_LEAVE:
      wyrssm_trace("processing failure leave of %zu nodes.", changing.size());
      membership_down(changing, "NODEFAILED", true);
      if (g_partitioning.load()) wyrssm_partition_save(p);
      break;
    case GVK_LEAVE:
      wyrssm_trace("processing leave of %zu nodes.", changing.size());
      membership_down(changing, "NODELEAVE", false);
      if (g_partitioning.load()) wyrssm_partition_save(p);
      break;
    case GVK_STATE_VALUE_CHANGE: {
      // Once approved, the text is read from the current state value; the n-phase and rejected
      // callbacks read the proposed one.
      const std::string text = value_text(p ? p->gs_current_state_value : nullptr);
      std::string word, rest;
      wyrssm_split_word(text.c_str(), static_cast<int>(text.size()), &word, &rest);
      const wyrssm_state_protocol* h = wyrssm_find_state_protocol(word.c_str());
      if (!h) {
        // Kept serving: one bad text from a peer must not end every node.
        wyrssm_trace("A GS state message with an invalid format has been received. Message is: %.200s. "
                     "Ignored",
                     text.c_str());
        wyrssm_log(0x02780001, "Invalid gs state message\n");
      } else if (h->approved) {
        h->approved(n, rest.c_str());
      }
      break;
    }
    case GVK_PROVIDER_MESSAGE: {
      const gvk_provider_message_t* m = p ? p->gs_provider_message : nullptr;
      // The message goes on with its length, since its text is counted and need not be terminated.
      if (m && m->gs_message) g_message(n, m->gs_message, m->gs_length);
      break;
    }
    default:
      wyrssm_trace("Invalid approval notification received: 0x%x.", n->gs_protocol_type);
      wyrssm_log(0x02780001, "Invalid approval notification\n");
      break;
  }
  // Reached from all the cases above, also for an ignored text or an unknown type, so whoever
  // waits for the protocol to finish is not left hanging.
  wyrssm_submission_event_set();
}

// Counterpart of the approved callback for a protocol that was voted down; it too ends by setting
// the submission event.
void wyrssm_gs_rejected_cb(const gvk_rejected_notification_t* n) {
  const gvk_proposal_t* p = n->gs_proposal;
  switch (n->gs_protocol_type) {
    case GVK_FAILURE_LEAVE:
    case GVK_LEAVE:
      if (g_partitioning.load()) wyrssm_partition_save(p);
      wyrssm_log(0x007B0001, "Leave or Failure leave has been rejected \n");
      wyrssm_trace("Received a rejection notification for notification type:%x.", n->gs_protocol_type);
      if (g_partitioning.load()) wyrssm_partition_rejected(p);
      // Group services take failed providers out of the group even when a
      // member rejected their failure leave explicitly (only an implicit
      // rejection keeps them, and runs the protocol again): they are
      // recorded as an approved failure leave records them, else they
      // would stay up on every hive.
      if (n->gs_protocol_type == GVK_FAILURE_LEAVE && (n->gs_summary_code & GVK_EXPLICIT_REJECT)) {
        const std::vector<int> members = members_after(n);
        const int me = g_my_node.load();
        // The approved callback does not run for this protocol, so the first-provider flag has to
        // be refreshed here: if the failed node was at the front, the next member takes over.
        g_first_provider = (!members.empty() && members.front() == me) ? 1 : 0;
        const std::vector<int> changing = nodes_of(p ? p->gs_changing_providers : nullptr);
        wyrssm_trace("processing failure leave of %zu nodes (rejected, the nodes left all the same).",
                     changing.size());
        membership_down(changing, "NODEFAILED", true);
      }
      break;
    case GVK_JOIN:
      wyrssm_trace("Received a rejection notification for notification type:%x.", n->gs_protocol_type);
      // A joined node also hears of rejected joins of others and must not join again. A node still
      // waiting to get in resubmits, without a limit on the number of tries.
      if (!g_joined.load()) {
        const int rc = join_now();
        if (rc != 0) {
          wyrssm_trace("Resubmission of join failed 0x%x - exiting.", rc);
          // A failed resubmission stops the dispatch loop but leaves the process running.
          g_stop = 1;
          if (g_partitioning.load()) wyrssm_partition_terminate();
          wyrssm_log(0x02780001, "Join resubmit failed\n");
          g_end_thread = 1;
        }
      }
      break;
    case GVK_STATE_VALUE_CHANGE: {
      wyrssm_trace("Received a rejection notification for a state change.");
      wyrssm_trace("The summary code flags are 0x%x.", n->gs_summary_code);
      // A rejected value never became current, so the handler is given the proposed text.
      const std::string text = value_text(p ? p->gs_proposed_state_value : nullptr);
      std::string word, rest;
      wyrssm_split_word(text.c_str(), static_cast<int>(text.size()), &word, &rest);
      const wyrssm_state_protocol* h = wyrssm_find_state_protocol(word.c_str());
      if (h && h->rejected) h->rejected(n, rest.c_str());
      break;
    }
    case GVK_PROVIDER_MESSAGE:
      wyrssm_trace("Received a rejection notification for a provider message.");
      break;
    default:
      wyrssm_trace("ERROR. Received an unexpected REJECTED callback, type is %d and token is %d - ignored",
                   n->gs_protocol_type, n->gs_provider_token);
      wyrssm_log(0x02780001, "Unexpected REJECTED callback\n");
      break;
  }
  wyrssm_submission_event_set();
}

// Traces what the daemon reports and changes no state. The lost connection is acted on in the
// dispatch loop, through the return code; that case and unknown codes return before the provider
// list is traced.
void wyrssm_gs_announcement_cb(const gvk_announcement_notification_t* n) {
  const gvk_provider_list_t* list = n->gs_affected_providers;
  const uint32_t count = list ? list->gs_count : 0;
  switch (n->gs_summary_code) {
    case 16: wyrssm_trace("Time limit exceeded for %u providers\n", count); break;
    case 64: wyrssm_trace("Responsiveness checks failed for %u providers\n", count); break;
    case 128: wyrssm_trace("Responsiveness checks resumed for %u providers\n", count); break;
    case 512: wyrssm_trace("Connection to group services has died!\n"); return;
    default: wyrssm_trace("Unknown announcement %u\n", n->gs_summary_code); return;
  }
  for (uint32_t i = 0; i < count; ++i) wyrssm_trace("Provider %d\n", wyrssm_provider_node(list->gs_providers[i]));
}

// Takes the errors of requests that were accepted at first and failed later. The return code is
// judged before the protocol type, so a lost membership or a duplicate instance is handled alike
// for all requests.
void wyrssm_gs_delayed_error_cb(const gvk_delayed_error_notification_t* n) {
  wyrssm_trace("gs_delayed_return_code is 0x%x", n->gs_delayed_return_code);
  if (n->gs_delayed_return_code == GVK_NOT_JOINED) {
    wyrssm_trace("WARNING: no longer a provider for protocol %d", n->gs_protocol_type);
    return;
  }
  if (n->gs_delayed_return_code == GVK_INSTANCE_IN_USE) {
    wyrssm_trace("ERROR: duplicate instance number - exiting\n");
    wyrssm_log(0x02780001, "Duplicate gs instance number - exiting\n");
    wyrssm_fatal_exit(0);
  }
  if (n->gs_protocol_type == GVK_STATE_VALUE_CHANGE) {
    wyrssm_trace("An async collision has occurred");
    // The failing request is untyped; the cast is valid because the protocol type has just been
    // checked to be a state value change.
    const auto* r = static_cast<const gvk_state_change_request_t*>(n->gs_failing_request);
    const std::string text = value_text(r ? &r->gs_state_value : nullptr);
    std::string word, rest;
    wyrssm_split_word(text.c_str(), static_cast<int>(text.size()), &word, &rest);
    const wyrssm_state_protocol* h = wyrssm_find_state_protocol(word.c_str());
    // Relies on fatal not returning, since h is dereferenced next. An unknown word ends the
    // process here, while the approved callback ignores one.
    if (!h) fatal("A GS state message with an invalid format has been received - exiting.",
                  "Invalid gs state message format\n");
    if (h->collided) h->collided(n, rest.c_str());
    return;
  }
  if (n->gs_protocol_type == GVK_PROVIDER_MESSAGE) {
    g_message_collision(n);
    return;
  }
  wyrssm_trace("An unexpected callback proposal (%d) was received - exiting.", n->gs_protocol_type);
  wyrssm_log(0x02780001, "Unexpected callback proposal received\n");
  wyrssm_fatal_exit(0);
}

// Body of the dispatch thread; the group callbacks run inside the dispatch call, so a slow
// callback holds up those after it.
void wyrssm_gs_dispatch_loop() {
  for (;;) {
    // The one-second limit bounds how long an idle loop takes to notice the stop flags.
    const int rc = wyrssm_os_current().gvk_dispatch_timed(1000);
    if (rc == GVK_READ_FAILED || rc == 512) {
      // The daemon is gone (its announcement came first): only this
      // thread ends; daemon control sees to group services.
      wyrssm_trace("Group Services has died with rc[%d] -exiting.", rc);
      return;
    }
    // A timeout is the normal result of an idle second and falls through to the flag test. Other
    // errors end the process.
    if (rc != 0 && rc != GVK_TIMED_OUT) {
      wyrssm_trace("Returned from gvk_dispatch() with rc[%d] - exiting", rc);
      wyrssm_log(0x02780001, "Returned from gvk_dispatch() with rc[%d]\n", rc);
      wyrssm_fatal_exit(0);
    }
    if (g_stop.load() || g_end_thread.load()) {
      wyrssm_trace("dispatch thread is exiting.");
      return;
    }
  }
}

// Returns the state to its values before initialisation, but keeps the node number and the
// registered handlers. It must not be called on the dispatch thread, which cannot join itself.
void wyrssm_gs_reset() {
  if (g_dispatch.joinable()) {
    // The thread is joined before the flags are cleared; with g_stop back at 0 first, the loop
    // would go on and the join would not return.
    g_stop = 1;
    g_dispatch.join();
  }
  g_descriptor = -1;
  g_token = -1;
  g_stop = 0;
  g_end_thread = 0;
  g_joined = 0;
  g_first_provider = 0;
  g_proposer = 0;
  g_partitioning = 0;
}

// The value lasts until wyrsgssm_initialize replaces it with get_computer_id().
void wyrssm_gs_set_my_node(int node) { g_my_node = node; }

// Connects to group services, starts the dispatch thread and submits the join, in that order. The
// outcome is told through the return event; the function's own result is 0 in either case.
WYRSSM_EXPORT int wyrsgssm_initialize(SmActionContext* ctx) {
  wyrssm_os& os = wyrssm_os_current();
  gvk_responsiveness_t resp{};
  resp.gs_responsiveness_type = 1;
  resp.gs_responsiveness_interval = 300;
  resp.gs_responsiveness_response_time_limit = 300;
  int32_t descriptor = -1;
  int rc = os.gvk_init(&descriptor, 0, &resp, "/dev/null", responsiveness_cb, wyrssm_gs_delayed_error_cb,
                       nullptr);
  if (rc != 0) {
    wyrssm_trace("gvk_init() returned %d.", rc);
    wyrssm_log(0x02780001, "gvk_init() returned %d\n", rc);
    SM_ACTSetReturnEvent(ctx, "FAILURE");
    return 0;
  }
  g_descriptor = descriptor;
  wyrssm_propose_init();
  // Needed before the dispatch thread and the join: the join request carries the number, and the
  // callbacks compare it with the changing nodes.
  g_my_node = get_computer_id();
  wyrssm_trace("My computer id is %d", g_my_node.load());
  wyrssm_enable_auto_reboot();
  const int part = get_use_qdpa_partition();
  if (part != 0 && part != 1) wyrssm_trace("use_qdpa_partition == 0 || use_qdpa_partition == 1");
  // Partitioning is on for exactly 1. Another value, such as 2, is traced above and counts as off.
  g_partitioning = part == 1 ? 1 : 0;
  wyrssm_trace("QDPA partitioning support will %sbe used.", g_partitioning.load() ? "" : "not ");
  if (g_partitioning.load()) wyrssm_partition_start();
  // Cleared before the thread starts; a flag left from an earlier shutdown would end the new loop
  // after its first dispatch.
  g_stop = 0;
  g_end_thread = 0;
  try {
    // Started before the join is submitted, so that a thread is there to receive the join's
    // callbacks. The constructor throws when no thread can be created, which the catch turns into
    // a process exit.
    g_dispatch = std::thread(wyrssm_gs_dispatch_loop);
  } catch (...) {
    wyrssm_trace("Failed to create dispatch thread - exiting");
    wyrssm_log(0x02780001, "CreateThread() failed: GetLastError %d\n", 8);
    wyrssm_fatal_exit(0);
  }
  fill_join_request();
  // The initial states are written before the join, because an approved join marks members up from
  // the dispatch thread and a later write here could undo that. This node's own state follows the
  // general one, so it stands.
  wyrssm_set_initial_node_states(1);
  wyrssm_set_node_state(g_my_node.load(), 3);
  wyrssm_trace("After updating registry initially.");
  rc = join_now();
  if (rc != 0) {
    wyrssm_trace("gvk_join() returned %d.", rc);
    wyrssm_log(0x02780001, "gvk_join() returned %d\n", rc);
    SM_ACTSetReturnEvent(ctx, "FAILURE");
    return 0;
  }
  // Says that the join was submitted; the JOIN event from the approved callback says that it went
  // through.
  SM_ACTSetReturnEvent(ctx, "SUCCESS");
  return 0;
}

// Stops partitioning, then the dispatch thread, and reports QUIESCED last, so with a joined thread
// no callback is running any more when the event is returned.
WYRSSM_EXPORT int wyrsgssm_shutdown(SmActionContext* ctx) {
  if (g_partitioning.load()) {
    wyrssm_trace("Killing qdpa thread.");
    wyrssm_partition_terminate();
  }
  wyrssm_trace("Tell dispatch thread to terminate.");
  g_stop = 1;
  // The thread dispatches with a one-second limit: it sees the flag and
  // ends outside the client library's lock; wait for it.
  wyrssm_trace("Kill dispatch thread.");
  if (g_dispatch.joinable()) {
    // A thread that joins itself would deadlock, which std::thread reports by throwing. On the
    // dispatch thread it is detached instead, and the loop ends by g_stop after the current
    // dispatch.
    if (g_dispatch.get_id() == std::this_thread::get_id())
      g_dispatch.detach();
    else
      g_dispatch.join();
  }
  SM_ACTSetReturnEvent(ctx, "QUIESCED");
  return 0;
}

// Sets no return event and has no return statement: wyrssm_fatal_exit ends the process.
WYRSSM_EXPORT int wyrsgssm_fail(SmActionContext*) {
  wyrssm_trace("Should never enter here.");
  wyrssm_log(0x03780001, "wyrsgssm failed\n");
  wyrssm_fatal_exit(0);
}
