// The daemon manager's commands: start, stop, restart, the probes of what an
// earlier start left behind, and the proven termination of its processes.
#include "qdccmgr.h"

#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qdcc_block.h"
#include "qdcc_config.h"
#include "qdcc_misc.h"
#include "qdcc_os.h"
#include "qdcc_trace.h"
#include "qdcc_words.h"
#include "qdcf.h"
#include "qdlg.h"
#include "qdpl.h"
#include "qdpl_session.h"
#include "qdpl_shared.h"
#include "qdtr_init.h"
#include "qdwin/kobj.h"

namespace {

using namespace qdcc_words;

// Carries out one start, stop or restart of the node's daemons. A command reads the configuration,
// then probes named locks and the shared block for what an earlier run left. A start creates the
// block, locks and semaphores, launches the controller and waits on a semaphore while progress
// shows in the block's state word. A stop opens the components' descriptors, ends the controller,
// then ends the components in shut-down order. An objects value carries the handles through these
// steps. The manager lock stays held during a start, which is how other commands notice it.
constexpr uint32_t kLeftoversRemoved = 0x0d;
// Passes only between the probes: qdcc_probe replaces it with the result of qdcc_clean_components,
// so the commands never see it.
constexpr uint32_t kNoControllerLock = 0x15;

void drop(qdpl_lock_shared& l, int mode);

// The handles of one command; what a command leaves open is closed with it
// (the named objects live on while the controller and components hold them).
struct objects {
  qdcc_record* record = nullptr;
  qdpl_mem memory = nullptr;
  QDCC_CONFIG* block = nullptr;
  qdpl_lock_shared block_lock = nullptr, manager_lock = nullptr, stop_lock = nullptr,
                   controller_lock = nullptr;
  qdpl_lock_shared component_locks[QDCC_MAX_COMPONENTS] = {};
  // True from the granted request of manager_lock to its release. Code that releases the lock
  // early clears the flag, or the destructor would release it a second time.
  bool manager_held = false;
  qdpl_sem_shared comp_sem = 0, mgr_sem = 0;

