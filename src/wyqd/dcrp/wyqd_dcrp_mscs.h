// wyqd_dcrp_mscs.h: the local Microsoft cluster service ("clussvc", MSCS)
// under the cluster service's control: its start, stop, running test, the
// two aliveness tests, the bring-up after the join's replication and the
// monitor thread.
//
// MSCS on this node:
//   not running --wyqd_dcrp_mscs_bring_up--> starting (starting-MSCS set,
//   hive unloaded, "-noquorumlogging", demand start) --alive--> started
//   (started-MSCS set, monitor thread) --wyqd_shutdown--> stopped
//   started --one failed single test (monitor)--> wyqd_shutdown(0x80000034)
//
// Start, stop and the running test open the node's service manager with
// GENERIC_WRITE | SC_MANAGER_ALL_ACCESS and clussvc with SERVICE_ALL_ACCESS
// (the manager handle closed with the service's: on this platform a
// service handle lives on its manager's connection);
// whenever they find it RUNNING, and before the start starts it, its start
// type becomes demand start (a failure there is traced and ignored).  Polls are 1000 ms apart through the
// seam (wyqd_dcrp_mscs_os.h): stop at most 30, start at most 180, the
// retried aliveness test at most 60 attempts.  Results: 0, a Win32 error
// of the failing call (handles opened so far closed), 1053 when clussvc
// reached neither STOPPED nor RUNNING in its polls, 1062 from the retried
// aliveness test on any failure.
//
// Threads: the bring-up runs on the thread that follows the replication
// (wyqd_gs_service), the monitor on a thread of its own (1 MB stack) from
// bring-up to shutdown, start and stop on the caller's; the flags shared
// with wyqd_shutdown are the daemon state's locked ones.  Every failure of
// the bring-up and the monitor ends the daemon and the node (0x80000032 the
// start, 0x80000035 the cluster binding, 0x80000034 aliveness).
#pragma once

#include <stdint.h>

#include <mutex>

// Held by whoever reads the whole cluster hive for another node (the join's
// streams) and by the MSCS start from the hive's unload until clussvc has
// mounted it again: a stream never meets the hive half gone.
std::timed_mutex& wyqd_dcrp_hive_lock();

// Starts MSCS with "-noquorumlogging" and extra (may be null) after the
// hive's unload; a RUNNING MSCS is stopped first (1053 when it does not stop).
uint32_t wyqd_dcrp_mscs_start(const wchar_t* extra);
// Stops MSCS; 0 at once, no control sent, when it is already STOPPED.
uint32_t wyqd_dcrp_mscs_stop();
// *running valid when 0 is returned.
uint32_t wyqd_dcrp_is_mscs_running(bool* running);
// Opens the cluster of this host (up to 60 attempts, each followed by 1000
// ms), gets and closes its root key, closes it: 0 or 1062.
uint32_t wyqd_dcrp_is_mscs_alive();
// The same once, without traces or sleeps: 0 or the failing step's error.
uint32_t wyqd_dcrp_is_mscs_alive_1();
// Always 0: every failure ends the daemon through wyqd_shutdown.
uint32_t wyqd_dcrp_mscs_bring_up();
// MSCS processes left after its stop: none are inspected (false).
bool wyqd_dcrp_is_mscs_process_running();
bool wyqd_dcrp_task_list_get();
