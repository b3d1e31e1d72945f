// wyrssm_requests.cpp: the LOCK, UNLOCK, PAUSE and RESUME protocols and
// the provider messages on every node (wyrssm_requests.h).
#include "wyrssm_requests.h"

#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <string>
#include <thread>

#include "clusapi.h"
#include "wyrsch.h"
#include "wyrsown_machine.h"
#include "wyrsreq_os.h"
#include "wyrssm_binding.h"
#include "wyrssm_entry.h"
#include "wyrssm_gs.h"
#include "wyrssm_names.h"
#include "wyrssm_os.h"
#include "wyrssm_propose.h"
#include "wyrssm_rc.h"
#include "wyrssm_records.h"
#include "wyrssm_trace.h"

using qdwin::DWORD;
using qdwin::HKEY;

namespace {

// ---- the seam's product calls ---------------------------------------------

DWORD real_open(const wchar_t* path, HKEY* key) {
  // The path is resolved below wyrssm_g().wy_key, so callers such as write_paused pass it without
  // a root.
  return static_cast<DWORD>(ClusterRegOpenKey(wyrssm_g().wy_key, path, 0xF003F, key));
}
DWORD real_set(HKEY key, const wchar_t* name, DWORD type, const qdwin::BYTE* data, DWORD size) {
  return static_cast<DWORD>(ClusterRegSetValue(key, name, type, data, size));
}
DWORD real_delete(HKEY key, const wchar_t* name) { return static_cast<DWORD>(ClusterRegDeleteValue(key, name)); }
void real_close(HKEY key) { ClusterRegCloseKey(key); }
DWORD real_resume() {
  // The imported entry point is a pointer that can be null. In that case 127 is returned like any
  // other error, and node_approved traces it as a warning instead of calling through a null
  // pointer.
  if (!wy_MSResumeClusterNode) return 127;
  return wy_MSResumeClusterNode(wyrssm_g().ms_node);
}
int real_group_valid(const wchar_t* g) { return wyrssm_is_group_valid(g); }
int real_pending(const wchar_t* g) { return wyrssm_are_any_resources_io_pending(g); }
wchar_t* real_group_of(const wchar_t* r) { return wyrssm_get_group_from_resource(r); }

// Filled by position, so the order here must follow the members of wyrsreq_os_calls.
// real_group_valid and real_pending have the same signature, so swapping them would still compile.
const wyrsreq_os_calls kReal = {real_group_valid, real_pending, real_group_of, real_open,
                                real_set,         real_delete,  real_close,    real_resume};
// The table the code below calls through. kReal stays untouched so that wyrsreq_reset_os can
// restore the product calls after an entry was replaced.
wyrsreq_os_calls g_os = kReal;

// ---- helpers --------------------------------------------------------------

int proposer_of(const gvk_proposal_t* p) { return p ? wyrssm_provider_node(p->gs_proposed_by) : 0; }
// The outcome callbacks run on every node, and this test picks the one that answers the requester.
// A null proposal compares as node 0.
bool mine(const gvk_proposal_t* p) { return proposer_of(p) == wyrssm_my_node(); }

// "<object> <request data>" split at the first blank.
void split(const char* rest, std::string* object, std::string* data) {
  // rest must be a terminated string, as its length is taken with strlen. "grp1 a b" gives object
  // "grp1" and data "a b".
  wyrssm_split_word(rest, static_cast<int>(strlen(rest)), object, data);
}

// Queues an event to this node's cluster machine; a failed queueing of an
// event the machine must see ends the process (traced, logged).
void to_cluster_or_exit(const char* event, const char* data, const char* failure) {
  // Zero means queued. The collided handlers come through here: the cluster machine proposes a
  // collided request again, so a lost event would leave that request without any outcome.
  if (wyrssm_send_event(event, "wyrsclsm", data) == 0) return;
  wyrssm_trace("%s", failure);
  wyrssm_log(0x02780001, "%s", failure);
  wyrssm_fatal_exit(0);
}

// The proposer's "RC": the record answered by its own cluster machine.
void rc_to_cluster(const std::string& data) {
  if (wyrssm_send_event("RC", "wyrsclsm", data.c_str()) != 0) {
    // Without it the request would wait for ever: answer from here.
    wyrssm_trace("Unable to send RC event\n");
    // Both zeros report success, which fits because the only callers are lock_approved and
    // unlock_approved.
    wyrssm_rc_reply(data.c_str(), 0, 0);
  }
}

// The node of a PAUSE or RESUME text (ordinary decimal conversion).
int node_of(const std::string& object) { return atoi(object.c_str()); }

// Writes Paused = 1 (pause) or deletes it (resume) below the product key,
// cluster-wide: 0 or the error.
DWORD write_paused(int node, bool pause) {
  const std::wstring path = L"Property\\Nodes\\" + std::to_wstring(node) + (pause ? L"" : L"\\");
  wyrssm_trace("Opening key %S\n", path.c_str());
  HKEY key = nullptr;
  DWORD rc = g_os.product_open_key(path.c_str(), &key);
  if (rc != 0) {
    wyrssm_trace("ClusterRegOpenKey %S failed with %d\n", path.c_str(), static_cast<int>(rc));
    // Nothing was opened, so there is no key to close on this path.
    return rc;
  }
  if (pause) {
    wyrssm_trace("Creating value %S in %S\n", L"Paused", path.c_str());
    const DWORD one = 1;
    rc = g_os.product_set_value(key, L"Paused", qdwin::REG_DWORD, reinterpret_cast<const qdwin::BYTE*>(&one),
                                sizeof one);
    if (rc != 0) wyrssm_trace("ClusterRegSetValue %S failed with %d\n", L"Paused", static_cast<int>(rc));
  } else {
    wyrssm_trace("Deleting value %S in %S\n", L"Paused", path.c_str());
    rc = g_os.product_delete_value(key, L"Paused");
    if (rc != 0) wyrssm_trace("ClusterRegDeleteValue %S failed with %d\n", L"Paused", static_cast<int>(rc));
  }
  // Reached after every successful open, whether or not the set or delete worked. rc still holds
  // that call's result, which node_approved sends to the requester.
  g_os.product_close_key(key);
  return rc;
}

// The rejected LOCK, UNLOCK, PAUSE or RESUME: its requester is answered 5
// (access denied), as it would otherwise wait for ever.
void answer_refused(const gvk_proposal_t* p, const std::string& data) {
  if (mine(p)) wyrssm_rc_reply(data.c_str(), 5, 5);
}

// One phase: nothing to decide.  A two-phase one from a peer is approved.
void approve_n_phase(const gvk_n_phase_notification_t*, const char*) { wyrsgssm_vote(WYRSSM_VOTE_APPROVE); }

// ---- LOCK -----------------------------------------------------------------

void lock_n_phase(const gvk_n_phase_notification_t* n, const char* rest) {
  std::string group, data;
  split(rest, &group, &data);
  const int proposer = proposer_of(n->gs_proposal);
  wyrssm_trace("N_PHASE callback for %s, evdata %s\n", group.c_str(), data.c_str());
  wyrssm_trace("Initiated by node %d.", proposer);
  // The lock is taken in the name of the proposer, not of this node, so the nodes guard the group
  // for the same holder before the protocol is approved.
  const int rc = wyrssm_lock_for_node(group.c_str(), proposer);
  // -1: no entry or not in sync here, nothing to guard on this node.
  if (rc == 0 || rc == -1) {
    wyrsgssm_vote(WYRSSM_VOTE_APPROVE);
  } else {
    wyrssm_trace("Lock of %s for node %d not taken (%d) - voting REJECT\n", group.c_str(), proposer, rc);
    // Any other result ends here, for example 258 when the wait timed out or 4 when the machine
    // unloads. Where the entry was taken, lock_rejected releases it again.
    wyrsgssm_vote(WYRSSM_VOTE_REJECT);
  }
}

// The entry was already locked while voting in lock_n_phase, so approval changes nothing locally.
// Only the proposer has work left, passing the request on to its cluster machine.
void lock_approved(const gvk_approved_notification_t* n, const char* rest) {
  std::string group, data;
  split(rest, &group, &data);
  wyrssm_trace("APPROVED callback for %s\n", group.c_str());
  wyrssm_trace("newevdata = %s\n", data.c_str());
  if (mine(n->gs_proposal)) rc_to_cluster(data);
}

// Runs on each node, including one whose own vote was the reject. The entry is released before the
// refusal is answered, so a requester that tries again at once does not meet this node's lock from
// the refused attempt.
void lock_rejected(const gvk_rejected_notification_t* n, const char* rest) {
  std::string group, data;
  split(rest, &group, &data);
  wyrssm_unlock_by_name(group.c_str());
  answer_refused(n->gs_proposal, data);
  wyrssm_trace("REJECTED callback for %s\n", group.c_str());
}

// rest is passed on unsplit, because the cluster machine needs both the group name and the request
// data to propose again.
void lock_collided(const gvk_delayed_error_notification_t*, const char* rest) {
  wyrssm_trace("Sending a COLLIDE_LOCK event for %s\n", rest);
  to_cluster_or_exit("COLLIDE_LOCK", rest, "Unable to send COLLIDE_LOCK event\n");
}

// ---- UNLOCK ---------------------------------------------------------------

void unlock_approved(const gvk_approved_notification_t* n, const char* rest) {
  std::string group, data;
  split(rest, &group, &data);
  wyrssm_trace("APPROVED callback for %s\n", group.c_str());
  // Unlocking comes before the RC event, so this node's entry is already free when the request
  // moves on.
  wyrssm_unlock_by_name(group.c_str());
  if (mine(n->gs_proposal)) rc_to_cluster(data);
}

// approve_n_phase only votes and touches no entry, so there is nothing to undo here.
void unlock_rejected(const gvk_rejected_notification_t* n, const char* rest) {
  std::string group, data;
  split(rest, &group, &data);
  wyrssm_trace("REJECTED UNLOCK callback for %s - the lock stays\n", group.c_str());
  answer_refused(n->gs_proposal, data);
}

void unlock_collided(const gvk_delayed_error_notification_t*, const char* rest) {
  wyrssm_trace("Sending a COLLIDE_UNLOCK event to %s\n", rest);
  to_cluster_or_exit("COLLIDE_UNLOCK", rest, "Unable to send COLLIDE_UNLOCK event\n");
}

// ---- PAUSE and RESUME -----------------------------------------------------

// An approved PAUSE (pause) or RESUME of the node the text names.
void node_approved(const gvk_approved_notification_t* n, const char* rest, bool pause) {
  // The object is kept as text beside its number, because NODE_RESUME at the end passes on the
  // original text.
  std::string object, data;
  split(rest, &object, &data);
  int node = node_of(object);
  wyrssm_trace("APPROVED %s callback for %s from node %d\n", pause ? "PAUSE" : "RESUME", object.c_str(),
               proposer_of(n->gs_proposal));
  DWORD state = 0;
  // PAUSE needs state 0 and RESUME needs state 2. Pausing a node that is already in state 2
  // therefore ends here with 5050, and resuming one in state 0 with 5058. The test comes before
  // any record is written, so a request that does not fit leaves the state as it was.
  if (wyrssm_is_node_up(&node, &state) != 0 || state != (pause ? 0u : 2u)) {
    if (mine(n->gs_proposal)) {
      wyrssm_trace(pause ? "Returning ERROR_CLUSTER_NODE_DOWN" : "Returning ERROR_CLUSTER_NODE_NOT_PAUSED");
      wyrssm_rc_reply(data.c_str(), pause ? 5050 : 5058, pause ? 5050 : 5058);
    }
    // The other nodes leave silently, as the proposer has given the only answer.
    return;
  }
  // Each node hands the new state to its own state manager, because every node keeps its own copy
  // of the record.
  if (pause)
    wyrssm_hand_node_state(node, 2, "State Change Successful.", "State Change FAILED.");
  else
    wyrssm_hand_node_state(node, 0, "State Change Successfully.", "State Change Monitoring FAILED.");
  // The Paused value is written cluster-wide, so one writer is enough. The proposer does it
  // because it also owes the answer, and the result of the write is that answer.
  if (mine(n->gs_proposal)) {
    const int rc = static_cast<int>(write_paused(node, pause));
    wyrssm_rc_reply(data.c_str(), rc, rc);
  }
  if (pause) {
    // The proposer has already replied, so the requester does not wait for this pause. It does
    // hold up the thread that runs the callback.
    std::this_thread::sleep_for(std::chrono::milliseconds(wyrssm_scaled_ms(1000)));
    return;
  }
  // resume_local_node acts on this node's own handle, so only the node named in the request may
  // call it. A failure is traced and does not stop the event below.
  if (node == wyrssm_my_node()) {
    wyrssm_trace("Resuming this node (%d) in MSCS\n", node);
    const DWORD rc = g_os.resume_local_node();
    if (rc != 0) wyrssm_trace("wy_MSResumeClusterNode warning (%d)\n", static_cast<int>(rc));
  }
  // Sent last, after state 0 was handed over and the local resume was tried, so group machines
  // that react to it find those steps behind them.
  wyrssm_event_to_group_machines("NODE_RESUME", object.c_str());
}

void pause_approved(const gvk_approved_notification_t* n, const char* rest) { node_approved(n, rest, true); }
void resume_approved(const gvk_approved_notification_t* n, const char* rest) { node_approved(n, rest, false); }

// Serves both kPause and kResume. Neither protocol has changed anything before approval, so
// answering the requester is all that is left.
void pause_rejected(const gvk_rejected_notification_t* n, const char* rest) {
  std::string object, data;
  split(rest, &object, &data);
  wyrssm_trace("REJECTED PAUSE or RESUME callback for node %s\n", object.c_str());
  answer_refused(n->gs_proposal, data);
}

void pause_collided(const gvk_delayed_error_notification_t*, const char* rest) {
  wyrssm_trace("Sending a COLLIDE_PAUSE event for %s\n", rest);
  to_cluster_or_exit("COLLIDE_PAUSE", rest, "Unable to send COLLIDE_PAUSE event\n");
}

void resume_collided(const gvk_delayed_error_notification_t*, const char* rest) {
  wyrssm_trace("Sending a COLLIDE_RESUME event for %s\n", rest);
  to_cluster_or_exit("COLLIDE_RESUME", rest, "Unable to send COLLIDE_RESUME event\n");
}

// The members are the protocol word, then the handlers for n-phase, approved, rejected and
// collided. LOCK is the one protocol here whose n-phase does real work and can vote to reject.
const wyrssm_state_protocol kLock = {"LOCK", lock_n_phase, lock_approved, lock_rejected, lock_collided};
const wyrssm_state_protocol kUnlock = {"UNLOCK", approve_n_phase, unlock_approved, unlock_rejected,
                                       unlock_collided};
const wyrssm_state_protocol kPause = {"PAUSE", approve_n_phase, pause_approved, pause_rejected, pause_collided};
const wyrssm_state_protocol kResume = {"RESUME", approve_n_phase, resume_approved, pause_rejected,
                                       resume_collided};

// ---- provider messages ----------------------------------------------------

bool is_one_of(const char* event, std::initializer_list<const char*> events) {
  for (const char* e : events)
    if (strcmp(event, e) == 0) return true;
  return false;
}

// These events are accepted for any group machine, whatever its name. target_not_found answers six
// of them; GROUP_FAILED and GROUP_RESET only get its warning line.
bool group_event(const char* event) {
  return is_one_of(event, {"GROUP_ONLINE", "GROUP_OFFLINE", "GROUP_MOVE", "GROUP_FAILED", "GROUP_RESET",
                           "RESOURCE_ONLINE", "RESOURCE_OFFLINE", "RESOURCE_FAIL"});
}

// The data after its first word ("" without a blank).
std::string after_first_word(const std::string& data) {
  // "2 abc def" gives "abc def", while "abc" gives an empty string.
  const size_t blank = data.find(' ');
  return blank == std::string::npos ? std::string() : data.substr(blank + 1);
}

// A message whose target has no entry here: the proposer answers it.
void target_not_found(const gvk_proposal_t* p, const std::string& event, const std::string& target,
                      const std::string& data) {
  wyrssm_trace("Target %s not found!\n", target.c_str());
  // Several nodes may lack the entry, and without this test each of them would answer the same
  // request.
  if (!mine(p)) {
    wyrssm_trace("Not my request\n");
    return;
  }
  wyrssm_trace("Generating rc");
  const char* e = event.c_str();
  // For these events one word stands before the request data and has to be cut off, because
  // wyrssm_rc_reply expects the request data alone. With data "2 abc def" the reply is made for
  // "abc def". GROUP_OFFLINE carries no such word, so its data is used whole.
  if (is_one_of(e, {"GROUP_MOVE", "GROUP_ONLINE"}))
    wyrssm_rc_reply(after_first_word(data).c_str(), 5013, 5013);
  else if (strcmp(e, "GROUP_OFFLINE") == 0)
    wyrssm_rc_reply(data.c_str(), 5013, 5013);
  else if (is_one_of(e, {"RESOURCE_OFFLINE", "RESOURCE_ONLINE", "RESOURCE_FAIL"}))
    wyrssm_rc_reply(after_first_word(data).c_str(), 5007, 5007);
  else
    wyrssm_trace("Warning - unexpected event %s for group %s!\n", e, target.c_str());
}

// The constructor of this file-scope object runs at load, so no other code has to call in to
// connect the message handlers.
const struct registrar {
  registrar() { wyrssm_register_message_handlers(wyrssm_message_approved, wyrssm_message_collided); }
} g_registrar;

}  // namespace

