// wyrsrgsm.cpp: the resource-group machine's actions (wyrsrgsm.h).
#include "wyrsrgsm.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <wchar.h>

#include <string>
#include <thread>
#include <vector>

#include "wyrs_state_manager.h"
#include "wyrsown_machine.h"
#include "wyrsown_os.h"
#include "wyrssm_trace.h"

// Drives a group and its resources through the Microsoft cluster library: brings them online or
// offline, restores them by their stored persistent state, and gives them up on release.
// Initialize builds the context that the other actions look up, and shutdown takes it apart, so
// they bracket everything else. Working actions start with the entry's local lock already taken
// and release it on each way out. The return event steers the machine, while actions that answer a
// request also broadcast the cluster's result code, so an event of SUCCESS does not mean that the
// cluster call succeeded.
#define WYRSSM_EXPORT __attribute__((visibility("default")))
#include "wyrssm_binding.h"
#include "wyrssm_gs.h"
#include "wyrssm_names.h"
#include "wyrssm_os.h"
#include "wyrssm_rc.h"
#include "wyrssm_records.h"
#include "wyrsse_action.h"
#include "wyut.h"

namespace {

// The cluster has accepted the request and is still carrying it out; most callers here treat this
// like 0.
constexpr DWORD kIoPending = 997;
constexpr DWORD kInvalidState = 5023;
// Reported to the requester when node_up refuses the work; no cluster call has been made in that
// case.
constexpr DWORD kNodeNotUp = 70;

// Adds no fields. The separate type lets context_of tell this machine's context from another kind
// in the shared table.
struct rg_context : wyrsown_machine_context {};

// Null when the machine has no context or its context is of another type, so callers check c
// before using it.
rg_context* context_of(SmActionContext* ctx) { return dynamic_cast<rg_context*>(wyrsown_context_of(ctx)); }

void pause_ms(long ms) { std::this_thread::sleep_for(std::chrono::milliseconds(wyrssm_scaled_ms(ms))); }

// Accepts a null context or entry, so early exits can call it without checks of their own.
void unlock(rg_context* c) {
  if (c && c->entry) wyrssm_unlock_local(c->entry);
}

// This node is up for these actions when its State reads 0 (a failed read
// counts as up).
bool node_up() {
  DWORD type = 0, state = 0, size = sizeof state;
  std::wstring path = L"Tallowmere\\State\\Nodes\\" + std::to_wstring(wyrssm_my_node());
  if (wyrssm_get_registry_value(path.c_str(), L"State", &type, &state, &size) != 0) return true;
  return state == 0;
}



std::wstring group_uuid(SmActionContext* ctx) { return wyrssm_widen(wyrsown_group_machine(ctx).c_str()); }

// The resources of the group's Contains, in order; rc the read's result.
std::vector<std::wstring> contains(const std::wstring& group, DWORD* rc) {
  std::vector<std::wstring> out;
  std::vector<char> v(1024, 0);
  std::wstring path = L"Tallowmere\\Property\\Groups\\" + group;
  DWORD type = 0, size = static_cast<DWORD>(v.size());
  *rc = wyrssm_get_registry_value(path.c_str(), L"Contains", &type, v.data(), &size);
  // Same single retry as on any 234: a 1500-byte list fails against 1024 bytes, then is read with
  // exactly 1500.
  if (*rc == 234 && size > v.size() && size <= (1u << 20)) {
    v.assign(size, 0);
    *rc = wyrssm_get_registry_value(path.c_str(), L"Contains", &type, v.data(), &size);
  }
  if (*rc != 0) return out;
  v.resize(size);
  // One zero character ends a last string that came without a terminator, the other ends the list,
  // so the walk below stops inside the buffer.
  v.resize(v.size() + 2 * sizeof(wchar_t), 0);
  for (const wchar_t* r = reinterpret_cast<const wchar_t*>(v.data()); *r; r += wcslen(r) + 1) out.emplace_back(r);
  return out;
}

// Maps a resource UUID to its Microsoft name and opens it: 0 and the
// handle, else the mapping's result (mapped false) or the open's error.
DWORD open_resource(const std::wstring& uuid, HRESOURCE* r, std::wstring* name, bool* mapped) {
  wchar_t n[512] = {};
  DWORD size = 512;
  *r = nullptr;
  DWORD rc = wyrsown_os().uuid_to_name(uuid.c_str(), WYUT_CLUSTER_RESOURCE, n, &size);
  *mapped = rc == 0;
  if (rc != 0) return rc;
  *name = n;
  *r = wy_MSOpenClusterResource ? wy_MSOpenClusterResource(wyrssm_g().ms_cluster, n) : nullptr;
  if (!*r) {
    DWORD err = qdwin::get_last_error();
    // A failed open that left no last error must not look like 0, which callers read as success.
    return err ? err : 5007;
  }
  return 0;
}

DWORD read_dword(const std::wstring& path, const wchar_t* name, DWORD* value) {
  DWORD type = 0, v = 0, size = sizeof v;
  DWORD rc = wyrssm_get_registry_value(path.c_str(), name, &type, &v, &size);
  // A value that is not exactly four bytes counts as an error. value is written only on success,
  // so a caller's default survives a failed read.
  if (rc == 0 && size != sizeof v) rc = 13;
  if (rc == 0) *value = v;
  return rc;
}

// 6, the invalid handle error, stands for a missing context, a missing group handle or an unbound
// library function.
DWORD online_group(rg_context* c) {
  return c && c->group && wy_MSOnlineClusterGroup ? wy_MSOnlineClusterGroup(c->group, nullptr) : 6;
}
DWORD offline_group(rg_context* c) {
  return c && c->group && wy_MSOfflineClusterGroup ? wy_MSOfflineClusterGroup(c->group) : 6;
}

void close_resource(HRESOURCE r) {
  if (r && wy_MSCloseClusterResource) wy_MSCloseClusterResource(r);
}

// The work on one resource of the data "<uuid> <rc text>": open it, call
// work (its result), wait 5000 ms on success, release the lock and report.
// A resource that cannot be mapped or opened gives FAILURE and reports the
// error as result and last error.
int resource_action(SmActionContext* ctx, const char* what, bool check_up, bool set_not_persistent,
                    DWORD (*work)(HRESOURCE), bool pending_ok, const char* failure_trace) {
  rg_context* c = context_of(ctx);
  std::string uuid8, rc_text;
  // Split before any work, because the failure exit below needs rc_text too. For "<uuid> 17" the
  // resource is <uuid> and "17" goes to the broadcast.
  wyrsown_split(wyrsown_event_data(ctx), &uuid8, &rc_text);
  wyrssm_trace("evdata = %s", wyrsown_event_data(ctx));
  DWORD result = 0;
  const char* event = "SUCCESS";
  if (check_up && !node_up()) {
    wyrssm_trace("Node is not available to bring resources online.");
    result = kNodeNotUp;
  } else {
    std::wstring uuid = wyrssm_widen(uuid8.c_str()), name;
    HRESOURCE r = nullptr;
    bool mapped = false;
    DWORD rc = open_resource(uuid, &r, &name, &mapped);
    if (rc != 0) {
      // mapped tells which step failed, so the right message is logged; the name is filled in only
      // after a successful mapping.
      if (!mapped) wyrssm_log(0x03780001, "wyut_uuid_to_name error:%d\n", rc);
      else {
        wyrssm_trace("wy_MSOpenClusterResource(%S) failed (0x%x)", name.c_str(), rc);
        wyrssm_log(0x03780004, "wy_MSOpenClusterResource() error:GetLastError %d\n", rc);
      }
      unlock(c);
      SM_ACTSetReturnEvent(ctx, "FAILURE");
      wyrssm_rc_broadcast(ctx, rc_text.c_str(), static_cast<int>(rc), static_cast<int>(rc));
      return 0;
    }
    wyrssm_trace("resource name is %S", name.c_str());
    // Cleared before the work so that wyrsrgsm_bringup_state will not bring the resource back
    // online later. A failure to store it is only traced, and the work goes ahead.
    if (set_not_persistent && wyrssm_set_resource_persistent_state(uuid.c_str(), 0) != 0)
      wyrssm_trace("mark_resource_persistent_state returned %d", -1);
    result = work(r);
    // The wait takes place with the entry's lock still held, so other holders cannot step in while
    // the resource begins to change state. With pending_ok false, 997 is traced as a failure and
    // there is no wait.
    if (result == 0 || (pending_ok && result == kIoPending)) pause_ms(5000);
    else wyrssm_trace(failure_trace, name.c_str(), result, qdwin::get_last_error());
    close_resource(r);
  }
  (void)what;
  unlock(c);
  // A failed call in work still gives SUCCESS; the requester learns of the failure from the
  // broadcast result.
  SM_ACTSetReturnEvent(ctx, event);
  wyrssm_rc_broadcast(ctx, rc_text.c_str(), static_cast<int>(result), static_cast<int>(qdwin::get_last_error()));
  return 0;
}

DWORD online_resource(HRESOURCE r) { return wy_MSOnlineClusterResource ? wy_MSOnlineClusterResource(r) : 6; }
DWORD offline_resource(HRESOURCE r) { return wy_MSOfflineClusterResource ? wy_MSOfflineClusterResource(r) : 6; }
DWORD fail_resource(HRESOURCE r) { return wy_MSFailClusterResource ? wy_MSFailClusterResource(r) : 6; }

}  // namespace

