// Raw sector I/O on the shared heartbeat disk: the one seam between qdpa and
// the operating system's disk access.
//
// The product opens a disk partition by device path for unbuffered,
// write-through transfers at byte offsets.  Here the disk is a block device
// or a regular file shared by the node processes; a name that begins with the
// Windows device prefix "\\.\" names the path behind that prefix.  Devices
// and files are opened O_DIRECT|O_DSYNC, or O_DSYNC alone where the file
// system refuses O_DIRECT (tmpfs).
//
// qdpa reaches the disk only through the table that qdpa_disk_os() returns,
// so a test can replace entries with calls that fail or observe transfers
// (usually wrapping the real ones).  They are called by qdpa_init, the
// arbitration calls and the heartbeat thread, each on its own thread.
// Replace entries only while qdpa is not initialised (no heartbeat thread
// runs); a replacement must stay valid until qdpa_terminate has returned and
// qdpa_disk_reset_os() restored the real calls (tests use qdtest::scoped_os).
// A disk handle must be used and closed through the calls that opened it.
//
// Failures are Windows error numbers (qdwin/errors.h): 2 no such disk,
// 5 access denied, 38 a transfer beyond the end of the disk, 1117 an I/O
// error, 50 not a disk, 6 a null handle.  Operations of one table may be used
// from any thread; one handle may be used by one thread at a time.
#pragma once
#include <cstdint>

struct qdpa_disk_s;
using qdpa_disk = qdpa_disk_s*;

struct qdpa_disk_os_calls {
  // Sector size of the disk `path` names: the device's logical sector size,
  // 512 for a regular file.  0, or an error number with *bytes unchanged.
  uint32_t (*sector_size)(const char* path, uint32_t* bytes);
  // Opens an existing disk for reading and writing, shared with every other
  // opener.  A handle, or null with *error set.
  qdpa_disk (*open)(const char* path, uint32_t* error);
  // Transfers exactly `size` bytes at byte `offset` to or from `buffer`
  // (page-aligned, size a multiple of the sector size).  0, or an error
  // number; a transfer that moves fewer bytes is a failure.
  uint32_t (*read)(qdpa_disk disk, void* buffer, uint32_t size, uint64_t offset);
  uint32_t (*write)(qdpa_disk disk, const void* buffer, uint32_t size, uint64_t offset);
  // Closes the handle; null does nothing.
  void (*close)(qdpa_disk disk);
};

// The table in use: the operating system's disk access until replaced.
qdpa_disk_os_calls& qdpa_disk_os();
// Back to the operating system's disk access.
void qdpa_disk_reset_os();
