// The process end and clocks of the engine (wyrsse), behind one table that
// tests may replace (qdtest::scoped_os) to see a fatal end without losing
// the test process.  Any engine thread calls them; replace entries only
// while no engine thread runs, and keep replacements alive until the
// override ends.  wyrsse_reset_os() puts the real calls back.
#pragma once

#include <stdint.h>

struct wyrsse_os_calls {
  // Ends the process: flushes standard output and error, then _exit(code)
  // (threads are running).  A replacement that returns lets the caller go
  // on as if the process had ended (its thread winds down).
  void (*exit_process)(int code);
  // Milliseconds of a clock that never goes back.
  int64_t (*monotonic_ms)();
  // Seconds since 1970.
  int64_t (*wall_seconds)();
};

wyrsse_os_calls& wyrsse_os();
void wyrsse_reset_os();
