// Windows kernel objects over POSIX shared memory.
//
// Every object is a small file: a 4096-byte header page (kind, size and the
// synchronisation state) followed, for a file mapping, by the mapping's
// bytes.  Named objects live in the node's run directory under its namespace
// prefix; an unnamed file mapping is a memfd.  An unnamed mutex or event
// is only its header page, anonymous memory of this process: nothing can
// open it by name, and its page goes back to a small process-wide stock
// when its handle closes, sparing the next one the map and unmap (an unmap
// flushes the process's TLB, which costs more than the rest of a database's
// opening together).
//
// Lifetime: every handle and every view holds its own open file description
// with a shared OFD lock on byte 0 of the object's file.  The kernel drops
// these locks when a holder closes or dies, so "is anybody still holding this
// object?" is answered by trying to take the byte exclusively:
//   - creating/opening: exclusive lock granted => nobody holds the file; it is
//     stale (its last holder died) or new, and is initialised afresh;
//   - closing: exclusive lock granted => we were the last holder; unlink.
// All creations, openings and closings of one node are serialised by an OFD
// lock on the node's lock file (plus a process mutex, as OFD locks do not
// exclude threads sharing one description).
//
// Mutexes are robust, recursive, process-shared pthread mutexes: the kernel
// marks a mutex whose owner thread or process ended, and the next waiter gets
// EOWNERDEAD, which we report as WAIT_ABANDONED.  Events are a state word and
// a wake-up sequence word waited on with futexes, which keep no lock that a
// dying process could leave held.
#include "qdwin/kobj.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>

#include "qdwin/errors.h"
#include "qdwin/node.h"
#include "qdwin/process.h"
#include "kobj_impl.h"

namespace qdwin {

using namespace kimpl;

namespace {

std::mutex g_ns_mutex;                // serialises this process's threads
std::map<std::string, int> g_ns_fds;  // node lock files by path

// Every handle of one mutex in this process shares one mapping of its header:
// the kernel's robust list records the address at which a thread locked it,
// which must stay mapped for as long as the process has the mutex open.
struct shared_header {
  header* hdr;
  int refs;
};
std::mutex g_mutex_map_mutex;
std::map<std::pair<dev_t, ino_t>, shared_header> g_mutex_maps;

std::pair<dev_t, ino_t> file_key(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return {0, 0};
  return {st.st_dev, st.st_ino};
}

// Makes k use the process's one header mapping of its mutex.
void share_mutex_header(kobj* k) {
  std::lock_guard<std::mutex> lock(g_mutex_map_mutex);
  auto key = file_key(k->fd);
  auto it = g_mutex_maps.find(key);
  if (it == g_mutex_maps.end()) {
    g_mutex_maps.emplace(key, shared_header{k->hdr, 1});
    return;
  }
  munmap(k->hdr, kHeaderSize);
  k->hdr = it->second.hdr;
  it->second.refs++;
}

// Drops k's use of the shared mapping; true when it was the process's last
// handle of the mutex (the mapping is then k's to unmap).
bool unshare_mutex_header(kobj* k) {
  std::lock_guard<std::mutex> lock(g_mutex_map_mutex);
  auto it = g_mutex_maps.find(file_key(k->fd));
  if (it == g_mutex_maps.end()) return true;
  if (--it->second.refs > 0) return false;
  g_mutex_maps.erase(it);
  return true;
}

// Header pages of closed unnamed mutexes and events, kept for the next
// ones (at most kKeptPages; never destroyed, so handles closed at exit can
// still give theirs back).
constexpr size_t kKeptPages = 32;
class page_stock {
 public:
  static page_stock& get() {
    static page_stock* const stock = new page_stock;
    return *stock;
  }
  // A page, kept or new (init_state clears it); null (errno set) when none
  // can be had.
  header* take() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (count_) return pages_[--count_];
    }
    void* p = mmap(nullptr, kHeaderSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : static_cast<header*>(p);
  }
  // Keeps the page of an object nobody uses any more, or unmaps it.
  void give_back(header* h) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (count_ < kKeptPages) {
        pages_[count_++] = h;
        return;
      }
    }
    munmap(h, kHeaderSize);
  }

 private:
  std::mutex mutex_;
  size_t count_ = 0;
  header* pages_[kKeptPages];
};

