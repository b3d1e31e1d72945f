// Initialisation, the heartbeat thread and its controls.
#include <atomic>
#include <cstring>

#include "qdlg.h"
#include "qdpa_blocks.h"
#include "qdpa_trace.h"

namespace {

// Brings a node onto the shared disk, keeps its heartbeat counter moving and takes it off again.
// init checks the arguments, opens the disk, allocates the page for the node block and lets
// init_open format the disk if needed and start heartbeat_thread. That thread opens its own handle
// and idles until set_run raises the run word; from then on it advances the counter and writes the
// block once per interval. Callers and thread share the nibCtl words, reached through ctl, and the
// page, which the thread touches under cdb.lock. terminate clears run, raises stop and joins the
// thread before it releases the page.
constexpr int kDefaultIntervalMs = 1000;
constexpr int kDefaultJoinTimeoutMs = 10000;
constexpr int kDefaultLeaveTimeoutMs = 60000;
// The platform layer raises this to the least stack its threads get.
constexpr int kHeartbeatStack = 4096;

// The nibCtl fields are plain ints that callers change while the heartbeat thread reads them. Any
// access that can overlap the thread must use this atomic view, or it is a data race.
std::atomic_ref<int> ctl(int& word) { return std::atomic_ref<int>(word); }

// The signature is the first four bytes of the disk name; a shorter name
// contributes its bytes up to the terminator and zeros after it.
void disk_signature(const char* name, char out[4]) {
  std::memset(out, 0, 4);
  // The name "ab" gives the bytes a, b, 0, 0; the terminator test keeps the loop from reading past
  // a short name.
  for (int i = 0; i < 4 && name[i] != '\0'; ++i) out[i] = name[i];
}

// A block that carries our signature but not the fixed layout words was torn
// or damaged and is formatted afresh, as an unformatted disk is.
bool formatted_for(const _CIB_& cib, const char signature[4]) {
  // The node count is left out of the test, because init_open corrects a different count in place
  // without formatting the disk.
  return std::memcmp(cib.signature, signature, 4) == 0 && cib.format == kQdpaFormatWord &&
         cib.csmSector == kQdpaCsmSector && cib.csmZero == 0 && cib.cnmSector == kQdpaCnmSector &&
         cib.cnmZero == 0;
}

// Writes a fresh cluster state map and node map, then the information block:
// a format cut short leaves a disk that the next qdpa_init formats again.
uint32_t format_disk(qdpa_disk disk, const char signature[4], int nodes) {
  clusterInfoBlk.format = kQdpaFormatWord;
  std::memcpy(clusterInfoBlk.signature, signature, 4);
  clusterInfoBlk.nodes = static_cast<uint32_t>(nodes);
  clusterInfoBlk.csmSector = kQdpaCsmSector;
  clusterInfoBlk.csmZero = 0;
  clusterInfoBlk.cnmSector = kQdpaCnmSector;
  clusterInfoBlk.cnmZero = 0;
  if (!WriteCSM(disk, &clusterStateMap)) {
    qdlg_log_write(kQdpaLogWrite, "qdpa_init: WriteCSM error\n");
    return QDPA_RC_FORMAT_WRITE;
  }
  if (!WriteCNM(disk, &clusterNodeMap)) {
    qdlg_log_write(kQdpaLogWrite, "qdpa_init: WriteCNM error\n");
    return QDPA_RC_FORMAT_WRITE;
  }
  if (!WriteCIB(disk, &clusterInfoBlk)) {
    qdlg_log_write(kQdpaLogWrite, "qdpa_init: WriteCIB error\n");
    return QDPA_RC_FORMAT_WRITE;
  }
  return QDPA_RC_OK;
}

// Steps of qdpa_init after the disk is open and the page allocated.
uint32_t init_open(qdpa_disk disk, int nodes) {
  currentGeneration = 0;
  // These zeroed copies are what format_disk writes out. On a disk that is already formatted they
  // stay as set here, since init_open reads only the information block.
  std::memset(&clusterStateMap, 0, sizeof clusterStateMap);
  std::memset(&clusterNodeMap, 0, sizeof clusterNodeMap);
  for (int i = 0; i < nodes; ++i)
    clusterNodeMap.entry[i].sector = kQdpaNibSector + static_cast<uint32_t>(i);

  if (!ReadCIB(disk, &clusterInfoBlk)) {
    qdlg_log_write(kQdpaLogRead, "qdpa_init : ReadCIB error\n");
    return QDPA_RC_DISK_IO;
  }
  char signature[4];
  disk_signature(diskName, signature);
  if (!formatted_for(clusterInfoBlk, signature)) {
    uint32_t rc = format_disk(disk, signature, nodes);
    if (rc != QDPA_RC_OK) return rc;
  }
  // A disk formatted for another number of nodes keeps its maps; only the information block is
  // rewritten. After a fresh format the counts agree and this write is skipped.
  if (clusterInfoBlk.nodes != static_cast<uint32_t>(nodes)) {
    clusterInfoBlk.nodes = static_cast<uint32_t>(nodes);
    if (!WriteCIB(disk, &clusterInfoBlk)) {
      qdlg_log_write(kQdpaLogWrite, "qdpa_init: WriteCIB error\n");
      return QDPA_RC_FORMAT_WRITE;
    }
  }

  // One retry stands for two heartbeat intervals: the defaults give 10000 / (2 * 1000) = 5 and
  // 60000 / 2000 = 30. Plain reads are enough here, since the thread does not exist yet.
  join_retries = nibCtl.joinTimeout / (2 * nibCtl.interval);
  leave_retries = nibCtl.leaveTimeout / (2 * nibCtl.interval);

  // The lock must exist before the thread that takes it. The thread comes last, so its failure
  // leaves only the lock to undo here; init releases the page.
  qdpl_rc rc = qdpl_lock_private_new(&cdb.lock);
  if (rc != QDPL_RC_OK) {
    qdlg_log_write(kQdpaLogLock, "qdpa_init: qdpl_lock_private_new error\n");
    return static_cast<uint32_t>(rc);
  }
  rc = qdpl_thread_new(&cdb.thread, kHeartbeatStack, nullptr, heartbeat_thread);
  if (rc != QDPL_RC_OK) {
    qdlg_log_write(kQdpaLogThread, "qdpa_init : qdpl_thread_new error, rc= %d\n ",
                   static_cast<int>(rc));
    qdpl_lock_private_delete(cdb.lock);
    cdb.lock = nullptr;
    return static_cast<uint32_t>(rc);
  }
  return QDPA_RC_OK;
}

uint32_t get_value(int& word, int* ms) {
  if (!qdpa_api_enable) return QDPA_RC_NOT_INITIALISED;
  if (ms == nullptr) return QDPA_RC_INVALID_ARGUMENT;
  *ms = ctl(word).load(std::memory_order_relaxed);
  return QDPA_RC_OK;
}

uint32_t set_value(int& word, int ms) {
  if (!qdpa_api_enable) return QDPA_RC_NOT_INITIALISED;
  // Zero is refused along with negative values because the interval is a divisor in the retry
  // counts.
  if (ms <= 0) return QDPA_RC_INVALID_ARGUMENT;
  ctl(word).store(ms, std::memory_order_relaxed);
  return QDPA_RC_OK;
}

}  // namespace

