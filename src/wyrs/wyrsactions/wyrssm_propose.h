// wyrssm_propose.h: proposals and votes of the resource services group.
//
// A node proposes one protocol at a time (the protocol mutex) and only
// after the group's last protocol has ended (the submission event, which
// the approved and rejected callbacks set and the n-phase callback resets;
// created reset, so nothing leaves a node before its own join ends).
//
// Submission (both kinds):
//   take the mutex -> wait for the submission event -> reset it -> submit
//   -> 16 (collided synchronously): wait for the event again, resubmit
//   -> other non-zero: fatal exit (traced, logged)
//   -> 0: a provider message waits for the event once more (it returns
//         after its own protocol ended); a state value goes on at once
//   -> release the mutex.
// GET adds: at a synchronous collision, a foreign GET of the same group
// waiting for this node's vote (entry's get_pending) is voted reject first.
//
// State-value texts, phases, time limits:
//   "GET <group>" 2, "GIVE <group>" 1, "SYNC <group>" 2,
//   "LOCK <group> <request data>" 2, "UNLOCK <group> <request data>" 1,
//   "PAUSE <node> <request data>" 1, "RESUME <node> <request data>" 1;
//   all 300 s.  At most 256 bytes with the terminator; a provider message
//   ("EVENT target data") at most 2048.  Longer texts are refused (-1,
//   traced) before anything is submitted.
//
// Proposers are machine threads; the dispatch thread never proposes (it
// sets the event they wait for).  Votes come from machine threads and the
// dispatch thread; the client library serialises its calls.
#pragma once

#include <stdint.h>

#include "gvk.h"
#include "wyrs_smact.h"

enum { WYRSSM_MAX_GS_STATE_VALUE = 256, WYRSSM_PROTOCOL_TIME_LIMIT = 300 };

enum { WYRSSM_VOTE_APPROVE = 1, WYRSSM_VOTE_CONTINUE = 2, WYRSSM_VOTE_REJECT = 3 };

// Creates the protocol mutex and the submission event (reset); 0.  Called
// by wyrsgssm_initialize.
int wyrssm_propose_init();
// Sets or resets the submission event (the callbacks).
void wyrssm_submission_event_set();
void wyrssm_submission_event_reset();
bool wyrssm_submission_event_is_set();

extern "C" {
// Proposes a provider message; returns once its protocol has ended; 0
// (-1 for a text too long).
int wyrsgssm_message(const char* text);
// Proposes "GET " + the machine's name (2 phases); 0 once accepted.
int wyrsgssm_get(SmActionContext* ctx);
// Proposes "GIVE " + the machine's name and waits until the group is
// unowned, proposing again while the wait returns 16; SUCCESS; the last
// wait's result.
int wyrsgssm_giveup(SmActionContext* ctx);
// The vote actions of the group-ownership machines (no return event; 0).
int wyrsgssm_vote_approve(SmActionContext* ctx);
int wyrsgssm_vote_reject(SmActionContext* ctx);
int wyrsgssm_vote_continue(SmActionContext* ctx);
int wyrsgssm_vote_approve_if_originator(SmActionContext* ctx);
}

// Proposes a state value; 0 once the daemon accepted it (-1 too long).
int wyrsgssm_propose_state_value(const char* text, int length, int phases, int time_limit);
int wyrsgssm_propose_lock(const char* text);
int wyrsgssm_propose_unlock(const char* text);
int wyrsgssm_propose_pause(const char* text);
int wyrsgssm_propose_resume(const char* text);
int wyrsgssm_propose_sync(const char* group);
// gvk_vote(token, value, none, none, 0): 20 traced and ignored; another
// non-zero result is fatal.  0.
int wyrsgssm_vote(int value);
int wyrsgssm_vote_with(int value, const gvk_state_value_t* state, const gvk_provider_message_t* message,
                       int default_vote);
