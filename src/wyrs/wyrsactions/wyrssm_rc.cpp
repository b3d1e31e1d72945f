// wyrssm_rc.cpp: return-code records, their text and the pending list.
#include "wyrssm_rc.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>

#include <deque>
#include <mutex>
#include <unordered_set>

#include "wyrssm_names.h"
#include "wyrssm_os.h"
#include "wyrssm_propose.h"
#include "wyrssm_trace.h"
#include "wyrsse_action.h"

namespace {

// Allocated by wyrssm_rc_add_pending and freed by whichever function unlinks it. It holds no node:
// the removers compare instances only after checking that the record is this node's, and
// wyrssm_rc_fail_pending fills in this node's number.
struct pending {
  pending* next;
  int instance;
  int reply_handle;
};

// Guards the pending list and both answered containers. The mutex is not recursive and answer()
// takes it, so no caller may hold it across answer().
std::mutex g_rc_lock;  // wyrssm_g_rc_lock
pending* g_pending = nullptr;
int g_instance = 0;

// The instances of this node's records already answered (under
// g_rc_lock), oldest first, so that no request is answered twice (a late
// RC after the node-failure path, an RC after a direct answer).
std::deque<int> g_answered_order;
// Holds the same instances as the deque: the set answers the lookup, the deque tells which
// instance to drop next. Change them together.
std::unordered_set<int> g_answered;

// Records the instance as answered; false when it already was.
bool mark_answered_locked(int instance) {
  if (!g_answered.insert(instance).second) return false;
  g_answered_order.push_back(instance);
  // With 4096 instances kept, the next new one pushes out the oldest, which from then on counts as
  // unanswered again.
  while (g_answered_order.size() > WYRSSM_RC_ANSWERED_KEPT) {
    g_answered.erase(g_answered_order.front());
    g_answered_order.pop_front();
  }
  return true;
}

}  // namespace

int wyrssm_rc_init() { return 0; }

wyrs_rc* wyrssm_rc_new(SmActionContext*, int reply_handle) {
  wyrs_rc* r = static_cast<wyrs_rc*>(calloc(1, sizeof(wyrs_rc)));
  if (!r) {
    wyrssm_trace("wyrs_rc != NULL");
    return nullptr;
  }
  r->node = wyrssm_g().my_node;
  r->instance = g_instance++;
  r->reply_handle = reply_handle;
  return r;
}

char* wyrssm_rc_to_text(const wyrs_rc* r) {
  if (!r) return nullptr;
  char* text = static_cast<char*>(calloc(1, WYRSSM_RC_TEXT_SIZE));
  if (!text) return nullptr;
  // The field order must match the pointer table in wyrssm_rc_from_text. A fresh record of node 2,
  // instance 7, handle 40 becomes "2 7 40 0 0".
  snprintf(text, WYRSSM_RC_TEXT_SIZE, "%d %d %d %d %d", r->node, r->instance, r->reply_handle, r->rc,
           r->last_error);
  return text;
}

wyrs_rc* wyrssm_rc_from_text(const char* text) {
  if (!text) return nullptr;
  wyrs_rc* r = static_cast<wyrs_rc*>(calloc(1, sizeof(wyrs_rc)));
  if (!r) return nullptr;
  int32_t* fields[5] = {&r->node, &r->instance, &r->reply_handle, &r->rc, &r->last_error};
  int found = 0;
  const char* p = text;
  while (*p && found < 5) {
    while (*p == ' ' || *p == '\t') ++p;
    if (!*p) break;
    const char* end = p;
    while (*end && *end != ' ' && *end != '\t') ++end;
    // A decimal word: an optional sign and digits only.
    const char* d = p + ((*p == '-' || *p == '+') ? 1 : 0);
    bool decimal = d < end;
    for (const char* c = d; c < end; ++c) decimal = decimal && isdigit(static_cast<unsigned char>(*c));
    // The field index moves on only for a decimal word, so "2 delayed_failback 7 40 0 0" still
    // gives node 2, instance 7, handle 40. A lone sign has no digits and is skipped too.
    if (decimal) *fields[found++] = static_cast<int32_t>(strtol(p, nullptr, 10));
    p = end;
  }
  return r;
}

int wyrssm_rc_is_mine(SmActionContext*, const wyrs_rc* r) {
  const int me = wyrssm_g().my_node;
  wyrssm_trace("My node is %d, rc node is %d\n", me, r ? r->node : -1);
  const int mine = (r && r->node == me && r->reply_handle != 0) ? 1 : 0;
  wyrssm_trace("Returning %d\n", mine);
  return mine;
}

int wyrssm_rc_broadcast(SmActionContext*, const char* rc_text, int rc, int last_error) {
  wyrs_rc* r = wyrssm_rc_from_text(rc_text);
  if (!r) return 0;
  r->rc = rc;
  r->last_error = last_error;
  char* text = wyrssm_rc_to_text(r);
  free(r);
  if (!text) return 0;
  // The prefix takes 12 characters and the text at most 511, so with the terminator 524 of the 544
  // bytes are used.
  char message[WYRSSM_RC_TEXT_SIZE + 32];
  snprintf(message, sizeof(message), "RC wyrsclsm %s", text);
  free(text);
  // Returns only after the message's protocol has ended, so this must not run on the dispatch
  // thread, which sets the event being waited for. The result is dropped: the caller gets 0 even
  // when the proposal was refused.
  wyrsgssm_message(message);
  return 0;
}

