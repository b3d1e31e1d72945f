// The blocks of the shared heartbeat disk, qdpa's process-wide state and its
// internal units.
//
// Disk layout (all fields little-endian; every block occupies the start of
// one sector, the rest of the sector zero when written from a fresh buffer):
//   sector 32       cluster information block (_CIB_)
//   sector 33       cluster state map (_CSM_)
//   sector 34       cluster node map (_CNM_), written when formatting only
//   sector 67 + n   node information block (_NIB_) of node n, n = 0..31
// Sectors are at most 4096 bytes; every transfer is one whole sector through
// a page-aligned 4096-byte buffer.
//
// The state below is exported for the membership check and for tests.  The
// caller's thread owns all of it except the own block image (`htbtNIBp`),
// whose counter the heartbeat thread changes under `cdb.lock`, and the
// control words of `nibCtl` (run, stop, interval), which the heartbeat thread
// reads at every loop; access those through std::atomic_ref.
#pragma once
#include <bit>
#include <cstdint>

#include "qdpa.h"
#include "qdpa_disk_os.h"
#include "qdpl.h"

namespace qdwin {
struct kobj;
}

static_assert(std::endian::native == std::endian::little,
              "the disk blocks are copied as little-endian images");

constexpr int kQdpaMaxNodes = 32;
constexpr uint32_t kQdpaPageSize = 4096;
constexpr uint32_t kQdpaCibSector = 32;
constexpr uint32_t kQdpaCsmSector = 33;
constexpr uint32_t kQdpaCnmSector = 34;
constexpr uint32_t kQdpaNibSector = 67;  // + node number
constexpr uint32_t kQdpaFormatWord = 2;

// Message ids of the product log (component 0x64; top byte the class).
constexpr unsigned long kQdpaLogInfoShutdown = 0x640006;
constexpr unsigned long kQdpaLogInfoGeneration = 0x640004;
constexpr unsigned long kQdpaLogInfoWriteOk = 0x640008;
constexpr unsigned long kQdpaLogDecision = 0x640009;
constexpr unsigned long kQdpaLogOpen = 0x2640000;
constexpr unsigned long kQdpaLogCreate = 0x2640001;
constexpr unsigned long kQdpaLogAlloc = 0x2640002;
constexpr unsigned long kQdpaLogWrite = 0x2640003;
constexpr unsigned long kQdpaLogRead = 0x2640004;
constexpr unsigned long kQdpaLogThread = 0x2640005;
constexpr unsigned long kQdpaLogLock = 0x2640006;

// Cluster information block, sector 32.
struct _CIB_ {
  uint32_t format;         // 2
  char signature[4];       // first four bytes of the disk name
  unsigned char kept[28];  // never written by the library: kept as found
  uint32_t nodes;          // number of nodes, 1..31
  uint32_t csmSector;      // 33
  uint32_t csmZero;        // 0
  uint32_t cnmSector;      // 34
  uint32_t cnmZero;        // 0
};
static_assert(sizeof(_CIB_) == 56);

// Cluster state map, sector 33: the last agreed generation and its members.
struct _CSM_ {
  uint32_t generation;
  unsigned char member[kQdpaMaxNodes];
};
static_assert(sizeof(_CSM_) == 36);

// Cluster node map, sector 34: entry i = {sector of node i's block, 0}.
struct _CNM_ {
  struct {
    uint32_t sector;
    uint32_t zero;
  } entry[kQdpaMaxNodes];
};
static_assert(sizeof(_CNM_) == 256);

// Node information block, sector 67 + n.
struct _NIB_ {
  uint32_t counter;     // +1 at every heartbeat write and membership update
  uint32_t generation;  // the generation this node moves to
  unsigned char seen[kQdpaMaxNodes];
};
static_assert(sizeof(_NIB_) == 40);

struct qdpa_nib_ctl {
  int run;           // heartbeat writes on
  int stop;          // heartbeat thread to end
  int interval;      // ms
  int joinTimeout;   // ms
  int leaveTimeout;  // ms
};

struct qdpa_cdb {
  int node;
  qdpl_thread thread;
  qdpl_lock lock;  // guards the own block image
  qdpa_status_callback callback;
};

extern "C" {
extern qdpa_nib_ctl nibCtl;
extern qdpa_cdb cdb;
extern _NIB_* htbtNIBp;           // own block, in the page-aligned buffer written to disk
extern _NIB_ nib[kQdpaMaxNodes];  // last read copy of every node's block
extern _CIB_ clusterInfoBlk;
extern _CSM_ clusterStateMap;
extern _CNM_ clusterNodeMap;
extern uint32_t currentGeneration;
extern int join_retries;
extern int leave_retries;
extern const char* diskName;
extern uint32_t bytesPerSector;
extern int qdpa_api_enable;
extern _CIB_* cibp;
extern _CSM_* csmp;
extern _CNM_* cnmp;
extern qdpa_cdb* cdbp;
extern qdpa_nib_ctl* nibctlp;
}

// Internal units.  Block readers and writers return 1 on success and 0 on
// failure (logged, except WriteNIB); they leave the handle to the caller.

// Queries the sector size and opens `diskName`; null on failure (logged).
qdpa_disk OpenQdpaDisk();
int ReadCIB(qdpa_disk disk, _CIB_* cib);
int ReadCSM(qdpa_disk disk, _CSM_* csm);
int ReadNIB(qdpa_disk disk, _NIB_* block, int node);
int WriteCIB(qdpa_disk disk, const _CIB_* cib);
int WriteCSM(qdpa_disk disk, const _CSM_* csm);
int WriteCNM(qdpa_disk disk, const _CNM_* cnm);
// Writes the page `buffer` to node's sector: at most 5 attempts, 1000 ms
// apart; the last attempt's success.
int WriteNIB(qdpa_disk disk, const void* buffer, int node);
// The whole disk name, or null when it is empty.
const char* GetHeartbeatFullDrive();
// The drive of the disk name: its last two characters when they are a
// letter and a colon ("Q:" of \\.\Q:), else null.
const char* GetHeartbeatShortDrive();
// The system's copy of bytes bytes (the areas do not overlap).
void copy_memory(void* to, const void* from, size_t bytes);
// The system's wait for one object (qdwin/kobj.h's wait: ms < 0 waits
// without end): WAIT_OBJECT_0, WAIT_ABANDONED, WAIT_TIMEOUT or WAIT_FAILED
// with the last error set.
uint32_t qdpa_wait_for_single_object(qdwin::kobj* object, long ms);
// A zero-filled, page-aligned, read-write page of 4096 bytes, or null.
void* virtual_alloc();
void virtual_free(void* buffer);
void close_handle(qdpa_disk disk);
[[noreturn]] void qdpa_exit(int code);
void heartbeat_thread(void* argument);

// 1 when map's member byte and list's byte agree for every configured node.
int AllNodesSurvived(const _CSM_* map, const unsigned char* list);
// The member bytes of the in-memory map become the own seen bytes.
void RefreshCSMList();
// Rereads the map into `map`: 1 unless someone wrote a newer generation whose
// members differ from `seen` (0 also when the read fails).
int CompareCSM(qdpa_disk disk, _CSM_* map, const unsigned char* seen);

// Number of configured nodes (from the cluster information block image).
int qdpa_configured_nodes();
// Sleeps ms milliseconds, also beyond the range of one platform sleep.
void qdpa_sleep_long(int64_t ms);
