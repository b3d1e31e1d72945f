// The component side of daemon control over the node's daemon-control block
// (see qdcc.h).
//
// Registration, state diagram (under g_mutex):
//   unregistered --alive ok--> alive --ready ok--> ready
//   unregistered --alive fails--> unregistered (the attachments made are
//                                               kept for the next try)
// Invariants:
//  1. The block, its three locks, the component lock and comp_sem, once
//     attached, stay attached while the process lives.
//  2. The watcher thread holds the component lock before pid is written and
//     comp_sem posted, and holds it until the process ends, unless it was
//     deleted by the controller's crash path (then it ends at the stop).
//  3. The stop callback runs at most once, on the watcher of the current
//     registration, and never after a deletion.
#include "qdcc.h"

#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "qdcc_block.h"
#include "qdcc_misc.h"
#include "qdcf.h"
#include "qdpl.h"
#include "qdpl_session.h"
#include "qdpl_shared.h"
#include "qdwin/kobj.h"
#include "qdwin/privilege_mask.h"
#include "qdwin/process.h"
#include "qdwin/shutdown.h"

namespace {

struct attachment {
  qdpl_mem mem = nullptr;
  QDCC_CONFIG* block = nullptr;
  qdpl_lock_shared block_lock = nullptr;
  qdpl_lock_shared stop_lock = nullptr;
  qdpl_lock_shared controller_lock = nullptr;
  qdpl_lock_shared component_lock = nullptr;
  uint32_t index = 0;  // the record's index in components
};

std::mutex g_mutex;
attachment g_att;
bool g_alive = false;
bool g_ready = false;
bool g_exit_hook = false;
qdcc_stop_callback g_stop = nullptr;
// Generation of the registration whose watcher may run the callback.
std::atomic<uint32_t> g_generation{0};
// Set by the crash path's deletion (a signal): no callback any more.
std::atomic<bool> g_deleted{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void on_delete_signal(int) { g_deleted.store(true); }

QDCC_COMPONENT& record() { return g_att.block->components[g_att.index]; }

// Normal end of the process: the component no longer runs.
void clear_pid_at_exit() {
  if (!g_att.block) return;
  uint32_t& pid = record().pid;
  if (qdcc_word_load(pid) == qdwin::current_process_id()) qdcc_word_store(pid, 0u);
}

qdcc_rc lock_by_offset(uint32_t offset, qdpl_lock_shared* lock, int attach) {
  if (*lock) return QDCC_RC_OK;
  const char* name = qdcc_pool_string(*g_att.block, offset);
  if (!name || !*name) return QDCC_RC_NO_CHANNEL;
  return qdpl_lock_shared_new(lock, name, attach) == QDPL_RC_OK ? QDCC_RC_OK : QDCC_RC_NO_CHANNEL;
}

// Whether the record being started is this process's: its program is this
// process's executable, and no other live process has claimed it (a
// program started by hand while daemon control runs must not take over a
// record).
bool started_for(const QDCC_COMPONENT& r) {
  const char* program = qdcc_pool_string(*g_att.block, r.program_offset);
  struct stat mine, theirs;
  if (!program || stat("/proc/self/exe", &mine) != 0 || stat(program, &theirs) != 0 ||
      mine.st_dev != theirs.st_dev || mine.st_ino != theirs.st_ino)
    return false;
  const uint32_t pid = qdcc_word_load(r.pid);
  return pid == 0 || pid == qdwin::current_process_id() || !qdwin::process_alive(pid);
}

// Attaches what the component holds (invariant 1) and finds its record.
qdcc_rc attach_locked() {
  if (!g_att.block) {
    char* db = nullptr;
    if (qdcf_get_db_name(qdcf_scope_computer, &db) != 0) return QDCC_RC_NOT_CONTROLLED;
    char* name = nullptr;
    uint32_t rc = qdcc_get_mem_name(db, &name);
    qdpl_free(db);
    if (rc != 0 || !name) {
      qdpl_free(name);
      return QDCC_RC_NOT_CONTROLLED;
    }
    void* at = nullptr;
    qdpl_rc m = qdpl_mem_shared_new(&g_att.mem, &at, name, 1, static_cast<int>(QDCC_BLOCK_SIZE));
    qdpl_free(name);
    if (m == QDPL_RC_NOT_FOUND) return QDCC_RC_NOT_CONTROLLED;
    if (m != QDPL_RC_OK) return QDCC_RC_NO_CHANNEL;
    g_att.block = static_cast<QDCC_CONFIG*>(at);
  }
  QDCC_CONFIG& b = *g_att.block;
  qdcc_rc rc = lock_by_offset(b.lock_shared_name_offset, &g_att.block_lock, 1);
  if (rc == QDCC_RC_OK)
    rc = lock_by_offset(b.lock_shared_daemon_comp_name_offset, &g_att.stop_lock, 1);
  if (rc == QDCC_RC_OK)
    rc = lock_by_offset(b.lock_shared_daemon_name_offset, &g_att.controller_lock, 1);
  if (rc != QDCC_RC_OK) return rc;
  // The record being started; everything read from the block is bounded.
  const uint32_t count = qdcc_word_load(b.count);
  const uint32_t position = qdcc_word_load(b.start_position);
  if (count == 0 || count > QDCC_MAX_COMPONENTS || position >= count) return QDCC_RC_NO_CHANNEL;
  const uint32_t index = qdcc_word_load(b.startup_order[position]);
  if (index >= count) return QDCC_RC_NO_CHANNEL;
  if (g_att.component_lock && index != g_att.index) return QDCC_RC_NO_CHANNEL;
  if (!started_for(b.components[index])) return QDCC_RC_NO_CHANNEL;
  g_att.index = index;
  rc = lock_by_offset(b.components[index].lock_name_offset, &g_att.component_lock, 0);
  if (rc != QDCC_RC_OK) return rc;
  qdpl_sem_shared_attach(qdcc_word_load(b.mgr_sem));  // kept alive like comp_sem; unused here
  return qdpl_sem_shared_attach(qdcc_word_load(b.comp_sem)) == QDPL_RC_OK ? QDCC_RC_OK
                                                                           : QDCC_RC_NO_CHANNEL;
}

// Whether the process runs (an ended one that nobody reaped yet does not).
bool process_runs(uint32_t pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%u/stat", pid);
  FILE* f = fopen(path, "re");
  if (!f) return false;
  char line[512] = {};
  const bool read = fgets(line, sizeof line, f) != nullptr;
  fclose(f);
  const char* end = read ? strrchr(line, ')') : nullptr;
  return end && end[1] == ' ' && end[2] != 'Z' && end[2] != 'X';
}

// At the stop signal, the components before this one in the shut-down
// order end first: each is waited for until its pid is cleared or its
// process is gone, at most its shut-down time-out (the time the controller
// gives it before terminating it).  So a daemon stops while the daemons it
// uses (listed after it) still serve.
void wait_for_earlier_components() {
  const QDCC_CONFIG& b = *g_att.block;
  const uint32_t count = qdcc_word_load(b.count);
  if (count == 0 || count > QDCC_MAX_COMPONENTS) return;
  for (uint32_t k = 0; k < count; ++k) {
    const uint32_t i = qdcc_word_load(b.shutdown_order[k]);
    if (i == g_att.index) return;
    if (i >= count) continue;
    const QDCC_COMPONENT& c = b.components[i];
    const uint32_t timeout = qdcc_word_load(c.shutdown_timeout);
    for (uint32_t waited = 0; waited < timeout; waited += 10) {
      const uint32_t pid = qdcc_word_load(c.pid);
      if (pid == 0 || !process_runs(pid)) break;
      qdpl_sleep(10);
    }
  }
}

struct watcher_start {
  qdpl_lock_shared component_lock;
  qdpl_lock_shared stop_lock;
  uint32_t generation;
  std::mutex m;
  std::condition_variable cv;
  bool decided = false;
  bool holding = false;
};

// The watcher: holds the component lock, waits for the stop lock.
uint32_t watcher(void* p) {
  std::shared_ptr<watcher_start> start = std::move(*static_cast<std::shared_ptr<watcher_start>*>(p));
  delete static_cast<std::shared_ptr<watcher_start>*>(p);
  pthread_setname_np(pthread_self(), QDCC_WATCHER_THREAD_NAME);
  const bool holding = qdpl_lock_shared_req_block(start->component_lock) == QDPL_RC_OK;
  {
    std::lock_guard<std::mutex> lock(start->m);
    start->decided = true;
    start->holding = holding;
  }
  start->cv.notify_all();
  if (!holding) return 1;
  qdpl_lock_shared_req_block(start->stop_lock);
  qdpl_lock_shared_rel(start->stop_lock);  // at once: the other watchers take it next
  if (g_deleted.load() || g_generation.load() != start->generation) return 0;
  wait_for_earlier_components();
  if (g_deleted.load() || g_generation.load() != start->generation) return 0;
  qdcc_stop_callback stop;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    stop = g_stop;
  }
  if (stop) stop();
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    uint32_t& pid = record().pid;
    if (qdcc_word_load(pid) == qdwin::current_process_id()) qdcc_word_store(pid, 0u);
  }
  for (;;) qdpl_sleep(-1);  // the component lock is held until the process ends
}

