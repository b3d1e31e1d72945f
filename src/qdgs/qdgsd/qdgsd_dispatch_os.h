// The platform calls of the dispatcher (DispatchControl), behind a table
// that tests may replace to inject faults: the qdpl private semaphore and
// lock.
//
// Called by the dispatcher on the main thread, and by the receiver threads
// through DispatchControl::Post (semPost, lockReq, lockRel).  Replace entries
// only while no receiver thread runs; a replacement must stay valid until
// qdgsd_dispatch_reset_os() restores the real calls (tests use
// qdtest::scoped_os), and semNew's and lockNew's results as long as the
// dispatcher that they made.
#pragma once

#include "qdpl.h"

struct qdgsd_dispatch_os_calls {
  qdpl_rc (*semNew)(qdpl_sem*) = qdpl_sem_private_new;
  qdpl_rc (*semPost)(qdpl_sem) = qdpl_sem_private_post;
  qdpl_rc (*semWaitTimed)(qdpl_sem, int) = qdpl_sem_private_wait_timed;
  qdpl_rc (*lockNew)(qdpl_lock*) = qdpl_lock_private_new;
  qdpl_rc (*lockReq)(qdpl_lock) = qdpl_lock_private_req_block;
  qdpl_rc (*lockRel)(qdpl_lock) = qdpl_lock_private_rel;
};

// The table in use.
qdgsd_dispatch_os_calls& qdgsd_dispatch_os();
// Back to the real calls.
void qdgsd_dispatch_reset_os();
