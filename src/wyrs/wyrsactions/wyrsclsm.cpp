// wyrsclsm.cpp: the cluster machine's actions (wyrsclsm.h).
#include "wyrsclsm.h"

#include <stdlib.h>
#include <string.h>

#include <string>

#include "wyrs_nodelist.h"
#include "wyrsown_machine.h"
#include "wyrsreq_os.h"
#include "wyrssm_entry.h"
#include "wyrssm_names.h"
#include "wyrssm_os.h"
#include "wyrssm_propose.h"
#include "wyrssm_rc.h"
#include "wyrssm_trace.h"
#include "wyrsse_action.h"

// Turns requests of the cluster service into messages or proposals to the nodes, and sees that the
// requester gets its answer. A request arrives as event data, is split by parse, checked where its
// kind calls for it, and then either refused with reply or passed to hand_on, which adds the rc
// text that identifies the requester. The outcome comes back as such a text to wyrsclsm_handle_rc,
// which answers on the node that asked. Requests marked pending are recorded meanwhile, so that a
// node failure can end them. wyrsclsm_initialize prepares the rc records and has to run before
// requests are handed on.
#define WYRSSM_EXPORT extern "C" __attribute__((visibility("default")))

using qdwin::DWORD;

namespace {

// A request of the cluster service: its reply handle and its arguments
// (the text after the one character that follows the number; empty when
// the text is only the number).
struct request {
  int handle = 0;
  std::string args;
};

// "12 GRP NULL" gives handle 12 and "GRP NULL"; "12" alone gives empty arguments. Text without a
// leading number gives handle 0, to which reply sends nothing. Exactly one separator is dropped,
// so a second blank would stay in the arguments.
request parse(SmActionContext* ctx) {
  const char* data = SM_ACTGetEventData(ctx);
  if (!data) data = "";
  wyrssm_trace("evdata = %s", data);
  request r;
  char* end = nullptr;
  r.handle = static_cast<int>(strtol(data, &end, 10));
  if (!end) end = const_cast<char*>(data);
  r.args = *end ? std::string(end + 1) : std::string();
  return r;
}

// An answer given at once (nobody waits on handle 0).
void reply(SmActionContext* ctx, int handle, int rc, const char* text) {
  if (handle <= 0) {
    wyrssm_trace("No reply handle for rc %d (%s)\n", rc, text);
    return;
  }
  const int sent = wyrssm_os_current().send_deferred_reply(ctx, handle, rc, rc, text);
  if (sent != 0) wyrssm_trace("SendDeferredReply failed %d", sent);
}

// The first word and the rest of a text (split at the first blank).
void split(const std::string& text, std::string* first, std::string* rest) {
  const size_t blank = text.find(' ');
  *first = text.substr(0, blank);
  *rest = blank == std::string::npos ? std::string() : text.substr(blank + 1);
}

// A new record of the request, with its text; freed by the destructor.
struct record {
  // Declared before text because members are initialised in this order, and the text is made from
  // the record.
  wyrs_rc* rc = nullptr;
  char* text = nullptr;
  record(SmActionContext* ctx, int handle) : rc(wyrssm_rc_new(ctx, handle)), text(wyrssm_rc_to_text(rc)) {}
  ~record() {
    free(text);
    free(rc);
  }
  // Not copyable: two copies would free the same two blocks.
  record(const record&) = delete;
  record& operator=(const record&) = delete;
  bool ok() const { return rc && text; }
};

// Selects the sending routine in submit: MESSAGE goes out as a plain message, the other four as
// proposals.
enum how { MESSAGE, LOCK, UNLOCK, PAUSE, RESUME };

// Sends the text as a message or proposes it: 0, -1 too long.
int submit(how kind, const std::string& text) {
  switch (kind) {
    case MESSAGE: return wyrsgssm_message(text.c_str());
    case LOCK: return wyrsgssm_propose_lock(text.c_str());
    case UNLOCK: return wyrsgssm_propose_unlock(text.c_str());
    case PAUSE: return wyrsgssm_propose_pause(text.c_str());
    case RESUME: return wyrsgssm_propose_resume(text.c_str());
  }
  // Reached only for a value outside the five kinds; hand_on treats it like any other text that
  // was not sent.
  return -1;
}

// Hands the request to every node: body + " " + its rc text as a message or
// proposal; a pending request is recorded first.  A request that cannot
// go out (too long, no memory) is answered 87 here.
void hand_on(SmActionContext* ctx, int handle, const std::string& body, how kind, bool pending) {
  // Lives until the function returns, so the record and its text are released on each path.
  record r(ctx, handle);
  if (!r.ok()) {
    // With no complete record there is nothing wyrssm_rc_answer could use, so the answer, code 8,
    // goes straight to the handle.
    reply(ctx, handle, 8, "Error");
    return;
  }
  const std::string text = body + " " + r.text;
  // Recorded before sending, because the outcome may arrive as soon as the text is out and has to
  // find the request.
  if (pending) wyrssm_rc_add_pending(r.rc);
  const int rc = submit(kind, text);
  if (rc != 0) {
    wyrssm_trace("Request %.200s not sent (%d)\n", text.c_str(), rc);
    // Nothing went out, so no node will report an outcome; without this answer the requester would
    // keep waiting.
    wyrssm_rc_answer(ctx, r.rc, 87, 87, "Error");
  }
}

// Set after a refusal too: a refused request is the requester's matter, told through its reply,
// and no failure of this machine.
void success(SmActionContext* ctx) { SM_ACTSetReturnEvent(ctx, "SUCCESS"); }

// The state of a node: the read's result, the value through state.
DWORD node_state(int node, DWORD* state) {
  *state = 0;
  // A result of 0 means that the state could be read, not that the node is up. That is told by the
  // value: the callers take 0 as available, and the resume request looks for 2.
  return wyrssm_is_node_up(&node, state);
}

// Online and move: 1 to go on, 0 when answered.
int validate_group_request(SmActionContext* ctx, const std::string& args, int handle) {
  std::string group, rest;
  split(args, &group, &rest);
  wyrssm_trace("Validating the group %s.", group.c_str());
  const std::wstring uuid = wyrssm_widen(group.c_str());
  if (group.empty() || !wyrsreq_os().group_valid(uuid.c_str())) {
    wyrssm_trace("%S is not a valid group\n", uuid.c_str());
    reply(ctx, handle, 87, "Unknown Group Name ");
    return 0;
  }
  const char* event = SM_ACTGetEventName(ctx);
  // Online and move share this routine, so the name of the current event decides whether pending
  // resources matter; an online request goes on in spite of them.
  if (event && strstr(event, "MOVE") && wyrsreq_os().resources_pending(uuid.c_str()) == 1) {
    wyrssm_trace("Resource state incorrect -cannot move group.");
    reply(ctx, handle, 5023, "The group or resource is not in the correct state to perform the move.");
    return 0;
  }
  if (rest.find("NULL") == std::string::npos) {
    const int target = atoi(rest.c_str());
    wyrssm_trace("Target node is %d.", target);
    DWORD state = 0;
    // A node whose state cannot be read is refused with 87, one that was read but is not in state
    // 0 with 70.
    if (node_state(target, &state) != 0) {
      wyrssm_trace("%d is not an available node.\n", target);
      reply(ctx, handle, 87, "Unavailable Move Target ");
      return 0;
    }
    if (state != 0) {
      wyrssm_trace("%d is not an available node.\n", target);
      reply(ctx, handle, 70, "Target not available");
      return 0;
    }
  }
  return 1;
}

// A resource request's group (narrow), empty when it cannot be found
// (answered 5007 then).
std::string resource_group(SmActionContext* ctx, const std::string& resource, int handle) {
  const std::wstring uuid = wyrssm_widen(resource.c_str());
  wchar_t* group = resource.empty() ? nullptr : wyrsreq_os().group_of_resource(uuid.c_str());
  if (!group) {
    wyrssm_trace("w_group_uuid != NULL");
    wyrssm_trace("No group found for resource %s - returning error\n", resource.c_str());
    reply(ctx, handle, 5007, "Error");
    return std::string();
  }
  std::string g = wyrssm_narrow(group);
  free(group);
  return g;
}

// A resource request whose group's owner is checked first (online).
void resource_request(SmActionContext* ctx, const char* event, bool check_owner) {
  const request r = parse(ctx);
  wyrssm_trace("Socket File Descriptor is %d", r.handle);
  wyrssm_trace("Remaining parameters are %s", r.args.c_str());
  const std::string group = resource_group(ctx, r.args, r.handle);
  if (!group.empty()) {
    if (check_owner) {
      int* owner = wyrssm_get_group_owner(group.c_str());
      if (!owner) {
        wyrssm_trace("No owner for group %s, returning error\n", group.c_str());
        reply(ctx, r.handle, 1722, "Node not available");
        success(ctx);
        return;
      }
      DWORD state = 0;
      node_state(*owner, &state);
      // The owner is a node allocated by wyrssm_get_group_owner; it is given back once its state
      // has been read, before any of the branches.
      wyrssm_free_node(owner);
      if (state != 0) {
        wyrssm_trace("Node is not available to bring resource online.");
        reply(ctx, r.handle, 70, "Node not available");
        success(ctx);
        return;
      }
    }
    hand_on(ctx, r.handle, std::string(event) + " " + group + " " + r.args, MESSAGE, true);
  }
  success(ctx);
}

// A node request: proposed when the node's State reads and is wanted.
void node_request(SmActionContext* ctx, DWORD wanted, how kind, int refusal, const char* text) {
  const request r = parse(ctx);
  const int node = atoi(r.args.c_str());
  DWORD state = 0;
  if (node_state(node, &state) == 0 && state == wanted)
    hand_on(ctx, r.handle, r.args, kind, false);
  else
    reply(ctx, r.handle, refusal, text);
  success(ctx);
}

// Sends the text again (a collided message or proposal).
void again(SmActionContext* ctx, const char* what, how kind) {
  const char* data = SM_ACTGetEventData(ctx);
  const std::string text = data ? data : "";
  wyrssm_trace("%s::retransmission (%s)", what, text.c_str());
  submit(kind, text);
  success(ctx);
}

bool one_of(long code, std::initializer_list<long> codes) {
  for (long c : codes)
    if (c == code) return true;
  return false;
}

}  // namespace

