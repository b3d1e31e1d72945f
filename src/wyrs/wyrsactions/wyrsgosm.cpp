// wyrsgosm.cpp: the group-ownership machine's actions (wyrsgosm.h).
//
// Local lock of the actions (the entry's, wyrssm_entry.h):
//   takes (left held)   examine_ownership, notify_owned, notify_offline,
//                       notify_resource_online/_offline/_fail (the
//                       resource-group machine releases it)
//   takes and releases  should_own_owned, notify_move, target,
//                       notify_group_failed, notify_group_reset
//   releases            should_own_unowned, should_own_owned_other (not
//                       after OWNER_DIED), send_rc_lnn*, invalid_state*,
//                       notify_online when it answered the request itself
#include "wyrsgosm.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "qdcc.h"
#include "qdgl_callback.h"
#include "wyrs_failover.h"
#include "wyrs_nodelist.h"
#include "wyrs_state_manager.h"
#include "wyrsch.h"
#include "wyrsgout.h"
#include "wyrsown_machine.h"
#include "wyrssm_binding.h"
#include "wyrssm_gs.h"
#include "wyrssm_names.h"
#include "wyrssm_os.h"
#include "wyrssm_propose.h"
#include "wyrssm_rc.h"
#include "wyrssm_records.h"
#include "wyrssm_trace.h"
#include "wyrsse_action.h"

// C linkage keeps the action names unmangled, and default visibility exports them even when the
// library is built with hidden symbols, so they can be looked up by plain name.
#define WYRSSM_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Says how the group is changing hands, or last did. Move, Failover and Online are set by the
// owner giving the group up and last until wyrsgosm_notify_owned replaces them: Failover becomes
// Rules, Move and Online become Explicit. While Explicit stands, the autohome checks leave the
// group where it is.
enum route { kRouteRules = 1, kRouteExplicit = 2, kRouteMove = 3, kRouteFailover = 4, kRouteOnline = 5 };

// State of one group's machine, registered by wyrsgosm_initialize and found again by each action
// through context_of. It also owns the watch object that the state manager calls, so monitoring
// has to stop before the context is removed.
struct go_context : wyrsown_machine_context {
  std::string machine;     // the group UUID text
  std::string rg_machine;  // "rg_" + machine
  // Set by wyrsgosm_notify_owned and cleared at the end of wyrsgosm_release_ownership; shutdown
  // releases the group only while it is set.
  int owned = 0;
  // 1 from the issue of a GET until it is approved or denied; a collision leaves it at 1 because
  // the GET is issued again.
  int awaiting_get = 0;
  // Set once the timed failback command is posted, so that later passes through
  // wyrsgosm_should_own_owned_other do not post another.
  int delayed_failback = 0;
  // Filled on the target node before ownership arrives and read by wyrsgosm_notify_owned, which
  // needs it to answer the requester. Text beyond 511 characters is cut off.
  char pending[512] = {};  // request data of the last move or online target
  // The resource watch: the state manager's callback for the owned group.
  struct watch {
    void changed(const wygb_state_changed& r);
  } w;
};

// Null when no context is registered or it is of another type, hence the checks on c in the
// actions.
go_context* context_of(SmActionContext* ctx) {
  return dynamic_cast<go_context*>(wyrsown_context_of(ctx));
}

void set_return(SmActionContext* ctx, const char* event) { SM_ACTSetReturnEvent(ctx, event); }



// Takes the local lock: false (return event SHUTDOWN set) when the machine
// unloads.
bool lock(SmActionContext* ctx, go_context* c) {
  // Without an entry there is nothing to lock, and the action goes on as if it held the lock;
  // unlock skips the same case. On false the caller must return at once and leave the SHUTDOWN
  // event as it is.
  if (!c || !c->entry) return true;
  if (wyrssm_lock_local(c->entry) == 4) {
    set_return(ctx, "SHUTDOWN");
    return false;
  }
  return true;
}
void unlock(go_context* c) {
  if (c && c->entry) wyrssm_unlock_local(c->entry);
}

void store_pending(go_context* c, const std::string& rest) {
  snprintf(c->pending, sizeof c->pending, "%s", rest.c_str());
}

// Accepts cluster node states 0 (up) and 2 (paused). False can mean a down node or a failed query,
// and *read tells them apart: a caller must not take a node for dead unless *read is true.
bool node_up_or_paused(wyrsown_group_data& g, const int* node, bool* read) {
  DWORD state = 0;
  DWORD rc = wyrssm_node_state(g, node, &state);
  *read = rc == 0;
  return rc == 0 && (state == 0 || state == 2);
}

std::string node_text(int n) { return std::to_string(n); }

}  // namespace

// ---- the resource watch -----------------------------------------------------

