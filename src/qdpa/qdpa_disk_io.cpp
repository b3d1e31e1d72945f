// POSIX disk access for the heartbeat disk.
#include "qdpa_disk_os.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "qdwin/errors.h"

// Carries out whole-sector reads and writes on a block device or a regular file, and reports
// failures as Windows error codes. Callers reach the functions through a replaceable table, in the
// order size query, open, transfers, close. The handle owns one descriptor from open to close.
// Unbuffered access is tried first and given up, at open or at the first refused transfer, where
// the file system does not support it.
struct qdpa_disk_s {
  int fd;
};

namespace {

// The Windows device namespace prefix; the rest of the name is the path.
const char* local_path(const char* name) {
  static const char kDevicePrefix[] = "\\\\.\\";
  const size_t n = sizeof kDevicePrefix - 1;
  // The name \\.\Q: becomes Q:, and a name without the prefix is used as it stands.
  return std::strncmp(name, kDevicePrefix, n) == 0 ? name + n : name;
}

uint32_t posix_sector_size(const char* path, uint32_t* bytes) {
  if (path == nullptr) return qdwin::ERROR_INVALID_PARAMETER;
  const char* p = local_path(path);
  struct stat st;
  if (::stat(p, &st) != 0) return qdwin::error_from_errno(errno);
  // A regular file has no sector size of its own, so 512 is assumed and the block layout follows
  // from that.
  if (S_ISREG(st.st_mode)) {
    *bytes = 512;
    return 0;
  }
  // Directories, character devices and other kinds are refused before anything is opened.
  if (!S_ISBLK(st.st_mode)) return qdwin::ERROR_NOT_SUPPORTED;
  int fd = ::open(p, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return qdwin::error_from_errno(errno);
  int size = 0;
  uint32_t rc = 0;
  if (::ioctl(fd, BLKSSZGET, &size) != 0)
    rc = qdwin::error_from_errno(errno);
  else if (size <= 0)
    rc = qdwin::ERROR_NOT_SUPPORTED;
  else
    *bytes = static_cast<uint32_t>(size);
  ::close(fd);
  return rc;
}

qdpa_disk posix_open(const char* path, uint32_t* error) {
  if (path == nullptr) {
    *error = qdwin::ERROR_INVALID_PARAMETER;
    return nullptr;
  }
  const char* p = local_path(path);
  // Existing only (no O_CREAT); write-through and, where the file system
  // allows it, unbuffered.
  int fd = ::open(p, O_RDWR | O_DIRECT | O_DSYNC | O_CLOEXEC);
  // Linux reports EINVAL when a file system does not support O_DIRECT. Other errors, such as a
  // missing file, are not retried.
  if (fd < 0 && errno == EINVAL) fd = ::open(p, O_RDWR | O_DSYNC | O_CLOEXEC);
  if (fd < 0) {
    *error = qdwin::error_from_errno(errno);
    return nullptr;
  }
  return new qdpa_disk_s{fd};
}

// Some file systems accept O_DIRECT at open but refuse transfers smaller
// than their own block; such a handle goes on write-through without it.
bool drop_direct(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  // False when the flag is already off, which keeps whole_transfer from repeating a transfer that
  // would fail the same way.
  if (fl < 0 || !(fl & O_DIRECT)) return false;
  return ::fcntl(fd, F_SETFL, fl & ~O_DIRECT) == 0;
}

template <typename Transfer>
uint32_t whole_transfer(qdpa_disk disk, uint32_t size, Transfer transfer) {
  if (disk == nullptr) return qdwin::ERROR_INVALID_HANDLE;
  // The second round is for a repeat after O_DIRECT was dropped; interrupted calls are repeated
  // within a round and do not use it up.
  for (int attempt = 0; attempt < 2; ++attempt) {
    ssize_t n;
    do {
      n = transfer(disk->fd);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(size)) return 0;
    // A short count is an error, not continued: reading sector 33 of an image file that ends
    // before it gives ERROR_HANDLE_EOF.
    if (n >= 0) return qdwin::ERROR_HANDLE_EOF;
    if (errno != EINVAL || !drop_direct(disk->fd)) break;
  }
  return qdwin::error_from_errno(errno);
}

uint32_t posix_read(qdpa_disk disk, void* buffer, uint32_t size, uint64_t offset) {
  return whole_transfer(
      disk, size, [&](int fd) { return ::pread(fd, buffer, size, static_cast<off_t>(offset)); });
}

uint32_t posix_write(qdpa_disk disk, const void* buffer, uint32_t size, uint64_t offset) {
  return whole_transfer(
      disk, size, [&](int fd) { return ::pwrite(fd, buffer, size, static_cast<off_t>(offset)); });
}

void posix_close(qdpa_disk disk) {
  // Null is accepted because cluster_info_update closes its handle even when the open failed.
  if (disk == nullptr) return;
  ::close(disk->fd);
  delete disk;
}

const qdpa_disk_os_calls kPosix = {posix_sector_size, posix_open, posix_read, posix_write,
                                   posix_close};

}  // namespace

// Returns the table by reference, so an assignment through it redirects later disk calls in the
// whole process until qdpa_disk_reset_os restores the POSIX functions.
qdpa_disk_os_calls& qdpa_disk_os() {
  static qdpa_disk_os_calls calls = kPosix;
  return calls;
}

void qdpa_disk_reset_os() { qdpa_disk_os() = kPosix; }
