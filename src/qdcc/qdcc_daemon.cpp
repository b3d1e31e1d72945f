// The daemon controller: start-up, start attempts, the watch, stopping, node
// shutdown and the crash path (see qdcc_daemon.h for the invariants).
#include "qdcc_daemon.h"

#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qdcc_block.h"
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
#include "qdql_api.h"
#include "qdwin/errors.h"
#include "qdwin/kobj.h"
#include "qdwin/process.h"
#include "qdwin/security.h"
#include "qdwin/winproc.h"

namespace {

using namespace qdcc_words;

// A component process the controller created in this attempt.
struct child {
  qdwin::process_handle process = nullptr;
  int pidfd = -1;  // opened at creation, while the child cannot be reaped
  uint32_t pid = 0;
};

struct controller {
  qdpl_mem memory = nullptr;
  QDCC_CONFIG* block = nullptr;
  qdpl_lock_shared block_lock = nullptr, stop_lock = nullptr, controller_lock = nullptr;
  bool stop_held = false;
  bool started_once = false;
  child kids[QDCC_MAX_COMPONENTS];
  qdpl_lock_shared component_locks[QDCC_MAX_COMPONENTS] = {};  // the exit watcher's slots
  std::string trace_names;
};

uint32_t count_of(const controller& c) {
  const uint32_t n = word(c.block->count);
  return n > QDCC_MAX_COMPONENTS ? QDCC_MAX_COMPONENTS : n;
}

// The component index at position k of an order, or -1 when the block holds
// none in range.
int index_at(const controller& c, const uint32_t* order, uint32_t k) {
  if (k >= count_of(c)) return -1;
  const uint32_t i = word(order[k]);
  return i < count_of(c) ? static_cast<int>(i) : -1;
}

QDCC_COMPONENT& comp(controller& c, int i) { return c.block->components[i]; }
std::string id_of(controller& c, int i) { return pool_text(*c.block, comp(c, i).id_offset); }

bool ended(const child& k) {
  if (k.pidfd < 0) return true;
  struct pollfd p = {k.pidfd, POLLIN, 0};
  return ::poll(&p, 1, 0) != 0;
}

void forget(child& k) {
  if (k.process) {
    qdwin::wait_process(k.process, 5000);
    qdwin::close_process(k.process);
  }
  if (k.pidfd >= 0) ::close(k.pidfd);
  k = child{};
}

uint32_t take(qdpl_lock_shared l) { return qdpl_lock_shared_req_block(l); }
uint32_t give(qdpl_lock_shared l) { return qdpl_lock_shared_rel(l); }

// Any posts left over from an attempt that ended (a component that reported
// after its wait ran out) would count for the next one.
void drain(uint32_t sem) {
  for (int n = 0; n < 64 && qdpl_sem_shared_wait_timed(sem, 0) == 0; ++n) {}
}

// ---- Stopping ------------------------------------------------------------------

uint32_t qdcc_stop_all(controller& c) {
  if (c.stop_held) {
    const uint32_t rc = give(c.stop_lock);
    if (rc != 0) {
      qdlg_log_write(kLogError, "QDCC Failed to release the Daemon Component mutex (rc=%d)",
                     static_cast<int>(rc));
      return rc;
    }
    c.stop_held = false;
  }
  for (uint32_t k = 0; k < count_of(c); ++k) {
    const int i = index_at(c, c.block->shutdown_order, k);
    if (i < 0) continue;
    child& kid = c.kids[i];
    if (!kid.process) continue;
    const uint32_t pid = word(comp(c, i).pid);
    // A component that registered (its watcher named) heeds the stop signal,
    // also once it has cleared its pid on the way out; one that never did
    // is ended at once.
    const bool registered = word(comp(c, i).watcher_thread) != 0;
    const long timeout = static_cast<long>(word(comp(c, i).shutdown_timeout));
    if (pid != 0)
      qdlg_log_write(kLogError, "GOING to wait %ld for pid %u to terminate.", timeout, pid);
    // The component's whole shut-down time, or less when it has gone.
    for (long waited = 0; registered && waited < timeout && !ended(kid); waited += 10)
      qdcc_os().sleep(timeout - waited < 10 ? timeout - waited : 10);
    if (!ended(kid)) {
      if (pid != 0) qdlg_log_write(kLogError, "WAITED - service isn't gone (must remove now).");
      qdcc_os().kill(kid.pidfd);
    }
    forget(kid);
  }
  return 0;
}

// ---- Node shutdown ---------------------------------------------------------------

uint32_t qdcc_node_down(controller& c) {
  qdlg_log_write(kLogError, " QDCC NODE SHUTDOWN ");
  qdwin::token_handle token = nullptr;
  if (!qdwin::OpenProcessToken(qdwin::current_process(),
                               qdwin::TOKEN_ADJUST_PRIVILEGES | qdwin::TOKEN_QUERY, &token))
    return 0x18;
  qdwin::TOKEN_PRIVILEGES p{};
  p.PrivilegeCount = 1;
  if (!qdwin::LookupPrivilegeValue(nullptr, qdwin::SE_SHUTDOWN_NAME, &p.Privileges[0].Luid)) {
    qdwin::close_handle(token);
    return 0x18;
  }
  p.Privileges[0].Attributes = qdwin::SE_PRIVILEGE_ENABLED;
  if (!qdwin::AdjustTokenPrivileges(token, false, &p, 0, nullptr, nullptr) ||
      qdwin::get_last_error() != 0) {
    qdwin::close_handle(token);
    return 0x18;
  }
  char message[256] = {0};
  if (qdcc_load_string(1, message, static_cast<int>(sizeof message)) == 0)
    qdlg_log_write(kLogError, "qdcc_node_down:LoadString error");
  uint32_t rc = qdcc_os().shutdown(message, word(c.block->node_shutdown_seconds), false,
                                   word(c.block->reboot) == 1);
  if (rc != 0) rc = 0x19;
  p.Privileges[0].Attributes = 0;
  qdwin::AdjustTokenPrivileges(token, false, &p, 0, nullptr, nullptr);
  qdwin::close_handle(token);
  return rc;
}

// ---- Trace files and the crash path -------------------------------------------

void qdcc_trace_names(controller& c) {
  char* db = nullptr;
  if (qdcf_get_db_name(qdcf_scope_cluster, &db) != 0) return;
  qdtr_settings_table t;
  const char* names = nullptr;
  if (t.open(db, kLogError, kLogError) && t.row &&
      qdql_row_iter_get_char(t.row, "trcfile_names", &names) == 0 && names)
    c.trace_names = names;
  qdpl_free(db);
}

std::vector<std::string> trace_name_list(const controller& c) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at <= c.trace_names.size()) {
    size_t end = c.trace_names.find(';', at);
    if (end == std::string::npos) end = c.trace_names.size();
    std::string item = c.trace_names.substr(at, end - at);
    if (!item.empty()) out.push_back(item);
    at = end + 1;
  }
  return out;
}

