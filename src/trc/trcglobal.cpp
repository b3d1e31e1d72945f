// Data of the trace client: the shared words (one copy per node and key),
// the exported per-process words, the attachment state and its lock, and
// the platform seams.
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "qdwin/kobj.h"
#include "qdwin/process.h"
#include "trc_internal.h"
#include "trc_os.h"

namespace {
// What trc_shared points at until (or unless) the shared segment is mapped:
// all zero, so every trace point is off.
trc_shared_words g_zero_words;
}  // namespace

extern "C" {
trc_shared_words* trc_shared = &g_zero_words;
trcHeader* trcPtr = nullptr;
unsigned char* trcBufferPtr = nullptr;
int trcErrno = 0;
}

namespace trc {
namespace {

// Held for the life of the process: readers of the words never stop.
qdwin::handle volatile g_words_handle = nullptr;

void after_fork_in_child() { state().pid = qdwin::current_process_id(); }

// Maps the shared words when the library loads.  The segment is created
// zero-filled by the first process of the node and lives as long as any
// process holds it (the keeper does while trace is on).
__attribute__((constructor)) void map_shared_words() {
  pthread_atfork(nullptr, nullptr, after_fork_in_child);
  static_assert(sizeof(trc_shared_words) <= 4096);
  qdwin::handle h = qdwin::create_file_mapping(trcGetKey(".words"), 4096);
  if (!h) return;
  void* view = qdwin::map_view(h);
  if (!view) {
    qdwin::close_handle(h);
    return;
  }
  g_words_handle = h;
  trc_shared = static_cast<trc_shared_words*>(view);
}

uint32_t real_spawn(const std::string& program, const std::vector<std::string>& argv) {
  return qdwin::spawn_detached(program, argv);
}

int real_file_write(int fd, const void* buf, int len) {
  return static_cast<int>(::write(fd, buf, static_cast<size_t>(len)));
}

constexpr trc_os_calls kRealCalls = {real_spawn, qdwin::process_alive, real_file_write, 10, 120000};
constinit trc_os_calls g_os = kRealCalls;

}  // namespace

constinit attachment g_attachment;

std::recursive_mutex& trc_lock() {
  static std::recursive_mutex m;
  return m;
}

trc_os_calls& trc_os() { return g_os; }
void trc_reset_os() { g_os = kRealCalls; }

void set_shared_flags(uint32_t v) {
  __atomic_store_n(const_cast<uint32_t*>(&trc_shared->flags), v, __ATOMIC_RELAXED);
}

void set_shared_events(uint32_t v) {
  __atomic_store_n(const_cast<uint32_t*>(&trc_shared->events), v, __ATOMIC_RELAXED);
}

void set_shared_mask(const uint8_t mask[32]) {
  for (int i = 0; i < 32; ++i)
    __atomic_store_n(const_cast<uint8_t*>(&trc_shared->mask[i]), mask[i], __ATOMIC_RELAXED);
}

int32_t load_keeper_pid(const trcHeader* h) {
  return __atomic_load_n(&h->keeper_pid, __ATOMIC_ACQUIRE);
}

void store_keeper_pid(trcHeader* h, int32_t pid) {
  __atomic_store_n(&h->keeper_pid, pid, __ATOMIC_RELEASE);
}

}  // namespace trc