struct view_info {
  size_t length;
  int holder_fd;
  std::string path;
};
std::mutex g_view_mutex;
std::map<void*, view_info> g_views;

// The node's objects live in its run directory, so they go with the node.
std::string object_dir() {
  std::string dir = run_dir() + "/obj";
  make_dirs(dir);
  return dir;
}

// Object names become file names: characters outside a safe set are escaped,
// and a name too long for a file name is shortened with a hash of the rest.
std::string object_path(const char* name) {
  std::string enc;
  for (const char* p = name; *p; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
        c == '_' || c == '-') {
      enc += static_cast<char>(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      enc += buf;
    }
  }
  std::string prefix = object_namespace();
  if (prefix.size() + enc.size() > 240) {
    uint64_t h = 1469598103934665603ull;
    for (char c : enc) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    char buf[20];
    std::snprintf(buf, sizeof buf, "~%016llx", static_cast<unsigned long long>(h));
    enc = enc.substr(0, 200) + buf;
  }
  return object_dir() + "/" + prefix + enc;
}

bool ofd_lock(int fd, short type, bool wait) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  for (;;) {
    if (fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0) return true;
    if (errno != EINTR) return false;
  }
}

// Holds the node's object lock for one create/open/close.
class ns_guard {
 public:
  ns_guard() : lock_(g_ns_mutex) {
    std::string p = object_dir() + "/" + object_namespace() + "#lock";
    auto it = g_ns_fds.find(p);
    if (it == g_ns_fds.end()) {
      int fd = open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      it = g_ns_fds.emplace(p, fd).first;
    }
    fd_ = it->second;
    if (fd_ >= 0) ofd_lock(fd_, F_WRLCK, true);
  }
  ~ns_guard() {
    if (fd_ >= 0) ofd_lock(fd_, F_UNLCK, false);
  }
  ns_guard(const ns_guard&) = delete;
  ns_guard& operator=(const ns_guard&) = delete;

 private:
  std::lock_guard<std::mutex> lock_;
  int fd_ = -1;
};

// A new description of the same file, holding its own shared lock.
int new_holder(int fd) {
  char proc[64];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  int h = open(proc, O_RDWR | O_CLOEXEC);
  if (h < 0) return -1;
  if (!ofd_lock(h, F_RDLCK, true)) {
    close(h);
    return -1;
  }
  return h;
}

// Drops a holder; the last holder of a named object removes its file.
// Called with the node lock held.
void drop_holder(int fd, const std::string& path) {
  if (!path.empty() && ofd_lock(fd, F_WRLCK, false)) {
    struct stat mine, there;
    if (fstat(fd, &mine) == 0 && stat(path.c_str(), &there) == 0 && mine.st_ino == there.st_ino &&
        mine.st_dev == there.st_dev)
      unlink(path.c_str());
  }
  close(fd);
}

// Semaphores only: their count and maximum.
struct semaphore_init {
  uint32_t count = 0;
  uint32_t maximum = 1;
};

void init_state(header* h, kind_t kind, uint64_t size, bool initial, bool manual,
                semaphore_init sem = {}) {
  std::memset(static_cast<void*>(h), 0, sizeof(header));
  h->magic = kMagic;
  h->kind = kind;
  h->size = size;
  if (kind == kMutex) {
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
    pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&h->mutex.m, &a);
    pthread_mutexattr_destroy(&a);
    (void)initial;
  } else if (kind == kEvent) {
    new (&h->event.state) std::atomic<uint32_t>(initial ? 1 : 0);
    new (&h->event.seq) std::atomic<uint32_t>(0);
    h->event.manual = manual ? 1 : 0;
  } else if (kind == kSemaphore) {
    new (&h->semaphore.count) std::atomic<uint32_t>(sem.count);
    new (&h->semaphore.seq) std::atomic<uint32_t>(0);
    h->semaphore.maximum = sem.maximum;
  }
}

