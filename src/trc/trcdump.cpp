// Dumping a memory buffer: the header, then the whole record area.
#include "trc_internal.h"

namespace {

constexpr int kPiece = 16384;

// Writes all of len bytes; 0, or -1 with trcErrno (45 for a write of 0).
int write_all(int fd, const unsigned char* p, uint32_t len) {
  while (len > 0) {
    int n = trcFileWrite(fd, p, len < kPiece ? static_cast<int>(len) : kPiece);
    if (n < 0) return -1;
    if (n == 0) {
      trcErrno = TRC_ESHORT;
      return -1;
    }
    p += n;
    len -= static_cast<uint32_t>(n);
  }
  return 0;
}

}  // namespace

extern "C" int trcDump(int key, int fd) {
  std::lock_guard<std::recursive_mutex> lock(trc::trc_lock());
  if (!trcPtr && !trc::attach_locked(key, 0, nullptr)) return -1;
  if (!trc::sem_take()) return -1;
  const trcHeader* h = trcPtr;
  int fail = 0;
  if (h->closed)
    fail = TRC_ENOENT;
  else if (!(h->flags & TRC_FLAG_MEMORY) ||
           uint64_t{h->length} + TRC_HEADER_SIZE > trc::state().map_size)
    fail = TRC_EINVAL;
  if (fail) {
    if (h->closed)
      trc::detach_locked();
    else
      trc::sem_release();
    trcErrno = fail;
    return -1;
  }
  int rc = write_all(fd, reinterpret_cast<const unsigned char*>(h), TRC_HEADER_SIZE);
  if (rc == 0) rc = write_all(fd, trcBufferPtr, h->length);
  trc::sem_release();
  return rc;
}