// The trace directory's path of a name (kind 4), "" when it cannot be mapped.
std::string trace_path(const std::string& name) {
  char* p = nullptr;
  if (qdcf_get_name(qdcf_name_trc, name.c_str(), &p) != 0) return std::string();
  std::string out = p;
  qdpl_free(p);
  return out;
}

void qdcc_trace_rotate(const controller& c) {
  const std::vector<std::string> names = trace_name_list(c);
  if (names.size() < 2) return;
  for (size_t i = names.size() - 1; i-- > 0;) {
    const std::string from = trace_path(names[i]), to = trace_path(names[i + 1]);
    if (from.empty() || to.empty()) return;
    if (i == names.size() - 2) ::unlink(to.c_str());
    ::rename(from.c_str(), to.c_str());
  }
}

std::string program(const char* name) {
  char* p = nullptr;
  if (qdcf_get_name(qdcf_name_exe, name, &p) != 0) return std::string();
  std::string out = p;
  qdpl_free(p);
  return out;
}

void qdcc_trace_dump(const controller& c) {
  qdcc_trace_rotate(c);
  const std::vector<std::string> names = trace_name_list(c);
  std::string first = names.empty() ? std::string() : trace_path(names[0]);
  const std::string qdtrc = program("qdtrc");
  // Argument vectors: a path is one word whatever it holds.
  qdcc_os().run({qdtrc, "dump", first.empty() ? std::string("crash.trc") : first}, kCommandWait);
  qdcc_os().run({qdtrc, "off"}, kCommandWait);
}

