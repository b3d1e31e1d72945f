// wyqd_dcrp_join.h: the join driver, run once on the daemon's main thread
// right after the daemon joined its group.  The votes of the join are
// wyqd_gs_service's; this side only bids and waits.
//
// Transitions the driver reacts to (local stage x group state, read afresh
// on every pass):
//   INIT     BIDDING            bidding step: the bidding thread sleeps the
//                               quorum time-out, then proposes
//                               WY_INTERNALBIDDING (member id, time stamp)
//                               while the group bids; wait for start-up
//   INIT     STARTUP|SYNCING|RUNNING  wait step (start-up semaphore)
//   INIT     '?' (not told yet) a short pause, then the next pass
//   SYNCEDI|SYNCEDJ STARTUP|SYNCING  wait step; ready -> 0, else 0x40
//   SYNCEDI|SYNCEDJ RUNNING     ready -> 0; else (RUNNING being applied
//                               here) wait step, then ready -> 0, else 0x40
//   READY|HOLD any              ready -> 0, else shutdown 0x40
//   SYNCEDI|SYNCEDJ BIDDING, another letter, another stage:
//                               exc_should_not_execute_t
// The steps throw exc_assertion_failed_t "assertion failed:
// wyqd_server_ready == true" when the start-up semaphore came without the
// daemon being ready.  No time limit: a join ends READY or in a shutdown.
#pragma once

#include <stdint.h>

long wyqd_dcrp_join(long quorum_timeout_ms);