WYRSSM_STATE_PROTOCOL(kLock);
WYRSSM_STATE_PROTOCOL(kUnlock);
WYRSSM_STATE_PROTOCOL(kPause);
WYRSSM_STATE_PROTOCOL(kResume);

// This is a reference to the live table, so an entry replaced through it takes effect with the
// next call.
wyrsreq_os_calls& wyrsreq_os() { return g_os; }
void wyrsreq_reset_os() { g_os = kReal; }

// Success returns the kind itself and refusal -1, so the caller tests for a negative result. "RC"
// to "wyrsclsm" of the cluster kind is accepted; "RC" to "cf_sm" gives -1 even though that machine
// exists.
int wyrssm_message_route(const char* event, const char* target, int kind) {
  if (!event || !target) return -1;
  if (is_one_of(event, {"GROUP_START", "GROUP_DELETE"}))
    return strcmp(target, "cf_sm") == 0 && kind == WYRSSM_KIND_CONFIG ? kind : -1;
  if (group_event(event)) return kind == WYRSSM_KIND_GROUP ? kind : -1;
  if (strcmp(event, "RC") == 0) return strcmp(target, "wyrsclsm") == 0 && kind == WYRSSM_KIND_CLUSTER ? kind : -1;
  if (strcmp(event, "TIMESERVRESET") == 0)
    return strcmp(target, "wyrstssm") == 0 && kind == WYRSSM_KIND_TIME ? kind : -1;
  return -1;
}

