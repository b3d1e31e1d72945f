// What finally ends the daemon's process (GsdExit), behind a table that
// tests may replace.
//
// Called by GsdExit, on whichever thread ends the process, once.  Replace it
// only while no thread can end the process; a replacement must stay valid
// until qdgsd_exit_reset_os() restores the real call (tests use
// qdtest::scoped_os).  A replacement may return: the calling thread then
// sleeps for ever.
#pragma once

struct qdgsd_exit_os_calls {
  // _exit.
  void (*processEnd)(int code);
};

// The table in use.
qdgsd_exit_os_calls& qdgsd_exit_os();
// Back to the real call.
void qdgsd_exit_reset_os();