namespace {

// Copies unit by unit up to the terminating zero, because wchar_t may be wider than the 16-bit
// units of the message. A null pointer gives an empty string.
std::wstring from16(const wygb_state_changed::wide& w) {
  std::wstring out;
  for (const unsigned short* p = w; p && *p; ++p) out += static_cast<wchar_t>(*p);
  return out;
}

// A failed send is only traced; the caller learns nothing of it and the event is not repeated.
void send_to_cluster_machine(const char* event, const std::string& data) {
  wyrssm_trace("Sending event %s to %s with parms %s.", event, "wyrsclsm", data.c_str());
  int rc = wyrssm_send_event(event, "wyrsclsm", data.c_str());
  if (rc != 0) wyrssm_trace("send_event %s failed (0x%x).", event, rc);
}

}  // namespace

// Turns state changes of the monitored group into persistent state or LOCAL_GROUP_FAILED events
// for the cluster machine. It takes no lock and changes no ownership itself: a failure comes back
// later as a request, handled by wyrsgosm_notify_group_failed. Exceptions end here and do not
// reach the state manager that makes the call.
void go_context::watch::changed(const wygb_state_changed& r) {
  try {
    std::wstring uuid = from16(r.getObjectUUID());
    int state = r.getState();
    if (r.getObjectType() == wygb_state_changed::Resource) {
      wyrssm_trace("The state of the resource %S is %d.", uuid.c_str(), state);
      switch (state) {
        // Resource states count differently from the group states below: 2 is online for a
        // resource but failed for a group.
        case 2:
          if (wyrssm_set_resource_persistent_state(uuid.c_str(), 1) != 0)
            wyrssm_trace("Failed to update persistent state for %S (0x%x).", uuid.c_str(), -1);
          break;
        case 4: {
          wyrssm_trace("Resource %S failed.", uuid.c_str());
          // Only a resource whose restart property is 2 takes its group along; with another value
          // the failure is traced and the group is not reported.
          if (wyrssm_get_resource_restart_properties(uuid.c_str()) != 2) break;
          wchar_t* group = wyrssm_get_group_from_resource(uuid.c_str());
          if (group) {
            // The leading 0 fills the reply handle field, as no requester waits for this event.
            // For group G the data is "0 G".
            send_to_cluster_machine("LOCAL_GROUP_FAILED", "0 " + wyrssm_narrow(group));
            free(group);
          }
          break;
        }
        // Expected states that need no action: initializing, offline and the pending ones. An
        // offline resource therefore keeps its recorded persistent state.
        case 1: case 3: case 128: case 129: case 130: break;
        default: wyrssm_trace("State %d is unexpected for %S.", state, uuid.c_str());
      }
    } else if (r.getObjectType() == wygb_state_changed::Group) {
      // Group state 2 is failed and 0 is online; other group states are ignored.
      if (state == 2) {
        send_to_cluster_machine("LOCAL_GROUP_FAILED", "0 " + wyrssm_narrow(uuid.c_str()));
      } else if (state == 0) {
        if (wyrssm_set_group_persistent_state(uuid.c_str(), 1) == -1)
          wyrssm_trace("Failed to mark persistent state for %S.", uuid.c_str());
      }
    }
  } catch (...) {
    wyrssm_trace("In catch ERROR\n");
  }
}

namespace {

// Widens each char on its own, which is right for plain ASCII such as the UUID text passed here,
// but would not decode UTF-8.
wygb_state_changed::wide to16(const std::string& s) {
  std::basic_string<unsigned short> w(s.begin(), s.end());
  return wygb_state_changed::wide(w.c_str());
}

}  // namespace

// ---- life cycle -------------------------------------------------------------

WYRSSM_EXPORT int wyrsgosm_initialize(SmActionContext* ctx) {
  // The context is registered before the steps that can fail, so a later action finds it even
  // after FAILURE. A failed step does not end the function: the entry is still looked up, and one
  // failure is enough to turn the result into FAILURE.
  auto* c = new go_context;
  c->machine = SM_ACTGetSMName(ctx) ? SM_ACTGetSMName(ctx) : "";
  c->rg_machine = "rg_" + c->machine;
  SM_ACTSetActionState(ctx, wyrsown_context_add(c));
  c->group_name = wyrssm_get_group_name(ctx);
  const char* result = "SUCCESS";
  // The resource-group machine comes first because the ownership actions send it events by name;
  // the cluster group is opened only once it is loaded.
  if (wyrssm_load_machine(c->rg_machine.c_str(), WYRSSM_KIND_RG, "wyrsrgsm.smd") != 0) {
    wyrssm_trace("Unable to load rg state machine %s\n", c->rg_machine.c_str());
    wyrssm_log(0x03780001, "loading %s failed\n", c->rg_machine.c_str());
    result = "FAILURE";
  } else {
    c->group = wyrssm_open_new_group(c->group_name);
    if (!c->group) {
      DWORD err = qdwin::get_last_error();
      wyrssm_trace("wy_MSOpenClusterGroup(%S) failed (0x%x)", c->group_name ? c->group_name : L"", err);
      wyrssm_log(0x03780001, "OpenClusterGroup(%s) failed:GetLastError %d\n", c->machine.c_str(), err);
      result = "FAILURE";
    }
  }
  c->owned = 0;
  c->awaiting_get = 0;
  // The entry carries the local lock of the actions, and is held until wyrsgosm_shutdown puts it
  // back.
  c->entry = wyrssm_get_entry(c->machine.c_str());
  if (!c->entry) {
    wyrssm_trace("Unable to find entry for %s\n", c->machine.c_str());
    wyrssm_log(0x03780001, "Unable to find entry for %s\n", c->machine.c_str());
    result = "FAILURE";
  }
  set_return(ctx, result);
  return 0;
}