// Starts the watcher and waits until it holds the component lock.
qdcc_rc start_watcher_locked(uint32_t* thread_id) {
  auto start = std::make_shared<watcher_start>();
  start->component_lock = g_att.component_lock;
  start->stop_lock = g_att.stop_lock;
  start->generation = g_generation.load();
  auto* carried = new std::shared_ptr<watcher_start>(start);
  qdwin::handle thread = qdwin::create_thread(0, watcher, carried, thread_id);
  if (!thread) {
    delete carried;
    return QDCC_RC_NO_THREAD;
  }
  qdwin::close_handle(thread);
  std::unique_lock<std::mutex> lock(start->m);
  start->cv.wait(lock, [&] { return start->decided; });
  return start->holding ? QDCC_RC_OK : QDCC_RC_NO_CHANNEL;
}

}  // namespace

extern "C" qdcc_rc qdcc_service_alive(qdcc_stop_callback stop) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!stop || g_alive) return QDCC_RC_INVALID_PARAMETER;
  qdcc_rc rc = attach_locked();
  if (rc != QDCC_RC_OK) return rc;
  struct sigaction sa {};
  sa.sa_handler = on_delete_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  if (sigaction(QDCC_WATCHER_DELETE_SIGNAL, &sa, nullptr) != 0) return QDCC_RC_NO_THREAD;
  g_stop = stop;
  g_generation.fetch_add(1);
  uint32_t thread_id = 0;
  rc = start_watcher_locked(&thread_id);
  if (rc != QDCC_RC_OK) {
    g_generation.fetch_add(1);  // a watcher that got as far never runs the callback
    return rc;
  }
  QDCC_COMPONENT& r = record();
  qdcc_word_store(r.watcher_thread, thread_id);
  qdcc_word_store(r.pid, qdwin::current_process_id());
  if (!g_exit_hook) g_exit_hook = atexit(clear_pid_at_exit) == 0;
  if (qdpl_sem_shared_post(qdcc_word_load(g_att.block->comp_sem)) != QDPL_RC_OK) {
    g_generation.fetch_add(1);
    qdcc_word_store(r.pid, 0u);
    return QDCC_RC_NO_CHANNEL;
  }
  g_alive = true;
  return QDCC_RC_OK;
}

