// The thread monitor: watches every machine thread, joins the actions the
// machines gave up and tears unloaded machines down.
//
// The monitor waits on three events (load, stop, wake) with no limit, or
// until the next given-up action's bound, so it watches any number of
// machine threads: a machine thread, an action thread and an unload each
// wake it, and each wake-up sweeps.
//
// The monitor's steps (MonitorStateMachineThreads):
//   from     event                                       to        result
//   waiting  load / wake / bound reached                 sweep     0
//   waiting  stop                                        ended     1
//   sweep    a table machine's thread ended, Active      fatal     2 (exit 1)
//   sweep    a table machine's thread ended, Inactive    waiting   handle closed
//   sweep    an unloaded machine's thread ended          waiting   reference dropped
//   sweep    a given-up action ended                     waiting   joined, box freed
//   sweep    a given-up action past its bound            fatal     exit 1
//   waiting  the wait failed                             fatal     -1 (exit 1)
//
// Invariants:
//  1. A thread handle is closed once, by the monitor (or by the record's end
//     when the monitor never saw it).
//  2. An unloaded machine's record (and its action libraries) lives until
//     its thread and every given-up action of it have ended.
#include <errno.h>
#include <string.h>

#include <list>

#include "qdlg.h"
#include "qdwin/errors.h"
#include "wyrs_engine.h"
#include "wyrs_engine_internal.h"
#include "wyrsse_os.h"

namespace {

struct cancelled_action {
  SmMachineRef machine;
  qdwin::handle thread;
  SmContextBox* box;
  std::string action;
  int64_t deadline;
  bool reported = false;
};

std::mutex g_monitor_lock;  // the two lists below
std::list<cancelled_action> g_cancelled;
std::list<SmMachineRef> g_unloading;

qdwin::handle g_stop_event = nullptr;
qdwin::handle g_wake_event = nullptr;
qdwin::handle g_monitor_thread = nullptr;
std::atomic<int> g_active{0};

const char kMon[] = "wyrs_thmon:MonitorStateMachineThreads";
const char kExec[] = "wyrs_thmon:ExecuteThreadMonitor";

int sweep(std::vector<SmMachineRef>* drop) {
  {
    std::lock_guard<std::mutex> hold(SmTableLock());
    std::lock_guard<std::mutex> slots(SmSlotLock());
    SmMachineTable& t = SmTable();
    for (int i = 0; i <= t.highest && i < kSmMaxMachines; ++i) {
      SmMachine* m = t.slots[i].get();
      if (!m || !m->thread || !m->thread_finished) continue;
      SmReportStamped(stderr, kMon, "SM Thread Monitor: thread death detected.");
      qdwin::wait(m->thread, qdwin::INFINITE);
      if (m->thread_status == SM_THREAD_ACTIVE) return 2;
      qdwin::close_handle(m->thread);
      m->thread = nullptr;
    }
  }
  std::lock_guard<std::mutex> hold(g_monitor_lock);
  const int64_t now = wyrsse_os().monotonic_ms();
  for (auto it = g_cancelled.begin(); it != g_cancelled.end();) {
    if (it->box->done) {
      qdwin::wait(it->thread, qdwin::INFINITE);
      qdwin::close_handle(it->thread);
      delete it->box;
      drop->push_back(std::move(it->machine));
      it = g_cancelled.erase(it);
      continue;
    }
    if (now >= it->deadline && !it->reported) {
      it->reported = true;
      SmReport(stderr, kMon, "Action \"%s\" of machine \"%s\" did not end after it was cancelled.",
               it->action.c_str(), it->machine->name);
      qdlg_log_write(0x03780001, "Action \"%s\" of machine \"%s\" did not end after it was cancelled.\n",
                     it->action.c_str(), it->machine->name);
      wyrsse_os().exit_process(1);
    }
    ++it;
  }
  for (auto it = g_unloading.begin(); it != g_unloading.end();) {
    SmMachine* m = it->get();
    if (m->thread && !m->thread_finished) {
      ++it;
      continue;
    }
    if (m->thread) {
      qdwin::wait(m->thread, qdwin::INFINITE);
      qdwin::close_handle(m->thread);
      m->thread = nullptr;
    }
    drop->push_back(std::move(*it));
    it = g_unloading.erase(it);
  }
  return 0;
}

long next_wait() {
  std::lock_guard<std::mutex> hold(g_monitor_lock);
  int64_t first = -1;
  for (const cancelled_action& c : g_cancelled)
    if (!c.reported && (first < 0 || c.deadline < first)) first = c.deadline;
  if (first < 0) return qdwin::INFINITE;
  return static_cast<long>(std::max<int64_t>(0, first - wyrsse_os().monotonic_ms()));
}

uint32_t ExecuteThreadMonitor(void*) {
  g_active = 1;
  SmReportStamped(stderr, kExec, "SM Thread Monitor active.");
  int r;
  while ((r = MonitorStateMachineThreads()) == 0) {
  }
  if (r == 1) {
    SmReportStamped(stderr, kExec, "SM Thread Monitor: shutting down.");
    g_active = 0;
    return 0;
  }
  if (r == -1)
    SmReportStamped(stderr, kExec, "SM Thread Monitor: internal error (%d).", errno);
  else if (r != 2)
    SmReportStamped(stderr, kExec, "SM Thread Monitor: invalid status (%d).", r);
  SmReportStamped(stderr, kExec, "SM Thread Monitor: process exiting.");
  qdlg_log_write(0x03780001, "SM Thread Monitor failed\n");
  g_active = 0;
  wyrsse_os().exit_process(1);
  return 1;
}

}  // namespace

