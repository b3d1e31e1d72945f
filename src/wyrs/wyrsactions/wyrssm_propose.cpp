// wyrssm_propose.cpp: proposals and votes of the resource services group.
#include "wyrssm_propose.h"

#include <string.h>

#include <condition_variable>
#include <mutex>
#include <string>

#include "wyrssm_entry.h"
#include "wyrssm_event.h"
#include "wyrssm_gs.h"
#include "wyrssm_os.h"
#include "wyrssm_trace.h"
#include "wyrsse_action.h"

// Submits this node's proposals to the group and casts its votes. Proposals pass through propose,
// which checks the length and takes the protocol mutex, and submit, which waits for the running
// protocol to end and retries after a collision. The submission event links the two sides: it is
// reset just before each attempt and set from outside through wyrssm_submission_event_set. Votes
// do not take the mutex, so a node can answer a peer's protocol while its own proposal is waiting.
#define WYRSSM_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

std::mutex g_protocol_mutex;  // this node's one proposal at a time
// The submission event: set when the group's last protocol ended.
wyrssm_event g_submission;

void wait_submission_event() { g_submission.wait(); }

// GET is kept apart from other state changes because its wait must also turn away foreign GETs.
enum class kind { message, state, get };

// A foreign GET of this group waits for this node's vote while this
// node's machine is busy proposing: reject it so it cannot hold the group
// up (its machine would vote only after our proposal went).
void reject_waiting_get(const char* group) {
  wyrssm_entry* e = wyrssm_get_entry(group);
  if (!e) return;
  bool reject = false;
  {
    // The flag is tested and cleared under one guard, so a waiting GET is rejected once from here.
    // The vote is cast after the lock is released.
    wyrssm_table_guard hold;
    if (e->get_pending == 1) {
      e->get_pending = 0;
      reject = true;
    }
  }
  if (reject) wyrsgssm_vote(WYRSSM_VOTE_REJECT);
  wyrssm_put_entry(e);
}

// Waits for the running protocol to end.  A GET waits in steps of 1000 ms
// and, whenever a foreign GET of its group came to wait for this node's
// vote meanwhile, rejects it: that GET's protocol is the one running, and
// the machine that would vote is this thread.
void wait_before_submitting(kind k, const char* group) {
  // Other proposals have no foreign GET to reject, so they wait without a time limit.
  if (k != kind::get || !group) {
    wait_submission_event();
    return;
  }
  while (!g_submission.wait_for(wyrssm_scaled_ms(1000))) reject_waiting_get(group);
}

