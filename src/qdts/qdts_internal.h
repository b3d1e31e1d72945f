// qdts internals: the session object, the wire layout of qdtsd's messages,
// the installed configuration table and the segment handles (the calls that
// tests replace are in qdts_os.h).  Used by the library's own sources and by
// its tests only.
//
// Threads: the configuration table is reached only
// through ts_config_read / ts_config_install, which keep readers and the
// installer apart.
#pragma once

#include <stdint.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>

#include "qdpl_session.h"
#include "qdts.h"
#include "qdts_os.h"

// ---- wire layout ----
constexpr int kHbRequestHeaderSize = 76;
constexpr int kHbRequestBufferSize = 28784;
constexpr int kHbMaxRequestData = kHbRequestBufferSize - kHbRequestHeaderSize;
constexpr int kHbMessageSize = 99504;  // every message from qdtsd
constexpr int kHbSubscriptionSize = 820;

// Message types from qdtsd.
enum : int32_t {
  kHbMsgConfig = 0,
  kHbMsgAdapterDeath = 2,
  kHbMsgAdapterJoin = 3,
  kHbMsgAdapterNewGroup = 4,
  kHbMsgNodeDeath = 5,
  kHbMsgNodeJoin = 6,
  kHbMsgNodeNewGroup = 7,
  kHbMsgRoute = 8,
  kHbMsgConfigUpdate = 9,
  kHbMsgControlReply = 10,
};

// Offsets inside messages from qdtsd.
constexpr int kHbOffLeader = 4;        // adapter New Group: leader address
constexpr int kHbOffGroupId = 16;      // adapter New Group: group identifier
constexpr int kHbOffGroupStatus = 20;  // adapter New Group: group status
constexpr int kHbOffGroupName = 24;    // events: group name
constexpr int kHbOffStatus = 56;       // route count, control status
constexpr int kHbOffRoute = 60;        // route reply: the route
constexpr int kHbOffLastMember = 60;   // adapter events
constexpr int kHbOffMembers = 64;      // adapter events: 8 bytes per member
constexpr int kHbOffNodeFlags = 60;    // node events: one i32 per node
constexpr int kHbOffMyNode = 60;       // configuration: i16
constexpr int kHbOffNodes = 64;
constexpr int kHbOffPerNode = 68;
constexpr int kHbOffConfigured = 72;
constexpr int kHbOffNetworks = 76;
constexpr int kHbOffAdapterTable = 80;
constexpr int kHbMaxMembers = (kHbMessageSize - kHbOffMembers) / 8;

// Segments.
constexpr int kHbConfigSegmentSize = 16;
constexpr int kHbRouteEntrySize = 52;

#pragma pack(push, 1)
struct Hb_Adapter_Entry {
  uint32_t address;  // 0xFFFFFFFF: no adapter here
  int16_t network;
  char type[HB_ADAPTER_TYPE_SIZE];
};
struct Hb_Network_Entry {
  char name[HB_NETWORK_NAME_SIZE];
  char type[HB_NETWORK_TYPE_SIZE];
};
#pragma pack(pop)
static_assert(sizeof(Hb_Adapter_Entry) == 16);
static_assert(sizeof(Hb_Network_Entry) == 64);
static_assert(sizeof(Hb_Subscription_Group) == kHbSubscriptionSize);

// The installed configuration with its node table.
struct ts_config_table {
  short my_node = 0;
  int nodes = 0;       // N
  int per_node = 0;    // W
  int configured = 0;  // configured adapters, as qdtsd sent it
  int networks = 0;    // M
  int num_nodes = 0;   // nodes with a configured adapter
  Hb_Adapter_Entry adapter[HB_MAX_ADAPTERS];
  Hb_Network_Entry network[HB_MAX_NETWORKS];
  int32_t node_flag[HB_MAX_NODES];

