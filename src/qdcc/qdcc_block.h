// qdcc_block.h: the daemon-control block, its state word and status codes.
//
// The block QDCC_CONFIG lives in named shared memory of the node.  The
// daemon manager builds it (in its own record, then copied whole), the
// daemon controller runs the components from it, and every component's
// qdcc library writes its own record's fields.  Its layout is a format
// shared by those processes: every offset and width below binds and is
// asserted.  All fields are 32-bit little-endian words written whole; the
// *_offset fields are byte offsets into `pool` (NUL-terminated strings).
//
// Concurrency: the manager and the controller take the block lock before
// they read or write the block; the component side writes `pid`,
// `watcher_thread`, `unsupervised`, `component_flag`, `component_word`,
// `dump_requested` and `state` (2) without it, while the controller waits
// for it or watches.  Words touched across processes without the lock go
// through qdcc_word_load / qdcc_word_store.
//
// State word (`state`), from -> to (who):
//   0 -> 7            the controller attached the block and its locks
//   7 -> 1            the manager started its watcher of the controller
//   1, 4, 8 -> 3      a component ended while it was being started
//   1, 3, 4, 8 -> 4   a start attempt failed
//   1, 4, 8 -> 8      every component of the attempt runs
//   any -> 2          the component side asked for a node shutdown; never
//                     overwritten with 3 or 6
//   4, 8 -> 5         the controller gave up after its quick failures
//   any but 2 -> 6    the manager saw the controller end while it waited
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Component slots of the block, and of each order.
constexpr uint32_t QDCC_MAX_COMPONENTS = 11;
// Bytes of the string pool.
constexpr uint32_t QDCC_POOL_SIZE = 3108;
// Bytes of the shared block; shared memory is made and attached with it.
constexpr uint32_t QDCC_BLOCK_SIZE = 3752;

enum qdcc_state : uint32_t {
  QDCC_STATE_INITIAL = 0,
  QDCC_STATE_ACKNOWLEDGED = 1,
  QDCC_STATE_NODE_SHUTDOWN = 2,
  QDCC_STATE_COMPONENT_EXIT = 3,
  QDCC_STATE_RETRY = 4,
  QDCC_STATE_GIVEN_UP = 5,
  QDCC_STATE_CONTROLLER_LOST = 6,
  QDCC_STATE_CONTROLLER_UP = 7,
  QDCC_STATE_ALL_RUNNING = 8,
};

// One component's record (40 bytes).
struct QDCC_COMPONENT {
  uint32_t id_offset;            // manager: pool offset of the id
  uint32_t program_offset;       // manager: pool offset of the program path
  uint32_t command_line_offset;  // manager: pool offset of the command line
  uint32_t lock_name_offset;     // manager: pool offset of the component lock's name
  uint32_t startup_timeout;      // manager: ms, for each of the two reports
  uint32_t shutdown_timeout;     // manager: ms given to end before termination
  uint32_t pid;                  // component side (controller clears): running process, 0 unknown
  uint32_t watcher_thread;       // component side: kernel thread id of its watcher thread
  uint32_t component_flag;       // component side (controller clears); read by nobody
  uint32_t unsupervised;         // component side: not 0 leaves it out of the watch
};

struct QDCC_CONFIG {
  uint32_t mgr_sem;                             // manager semaphore (node-wide value)
  uint32_t comp_sem;                            // component semaphore (node-wide value)
  uint32_t lock_shared_name_offset;             // block lock's name
  uint32_t lock_shared_daemon_comp_name_offset; // component stop lock's name
  uint32_t lock_shared_daemon_name_offset;      // controller lock's name
  uint32_t controller_pid;
  uint32_t start_position;  // position in startup_order of the component being started
  uint32_t component_word;  // cleared by the controller before each attempt
  int32_t restart_retry_count;
  int32_t restart_time_wait;  // ms
  int32_t restart_time_span;  // ms
  uint32_t node_shutdown;     // 1: a component failure shuts the node down
  uint32_t node_shutdown_seconds;
  uint32_t reboot;  // 1: the node restarts after the shutdown
  uint32_t reserved;
  uint32_t state;  // qdcc_state
  uint32_t count;  // components, and entries of each order
  QDCC_COMPONENT components[QDCC_MAX_COMPONENTS];
  uint32_t startup_order[QDCC_MAX_COMPONENTS];   // indexes into components
  uint32_t shutdown_order[QDCC_MAX_COMPONENTS];  // indexes into components
  int32_t dump_requested[QDCC_MAX_COMPONENTS];   // > 0: crash dump wanted after the end
  uint32_t manager_pid;
  char pool[QDCC_POOL_SIZE];
};

