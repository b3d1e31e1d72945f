// wyqd_upcalls.h: the calls that a lower layer of the cluster service makes
// into a layer above it, through routines the upper layer registers.
//
//   wyqd_upcall_shutdown(code)     the daemon's one way to end
//                                  (wyqd_shutdown.h); the replication
//                                  layer's MSCS control and join driver
//   wyqd_upcall_client_died(id)    a client connection dropped by the
//                                  server manager's ping check: the
//                                  notification manager ends its ports
//
// Each upper file registers its routine when the library is loaded (a
// static initialiser of wyqd_shutdown.cpp and wyqd_notify_manager.cpp), so
// every process that links the library has them before main runs.  A
// shutdown without its routine stops the process with a line naming the
// call; a client death without one is traced and dropped.
//
// Threads: registration happens before any thread starts; the calls come
// from any thread.
#pragma once

#include <stdint.h>

#include "qdgl_client_id.h"

// A routine registered replaces the one before it; a shutdown routine
// must not return.
void wyqd_upcalls_register_shutdown(void (*routine)(uint32_t code));
void wyqd_upcalls_register_client_died(void (*routine)(const qdgl_client_id& id));

[[noreturn]] void wyqd_upcall_shutdown(uint32_t code);
void wyqd_upcall_client_died(const qdgl_client_id& id);