extern "C" {

WYRSSM_EXPORT int wyrsrgsm_initialize(SmActionContext* ctx) {
  auto* c = new rg_context;
  // The table takes ownership here, before the steps that can fail, so the partly filled context
  // of a FAILURE can still be found and released by wyrsrgsm_shutdown.
  if (SM_ACTSetActionState(ctx, wyrsown_context_add(c)) != 0) wyrssm_trace("rc == 0");
  c->group_name = wyrssm_get_group_name(ctx);
  if (!c->group_name) wyrssm_trace("wyrsrgsm_context->w_group_name != NULL");
  std::string machine = wyrsown_group_machine(ctx);
  c->entry = wyrssm_get_entry(machine.c_str());
  c->group = wyrssm_open_new_group(c->group_name);
  if (!c->group) {
    DWORD err = qdwin::get_last_error();
    wyrssm_trace("wy_MSOpenClusterGroup(%S) failed (0x%x)", c->group_name ? c->group_name : L"", err);
    wyrssm_log(0x03780001, "wy_MSOpenClusterGroup(%s) failed:GetLastError %d\n", machine.c_str(), err);
    SM_ACTSetReturnEvent(ctx, "FAILURE");
    return 0;
  }
  SM_ACTSetReturnEvent(ctx, "SUCCESS");
  return 0;
}

// Restores the group to its stored state. WYClusterGroup is brought online as a whole; for any
// other group each resource in Contains is decided on its own PersistentState.
WYRSSM_EXPORT int wyrsrgsm_bringup_state(SmActionContext* ctx) {
  rg_context* c = context_of(ctx);
  std::wstring uuid = group_uuid(ctx);
  const wchar_t* name = c && c->group_name ? c->group_name : L"";
  if (!node_up()) {
    unlock(c);
    wyrssm_trace("Node is not available to bring resources online.");
    // Not being allowed to bring anything online is no error for the machine, so it moves on with
    // the group left as it is.
    SM_ACTSetReturnEvent(ctx, "SUCCESS");
    return 0;
  }
  DWORD persistent = 0;
  DWORD rc = read_dword(L"Tallowmere\\Property\\Groups\\" + uuid, L"PersistentState", &persistent);
  // 2 means that the value does not exist, which counts as persistent state 0. Other read errors
  // end in FAILURE, since the wanted state is then unknown.
  if (rc == 2) {
    persistent = 0;
    wyrssm_trace("Group %S (%S) persistent state is 0", uuid.c_str(), name);
  } else if (rc != 0) {
    unlock(c);
    wyrssm_trace("Error reading persistent state for %S (0x%x).", uuid.c_str(), rc);
    wyrssm_log(0x03780001, "Error reading persistent state\n");
    SM_ACTSetReturnEvent(ctx, "FAILURE");
    return 0;
  } else {
    wyrssm_trace("Group %S (%S) persistent state is %d", uuid.c_str(), name, static_cast<int>(persistent));
  }
  if (wcscmp(name, L"WYClusterGroup") == 0) {
    const char* event = "SUCCESS";
    // Any persistent state other than 1 leaves the group alone and still answers SUCCESS.
    if (persistent == 1) {
      DWORD r = online_group(c);
      if (r != 0 && r != kIoPending) {
        wyrssm_log(0x03780001, "wy_MSOnlineClusterGroup() error:%d:GetLastError %d\n", r, qdwin::get_last_error());
        event = "FAILURE";
      }
    }
    unlock(c);
    SM_ACTSetReturnEvent(ctx, event);
    return 0;
  }
  DWORD crc = 0;
  std::vector<std::wstring> resources = contains(uuid, &crc);
  if (crc != 0) {
    unlock(c);
    // A group without a Contains value simply has no resources, so there is nothing to bring
    // online and nothing failed.
    if (crc == 2) {
      wyrssm_trace("%S = w_key, %d = dwrc.", uuid.c_str(), static_cast<int>(crc));
      wyrssm_trace("No resources configured for %S.", uuid.c_str());
      SM_ACTSetReturnEvent(ctx, "SUCCESS");
    } else {
      wyrssm_trace("Initialization Error - 0x%x.", crc);
      wyrssm_log(0x03780001, "Get contains value error\n");
      SM_ACTSetReturnEvent(ctx, "FAILURE");
    }
    return 0;
  }
  DWORD result = 0;
  for (const std::wstring& r : resources) {
    // The first failure ends the pass: later resources are not tried, and the event becomes
    // FAILURE.
    if (result != 0) break;
    DWORD state = 0;
    if (read_dword(L"Tallowmere\\Property\\Resources\\" + r, L"PersistentState", &state) != 0) {
      // The group's value stands in only when the resource has none. With the group at 1, a
      // resource without a value is started and one stored as 0 is not; with the group at 0, a
      // resource stored as 1 is still started.
      state = persistent;
      wyrssm_trace("Could not get PersistentState for %S - default %d being used.", r.c_str(), static_cast<int>(state));
    }
    if (state != 1) {
      wyrssm_trace("%S is not brought online.", r.c_str());
      continue;
    }
    HRESOURCE h = nullptr;
    std::wstring rname;
    bool mapped = false;
    DWORD orc = open_resource(r, &h, &rname, &mapped);
    if (orc != 0) {
      if (!mapped) wyrssm_trace("Failed resource name get %S", r.c_str());
      else wyrssm_trace("MSOpenClusterResource %S failed (0x%x)", rname.c_str(), orc);
      result = orc;
      break;
    }
    DWORD on = online_resource(h);
    wyrssm_trace("OnlineClusterResource %S issued (0x%x.", rname.c_str(), on);
    // A pending start must become 0 here, or the check at the top of the loop would stop before
    // the next resource.
    if (on == kIoPending) on = 0;
    if (on != 0) wyrssm_trace("MSOnlineClusterResource %S failed (0x%x).", rname.c_str(), on);
    result = on;
    close_resource(h);
  }
  if (result != 0)
    wyrssm_log(0x03780001, "wy_MSOnlineClusterResource() error:%d:GetLastError %d\n", result, qdwin::get_last_error());
  unlock(c);
  SM_ACTSetReturnEvent(ctx, result != 0 ? "FAILURE" : "SUCCESS");
  return 0;
}

WYRSSM_EXPORT int wyrsrgsm_bring_online(SmActionContext* ctx) {
  rg_context* c = context_of(ctx);
  DWORD result;
  if (!node_up()) {
    wyrssm_trace("Node is not available to bring resources online.");
    result = kNodeNotUp;
  } else {
    result = online_group(c);
  }
  // Taken at once, because the unlock and the wait that follow could replace the thread's last
  // error before it is broadcast.
  DWORD err = qdwin::get_last_error();
  // Released before the wait, unlike in resource_action and wyrsrgsm_bring_offline, which keep the
  // lock until their wait is over.
  unlock(c);
  if (result == 0 || result == kIoPending) pause_ms(5000);
  else if (result != kNodeNotUp)
    wyrssm_trace("wy_MSOnlineClusterGroup(%S) failed (0x%x: 0x%x)", c && c->group_name ? c->group_name : L"", result, err);
  SM_ACTSetReturnEvent(ctx, "SUCCESS");
  wyrssm_rc_broadcast(ctx, wyrsown_event_data(ctx), static_cast<int>(result), static_cast<int>(err));
  return 0;
}

// Does what wyrsrgsm_bring_online does but neither waits nor broadcasts, so a failure shows up
// only in the trace.
WYRSSM_EXPORT int wyrsrgsm_bring_online_no_rc(SmActionContext* ctx) {
  rg_context* c = context_of(ctx);
  DWORD result;
  if (!node_up()) {
    wyrssm_trace("Node is not available to bring group online.");
    result = kNodeNotUp;
  } else {
    result = online_group(c);
  }
  unlock(c);
  if (result != 0 && result != kIoPending && result != kNodeNotUp)
    wyrssm_trace("wy_MSOnlineClusterGroup(%S) failed (0x%x: 0x%x)", c && c->group_name ? c->group_name : L"", result,
                 qdwin::get_last_error());
  SM_ACTSetReturnEvent(ctx, "SUCCESS");
  return 0;
}

// The one resource action that asks node_up first: if the node's State is not 0, the requester
// gets 70 and the resource is not opened.
WYRSSM_EXPORT int wyrsrgsm_bring_resource_online(SmActionContext* ctx) {
  return resource_action(ctx, "online", true, false, online_resource, true,
                         "wy_MSOnlineClusterResource(%S) failed (0x%x: 0x%x)");
}

// Works whatever the node's State is, so resources can still be taken down on a node that may not
// start them.
WYRSSM_EXPORT int wyrsrgsm_bring_resource_offline(SmActionContext* ctx) {
  return resource_action(ctx, "offline", false, true, offline_resource, true,
                         "wy_MSOfflineClusterResource(%S) failed (0x%x: 0x%x)");
}

// Leaves the persistent state as it is, so a resource failed this way is still wanted online by
// wyrsrgsm_bringup_state.
WYRSSM_EXPORT int wyrsrgsm_fail_resource(SmActionContext* ctx) {
  return resource_action(ctx, "fail", false, false, fail_resource, false,
                         "wy_MSFailClusterResource(%S) failed (0x%x: 0x%x)");
}

WYRSSM_EXPORT int wyrsrgsm_bring_offline(SmActionContext* ctx) {
  rg_context* c = context_of(ctx);
  std::wstring uuid = group_uuid(ctx);
  DWORD result = offline_group(c);
  DWORD err = qdwin::get_last_error();
  // 0, 997 and 5023 lead to the branch that clears the persistent states; any other result changes
  // nothing stored. After 5023 the requester still receives 5023, although the states were
  // cleared.
  if (result != 0 && result != kIoPending && result != kInvalidState) {
    wyrssm_trace("wy_MSOfflineClusterGroup(%S) failed (0x%x: 0x%x)", c && c->group_name ? c->group_name : L"", result, err);
  } else {
    int m = wyrssm_set_group_persistent_state(uuid.c_str(), 0);
    if (m != 0) wyrssm_trace("mark_persistent_state returned %d", m);
    DWORD crc = 0;
    std::vector<std::wstring> resources = contains(uuid, &crc);
    if (crc != 0) wyrssm_trace("No resources configured for %S", uuid.c_str());
    // Clearing the group's value alone would not be enough: wyrsrgsm_bringup_state prefers a
    // resource's own value and would start one still stored as 1. A failed write is traced and the
    // rest are still cleared.
    for (const std::wstring& r : resources) {
      int rm = wyrssm_set_resource_persistent_state(r.c_str(), 0);
      if (rm != 0) wyrssm_trace("mark_resource_persistent_state for %S returned %d", r.c_str(), rm);
    }
    pause_ms(5000);
  }
  unlock(c);
  SM_ACTSetReturnEvent(ctx, "SUCCESS");
  wyrssm_rc_broadcast(ctx, wyrsown_event_data(ctx), static_cast<int>(result), static_cast<int>(err));
  return 0;
}

WYRSSM_EXPORT int wyrsrgsm_release_ownership(SmActionContext* ctx) {
  rg_context* c = context_of(ctx);
  const wchar_t* name = c && c->group_name ? c->group_name : L"";
  // Offline, at most 24 tries 5000 ms apart (a group that never goes
  // offline must not hold the lock for ever).
  for (int attempt = 1; attempt <= WYRSRGSM_OFFLINE_TRIES; ++attempt) {
    DWORD rc = offline_group(c);
    wyrssm_trace("OfflineClusterGroup(%S) returned %d", name, static_cast<int>(rc));
    // These results end the tries; everything else, 5023 included, is tried again.
    if (rc == 0 || rc == kIoPending || rc == 5012) break;
    if (rc == kInvalidState) wyrssm_trace("Invalid state: retry offline in %d ms", 5000);
    else wyrssm_trace("Unexpected rc %d:GetLastError %d: retry in %d ms", static_cast<int>(rc), qdwin::get_last_error(), 5000);
    // Checked before the wait, so the last try is not followed by a useless pause: 24 tries have
    // 23 waits between them, 115 seconds before scaling.
    if (attempt == WYRSRGSM_OFFLINE_TRIES) {
      wyrssm_trace("Group %S still not offline after %d tries - releasing", name, attempt);
      break;
    }
    pause_ms(5000);
  }
  DWORD crc = 0;
  std::vector<std::wstring> resources = contains(group_uuid(ctx), &crc);
  if (crc == 0) wyrssm_trace("Group contains resources\n");
  // If Contains could not be read the list is empty, and the release goes on without waiting for
  // any resource.
  for (const std::wstring& r : resources) {
    HRESOURCE h = nullptr;
    std::wstring rname;
    bool mapped = false;
    if (open_resource(r, &h, &rname, &mapped) != 0) {
      wyrssm_trace("Unable to OpenClusterResource %S - LastError %d\n", rname.empty() ? r.c_str() : rname.c_str(),
                   qdwin::get_last_error());
      // A resource that cannot be opened cannot be polled; it is skipped so that it does not hold
      // up the release.
      continue;
    }
    // Done at Offline (3), Failed (4) or unknown (-1), which a resource that
    // failed never leaves, or after 40 polls.
    for (int poll = 0;; ++poll) {
      int state = wy_MSGetClusterResourceState ? wy_MSGetClusterResourceState(h, nullptr, nullptr, nullptr, nullptr) : -1;
      if (state == 3 || state == 4 || state == -1) break;
      // The state is read before this test, so a limit of 40 means 41 reads with 40 waits of 3000
      // ms between them, at most about 120 seconds per resource before scaling.
      if (poll == WYRSRGSM_STATE_POLLS) {
        wyrssm_trace("Resource %S is still not offline (state %d) after %d polls - going on\n", rname.c_str(), state, poll);
        break;
      }
      wyrssm_trace("Resource %S is not offline - wait for %d ms\n", rname.c_str(), 3000);
      pause_ms(3000);
    }
    close_resource(h);
  }
  // Held until the polling is over, so that whoever takes the lock next does not find resources
  // still on their way down without the limits above having run out.
  unlock(c);
  SM_ACTSetReturnEvent(ctx, "SUCCESS");
  return 0;
}

WYRSSM_EXPORT int wyrsrgsm_shutdown(SmActionContext* ctx) {
  rg_context* c = context_of(ctx);
  std::wstring uuid = group_uuid(ctx);
  wyrssm_trace("Shutdown Event Adapter processing for %S.", uuid.c_str());
  // Monitoring is stopped before the group goes offline below. An exception is caught here so that
  // the handle, name and entry are still released.
  try {
    std::basic_string<unsigned short> w(uuid.begin(), uuid.end());
    if (wyrs_state_manager::getSelf()->stop_group_monitor(wygb_state_changed::wide(w.c_str())) == 0)
      wyrssm_trace("Stop Group Monitoring Successfully");
  } catch (...) {
    wyrssm_trace("In catch ERROR\n");
  }
  wyrssm_trace("Event Adapter shutdown complete");
  SM_ACTSetReturnEvent(ctx, "QUIESCED");
  if (c && c->group) {
    DWORD rc = offline_group(c);
    const wchar_t* name = c->group_name ? c->group_name : L"";
    // 6 and 5012 are accepted here along with success and pending. Any other result is only
    // traced, because the handle is closed and the machine quiesces either way.
    if (rc != 0 && rc != kIoPending && rc != 6 && rc != 5012) wyrssm_trace("wy_MSOfflineClusterGroup (%S) failed (0x%x).", name, rc);
    else wyrssm_trace("%S is offline.", name);
    if (wy_MSCloseClusterGroup) wy_MSCloseClusterGroup(c->group);
    c->group = nullptr;
  }
  if (c) {
    // The context's destructor releases neither the name nor the entry reference, so both are
    // given back by hand. wyrsown_context_remove comes last because it deletes c, which must not
    // be touched afterwards.
    free(c->group_name);
    c->group_name = nullptr;
    if (c->entry) wyrssm_put_entry(c->entry);
    c->entry = nullptr;
    wyrsown_context_remove(SM_ACTGetActionState(ctx));
  }
  return 0;
}

// Sets no return event and has no return statement: it relies on wyrssm_fatal_exit not coming
// back.
WYRSSM_EXPORT int wyrsrgsm_fail(SmActionContext*) {
  wyrssm_trace("Group State machine failed");
  wyrssm_log(0x03780001, "wyrsrgsm failed\n");
  wyrssm_fatal_exit(-1);
}

}  // extern "C"