kobj* map_header(int fd, kind_t kind, const std::string& path) {
  void* p = mmap(nullptr, kHeaderSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    set_last_error_from_errno();
    return nullptr;
  }
  kobj* k = new (std::nothrow) kobj;
  if (!k) {
    munmap(p, kHeaderSize);
    set_last_error(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  k->fd = fd;
  k->kind = kind;
  k->hdr = static_cast<header*>(p);
  k->path = path;
  k->size = k->hdr->size;
  return k;
}

// Creates or opens an object.  create: make it when missing; fail_if_exists
// is never used by the product's calls (Windows reports existence instead).
kobj* acquire_path(const std::string& path, kind_t kind, bool create, uint64_t size, bool initial,
                   bool manual, bool* existed, semaphore_init sem);

kobj* acquire(const char* name, kind_t kind, bool create, uint64_t size, bool initial, bool manual,
              bool* existed, semaphore_init sem = {}) {
  if (existed) *existed = false;
  if (!name) {
    if (!create) {
      set_last_error(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    if (kind != kMapping) {
      header* h = page_stock::get().take();
      kobj* k = h ? new (std::nothrow) kobj : nullptr;
      if (!k) {
        if (h) page_stock::get().give_back(h);
        set_last_error(h ? ERROR_NOT_ENOUGH_MEMORY : error_from_errno(errno));
        return nullptr;
      }
      k->kind = kind;
      k->hdr = h;
      init_state(h, kind, 0, initial, manual, sem);
      set_last_error(ERROR_SUCCESS);
      return k;
    }
    int fd = memfd_create("qdobj", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(kHeaderSize + size)) != 0) {
      set_last_error_from_errno();
      if (fd >= 0) close(fd);
      return nullptr;
    }
    kobj* k = map_header(fd, kind, std::string());
    if (!k) {
      close(fd);
      return nullptr;
    }
    init_state(k->hdr, kind, size, initial, manual);
    k->size = size;
    set_last_error(ERROR_SUCCESS);
    return k;
  }
  if (!*name) {
    set_last_error(ERROR_INVALID_NAME);
    return nullptr;
  }

  return acquire_path(object_path(name), kind, create, size, initial, manual, existed, sem);
}

// acquire() of a named object at its file's path.
kobj* acquire_path(const std::string& path, kind_t kind, bool create, uint64_t size, bool initial,
                   bool manual, bool* existed, semaphore_init sem) {
  if (existed) *existed = false;
  ns_guard guard;
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0), 0600);
  if (fd < 0) {
    set_last_error(errno == ENOENT ? ERROR_FILE_NOT_FOUND : error_from_errno(errno));
    return nullptr;
  }
  bool fresh = ofd_lock(fd, F_WRLCK, false);
  if (fresh) {
    if (!create) {  // a stale file of a dead holder: the object is gone
      unlink(path.c_str());
      close(fd);
      set_last_error(ERROR_FILE_NOT_FOUND);
      return nullptr;
    }
    if (ftruncate(fd, 0) != 0 || ftruncate(fd, static_cast<off_t>(kHeaderSize + size)) != 0) {
      set_last_error_from_errno();
      unlink(path.c_str());
      close(fd);
      return nullptr;
    }
  }
  struct stat st;
  if (!fresh && (fstat(fd, &st) != 0 || static_cast<size_t>(st.st_size) < kHeaderSize)) {
    close(fd);
    set_last_error(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  kobj* k = map_header(fd, kind, path);
  if (!k) {
    if (fresh) unlink(path.c_str());
    close(fd);
    return nullptr;
  }
  if (fresh) {
    init_state(k->hdr, kind, size, initial, manual, sem);
    k->size = size;
  } else if (k->hdr->magic != kMagic || k->hdr->kind != kind) {
    munmap(k->hdr, kHeaderSize);
    close(fd);
    delete k;
    set_last_error(ERROR_INVALID_HANDLE);  // the name belongs to another kind
    return nullptr;
  }
  // Downgrade (fresh) or join (existing) as a shared holder.
  if (!ofd_lock(fd, F_RDLCK, !fresh)) {
    set_last_error_from_errno();
    munmap(k->hdr, kHeaderSize);
    if (fresh) unlink(path.c_str());
    close(fd);
    delete k;
    return nullptr;
  }
  if (kind == kMutex) share_mutex_header(k);
  if (!fresh && existed) *existed = true;
  set_last_error(fresh ? ERROR_SUCCESS : ERROR_ALREADY_EXISTS);
  return k;
}

struct timespec deadline_after(long ms, clockid_t clock = CLOCK_MONOTONIC) {
  struct timespec ts;
  clock_gettime(clock, &ts);
  ts.tv_sec += ms / 1000;
  ts.tv_nsec += (ms % 1000) * 1000000L;
  if (ts.tv_nsec >= 1000000000L) {
    ts.tv_sec++;
    ts.tv_nsec -= 1000000000L;
  }
  return ts;
}

}  // namespace

namespace kimpl {

uint32_t wait_mutex(kobj* k, long ms) {
  mutex_state& s = k->hdr->mutex;
  int rc;
  if (ms == 0) {
    rc = pthread_mutex_trylock(&s.m);
    if (rc == EBUSY) return WAIT_TIMEOUT;
  } else if (ms < 0) {
    rc = pthread_mutex_lock(&s.m);
  } else {
    // timedlock (real-time clock) rather than clocklock: the sanitizers
    // intercept only the former.
    struct timespec ts = deadline_after(ms, CLOCK_REALTIME);
    rc = pthread_mutex_timedlock(&s.m, &ts);
    if (rc == ETIMEDOUT) return WAIT_TIMEOUT;
  }
  uint32_t me = current_thread_id();
  if (rc == EOWNERDEAD) {
    pthread_mutex_consistent(&s.m);
    s.owner_tid = me;
    s.depth = 1;
    s.abandoned = 0;
    return WAIT_ABANDONED;
  }
  if (rc != 0) {
    set_last_error(rc == ENOTRECOVERABLE ? ERROR_SEM_OWNER_DIED : error_from_errno(rc));
    return WAIT_FAILED;
  }
  if (s.owner_tid == me && s.depth > 0) {
    s.depth++;
    return WAIT_OBJECT_0;
  }
  s.owner_tid = me;
  s.depth = 1;
  if (s.abandoned) {
    s.abandoned = 0;
    return WAIT_ABANDONED;
  }
  return WAIT_OBJECT_0;
}

}  // namespace kimpl

handle create_mutex(const char* name, bool initial_owner, bool* existed) {
  bool ex = false;
  kobj* k = acquire(name, kMutex, true, 0, false, false, &ex);
  if (existed) *existed = ex;
  if (k && initial_owner && !ex) {
    uint32_t err = get_last_error();
    wait_mutex(k, INFINITE);
    set_last_error(err);
  }
  return k;
}

handle open_mutex(const char* name) {
  return acquire(name, kMutex, false, 0, false, false, nullptr);
}

bool release_mutex(handle h) {
  if (!check(h, kMutex)) return false;
  mutex_state& s = h->hdr->mutex;
  if (s.depth == 0 || s.owner_tid != current_thread_id()) {
    set_last_error(ERROR_NOT_OWNER);
    return false;
  }
  if (--s.depth == 0) s.owner_tid = 0;
  int rc = pthread_mutex_unlock(&s.m);
  if (rc != 0) {
    set_last_error(ERROR_NOT_OWNER);
    return false;
  }
  return true;
}

handle create_event(const char* name, bool manual_reset, bool initial_state, bool* existed) {
  return acquire(name, kEvent, true, 0, initial_state, manual_reset, existed);
}

handle open_event(const char* name) {
  return acquire(name, kEvent, false, 0, false, false, nullptr);
}

bool set_event(handle h) {
  if (!check(h, kEvent)) return false;
  event_state& e = h->hdr->event;
  e.state.store(1, std::memory_order_release);
  e.seq.fetch_add(1, std::memory_order_acq_rel);
  futex(&e.seq, FUTEX_WAKE, INT_MAX, nullptr);
  return true;
}

bool pulse_event(handle h) {
  if (!check(h, kEvent)) return false;
  event_state& e = h->hdr->event;
  e.state.store(0, std::memory_order_release);
  // The pulse is the sequence value after a first bump; waiters that
  // entered before it take it, and the second bump wakes those that read
  // the first one before the pulse was stored.
  const uint32_t pulse = e.seq.fetch_add(1, std::memory_order_acq_rel) + 1;
  if (e.manual) {
    e.pulse_seq.store(pulse, std::memory_order_release);
  } else if (e.waiters.load(std::memory_order_acquire) > 0) {
    e.auto_pulse_seq.store(pulse, std::memory_order_release);
    e.auto_pulses.fetch_add(1, std::memory_order_acq_rel);
  }
  e.seq.fetch_add(1, std::memory_order_acq_rel);
  futex(&e.seq, FUTEX_WAKE, INT_MAX, nullptr);
  return true;
}

bool reset_event(handle h) {
  if (!check(h, kEvent)) return false;
  h->hdr->event.state.store(0, std::memory_order_release);
  return true;
}

namespace {

bool semaphore_args(long initial, long maximum, semaphore_init* sem) {
  if (maximum <= 0 || maximum > INT32_MAX || initial < 0 || initial > maximum) {
    set_last_error(ERROR_INVALID_PARAMETER);
    return false;
  }
  sem->count = static_cast<uint32_t>(initial);
  sem->maximum = static_cast<uint32_t>(maximum);
  return true;
}

// Node semaphores live under a file name no object name escapes to.
std::string node_semaphore_path(uint32_t value) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "#sem%08x", value);
  return object_dir() + "/" + object_namespace() + buf;
}

}  // namespace

