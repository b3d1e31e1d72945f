// The clock of the waitable timers (qdwin/kobj.h), behind a table that
// tests may replace to move time by hand.
//
// Read by the timer calls and the waits on any thread.  Replace entries only
// while no other thread uses timers (tests use qdtest::scoped_os);
// kobj_reset_os() restores the real clock.  Wait time-outs (the ms of a
// wait) always run on the real monotonic clock.
#pragma once

#include <cstdint>

namespace qdwin {

struct kobj_os_calls {
  // Nanoseconds of a monotonic clock: when timers are due.
  int64_t (*monotonic_ns)();
  // Now as a Windows file time (100 ns since 1601-01-01 UTC): absolute due
  // times and the time given to completion routines.
  int64_t (*system_time)();
};

kobj_os_calls& kobj_os();
void kobj_reset_os();

}  // namespace qdwin