// Gives the owner as a newly allocated node that the caller must return with wyrssm_free_node.
// Null covers an unknown group, an entry without state, an owner of -1 and a failed allocation, so
// callers cannot tell these apart.
WYRSSM_EXPORT int* wyrssm_get_group_owner(const char* name) {
  wyrssm_entry* e = wyrssm_get_entry(name);
  if (!e) return nullptr;
  int owner = -1;
  {
    // The owner is copied under the guard, as other threads may change it. The inner block ends
    // the hold before the entry is put back.
    wyrssm_table_guard hold;
    if (e->state) owner = e->state->owner;
  }
  wyrssm_put_entry(e);
  if (owner == -1) {
    wyrssm_trace("Returning NULL");
    return nullptr;
  }
  int* n = wyrssm_allocate_node();
  if (n) *n = owner;
  return n;
}

WYRSSM_EXPORT int wyrsclsm_initialize(SmActionContext* ctx) {
  wyrssm_rc_init();
  success(ctx);
  return 0;
}

WYRSSM_EXPORT int wyrsclsm_shutdown(SmActionContext* ctx) {
  wyrssm_trace("wyrsclsm exits to quiesced state");
  SM_ACTSetReturnEvent(ctx, "QUIESCED");
  return 0;
}

WYRSSM_EXPORT int wyrsclsm_fail(SmActionContext*) {
  wyrssm_log(0x03780001, "wyrsclsm failed\n");
  wyrssm_fatal_exit(-1);
}