// Sets no return event, since the process is meant to end in this call.
WYRSSM_EXPORT int wyrsgosm_fail(SmActionContext*) {
  wyrssm_fatal_exit(-1);
}

// Takes things down in the reverse order of their use. Ownership is released while the
// resource-group machine still runs, because the release waits for that machine; then the machine
// is told to quiesce and is unloaded, and last the handles in the context are given back.
WYRSSM_EXPORT int wyrsgosm_shutdown(SmActionContext* ctx) {
  go_context* c = context_of(ctx);
  if (c && c->owned) {
    wyrsgosm_release_ownership(ctx);
    wyrsgout_issue_group_resource_offline_notifications(ctx);
  }
  std::string rg = c ? c->rg_machine : "rg_" + std::string(SM_ACTGetSMName(ctx) ? SM_ACTGetSMName(ctx) : "");
  SmSyncList* sync = SM_ACTCreateSyncHandle();
  if (!sync) wyrs_panic(1, "SM_ACTCreateSyncHandle Error");
  // The state to wait for is registered before SHUTDOWN is queued, so the wait is prepared by the
  // time the machine can reach it.
  if (SM_ACTAddSyncEntry(sync, rg.c_str(), "quiesced") != 0) {
    wyrssm_trace("SM_ACTAddSyncEntry Error, sm_name= %s ", rg.c_str());
    wyrs_panic(1, "SM_ACTAddSyncEntry Error");
  }
  if (SM_ACTQueueEvent("SHUTDOWN", rg.c_str(), nullptr, 0, 0) != 0) {
    wyrssm_trace("SM_ACTQueueEvent FAIL, sm_name= %s ", rg.c_str());
    wyrs_panic(1, "SM_ACTQueueEvent Error");
  }
  // The wait is limited by the configured timeout. Machines that did not get there in time are
  // only counted in the trace, and the unload goes ahead.
  int unsynced = SM_ACTSync(sync, get_shutdown_timeout_rg_sm(), 0);
  if (unsynced != 0) wyrssm_trace("SM_ACTSync unsync no. = %d", unsynced);
  else wyrssm_trace("SM_ACTSync Return");
  if (wyrssm_unload_machine(rg.c_str()) != 0) wyrssm_trace("Unload %s failed", rg.c_str());
  SM_ACTDeleteSyncHandle(sync);
  if (c) {
    // Each pointer is cleared as it is given back, and the context goes last because the lines
    // above still read it.
    free(c->group_name);
    c->group_name = nullptr;
    if (c->group && wy_MSCloseClusterGroup) wy_MSCloseClusterGroup(c->group);
    c->group = nullptr;
    if (c->entry) wyrssm_put_entry(c->entry);
    c->entry = nullptr;
    wyrsown_context_remove(SM_ACTGetActionState(ctx));
  }
  wyrssm_trace("SM_ACTSetReturnEvent = QUIESCED");
  set_return(ctx, "QUIESCED");
  return 0;
}

// ---- the ownership transfer -------------------------------------------------

WYRSSM_EXPORT int wyrsgosm_sync(SmActionContext* ctx) {
  const char* name = SM_ACTGetSMName(ctx);
  wyrssm_trace("Initiating a sync for %s\n", name ? name : "");
  if (name) wyrsgssm_propose_sync(name);
  return 0;
}

WYRSSM_EXPORT int wyrsgosm_get(SmActionContext* ctx) {
  go_context* c = context_of(ctx);
  // The flag lets one GET be outstanding at a time; a second request still returns SUCCESS, since
  // the first one will bring the answer.
  if (c && c->awaiting_get == 0) {
    c->awaiting_get = 1;
    wyrsgssm_get(ctx);
  } else {
    wyrssm_trace("Already awaiting a GET\n");
  }
  set_return(ctx, "SUCCESS");
  return 0;
}

// A collided GET has not been decided, so it is issued again whatever the flag says. The flag is
// left at 1 so that wyrsgosm_get does not add another.
WYRSSM_EXPORT int wyrsgosm_get_collide(SmActionContext* ctx) {
  go_context* c = context_of(ctx);
  if (c && c->awaiting_get == 0) {
    c->awaiting_get = 1;
    wyrssm_trace("WARNING - received a collided GET when not waiting");
  }
  wyrsgssm_get(ctx);
  set_return(ctx, "SUCCESS");
  return 0;
}

// Ends the wait started by wyrsgosm_get, so the next GET can go out. An unexpected answer is
// traced and otherwise treated alike; wyrsgosm_get_approved does the same.
WYRSSM_EXPORT int wyrsgosm_get_denied(SmActionContext* ctx) {
  go_context* c = context_of(ctx);
  if (c && c->awaiting_get == 0) wyrssm_trace("WARNING - received a denied GET when not awaiting a GET");
  if (c) c->awaiting_get = 0;
  set_return(ctx, "SUCCESS");
  return 0;
}