// The callback reports changes of state, not single results: writes that fail, fail and then
// succeed give one QDPA_RC_DISK_IO and one QDPA_RC_OK. `reported` remembers an outstanding error,
// including a failed open, so the write failures that follow it stay silent.
void heartbeat_thread(void*) {
  qdpa_disk disk = OpenQdpaDisk();
  bool reported = false;
  if (disk == nullptr) {
    qdlg_log_write(kQdpaLogOpen, "Heartbeat_thread : Disk open Error\n");
    cdb.callback(QDPA_RC_DISK_IO);
    reported = true;
  }
  while (!ctl(nibCtl.stop).load(std::memory_order_acquire)) {
    if (ctl(nibCtl.run).load(std::memory_order_acquire)) {
      qdpl_lock_private_req_block(cdb.lock);
      // The counter moves even when the write then fails, so the next block to reach the disk may
      // be ahead by more than one. The lock spans both steps so that no other holder changes the
      // page during the write.
      ++htbtNIBp->counter;
      const int written = WriteNIB(disk, htbtNIBp, cdb.node);
      qdpl_lock_private_rel(cdb.lock);
      // The callback runs outside the lock, so that it may take its time.
      if (!written && !reported) {
        qdlg_log_write(kQdpaLogWrite, "Heartbeat_thread : WriteNIB Error\n");
        cdb.callback(QDPA_RC_DISK_IO);
        reported = true;
      } else if (written && reported) {
        qdlg_log_write(kQdpaLogInfoWriteOk, "Heartbeat_thread : WriteNIB OK\n");
        cdb.callback(QDPA_RC_OK);
        reported = false;
      }
    }
    // The interval is loaded on each pass, so a new setting applies from the next sleep; stop is
    // noticed only after this call returns.
    qdpa_sleep_long(ctl(nibCtl.interval).load(std::memory_order_relaxed));
  }
  qdlg_log_write(kQdpaLogInfoShutdown, "Heartbeat_thread : successful shutdown\n");
  close_handle(disk);
  qdpl_lock_private_delete(cdb.lock);
  qdpl_thread_end();
  qdpa_exit(1);
}

