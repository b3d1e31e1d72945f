// Windows files over POSIX descriptors, with Windows share modes.
//
// Share registry: every regular file that is open through this module has a
// lock file named after its device and inode in a per-user directory of the
// machine.  Each open (a handle and its duplicates) keeps one open file
// description of that lock file and holds shared OFD locks on the bytes that
// say what it does and what it refuses:
//   byte 1 has read access      byte 3 refuses to share reading
//   byte 2 has write access     byte 4 refuses to share writing
//                               byte 5 refuses to share deletion
// Byte 0 is the guard: openers, deleters and movers take it exclusively
// (blocking) while they test the other bytes and act, so testing and
// registering are one step.  A byte is "held by someone" when an exclusive
// lock on it could not be placed.  The kernel drops the locks of a
// description when its last descriptor closes, also when the holder dies.
//
// The last handle of an open in the process removes the lock file when
// nobody else holds anything in it; a process that takes the guard checks
// that its descriptor still names the linked lock file and starts again
// when it does not, so a removal never splits one file's registry in two.
#include "qdwin/file.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "file_object.h"
#include "qdwin/errors.h"
#include "qdwin/private_dir.h"
#include "qdwin/process.h"
#include "winfile_path.h"

namespace qdwin {

namespace {

constexpr off_t kGuard = 0;
constexpr off_t kHasRead = 1;
constexpr off_t kHasWrite = 2;
constexpr off_t kDenyRead = 3;
constexpr off_t kDenyWrite = 4;
constexpr off_t kDenyDelete = 5;
constexpr int kRetries = 20;

file_sys g_default = {::read, ::write, ::fsync};
file_sys g_seams = g_default;

}  // namespace

// One registered open: the lock file's descriptor, shared by a handle and
// its duplicates in this process.
struct share_rec {
  std::atomic<int> refs;
  int fd;
  pid_t owner;  // the process that registered (a forked child never cleans up)
  std::string lock_path;
};

namespace {

bool fail(uint32_t error) {
  set_last_error(error);
  return false;
}
bool fail_errno() {
  set_last_error_from_errno();
  return false;
}

// Error of a name the system did not find: 3 when its directory is missing.
uint32_t not_found_error(const char* path) {
  std::string dir(path);
  const size_t slash = dir.find_last_of('/');
  if (slash == std::string::npos) return ERROR_FILE_NOT_FOUND;
  dir.resize(slash == 0 ? 1 : slash);
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return ERROR_PATH_NOT_FOUND;
  return ERROR_FILE_NOT_FOUND;
}

uint32_t path_error(int e, const char* path) {
  if (e == ENOENT) return not_found_error(path);
  return error_from_errno(e);
}

bool is_nul_name(const char* path) {
  const char* base = path;
  for (const char* p = path; *p; ++p)
    if (*p == '/' || *p == '\\') base = p + 1;
  return strcasecmp(base, "nul") == 0 || strcasecmp(base, "nul:") == 0;
}

// The per-user directory of lock files, made once; empty when unusable: it
// must be a directory (not a link) of this user's, closed to group and
// others, or another user could hold or forge the locks (one line on
// standard error says which directory and why).
const std::string& lock_dir() {
  static const std::string dir = [] {
    const std::string d = "/tmp/qdwinfile-" + std::to_string(static_cast<unsigned long>(geteuid()));
    return private_dir_usable(d, "lock") ? d : std::string();
  }();
  return dir;
}

std::string lock_path_of(const struct stat& st) {
  char name[64];
  snprintf(name, sizeof name, "/%llx-%llx", static_cast<unsigned long long>(st.st_dev),
           static_cast<unsigned long long>(st.st_ino));
  return lock_dir() + name;
}

// A lock of one byte.
struct flock one_byte(short type, off_t byte) {
  struct flock fl;
  memset(&fl, 0, sizeof fl);
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = byte;
  fl.l_len = 1;
  return fl;
}

bool ofd_lock(int fd, short type, off_t byte, bool wait) {
  struct flock fl = one_byte(type, byte);
  for (;;) {
    if (fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0) return true;
    if (errno != EINTR) return false;
  }
}

// True when another description holds a lock on byte.
bool held_by_other(int fd, off_t byte) {
  struct flock fl = one_byte(F_WRLCK, byte);
  if (fcntl(fd, F_OFD_GETLK, &fl) != 0) return true;  // unknown: be safe
  return fl.l_type != F_UNLCK;
}

// Opens the lock file of st and takes its guard; -1 on failure (last error set).
int take_guard(const struct stat& st, std::string* path_out) {
  if (lock_dir().empty()) {
    set_last_error(ERROR_ACCESS_DENIED);
    return -1;
  }
  const std::string path = lock_path_of(st);
  for (int i = 0; i < kRetries; ++i) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      set_last_error_from_errno();
      return -1;
    }
    if (!ofd_lock(fd, F_WRLCK, kGuard, true)) {
      set_last_error_from_errno();
      ::close(fd);
      return -1;
    }
    struct stat mine, linked;
    if (fstat(fd, &mine) == 0 && mine.st_nlink > 0 && ::stat(path.c_str(), &linked) == 0 &&
        linked.st_ino == mine.st_ino && linked.st_dev == mine.st_dev) {
      if (path_out) *path_out = path;
      return fd;
    }
    ::close(fd);  // removed meanwhile: the registry moved on to a new file
  }
  set_last_error(ERROR_SHARING_VIOLATION);
  return -1;
}