  objects() = default;
  objects(const objects&) = delete;
  objects& operator=(const objects&) = delete;
  // May run after qdcc_cleanup has closed the locks: drop nulls each slot and delete_semaphores
  // zeroes the ids, so closed handles are skipped here. The memory goes last; block points into it
  // and is dead afterwards.
  ~objects() {
    for (auto& l : component_locks) drop(l, 2);
    if (manager_lock && manager_held) qdpl_lock_shared_rel(manager_lock);
    for (qdpl_lock_shared* l : {&manager_lock, &controller_lock, &stop_lock, &block_lock})
      drop(*l, 2);
    for (qdpl_sem_shared sem : {comp_sem, mgr_sem})
      if (sem) qdpl_sem_shared_delete(sem, 2);
    if (memory) qdpl_mem_shared_delete(memory, 3);
  }
};

uint32_t count_of(const QDCC_CONFIG& b) {
  // The count comes from memory shared with other processes, so it is read once and clamped; loops
  // bounded by it stay inside component_locks.
  const uint32_t n = word(b.count);
  return n > QDCC_MAX_COMPONENTS ? QDCC_MAX_COMPONENTS : n;
}

int index_at(const QDCC_CONFIG& b, const uint32_t* order, uint32_t k) {
  if (k >= count_of(b)) return -1;
  // The order table is shared data as well: an entry that names no configured component gives -1,
  // and the caller skips it. With 3 components, entry 5 gives -1.
  const uint32_t i = word(order[k]);
  return i < count_of(b) ? static_cast<int>(i) : -1;
}

void drop(qdpl_lock_shared& l, int mode) {
  // The slot is taken by reference and nulled, so dropping it again does nothing.
  if (l) qdpl_lock_shared_delete(l, mode);
  l = nullptr;
}

void delete_semaphores(objects& o) {
  if (o.comp_sem) qdpl_sem_shared_delete(o.comp_sem, 2);
  if (o.mgr_sem) qdpl_sem_shared_delete(o.mgr_sem, 2);
  o.comp_sem = o.mgr_sem = 0;
}

// mode 0: every lock handle; mode 1: the component locks only.
uint32_t qdcc_cleanup(objects& o, int mode, uint32_t code) {
  for (auto& l : o.component_locks) drop(l, 2);
  // Mode 1 leaves the other handles to the destructor, or to a start that goes on with the same
  // objects. The code passes through unchanged, so callers can clean up and return in one
  // statement.
  if (mode == 1) return code;
  if (o.manager_lock && o.manager_held) qdpl_lock_shared_rel(o.manager_lock);
  o.manager_held = false;
  drop(o.manager_lock, 2);
  drop(o.controller_lock, 2);
  drop(o.stop_lock, 2);
  drop(o.block_lock, 2);
  return code;
}

// Whether the lock is held by someone (its holder lives).
bool held(qdpl_lock_shared lock) {
  int h = 0;
  // A failed probe counts as not held, so doubt about a lock prevents a kill.
  return lock && qdcc_lock_probe(lock, &h) == 0 && h == 1;
}

// Attaches a lock by name when it is not attached yet; false when it does
// not exist.
bool attach(qdpl_lock_shared& slot, const std::string& name) {
  // The last argument 1 opens an existing lock; qdcc_create_objects passes 0 to create one. A
  // filled slot is kept, so repeated calls open no second handle.
  return slot || (!name.empty() && qdpl_lock_shared_new(&slot, name.c_str(), 1) == 0);
}

// A process proven the one a record names: its descriptor opened first,
// then its program checked and the lock that shows it lives found held.
// Waits up to wait_ms for it to end on its own before it is terminated.
void terminate_proven(uint32_t pid, const std::string& program, qdpl_lock_shared lock,
                      long wait_ms) {
  if (pid == 0 || program.empty()) return;
  const int fd = qdcc_os().open_pid(pid);
  if (fd < 0) return;
  // A null lock skips the lock test and leaves the program check to decide alone;
  // terminate_targets is stricter and spares a process whose lock is missing.
  if ((!lock || held(lock)) && qdcc_os().runs_program(fd, pid, program)) {
    struct pollfd p = {fd, POLLIN, 0};
    // Polls every 10 ms and shortens the last sleep: wait_ms 25 sleeps 10, 10 and 5. With 0 the
    // loop is skipped.
    for (long waited = 0; waited < wait_ms && ::poll(&p, 1, 0) == 0; waited += 10)
      qdcc_os().sleep(wait_ms - waited < 10 ? wait_ms - waited : 10);
    if (::poll(&p, 1, 0) == 0) qdcc_os().kill(fd);
  }
  ::close(fd);
}

std::string program_of(const QDCC_CONFIG& b, int i) {
  return pool_text(b, b.components[i].program_offset);
}

// A component process to end, opened before its stop signal is given.
struct target {
  // Owned by the target until terminate_targets closes it; target itself has no destructor, so
  // every list from targets_of must be passed there.
  int fd = -1;
  uint32_t pid = 0;
  std::string program;
  // Borrowed from objects::component_locks. Those locks must stay open until terminate_targets has
  // run, so cleanup comes after it.
  qdpl_lock_shared lock = nullptr;
  long wait = 0;  // its shut-down time, ms
};

// The components of the shut-down order that run now, each opened at once.
// A component that cleared its pid on its stop signal but still runs is
// found through its watcher thread.
std::vector<target> targets_of(objects& o) {
  std::vector<target> out;
  const QDCC_CONFIG& b = *o.block;
  for (uint32_t k = 0; k < count_of(b); ++k) {
    const int i = index_at(b, b.shutdown_order, k);
    if (i < 0) continue;
    // The result needs no test: without the lock, held() is false later and the component is not
    // killed.
    attach(o.component_locks[i], o.record->priv.component_lock_names[i]);
    target t;
    t.pid = word(b.components[i].pid);
    if (t.pid == 0) t.pid = qdcc_os().watcher_process(word(b.components[i].watcher_thread));
    // When neither a pid nor a watcher was found the pid is 0, open_pid gives -1 and the component
    // is left out.
    t.fd = qdcc_os().open_pid(t.pid);
    if (t.fd < 0) continue;
    t.program = program_of(b, i);
    t.lock = o.component_locks[i];
    t.wait = static_cast<long>(word(b.components[i].shutdown_timeout));
    out.push_back(t);
  }
  return out;
}

// In shut-down order: each given its shut-down time when patient, then
// terminated when it still runs and is proven the record's (its program,
// its lock held).
void terminate_targets(std::vector<target>& ts, bool patient) {
  for (target& t : ts) {
    struct pollfd p = {t.fd, POLLIN, 0};
    const long wait = patient ? t.wait : 0;
    // The waits run one after another, each starting when the previous target is done. Shut-down
    // times of 2000 and 3000 ms can therefore add up to about 5 seconds.
    for (long waited = 0; waited < wait && ::poll(&p, 1, 0) == 0; waited += 10)
      qdcc_os().sleep(wait - waited < 10 ? wait - waited : 10);
    // The proof is made after the wait, not when the descriptor was opened, so it describes the
    // process at the moment of the kill.
    if (::poll(&p, 1, 0) == 0 && held(t.lock) && qdcc_os().runs_program(t.fd, t.pid, t.program))
      qdcc_os().kill(t.fd);
    ::close(t.fd);
  }
  ts.clear();
}

void terminate_components(objects& o, bool patient) {
  std::vector<target> ts = targets_of(o);
  terminate_targets(ts, patient);
}

std::string own_program() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  // An empty result makes terminate_proven return at once, so an unreadable link leads to no kill.
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

uint32_t attach_memory(objects& o) {
  // Several steps may ask for the block in one command; the first success is kept. block is set
  // only together with memory, so a non-null block means it is attached.
  if (o.memory) return 0;
  void* at = nullptr;
  const uint32_t rc = qdpl_mem_shared_new(&o.memory, &at, o.record->priv.mem_shared_name.c_str(),
                                          1, static_cast<int>(QDCC_BLOCK_SIZE));
  if (rc == 0) o.block = static_cast<QDCC_CONFIG*>(at);
  return rc;
}

void trace_off() {
  char* p = nullptr;
  if (qdcf_get_name(qdcf_name_exe, "qdtrc", &p) != 0) return;
  // The exit code is ignored, so a trace command that fails or runs out of time does not change
  // the result of the stop.
  qdcc_os().run({p, "off"}, kCommandWait);
  qdpl_free(p);
}

// ---- Probes -----------------------------------------------------------------------

uint32_t qdcc_probe_manager(objects& o, int mode) {
  QDCC_ENTRY(0x4B020500u, "CMD = %d", mode);
  qdpl_lock_shared lock = nullptr;
  const uint32_t rc = qdpl_lock_shared_new(&lock, o.record->priv.lock_shared_mgr_name.c_str(), 1);
  // Any other failure is taken to mean that no start is running, and 0 lets qdcc_probe go on to
  // the controller.
  if (rc != 0) return rc == QDPL_RC_INVALID_PARAMETER ? QDPL_RC_INVALID_PARAMETER : 0;
  int h = 0;
  if (qdcc_lock_probe(lock, &h) != 0) {
    drop(lock, 2);
    return QDCC_RC_LOCK_FAILED;
  }
  if (h == 0) {
    drop(lock, 2);
    return 0;
  }
  // A start refuses to run beside another start, while a stop goes on to end it.
  if (mode == 0) {
    drop(lock, 2);
    return QDCC_RC_ALREADY_EXISTS;
  }
  // A start command still runs: end it, its controller and its components.
  if (attach_memory(o) != 0) {
    drop(lock, 2);
    return QDCC_RC_NOT_EXIST;
  }
  const QDCC_CONFIG& b = *o.block;
  // The components are opened before the manager and controller are ended, while the block still
  // describes them. They are terminated last, after the controller that runs them is gone.
  std::vector<target> ts = targets_of(o);
  // The running start is another process of this same executable, so this program's own path
  // serves as its proof. The lock is part of that proof and is dropped only afterwards.
  terminate_proven(word(b.manager_pid), own_program(), lock, 0);
  drop(lock, 2);
  attach(o.controller_lock, pool_text(b, b.lock_shared_daemon_name_offset));
  terminate_proven(word(b.controller_pid), o.record->priv.controller_path, o.controller_lock, 0);
  terminate_targets(ts, true);
  return qdcc_cleanup(o, 0, kLeftoversRemoved);
}

uint32_t qdcc_probe_controller(objects& o, int mode) {
  qdpl_lock_shared lock = nullptr;
  const uint32_t rc =
      qdpl_lock_shared_new(&lock, o.record->priv.lock_shared_daemon_name.c_str(), 1);
  if (rc != 0) return rc == QDPL_RC_INVALID_PARAMETER ? QDPL_RC_INVALID_PARAMETER
                                                      : kNoControllerLock;
  int h = 0;
  if (qdcc_lock_probe(lock, &h) != 0) {
    drop(lock, 2);
    return QDCC_RC_LOCK_FAILED;
  }
  if (h == 1) {
    o.controller_lock = lock;  // kept for the stop's proof
    // A living controller is what a stop expects, so it gets 0 and goes on; a start is refused.
    return mode == 1 ? 0 : QDCC_RC_ALREADY_EXISTS;
  }
  drop(lock, 3);
  // A start takes the same answer as for a missing lock, which sends qdcc_probe on to
  // qdcc_clean_components.
  if (mode == 0) return kNoControllerLock;
  // A controller died and left its objects: its components end at once.
  if (attach_memory(o) != 0) return QDCC_RC_NOT_EXIST;
  terminate_components(o, false);
  trace_off();
  return qdcc_cleanup(o, 1, kLeftoversRemoved);
}

uint32_t qdcc_clean_components(objects& o, int mode) {
  const uint32_t rc = attach_memory(o);
  if (rc == 0) {
    // A dead controller's components that still hold the block: removing
    // them is a complete stop.
    terminate_components(o, false);
    // For a start this is clear ground, so 0 lets it go on. The block stays attached, and
    // qdcc_start deletes it before creating a new one.
    if (mode == 0) return qdcc_cleanup(o, 1, 0);
    trace_off();
    return qdcc_cleanup(o, 1, kLeftoversRemoved);
  }
  // No block means nothing was left behind: good for a start, while a stop has nothing to act on
  // and reports that.
  if (rc == QDPL_RC_NOT_FOUND) return mode == 0 ? 0 : QDCC_RC_NOT_EXIST;
  return QDCC_RC_MEM_NOT_ATTACHED;
}

uint32_t qdcc_probe(objects& o, int mode) {
  // The manager comes first because a start in progress may not have launched its controller yet;
  // looking at the controller first could take its objects for leftovers.
  uint32_t rc = qdcc_probe_manager(o, mode);
  if (rc != 0) return rc;
  rc = qdcc_probe_controller(o, mode);
  if (rc == kNoControllerLock) return qdcc_clean_components(o, mode);
  return rc;
}

// ---- Start ------------------------------------------------------------------------

uint32_t qdcc_create_objects(objects& o) {
  qdcc_record& r = *o.record;
  // Names come from the record's own block, because the shared one is filled only later, by
  // qdcc_copy_config in qdcc_start.
  const QDCC_CONFIG& b = r.block;
  // Undoes whatever part of the set exists: slots not yet created are null and skipped. The
  // manager lock is released before its handle is closed.
  auto fail = [&](uint32_t code) {
    for (auto& l : o.component_locks) drop(l, 2);
    drop(o.controller_lock, 2);
    drop(o.stop_lock, 2);
    if (o.manager_held) qdpl_lock_shared_rel(o.manager_lock);
    o.manager_held = false;
    drop(o.manager_lock, 2);
    drop(o.block_lock, 2);
    return code;
  };
  auto create = [](qdpl_lock_shared& slot, const std::string& name) {
    return !name.empty() && qdpl_lock_shared_new(&slot, name.c_str(), 0) == 0;
  };
  if (!create(o.block_lock, pool_text(b, b.lock_shared_name_offset)))
    return fail(QDCC_RC_MUTEX_NOT_CREATED);
  if (!create(o.manager_lock, r.priv.lock_shared_mgr_name)) return fail(QDCC_RC_MUTEX_NOT_CREATED);
  // Held from here until the start has succeeded or failed, so that qdcc_probe_manager in another
  // command finds this start.
  if (qdpl_lock_shared_req_block(o.manager_lock) != 0) return fail(QDCC_RC_LOCK_FAILED);
  o.manager_held = true;
  if (!create(o.stop_lock, pool_text(b, b.lock_shared_daemon_comp_name_offset)))
    return fail(QDCC_RC_MUTEX_NOT_CREATED);
  if (!create(o.controller_lock, pool_text(b, b.lock_shared_daemon_name_offset)))
    return fail(QDCC_RC_MUTEX_NOT_CREATED);
  for (uint32_t i = 0; i < count_of(b); ++i)
    if (!create(o.component_locks[i], r.priv.component_lock_names[i]))
      return fail(QDCC_RC_MUTEX_NOT_CREATED);
  if (qdpl_sem_shared_new(&o.comp_sem, r.priv.sem_shared_daemon_comp_name.c_str(), 0) != 0)
    return qdcc_cleanup(o, 0, QDCC_RC_SEM_NOT_CREATED);
  if (qdpl_sem_shared_new(&o.mgr_sem, r.priv.sem_shared_daemon_mgr_name.c_str(), 0) != 0) {
    delete_semaphores(o);
    return qdcc_cleanup(o, 0, QDCC_RC_SEM_NOT_CREATED);
  }
  // Recorded in the record before qdcc_start copies it to the shared block, which is where
  // qdcc_stop reads the two ids.
  r.block.comp_sem = o.comp_sem;
  r.block.mgr_sem = o.mgr_sem;
  return 0;
}

// The watcher of the controller: notices its end while the start waits.
struct controller_watch {
  objects* o = nullptr;
  qdwin::handle cancel = nullptr;
  qdpl_lock_shared lock = nullptr;
  std::thread thread;

