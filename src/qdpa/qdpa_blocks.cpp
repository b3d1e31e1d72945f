// qdpa's process-wide state and the sector I/O of the disk blocks.
#include "qdpa_blocks.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "qdlg.h"
#include "qdwin/errors.h"
#include "qdwin/kobj.h"

extern "C" {
qdpa_nib_ctl nibCtl;
qdpa_cdb cdb;
_NIB_* htbtNIBp;
_NIB_ nib[kQdpaMaxNodes];
_CIB_ clusterInfoBlk;
_CSM_ clusterStateMap;
_CNM_ clusterNodeMap;
// The generation this node last took from the disk or advanced to. The membership check measures
// every node's announced generation against it.
uint32_t currentGeneration;
int join_retries;
int leave_retries;
const char* diskName;
// Zero until OpenQdpaDisk has stored a size. Transfers take both their length and their offset
// from it, so the disk has to be opened through that function first.
uint32_t bytesPerSector;
int qdpa_api_enable;
// These pointers are fixed aliases of the objects above, not separate copies.
_CIB_* cibp = &clusterInfoBlk;
_CSM_* csmp = &clusterStateMap;
_CNM_* cnmp = &clusterNodeMap;
qdpa_cdb* cdbp = &cdb;
qdpa_nib_ctl* nibctlp = &nibCtl;
}

namespace {

// Both threads open the disk; the sector size is the same for both.
uint32_t sector_bytes() {
  return std::atomic_ref<uint32_t>(bytesPerSector).load(std::memory_order_relaxed);
}

// A block's byte position depends on the disk's sector size: node 0's block, in sector 67, starts
// at 67 * 512 = 34304 on a 512-byte disk and at 67 * 4096 = 274432 on a 4096-byte one.
uint64_t sector_offset(uint32_t sector) { return static_cast<uint64_t>(sector) * sector_bytes(); }

// The upper bound keeps a whole sector inside the one-page buffers. Zero is refused before the
// power-of-two test.
bool valid_sector_size(uint32_t bytes) {
  return bytes >= 1 && bytes <= kQdpaPageSize && std::has_single_bit(bytes);
}

// Reads one sector and copies the first `used` bytes out.
// A fresh page for one block transfer of `unit`; null (logged) when none.
void* block_page(const char* unit) {
  void* page = virtual_alloc();
  if (page == nullptr)
    qdlg_log_write(kQdpaLogAlloc, "%s: virtual_alloc error %d\n", unit,
                   static_cast<int>(qdwin::get_last_error()));
  return page;
}

// The sector goes through an aligned page because the structures are smaller than a sector and
// unbuffered I/O needs alignment. The target is written only after a complete read, so on failure
// the caller keeps its old contents.
int read_block(qdpa_disk disk, uint32_t sector, void* out, size_t used, const char* unit) {
  void* page = block_page(unit);
  if (page == nullptr) return 0;
  uint32_t rc = qdpa_disk_os().read(disk, page, sector_bytes(), sector_offset(sector));
  if (rc == 0) std::memcpy(out, page, used);
  virtual_free(page);
  if (rc != 0) {
    qdlg_log_write(kQdpaLogRead, "%s: ReadFile error %d\n", unit, static_cast<int>(rc));
    return 0;
  }
  return 1;
}

// Copies `used` bytes into a fresh zeroed page and writes its sector.
int write_block(qdpa_disk disk, uint32_t sector, const void* in, size_t used, const char* unit) {
  void* page = block_page(unit);
  if (page == nullptr) return 0;
  // Bytes past `used` stay zero from virtual_alloc, so no stray memory reaches the rest of the
  // sector.
  std::memcpy(page, in, used);
  uint32_t rc = qdpa_disk_os().write(disk, page, sector_bytes(), sector_offset(sector));
  virtual_free(page);
  if (rc != 0) {
    qdlg_log_write(kQdpaLogWrite, "%s: WriteFile error %d\n", unit, static_cast<int>(rc));
    return 0;
  }
  return 1;
}

}  // namespace

const char* GetHeartbeatFullDrive() {
  return diskName != nullptr && diskName[0] != '\0' ? diskName : nullptr;
}

// Returns a pointer into the disk name itself, not a copy, so it lives as long as that name. A
// plain file name such as disk.img has no drive and gives null.
const char* GetHeartbeatShortDrive() {
  const char* name = GetHeartbeatFullDrive();
  if (name == nullptr) return nullptr;
  const size_t n = std::strlen(name);
  if (n < 2 || name[n - 1] != ':') return nullptr;
  const char letter = name[n - 2];
  const bool is_letter = (letter >= 'A' && letter <= 'Z') || (letter >= 'a' && letter <= 'z');
  return is_letter ? name + n - 2 : nullptr;
}

void copy_memory(void* to, const void* from, size_t bytes) { std::memcpy(to, from, bytes); }