int qdcc_dump_check(controller& c) {
  for (uint32_t j = 0; j < count_of(c); ++j) {
    if (!ended(c.kids[j]) || static_cast<int32_t>(word(c.block->dump_requested[j])) <= 0)
      continue;
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(qdwin::current_thread_id()), -10);
    // The watcher threads of the other components end without their stop
    // callbacks: they are then terminated after their shut-down time.
    for (uint32_t i = 0; i < count_of(c); ++i) {
      const uint32_t tid = word(comp(c, static_cast<int>(i)).watcher_thread);
      const uint32_t pid = word(comp(c, static_cast<int>(i)).pid);
      if (tid != 0 && pid != 0 && !ended(c.kids[i])) qdcc_watcher_delete(pid, tid);
    }
    qdcc_trace_dump(c);
    qdlg_log_write(kLogCrash, "Traces have been stopped - system will trap now.");
    qdcc_os().run({program("net"), "start", "crashnt"}, kCommandWait);
    return 1;
  }
  return 0;
}

// ---- Starting --------------------------------------------------------------------

// The readiness wait's companion: notices a component that ends (its lock
// becomes free) and ends the wait early.  Cancelled, it never posts.
struct exit_watch {
  controller* c = nullptr;
  int index = 0;
  qdwin::handle cancel = nullptr;
  std::mutex m;
  bool cancelled = false;
  bool posted = false;
  std::thread thread;