// Parses the request only for its handle, so that the requester is told at once.
WYRSSM_EXPORT int wyrsclsm_unsupported(SmActionContext* ctx) {
  const request r = parse(ctx);
  reply(ctx, r.handle, 1, "Unsupported function");
  success(ctx);
  return 0;
}

// Only a node in state 0 can be paused; another state, or one that cannot be read, is answered
// 5050.
WYRSSM_EXPORT int wyrsclsm_bcast_node_pause(SmActionContext* ctx) {
  node_request(ctx, 0, PAUSE, 5050, "ERROR_CLUSTER_NODE_DOWN");
  return 0;
}

// The counterpart of pause: it wants state 2 and answers 5058 otherwise.
WYRSSM_EXPORT int wyrsclsm_bcast_node_resume(SmActionContext* ctx) {
  node_request(ctx, 2, RESUME, 5058, "ERROR_CLUSTER_NODE_NOT_PAUSED");
  return 0;
}

WYRSSM_EXPORT int wyrsclsm_bcast_group_start(SmActionContext* ctx) {
  const request r = parse(ctx);
  // The rc text added by hand_on follows the group, which is the "<group> <rc text>" form
  // wyrscfsm_start_group splits. Not recorded as pending here; that action answers through the rc
  // text.
  hand_on(ctx, r.handle, "GROUP_START cf_sm " + r.args, MESSAGE, false);
  success(ctx);
  return 0;
}

WYRSSM_EXPORT int wyrsclsm_bcast_group_delete(SmActionContext* ctx) {
  const request r = parse(ctx);
  hand_on(ctx, r.handle, "GROUP_DELETE cf_sm " + r.args, MESSAGE, false);
  success(ctx);
  return 0;
}