int MonitorStateMachineThreads() {
  qdwin::handle handles[3] = {SmLoadEvent(), g_stop_event, g_wake_event};
  const uint32_t r = qdwin::wait_multiple(3, handles, next_wait());
  if (r == qdwin::WAIT_OBJECT_0 + 1) return 1;
  if (r == qdwin::WAIT_FAILED) {
    SmReportStamped(stderr, kMon, "SM Thread Monitor: error %u in object wait.", qdwin::get_last_error());
    return -1;
  }
  if (r != qdwin::WAIT_TIMEOUT && r != qdwin::WAIT_OBJECT_0 && r != qdwin::WAIT_OBJECT_0 + 2) {
    SmReportStamped(stderr, kMon, "SM Thread Monitor: Invalid entry index (%u).", r);
    return -1;
  }
  std::vector<SmMachineRef> drop;
  const int result = sweep(&drop);
  drop.clear();  // records end here, outside the locks
  return result;
}

int SM_StartThreadMonitor() {
  SmReportStamped(stderr, "wyrs_thmon:SM_StartThreadMonitor", "Starting SM Thread Monitor.");
  g_active = 0;
  if (!g_stop_event) g_stop_event = qdwin::create_event(nullptr, false, true);
  if (!g_wake_event) g_wake_event = qdwin::create_event(nullptr, false, true);
  if (!g_stop_event || !g_wake_event) {
    SmTrace("wyrs_thmon:SM_StartThreadMonitor", "HA_InitSignaledEvent failed.");
    return -1;
  }
  if (g_monitor_thread) return 0;  // already running
  // The stop event is created signalled: reset before the thread starts, so
  // that a stop coming before the thread's first wait is kept.
  qdwin::reset_event(g_stop_event);
  g_monitor_thread = qdwin::create_thread(0, ExecuteThreadMonitor, nullptr, nullptr);
  if (!g_monitor_thread) {
    SmReportStamped(stderr, "wyrs_thmon:SM_StartThreadMonitor", "SM Thread Monitor startup failed.");
    return -1;
  }
  SmTrace("wyrs_thmon:SM_StartThreadMonitor", "Created Thread Monitor successfully.");
  return 0;
}

int SM_StopThreadMonitor() {
  SmReportStamped(stderr, "wyrs_thmon:SM_StopThreadMonitor", "Stopping SM Thread Monitor.");
  if (!g_stop_event || !qdwin::set_event(g_stop_event)) {
    SmReportStamped(stderr, "wyrs_thmon:SM_StopThreadMonitor", "SM Thread Monitor shutdown failed.");
    return -1;
  }
  return 0;
}

void SmJoinThreadMonitor() {
  if (!g_monitor_thread) return;
  qdwin::wait(g_monitor_thread, qdwin::INFINITE);
  qdwin::close_handle(g_monitor_thread);
  g_monitor_thread = nullptr;
}

void SmWakeMonitor() {
  if (g_wake_event) qdwin::set_event(g_wake_event);
}

void SmAddCancelledAction(const SmMachineRef& m, qdwin::handle thread, SmContextBox* box,
                          const char* action) {
  {
    std::lock_guard<std::mutex> hold(g_monitor_lock);
    g_cancelled.push_back(cancelled_action{m, thread, box, action ? action : "",
                                           wyrsse_os().monotonic_ms() + SmCancelBoundMs()});
  }
  SmWakeMonitor();
}

void SmAddUnloadedMachine(SmMachineRef m) {
  {
    std::lock_guard<std::mutex> hold(g_monitor_lock);
    g_unloading.push_back(std::move(m));
  }
  SmWakeMonitor();
}

int SmCountCancelledActions() {
  std::lock_guard<std::mutex> hold(g_monitor_lock);
  return static_cast<int>(g_cancelled.size());
}

int SmCountUnloadingMachines() {
  std::lock_guard<std::mutex> hold(g_monitor_lock);
  return static_cast<int>(g_unloading.size());
}
