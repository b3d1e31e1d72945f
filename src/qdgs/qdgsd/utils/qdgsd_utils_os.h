// The outside calls of the group services daemon's foundations, behind a
// table that tests may replace: the clocks the dispatcher reads, the
// allocator of the delayed-job queues' arrays and the allocator that grows a
// client status query's text.
//
// All are called on the daemon's main thread (the dispatcher, the job
// queues, the trace stream's query capture); the queues' allocator also
// while the two queues are made, before main.  Replace entries only on the
// main thread; a replacement must stay valid until qdgsd_utils_reset_os()
// restores the real calls (tests use qdtest::scoped_os).
#pragma once

#include <ctime>

#include "TimeClass.h"

struct qdgsd_utils_os_calls {
  // Whole seconds of a clock that never steps.
  TimeClass (*monotonicSeconds)();
  // The calendar time, for log stamps.
  time_t (*wallSeconds)();
  // The job queues' arrays: malloc-like, null on failure.
  void* (*allocateArray)(unsigned long bytes);
  // Grows the query text: qdpl_realloc-like, null on failure.
  void* (*queryRealloc)(void* p, int size);
};

// The table in use.
qdgsd_utils_os_calls& qdgsd_utils_os();
// Back to the real calls.
void qdgsd_utils_reset_os();
