// How a ChildExitWatcher waits for its child process and reads its exit
// code, behind a table that tests may replace.
//
// Called by each watcher's own thread.  Replace entries only while no
// watcher exists; a replacement must stay valid until every watcher's thread
// has ended and qdgsd_child_wait_reset_os() restored the real calls (tests
// use qdtest::scoped_os).
#pragma once

#include <cstdint>

#include "qdwin/winproc.h"

struct qdgsd_child_wait_os_calls {
  uint32_t (*waitProcess)(qdwin::process_handle h, long ms) = qdwin::wait_process;
  bool (*exitCode)(qdwin::process_handle h, uint32_t* code) = qdwin::get_exit_code_process;
  bool (*closeProcess)(qdwin::process_handle h) = qdwin::close_process;
};

// The table in use.
qdgsd_child_wait_os_calls& qdgsd_child_wait_os();
// Back to the real calls.
void qdgsd_child_wait_reset_os();
