// wyrstssm.h: the time-service machine's actions (one machine "wyrstssm" on
// every node, loaded from "wyrstssm.smd").  Every node takes its time from
// the node that owns the product group WYClusterGroup: the time service
// resource on the owner sends TIMESERVONLINE, the owner passes the reset to
// every node as the provider message "TIMESERVRESET wyrstssm", and each
// node points its time service ("timeserv") at the owner and restarts it.
//
// Transitions (smd/wyrstssm.smd; idle waits for an event):
//   from          event           to            function
//   initializing  SUCCESS         ready         wyrscfsm_notify_initialized
//   ready         SUCCESS         idle          wyrscfsm_wait_for_ready
//   idle          TIMESERVONLINE  init          wyrstssm_init
//   init          OWNED           issue         wyrstssm_IssueGlobalTimeServiceReset
//   init          UNOWNED         idle
//   issue         SUCCESS         idle
//   idle          TIMESERVRESET   reset         wyrstssm_ResetLocalTimeService
//   reset         SUCCESS         idle
//   reset         FAILURE         report        wyrstssm_ReportError
//   report        SUCCESS         idle
//   any           SHUTDOWN        shutdown      wyrstssm_shutdown
//   shutdown      QUIESCED        quiesced      (ignores every later event)
//
// The owner of the product group: its product identifier (wyut by name),
// its State "Node" ("-1": nobody), that node's Property "NodeName".
//
// The local reset (wyrstssm_ResetLocalTimeService):
//   no owner                          -> SUCCESS, nothing changed
//   "PrimarySource" (REG_SZ, the owner's name with its terminating zero)
//     in SYSTEM\CurrentControlSet\Services\TimeServ\Parameters
//     open, write or close fails      -> FAILURE
//   "timeserv" running: stop control  (fails -> FAILURE), status every
//     1000 ms until stopped, at most 60 times (not stopped -> FAILURE),
//     demand start (a failure only traced)
//   not running then: start           (fails: traced, done), status every
//     2000 ms until running, at most 30 times (not running: traced, done)
//   manager or service not opened     -> FAILURE
// The polls' pace is divided by the library's time divisor (wyrssm_os.h).
//
// Exported action names; each returns 0 and sets its return event.
#pragma once

#include "wyrs_smact.h"

extern "C" {
int wyrstssm_init(SmActionContext* ctx);
int wyrstssm_IssueGlobalTimeServiceReset(SmActionContext* ctx);
int wyrstssm_ResetLocalTimeService(SmActionContext* ctx);
int wyrstssm_ReportError(SmActionContext* ctx);
int wyrstssm_shutdown(SmActionContext* ctx);
}

// The bounds of the service polls (counts of status reads).
enum { WYRSTSSM_STOP_POLLS = 60, WYRSTSSM_STOP_POLL_MS = 1000, WYRSTSSM_START_POLLS = 30,
       WYRSTSSM_START_POLL_MS = 2000 };