WYRSSM_EXPORT int wyrsgosm_get_approved(SmActionContext* ctx) {
  go_context* c = context_of(ctx);
  if (c && c->awaiting_get == 0) wyrssm_trace("WARNING - received a approved GET when not awaiting one");
  if (c) c->awaiting_get = 0;
  set_return(ctx, "SUCCESS");
  return 0;
}

// Completes a transfer on the new owner. It starts the watch, marks the group offline, settles the
// ownership route, records this node as last owner and hands the group to the resource-group
// machine. The request stored by the target actions is finished here too.
WYRSSM_EXPORT int wyrsgosm_notify_owned(SmActionContext* ctx) {
  go_context* c = context_of(ctx);
  if (!c) {
    set_return(ctx, "FAILURE");
    return 0;
  }
  if (get_panic() == 1) qdcc_blue_screen(1);
  if (!lock(ctx, c)) return 0;
  c->owned = 1;
  int monitored = -1;
  try {
    // The monitor takes the callback over; the watch lives in the context,
    // past the monitor (released before the context goes).
    auto* cb = new qdgl_member_function_callback<go_context::watch, wygb_state_changed>(
        &c->w, &go_context::watch::changed);
    monitored = wyrs_state_manager::getSelf()->monitor_group(to16(c->machine), cb);
    wyrssm_trace(monitored == 0 ? "Group Monitoring Successfully.\n" : "Group Monitoring FAILED.\n");
  } catch (...) {
    wyrssm_trace("In catch ERROR\n");
    set_return(ctx, "FAILURE");
    return 0;
  }
  wyrssm_mark_group_offline(ctx);
  wyrsown_machine_data g(ctx);
  // Read before the switch overwrites it, because the old value still decides below how the stored
  // request is answered.
  int route = wyrssm_group_get_ownership_route(g);
  // A failover is counted before its route is dropped. A requested move or online pins the group
  // by making the route Explicit, so autohome does not pull it back; any other value, Explicit
  // included, returns to Rules.
  switch (route) {
    case kRouteFailover:
      wyrssm_group_update_for_failover(g);
      wyrssm_group_set_ownership_route(g, kRouteRules);
      break;
    case kRouteMove:
    case kRouteOnline: wyrssm_group_set_ownership_route(g, kRouteExplicit); break;
    default: wyrssm_group_set_ownership_route(g, kRouteRules);
  }
  std::wstring me = std::to_wstring(wyrssm_my_node());
  wyrssm_group_set_lastowner(g, me.c_str());
  // OWN goes out before GROUP_ONLINE so that the resource-group machine hears of its ownership
  // before it is asked to bring the group online.
  wyrssm_send_event("OWN", c->rg_machine.c_str(), nullptr);
  // With route 5 the stored request travels on and the resource-group machine answers it. With
  // route 3 the move itself was the request, so it is answered here with 0. Other routes leave no
  // requester to answer.
  if (route == kRouteOnline) wyrssm_send_event("GROUP_ONLINE", c->rg_machine.c_str(), c->pending);
  else if (route == kRouteMove) wyrssm_rc_broadcast(ctx, c->pending, 0, 0);
  set_return(ctx, "SUCCESS");
  return 0;
}

// Stops the watch first, so that changes during the handover are not reported through it, then
// sends RELEASE and waits for the resource-group machine to reach wait_for_ownership. Only after
// that is the group counted as not owned. A failed wait is traced and does not stop the release.
WYRSSM_EXPORT int wyrsgosm_release_ownership(SmActionContext* ctx) {
  go_context* c = context_of(ctx);
  std::string machine = c ? c->machine : "";
  try {
    int rc = wyrs_state_manager::getSelf()->stop_group_monitor(to16(machine));
    wyrssm_trace(rc == 0 ? "Stop Group Monitoring Successfully.\n" : "Stop Group Monitoring FAILED.\n");
  } catch (...) {
    wyrssm_trace("In catch ERROR\n");
  }
  if (c) {
    wyrssm_send_event("RELEASE", c->rg_machine.c_str(), nullptr);
    wyrssm_trace("Waiting for Sync with %s\n", c->rg_machine.c_str());
    SmSyncList* sync = SM_ACTCreateSyncHandle();
    if (!sync || SM_ACTAddSyncEntry(sync, c->rg_machine.c_str(), "wait_for_ownership") != 0) {
      wyrssm_trace("Failed to sync with %s\n", c->rg_machine.c_str());
    } else {
      wyrssm_trace("Sync complete: returned %d\n", SM_ACTSync(sync, 0, 0));
    }
    if (sync) SM_ACTDeleteSyncHandle(sync);
    c->owned = 0;
  }
  if (get_panic() == 1) qdcc_blue_screen(-1);
  set_return(ctx, "SUCCESS");
  return 0;
}

