// wyrscfsm.cpp: the configuration machine cf_sm's actions: bring the
// resource services up (bind MSCS, open the cluster and the product key,
// load every machine, wait until all report initialised, tell the cluster
// machine and daemon control), add and delete group machines, and shut
// everything down in order.
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "clusapi.h"
#include "qdwin/library.h"
#include "wyrs_state_manager.h"
#include "wyrsagent.h"
#include "wyrsch.h"
#include "wyrssm_binding.h"
#include "wyrssm_entry.h"
#include "wyrssm_event.h"
#include "wyrssm_names.h"
#include "wyrssm_os.h"
#include "wyrssm_rc.h"
#include "wyrssm_trace.h"
#include "wyrsse_action.h"

// Carries the resource services of one node from start to end as actions called by the state
// machine engine, each of which leaves its outcome with SM_ACTSetReturnEvent, except for the fatal
// one. The initialize action fills the shared handles of wyrssm_g(), and read_configuration needs
// them to find the groups to load. Two events tie the threads together: g_hconfig opens when the
// machines have reported through notify_initialized, g_hSM when read_configuration has succeeded.
// Group machines can then be started and deleted one by one. Shutdown stops the machines first and
// closes the handles last, because the machines may still use them.
#define WYRSSM_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Signalled by notify_initialized; read_configuration and start_group wait on it.
wyrssm_event g_hconfig;  // every loaded machine reported initialised
// Signalled only at the successful end of read_configuration; wait_for_ready blocks on it.
wyrssm_event g_hSM;      // the resource services are ready

// Returns 0 although the action failed: the engine learns of the failure from the return event,
// not from the return value.
int fail(SmActionContext* ctx) {
  SM_ACTSetReturnEvent(ctx, "FAILURE");
  return 0;
}

// Event data is "<group> <rc text>", cut at the first blank, so the rc text keeps its own blanks:
// "GRP 5 7" gives "GRP" and "5 7". Without a blank the whole text is the group and the rc text is
// empty, which the callers take as nobody to answer. Null data gives two empty strings.
void split(const char* data, std::string* group, std::string* rc_text) {
  const std::string d = data ? data : "";
  const size_t blank = d.find(' ');
  *group = d.substr(0, blank);
  *rc_text = blank == std::string::npos ? std::string() : d.substr(blank + 1);
}

// The configured shutdown waits are milliseconds; the engine's sync waits
// whole seconds.
int seconds(int ms) { return ms > 0 ? (ms + 999) / 1000 : 0; }

// The result is 0 in every case, so a caller can write failed = !load_failed(...) to log and set
// its flag in one step. A null group picks the shorter log text.
int load_failed(const char* file, const char* group) {
  wyrssm_trace("loading failed (0x%x).", 1);
  if (group)
    wyrssm_log(0x02780001, "Loading %s (%s) failed\n", file, group);
  else
    wyrssm_log(0x02780001, "Loading %s failed\n", file);
  return 0;
}

}  // namespace