handle create_semaphore(const char* name, long initial, long maximum, bool* existed) {
  semaphore_init sem;
  if (!semaphore_args(initial, maximum, &sem)) return nullptr;
  return acquire(name, kSemaphore, true, 0, false, false, existed, sem);
}

handle open_semaphore(const char* name) {
  return acquire(name, kSemaphore, false, 0, false, false, nullptr);
}

handle create_node_semaphore(long initial, long maximum, uint32_t* value) {
  semaphore_init sem;
  if (!value) {
    set_last_error(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (!semaphore_args(initial, maximum, &sem)) return nullptr;
  // Values are tried from a random start; one whose semaphore still lives
  // (some process holds it) is passed over.
  uint32_t v = 0;
  if (getentropy(&v, sizeof v) != 0) v = static_cast<uint32_t>(getpid()) * 2654435761u;
  for (int tries = 0; tries < 1024; ++tries, ++v) {
    if (v == 0) continue;
    bool existed = false;
    kobj* k = acquire_path(node_semaphore_path(v), kSemaphore, true, 0, false, false, &existed, sem);
    if (!k) {
      if (get_last_error() == ERROR_INVALID_HANDLE) continue;  // a stranger's file
      return nullptr;
    }
    if (!existed) {
      *value = v;
      return k;
    }
    close_handle(k);
  }
  set_last_error(ERROR_ALREADY_EXISTS);
  return nullptr;
}

handle open_node_semaphore(uint32_t value) {
  if (value == 0) {
    set_last_error(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return acquire_path(node_semaphore_path(value), kSemaphore, false, 0, false, false, nullptr, {});
}

bool release_semaphore(handle h, long count, long* previous) {
  if (!check(h, kSemaphore)) return false;
  semaphore_state& s = h->hdr->semaphore;
  if (count <= 0) {
    set_last_error(ERROR_INVALID_PARAMETER);
    return false;
  }
  uint32_t c = s.count.load(std::memory_order_acquire);
  do {
    if (static_cast<uint64_t>(c) + static_cast<uint64_t>(count) > s.maximum) {
      set_last_error(ERROR_TOO_MANY_POSTS);
      return false;
    }
  } while (!s.count.compare_exchange_weak(c, c + static_cast<uint32_t>(count),
                                          std::memory_order_acq_rel));
  if (previous) *previous = static_cast<long>(c);
  s.seq.fetch_add(1, std::memory_order_acq_rel);
  futex(&s.seq, FUTEX_WAKE, INT_MAX, nullptr);
  return true;
}

handle create_file_mapping(const char* name, size_t size, bool* existed) {
  if (size == 0 && !name) {
    set_last_error(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return acquire(name, kMapping, true, size, false, false, existed);
}

handle open_file_mapping(const char* name) {
  return acquire(name, kMapping, false, 0, false, false, nullptr);
}

size_t mapping_size(handle h) { return check(h, kMapping) ? static_cast<size_t>(h->size) : 0; }

void* map_view(handle h) {
  if (!check(h, kMapping)) return nullptr;
  if (h->size == 0) {
    set_last_error(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  int holder;
  {
    ns_guard guard;
    holder = new_holder(h->fd);
  }
  if (holder < 0) {
    set_last_error_from_errno();
    return nullptr;
  }
  void* p = mmap(nullptr, h->size, PROT_READ | PROT_WRITE, MAP_SHARED, h->fd,
                 static_cast<off_t>(kHeaderSize));
  if (p == MAP_FAILED) {
    set_last_error_from_errno();
    ns_guard guard;
    drop_holder(holder, h->path);
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(g_view_mutex);
  g_views[p] = view_info{h->size, holder, h->path};
  return p;
}

bool unmap_view(void* view) {
  view_info v;
  {
    std::lock_guard<std::mutex> lock(g_view_mutex);
    auto it = g_views.find(view);
    if (it == g_views.end()) {
      set_last_error(ERROR_INVALID_PARAMETER);
      return false;
    }
    v = it->second;
    g_views.erase(it);
  }
  munmap(view, v.length);
  ns_guard guard;
  drop_holder(v.holder_fd, v.path);
  return true;
}

uint32_t wait(handle h, long ms) {
  if (!h) {
    set_last_error(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  switch (h->kind) {
    case kMutex: return wait_mutex(h, ms);
    case kEvent:
    case kSemaphore:
    case kThread:
    case kTimer: return wait_ex(h, ms, false);
    default: set_last_error(ERROR_INVALID_HANDLE); return WAIT_FAILED;
  }
}

namespace {

// The process lets go of its last handle of a mutex: a calling thread that
// owns it abandons it for the next waiter.
void abandon_if_owned(mutex_state& s) {
  if (s.depth == 0 || s.owner_tid != current_thread_id()) return;
  // Exactly the levels held: one more unlock would be of an unlocked mutex.
  const uint32_t depth = s.depth;
  s.abandoned = 1;
  s.depth = 0;
  s.owner_tid = 0;
  for (uint32_t i = 0; i < depth; ++i) pthread_mutex_unlock(&s.m);
}

// Closes the one handle of an unnamed mutex or event.  A mutex its closing
// thread owns is abandoned, as the last handle of a named one; its page is
// kept for the next object unless another thread still owns the mutex (its
// robust-list entry points into the page, which is then unmapped instead,
// as before).
void close_page_object(kobj* h) {
  bool keep = true;
  if (h->kind == kMutex) {
    mutex_state& s = h->hdr->mutex;
    abandon_if_owned(s);
    const int rc = pthread_mutex_trylock(&s.m);
    if (rc == EOWNERDEAD) pthread_mutex_consistent(&s.m);
    keep = rc == 0 || rc == EOWNERDEAD;
    if (keep) {
      pthread_mutex_unlock(&s.m);
      pthread_mutex_destroy(&s.m);
    }
  }
  if (keep)
    page_stock::get().give_back(h->hdr);
  else
    munmap(h->hdr, kHeaderSize);
  delete h;
}

}  // namespace

bool close_handle(handle h) {
  if (!h) {
    set_last_error(ERROR_INVALID_HANDLE);
    return false;
  }
  if (h->local) {  // a thread or timer: the object lives while others hold it
    delete h;
    return true;
  }
  if (h->fd < 0) {
    close_page_object(h);
    return true;
  }
  bool unmap = true;
  if (h->kind == kMutex) {
    unmap = unshare_mutex_header(h);
    // A thread that lets go of the process's last handle while owning the
    // mutex abandons it (its robust-list entry is about to be unmapped).
    if (unmap) abandon_if_owned(h->hdr->mutex);
  }
  if (unmap) munmap(h->hdr, kHeaderSize);
  {
    ns_guard guard;
    if (h->path.empty())
      close(h->fd);
    else
      drop_holder(h->fd, h->path);
  }
  delete h;
  return true;
}

}  // namespace qdwin