// Clears the owner in two places, the machine's owner and the group's record, with -1 standing for
// no owner; changing only one would leave them contradicting each other.
WYRSSM_EXPORT int wyrsgosm_mark_unowned(SmActionContext* ctx) {
  std::string machine = wyrsown_group_machine(ctx);
  wyrssm_set_owner(machine.c_str(), -1);
  std::wstring uuid = wyrssm_widen(machine.c_str());
  wyrssm_set_group_owner_record(uuid.c_str(), -1);
  set_return(ctx, "SUCCESS");
  return 0;
}

WYRSSM_EXPORT int wyrsgosm_mark_unowned_lnn(SmActionContext* ctx) {
  wyrsgosm_mark_unowned(ctx);
  wyrssm_mark_group_offline(ctx);
  set_return(ctx, "SUCCESS");
  return 0;
}

// Blocks the machine's thread until the group has no owner, so later events of this machine wait
// as well.
WYRSSM_EXPORT int wyrsgosm_wait_for_give(SmActionContext* ctx) {
  wyrssm_wait_until_unowned(wyrsown_group_machine(ctx).c_str());
  set_return(ctx, "SUCCESS");
  return 0;
}

// ---- ownership decisions ----------------------------------------------------

WYRSSM_EXPORT int wyrsgosm_examine_ownership(SmActionContext* ctx) {
  // Sorts the group into OWNED, OWNED_OTHER or UNOWNED. An owner that is down, or whose state
  // cannot be read, counts as none: owner 3 in state 1 gives UNOWNED, in state 2 (paused)
  // OWNED_OTHER. The event data is passed on as return data for the action that follows.
  go_context* c = context_of(ctx);
  if (!lock(ctx, c)) return 0;
  wyrsown_machine_data g(ctx);
  int* owner = wyrssm_get_owner(g);
  const char* answer = "UNOWNED";
  if (owner && *owner == g.my_node()) {
    answer = "OWNED";
  } else if (owner) {
    DWORD state = 0;
    wyrssm_node_state(g, owner, &state);
    wyrssm_trace("Current owner %d has state = %d.", *owner, static_cast<int>(state));
    bool read;
    if (node_up_or_paused(g, owner, &read)) answer = "OWNED_OTHER";
  }
  wyrssm_free_node(owner);
  SM_ACTSetReturnData(ctx, wyrsown_event_data(ctx));
  set_return(ctx, answer);
  return 0;
}

// Runs under the lock taken by wyrsgosm_examine_ownership and releases it. When no node qualifies,
// the first synced node gets an answer of its own, so the machine can let that one node act while
// the others do nothing.
WYRSSM_EXPORT int wyrsgosm_should_own_unowned(SmActionContext* ctx) {
  go_context* c = context_of(ctx);
  wyrsown_machine_data g(ctx);
  int* owner = wyrssm_choose_unowned_owner(g);
  const char* answer;
  if (owner) answer = *owner == g.my_node() ? "SHOULD_OWN" : "OTHER_SHOULD_OWN";
  else answer = wyrssm_is_first_synced_node(wyrsown_group_machine(ctx).c_str()) ? "NO_POSSIBLE_LNN" : "NO_POSSIBLE_OWNERS";
  wyrssm_free_node(owner);
  unlock(c);
  set_return(ctx, answer);
  return 0;
}

// The owner's side of failback. It gives the group up only if the route is not Explicit, an
// autohome exists on another node, that node is a possible owner and the failback window is open;
// otherwise the owner stays. wyrsgosm_should_own_owned_other is the counterpart on the autohome
// node.
WYRSSM_EXPORT int wyrsgosm_should_own_owned(SmActionContext* ctx) {
  go_context* c = context_of(ctx);
  wyrssm_trace("Event data = %s.", wyrsown_event_data(ctx));
  if (!lock(ctx, c)) return 0;
  wyrsown_machine_data g(ctx);
  const char* answer = "NO_CHANGE_OWNER";
  int* home = nullptr;
  if (wyrssm_group_get_ownership_route(g) == kRouteExplicit) {
    wyrssm_trace("Explicit owner - no change.");
  } else if (!(home = wyrssm_get_autohome(g))) {
    wyrssm_trace("No autohome node available - no change.");
  } else if (*home == g.my_node()) {
    wyrssm_trace("I am the autohome node - no change.");
  } else {
    int seconds = 0;
    if (wyrssm_node_is_possible_owner(g, home) && wyrssm_group_in_failback_window(g, &seconds)) {
      wyrssm_trace("Autohome should own - time to move NOW.");
      wyrssm_group_unset_lastowner(g);
      answer = "OTHER_SHOULD_OWN";
    }
  }
  wyrssm_free_node(home);
  unlock(c);
  set_return(ctx, answer);
  return 0;
}

