// Helpers of daemon control shared by its programs and the component side.
#include "qdcc_misc.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "qdcc_config.h"
#include "qdpl.h"
#include "qdql_api.h"
#include "qdcc_trace.h"
#include "qdtr.h"
#include "qdwin/kobj.h"
#include "qdwin/process.h"

namespace {

// Each helper checks its arguments first, returns a status code and hands results back through
// pointers. The name lookup opens its own database context for each call; the process, lock and
// thread helpers ask the system directly, so their answers hold only for the moment of the call.
constexpr auto kOpenExisting = static_cast<qdql_action_requested>(18);

}  // namespace

uint32_t qdcc_get_mem_name(const char* database_path, char** name) {
  QDCC_ENTRY(0x4B010110u, " database name = %s ", database_path ? database_path : "");
  if (!database_path || !name) return QDCC_RC_INVALID_PARAMETER;
  *name = nullptr;
  qdql_context* db = nullptr;
  if (qdql_database_open(&db, database_path, kOpenExisting, qdql_snapshot_scope) != 0)
    return QDCC_RC_DB_ACCESS;
  qdql_relation* table = nullptr;
  if (qdql_table_new(&table, db, "select * from %i", "qdccmgr_environment") != 0)
    return qdcc_read_abort(db, nullptr, nullptr, QDCC_RC_DB_ACCESS);
  qdql_cursor* row = nullptr;
  uint32_t rc = qdql_row_iter_new(&row, table);
  // An empty table returns 0 with *name still null, so a caller must test both, as
  // qdcc_daemon_main does.
  if (rc == QDQL_NO_MORE) return qdcc_read_abort(db, nullptr, table, 0);
  if (rc != 0) return qdcc_read_abort(db, nullptr, table, QDCC_RC_DB_ACCESS);
  // The column is read while the arguments are evaluated, so before qdcc_read_abort receives the
  // row and table; the reader's code is passed on to it.
  return qdcc_read_abort(db, row, table, qdcc_get_name(row, "mem_shared_name", name));
}

uint32_t qdcc_get_pid(uint32_t* pid) {
  QDCC_ENTRY(0x4B010120u, " token %p ", static_cast<void*>(pid));
  if (!pid) return QDCC_RC_INVALID_PARAMETER;
  *pid = qdwin::current_process_id();
  return 0;
}

uint32_t qdcc_process_alive(uint32_t pid) {
  QDCC_ENTRY(0x4B010130u, " process = %p ", reinterpret_cast<void*>(static_cast<uintptr_t>(pid)));
  if (pid == 0) return QDCC_RC_INVALID_PARAMETER;
  return qdwin::process_alive(pid) ? 0 : QDCC_RC_NOT_ALIVE;
}

uint32_t qdcc_lock_probe(qdpl_lock_shared lock, int* held) {
  QDCC_ENTRY(0x4B010140u, " token = %p, status = %d ", static_cast<void*>(lock), held ? *held : 0);
  if (!lock || !held) return QDCC_RC_INVALID_PARAMETER;
  const uint32_t r = qdwin::wait(lock, 0);
  if (r == qdwin::WAIT_TIMEOUT) {
    *held = 1;
    return 0;
  }
  // An abandoned wait also takes ownership, so it must reach the release below, or the probe
  // itself would keep the lock.
  if (r != qdwin::WAIT_OBJECT_0 && r != qdwin::WAIT_ABANDONED) return QDCC_RC_PROBE_WAIT;
  qdwin::release_mutex(lock);
  *held = 0;
  return 0;
}

uint32_t qdcc_watcher_delete(uint32_t pid, uint32_t thread) {
  if (pid == 0 || thread == 0) return QDCC_RC_INVALID_PARAMETER;
  char path[64];
  // Two ten-digit ids give 37 characters, well within the buffer.
  std::snprintf(path, sizeof path, "/proc/%u/task/%u/comm", pid, thread);
  FILE* f = std::fopen(path, "r");
  if (!f) return QDCC_RC_NOT_ALIVE;
  char comm[32] = {};
  const size_t n = std::fread(comm, 1, sizeof comm - 1, f);
  std::fclose(f);
  // The kernel ends the name with a newline, which would make the comparison fail.
  if (n > 0 && comm[n - 1] == '\n') comm[n - 1] = '\0';
  if (std::strcmp(comm, QDCC_WATCHER_THREAD_NAME) != 0) return QDCC_RC_NOT_ALIVE;
  // tgkill names both process and thread: a plain kill could deliver the signal to another thread
  // of the component.
  if (syscall(SYS_tgkill, static_cast<pid_t>(pid), static_cast<pid_t>(thread),
              QDCC_WATCHER_DELETE_SIGNAL) != 0)
    return QDCC_RC_NOT_ALIVE;
  return 0;
}