namespace {

uint32_t init(int node, int nodes, const char* name, qdpa_status_callback callback) {
  if (qdpa_api_enable) return QDPA_RC_NOT_INITIALISED;
  if (!(0 <= node && node < nodes && nodes < kQdpaMaxNodes) || name == nullptr ||
      callback == nullptr)
    return QDPA_RC_INVALID_ARGUMENT;

  // Run and stop start at 0, so the new thread waits without writing until qdpa_heartbeat_start.
  // Settings from an earlier initialisation are dropped.
  nibCtl = {0, 0, kDefaultIntervalMs, kDefaultJoinTimeoutMs, kDefaultLeaveTimeoutMs};
  cdb.node = node;
  cdb.callback = callback;
  diskName = name;

  qdpa_disk disk = OpenQdpaDisk();
  if (disk == nullptr) {
    qdlg_log_write(kQdpaLogOpen, "qdpa_init : OpenQdpaDisk error\n");
    return QDPA_RC_DISK_IO;
  }
  htbtNIBp = static_cast<_NIB_*>(virtual_alloc());
  if (htbtNIBp == nullptr) {
    qdlg_log_write(kQdpaLogAlloc, "qdpa_init : virtual_alloc error\n");
    close_handle(disk);
    return QDPA_RC_NO_BUFFER;
  }
  uint32_t rc = init_open(disk, nodes);
  if (rc != QDPA_RC_OK) {
    virtual_free(htbtNIBp);
    htbtNIBp = nullptr;
  } else {
    qdpa_api_enable = 1;
  }
  close_handle(disk);
  return rc;
}

uint32_t set_run(int run) {
  if (!qdpa_api_enable) return QDPA_RC_NOT_INITIALISED;
  ctl(nibCtl.run).store(run, std::memory_order_release);
  return QDPA_RC_OK;
}

uint32_t terminate() {
  if (!qdpa_api_enable) return QDPA_RC_NOT_INITIALISED;
  ctl(nibCtl.run).store(0, std::memory_order_release);
  ctl(nibCtl.stop).store(1, std::memory_order_release);
  // The thread may be inside a write with its retries: the page it writes
  // is released only once it has ended.
  const bool ended = qdpl_thread_join(cdb.thread) == QDPL_RC_OK;
  cdb.thread = nullptr;
  cdb.lock = nullptr;  // deleted by the thread on its way out
  qdpa_api_enable = 0;
  if (ended) virtual_free(htbtNIBp);  // else the page is left to the thread
  htbtNIBp = nullptr;
  return QDPA_RC_OK;
}

}  // namespace

extern "C" {

uint32_t qdpa_init(int node, int nodes, const char* name, qdpa_status_callback callback) {
  if (qdpa_trace_entry_on())
    qdpa_trace_entry_text(kQdpaTrInit)("%d %d %p %p", node, nodes, static_cast<const void*>(name),
                                       reinterpret_cast<void*>(callback));
  // init runs while the arguments are evaluated, so its work is done before the exit record is
  // written with its code.
  return qdpa_trace_exit(kQdpaTrInit, init(node, nodes, name, callback));
}

uint32_t qdpa_heartbeat_start(void) {
  qdpa_trace_entry(kQdpaTrHeartbeatStart);
  return qdpa_trace_exit(kQdpaTrHeartbeatStart, set_run(1));
}

uint32_t qdpa_heartbeat_stop(void) {
  qdpa_trace_entry(kQdpaTrHeartbeatStop);
  return qdpa_trace_exit(kQdpaTrHeartbeatStop, set_run(0));
}

uint32_t qdpa_heartbeat_interval_get(int* ms) {
  qdpa_trace_entry(kQdpaTrIntervalGet);
  return qdpa_trace_exit(kQdpaTrIntervalGet, get_value(nibCtl.interval, ms));
}

uint32_t qdpa_join_timeout_get(int* ms) {
  qdpa_trace_entry(kQdpaTrJoinTimeoutGet);
  return qdpa_trace_exit(kQdpaTrJoinTimeoutGet, get_value(nibCtl.joinTimeout, ms));
}

uint32_t qdpa_leave_timeout_get(int* ms) {
  qdpa_trace_entry(kQdpaTrLeaveTimeoutGet);
  return qdpa_trace_exit(kQdpaTrLeaveTimeoutGet, get_value(nibCtl.leaveTimeout, ms));
}

uint32_t qdpa_heartbeat_interval_set(int ms) {
  qdpa_trace_entry(kQdpaTrIntervalSet);
  return qdpa_trace_exit(kQdpaTrIntervalSet, set_value(nibCtl.interval, ms));
}

uint32_t qdpa_join_timeout_set(int ms) {
  qdpa_trace_entry(kQdpaTrJoinTimeoutSet);
  return qdpa_trace_exit(kQdpaTrJoinTimeoutSet, set_value(nibCtl.joinTimeout, ms));
}

uint32_t qdpa_leave_timeout_set(int ms) {
  qdpa_trace_entry(kQdpaTrLeaveTimeoutSet);
  return qdpa_trace_exit(kQdpaTrLeaveTimeoutSet, set_value(nibCtl.leaveTimeout, ms));
}

uint32_t qdpa_terminate(void) {
  qdpa_trace_entry(kQdpaTrTerminate);
  return qdpa_trace_exit(kQdpaTrTerminate, terminate());
}

}  // extern "C"
