// The outside calls of the daemon's start-up (GsdStart), behind a table that
// tests may replace: daemon control's registration and readiness report,
// and the platform layer's console handlers.
//
// Called on the main thread (start-up; the readiness report, by the name
// server), and exceptionDisable also by ConsoleControlHandler on the
// platform layer's console thread.  Replace entries only while the daemon's
// handlers are not enabled; a replacement must stay valid until
// qdgsd_start_reset_os() restores the real calls (tests use
// qdtest::scoped_os).
#pragma once

#include "qdcc.h"
#include "qdpl_session.h"

struct qdgsd_start_os_calls {
  qdcc_rc (*serviceAlive)(qdcc_stop_callback) = qdcc_service_alive;
  qdcc_rc (*serviceReady)() = qdcc_service_ready;
  qdpl_rc (*exceptionEnable)(int, qdpl_exception_handler) = qdpl_exception_enable;
  qdpl_rc (*exceptionDisable)(int) = qdpl_exception_disable;
};

// The table in use.
qdgsd_start_os_calls& qdgsd_start_os();
// Back to the real calls.
void qdgsd_start_reset_os();