  void run() {
    qdwin::handle objects[2] = {cancel, c->component_locks[index]};
    const uint32_t r = qdwin::wait_multiple(2, objects, qdwin::INFINITE);
    if (r != qdwin::WAIT_OBJECT_0 + 1 && r != qdwin::WAIT_ABANDONED + 1) return;
    // state 3 unless a node shutdown (2) was asked for: one word, set whole.
    uint32_t s = word(c->block->state);
    while (s != QDCC_STATE_NODE_SHUTDOWN &&
           !__atomic_compare_exchange_n(&c->block->state, &s, QDCC_STATE_COMPONENT_EXIT, false,
                                        __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {}
    qdlg_log_write(kLogError, " QDCC daemon DETECT PROCESS EXIT %s \n", id_of(*c, index).c_str());
    {
      std::lock_guard<std::mutex> g(m);
      if (!cancelled && qdpl_sem_shared_post(word(c->block->comp_sem)) == 0) posted = true;
    }
    qdwin::release_mutex(c->component_locks[index]);
  }
};

// Entered and left holding the block lock.
uint32_t qdcc_start_one(controller& c, int i) {
  uint32_t rc = give(c.block_lock);
  if (rc != 0) return 0x20090010;
  QDCC_COMPONENT& r = comp(c, i);
  const std::string path = pool_text(*c.block, r.program_offset);
  std::vector<std::string> argv = qdwin::command_line_words(
      pool_text(*c.block, r.command_line_offset).c_str());
  const long timeout = static_cast<long>(word(r.startup_timeout));
  QDCC_ENTRY(0x4B030200u, "daemon_sem = %p, token = %p, pathname =%s, argument = %s, time = %d ",
             reinterpret_cast<void*>(static_cast<uintptr_t>(word(c.block->comp_sem))),
             static_cast<void*>(&c.kids[i].pid), path.c_str(),
             pool_text(*c.block, r.command_line_offset).c_str(), static_cast<int>(timeout));
  uint32_t error = 0;
  if (argv.empty() || path.empty()) {
    take(c.block_lock);
    return 0x2009000c;
  }
  argv[0] = path;
  child& kid = c.kids[i];
  kid.process = qdcc_os().create(argv, &error);
  if (!kid.process) {
    take(c.block_lock);
    return 0x2009000c;
  }
  kid.pid = qdwin::process_id(kid.process);
  kid.pidfd = qdcc_os().open_pid(kid.pid);
  qdlg_log_write(kLogInfo, "QDCC COMPONENT TIMER STARTED %s, timeout value = %ld\n", path.c_str(),
                 timeout);
  const uint32_t sem = word(c.block->comp_sem);
  const uint32_t first = qdpl_sem_shared_wait_timed(sem, static_cast<int>(timeout));
  if (take(c.block_lock) != 0) return 0x2009000f;
  if (first != 0) return QDPL_RC_TIMEOUT;
  const uint32_t s = word(c.block->state);
  // While the manager's acknowledgement of a first start is still on its way
  // (state 7) the readiness is waited for all the same: else the component's
  // ready post would count as the next component's registration, that one
  // would start before this one serves, and its own registration would find
  // the start position moved on past it (it then ends, and daemon control
  // waits out the next component's start-up time).
  if (s != QDCC_STATE_ACKNOWLEDGED && s != QDCC_STATE_RETRY && s != QDCC_STATE_ALL_RUNNING &&
      s != QDCC_STATE_CONTROLLER_UP)
    return 0;
  if (!c.component_locks[i] &&
      qdpl_lock_shared_new(&c.component_locks[i], pool_text(*c.block, r.lock_name_offset).c_str(),
                           1) != 0)
    return QDCC_RC_MUTEX_NOT_ATTACHED;
  if (give(c.block_lock) != 0) return 0x20090010;
  exit_watch w;
  w.c = &c;
  w.index = i;
  w.cancel = qdwin::create_event(nullptr, true, false);
  if (!w.cancel) {
    take(c.block_lock);
    return 0x20090013;
  }
  try {
    w.thread = std::thread([&w] { w.run(); });
  } catch (...) {
    qdwin::close_handle(w.cancel);
    take(c.block_lock);
    return 0x20090013;
  }
  const uint32_t second = qdpl_sem_shared_wait_timed(sem, static_cast<int>(timeout));
  const uint32_t lock_rc = take(c.block_lock);
  {
    std::lock_guard<std::mutex> g(w.m);
    w.cancelled = true;
  }
  qdwin::set_event(w.cancel);
  w.thread.join();
  qdwin::close_handle(w.cancel);
  // A post that came after the wait ran out would count for the next wait.
  if (second != 0 && w.posted) qdpl_sem_shared_wait_timed(sem, 0);
  if (lock_rc != 0) return 0x2009000f;
  return second != 0 ? QDPL_RC_TIMEOUT : 0;
}

[[noreturn]] void end_process(controller& c, int code);

// Entered and left holding the block lock.
uint32_t qdcc_start_all(controller& c) {
  for (uint32_t k = 0; k < count_of(c); ++k) {
    store(c.block->start_position, k);
    const int i = index_at(c, c.block->startup_order, k);
    if (i < 0) return 0x20090002;
    uint32_t rc = 0;
    bool lost = false;
    for (uint32_t e = 0; e < k && !lost; ++e) {
      const int j = index_at(c, c.block->startup_order, e);
      if (j >= 0 && c.kids[j].process && ended(c.kids[j])) {
        qdlg_log_write(kLogError, "OpenProcess returned NULL component index %u.", e);
        lost = true;
      }
    }
    if (!lost) rc = qdcc_start_one(c, i);
    if (lost || rc == QDPL_RC_TIMEOUT || word(c.block->state) == QDCC_STATE_COMPONENT_EXIT) {
      qdlg_log_write(kLogError, " QDCC COMPONENT TIMEOUT %s, timeout value = %u \n",
                     id_of(c, i).c_str(), word(comp(c, i).startup_timeout));
      store(c.block->state, QDCC_STATE_RETRY);
      give(c.block_lock);
      rc = qdcc_stop_all(c);
      store(c.block->start_position, 0u);
      if (take(c.block_lock) != 0 && rc == 0) rc = 0x2009000f;
      return rc != 0 ? rc : QDPL_RC_TIMEOUT;
    }
    if (word(c.block->state) == QDCC_STATE_NODE_SHUTDOWN) {
      give(c.block_lock);
      qdcc_stop_all(c);
      if (qdcc_node_down(c) != 0)
        qdlg_log_write(kLogError, "  QDCC COMPONENT CANNOT SHUTDOWN  nRet = \n");
      else
        qdlg_log_write(kLogError, "  QDCC COMPONENT SHUTDOWN  nRet =  %d \n", 0);
      end_process(c, 1);
    }
    if (rc != 0) return rc;
  }
  return 0;
}

// ---- Watching --------------------------------------------------------------------

// Entered and left holding the block lock.
uint32_t qdcc_watch(controller& c) {
  if (give(c.block_lock) != 0) return 0x20090010;
  std::vector<struct pollfd> set;
  std::vector<int> watched;
  bool lost = false;
  // The attempt's own children: one that ended normally has cleared its pid
  // in the block, yet its end is a component failure all the same.
  for (uint32_t k = 0; k < count_of(c); ++k) {
    const int i = index_at(c, c.block->startup_order, k);
    if (i < 0 || word(comp(c, i).unsupervised) != 0 || !c.kids[i].process) continue;
    if (ended(c.kids[i])) lost = true;
    set.push_back({c.kids[i].pidfd, POLLIN, 0});
    watched.push_back(i);
  }
  if (lost && !c.started_once) {
    qdlg_log_write(kLogWarn, " QDCC daemon DETECT PROCESS failure \n");
  } else {
    store(c.block->state, QDCC_STATE_ALL_RUNNING);
    if (!c.started_once) {
      if (qdpl_sem_shared_post(word(c.block->mgr_sem)) != 0) {
        qdlg_log_write(kLogWarn, " QDCC daemon failed to post SEMAPHORE to qdccmgr \n");
        return 0x20020006;
      }
      qdcc_trace_names(c);
    }
    c.started_once = true;
    // One blocking wait on every watched process; an empty set waits until
    // the controller is stopped.
    for (;;) {
      const int n = ::poll(set.empty() ? nullptr : set.data(), set.size(), -1);
      if (n > 0 || (n < 0 && errno != EINTR)) break;
    }
    qdcc_dump_check(c);
    if (word(c.block->state) == QDCC_STATE_NODE_SHUTDOWN || word(c.block->node_shutdown) == 1) {
      qdlg_log_write(kLogError, "Receive node shutdown message ");
      qdcc_stop_all(c);
      const uint32_t rc = qdcc_node_down(c);
      if (rc != 0)
        qdlg_log_write(kLogError, "Component shutdown cannot complete (%d).", static_cast<int>(rc));
      else
        qdlg_log_write(kLogInfo, "Component initiated shutdown complete.");
      end_process(c, 1);
    }
  }
  for (int i : watched)
    if (ended(c.kids[i]))
      qdlg_log_write(kLogError, " QDCC PROCESS EXIT %s  prcosess id = %u \n", id_of(c, i).c_str(),
                     c.kids[i].pid);
  const uint32_t rc = qdcc_stop_all(c);
  if (rc != 0) return rc;
  store(c.block->component_word, 0u);
  store(c.block->start_position, 0u);
  return take(c.block_lock) != 0 ? 0x2009000f : 0;
}

// ---- The supervision loop -----------------------------------------------------------

// Entered holding the block lock and the controller lock.
uint32_t qdcc_run(controller& c) {
  store(c.block->controller_pid, static_cast<uint32_t>(::getpid()));
  uint32_t retries = 0;
  for (;;) {
    store(c.block->component_word, 0u);
    store(c.block->start_position, 0u);
    drain(word(c.block->comp_sem));
    // The stop lock is always taken before the block lock (the starts take
    // the block lock back while they hold it); nobody else holds the block
    // lock and waits for the stop lock.
    if (give(c.block_lock) != 0) return 0x20090010;
    const uint32_t stop_rc = take(c.stop_lock);
    if (take(c.block_lock) != 0) return 0x2009000f;
    if (stop_rc != 0) return 0x20090016;
    c.stop_held = true;
    for (uint32_t i = 0; i < count_of(c); ++i) {
      store(comp(c, static_cast<int>(i)).pid, 0u);
      store(comp(c, static_cast<int>(i)).component_flag, 0u);
      store(comp(c, static_cast<int>(i)).watcher_thread, 0u);
    }
    const uint32_t started = qdcc_start_all(c);
    const time_t t0 = std::time(nullptr);
    if (started == 0) {
      const uint32_t rc = qdcc_watch(c);
      if (rc != 0) return rc;
    } else if (c.stop_held) {
      // A failed attempt stops what it started, whatever the failure was.
      store(c.block->state, QDCC_STATE_RETRY);
      give(c.block_lock);
      const uint32_t rc = qdcc_stop_all(c);
      if (take(c.block_lock) != 0) return 0x2009000f;
      if (rc != 0) return rc;
    }
    const time_t t1 = std::time(nullptr);
    const uint32_t span = word(c.block->restart_time_span) / 1000u;
    if (started == 0 && static_cast<uint64_t>(t1 - t0) > span)
      retries = 0;
    else
      ++retries;
    qdlg_log_write(kLogError, " QDCC retry counter = %u \n", retries);
    const uint32_t pause = word(c.block->restart_time_wait);
    give(c.block_lock);
    qdcc_os().sleep(static_cast<long>(pause));
    if (take(c.block_lock) != 0) return 0x2009000f;
    qdlg_log_write(kLogInfo, " QDCC wait time = %u \n", pause);
    if (retries >= word(c.block->restart_retry_count)) {
      store(c.block->state, QDCC_STATE_GIVEN_UP);
      return 0;
    }
  }
}

void release_objects(controller& c) {
  for (auto& l : c.component_locks)
    if (l) qdpl_lock_shared_delete(l, 3);
  if (c.controller_lock) qdpl_lock_shared_delete(c.controller_lock, 3);
  if (c.stop_lock) qdpl_lock_shared_delete(c.stop_lock, 3);
  if (c.block_lock) qdpl_lock_shared_delete(c.block_lock, 3);
  if (c.memory) qdpl_mem_shared_delete(c.memory, 3);
  c = controller{};
}

[[noreturn]] void end_process(controller& c, int code) {
  (void)c;
  qdwin::exit_process(static_cast<uint32_t>(code));
}

}  // namespace

int qdcc_daemon_main(int argc, char** argv) {
  QDCC_ENTRY(0x4B030100u, " argc = %d, argv = %p", argc, static_cast<void*>(argv));
  static controller c;
  char* db = nullptr;
  char* mem_name = nullptr;
  if (qdcf_get_db_name(qdcf_scope_computer, &db) != 0) return 0x20000000;
  const uint32_t name_rc = qdcc_get_mem_name(db, &mem_name);
  qdpl_free(db);
  if (name_rc != 0 || !mem_name) return 0x20000000;
  void* at = nullptr;
  const uint32_t mem_rc =
      qdpl_mem_shared_new(&c.memory, &at, mem_name, 1, static_cast<int>(sizeof(QDCC_CONFIG)));
  qdpl_free(mem_name);
  if (mem_rc != 0) return 0x2009000d;
  c.block = static_cast<QDCC_CONFIG*>(at);
  const std::string names[3] = {pool_text(*c.block, c.block->lock_shared_name_offset),
                                pool_text(*c.block, c.block->lock_shared_daemon_comp_name_offset),
                                pool_text(*c.block, c.block->lock_shared_daemon_name_offset)};
  qdpl_lock_shared* slots[3] = {&c.block_lock, &c.stop_lock, &c.controller_lock};
  for (int n = 0; n < 3; ++n) {
    if (names[n].empty() || qdpl_lock_shared_new(slots[n], names[n].c_str(), 1) != 0) {
      release_objects(c);
      return 0x2009000d;
    }
  }
  // The controller lock is ours before anyone is told that we are up.
  if (take(c.controller_lock) != 0) {
    release_objects(c);
    return 0xFFFFFFFF;
  }
  store(c.block->state, QDCC_STATE_CONTROLLER_UP);
  if (qdpl_sem_shared_post(word(c.block->mgr_sem)) != 0) {
    qdlg_log_write(kLogWarn, "QDCC daemon failed to post SEMAPHORE to qdccmgr \n");
    release_objects(c);
    return 0x20020006;
  }
  if (take(c.block_lock) != 0) {
    release_objects(c);
    return 0xFFFFFFFF;
  }
  const uint32_t rc = qdcc_run(c);
  give(c.block_lock);
  if (rc != 0) {
    for (auto& kid : c.kids) {
      if (kid.process && !ended(kid)) qdcc_os().kill(kid.pidfd);
      forget(kid);
    }
    release_objects(c);
    return static_cast<int>(0xFFFFFFFFu);
  }
  for (auto& kid : c.kids) forget(kid);
  give(c.controller_lock);
  release_objects(c);
  return 0;
}
