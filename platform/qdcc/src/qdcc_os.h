// qdcc internals: the system calls of the component side, behind a table
// that tests may replace to inject faults, and a reset of the process's
// state.
//
// Called by qdcc_service_alive, qdcc_service_ready and the other reports,
// on the thread that calls them and with qdcc's lock held (the SIGTERM hook
// and the stop thread use none of them).  Replace entries only while no
// other thread calls qdcc; a replacement must stay valid until
// qdcc_reset_os() restores the real calls (tests use qdtest::scoped_os), and
// claim_sigterm's also until the registration is undone.
#pragma once

#include <stddef.h>
#include <sys/types.h>

struct qdcc_os_calls {
  const char* (*getenv)(const char* name);
  // open(2) of the report file for appending; -1 on failure.
  int (*open_append)(const char* path);
  ssize_t (*write)(int fd, const void* buf, size_t n);
  // Starts routine(argument) on a thread of its own; false on failure.
  bool (*start_thread)(void (*routine)(void*), void* argument);
  // Sets the platform layer's SIGTERM stop hook (null gives SIGTERM back to
  // the console events); false on failure.
  bool (*claim_sigterm)(void (*hook)());
};

// The table in use.
qdcc_os_calls& qdcc_os();
// Back to the real calls.
void qdcc_reset_os();

namespace qdcc {

// Forgets the registration (the stop thread, if any, ends without running
// the callback) and gives SIGTERM back to the console events, through the
// claim_sigterm in use.  For tests only.
void reset_for_test();

}  // namespace qdcc
