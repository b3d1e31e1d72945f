// The kernel-object calls of the locks and semaphores, behind a table that
// tests may replace to inject faults (failed waits, impossible outcomes).
//
// Internal to the general library.  Replace entries only while no other
// thread uses a lock or semaphore; qdgl_sync_reset_os() restores the real
// calls.
#pragma once

#include <stdint.h>

#include "qdgl_build.h"
#include "qdwin/kobj.h"

QDGL_NAMESPACE_BEGIN

struct qdgl_sync_os_calls {
  qdwin::handle (*create_mutex)(const char* name, bool initial_owner, bool* existed);
  qdwin::handle (*open_mutex)(const char* name);
  bool (*release_mutex)(qdwin::handle h);
  qdwin::handle (*create_event)(const char* name, bool manual_reset, bool initial_state,
                                bool* existed);
  qdwin::handle (*open_event)(const char* name);
  bool (*set_event)(qdwin::handle h);
  bool (*reset_event)(qdwin::handle h);
  uint32_t (*wait)(qdwin::handle h, long ms);
  bool (*close_handle)(qdwin::handle h);
};

qdgl_sync_os_calls& qdgl_sync_os();
void qdgl_sync_reset_os();

QDGL_NAMESPACE_END