void release_guard(int fd) { ofd_lock(fd, F_UNLCK, kGuard, false); }

// True when somebody holds any byte of the registry besides the caller.
bool anybody_registered(int fd) {
  for (off_t b = kHasRead; b <= kDenyDelete; ++b)
    if (held_by_other(fd, b)) return true;
  return false;
}

// Registers an open of st with access and share; the share record or null
// with ERROR_SHARING_VIOLATION (or another error).  The guard stays held on
// the record's descriptor until the caller's last step (release_guard).
share_rec* register_share(const struct stat& st, uint32_t access, uint32_t share) {
  std::string path;
  const int fd = take_guard(st, &path);
  if (fd < 0) return nullptr;
  const bool conflict = ((access & GENERIC_READ) && held_by_other(fd, kDenyRead)) ||
                        ((access & GENERIC_WRITE) && held_by_other(fd, kDenyWrite)) ||
                        (!(share & FILE_SHARE_READ) && held_by_other(fd, kHasRead)) ||
                        (!(share & FILE_SHARE_WRITE) && held_by_other(fd, kHasWrite));
  if (conflict) {
    ::close(fd);
    set_last_error(ERROR_SHARING_VIOLATION);
    return nullptr;
  }
  bool ok = true;
  if (access & GENERIC_READ) ok = ok && ofd_lock(fd, F_RDLCK, kHasRead, false);
  if (access & GENERIC_WRITE) ok = ok && ofd_lock(fd, F_RDLCK, kHasWrite, false);
  if (!(share & FILE_SHARE_READ)) ok = ok && ofd_lock(fd, F_RDLCK, kDenyRead, false);
  if (!(share & FILE_SHARE_WRITE)) ok = ok && ofd_lock(fd, F_RDLCK, kDenyWrite, false);
  if (!(share & FILE_SHARE_DELETE)) ok = ok && ofd_lock(fd, F_RDLCK, kDenyDelete, false);
  share_rec* rec = ok ? new (std::nothrow) share_rec : nullptr;
  if (!rec) {
    if (ok)
      set_last_error(ERROR_NOT_ENOUGH_MEMORY);
    else
      set_last_error_from_errno();
    ::close(fd);
    return nullptr;
  }
  rec->refs = 1;
  rec->fd = fd;
  rec->owner = getpid();
  rec->lock_path = path;
  return rec;
}

// Lets go of one reference; the last one removes an unused lock file.
void unregister_share(share_rec* rec) {
  if (!rec || --rec->refs > 0) return;
  if (rec->owner == getpid() && ofd_lock(rec->fd, F_WRLCK, kGuard, true)) {
    struct stat mine, linked;
    if (!anybody_registered(rec->fd) && fstat(rec->fd, &mine) == 0 && mine.st_nlink > 0 &&
        ::stat(rec->lock_path.c_str(), &linked) == 0 && linked.st_ino == mine.st_ino)
      ::unlink(rec->lock_path.c_str());
  }
  ::close(rec->fd);
  delete rec;
}