  void run() {
    // The position gives the meaning: index 0 is the cancel event, index 1 the controller's lock.
    qdwin::handle objs[2] = {cancel, lock};
    const uint32_t r = qdwin::wait_multiple(2, objs, qdwin::INFINITE);
    // Only the lock's two outcomes go on: acquired after a release, or abandoned because its
    // holder died. A cancel or a failed wait ends the thread without touching the block.
    if (r != qdwin::WAIT_OBJECT_0 + 1 && r != qdwin::WAIT_ABANDONED + 1) return;
    QDCC_CONFIG& b = *o->block;
    if (qdpl_lock_shared_req_block(o->block_lock) != 0) return;
    // The state is read and changed under the block lock. A node shutdown or a controller that
    // gave up is already a final answer and must not be overwritten.
    const uint32_t s = word(b.state);
    if (s != QDCC_STATE_NODE_SHUTDOWN && s != QDCC_STATE_GIVEN_UP)
      store(b.state, QDCC_STATE_CONTROLLER_LOST);
    if (qdpl_sem_shared_post(o->mgr_sem) == 0) qdpl_lock_shared_rel(lock);
    qdpl_lock_shared_rel(o->block_lock);
  }

  void stop() {
    // Makes a second call do nothing: qdcc_launch stops the watcher itself and the destructor
    // calls this again.
    if (!thread.joinable()) return;
    qdwin::set_event(cancel);
    thread.join();
  }
  ~controller_watch() {
    stop();
    if (cancel) qdwin::close_handle(cancel);
    drop(lock, 2);
  }
};

// Entered holding the block lock; left holding it.
uint32_t qdcc_launch(objects& o, qdwin::process_handle& controller) {
  const std::string& path = o.record->priv.controller_path;
  uint32_t error = 0;
  controller = qdcc_os().create({path}, &error);
  if (!controller) {
    qdlg_log_write(kLogWarn, " QDCC CreateProcess failed %u \n", error);
    return QDCC_RC_CREATE_PROCESS;
  }
  QDCC_CONFIG& b = *o.block;
  // Given up for the whole wait, since the watcher needs this lock to record the controller's end.
  qdpl_lock_shared_rel(o.block_lock);
  controller_watch w;
  w.o = &o;
  const int timeout = o.record->priv.startup_timeout;
  uint32_t rc = 0;
  for (;;) {
    // The timeout limits one wait, not the whole start: every post and every timeout during a
    // retry begins a new one.
    rc = qdpl_sem_shared_wait_timed(o.mgr_sem, timeout);
    const uint32_t s = word(b.state);
    if (rc == QDPL_RC_TIMEOUT && s == QDCC_STATE_RETRY) std::fprintf(stderr, "Retry in progress \n");
    // First report of the controller. The watcher starts only now, because the controller's lock
    // can tell of its end only once the controller has taken it.
    if (s == QDCC_STATE_CONTROLLER_UP && rc == 0) {
      w.cancel = qdwin::create_event(nullptr, true, false);
      if (!w.cancel || qdpl_lock_shared_new(&w.lock, pool_text(b, b.lock_shared_daemon_name_offset).c_str(), 1) != 0) {
        rc = QDCC_RC_THREAD;
        break;
      }
      try {
        w.thread = std::thread([&w] { w.run(); });
      } catch (...) {
        rc = QDCC_RC_THREAD;
        break;
      }
      // Without the block lock, so only from 7: when the controller has
      // moved on meanwhile (every component running, a retry, its end seen
      // by the watcher) its new state stands and its post is the next wait's.
      replace(b.state, QDCC_STATE_CONTROLLER_UP, QDCC_STATE_ACKNOWLEDGED);
      continue;
    }
    if (s == QDCC_STATE_RETRY) continue;
    // A post with any other state is a failed start. For example, the watcher stores
    // CONTROLLER_LOST and posts: rc is 0, the state is not ALL_RUNNING, and the result is
    // QDCC_RC_TIMEOUT. A real timeout keeps its own code.
    if (rc == 0 && s != QDCC_STATE_ALL_RUNNING) rc = QDCC_RC_TIMEOUT;
    else if (rc != 0 && rc != QDPL_RC_TIMEOUT) rc = QDCC_RC_SEM_FAILURE;
    break;
  }
  // Must come before the block lock is taken again: the watcher may be waiting for that lock, and
  // joining it while holding the lock could wait forever.
  w.stop();
  qdpl_lock_shared_req_block(o.block_lock);
  // Recorded only for a successful start, for a later stop to find. After a failure qdcc_start
  // ends the controller through its own handle instead.
  if (rc == 0) store(b.controller_pid, qdwin::process_id(controller));
  return rc;
}

// A command's first steps: the configuration read fresh into record, then
// the probe of what an earlier run left (mode 0 start, 1 stop) into *probe.
uint32_t read_and_probe(const char* path, int mode, std::unique_ptr<qdcc_record>& record,
                        objects& o, uint32_t* probe) {
  record = std::make_unique<qdcc_record>();
  const uint32_t rc = qdcc_read_config(record.get(), path);
  if (rc != 0) return rc;
  // A plain pointer into the caller's record, which must outlive its use through o. The return
  // value reports read errors only; the probe's answer goes to *probe, so callers can treat the
  // two differently.
  o.record = record.get();
  *probe = qdcc_probe(o, mode);
  return 0;
}

uint32_t qdcc_start(const char* path, int restart) {
  QDCC_ENTRY(0x4B020200u, "qdpl_name = %s", path);
  std::unique_ptr<qdcc_record> record;
  objects o;
  uint32_t rc = 0;
  if (const uint32_t read = read_and_probe(path, 0, record, o, &rc); read != 0) return read;
  if (rc != 0) {
    if (o.block || attach_memory(o) == 0) {
      // The earlier run is still retrying its start, so this command reports that and counts as
      // successful instead of failing with the probe's code.
      if (word(o.block->state) == QDCC_STATE_RETRY) {
        std::printf("Retry in progress.\n");
        return qdcc_cleanup(o, 0, 0);
      }
    }
    return qdcc_cleanup(o, 0, rc);
  }
  // Removes a leftover block that the probe attached, so the new run does not begin on the old
  // contents.
  if (o.memory) qdpl_mem_shared_delete(o.memory, 3);
  o.memory = nullptr;
  void* at = nullptr;
  if (qdpl_mem_shared_new(&o.memory, &at, record->priv.mem_shared_name.c_str(), 0,
                          static_cast<int>(QDCC_BLOCK_SIZE)) != 0)
    return QDCC_RC_MEM_NOT_CREATED;
  o.block = static_cast<QDCC_CONFIG*>(at);
  rc = qdcc_create_objects(o);
  if (rc != 0) return rc;
  if (qdpl_lock_shared_req_block(o.block_lock) != 0) {
    delete_semaphores(o);
    return qdcc_cleanup(o, 0, QDCC_RC_BLOCK_LOCK);
  }
  // For failures while the block lock is held: it is released first, since qdcc_cleanup only
  // closes its handle.
  auto fail_locked = [&](uint32_t code) {
    qdpl_lock_shared_rel(o.block_lock);
    delete_semaphores(o);
    return qdcc_cleanup(o, 0, code);
  };
  rc = qdcc_copy_config(record.get(), o.block, 1);
  if (rc != 0) return fail_locked(rc);
  // Lets a stop that arrives during this start find and end this process through
  // qdcc_probe_manager.
  store(o.block->manager_pid, static_cast<uint32_t>(::getpid()));
  rc = qdtr_init();
  if (rc != 0) {
    qdlg_log_write(kLogError, " QDCC 5555 %d \n", static_cast<int>(rc));
    return fail_locked(rc);
  }
  // The pause comes after the objects exist and the manager lock is held, so another start is
  // refused during it.
  if (restart == 1) qdcc_os().sleep(static_cast<long>(word(o.block->restart_time_wait)));
  qdwin::process_handle controller = nullptr;
  rc = qdcc_launch(o, controller);
  if (rc != 0) {
    qdpl_lock_shared_rel(o.block_lock);
    // The components are opened before the controller is killed, then get their shut-down time
    // once it is gone.
    std::vector<target> ts = targets_of(o);
    if (controller) {
      // Our own child: its descriptor is its own until we reap it.
      const int fd = qdcc_os().open_pid(qdwin::process_id(controller));
      qdcc_os().kill(fd);
      if (fd >= 0) ::close(fd);
      qdwin::wait_process(controller, 5000);
      qdwin::close_process(controller);
    }
    terminate_targets(ts, true);
    delete_semaphores(o);
    return qdcc_cleanup(o, 0, rc);
  }
  if (qdpl_lock_shared_rel(o.block_lock) != 0) {
    delete_semaphores(o);
    return qdcc_cleanup(o, 0, QDCC_RC_BLOCK_UNLOCK);
  }
  // The start is complete. From now on the controller's lock, not this one, shows that the daemons
  // run.
  qdpl_lock_shared_rel(o.manager_lock);
  o.manager_held = false;
  drop(o.manager_lock, 3);
  // The controller is not ours to wait for: it outlives this command.
  if (controller) qdwin::close_process(controller);
  return 0;
}

// ---- Stop -------------------------------------------------------------------------

uint32_t qdcc_stop(const char* path) {
  QDCC_ENTRY(0x4B020300u, "qdpl_name = %s", path);
  std::unique_ptr<qdcc_record> record;
  objects o;
  uint32_t rc = 0;
  if (const uint32_t read = read_and_probe(path, 1, record, o, &rc); read != 0) return read;
  // The probe has already ended what was left, so the stop is complete and counts as successful.
  if (rc == kLeftoversRemoved) return 0;
  if (rc != 0) return qdcc_cleanup(o, 0, rc);
  if (!o.block && attach_memory(o) != 0) return qdcc_cleanup(o, 0, QDCC_RC_MEM_NOT_CREATED);
  QDCC_CONFIG& b = *o.block;
  if (!attach(o.block_lock, pool_text(b, b.lock_shared_name_offset)))
    return qdcc_cleanup(o, 0, QDCC_RC_MUTEX_NOT_CREATED);
  if (qdpl_lock_shared_req_block(o.block_lock) != 0) return qdcc_cleanup(o, 0, QDCC_RC_BLOCK_LOCK);
  // Every component lock must open before anything is ended; one failure abandons the stop with
  // the controller still untouched.
  for (uint32_t i = 0; i < count_of(b); ++i) {
    if (!attach(o.component_locks[i], record->priv.component_lock_names[i])) {
      qdpl_lock_shared_rel(o.block_lock);
      return qdcc_cleanup(o, 0, QDCC_RC_MUTEX_NOT_ATTACHED);
    }
  }
  qdcc_copy_config(record.get(), o.block, 0);
  // Collected under the block lock and before the controller ends, so pids and watcher threads are
  // read while the block cannot change under a holder of that lock.
  std::vector<target> ts = targets_of(o);
  // Released before the terminations, because waiting for the components can take long and others
  // may need the block.
  qdpl_lock_shared_rel(o.block_lock);
  terminate_proven(word(b.controller_pid), record->priv.controller_path, o.controller_lock, 0);
  qdlg_log_write(kLogInfo, " QDCC deletes DAEMON PROCESS\n");
  terminate_targets(ts, true);
  // This command created no semaphores; it takes over the ids the start left in the block, so that
  // delete_semaphores removes those.
  o.comp_sem = word(b.comp_sem);
  o.mgr_sem = word(b.mgr_sem);
  delete_semaphores(o);
  return qdcc_cleanup(o, 0, 0);
}

void print_result(int command, uint32_t code) {
  QDCC_ENTRY(0x4B020400u, "Err = %x", code);
  // Indexed by command in the order of kWords in qdccmgr_main: 0 start, 1 stop, 2 restart. The two
  // lists must stay in step.
  static const char* const kDone[] = {" Start command successfully completed \n",
                                      " Stop command successfully completed \n",
                                      " Restart command successfully completed \n"};
  if (code == 0)
    std::fputs(kDone[command], stdout);
  else
    std::printf("%s\n", qdcc_status_text(code).c_str());
}

bool set(const char* variable) {
  const char* v = std::getenv(variable);
  // An empty variable counts as not set.
  return v && *v;
}

// Why the node's computer database was not found, naming the variables.
std::string missing_node_note() {
  if (!set("QD_INSTANCE_DIR") && !set("QD_INSTALL_DIR"))
    return "neither QD_INSTANCE_DIR (the node's directory) nor QD_INSTALL_DIR (the "
           "installation) is set";
  char meta[1024];
  // When no path can be built, the usual relative location is named so that the message still
  // tells the user where to look.
  const std::string where = qdcf_get_meta_path(meta) ? meta : "config/qdmeta.cfg";
  return "no node database at " + where + " (QD_INSTANCE_DIR names the node's directory)";
}

}  // namespace

