// The platform-layer semaphore calls of qdgl_pl_sync_sema, behind a table
// that tests may replace to inject failing statuses.
//
// Internal to the core build of the general library.  Replace entries only
// while no other thread uses a platform semaphore; qdgl_pl_sema_reset_os()
// restores the real calls.
#pragma once

#include "qdgl_build.h"
#include "qdpl.h"

QDGL_NAMESPACE_BEGIN

struct qdgl_pl_sema_os_calls {
  qdpl_rc (*create)(qdpl_sem* sem);
  qdpl_rc (*post)(qdpl_sem sem);
  qdpl_rc (*wait)(qdpl_sem sem);
  qdpl_rc (*wait_timed)(qdpl_sem sem, int ms);
  qdpl_rc (*destroy)(qdpl_sem sem);
};

qdgl_pl_sema_os_calls& qdgl_pl_sema_os();
void qdgl_pl_sema_reset_os();

QDGL_NAMESPACE_END
