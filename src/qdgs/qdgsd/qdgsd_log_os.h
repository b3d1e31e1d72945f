// The name resolution of the daemon's log files, behind a table that tests
// may replace.
//
// Called by OpenLogFile and RotateLogFiles on the main thread.  Replace
// entries only on the main thread; a replacement must stay valid until
// qdgsd_log_reset_os() restores the real call (tests use qdtest::scoped_os).
#pragma once

#include <cstdint>

struct qdgsd_log_os_calls {
  // Resolves a name into the log directory (qdcf_get_name kind 2): 0 with a
  // qdpl_malloc'd path on success.
  uint32_t (*resolveName)(const char* name, char** path);
};

// The table in use.
qdgsd_log_os_calls& qdgsd_log_os();
// Back to the real call.
void qdgsd_log_reset_os();