static_assert(sizeof(QDCC_COMPONENT) == 40);
static_assert(offsetof(QDCC_COMPONENT, id_offset) == 0x00);
static_assert(offsetof(QDCC_COMPONENT, program_offset) == 0x04);
static_assert(offsetof(QDCC_COMPONENT, command_line_offset) == 0x08);
static_assert(offsetof(QDCC_COMPONENT, lock_name_offset) == 0x0C);
static_assert(offsetof(QDCC_COMPONENT, startup_timeout) == 0x10);
static_assert(offsetof(QDCC_COMPONENT, shutdown_timeout) == 0x14);
static_assert(offsetof(QDCC_COMPONENT, pid) == 0x18);
static_assert(offsetof(QDCC_COMPONENT, watcher_thread) == 0x1C);
static_assert(offsetof(QDCC_COMPONENT, component_flag) == 0x20);
static_assert(offsetof(QDCC_COMPONENT, unsupervised) == 0x24);

static_assert(sizeof(QDCC_CONFIG) == QDCC_BLOCK_SIZE);
static_assert(offsetof(QDCC_CONFIG, mgr_sem) == 0x000);
static_assert(offsetof(QDCC_CONFIG, comp_sem) == 0x004);
static_assert(offsetof(QDCC_CONFIG, lock_shared_name_offset) == 0x008);
static_assert(offsetof(QDCC_CONFIG, lock_shared_daemon_comp_name_offset) == 0x00C);
static_assert(offsetof(QDCC_CONFIG, lock_shared_daemon_name_offset) == 0x010);
static_assert(offsetof(QDCC_CONFIG, controller_pid) == 0x014);
static_assert(offsetof(QDCC_CONFIG, start_position) == 0x018);
static_assert(offsetof(QDCC_CONFIG, component_word) == 0x01C);
static_assert(offsetof(QDCC_CONFIG, restart_retry_count) == 0x020);
static_assert(offsetof(QDCC_CONFIG, restart_time_wait) == 0x024);
static_assert(offsetof(QDCC_CONFIG, restart_time_span) == 0x028);
static_assert(offsetof(QDCC_CONFIG, node_shutdown) == 0x02C);
static_assert(offsetof(QDCC_CONFIG, node_shutdown_seconds) == 0x030);
static_assert(offsetof(QDCC_CONFIG, reboot) == 0x034);
static_assert(offsetof(QDCC_CONFIG, reserved) == 0x038);
static_assert(offsetof(QDCC_CONFIG, state) == 0x03C);
static_assert(offsetof(QDCC_CONFIG, count) == 0x040);
static_assert(offsetof(QDCC_CONFIG, components) == 0x044);
static_assert(offsetof(QDCC_CONFIG, startup_order) == 0x1FC);
static_assert(offsetof(QDCC_CONFIG, shutdown_order) == 0x228);
static_assert(offsetof(QDCC_CONFIG, dump_requested) == 0x254);
static_assert(offsetof(QDCC_CONFIG, manager_pid) == 0x280);
static_assert(offsetof(QDCC_CONFIG, pool) == 0x284);