WYRSSM_EXPORT int wyrscfsm_initialize(SmActionContext* ctx) {
  // Comes before the first wy_MS call below, and a failure ends the action before any of them is
  // made.
  uint32_t rc = wyrssm_fp_init();
  if (rc != 0) {
    wyrssm_trace("wyqd_fp_init failed (0x%x).", rc);
    wyrssm_log(0x02780001, "wyqd_fp_init failed\n");
    return fail(ctx);
  }
  wyrssm_handles& g = wyrssm_g();
  g.my_node = get_computer_id();
  {
    const time_t now = time(nullptr);
    // tm_year counts from 1900 and tm_mon from 0, hence the two additions. time() has whole
    // seconds only, so the millisecond field is the constant 0.
    struct tm t {};
    localtime_r(&now, &t);
    wyrssm_trace("Time %4.4d-%2.2d-%2.2d-%2.2d:%2.2d:%2.2d:%3.3d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                 t.tm_hour, t.tm_min, t.tm_sec, 0);
  }
  wyrssm_entry_table_init();
  // Both events are cleared before any machine is loaded, so a signal left from an earlier run
  // cannot let a waiter through too early.
  g_hconfig.reset();
  g_hSM.reset();
  // Each handle is stored in wyrssm_g() as soon as it is obtained; wyrscfsm_shutdown closes
  // whichever of them are not null.
  g.ms_cluster = wy_MSOpenCluster(nullptr);
  if (!g.ms_cluster) {
    rc = qdwin::get_last_error();
    wyrssm_trace("wy_MSOpenCluster(NULL) failed (0x%x).", rc);
    wyrssm_log(0x02780001, "wy_MSOpenCluster(NULL) failed:GetLastError %d\n", rc);
    return fail(ctx);
  }
  g.ms_root = wy_MSGetClusterKey(g.ms_cluster, 0xF003F);
  if (!g.ms_root) {
    rc = qdwin::get_last_error();
    wyrssm_trace("wy_MSGetClusterKey failed (0x%x).", rc);
    wyrssm_log(0x02780001, "wy_MSGetClusterKey() failed:GetLastError %d\n", rc);
    return fail(ctx);
  }
  // The node's own number selects its key: node 2 reads below "Tallowmere\Property\Nodes\2\".
  const std::wstring key = L"Tallowmere\\Property\\Nodes\\" + std::to_wstring(g.my_node) + L"\\";
  qdwin::HKEY h = nullptr;
  rc = wy_MSClusterRegOpenKey(g.ms_root, key.c_str(), 0xF003F, &h);
  if (rc != 0) {
    wyrssm_trace("Unable to open key %S, rc %d - failing\n", key.c_str(), rc);
    wyrssm_log(0x02780001, "wy_MSClusterRegOpenKey() failed:%d:GetLastError %d\n", rc, rc);
    return fail(ctx);
  }
  wchar_t node_name[257] = {};
  // The size is in bytes. 512 bytes cannot reach the last of the 257 zeroed elements, so node_name
  // stays terminated even when the value fills all the room offered.
  qdwin::DWORD type = 0, size = 512;
  rc = wy_MSClusterRegQueryValue(h, L"NodeName", &type, reinterpret_cast<::LPBYTE>(node_name), &size);
  // Closed before rc is tested, so that the failing path releases the key as well.
  wy_MSClusterRegCloseKey(h);
  if (rc != 0) {
    wyrssm_trace("Unable to query value %S, rc %d - failing\n", L"NodeName", rc);
    wyrssm_log(0x02780001, "wy_MSClusterRegQueryValue() failed:%d:GetLastError %d\n", rc, rc);
    return fail(ctx);
  }
  wyrssm_trace("My NodeName is %S\n", node_name);
  g.ms_node = wy_MSOpenClusterNode(g.ms_cluster, node_name);
  if (!g.ms_node) {
    rc = qdwin::get_last_error();
    wyrssm_trace("wy_MSOpenClusterNode() failed (0x%x).", rc);
    wyrssm_log(0x02780001, "wy_MSOpenClusterNode() failed:GetLastError %d\n", rc);
    return fail(ctx);
  }
  // The product's cluster API library came with wyrssm, inside the
  // engine's load of it: its entry point has not run (as it would for a
  // library linked to a Windows DLL).  Loading it by name attaches it once;
  // the process keeps it.
  if (!qdwin::load_library("clusapi.dll"))
    wyrssm_trace("LoadLibrary (clusapi.dll) failed (0x%x).", qdwin::get_last_error());
  g.wy_cluster = OpenCluster(nullptr);
  if (!g.wy_cluster) {
    rc = qdwin::get_last_error();
    wyrssm_trace("OpenCluster (NULL) failed (0x%x).", rc);
    wyrssm_log(0x02780001, "OpenCluster() failed:GetLastError %d\n", rc);
    return fail(ctx);
  }
  g.wy_key = GetWYClusterKey(g.wy_cluster, 0xF003F);
  if (!g.wy_key) {
    rc = qdwin::get_last_error();
    wyrssm_trace("GetWYClusterKey failed (0x%x).", rc);
    wyrssm_log(0x02780001, "GetWYClusterKey() failed:GetLastError %d\n", rc);
    return fail(ctx);
  }
  g.config_ctx = ctx;
  {
    // Lookup and insertion share one hold of the table, so no other holder of the guard can add
    // the name between them.
    wyrssm_table_guard hold;
    if (!wyrssm_find_entry("cf_sm")) wyrssm_add_entry("cf_sm", WYRSSM_KIND_CONFIG);
  }
  SM_ACTSetReturnEvent(ctx, "SUCCESS");
  return 0;
}

// Runs once for each report. A count already at or below zero signals at once and is not lowered
// further; otherwise the report takes one off and signals when the result is no longer positive.
// Also called directly by read_configuration for its own share.
WYRSSM_EXPORT int wyrscfsm_notify_initialized(SmActionContext* ctx) {
  if (wyrssm_init_count() <= 0 || wyrssm_init_count_add(-1) <= 0) g_hconfig.signal();
  SM_ACTSetReturnEvent(ctx, "SUCCESS");
  return 0;
}

// A machine that fails to load only sets a flag, so the remaining ones are still tried and each
// failure is logged; the flag is acted on after the last load. A group list that cannot be opened
// ends the action at once.
WYRSSM_EXPORT int wyrscfsm_read_configuration(SmActionContext* ctx) {
  try {
    wyrs_state_manager::create();
  } catch (...) {
    wyrssm_trace("wyrs_state_manager creation ERROR\n");
    wyrssm_log(0x02780001, "wyrs_state_manager creation ERROR\n");
    return fail(ctx);
  }
  wyrssm_trace("wyrs_state_manager created\n");
  bool failed = false;
  if (wyrssm_load_machine("GS_SM", WYRSSM_KIND_GS, "wyrsgssm.smd") != 0) failed = !load_failed("wyrsgssm.smd", nullptr);
  if (wyrssm_load_machine("wyrstssm", WYRSSM_KIND_TIME, "wyrstssm.smd") != 0)
    failed = !load_failed("wyrstssm.smd", nullptr);
  wyrssm_handles& g = wyrssm_g();
  qdwin::HKEY groups = nullptr;
  const wchar_t* list = L"Tallowmere\\List\\Groups";
  uint32_t rc = wy_MSClusterRegOpenKey(g.ms_root, list, 0xF003F, &groups);
  if (rc != 0) {
    wyrssm_trace("wy_MSClusterRegOpenKey (%S) failed (0x%x).", list, rc);
    wyrssm_log(0x02780001, "wy_MSClusterRegOpenKey failed:GetLastError %d\n", rc);
    return fail(ctx);
  }
  // Group services need a moment after the start before the machines
  // propose (the configured wait).
  std::this_thread::sleep_for(std::chrono::milliseconds(wyrssm_scaled_ms(get_cfg_wait_for_gs_time())));
  // Subkeys are read by rising index until 259, the normal end of the list. Any other error stops
  // the loop and makes the whole action fail.
  for (qdwin::DWORD i = 0;; ++i) {
    wchar_t sub[513] = {};
    // The enumeration overwrites size with the length of the name found, so it is set anew on each
    // pass; otherwise a short name would limit the room for the next one.
    qdwin::DWORD size = 512;
    qdwin::FILETIME ft{};
    rc = wy_MSClusterRegEnumKey(groups, i, sub, &size, &ft);
    if (rc == 259) break;
    if (rc != 0) {
      wyrssm_trace("wy_MSClusterRegEnumKey (%S) failed (0x%x).", list, rc);
      failed = true;
      break;
    }
    const std::string name = wyrssm_narrow(sub);
    wyrssm_trace("Loading %s\n", name.c_str());
    if (wyrssm_load_machine(name.c_str(), WYRSSM_KIND_GROUP, "wyrsgosm.smd") != 0) {
      load_failed("wyrsgosm.smd", name.c_str());
      failed = true;
    }
  }
  if (wyrssm_load_machine("wyrsclsm", WYRSSM_KIND_CLUSTER, "wyrsclsm.smd") != 0) {
    load_failed("wyrsclsm.smd", nullptr);
    failed = true;
  }
  if (failed) {
    // A machine that never loaded never reports: do not wait for it.
    wy_MSClusterRegCloseKey(groups);
    return fail(ctx);
  }
  // The action's own report, made only after the last load, so that g_hconfig cannot depend on the
  // machines' reports alone. It also sets SUCCESS, which a later failure replaces.
  wyrscfsm_notify_initialized(ctx);
  g_hconfig.wait();
  wyrssm_trace("Configuration Initialization Complete.");
  if (wyrs_set_config() != 0) wyrssm_trace("Unable to set configuration variable.");
  // Sent only after the wait, so the cluster machine is told once the loaded machines have
  // reported.
  if (wyrssm_send_event("INITIALIZED", "wyrsclsm", nullptr) != 0) {
    wyrssm_trace("Unable to send initialized event.");
    wyrssm_log(0x02780001, "Unable to send INITIALIZED event\n");
    wy_MSClusterRegCloseKey(groups);
    return fail(ctx);
  }
  // Releases wait_for_ready before the agent is marked ready; neither happens on a failing path.
  g_hSM.signal();
  set_agent_ready();
  wy_MSClusterRegCloseKey(groups);
  SM_ACTSetReturnEvent(ctx, "SUCCESS");
  return 0;
}

WYRSSM_EXPORT int wyrscfsm_wait_for_ready(SmActionContext* ctx) {
  g_hSM.wait();
  SM_ACTSetReturnEvent(ctx, "SUCCESS");
  return 0;
}

// Loads one group machine and holds the answer back until it reaches a monitoring state. The
// requester gets 0, 11 when the load failed, or 5013 when the wait failed; with no rc text in the
// event data no answer is sent.
WYRSSM_EXPORT int wyrscfsm_start_group(SmActionContext* ctx) {
  std::string group, rc_text;
  split(SM_ACTGetEventData(ctx), &group, &rc_text);
  wyrssm_trace("Creating state machine %s with rc_str %s.", group.c_str(), rc_text.c_str());
  int result = 0;
  if (wyrssm_load_machine(group.c_str(), WYRSSM_KIND_GROUP, "wyrsgosm.smd") != 0) {
    wyrssm_trace("loading failed (0x%x).", 11);
    wyrssm_log(0x02780001, "Loading %s (%s) failed\n", "wyrsgosm.smd", group.c_str());
    result = 11;
    SM_ACTSetReturnEvent(ctx, "FAILURE");
  } else {
    g_hconfig.wait();
    // Set before the wait below, so a wait that fails changes only the requester's result to 5013,
    // not the return event.
    SM_ACTSetReturnEvent(ctx, "SUCCESS");
    SmSyncList* sync = SM_ACTCreateSyncHandle();
    if (!sync) {
      wyrssm_trace("FAILED to create sync entry\n");
    } else {
      bool added = true;
      // Once one entry is refused, the && keeps the remaining states from being added, and the
      // wait is then left out.
      for (const char* state : {"monitor_owned", "monitor_owned_other", "monitor_unowned", "monitor_unowned_lnn"})
        added = added && SM_ACTAddSyncEntry(sync, group.c_str(), state) == 0;
      if (!added)
        wyrssm_trace("Unable to add sync entry\n");
      else if (SM_ACTSyncAny(sync, 0, 0) == -1)
        result = 5013;
      SM_ACTDeleteSyncHandle(sync);
    }
  }
  if (!rc_text.empty()) wyrssm_rc_reply_if_mine(ctx, rc_text.c_str(), result, result);
  return 0;
}

WYRSSM_EXPORT int wyrscfsm_delete_group(SmActionContext* ctx) {
  std::string group, rc_text;
  split(SM_ACTGetEventData(ctx), &group, &rc_text);
  wyrssm_trace("Deleting state machine %s with data %s.", group.c_str(), rc_text.c_str());
  // Starts as failed, so a SHUTDOWN that cannot be queued or an unload that fails leaves -1
  // without a further assignment.
  int result = -1;
  // The group's monitoring is stopped before its machine goes. peek may give null, and then there
  // is nothing to stop.
  if (wyrs_state_manager* sm = wyrs_state_manager::peek()) {
    const std::wstring w = wyrssm_widen(group.c_str());
    // The manager takes 16-bit characters, a type distinct from wchar_t, so the name is copied
    // element by element.
    std::basic_string<unsigned short> u(w.begin(), w.end());
    sm->stop_now_group_monitor(wygb_state_changed::wide(u.c_str()));
  }
  wyrssm_trace("wyrs_state_manager has purged the queue.");
  SmSyncList* sync = SM_ACTCreateSyncHandle();
  if (!sync || SM_ACTAddSyncEntry(sync, group.c_str(), "quiesced") != 0) {
    wyrssm_trace("Warning: failed to create or add sync Entry (%s)", group.c_str());
    result = 0;
  } else {
    wyrssm_trace("Queuing SHUTDOWN event to %s", group.c_str());
    if (SM_ACTQueueEvent("SHUTDOWN", group.c_str(), nullptr, 0, 1) != 0) {
      wyrssm_trace("Queuing SHUTDOWN event for (%s) failed.", group.c_str());
    } else {
      wyrssm_mark_unloading(group.c_str());
      // The outcome of the wait is not looked at: a machine that is not quiesced in time is
      // unloaded all the same, and the unload alone decides the result.
      SM_ACTSync(sync, seconds(get_shutdown_timeout_go_sm()), 0);
      if (wyrssm_unload_machine(group.c_str()) != 0)
        wyrssm_trace("Unload %s failed", group.c_str());
      else
        result = 0;
    }
  }
  if (result != 0) {
    wyrssm_log(0x02780001, "Group Deletion failed\n");
    SM_ACTSetReturnEvent(ctx, "FAILURE");
  } else {
    SM_ACTSetReturnEvent(ctx, "SUCCESS");
  }
  if (sync) SM_ACTDeleteSyncHandle(sync);
  // Answered last, so the requester hears of the deletion only after the unload was tried.
  if (!rc_text.empty()) wyrssm_rc_reply_if_mine(ctx, rc_text.c_str(), result, result);
  return 0;
}

// Has no return statement, and so relies on wyrssm_fatal_exit not coming back.
WYRSSM_EXPORT int wyrscfsm_fail(SmActionContext*) {
  wyrssm_log(0x03780001, "wyrscfsm failed\n");
  wyrssm_fatal_exit(1);
}

namespace {
// Asks this node's own agent to unload a machine. Only a missing reply counts as failure and
// panics with the given text; the content of a reply is not examined. The reply is owned here and
// freed.
void unload_now(const char* name, const char* panic_text) {
  const std::string text = std::string("unload -f ") + name;
  AgentReply* reply = SendAgentMessage(text.c_str(), "127.0.0.1", SM_ACTGetAgentName());
  if (!reply) {
    wyrssm_trace("Send_Message: %s FAILED: ", text.c_str());
    wyrs_panic(1, panic_text);
    return;
  }
  free(reply);
}
}  // namespace

// Works in stages: group, cluster and time machines together, then GS_SM, then the state manager,
// then the handles. A machine that does not quiesce in time is traced and unloaded anyway, so
// shutdown goes on.
WYRSSM_EXPORT int wyrscfsm_shutdown(SmActionContext* ctx) {
  SmSyncList* sync = SM_ACTCreateSyncHandle();
  if (!sync) wyrs_panic(1, "SM_ACTCreateSyncHandle error");
  // The code does not count on wyrs_panic ending the process: without a list this stage is skipped
  // and the next one still runs.
  if (sync) {
    wyrssm_add_quiesce_syncs(WYRSSM_KIND_GROUP, sync);
    if (SM_ACTAddSyncEntry(sync, "wyrsclsm", "quiesced") != 0) wyrs_panic(1, "SM_ACTAddSyncEntry error, WYRSCLSM");
    if (SM_ACTAddSyncEntry(sync, "wyrstssm", "quiesced") != 0) wyrs_panic(1, "SM_ACTAddSyncEntry error, WYRSTSSM");
    // The sync list doubles as the list of targets: each entry's machine gets the SHUTDOWN, so a
    // machine has to be added above to be stopped here.
    for (SmSyncEntry* e = SM_ACTNextSyncEntry(sync, nullptr); e; e = SM_ACTNextSyncEntry(sync, e)) {
      const char* name = SM_ACTGetSyncTargetMachine(e);
      wyrssm_trace("SM_ACTQueueEvent SHUTDOWN to group %s", name);
      if (SM_ACTQueueEvent("SHUTDOWN", name, nullptr, 0, 1) != 0) {
        wyrssm_trace("SM_ACTQueueEvent FAIL, sm_name1= %s ", name);
        wyrs_panic(1, "SM_ACTQueueEvent error");
      }
      wyrssm_mark_unloading(name);
    }
    wyrssm_trace("SM_ACTCountSyncEntries = %d ", SM_ACTCountSyncEntries(sync));
    // One wait and one time limit cover all machines of the list, not one for each.
    const int unsynced = SM_ACTSync(sync, seconds(get_shutdown_timeout_go_sm()), 0);
    if (unsynced != 0)
      wyrssm_trace("SM_ACTSync unsync no. = %d", unsynced);
    else
      wyrssm_trace("SM_ACTSync Return **");
    for (SmSyncEntry* e = SM_ACTNextSyncEntry(sync, nullptr); e; e = SM_ACTNextSyncEntry(sync, e)) {
      const char* name = SM_ACTGetSyncTargetMachine(e);
      if (!SM_ACTIsSynchronized(e)) wyrssm_trace("SM_ACTIsSynchronized = No, sm_name1= %s", name);
      unload_now(name, "Send_Message error");
    }
    SM_ACTDeleteSyncHandle(sync);
  }
  // GS_SM gets a list and a time limit of its own, so that it is stopped only after the other
  // machines were waited for and unloaded.
  SmSyncList* gs = SM_ACTCreateSyncHandle();
  if (!gs) wyrs_panic(1, "SM_ACTCreateSyncHandle Error");
  if (gs) {
    if (SM_ACTAddSyncEntry(gs, "GS_SM", "quiesced") != 0) wyrs_panic(1, "SM_ACTAddSyncEntry Error, WYRSGSSM");
    if (SM_ACTQueueEvent("SHUTDOWN", "GS_SM", nullptr, 0, 1) != 0) wyrs_panic(1, "SM_ACTQueueEvent Error, WYRSGSSM");
    const int unsynced = SM_ACTSync(gs, seconds(get_shutdown_timeout_gs_sm()), 0);
    if (unsynced != 0) {
      wyrssm_trace("SM_ACTSync unsyc no. = %d", unsynced);
      wyrssm_trace("SM_ACTIsSynchronized = No, WYRSGSSM ");
    } else {
      wyrssm_trace("SM_ACTSync Return **");
    }
    unload_now("GS_SM", "Send_Message Error");
    SM_ACTDeleteSyncHandle(gs);
  }
  try {
    wyrs_state_manager::destroy();
    wyrssm_trace("called wyrs_state_manager::destroy()\n");
  } catch (...) {
    wyrssm_trace("wyrs_state_manager::destroy FAILED: ");
    wyrs_panic(1, "wyrs_state_manager::destroy FAILED");
  }
  wyrssm_handles& g = wyrssm_g();
  // The function pointers are tested along with the handles, so an unbound call is skipped. Keys
  // and the node are closed before the cluster they were opened from.
  if (g.ms_root && wy_MSClusterRegCloseKey) wy_MSClusterRegCloseKey(g.ms_root);
  if (g.ms_node && wy_MSCloseClusterNode) wy_MSCloseClusterNode(g.ms_node);
  if (g.ms_cluster && wy_MSCloseCluster) wy_MSCloseCluster(g.ms_cluster);
  if (g.wy_key) ClusterRegCloseKey(g.wy_key);
  if (g.wy_cluster) CloseCluster(g.wy_cluster);
  // Cleared so that a second shutdown finds nothing to close twice.
  g.ms_root = nullptr;
  g.ms_node = nullptr;
  g.ms_cluster = nullptr;
  g.wy_key = nullptr;
  g.wy_cluster = nullptr;
  wyrssm_trace("wyrscfsm exits to quiesced state");
  SM_ACTSetReturnEvent(ctx, "QUIESCED");
  return 0;
}