namespace {
// Answers the record's handle: 0 sent; 1 this node answered the instance
// before, or nobody waits (handle 0), and nothing is sent; -1 the reply
// failed (the instance still counts as answered).
int answer(SmActionContext* ctx, const wyrs_rc* r, int rc, int last_error, const char* text) {
  if (r->reply_handle <= 0) {
    wyrssm_trace("No reply handle for RC instance %d\n", r->instance);
    return 1;
  }
  // Instances are numbered per node, so another node's instance 7 must not mark this node's
  // instance 7 as answered. Such foreign records skip the duplicate check.
  if (r->node == wyrssm_g().my_node) {
    std::lock_guard<std::mutex> hold(g_rc_lock);
    // Marking comes before sending and under the lock: when two threads answer the same instance,
    // one marks it and sends, the other returns 1. The lock is released before the reply goes out.
    if (!mark_answered_locked(r->instance)) {
      wyrssm_trace("RC instance %d not found\n", r->instance);
      return 1;
    }
  }
  wyrssm_trace("Sending reply to %d with rc %d, lasterr %d\n", r->reply_handle, rc, last_error);
  const int sent = wyrssm_os_current().send_deferred_reply(ctx, r->reply_handle, rc, last_error, text);
  if (sent != 0) wyrssm_trace("SendDeferredReply failed %d", sent);
  return sent == 0 ? 0 : -1;
}
}  // namespace

int wyrssm_rc_answer(SmActionContext* ctx, const wyrs_rc* record, int rc, int last_error, const char* text) {
  if (!record) return 1;
  wyrssm_rc_take_pending(record);
  return answer(ctx, record, rc, last_error, text);
}

int wyrssm_rc_answered(int instance) {
  std::lock_guard<std::mutex> hold(g_rc_lock);
  return g_answered.count(instance) ? 1 : 0;
}

int wyrssm_rc_take_pending(const wyrs_rc* r) {
  if (!r || r->node != wyrssm_g().my_node) return 0;
  std::lock_guard<std::mutex> hold(g_rc_lock);
  // Walks the links rather than the elements, so unlinking the head needs no case of its own.
  for (pending** pp = &g_pending; *pp; pp = &(*pp)->next) {
    if ((*pp)->instance == r->instance) {
      pending* gone = *pp;
      *pp = gone->next;
      free(gone);
      return 1;
    }
  }
  return 0;
}

int wyrssm_rc_reply_if_mine(SmActionContext* ctx, const char* rc_text, int rc, int last_error) {
  wyrs_rc* r = wyrssm_rc_from_text(rc_text);
  if (!r) return 0;
  int result = 0;
  if (r->node == wyrssm_g().my_node && r->reply_handle != 0) {
    wyrssm_rc_take_pending(r);
    result = answer(ctx, r, rc, last_error, "No error");
    // "Nothing sent" is no failure for the caller, so 1 becomes 0 and only -1 gets through.
    if (result > 0) result = 0;
  }
  free(r);
  return result;
}

int wyrssm_rc_reply(const char* rc_text, int rc, int last_error) {
  wyrs_rc* r = wyrssm_rc_from_text(rc_text);
  if (!r) return 0;
  // There is no node test here. For another node's record this call does nothing, and answer()
  // then sends without the duplicate check.
  wyrssm_rc_take_pending(r);
  int result = answer(wyrssm_g().config_ctx, r, rc, last_error, "No error");
  if (result > 0) result = 0;
  free(r);
  return result;
}

int wyrssm_rc_add_pending(const wyrs_rc* r) {
  pending* p = static_cast<pending*>(malloc(sizeof(pending)));
  if (!p) {
    wyrssm_trace("Unable to malloc\n");
    return -1;
  }
  // The record must not be null. Duplicates are not looked for: an instance added twice has two
  // elements, and one removal takes the newer.
  p->instance = r->instance;
  p->reply_handle = r->reply_handle;
  std::lock_guard<std::mutex> hold(g_rc_lock);
  p->next = g_pending;
  g_pending = p;
  return 0;
}

int wyrssm_rc_remove_pending(const wyrs_rc* r) {
  if (r->node != wyrssm_g().my_node) {
    wyrssm_trace("Not my node's return code\n");
    return 0;
  }
  std::lock_guard<std::mutex> hold(g_rc_lock);
  for (pending** pp = &g_pending; *pp; pp = &(*pp)->next) {
    if ((*pp)->instance == r->instance) {
      pending* gone = *pp;
      *pp = gone->next;
      free(gone);
      return 0;
    }
  }
  wyrssm_trace("RC instance %d not found\n", r->instance);
  return -1;
}

int wyrssm_rc_fail_pending() {
  pending* list;
  {
    // Detaches the whole list under the lock and answers outside it, because answer() locks the
    // same mutex and would deadlock. A request added meanwhile lands on the new list and is not
    // failed by this call.
    std::lock_guard<std::mutex> hold(g_rc_lock);
    list = g_pending;
    g_pending = nullptr;
  }
  while (list) {
    pending* next = list->next;
    wyrs_rc r{wyrssm_g().my_node, list->instance, list->reply_handle, 5023, 5023};
    // An instance already answered another way is filtered out by answer(), so its connection gets
    // no second reply.
    answer(wyrssm_g().config_ctx, &r, 5023, 5023, "Invalid state - node failed");
    free(list);
    list = next;
  }
  return 0;
}

void wyrssm_rc_forget_answered() {
  std::lock_guard<std::mutex> hold(g_rc_lock);
  g_answered.clear();
  g_answered_order.clear();
}

int wyrssm_rc_pending_count() {
  std::lock_guard<std::mutex> hold(g_rc_lock);
  int n = 0;
  for (pending* p = g_pending; p; p = p->next) ++n;
  return n;
}
