// qdcc_misc.h: helpers shared by the daemon manager and the controller.
//
// Each returns a 32-bit status code (qdcc_block.h) and never throws;
// QDCC_RC_INVALID_PARAMETER (0x20000000) for a missing argument.  Any
// thread; no state is kept.
#pragma once

#include <signal.h>

#include <cstdint>

#include "qdcc_block.h"
#include "qdpl_shared.h"

// The kernel-object name of the block's shared memory: the first row's
// mem_shared_name of qdccmgr_environment in the database, mapped (qdcf
// kind 1); freed with qdpl_free.  QDCC_RC_DB_ACCESS when the database, the
// table or its row iterator cannot be opened; the column reader's code;
// 0 with *name null for an empty table.
uint32_t qdcc_get_mem_name(const char* database_path, char** name);

// The calling process's id.
uint32_t qdcc_get_pid(uint32_t* pid);

// 0 when a process of that id runs (a zombie has ended); QDCC_RC_NOT_ALIVE
// (0x0e) otherwise; QDCC_RC_INVALID_PARAMETER for pid 0.
uint32_t qdcc_process_alive(uint32_t pid);

// Tries to take the lock without waiting: *held 1 when another thread or
// process holds it; 0 when it could be taken (also from an owner that
// died), and it is then released at once.  QDCC_RC_PROBE_WAIT (0x20020003)
// when the wait failed.
uint32_t qdcc_lock_probe(qdpl_lock_shared lock, int* held);

// The component side's watcher thread (qdcc.h): its thread name, and the
// signal by which the controller's crash path deletes it (it then ends at
// the stop without the stop callback).
#define QDCC_WATCHER_THREAD_NAME "qdcc_watcher"
#define QDCC_WATCHER_DELETE_SIGNAL SIGUSR1

// Deletes the watcher thread `thread` of component process pid: signals it
// when /proc shows that thread of that process by the watcher's name, else
// does nothing (a process or thread id reused by a stranger is left alone).
// 0 when signalled, QDCC_RC_NOT_ALIVE when no such watcher exists,
// QDCC_RC_INVALID_PARAMETER for pid or thread 0.
uint32_t qdcc_watcher_delete(uint32_t pid, uint32_t thread);