// Run where another node holds the group. It first checks that the owner still lives, then whether
// this node is the autohome and may take the group now, or later by a timed move.
WYRSSM_EXPORT int wyrsgosm_should_own_owned_other(SmActionContext* ctx) {
  go_context* c = context_of(ctx);
  wyrsown_machine_data g(ctx);
  int* owner = wyrssm_get_owner(g);
  bool read = false;
  bool alive = node_up_or_paused(g, owner, &read);
  wyrssm_free_node(owner);
  // Death needs a successful read: if the owner's state cannot be queried, the node goes on as if
  // the owner were alive rather than claim a group that may be in use.
  if (read && !alive) {
    wyrssm_trace("Former owner is dead.");
    set_return(ctx, "OWNER_DIED");
    return 0;
  }
  const char* answer = "NO_CHANGE_OTHER_OWNER";
  // An Explicit route counts as having no autohome, which rules out both the immediate and the
  // delayed failback.
  int* home = wyrssm_group_get_ownership_route(g) == kRouteExplicit ? nullptr : wyrssm_get_autohome(g);
  if (home && *home == g.my_node() && wyrssm_node_is_possible_owner(g, home)) {
    int seconds = 0;
    if (wyrssm_group_in_failback_window(g, &seconds)) {
      answer = "SHOULD_OWN";
    } else if (seconds > 0 && c && !c->delayed_failback) {
      char command[512];
      // When the window is still closed, seconds is the time to wait. With 600 seconds, group G
      // and node 2 the command is "event -d 600 LOCAL_GROUP_MOVE wyrsclsm 0 G 2 delayed_failback".
      // The last word makes wyrsgosm_notify_move and wyrsgosm_target check the autohome again, as
      // it may have changed meanwhile.
      snprintf(command, sizeof command, "event -d %d LOCAL_GROUP_MOVE wyrsclsm 0 %s %d delayed_failback", seconds,
               wyrsown_group_machine(ctx).c_str(), g.my_node());
      wyrssm_send_message(command);
      wyrssm_trace("Autohome should own - Delayed failback in %d s.", seconds);
      c->delayed_failback = 1;
    }
  }
  wyrssm_free_node(home);
  unlock(c);
  set_return(ctx, answer);
  return 0;
}

// The owner's handling of an online request. It is passed to the resource-group machine when the
// group stays here, turned into a move when another node is named, or refused.
WYRSSM_EXPORT int wyrsgosm_notify_online(SmActionContext* ctx) {
  go_context* c = context_of(ctx);
  std::string target, rest;
  wyrsown_split(wyrsown_event_data(ctx), &target, &rest);
  wyrssm_trace("Target node of online is %s.", target.c_str());
  if (!lock(ctx, c)) return 0;
  wyrsown_machine_data g(ctx);
  // NULL means no preference, and the group is then brought online where it already is.
  if (target == "NULL") target = node_text(g.my_node());
  // Tracks who finishes the request. It is false when another machine or node still has to answer,
  // and the lock then stays held.
  bool answered = true;
  const char* answer = "SUCCESS";
  if (wyrssm_node_is_mine(g, target.c_str())) {
    if (wyrssm_node_is_possible_owner_text(g, target.c_str())) {
      wyrssm_send_event("GROUP_ONLINE", c ? c->rg_machine.c_str() : "", rest.c_str());
      answered = false;  // the resource-group machine answers and releases the lock
    } else {
      wyrssm_rc_broadcast(ctx, rest.c_str(), 5005, 0);
    }
  } else if (!wyrssm_node_is_valid_target(g, target.c_str())) {
    wyrssm_rc_broadcast(ctx, rest.c_str(), 5005, 0);
  } else if (wyrssm_node_is_possible_owner_text(g, target.c_str())) {
    // This route tells the new owner's wyrsgosm_notify_owned to send GROUP_ONLINE with the request
    // it stored, so one request covers both the move and the online.
    wyrssm_group_set_ownership_route(g, kRouteOnline);
    answered = false;  // the target answers once it owns the group
    answer = "MOVE_OTHER";
  } else {
    // 5042 marks a node that is a valid target but not a possible owner of this group; 5005 is
    // used when it is not a valid target at all.
    wyrssm_rc_broadcast(ctx, rest.c_str(), 5042, 0);
  }
  if (answered) unlock(c);
  set_return(ctx, answer);
  return 0;
}