// Two checks follow each other: validate_group_request looks at the group and a named target, then
// the present owner is looked up. A group without an owner is refused with 1722 even when a target
// is named.
WYRSSM_EXPORT int wyrsclsm_bcast_group_online(SmActionContext* ctx) {
  const request r = parse(ctx);
  if (validate_group_request(ctx, r.args, r.handle)) {
    std::string group, target;
    split(r.args, &group, &target);
    int* owner = wyrssm_get_group_owner(group.c_str());
    if (!owner) {
      wyrssm_trace("No owner with NULL target, returning error\n");
      reply(ctx, r.handle, 1722, "Node not available");
    } else {
      DWORD state = 0;
      node_state(*owner, &state);
      wyrssm_free_node(owner);
      // The owner's state counts only when no target is named, since the group then depends on
      // that node; a named target was already checked.
      if (target.find("NULL") != std::string::npos && state != 0) {
        wyrssm_trace("Node is not available to bring group online.");
        reply(ctx, r.handle, 70, "Node not available");
      } else {
        hand_on(ctx, r.handle, "GROUP_ONLINE " + group + " " + target, MESSAGE, true);
      }
    }
  }
  success(ctx);
  return 0;
}

WYRSSM_EXPORT int wyrsclsm_bcast_group_offline(SmActionContext* ctx) {
  const request r = parse(ctx);
  wyrssm_trace("Socket File Descriptor is %d", r.handle);
  wyrssm_trace("Remaining parameter is %s", r.args.c_str());
  // Offline needs no node check, only a usable group entry; the code of the entry check goes to
  // the requester unchanged.
  const int rc = wyrssm_check_group_entry(r.args.c_str());
  if (rc != 0)
    reply(ctx, r.handle, rc, "Error");
  else
    hand_on(ctx, r.handle, "GROUP_OFFLINE " + r.args, MESSAGE, true);
  success(ctx);
  return 0;
}

WYRSSM_EXPORT int wyrsclsm_bcast_group_move(SmActionContext* ctx) {
  const request r = parse(ctx);
  wyrssm_trace("Sockfd %d", r.handle);
  wyrssm_trace("Parameters remaining are %s", r.args.c_str());
  // The validation has answered a refused move already, so there is no else branch.
  if (validate_group_request(ctx, r.args, r.handle)) hand_on(ctx, r.handle, "GROUP_MOVE " + r.args, MESSAGE, true);
  success(ctx);
  return 0;
}

// Passed on without checking the group or its owner, and not recorded as pending.
WYRSSM_EXPORT int wyrsclsm_bcast_group_failed(SmActionContext* ctx) {
  const request r = parse(ctx);
  wyrssm_trace("Socket File Descriptor is %d", r.handle);
  wyrssm_trace("Remaining parameters are %s", r.args.c_str());
  hand_on(ctx, r.handle, "GROUP_FAILED " + r.args, MESSAGE, false);
  success(ctx);
  return 0;
}

// The event data starts with the group itself, not with a reply handle, so parse is not used and
// nobody is answered.
WYRSSM_EXPORT int wyrsclsm_bcast_group_reset(SmActionContext* ctx) {
  const char* data = SM_ACTGetEventData(ctx);
  std::string group, rest;
  split(data ? data : "", &group, &rest);
  wyrssm_trace("evdata = %s", data ? data : "");
  wyrssm_entry* e = wyrssm_get_entry(group.c_str());
  if (e) {
    // The entry was needed only to prove that the group is known, so it is given back at once.
    wyrssm_put_entry(e);
    // Sent without hand_on; the final 0 stands where other messages carry their rc text.
    wyrsgssm_message(("GROUP_RESET " + group + " 0").c_str());
  } else {
    wyrssm_trace("Entry %s not valid\n", group.c_str());
  }
  success(ctx);
  return 0;
}

WYRSSM_EXPORT int wyrsclsm_bcast_group_lock(SmActionContext* ctx) {
  const request r = parse(ctx);
  hand_on(ctx, r.handle, r.args, LOCK, false);
  success(ctx);
  return 0;
}

