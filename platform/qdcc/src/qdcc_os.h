// qdcc internals: the system calls of the component side, as seams that
// tests replace to inject faults, and a reset of the process's state.
//
// Tests change the seams only while no other thread calls qdcc.
#pragma once

#include <stddef.h>
#include <sys/types.h>

namespace qdcc {

struct os_calls {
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

os_calls& os();
void reset_os();

// Forgets the registration (the stop thread, if any, ends without running
// the callback) and gives SIGTERM back to the console events.  For tests
// only.
void reset_for_test();

}  // namespace qdcc