file_object* new_object(int fd, uint32_t access, share_rec* share) {
  file_object* h = new (std::nothrow) file_object{fd, access, false, true, share, nullptr};
  if (!h) set_last_error(ERROR_NOT_ENOUGH_MEMORY);
  return h;
}

uint32_t access_of_flags(int flags) {
  switch (flags & O_ACCMODE) {
    case O_RDONLY: return GENERIC_READ;
    case O_WRONLY: return GENERIC_WRITE;
    default: return GENERIC_READ | GENERIC_WRITE;
  }
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A running program's file is held open for reading, sharing reading only.
bool running_program(const struct stat& st) {
  return S_ISREG(st.st_mode) && (st.st_mode & 0111) &&
         running_program_file(static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino));
}
bool refused_by_running_program(const struct stat& st, uint32_t access, uint32_t share) {
  return ((access & GENERIC_WRITE) || !(share & FILE_SHARE_READ)) && running_program(st);
}

// Empties the file open on fd, through a writable description when fd has none.
bool truncate_fd(int fd, uint32_t access) {
  if (access & GENERIC_WRITE) {
    if (ftruncate(fd, 0) != 0) return fail_errno();
    return true;
  }
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  const int w = ::open(self.c_str(), O_WRONLY | O_CLOEXEC);
  if (w < 0) return fail_errno();
  const bool ok = ftruncate(w, 0) == 0;
  if (!ok) set_last_error_from_errno();
  ::close(w);
  return ok;
}

// Opens path by the disposition, without emptying; *existed tells whether
// the file was there.  -1 with the last error set.
int open_by_disposition(const char* path, int flags, uint32_t disposition, bool* existed) {
  for (int i = 0; i < kRetries; ++i) {
    if (disposition == CREATE_NEW) {
      const int fd = ::open(path, flags | O_CREAT | O_EXCL, 0666);
      if (fd < 0) set_last_error(errno == EEXIST ? ERROR_FILE_EXISTS : path_error(errno, path));
      *existed = false;
      return fd;
    }
    int fd = ::open(path, flags);
    if (fd >= 0) {
      *existed = true;
      return fd;
    }
    if (errno != ENOENT || disposition == OPEN_EXISTING || disposition == TRUNCATE_EXISTING) {
      set_last_error(path_error(errno, path));
      return -1;
    }
    fd = ::open(path, flags | O_CREAT | O_EXCL, 0666);
    if (fd >= 0) {
      *existed = false;
      return fd;
    }
    if (errno != EEXIST) {
      set_last_error(path_error(errno, path));
      return -1;
    }
  }
  set_last_error(ERROR_SHARING_VIOLATION);
  return -1;
}

// Standard handles: the process's own descriptors, never closed here.
file_object g_std[3] = {{0, GENERIC_READ, true, false, nullptr, nullptr},
                        {1, GENERIC_WRITE, true, false, nullptr, nullptr},
                        {2, GENERIC_WRITE, true, false, nullptr, nullptr}};

bool valid(fhandle h) {
  if (!h) return fail(ERROR_INVALID_HANDLE);
  return true;
}

// Takes the guards of the existing files among sts (ascending by device and
// inode, so two movers never wait for each other); fds -1 for the others.
bool take_guards(const struct stat* sts, const bool* present, int n, int* fds) {
  int order[2] = {0, 1};
  if (n == 2 && present[0] && present[1] &&
      (sts[1].st_dev < sts[0].st_dev ||
       (sts[1].st_dev == sts[0].st_dev && sts[1].st_ino < sts[0].st_ino)))
    order[0] = 1, order[1] = 0;
  for (int i = 0; i < n; ++i) fds[i] = -1;
  for (int k = 0; k < n; ++k) {
    const int i = order[k];
    if (!present[i]) continue;
    if (k == 1 && present[order[0]] && same_file(sts[0], sts[1])) {
      fds[i] = -1;
      continue;
    }
    fds[i] = take_guard(sts[i], nullptr);
    if (fds[i] < 0) {
      const uint32_t e = get_last_error();
      for (int j = 0; j < n; ++j)
        if (fds[j] >= 0) ::close(fds[j]);
      set_last_error(e);
      return false;
    }
  }
  return true;
}

