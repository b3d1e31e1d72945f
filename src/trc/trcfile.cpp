// File operations of the trace client over POSIX descriptors, with the
// Windows open modes and error numbers of the trace interface.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "qdwin/errors.h"
#include "trc_internal.h"
#include "trc_os.h"

namespace {
int fail_errno() { return trcSetErrno(qdwin::error_from_errno(errno)); }
}  // namespace

// Bit 0x1 wins over 0x2, and neither means read-only. O_CREAT is set in each case, so a missing
// file is created even for reading; existing content stays unless 0x100 is given.
extern "C" int trcFileAttach(const char* name, uint32_t mode) {
  if (!name || !*name) return trcSetErrno(qdwin::ERROR_INVALID_NAME);
  int flags = O_CLOEXEC | O_CREAT;
  if (mode & 0x1)
    flags |= O_WRONLY;
  else if (mode & 0x2)
    flags |= O_RDWR;
  else
    flags |= O_RDONLY;
  if (mode & 0x100) flags |= O_TRUNC;
  if (mode & 0x8000000) flags |= O_DSYNC;
  int fd;
  do {
    fd = ::open(name, flags, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail_errno();
  return fd;
}

extern "C" int trcFileRead(int fd, void* buf, int len) {
  if (len < 0) return trcSetErrno(qdwin::ERROR_INVALID_PARAMETER);
  ssize_t n;
  do {
    n = ::read(fd, buf, static_cast<size_t>(len));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return fail_errno();
  return static_cast<int>(n);
}

// May write less than len, so a caller that needs all of it loops, as trcDump does. A replaced
// file_write must set errno when it returns -1, because the retry looks at it.
extern "C" int trcFileWrite(int fd, const void* buf, int len) {
  if (len < 0) return trcSetErrno(qdwin::ERROR_INVALID_PARAMETER);
  int n;
  do {
    n = trc::trc_os().file_write(fd, buf, len);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return fail_errno();
  return n;
}

extern "C" long trcFileSeek(int fd, long offset, int whence) {
  int w = whence == 0 ? SEEK_SET : whence == 2 ? SEEK_END : SEEK_CUR;
  off_t r = ::lseek(fd, static_cast<off_t>(offset), w);
  if (r < 0) return fail_errno();
  return static_cast<long>(r);
}

extern "C" int trcFileFlush(int fd) {
  // EINVAL and EROFS come from descriptors that cannot be synced, such as a pipe, and count as
  // success.
  if (::fdatasync(fd) != 0 && errno != EINVAL && errno != EROFS) return fail_errno();
  return 0;
}

extern "C" int trcFileDetach(int fd) {
  // EINTR is not retried: on Linux the descriptor is already gone, and a second close could hit
  // one just opened by another thread.
  if (::close(fd) != 0 && errno != EINTR) return fail_errno();
  return 0;
}

// An absolute name comes back as the caller's own pointer, a relative one in a static buffer that
// the next such call overwrites. The resulting name may have at most 255 characters.
extern "C" const char* trcFileAbsName(const char* name) {
  static char abs_name[256];
  if (!name) name = "";
  if (name[0] == '/') {
    if (std::strlen(name) >= sizeof abs_name) {
      trcSetErrno(qdwin::ERROR_FILENAME_EXCED_RANGE);
      return nullptr;
    }
    return name;
  }
  char cwd[PATH_MAX];
  if (!::getcwd(cwd, sizeof cwd)) {
    fail_errno();
    return nullptr;
  }
  size_t need = std::strlen(cwd) + 1 + std::strlen(name);
  if (need >= sizeof abs_name) {
    trcSetErrno(qdwin::ERROR_FILENAME_EXCED_RANGE);
    return nullptr;
  }
  std::strcpy(abs_name, cwd);
  std::strcat(abs_name, "/");
  std::strcat(abs_name, name);
  return abs_name;
}

extern "C" int trcWriteHeader(int fd) {
  if (fd == -1) fd = trc::state().file;
  if (fd < 0) return trcSetErrno(qdwin::ERROR_INVALID_HANDLE);
  if (!trcPtr) return trcSetErrno(qdwin::ERROR_FILE_NOT_FOUND);
  if (!trc::file_write_at(fd, 0, trcPtr, TRC_HEADER_SIZE)) return fail_errno();
  return trcFileFlush(fd);
}

namespace trc {

bool file_write_at(int fd, long offset, const void* buf, size_t len) {
  const char* p = static_cast<const char*>(buf);
  while (len > 0) {
    ssize_t n = ::pwrite(fd, p, len, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // pwrite sets no errno when it returns 0, so one is supplied for callers that convert it.
      if (n == 0) errno = ENOSPC;
      return false;
    }
    p += n;
    offset += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace trc
