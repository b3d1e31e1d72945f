// wyrssm_rc.h: the return-code record of a cluster request.
//
// A request of the cluster service reaches this node's cluster machine as
// a deferred event; its record travels with the broadcast through every
// node and back, so the node where it arrived answers its waiting
// connection.  Text form: the five fields in decimal, single blanks, in a
// 512-byte buffer ("%d %d %d %d %d"); sent back alone as "RC wyrsclsm <text>".
//
// Pending list: the requests of this node that were broadcast and wait for
// their "RC" message (newest first), guarded by wyrssm_g_rc_lock.  Records
// are made on the cluster machine's thread only (the instance counter has
// no lock); the pending list is also touched by the dispatch thread
// (wyrssm_rc_fail_pending on a node failure).
//
// Each request is answered at most once: the node keeps the instances of
// its own records that it answered (by RC, a direct answer or the failure
// path; the last 4096), and every answer of an instance already answered,
// or of a record without reply handle, sends nothing ("RC instance %d not
// found").  Every answer also removes the instance's pending element.
#pragma once

#include <stdint.h>

#include "wyrs_smact.h"

struct wyrs_rc {
  int32_t node;          // where the request arrived
  int32_t instance;      // per-process sequence of that node, from 0
  int32_t reply_handle;  // the deferred reply handle there; 0: nobody waits
  int32_t rc;            // Windows error code, 0 success
  int32_t last_error;    // second code
};

enum { WYRSSM_RC_TEXT_SIZE = 512, WYRSSM_RC_ANSWERED_KEPT = 4096 };

// Creates the pending list's lock; 0.  Called by the cluster machine's
// initialisation (idempotent).
int wyrssm_rc_init();
// A new record (free with free()): this node, the next instance, the
// handle, rc 0, last error 0.  Null when memory runs out.
wyrs_rc* wyrssm_rc_new(SmActionContext* ctx, int reply_handle);
// A new 512-byte text of the record (free with free()); null without memory.
char* wyrssm_rc_to_text(const wyrs_rc* record);
// A new record parsed from the first five decimal words of the text (other
// words, e.g. "delayed_failback", skipped; missing ones 0); null text or no
// memory: null.
wyrs_rc* wyrssm_rc_from_text(const char* text);
// 1 when the record is this node's and has a non-zero reply handle.
int wyrssm_rc_is_mine(SmActionContext* ctx, const wyrs_rc* record);
// Parses text, sets rc and last error and sends "RC wyrsclsm <text>" to all
// nodes as a provider message (wyrsgssm_message); 0.
int wyrssm_rc_broadcast(SmActionContext* ctx, const char* rc_text, int rc, int last_error);
// When the record names this node: answers its handle with rc, last error
// and "No error" through ctx; the answer's result, else 0.
int wyrssm_rc_reply_if_mine(SmActionContext* ctx, const char* rc_text, int rc, int last_error);
// Answers the record's handle unconditionally through the configuration
// machine's context.
int wyrssm_rc_reply(const char* rc_text, int rc, int last_error);
// Records (instance, handle) as pending; 0, -1 without memory.
int wyrssm_rc_add_pending(const wyrs_rc* record);
// This node's record: removes its element (0) or traces (-1); another
// node's: traces, 0.
int wyrssm_rc_remove_pending(const wyrs_rc* record);
// Answers every pending request with 5023/5023 "Invalid state - node
// failed" and empties the list; 0.
int wyrssm_rc_fail_pending();
// Answers the record once (its pending element removed first): 0 sent, 1
// nothing sent (answered before, or handle 0), -1 the reply failed.
int wyrssm_rc_answer(SmActionContext* ctx, const wyrs_rc* record, int rc, int last_error, const char* text);
// 1 when this node has answered its record's instance.
int wyrssm_rc_answered(int instance);
// Removes this node's pending element of the record without a trace: 1
// removed, 0 none (or another node's record).
int wyrssm_rc_take_pending(const wyrs_rc* record);
// Forgets the instances answered (tests: their records reuse instances).
void wyrssm_rc_forget_answered();
// Number of pending elements (tests).
int wyrssm_rc_pending_count();