uint32_t qdccmgr_main(int argc, char** argv) {
  QDCC_ENTRY(0x4B020100u, "argc = %d, argv = %p", argc, static_cast<void*>(argv));
  const char* self = argc > 0 ? argv[0] : "qdccmgr";
  // Answered before the database lookup, so help works on a machine where no node is set up.
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0 ||
                    std::strcmp(argv[1], "help") == 0)) {
    std::printf("Usage: %s <start | stop | restart>\n", self);
    std::printf("  QD_INSTANCE_DIR names the node's directory (its config/qdmeta.cfg),\n"
                "  QD_INSTALL_DIR the installation whose bin/ holds the daemons\n");
    return 0;
  }
  char* path = nullptr;
  if (qdcf_get_db_name(qdcf_scope_computer, &path) != 0) {
    std::fprintf(stderr, "%s: %s\n", self, missing_node_note().c_str());
    std::printf("%s\n", qdcc_status_text(QDCC_RC_ENV_NOT_SET).c_str());
    return QDCC_RC_ENV_NOT_SET;
  }
  static const char* const kWords[] = {"start", "stop", "restart"};
  int command = -1;
  // With no argument the loop never runs and command stays -1, which leads to the usage text.
  // Arguments after the first are ignored.
  for (int c = 0; argc >= 2 && c < 3; ++c)
    if (std::strcmp(argv[1], kWords[c]) == 0) command = c;
  if (command < 0) {
    qdpl_free(path);
    std::printf("Usage: %s <start | stop | restart>\n", self);
    return QDCC_RC_INVALID_ARGUMENT;
  }
  uint32_t rc = 0;
  if (command == 0) {
    rc = qdcc_start(path, 0);
  } else if (command == 1) {
    rc = qdcc_stop(path);
  } else {
    // The result is dropped on purpose of the command: a restart also has to work when nothing is
    // running, and the start's own probe reports anything still in the way.
    qdcc_stop(path);
    rc = qdcc_start(path, 1);
  }
  qdpl_free(path);
  print_result(command, rc);
  // Puts the result out before the hint on stderr, which is not held back by stdout's buffer.
  std::fflush(stdout);
  if ((rc == QDCC_RC_NAME || rc == QDCC_RC_PROGRAM) && !set("QD_INSTALL_DIR"))
    std::fprintf(stderr,
                 "%s: QD_INSTALL_DIR is not set: it names the installation whose bin/ holds "
                 "the daemons (export QD_INSTALL_DIR=<installation>)\n",
                 self);
  return rc;
}