// Steps 2 to 6 of a submission, the protocol mutex held.  0, or the fatal
// exit for a refused submission.
int submit(kind k, const std::string& text, int phases, int time_limit, const char* group) {
  // The request structures take a pointer to writable characters, so they get a private copy; text
  // stays unchanged for the traces.
  std::string copy = text;
  wyrssm_os& os = wyrssm_os_current();
  if (k == kind::message)
    wyrssm_trace("proposing PBM: %s", text.c_str());
  else
    wyrssm_trace("proposing state change: %s.", text.c_str());
  wait_before_submitting(k, group);
  wyrssm_trace("after wait");
  for (;;) {
    // The reset comes before the call. Were it done afterwards, it could wipe out the signal of a
    // protocol that ended in the meantime, and the next wait would hang.
    wyrssm_submission_event_reset();
    int32_t rc;
    if (k == kind::message) {
      gvk_message_request_t r{};
      r.gs_num_phases = 1;
      r.gs_time_limit = WYRSSM_PROTOCOL_TIME_LIMIT;
      // The terminating null is sent as part of the value: "GET abc" has 7 characters and goes out
      // with length 8.
      r.gs_message.gs_length = static_cast<int32_t>(copy.size() + 1);
      r.gs_message.gs_message = copy.data();
      rc = os.gvk_send_message(wyrssm_gs_provider_token(), &r);
    } else {
      gvk_state_change_request_t r{};
      r.gs_num_phases = static_cast<gvk_num_phases_t>(phases);
      r.gs_time_limit = static_cast<gvk_time_limit_t>(time_limit);
      r.gs_state_value.gs_length = static_cast<int32_t>(copy.size() + 1);
      r.gs_state_value.gs_state = copy.data();
      rc = os.gvk_change_state_value(wyrssm_gs_provider_token(), &r);
    }
    // A collision means another protocol is running. The loop waits until that one has ended, then
    // resets the event and submits the same text again.
    if (rc == GVK_COLLIDE) {
      if (k == kind::message) {
        wyrssm_trace("gvk_send_message() collided synchronously - resubmit.");
      } else {
        wyrssm_trace("gvk_change_state_value() collided synchronously - resubmit.");
      }
      // The colliding protocol may be a foreign GET waiting for this node's vote. Rejecting it now
      // saves the first 1000 ms step of the wait.
      if (k == kind::get && group) reject_waiting_get(group);
      wait_before_submitting(k, group);
      continue;
    }
    if (rc != 0) {
      if (k == kind::message) {
        wyrssm_trace("rc from gvk_send_message (0x%x) - event data = %s", rc, text.c_str());
        wyrssm_log(0x02780001, "gvk_send_message() returned %d\n", rc);
      } else if (k == kind::get) {
        wyrssm_trace("rc from gvk_change_state_value (0x%x) - exiting ", rc);
        wyrssm_log(0x02780001, "gvk_state_change_value() returned %d\n", rc);
      } else {
        wyrssm_trace("rc from gvk_change_state_value (0x%x) - exiting ", rc);
        wyrssm_log(0x02780001, "gvk_change_state_value() returned %d\n", rc);
      }
      // Refusals other than a collision are not retried; the process ends, so the loop is left
      // just with an accepted proposal.
      wyrssm_fatal_exit(0);
    }
    break;
  }
  // A provider message returns once its own protocol has ended.
  if (k == kind::message) wait_submission_event();
  return 0;
}

// The limit includes the terminating null: with a limit of 256, 255 characters fit and 256 do not.
// Text that is too long returns -1 before the mutex is taken, so nothing reaches the group.
int propose(kind k, const std::string& text, int phases, int time_limit, const char* group) {
  const size_t limit = k == kind::message ? GVK_MAX_PROVIDER_MSG_LENGTH : WYRSSM_MAX_GS_STATE_VALUE;
  if (text.size() + 1 > limit) {
    if (k == kind::message)
      wyrssm_trace("GVK_MAX_PROVIDER_MSG_LENGTH >= strlen(message_data) + 1");
    else
      wyrssm_trace("MAX_GS_STATE_VALUE >= strlen(state_value) + 1: %s", text.c_str());
    return -1;
  }
  // Held through the waiting and any retries, and for a message until its protocol has ended. A
  // state change releases it once accepted, and the next proposer then waits on the submission
  // event.
  std::lock_guard<std::mutex> hold(g_protocol_mutex);
  return submit(k, text, phases, time_limit, group);
}

}  // namespace

int wyrssm_propose_init() {
  // The event starts unset, so a first proposal blocks until wyrssm_submission_event_set has been
  // called.
  g_submission.reset();
  return 0;
}

void wyrssm_submission_event_set() { g_submission.signal(); }
void wyrssm_submission_event_reset() { g_submission.reset(); }
bool wyrssm_submission_event_is_set() { return g_submission.is_set(); }

WYRSSM_EXPORT int wyrsgssm_message(const char* text) {
  if (!text) {
    wyrssm_trace("NULL != message_data");
    return -1;
  }
  return propose(kind::message, text, 1, WYRSSM_PROTOCOL_TIME_LIMIT, nullptr);
}

int wyrsgssm_propose_state_value(const char* text, int length, int phases, int time_limit) {
  if (!text) return -1;
  // length is an upper bound: strnlen stops at the first null, so a caller may count the
  // terminator. For "LOCK abc", propose_word passes 9 and 8 characters are used.
  return propose(kind::state, std::string(text, strnlen(text, static_cast<size_t>(length))), phases,
                 time_limit, nullptr);
}

namespace {
int propose_word(const char* word, const char* text, int phases) {
  const std::string t = std::string(word) + (text ? text : "");
  return wyrsgssm_propose_state_value(t.c_str(), static_cast<int>(t.size() + 1), phases,
                                      WYRSSM_PROTOCOL_TIME_LIMIT);
}
}  // namespace

