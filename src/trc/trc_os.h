// qdtrc internals: the platform calls through which trcOn starts the trace
// keeper and watches it report, and through which trcFileWrite writes,
// behind a table that tests may replace to inject faults (a keeper that
// never reports or dies at once, writes that fail or come up short).
//
// Called by trcOn (spawn, process_alive and the poll bounds, with the
// process lock held) and by trcFileWrite (also for trcDump), each on the
// thread that called the library.  Replace entries only while no other
// thread is inside the library; a replacement must stay valid until
// trc_reset_os() restores the real calls (tests use qdtest::scoped_os).  The
// table is constant-initialised, so it is usable from the library's
// constructor on.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace trc {

struct trc_os_calls {
  // Starts program detached: its process id, or 0 with the last error set.
  uint32_t (*spawn)(const std::string& program, const std::vector<std::string>& argv);
  bool (*process_alive)(uint32_t pid);
  // write(2): bytes written, or -1 with errno.
  int (*file_write)(int fd, const void* buf, int len);
  unsigned poll_interval_ms;  // trcOn's look at the keeper field
  unsigned poll_limit_ms;     // and how long it looks
};

// The table in use.
trc_os_calls& trc_os();
// Back to the real calls and bounds.
void trc_reset_os();

}  // namespace trc