// Closes a guard taken for a deletion or a move, removing the lock file when
// nobody holds anything in it (the guard is still held while checking).
void drop_guard(int fd, const struct stat& st) {
  const std::string lock_path = lock_path_of(st);
  struct stat mine, linked;
  if (!anybody_registered(fd) && fstat(fd, &mine) == 0 && mine.st_nlink > 0 &&
      ::stat(lock_path.c_str(), &linked) == 0 && same_file(mine, linked))
    ::unlink(lock_path.c_str());
  ::close(fd);
}

bool copy_contents(int from, int to) {
  std::vector<char> buf(65536);
  for (;;) {
    const ssize_t r = ::read(from, buf.data(), buf.size());
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail_errno();
    }
    if (r == 0) return true;
    for (ssize_t off = 0; off < r;) {
      const ssize_t w = ::write(to, buf.data() + off, static_cast<size_t>(r - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail_errno();
      }
      if (w == 0) return fail(ERROR_DISK_FULL);
      off += w;
    }
  }
}

}  // namespace

file_sys& file_seams() { return g_seams; }
const file_sys& default_file_seams() { return g_default; }

fhandle create_file(const char* path, uint32_t access, uint32_t share, uint32_t disposition,
                    bool inheritable) {
  if (pipes::is_pipe_name(path)) {
    if ((access & ~(GENERIC_READ | GENERIC_WRITE)) != 0 || access == 0 ||
        disposition != OPEN_EXISTING) {
      set_last_error(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    return pipes::open_client(path, access);
  }
  std::string mapped;
  if (!to_linux(path, mapped)) return nullptr;
  if (!path || access == 0 || (access & ~(GENERIC_READ | GENERIC_WRITE)) != 0 ||
      (share & ~(FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE)) != 0 ||
      disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING) {
    set_last_error(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (*path == 0) {
    set_last_error(ERROR_PATH_NOT_FOUND);
    return nullptr;
  }
  if (disposition == TRUNCATE_EXISTING && !(access & GENERIC_WRITE)) {
    set_last_error(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  int flags = (access == (GENERIC_READ | GENERIC_WRITE)) ? O_RDWR
              : (access & GENERIC_WRITE)                 ? O_WRONLY
                                                         : O_RDONLY;
  if (!inheritable) flags |= O_CLOEXEC;

  if (is_nul_name(path)) {
    const int fd = ::open("/dev/null", flags);
    if (fd < 0) {
      set_last_error_from_errno();
      return nullptr;
    }
    file_object* h = new_object(fd, access, nullptr);
    if (!h)
      ::close(fd);
    else
      set_last_error(0);
    return h;
  }

  for (int attempt = 0; attempt < kRetries; ++attempt) {
    bool existed = false;
    const int fd = open_by_disposition(path, flags, disposition, &existed);
    if (fd < 0) return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0) {
      set_last_error_from_errno();
      ::close(fd);
      return nullptr;
    }
    if (S_ISDIR(st.st_mode)) {
      ::close(fd);
      set_last_error(ERROR_ACCESS_DENIED);
      return nullptr;
    }
    share_rec* rec = nullptr;
    if (refused_by_running_program(st, access, share)) {
      ::close(fd);
      set_last_error(ERROR_SHARING_VIOLATION);
      return nullptr;
    }
    if (S_ISREG(st.st_mode)) {
      rec = register_share(st, access, share);
      if (!rec) {
        const uint32_t e = get_last_error();
        ::close(fd);
        set_last_error(e);
        return nullptr;
      }
      // The name must still lead to the file we registered (not removed or
      // replaced between our open and the guard).
      struct stat now;
      if (::stat(path, &now) != 0 || !same_file(now, st)) {
        release_guard(rec->fd);
        unregister_share(rec);
        ::close(fd);
        continue;
      }
      const bool empty_it =
          disposition == TRUNCATE_EXISTING || (disposition == CREATE_ALWAYS && existed);
      if (empty_it && !truncate_fd(fd, access)) {
        const uint32_t e = get_last_error();
        release_guard(rec->fd);
        unregister_share(rec);
        ::close(fd);
        set_last_error(e);
        return nullptr;
      }
      release_guard(rec->fd);
    }  // devices and pipes have no share modes and nothing to empty
    file_object* h = new_object(fd, access, rec);
    if (!h) {
      unregister_share(rec);
      ::close(fd);
      return nullptr;
    }
    set_last_error((existed && (disposition == OPEN_ALWAYS || disposition == CREATE_ALWAYS))
                       ? ERROR_ALREADY_EXISTS
                       : uint32_t{0});
    return h;
  }
  set_last_error(ERROR_SHARING_VIOLATION);
  return nullptr;
}

bool read_file(fhandle h, void* buf, uint32_t n, uint32_t* done) {
  if (done) *done = 0;
  if (!valid(h)) return false;
  if (!(h->access & GENERIC_READ)) return fail(ERROR_ACCESS_DENIED);
  if (h->pipe) return pipes::read(h, buf, n, done);
  for (;;) {
    const ssize_t r = g_seams.read(h->fd, buf, n);
    if (r >= 0) {
      if (done) *done = static_cast<uint32_t>(r);
      return true;
    }
    if (errno != EINTR) return fail_errno();
  }
}

bool write_file(fhandle h, const void* buf, uint32_t n, uint32_t* done) {
  if (done) *done = 0;
  if (!valid(h)) return false;
  if (!(h->access & GENERIC_WRITE)) return fail(ERROR_ACCESS_DENIED);
  if (h->pipe) return pipes::write(h, buf, n, done);
  uint32_t total = 0;
  const char* p = static_cast<const char*>(buf);
  while (total < n) {
    const ssize_t w = g_seams.write(h->fd, p + total, n - total);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (total > 0 && (errno == ENOSPC || errno == EDQUOT || errno == EFBIG)) break;
      return fail_errno();
    }
    if (w == 0) break;
    total += static_cast<uint32_t>(w);
  }
  if (done) *done = total;
  return true;
}

bool set_file_pointer(fhandle h, int64_t offset, uint32_t method, uint64_t* pos) {
  if (!valid(h)) return false;
  const int whence = method == FILE_BEGIN     ? SEEK_SET
                     : method == FILE_CURRENT ? SEEK_CUR
                     : method == FILE_END     ? SEEK_END
                                              : -1;
  if (whence < 0) return fail(ERROR_INVALID_PARAMETER);
  const off_t r = lseek(h->fd, static_cast<off_t>(offset), whence);
  if (r < 0) return fail_errno();
  if (pos) *pos = static_cast<uint64_t>(r);
  return true;
}

bool set_end_of_file(fhandle h) {
  if (!valid(h)) return false;
  if (!(h->access & GENERIC_WRITE)) return fail(ERROR_ACCESS_DENIED);
  const off_t here = lseek(h->fd, 0, SEEK_CUR);
  if (here < 0) return fail_errno();
  if (ftruncate(h->fd, here) != 0) return fail_errno();
  return true;
}

bool flush_file_buffers(fhandle h) {
  if (!valid(h)) return false;
  if (g_seams.fsync(h->fd) == 0) return true;
  if (errno == EINVAL || errno == EROFS || errno == ENOTSUP) return fail(ERROR_INVALID_HANDLE);
  return fail_errno();
}

bool get_file_time(fhandle h, uint64_t* last_write) {
  if (!valid(h)) return false;
  struct stat st;
  if (fstat(h->fd, &st) != 0) return fail_errno();
  // 100-ns intervals between 1601-01-01 and 1970-01-01.
  constexpr uint64_t kEpoch = 116444736000000000ull;
  *last_write = kEpoch + static_cast<uint64_t>(st.st_mtim.tv_sec) * 10000000ull +
                static_cast<uint64_t>(st.st_mtim.tv_nsec) / 100;
  return true;
}

fhandle duplicate_handle(fhandle h, bool inheritable) {
  if (!valid(h)) return nullptr;
  if (h->pipe) {
    set_last_error(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  if (h->is_std || !h->owns_fd) {
    // The process's standard descriptor itself, wherever it leads now.
    const int fl = fcntl(h->fd, F_GETFL);
    if (fl < 0) {
      set_last_error(ERROR_INVALID_HANDLE);
      return nullptr;
    }
    file_object* d = new_object(h->fd, access_of_flags(fl), nullptr);
    if (d) d->owns_fd = false;
    return d;
  }
  const int fd = inheritable ? fcntl(h->fd, F_DUPFD, 0) : fcntl(h->fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) {
    set_last_error_from_errno();
    return nullptr;
  }
  file_object* d = new_object(fd, h->access, h->share);
  if (!d) {
    ::close(fd);
    return nullptr;
  }
  if (h->share) ++h->share->refs;
  return d;
}

fhandle get_std_handle(int which) {
  const int i = which == STD_INPUT_HANDLE    ? 0
                : which == STD_OUTPUT_HANDLE ? 1
                : which == STD_ERROR_HANDLE  ? 2
                                             : -1;
  if (i < 0) {
    set_last_error(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (fcntl(i, F_GETFD) < 0) {
    set_last_error(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return &g_std[i];
}

bool close_handle(fhandle h) {
  if (!valid(h)) return false;
  if (h->is_std) return true;
  if (h->pipe) {
    pipes::close(h);
    return true;
  }
  const int r = h->owns_fd ? ::close(h->fd) : 0;
  unregister_share(h->share);
  delete h;
  if (r != 0 && errno != EINTR) return fail_errno();
  return true;
}

bool delete_file(const char* path) {
  std::string mapped;
  if (!to_linux(path, mapped)) return false;
  if (!path || !*path) return fail(ERROR_PATH_NOT_FOUND);
  struct stat st;
  if (::lstat(path, &st) != 0) return fail(path_error(errno, path));
  if (S_ISDIR(st.st_mode)) return fail(ERROR_ACCESS_DENIED);
  if (!S_ISREG(st.st_mode)) {
    if (::unlink(path) != 0) return fail(path_error(errno, path));
    return true;
  }
  const int g = take_guard(st, nullptr);
  if (g < 0) return false;
  bool ok = true;
  struct stat now;
  if (held_by_other(g, kDenyDelete) || running_program(st)) {
    ok = fail(ERROR_SHARING_VIOLATION);
  } else if (::lstat(path, &now) != 0 || !same_file(now, st)) {
    ok = fail(ERROR_SHARING_VIOLATION);  // replaced meanwhile; the caller may retry
  } else if (::unlink(path) != 0) {
    ok = fail(path_error(errno, path));
  }
  drop_guard(g, st);
  return ok;
}

bool copy_file(const char* from, const char* to, bool fail_if_exists) {
  std::string mapped_from, mapped_to;
  if (!to_linux(from, mapped_from) || !to_linux(to, mapped_to)) return false;
  if (!from || !to) return fail(ERROR_INVALID_PARAMETER);
  fhandle src =
      create_file(from, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, false);
  if (!src) return false;
  struct stat st;
  if (fstat(src->fd, &st) != 0) {
    set_last_error_from_errno();
    close_handle(src);
    return false;
  }
  fhandle dst =
      create_file(to, GENERIC_WRITE, 0, fail_if_exists ? CREATE_NEW : CREATE_ALWAYS, false);
  if (!dst) {
    const uint32_t e = get_last_error();
    close_handle(src);
    return fail(e);
  }
  bool ok = copy_contents(src->fd, dst->fd);
  if (ok) {
    fchmod(dst->fd, st.st_mode & 07777);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    futimens(dst->fd, times);  // CopyFile keeps the last write time
  }
  const uint32_t e = get_last_error();
  close_handle(dst);
  close_handle(src);
  if (!ok) return fail(e);
  set_last_error(0);
  return true;
}

bool move_file(const char* from, const char* to, uint32_t flags) {
  std::string mapped_from, mapped_to;
  if (!to_linux(from, mapped_from) || !to_linux(to, mapped_to)) return false;
  if (!from || !to || (flags & ~(MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED)) != 0)
    return fail(ERROR_INVALID_PARAMETER);
  struct stat sts[2];
  bool present[2];
  if (::lstat(from, &sts[0]) != 0) return fail(path_error(errno, from));
  present[0] = S_ISREG(sts[0].st_mode);
  present[1] = ::lstat(to, &sts[1]) == 0;
  if (present[1]) {
    if (same_file(sts[0], sts[1]) && strcmp(from, to) == 0) return true;
    if (!(flags & MOVEFILE_REPLACE_EXISTING)) return fail(ERROR_ALREADY_EXISTS);
    if (S_ISDIR(sts[1].st_mode)) return fail(ERROR_ACCESS_DENIED);
    present[1] = S_ISREG(sts[1].st_mode);
  } else if (errno != ENOENT) {
    return fail(path_error(errno, to));
  }
  int g[2];
  if (!take_guards(sts, present, 2, g)) return false;
  bool ok = true;
  bool copied = false;
  for (int i = 0; i < 2 && ok; ++i)
    if (g[i] >= 0 && held_by_other(g[i], kDenyDelete)) ok = fail(ERROR_SHARING_VIOLATION);
  // A running program may be moved away, never replaced.
  if (ok && present[1] && running_program(sts[1])) ok = fail(ERROR_SHARING_VIOLATION);
  if (ok) {
    const int r = (flags & MOVEFILE_REPLACE_EXISTING)
                      ? ::rename(from, to)
                      : ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
    if (r != 0) {
      const int e = errno;
      if (e == EEXIST)
        ok = fail(ERROR_ALREADY_EXISTS);
      else if (e == EXDEV && (flags & MOVEFILE_COPY_ALLOWED))
        copied = true;
      else
        ok = fail(path_error(e, from));
    }
  }
  for (int i = 0; i < 2; ++i)
    if (g[i] >= 0) drop_guard(g[i], sts[i]);
  if (copied) {
    // Another file system: copy, then remove the source.
    if (!copy_file(from, to, !(flags & MOVEFILE_REPLACE_EXISTING))) return false;
    if (!delete_file(from)) {
      const uint32_t e = get_last_error();
      ::unlink(to);
      return fail(e);
    }
  }
  if (ok) set_last_error(0);
  return ok;
}

uint32_t get_file_attributes(const char* path) {
  std::string mapped;
  if (!to_linux(path, mapped)) return INVALID_FILE_ATTRIBUTES;
  if (!path || !*path) {
    set_last_error(ERROR_PATH_NOT_FOUND);
    return INVALID_FILE_ATTRIBUTES;
  }
  if (is_nul_name(path)) return FILE_ATTRIBUTE_NORMAL;
  struct stat st;
  if (::stat(path, &st) != 0) {
    set_last_error(path_error(errno, path));
    return INVALID_FILE_ATTRIBUTES;
  }
  return S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
}

uint32_t get_full_path_name(const char* name, uint32_t size, char* buf) {
  std::string mapped;
  if (!to_linux(name, mapped)) return 0;
  if (!name || !*name) {
    set_last_error(ERROR_INVALID_NAME);
    return 0;
  }
  std::string full;
  if (name[0] != '/') {
    std::vector<char> cwd(4096);
    while (!getcwd(cwd.data(), cwd.size())) {
      if (errno != ERANGE || cwd.size() > (1u << 20)) {
        set_last_error_from_errno();
        return 0;
      }
      cwd.resize(cwd.size() * 2);
    }
    full = cwd.data();
    full += '/';
  }
  full += name;
  // Fold "." and ".." and repeated separators.
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < full.size()) {
    size_t j = full.find('/', i);
    if (j == std::string::npos) j = full.size();
    const std::string part = full.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out;
  for (const std::string& p : parts) out.append(1, '/').append(p);
  if (out.empty())
    out.assign(1, '/');
  else if (full.back() == '/')
    out.push_back('/');
  const uint32_t len = static_cast<uint32_t>(out.size());
  if (!buf || size < len + 1) return len + 1;
  memcpy(buf, out.c_str(), len + 1);
  return len;
}

}  // namespace qdwin