// A word of the block read or written whole, also by another process.
template <typename T>
inline T qdcc_word_load(const T& word) {
  static_assert(sizeof(T) == 4);
  return __atomic_load_n(&word, __ATOMIC_SEQ_CST);
}
template <typename T>
inline void qdcc_word_store(T& word, T value) {
  static_assert(sizeof(T) == 4);
  __atomic_store_n(&word, value, __ATOMIC_SEQ_CST);
}
// Sets the word to value only while it still holds expected; whether it did.
template <typename T>
inline bool qdcc_word_replace(T& word, T expected, T value) {
  static_assert(sizeof(T) == 4);
  return __atomic_compare_exchange_n(&word, &expected, value, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

// The string at a pool offset, or null when the offset lies outside the
// pool or the string is not terminated inside it.
inline const char* qdcc_pool_string(const QDCC_CONFIG& block, uint32_t offset) {
  if (offset >= QDCC_POOL_SIZE) return nullptr;
  for (uint32_t i = offset; i < QDCC_POOL_SIZE; ++i)
    if (block.pool[i] == '\0') return block.pool + offset;
  return nullptr;
}

// ---- Status codes ----------------------------------------------------------

constexpr uint32_t QDCC_RC_UNKNOWN = 0xFFFFFFFFu;
// A macro, spelt exactly as in qdcc.h, so that both headers may be included.
#define QDCC_RC_INVALID_PARAMETER 0x20000000U
constexpr uint32_t QDCC_RC_NO_MEMORY = 0x20000001u;
constexpr uint32_t QDCC_RC_TIMEOUT = 0x20000002u;
constexpr uint32_t QDCC_RC_ALREADY_EXISTS = 0x20090000u;
constexpr uint32_t QDCC_RC_LOCK_PROBE_FAILED = 0x20090001u;
constexpr uint32_t QDCC_RC_CONFIGURATION = 0x20090002u;
constexpr uint32_t QDCC_RC_INVALID_ARGUMENT = 0x20090003u;
constexpr uint32_t QDCC_RC_PROGRAM_MISSING = 0x20090005u;
constexpr uint32_t QDCC_RC_DB_ACCESS = 0x20090007u;
constexpr uint32_t QDCC_RC_NAME = 0x20090008u;
constexpr uint32_t QDCC_RC_PROGRAM = 0x20090009u;
constexpr uint32_t QDCC_RC_LOGFILE = 0x2009000Au;
constexpr uint32_t QDCC_RC_NOT_EXIST = 0x2009000Bu;
constexpr uint32_t QDCC_RC_CREATE_PROCESS = 0x2009000Cu;
constexpr uint32_t QDCC_RC_MUTEX_NOT_CREATED = 0x2009000Du;
constexpr uint32_t QDCC_RC_MUTEX_NOT_ATTACHED = 0x2009000Eu;
constexpr uint32_t QDCC_RC_BLOCK_LOCK = 0x2009000Fu;
constexpr uint32_t QDCC_RC_BLOCK_UNLOCK = 0x20090010u;
constexpr uint32_t QDCC_RC_MEM_NOT_CREATED = 0x20090011u;
constexpr uint32_t QDCC_RC_MEM_NOT_ATTACHED = 0x20090012u;
constexpr uint32_t QDCC_RC_THREAD = 0x20090013u;
constexpr uint32_t QDCC_RC_SEM_NOT_CREATED = 0x20090014u;
constexpr uint32_t QDCC_RC_LOCK_FAILED = 0x20090016u;
constexpr uint32_t QDCC_RC_ENV_ERROR = 0x20090018u;
constexpr uint32_t QDCC_RC_ENV_NOT_SET = 0x20090019u;
constexpr uint32_t QDCC_RC_SEM_POST = 0x20020006u;
constexpr uint32_t QDCC_RC_PROBE_WAIT = 0x20020003u;
constexpr uint32_t QDCC_RC_SEM_FAILURE = 0x20020007u;
constexpr uint32_t QDCC_RC_NOT_ALIVE = 0x0Eu;
constexpr uint32_t QDCC_RC_RECOVERY_MODE = 0x16u;
constexpr uint32_t QDCC_RC_SHUTDOWN_PRIVILEGE = 0x18u;
constexpr uint32_t QDCC_RC_SHUTDOWN_FAILED = 0x19u;

struct qdcc_status_row {
  uint32_t code;
  const char* text;
};

// The status texts, searched from row 1; row 0 serves every other code.
inline constexpr qdcc_status_row QDCC_STATUS_TABLE[27] = {
    {0xFFFFFFFFu, "Unknown error !"},
    {0u, "Everything OK !"},
    {0x20000000u, "Invalid parameter"},
    {0x20000001u, "Not enough memory"},
    {0x20000002u, "Timeout occurred"},
    {0x20090000u, "Cluster Coordinator already exists"},
    {0x20020007u, "Semaphore failure"},
    {0x20090002u, "Configuration problem"},
    {0x20090003u, "Invalid argument"},
    {0x20090005u, "Configuration service not found"},
    {0x20090007u, "Failed to access the configuration database"},
    {0x20090008u, "Failed to retrieve configuration name"},
    {0x20090009u, "Failed to get the exectuable program"},
    {0x2009000Au, "Failed to get the logfile"},
    {0x20090016u, "Failed to lock mutex"},
    {0x2009000Bu, "Cluster Coordinator does not exist"},
    {0x20090012u, "Shared memory not attached"},
    {0x20090011u, "Shared memory not created"},
    {0x2009000Du, "Mutex not created"},
    {0x20090014u, "Semaphore not created"},
    {0x2009000Fu, "Shared memory lock error"},
    {0x20090010u, "Shared memory unlock error"},
    {0x2009000Cu, "Failed to create process"},
    {0x20090018u, "Environment variable error"},
    {0x20090019u, "Environment variable not set"},
    {0x16u, "Invalid field (recovery_mode) in qdcomputer.cfg file"},
    {0x2009000Eu, "Mutex not attached"},
};

// The text the status printer shows for a code: its row's text, searched
// from row 1; for a code not in the table, row 0's text, a blank and the
// code in decimal in parentheses ("Unknown error ! (537460755)").
inline std::string qdcc_status_text(uint32_t code) {
  for (size_t i = 1; i < sizeof QDCC_STATUS_TABLE / sizeof QDCC_STATUS_TABLE[0]; ++i)
    if (QDCC_STATUS_TABLE[i].code == code) return QDCC_STATUS_TABLE[i].text;
  return std::string(QDCC_STATUS_TABLE[0].text) + " (" + std::to_string(code) + ")";
}