// The owner's check of a move. Each node gets the request: the owner decides here whether to let
// go, while the others test in wyrsgosm_target whether they are the one to take over. Both sides
// use the same tests so that they agree on the outcome.
WYRSSM_EXPORT int wyrsgosm_notify_move(SmActionContext* ctx) {
  go_context* c = context_of(ctx);
  std::string target, rest;
  wyrsown_split(wyrsown_event_data(ctx), &target, &rest);
  wyrssm_trace("Node %s, newevdata %s", target.c_str(), rest.c_str());
  if (!lock(ctx, c)) return 0;
  wyrsown_machine_data g(ctx);
  bool go_on = true;
  // The group is already where it was asked to go, so the move succeeds with 0 and nothing changes
  // hands.
  if (wyrssm_node_is_mine(g, target.c_str())) {
    wyrssm_rc_broadcast(ctx, rest.c_str(), 0, 0);
    go_on = false;
  } else if (target.find("NULL") != std::string::npos) {
    // The choice is only used to see whether a move is possible; the chosen node finds itself by
    // the same call in wyrsgosm_target.
    int* owner = wyrssm_choose_move_null_owner(g);
    if (!owner || *owner == g.my_node() || !wyrssm_node_is_valid_target(g, node_text(*owner).c_str())) {
      wyrssm_rc_broadcast(ctx, rest.c_str(), 5005, 0);
      go_on = false;
    }
    // A timed failback has no waiting requester, so its refusals are traced and not answered.
    wyrssm_free_node(owner);
  } else if (rest.find("delayed_failback") != std::string::npos) {
    int* home = wyrssm_get_autohome(g);
    if (home) {
      if (wyrssm_node_is_valid_target(g, target.c_str()) && wyrssm_node_is_possible_owner_text(g, target.c_str())) {
        if (atoi(target.c_str()) == *home) {
          wyrssm_group_unset_lastowner(g);
        } else {
          wyrssm_trace("Node (%d) is no longer the autohome node.", atoi(target.c_str()));
          go_on = false;
        }
      } else {
        wyrssm_trace("AutoHome (%d) unavailable for delayed failback.", *home);
        go_on = false;
      }
    }
    wyrssm_free_node(home);
  } else if (!wyrssm_node_is_valid_target(g, target.c_str())) {
    wyrssm_rc_broadcast(ctx, rest.c_str(), 5005, 0);
    go_on = false;
  } else if (!wyrssm_node_is_possible_owner_text(g, target.c_str())) {
    wyrssm_rc_broadcast(ctx, rest.c_str(), 5042, 0);
    go_on = false;
  }
  if (go_on) {
    // A failover route makes the new owner count the failover; a plain move makes it answer the
    // requester with 0 and keep the group there. The route must be set before MOVE_OTHER starts
    // the transfer.
    wyrssm_group_set_ownership_route(
        g, rest.find("immediate_failover") != std::string::npos ? kRouteFailover : kRouteMove);
  }
  unlock(c);
  set_return(ctx, go_on ? "MOVE_OTHER" : "SUCCESS");
  return 0;
}

// Decides on a node without the group whether it is the one to take it. A named node must be this
// one, a valid target and a possible owner, and for a delayed failback still the autohome; with
// NULL, the node picked by wyrssm_choose_move_null_owner takes it.
WYRSSM_EXPORT int wyrsgosm_target(SmActionContext* ctx) {
  go_context* c = context_of(ctx);
  wyrssm_trace("Event data is %s.", wyrsown_event_data(ctx));
  std::string node, rest;
  wyrsown_split(wyrsown_event_data(ctx), &node, &rest);
  // Stored before the decision, so it is kept even when the answer is NOT_TARGET; it is used only
  // if ownership arrives.
  if (c) store_pending(c, rest);
  if (!lock(ctx, c)) return 0;
  wyrsown_machine_data g(ctx);
  std::string machine = wyrsown_group_machine(ctx);
  const char* answer = "NOT_TARGET";
  if (wyrssm_node_is_mine(g, node.c_str())) {
    if (wyrssm_node_is_valid_target(g, node.c_str()) && wyrssm_node_is_possible_owner_text(g, node.c_str())) {
      if (rest.find("delayed_failback") != std::string::npos) {
        int* home = wyrssm_get_autohome(g);
        if (home && *home == g.my_node()) {
          wyrssm_trace("%s is currently the autohomeNode for %s.", node.c_str(), machine.c_str());
          answer = "TARGET";
        } else {
          wyrssm_trace("%s is no longer the autohome node for %s.", node.c_str(), machine.c_str());
        }
        wyrssm_free_node(home);
      } else {
        wyrssm_trace("%s can be a target for group %s.", node.c_str(), machine.c_str());
        answer = "TARGET";
      }
    } else {
      wyrssm_trace("%s is not a valid target for %s", node.c_str(), machine.c_str());
    }
  } else if (node == "NULL") {
    int* owner = wyrssm_choose_move_null_owner(g);
    if (owner && *owner == g.my_node()) answer = "TARGET";
    wyrssm_free_node(owner);
  }
  unlock(c);
  set_return(ctx, answer);
  return 0;
}

// Unlike wyrsgosm_target it takes no lock, does not look for an owner when the node is NULL, and
// stores the request only when this node is the target.
WYRSSM_EXPORT int wyrsgosm_non_null_target(SmActionContext* ctx) {
  go_context* c = context_of(ctx);
  wyrssm_trace("Event data is %s.", wyrsown_event_data(ctx));
  std::string node, rest;
  wyrsown_split(wyrsown_event_data(ctx), &node, &rest);
  wyrsown_machine_data g(ctx);
  const char* answer = "NOT_TARGET";
  if (wyrssm_node_is_mine(g, node.c_str())) {
    if (wyrssm_node_is_valid_target(g, node.c_str()) && wyrssm_node_is_possible_owner_text(g, node.c_str())) {
      if (c) store_pending(c, rest);
      answer = "TARGET";
    } else {
      wyrssm_trace("I'm not a valid target\n");
    }
  }
  set_return(ctx, answer);
  return 0;
}