// Ends a locked operation: the command code tells how to find the object to unlock in the data.
// For example "5 17235974 0 GRP" has handle 5, command 0x1070006, result 0 and object "GRP", which
// sends the group deletion instead of an unlock.
WYRSSM_EXPORT int wyrsclsm_bcast_group_unlock(SmActionContext* ctx) {
  const request r = parse(ctx);
  // "<command> <result> <object data>", each after one separating character.
  const char* p = r.args.c_str();
  char* end = nullptr;
  const long command = strtol(p, &end, 10);
  // Steps over the separator only if there is one, so a text that ends after the command yields
  // result 0 and empty object data rather than a read past its end.
  p = *end ? end + 1 : end;
  const long result = strtol(p, &end, 10);
  const std::string object_data = *end ? std::string(end + 1) : std::string();
  std::string object;
  // For these commands more parameters follow the object, so only the first word is unlocked; for
  // the next set the whole data is the object.
  if (one_of(command, {0x1070003, 0x1070004, 0x1070007, 0x1070008, 0x107000F, 0x1070010, 0x1030007})) {
    std::string rest;
    split(object_data, &object, &rest);
    if (object_data.find(' ') == std::string::npos) wyrssm_trace("Warning: expected more parameters\n");
  } else if (one_of(command, {0x1070001, 0x1070002, 0x107000A, 0x1030006})) {
    object = object_data;
  } else if (command == 0x1070006) {
    wyrssm_trace("WY_DELETECLUSTERGROUP: rc %d\n", static_cast<int>(result));
    wyrssm_trace("target_uuid %s\n", object_data.c_str());
    // A successful deletion goes to cf_sm and returns without an unlock. After a failed one the
    // group still exists, so it falls through to the unlock proposal.
    if (result == 0) {
      hand_on(ctx, r.handle, "GROUP_DELETE cf_sm " + object_data, MESSAGE, false);
      success(ctx);
      return 0;
    }
    object = object_data;
  } else {
    // Answered, so that the cluster service does not wait for ever; the
    // group's lock stays as it is.
    wyrssm_trace("Warning: unexpected command type 0x%x - ignoring\n", static_cast<unsigned>(command));
    wyrssm_trace("Lock of %s left as it is\n", object_data.c_str());
    reply(ctx, r.handle, 1, "Unsupported function");
    success(ctx);
    return 0;
  }
  hand_on(ctx, r.handle, object, UNLOCK, false);
  success(ctx);
  return 0;
}

WYRSSM_EXPORT int wyrsclsm_bcast_resource_online(SmActionContext* ctx) {
  // Online is the one resource request that needs the group's owner to be available; offline and
  // fail go out without that check.
  resource_request(ctx, "RESOURCE_ONLINE", true);
  return 0;
}

WYRSSM_EXPORT int wyrsclsm_bcast_resource_offline(SmActionContext* ctx) {
  resource_request(ctx, "RESOURCE_OFFLINE", false);
  return 0;
}

WYRSSM_EXPORT int wyrsclsm_bcast_resource_fail(SmActionContext* ctx) {
  resource_request(ctx, "RESOURCE_FAIL", false);
  return 0;
}

WYRSSM_EXPORT int wyrsclsm_handle_rc(SmActionContext* ctx) {
  const char* data = SM_ACTGetEventData(ctx);
  wyrs_rc* r = wyrssm_rc_from_text(data ? data : "");
  if (r) {
    // Taken off the pending requests before the ownership test, so a later node failure does not
    // end a request whose outcome is known.
    wyrssm_rc_take_pending(r);
    // The outcome can reach nodes that did not ask; only the one whose request it was has a handle
    // to answer.
    if (wyrssm_rc_is_mine(ctx, r)) {
      wyrssm_trace("Send deferred reply");
      wyrssm_rc_answer(ctx, r, r->rc, r->last_error, "No error");
    } else {
      wyrssm_trace("Not my rc\n");
    }
    free(r);
  }
  success(ctx);
  return 0;
}

// The collided message or proposal of this node, sent again as it was.
#define WYRSCLSM_AGAIN(name, trace, kind)                     \
  WYRSSM_EXPORT int wyrsclsm_handle_##name(SmActionContext* ctx) { \
    again(ctx, trace, kind);                                 \
    return 0;                                                \
  }
// Each use defines one exported action. The kind has to match the way the text was first sent, or
// a lock, for example, would be repeated as a plain message.
WYRSCLSM_AGAIN(collide, "wyrsclsm_handle_collide::evdata", MESSAGE)
WYRSCLSM_AGAIN(collide_lock, "wyrsclsm_handle_collide_lock", LOCK)
WYRSCLSM_AGAIN(collide_unlock, "wyrsclsm_handle_collide_unlock", UNLOCK)
WYRSCLSM_AGAIN(collide_pause, "wyrsclsm_handle_collide_pause", PAUSE)
WYRSCLSM_AGAIN(collide_resume, "wyrsclsm_handle_collide_resume", RESUME)
#undef WYRSCLSM_AGAIN

WYRSSM_EXPORT int wyrsclsm_handle_nodefailed(SmActionContext* ctx) {
  // Concerns the requests hand_on recorded as pending: online, offline and move of groups and the
  // resource requests. Those sent with pending false are not among them.
  wyrssm_rc_fail_pending();
  success(ctx);
  return 0;
}