// LOCK takes two phases, which gives the nodes a vote; UNLOCK, PAUSE and RESUME take one and are
// not voted on.
int wyrsgssm_propose_lock(const char* text) { return propose_word("LOCK ", text, 2); }
int wyrsgssm_propose_unlock(const char* text) { return propose_word("UNLOCK ", text, 1); }
int wyrsgssm_propose_pause(const char* text) { return propose_word("PAUSE ", text, 1); }
int wyrsgssm_propose_resume(const char* text) { return propose_word("RESUME ", text, 1); }
int wyrsgssm_propose_sync(const char* group) {
  wyrssm_trace("Sync group %s\n", group ? group : "");
  // The voting phase is what carries the data: in-sync nodes attach their record to the vote in
  // sync_n_phase.
  return propose_word("SYNC ", group, 2);
}

WYRSSM_EXPORT int wyrsgssm_get(SmActionContext* ctx) {
  const char* name = SM_ACTGetSMName(ctx);
  if (!name) return -1;
  // Calls propose directly so that the kind is get and the group name is known; both are needed to
  // reject a foreign GET during the wait.
  return propose(kind::get, std::string("GET ") + name, 2, WYRSSM_PROTOCOL_TIME_LIMIT, name);
}

WYRSSM_EXPORT int wyrsgssm_giveup(SmActionContext* ctx) {
  const char* name = SM_ACTGetSMName(ctx);
  if (!name) return -1;
  const std::string text = std::string("GIVE ") + name;
  int rc;
  // Each round proposes the GIVE and then waits for the owner to be cleared. A result of 16 means
  // that the GIVE collided, so it is proposed again; other results end the loop.
  do {
    wyrsgssm_propose_state_value(text.c_str(), static_cast<int>(text.size() + 1), 1,
                                 WYRSSM_PROTOCOL_TIME_LIMIT);
    wyrssm_trace("Waiting for group to become unowned\n");
    rc = wyrssm_wait_until_unowned(name);
  } while (rc == 16);
  SM_ACTSetReturnEvent(ctx, "SUCCESS");
  return rc;
}

int wyrsgssm_vote_with(int value, const gvk_state_value_t* state, const gvk_provider_message_t* message,
                       int default_vote) {
  const int rc = wyrssm_os_current().gvk_vote(wyrssm_gs_provider_token(), value, state, message,
                                              default_vote);
  // A vote that is no longer due is harmless to the caller, for example when the voting time ran
  // out first, so it is traced and 0 returned. Other errors end the process, and callers therefore
  // need not check the result.
  if (rc == GVK_NO_VOTE_DUE) {
    wyrssm_trace("Weird - gvk_vote() not expected, may have timed out\n");
  } else if (rc != 0) {
    wyrssm_trace("gvk_vote() returned %d on vote_value of %d - exiting!!", rc, value);
    wyrssm_log((state || message) ? 0x02780002 : 0x02780001, "gvk_vote() returned %d\n", rc);
    wyrssm_fatal_exit(0);
  }
  return 0;
}

int wyrsgssm_vote(int value) { return wyrsgssm_vote_with(value, nullptr, nullptr, 0); }

WYRSSM_EXPORT int wyrsgssm_vote_approve(SmActionContext*) { return wyrsgssm_vote(WYRSSM_VOTE_APPROVE); }
WYRSSM_EXPORT int wyrsgssm_vote_reject(SmActionContext*) { return wyrsgssm_vote(WYRSSM_VOTE_REJECT); }
WYRSSM_EXPORT int wyrsgssm_vote_continue(SmActionContext*) { return wyrsgssm_vote(WYRSSM_VOTE_CONTINUE); }
WYRSSM_EXPORT int wyrsgssm_vote_approve_if_originator(SmActionContext*) {
  // Approves when this node made the last proposal and rejects a peer's, using the proposer
  // remembered by the group-services side and not the action context.
  return wyrsgssm_vote(wyrssm_gs_last_proposer() == wyrssm_my_node() ? WYRSSM_VOTE_APPROVE
                                                                     : WYRSSM_VOTE_REJECT);
}