extern "C" qdcc_rc qdcc_service_ready(void) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_alive || g_ready) return QDCC_RC_INVALID_PARAMETER;
  if (qdpl_sem_shared_post(qdcc_word_load(g_att.block->comp_sem)) != QDPL_RC_OK)
    return QDCC_RC_NO_CHANNEL;
  g_ready = true;
  return QDCC_RC_OK;
}


extern "C" qdcc_rc qdcc_node_shutdown(int reboot) {
  (void)reboot;
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_alive) return QDCC_RC_NOT_CONTROLLED;
  qdcc_word_store(g_att.block->state, static_cast<uint32_t>(QDCC_STATE_NODE_SHUTDOWN));
  // A controller that is gone (the manager's stop ends it before the
  // components) would never carry the request out: it is made here, with
  // the block's settings, as the controller makes it.
  const uint32_t controller = qdcc_word_load(g_att.block->controller_pid);
  if (controller != 0 && !process_runs(controller)) {
    const uint32_t before = qdwin::enabled_privileges().fetch_or(qdwin::PRIVILEGE_SHUTDOWN);
    const bool made = qdwin::InitiateSystemShutdown(
        nullptr, "Node shutdown asked for by a component after daemon control stopped",
        qdcc_word_load(g_att.block->node_shutdown_seconds), false,
        qdcc_word_load(g_att.block->reboot) == 1);
    if (!(before & qdwin::PRIVILEGE_SHUTDOWN)) qdwin::enabled_privileges().fetch_and(~qdwin::PRIVILEGE_SHUTDOWN);
    if (!made) return QDCC_RC_NO_CHANNEL;
  }
  return QDCC_RC_OK;
}

extern "C" qdcc_rc qdcc_blue_screen(int value) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_alive) return QDCC_RC_NOT_CONTROLLED;
  qdcc_word_store(g_att.block->dump_requested[g_att.index], value > 0 ? int32_t{value} : int32_t{0});
  return QDCC_RC_OK;
}