  int adapters() const { return nodes * per_node; }
  bool adapter_configured(int a) const { return adapter[a].address != 0xFFFFFFFFu; }
  // 0, or the error of an adapter number out of range / not configured.
  int check_adapter(int a) const {
    if (a < 0 || a >= adapters()) return HB_ERANGE;
    return adapter_configured(a) ? 0 : HB_ENOADAPTER;
  }
  // 0, or the error of a node number out of range / without adapters.
  int check_node(int n) const {
    if (n < 0 || n >= nodes) return HB_ERANGE;
    return node_flag[n] ? 0 : HB_ENONODE;
  }
  // The first configured adapter with that address, or -1.
  int find_address(uint32_t address) const {
    for (int a = 0; a < adapters(); ++a)
      if (adapter_configured(a) && adapter[a].address == address) return a;
    return -1;
  }
};

// Decodes a configuration message (types 0 and 9) into table.  false when
// the message breaks the table's limits or its texts are not terminated
// within their fields; table is then unspecified.
bool ts_config_decode(const char* message, ts_config_table* table);

// Replaces the installed table by the decoded one at once for all threads.
void ts_config_install(const ts_config_table& table);
// Forgets the installed table (hb_terminate).
void ts_config_clear();

// ---- the session ----
class Hb_Comm {
 public:
  Hb_Comm();
  ~Hb_Comm();
  Hb_Comm(const Hb_Comm&) = delete;
  Hb_Comm& operator=(const Hb_Comm&) = delete;

  int send(char* data, int length);
  int receive(char* buffer, int& length);
  int receive_timed(char* buffer, int& length, int timeout_ms);

  enum : int { kOk = 0, kOpenFailed = 2, kSendFailed = 9, kReceiveFailed = 13, kTimedOut = 14 };
  int state() const { return _state.load(std::memory_order_relaxed); }

 private:
  int finish_read(qdpl_rc rc, qdpl_inmsg msg, void* data, int size, char* buffer, int& length,
                  bool timed);
  qdpl_session _session = nullptr;
  // The last call's outcome; the sender and the reader thread both set it.
  std::atomic<int> _state{kOk};
  std::mutex _send_lock;  // one writer at a time on the session
};

extern "C" {
extern Hb_Comm* comm_object;
extern char ts_g_local_comm_name[256];
extern char ts_shared_mem_config[256];
extern char ts_shared_mem_route[256];
extern char* ts_shared_mem_config_object;
extern char* ts_shared_mem_route_object;
extern char bad_pack[kHbMessageSize];
extern void* data_for_client;
extern void* shared_route_info;
extern qdpl_mem g_config_data_token;
extern void* g_config_data_location;
extern int g_config_data_size;
extern qdpl_mem g_route_data_token;
extern void* g_route_data_location;
extern int g_route_data_size;
}

int hb_init_communication();
int hb_term_communication();
int hb_send(Hb_Client_Request code, void* data, int length);
int hb_recv_config_info();
int ts_read_lib_config();
int hb_init_shared_memory();
int hb_term_shared_memory();
// Whether the library is initialised (for the operations that skip hb_init).
bool ts_initialised();
// Initialises when needed: true when the library is ready.
bool ts_ensure_init();

// ---- the installed table ----
extern std::shared_mutex ts_config_lock;
extern ts_config_table* global_config_tbl;

// Runs fn(table) under the readers' lock of the installed table (an empty
// table before the first installation).
template <typename F>
auto ts_config_read(F&& fn) {
  std::shared_lock<std::shared_mutex> lock(ts_config_lock);
  return fn(*global_config_tbl);
}

// Sets the error number and gives HB_FAILURE.
int ts_fail(int error);

// The frame of a lookup: initialises, refuses a null output with HB_ERANGE,
// then runs fn(table) under the readers' lock; a result other than 0 is the
// error number of the failure.
template <typename F>
int ts_lookup(const void* out, F&& fn) {
  if (!ts_ensure_init()) return HB_FAILURE;
  if (!out) return ts_fail(HB_ERANGE);
  const int e = ts_config_read(fn);
  return e ? ts_fail(e) : HB_SUCCESS;
}
