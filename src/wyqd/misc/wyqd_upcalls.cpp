// wyqd_upcalls.cpp: see wyqd_upcalls.h.
#include "wyqd_upcalls.h"

#include <stdio.h>
#include <stdlib.h>

#include <atomic>

#include "wyqd_trace.h"

namespace {

std::atomic<void (*)(uint32_t)> g_shutdown{nullptr};
std::atomic<void (*)(const qdgl_client_id&)> g_client_died{nullptr};

}  // namespace

void wyqd_upcalls_register_shutdown(void (*routine)(uint32_t)) { g_shutdown.store(routine); }

void wyqd_upcalls_register_client_died(void (*routine)(const qdgl_client_id&)) {
  g_client_died.store(routine);
}

void wyqd_upcall_shutdown(uint32_t code) {
  if (auto* routine = g_shutdown.load()) routine(code);
  // Unregistered (or a routine that returned): nothing else may end the
  // daemon, so it stops here, saying which call had no routine.
  fprintf(stderr, "wyqd: wyqd_upcall_shutdown(0x%X) without its routine (wyqd_shutdown.cpp)\n",
          code);
  wyqd_trace("wyqd_upcall_shutdown(0x%X) without its routine", code);
  abort();
}

void wyqd_upcall_client_died(const qdgl_client_id& id) {
  if (auto* routine = g_client_died.load()) {
    routine(id);
    return;
  }
  wyqd_trace("wyqd_upcall_client_died without its routine: the client's ports stay");
}