// Only the owner reacts. Within the failover period it asks for a move to a node of the cluster's
// choosing; otherwise it posts a reset for the time when the period is over.
WYRSSM_EXPORT int wyrsgosm_notify_group_failed(SmActionContext* ctx) {
  go_context* c = context_of(ctx);
  wyrssm_trace("Event is %s.", wyrsown_event_data(ctx));
  if (!lock(ctx, c)) return 0;
  wyrsown_machine_data g(ctx);
  int* owner = wyrssm_get_owner(g);
  if (owner && *owner == g.my_node()) {
    int seconds = 0;
    std::string machine = wyrsown_group_machine(ctx);
    if (wyrssm_group_in_failover_period(g, &seconds)) {
      wyrssm_group_set_ownership_route(g, kRouteFailover);
      // The request goes round through the cluster machine so that the other nodes see it. For
      // group G it reads "0 G NULL immediate_failover": no reply handle, no named target, and the
      // word that keeps the route at Failover in wyrsgosm_notify_move.
      wyrssm_send_event("LOCAL_GROUP_MOVE", "wyrsclsm", ("0 " + machine + " NULL immediate_failover").c_str());
    } else if (seconds > 0) {
      char command[512];
      // After the delay the reset returns as an event, and wyrsgosm_notify_group_reset sets the
      // failover counter to 0. With 3600 seconds and group G: "event -d 3600 LOCAL_GROUP_RESET
      // wyrsclsm G".
      snprintf(command, sizeof command, "event -d %d LOCAL_GROUP_RESET wyrsclsm %s", seconds, machine.c_str());
      wyrssm_send_message(command);
    }
  }
  wyrssm_free_node(owner);
  unlock(c);
  set_return(ctx, "SUCCESS");
  return 0;
}

WYRSSM_EXPORT int wyrsgosm_notify_group_reset(SmActionContext* ctx) {
  go_context* c = context_of(ctx);
  wyrssm_trace("Event is %s.", wyrsown_event_data(ctx));
  if (!lock(ctx, c)) return 0;
  wyrsown_machine_data g(ctx);
  wyrssm_group_set_failover_counter(g, 0);
  unlock(c);
  set_return(ctx, "SUCCESS");
  return 0;
}

namespace {
// Passes a request to the resource-group machine, the lock held for it.
int pass_to_rg(SmActionContext* ctx, const char* event) {
  // If the lock cannot be taken, SHUTDOWN stands as the return event and the request is not passed
  // on.
  go_context* c = context_of(ctx);
  if (!lock(ctx, c)) return 0;
  if (c) wyrssm_send_event(event, c->rg_machine.c_str(), wyrsown_event_data(ctx));
  set_return(ctx, "SUCCESS");
  return 0;
}

// Answers a refused request: the whole data, or the data after its node field.
int answer(SmActionContext* ctx, int code, bool node_field) {
  // The return-code text must reach the broadcast without a node field in front. For data "2 R",
  // with R the return-code text, node_field true sends "R"; for data that is just "R", false sends
  // it whole. The lock released here was taken by an earlier action.
  go_context* c = context_of(ctx);
  std::string first, rest;
  wyrsown_split(wyrsown_event_data(ctx), &first, &rest);
  wyrssm_rc_broadcast(ctx, node_field ? rest.c_str() : wyrsown_event_data(ctx), code, 0);
  unlock(c);
  set_return(ctx, "SUCCESS");
  return 0;
}
}  // namespace

// This and the next three forward the event data unchanged; the answer comes from the
// resource-group machine.
WYRSSM_EXPORT int wyrsgosm_notify_offline(SmActionContext* ctx) { return pass_to_rg(ctx, "GROUP_OFFLINE"); }
WYRSSM_EXPORT int wyrsgosm_notify_resource_online(SmActionContext* ctx) { return pass_to_rg(ctx, "RESOURCE_ONLINE"); }
WYRSSM_EXPORT int wyrsgosm_notify_resource_offline(SmActionContext* ctx) { return pass_to_rg(ctx, "RESOURCE_OFFLINE"); }
WYRSSM_EXPORT int wyrsgosm_notify_resource_fail(SmActionContext* ctx) { return pass_to_rg(ctx, "RESOURCE_FAIL"); }
// The two entries differ only in the shape of the data: the _nodeid one serves requests that begin
// with a target node. The invalid_state pair below is split the same way, with 5023 as its code.
WYRSSM_EXPORT int wyrsgosm_send_rc_lnn(SmActionContext* ctx) { return answer(ctx, 5005, false); }
WYRSSM_EXPORT int wyrsgosm_send_rc_lnn_nodeid(SmActionContext* ctx) { return answer(ctx, 5005, true); }
WYRSSM_EXPORT int wyrsgosm_invalid_state(SmActionContext* ctx) { return answer(ctx, 5023, false); }
WYRSSM_EXPORT int wyrsgosm_invalid_state_nodeid(SmActionContext* ctx) { return answer(ctx, 5023, true); }