void wyrssm_message_approved(const gvk_approved_notification_t* n, const char* text, int length) {
  std::string event, rest, target, data;
  wyrssm_split_word(text, length, &event, &rest);
  // The text is limited by length as well as by a terminator, since a message need not end in a
  // zero. A null text is traced as empty.
  wyrssm_trace("Provider Message: %.300s\n", text ? std::string(text, strnlen(text, length > 0 ? length : 0)).c_str()
                                                  : "");
  // The second split takes the target off the rest. "GROUP_MOVE grp1 2 abc" becomes event
  // "GROUP_MOVE", target "grp1" and data "2 abc".
  wyrssm_split_word(rest.c_str(), static_cast<int>(rest.size()), &target, &data);
  wyrssm_trace("Sending %s to %s with %s\n", event.c_str(), target.c_str(), data.c_str());
  const gvk_proposal_t* p = n ? n->gs_proposal : nullptr;
  int kind = -1;
  bool synced = false;
  bool found = false;
  if (wyrssm_valid_machine_name(target.c_str())) {
    // The guard covers only this block. Kind and sync state are copied out under it, and the entry
    // pointer is not used afterwards, so the answering and queueing below run without the table
    // held.
    wyrssm_table_guard hold;
    if (wyrssm_entry* e = wyrssm_find_entry(target.c_str())) {
      found = true;
      kind = e->type;
      synced = e->state != nullptr;
    }
  }
  // A name that fails the validity check is handled the same way as one without an entry.
  if (!found) {
    target_not_found(p, event, target, data);
    return;
  }
  if (wyrssm_message_route(event.c_str(), target.c_str(), kind) < 0) {
    wyrssm_trace("Warning - unexpected event %s for group %s!\n", event.c_str(), target.c_str());
    return;
  }
  // A group machine without state is not in sync on this node, so the event is dropped here. The
  // other kinds are delivered without this condition.
  if (kind == WYRSSM_KIND_GROUP && !synced) {
    wyrssm_trace("Not bothering with event %s\n", event.c_str());
    return;
  }
  // Empty data is handed over as a null pointer, not as an empty string.
  if (wyrssm_send_event(event.c_str(), target.c_str(), data.empty() ? nullptr : data.c_str()) != 0) {
    wyrssm_trace("Unable to send event %s for target %s!\n", event.c_str(), target.c_str());
    // The message is already approved for the whole group. Carrying on without queueing it would
    // leave this node's machine behind the others, so the failure is not tolerated.
    wyrs_panic(1, "Queuing error");
  }
}

void wyrssm_message_collided(const gvk_delayed_error_notification_t* n) {
  const auto* r = n ? static_cast<const gvk_message_request_t*>(n->gs_failing_request) : nullptr;
  const char* m = r && r->gs_message.gs_message ? r->gs_message.gs_message : "";
  // Copying gives a terminated string even when the message has no terminator. A missing request,
  // a null message or a length of zero or less yields an empty text, which is still queued.
  const std::string text(m, strnlen(m, r && r->gs_message.gs_length > 0 ? r->gs_message.gs_length : 0));
  wyrssm_trace("Sending a COLLIDE event to %s: %s.", "wyrsclsm", text.c_str());
  if (wyrssm_send_event("COLLIDE", "wyrsclsm", text.c_str()) != 0) {
    wyrssm_trace("Send_Event: %s FAILED", "COLLIDE");
    wyrs_panic(1, "Queuing error");
  }
}