uint32_t qdpa_wait_for_single_object(qdwin::kobj* object, long ms) { return qdwin::wait(object, ms); }

qdpa_disk OpenQdpaDisk() {
  const qdpa_disk_os_calls& io = qdpa_disk_os();
  const char* name = GetHeartbeatFullDrive();
  uint32_t bytes = 0;
  // The size is asked for at every open and stored before the handle is handed out, so the offsets
  // used with that handle match the disk.
  uint32_t rc = io.sector_size(name, &bytes);
  if (rc == 0 && !valid_sector_size(bytes)) rc = qdwin::ERROR_NOT_SUPPORTED;
  if (rc != 0) {
    qdlg_log_write(kQdpaLogOpen, "OpenQdpaDisk, GetDiskFreeSpace error %d when opening disk %s\n",
                   static_cast<int>(rc), name != nullptr ? name : "");
    return nullptr;
  }
  std::atomic_ref<uint32_t>(bytesPerSector).store(bytes, std::memory_order_relaxed);
  qdpa_disk disk = io.open(name, &rc);
  if (disk == nullptr)
    qdlg_log_write(kQdpaLogCreate, "OpenQdpaDisk, CreateFile error %d\n", static_cast<int>(rc));
  return disk;
}

int ReadCIB(qdpa_disk disk, _CIB_* cib) {
  return read_block(disk, kQdpaCibSector, cib, sizeof *cib, "ReadCIB");
}

int ReadCSM(qdpa_disk disk, _CSM_* csm) {
  return read_block(disk, kQdpaCsmSector, csm, sizeof *csm, "ReadCSM");
}

int ReadNIB(qdpa_disk disk, _NIB_* block, int node) {
  return read_block(disk, kQdpaNibSector + static_cast<uint32_t>(node), block, sizeof *block,
                    "ReadNIB");
}

int WriteCIB(qdpa_disk disk, const _CIB_* cib) {
  return write_block(disk, kQdpaCibSector, cib, sizeof *cib, "WriteCIB");
}

int WriteCSM(qdpa_disk disk, const _CSM_* csm) {
  return write_block(disk, kQdpaCsmSector, csm, sizeof *csm, "WriteCSM");
}

int WriteCNM(qdpa_disk disk, const _CNM_* cnm) {
  return write_block(disk, kQdpaCnmSector, cnm, sizeof *cnm, "WriteCNM");
}

// Transfers the caller's buffer directly, without a page of its own, so the buffer must be
// suitably aligned and hold a full sector. Failures are not logged here; callers report them.
int WriteNIB(qdpa_disk disk, const void* buffer, int node) {
  constexpr int kAttempts = 5;
  constexpr int kRetryMs = 1000;
  const qdpa_disk_os_calls& io = qdpa_disk_os();
  const uint64_t offset = sector_offset(kQdpaNibSector + static_cast<uint32_t>(node));
  for (int attempt = 1;; ++attempt) {
    if (io.write(disk, buffer, sector_bytes(), offset) == 0) return 1;
    // Tested before the sleep, so five failed attempts cost four pauses, about 4 s plus the time
    // of the writes.
    if (attempt == kAttempts) return 0;
    qdpl_sleep(kRetryMs);
  }
}

void* virtual_alloc() {
  // aligned_alloc expects a size that is a multiple of the alignment; here both are one page. The
  // memory is not cleared, hence the memset below.
  void* page = std::aligned_alloc(kQdpaPageSize, kQdpaPageSize);
  if (page == nullptr) {
    // Set explicitly because block_page logs the last error when this returns null.
    qdwin::set_last_error(qdwin::ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  std::memset(page, 0, kQdpaPageSize);
  return page;
}

void virtual_free(void* buffer) { std::free(buffer); }

void close_handle(qdpa_disk disk) { qdpa_disk_os().close(disk); }

// Ends the process at once: no atexit handlers or static destructors run, and stdio buffers are
// not flushed.
void qdpa_exit(int code) { ::_exit(code); }

// The count comes from the image of a disk block, so it is capped at the size of the per-node
// arrays: 40 would give 32. An image that is still zero gives 0, and loops over the nodes do
// nothing.
int qdpa_configured_nodes() {
  return static_cast<int>(std::min<uint32_t>(clusterInfoBlk.nodes, kQdpaMaxNodes));
}

// Slices of 2^30 ms fit the int of the platform sleep. A pause of 4294967294 ms, twice the largest
// int interval, becomes three full slices and one of 1073741822 ms. Zero or less returns at once.
void qdpa_sleep_long(int64_t ms) {
  constexpr int64_t kChunk = 1 << 30;
  while (ms > 0) {
    int64_t slice = ms < kChunk ? ms : kChunk;
    qdpl_sleep(static_cast<int>(slice));
    ms -= slice;
  }
}
