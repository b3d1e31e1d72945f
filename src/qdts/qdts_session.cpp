// The session with qdtsd: initialisation, requests, replies, events and the
// group record accessors.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <memory>
#include <mutex>

#include "qdlg.h"
#include "qdts_internal.h"

extern "C" {
// Null until hb_init_communication succeeds and again after hb_term_communication. hb_send and the
// receive paths use it without a null test, so each caller must have passed ts_ensure_init or be
// part of hb_init itself.
Hb_Comm* comm_object = nullptr;
// Keeps the last event message whose type hb_get_event_message did not recognise; the next such
// message overwrites it.
char bad_pack[kHbMessageSize];
}

namespace {

// One error number for the whole process, not one per thread. A successful call leaves it
// unchanged, so it means something only after a failure.
std::atomic<int> g_errno{0};
std::atomic<bool> g_initialised{false};
// Serialises hb_init and hb_terminate. It is not recursive, so nothing that runs inside hb_init
// may call ts_ensure_init; hb_send and hb_recv_config_info therefore use comm_object directly.
std::mutex g_init_lock;
std::once_flag g_atexit_once;
int32_t g_client_id = 0;

// "Log only the first of consecutive failures at one place": armed again by
// the next success at that place.
struct once_per_run {
  std::atomic<bool> reported{false};
  // The exchange returns the previous flag, so when several threads fail together exactly one of
  // them gets true and logs.
  bool first() { return !reported.exchange(true); }
  void rearm() { reported.store(false); }
};
once_per_run g_open_failed, g_config_recv, g_reply_recv, g_route_recv, g_event_recv;

// Goes through memcpy because an offset in a char buffer guarantees no int32_t alignment. The four
// bytes are taken in the machine's own byte order.
int32_t word_at(const char* p, int offset) {
  int32_t v;
  memcpy(&v, p + offset, 4);
  return v;
}
void put_word(char* p, int offset, int32_t v) { memcpy(p + offset, &v, 4); }

// The group name of an event: at most 31 characters, terminated within the
// name field.  false when it is not.
bool event_name(const char* msg, char* out) {
  const char* name = msg + kHbOffGroupName;
  const void* end = memchr(name, '\0', HB_GROUP_NAME_SIZE);
  if (!end) return false;
  if (out) memcpy(out, name, static_cast<const char*>(end) - name + 1);
  return true;
}

// Checks of the adapter control requests: range, configured, this node's.
int local_adapter_check(const ts_config_table& t, short adapter) {
  if (const int e = t.check_adapter(adapter)) return e;
  const int first = t.my_node * t.per_node;
  if (adapter < first || adapter >= first + t.per_node) return HB_ERANGE;
  return 0;
}

// One control request carrying the adapter's network number (and a value
// for codes 34, 36, 37).  Returns the error of a refused check, else -1
// with the data filled.
int control_data(short adapter, bool with_value, int value, char* data, int* length) {
  return ts_config_read([&](const ts_config_table& t) {
    const int e = local_adapter_check(t, adapter);
    if (e) return e;
    // Clears the two bytes between the 16-bit network number at 0 and the value at 4, so no stack
    // contents are sent in an 8-byte request.
    memset(data, 0, 8);
    memcpy(data, &t.adapter[adapter].network, 2);
    if (with_value) memcpy(data + 4, &value, 4);
    *length = with_value ? 8 : 2;
    return -1;
  });
}

int send_control(Hb_Client_Request code, short adapter, bool with_value, int value) {
  if (!ts_ensure_init()) return HB_FAILURE;
  char data[8];
  int length = 0;
  const int e = control_data(adapter, with_value, value, data, &length);
  // Only -1 means the data is ready; zero or above is treated as a refusal, in which case nothing
  // is sent.
  if (e >= 0) return ts_fail(e);
  return hb_send(code, data, length);
}

// Waits for the control reply (type 10) of codes 34, 35 and 37.
int get_reply_from_server(bool configure) {
  char msg[kHbMessageSize];
  int length = kHbMessageSize;
  // Waits up to 10000 ms, that is ten seconds. A timeout is told apart from a broken read through
  // the session's state and is not logged, nor does it rearm the failure log.
  if (comm_object->receive_timed(msg, length, 10000) != HB_SUCCESS) {
    if (comm_object->state() == Hb_Comm::kTimedOut) return ts_fail(HB_ETIMEDOUT);
    if (g_reply_recv.first())
      qdlg_log_write(0x2290012, "hb_get_reply_from_server: receive failed\n");
    return ts_fail(HB_ERECV);
  }
  g_reply_recv.rearm();
  if (word_at(msg, 0) != kHbMsgControlReply) return ts_fail(HB_EBADMSG);
  switch (word_at(msg, kHbOffStatus)) {
    case 0: return HB_SUCCESS;
    case 1: return ts_fail(HB_ENONETWORK);
    case 3: return ts_fail(HB_ENOTNEWGROUP);
    case 4: return ts_fail(HB_ENOADAPTER);
    case 5:
      if (configure) return ts_fail(HB_ESTATUS5);
      break;
    case 6:
      if (configure) return ts_fail(HB_ESTATUS6);
      break;
    default: break;
  }
  return ts_fail(HB_EBADMSG);
}

// Waits for a reply only when the request went out; after a refused check or a failed send no
// answer will come, and the wait would run to its timeout.
int send_control_with_reply(Hb_Client_Request code, short adapter, bool with_value, int value) {
  const int rc = send_control(code, adapter, with_value, value);
  if (rc != HB_SUCCESS) return rc;
  return get_reply_from_server(code == Hb_Request_Configure_Adapter);
}

// Sends a report with the number in header word 3 once the check passed.
template <typename Check>
int send_report(Hb_Client_Request code, short number, Check check) {
  if (!ts_ensure_init()) return HB_FAILURE;
  const int e = ts_config_read(check);
  if (e) return ts_fail(e);
  return hb_send(code, nullptr, number);
}

// Fills the record from an adapter event (types 2 to 4).
int decode_adapter_event(const char* msg, int type, Hb_Event* event, Hb_Group* group) {
  const int32_t last = word_at(msg, kHbOffLastMember);
  // The message carries the index of the last member, not a count: -1 is an empty group and 0 is
  // one member. The upper bound is (99504 - 64) / 8 = 12430 entries, so index 12429 is the last
  // whose eight bytes still lie inside the message.
  if (last < -1 || last >= kHbMaxMembers) return HB_EBADMSG;
  return ts_config_read([&](const ts_config_table& t) {
    const int adapters = t.adapters();
    // The caller may pass a record used for an earlier event, so every adapter is first marked
    // absent; otherwise old members would remain.
    for (int a = 0; a < adapters; ++a) group->word[7 + a] = -1;
    for (int i = 0; i <= last; ++i) {
      uint32_t address;
      memcpy(&address, msg + kHbOffMembers + 8 * i, 4);
      // Members arrive as address and value pairs, while the record is indexed by adapter number.
      // An address the installed table does not have rejects the whole event.
      const int a = t.find_address(address);
      if (a < 0) return HB_EBADMSG;
      group->word[7 + a] = word_at(msg, kHbOffMembers + 8 * i + 4);
    }
    group->word[0] = Hb_Adapter_Group;
    group->word[1] = 0;
    group->word[3] = last + 1;
    if (type == kHbMsgAdapterNewGroup) {
      uint32_t leader;
      memcpy(&leader, msg + kHbOffLeader, 4);
      const int a = t.find_address(leader);
      if (a < 0) return HB_EBADMSG;
      group->word[4] = a;
      // Any status other than Hb_Group_Stable is stored as unstable, so readers of word 6 meet
      // just two values.
      group->word[5] = word_at(msg, kHbOffGroupId);
      group->word[6] =
          word_at(msg, kHbOffGroupStatus) == Hb_Group_Stable ? Hb_Group_Stable : Hb_Group_Unstable;
      *event = Hb_New_Group;
    } else {
      // Death and join events give no leader or identifier, so both words become -1. The accessors
      // for them refuse such a record anyway, because new_group_check requires a New Group event
      // in word 2.
      group->word[4] = -1;
      group->word[5] = -1;
      group->word[6] = Hb_Group_Unstable;
      *event = type == kHbMsgAdapterDeath ? Hb_Death : Hb_Join;
    }
    group->word[2] = *event;
    return 0;
  });
}

// Fills the record from a node event (types 5 to 7).
void decode_node_event(const char* msg, int type, Hb_Event* event, Hb_Group* group) {
  ts_config_read([&](const ts_config_table& t) {
    int members = 0;
    for (int n = 0; n < t.nodes; ++n) {
      group->word[4 + n] = word_at(msg, kHbOffNodeFlags + 4 * n);
      if (group->word[4 + n] == 1) ++members;
    }
    group->word[0] = Hb_Node_Group;
    group->word[1] = 0;
    group->word[3] = members;
    return 0;
  });
  *event = type == kHbMsgNodeDeath ? Hb_Death : type == kHbMsgNodeJoin ? Hb_Join : Hb_New_Group;
  group->word[2] = *event;
}

// Checks of the New Group accessors.
int new_group_check(const Hb_Group* g) {
  if (!g) return HB_ERANGE;
  if (g->word[0] != Hb_Adapter_Group) return HB_EGROUPTYPE;
  if (g->word[2] != Hb_New_Group) return HB_ENOTNEWGROUP;
  return 0;
}

int adapter_count() {
  return ts_config_read([](const ts_config_table& t) { return t.adapters(); });
}
int node_count() {
  return ts_config_read([](const ts_config_table& t) { return t.nodes; });
}

// Scans the record for the next member adapter from position start.
int scan_adapters(Hb_Group* g, int start, Hb_Adapter_Id* id) {
  if (!g || !id) return ts_fail(HB_ERANGE);
  if (g->word[0] != Hb_Adapter_Group) return ts_fail(HB_EGROUPTYPE);
  const int adapters = adapter_count();
  for (int a = start < 0 ? 0 : start; a < adapters; ++a) {
    if (g->word[7 + a] != -1) {
      id->adapter = static_cast<short>(a);
      id->value = g->word[7 + a];
      g->word[1] = a + 1;
      return HB_SUCCESS;
    }
  }
  return ts_fail(HB_ENOMORE);
}

// Works like scan_adapters on the node flags, but also sets the output to -1 when no member is
// left.
int scan_nodes(Hb_Group* g, int start, short* node) {
  if (!g || !node) return ts_fail(HB_ERANGE);
  if (g->word[0] != Hb_Node_Group) return ts_fail(HB_EGROUPTYPE);
  const int nodes = node_count();
  for (int n = start < 0 ? 0 : start; n < nodes; ++n) {
    if (g->word[4 + n] == 1) {
      *node = static_cast<short>(n);
      g->word[1] = n + 1;
      return HB_SUCCESS;
    }
  }
  *node = -1;
  return ts_fail(HB_ENOMORE);
}

}  // namespace

int ts_fail(int error) {
  g_errno.store(error);
  return HB_FAILURE;
}

// The acquire load pairs with the release store at the end of hb_init: a thread that sees true
// also sees the session and segments set up before it.
bool ts_initialised() { return g_initialised.load(std::memory_order_acquire); }
bool ts_ensure_init() { return hb_init() == HB_SUCCESS; }

// ---- Hb_Comm ----

Hb_Comm::Hb_Comm() {
  const qdpl_rc rc =
      qdts_platform_os().session_client_new(&_session, ts_g_local_comm_name, 0, 0, 0);
  if (rc != QDPL_RC_OK) {
    if (g_open_failed.first()) {
      qdlg_log_write(0x2290000, "Hb_Comm::Hb_Comm: qdpl_session_client_new failed, rc 0x%lx\n", rc);
      // Where it looked: the node's topology daemon serves this name.
      qdlg_log_write(0x2290000,
                     "Hb_Comm::Hb_Comm: no session with the topology daemon's local server "
                     "\"%s\" (local_comm of qdts_environment) of this node%s\n",
                     ts_g_local_comm_name,
                     rc == QDPL_RC_NOT_FOUND ? ": nothing serves it; is qdtsd running?" : "");
    }
    _session = nullptr;
    _state = kOpenFailed;
    return;
  }
  g_open_failed.rearm();
}

Hb_Comm::~Hb_Comm() {
  if (_session) qdts_platform_os().session_delete(_session);
}

int Hb_Comm::send(char* data, int length) {
  // Held from the allocation of the message to its release, so requests from several threads go
  // out one at a time. Reads do not take this lock, so a thread blocked in receive does not hold
  // up senders.
  std::lock_guard<std::mutex> guard(_send_lock);
  qdpl_outmsg msg = nullptr;
  void* area = nullptr;
  qdpl_rc rc = qdts_platform_os().outmsg_new(&msg, _session, length, &area);
  if (rc != QDPL_RC_OK) {
    qdlg_log_write(0x2290001, "Hb_Comm::send: qdpl_outmsg_new failed, rc 0x%lx\n", rc);
    _state = kSendFailed;
    return HB_FAILURE;
  }
  memcpy(area, data, static_cast<size_t>(length));
  rc = qdts_platform_os().write_block(msg);
  // Released whether or not the write succeeded; rc still holds the result of the write, which is
  // tested next.
  qdts_platform_os().outmsg_delete(msg);
  if (rc != QDPL_RC_OK) {
    qdlg_log_write(0x2290002, "Hb_Comm::send: qdpl_write_block failed, rc 0x%lx\n", rc);
    _state = kSendFailed;
    return HB_FAILURE;
  }
  _state = kOk;
  return HB_SUCCESS;
}

// Common end of both reads. On entry length is the exact size expected, and it is never changed;
// buffer must hold that many bytes. It is filled only on success.
int Hb_Comm::finish_read(qdpl_rc rc, qdpl_inmsg msg, void* data, int size, char* buffer,
                         int& length, bool timed) {
  const char* who = timed ? "Hb_Comm::receive_timed" : "Hb_Comm::receive";
  if (rc == QDPL_RC_TIMEOUT && timed) {
    _state = kTimedOut;
    return HB_FAILURE;
  }
  if (rc != QDPL_RC_OK) {
    qdlg_log_write(0x2290003,
                   timed ? "%s: qdpl_read_timed_block failed, rc 0x%lx\n"
                         : "%s: qdpl_read_block failed, rc 0x%lx\n",
                   who, rc);
    _state = kReceiveFailed;
    return HB_FAILURE;
  }
  // Only messages of exactly the expected size are accepted, shorter ones included. The message
  // was received, so it has to be released before returning.
  if (size != length) {
    qdlg_log_write(0x2290004, "%s: size %d not equal len %d\n", who, size, length);
    qdts_platform_os().inmsg_delete(msg);
    _state = kReceiveFailed;
    return HB_FAILURE;
  }
  memcpy(buffer, data, static_cast<size_t>(length));
  // The release comes after the copy. If it fails, that is only logged, since the caller already
  // has the data.
  rc = qdts_platform_os().inmsg_delete(msg);
  if (rc != QDPL_RC_OK)
    qdlg_log_write(0x1290005, "%s: unable to delete inmsg, rc 0x%lx\n", who, rc);
  _state = kOk;
  return HB_SUCCESS;
}

int Hb_Comm::receive(char* buffer, int& length) {
  qdpl_inmsg msg = nullptr;
  void* data = nullptr;
  int size = 0;
  const qdpl_rc rc = qdts_platform_os().read_block(&msg, _session, &data, &size, nullptr);
  return finish_read(rc, msg, data, size, buffer, length, false);
}

int Hb_Comm::receive_timed(char* buffer, int& length, int timeout_ms) {
  qdpl_inmsg msg = nullptr;
  void* data = nullptr;
  int size = 0;
  const qdpl_rc rc =
      qdts_platform_os().read_timed_block(&msg, _session, &data, &size, nullptr, timeout_ms);
  return finish_read(rc, msg, data, size, buffer, length, true);
}

// ---- initialisation ----

int hb_init_communication() {
  // The process id goes into every request at offset 64.
  g_client_id = static_cast<int32_t>(getpid());
  // The constructor opens the session under ts_g_local_comm_name, so that name must be in place
  // first. With nothrow, an allocation failure gives null and becomes HB_ENOMEM.
  comm_object = new (std::nothrow) Hb_Comm();
  if (!comm_object) return ts_fail(HB_ENOMEM);
  if (comm_object->state() == Hb_Comm::kOpenFailed) {
    delete comm_object;
    comm_object = nullptr;
    return HB_FAILURE;
  }
  // At process exit other threads may still be blocked on the session or
  // reading routes: the exit run only marks the library terminated and
  // leaves the session and segments to the process's end.
  std::call_once(g_atexit_once, [] { atexit([] { g_initialised.store(false); }); });
  return HB_SUCCESS;
}

int hb_term_communication() {
  delete comm_object;
  comm_object = nullptr;
  return HB_SUCCESS;
}

// Builds the request in a zeroed buffer: code at offset 8, length at 12, client id at 64, data
// from 76. Only the header and length bytes are sent, so a control request with a value takes 76 +
// 8 = 84 bytes. A null data pointer leaves the data area zero.
int hb_send(Hb_Client_Request code, void* data, int length) {
  if (length < 0 || length > kHbMaxRequestData) return ts_fail(HB_ERANGE);
  char request[kHbRequestBufferSize];
  memset(request, 0, sizeof request);
  put_word(request, 8, code);
  put_word(request, 12, length);
  put_word(request, 64, g_client_id);
  if (data) memcpy(request + kHbRequestHeaderSize, data, static_cast<size_t>(length));
  if (comm_object->send(request, kHbRequestHeaderSize + length) != HB_SUCCESS) {
    qdlg_log_write(0x2290011, "hb_send: send failed\n");
    return ts_fail(HB_ESEND);
  }
  return HB_SUCCESS;
}

int hb_recv_config_info() {
  if (hb_send(Hb_Request_Config, nullptr, 0) != HB_SUCCESS) return HB_FAILURE;
  char msg[kHbMessageSize];
  int length = kHbMessageSize;
  if (comm_object->receive(msg, length) != HB_SUCCESS) {
    if (g_config_recv.first()) qdlg_log_write(0x2290012, "hb_recv_config_info: receive failed\n");
    return ts_fail(HB_ERECV);
  }
  g_config_recv.rearm();
  if (word_at(msg, 0) != kHbMsgConfig) return ts_fail(HB_EBADMSG);
  // Decoded into a separate table, kept on the heap because it holds the full adapter, network and
  // node arrays. The installed table is replaced only after the whole message has proved valid.
  auto table = std::make_unique<ts_config_table>();
  if (!ts_config_decode(msg, table.get())) return ts_fail(HB_EBADMSG);
  ts_config_install(*table);
  return HB_SUCCESS;
}

// Cheap to call repeatedly: once initialised, it returns without taking the lock. The second test
// under the lock covers a thread that waited while another finished the work. A failed attempt
// leaves the flag false, so the next call tries again.
int hb_init() {
  if (ts_initialised()) return HB_SUCCESS;
  std::lock_guard<std::mutex> guard(g_init_lock);
  if (ts_initialised()) return HB_SUCCESS;
  if (ts_read_lib_config() != HB_SUCCESS) {
    qdlg_log_write(0x229000D, "hb_init: hb_read_lib_config failed\n");
    fputs("hb_init:  hb_read_lib_config failed\n", stderr);
    return HB_FAILURE;
  }
  if (hb_init_communication() != HB_SUCCESS) {
    qdlg_log_write(0x229000E, "hb_init: hb_init_communication failed\n");
    fputs("hb_init: hb_init_communication failed\n", stderr);
    return HB_FAILURE;
  }
  // A failure of the later steps releases what the earlier ones opened, so
  // the next attempt starts clean.
  if (hb_init_shared_memory() != HB_SUCCESS) {
    qdlg_log_write(0x229000F, "hb_init: hb_init_shared_memory failed\n");
    fputs("hb_init:  hb_init_shared_memory failed\n", stderr);
    hb_term_communication();
    return HB_FAILURE;
  }
  // Comes last because it sends a request over the session opened above. Its failure undoes the
  // two earlier steps in reverse order.
  if (hb_recv_config_info() != HB_SUCCESS) {
    qdlg_log_write(0x2290010, "hb_init: hb_recv_config_info failed\n");
    fputs("hb_init:  hb_recv_config_info failed\n", stderr);
    hb_term_shared_memory();
    hb_term_communication();
    return HB_FAILURE;
  }
  qdlg_log_write(0x290000, "hb_init: client initialized\n");
  g_initialised.store(true, std::memory_order_release);
  return HB_SUCCESS;
}

int hb_terminate() {
  std::lock_guard<std::mutex> guard(g_init_lock);
  if (!ts_initialised()) return HB_SUCCESS;
  // Cleared before anything is torn down, so a call that arrives now no longer takes the quick
  // path; it waits in hb_init for the lock and then opens a new session.
  g_initialised.store(false, std::memory_order_release);
  hb_term_shared_memory();
  hb_term_communication();
  ts_config_clear();
  return HB_SUCCESS;
}

int hb_get_errno() { return g_errno.load(); }
int set_hb_errno(int value) {
  g_errno.store(value);
  return value;
}

int hb_get_socket_descriptor(int* fd) {
  if (!ts_ensure_init()) return HB_FAILURE;
  if (fd) *fd = 0;
  return HB_FAILURE;
}

// ---- events ----

int hb_get_event_message(Hb_Timeout* timeout, Hb_Event* event, char* group_name, Hb_Group* group) {
  if (!ts_ensure_init()) return HB_FAILURE;
  if (!event || !group) return ts_fail(HB_ERANGE);
  char msg[kHbMessageSize];
  int length = kHbMessageSize;
  int rc;
  if (timeout) {
    // Negative parts count as zero. Two seconds and 500000 microseconds give 2000 + 500 = 2500 ms.
    // The sum is held in 64 bits because 3000000 seconds would already exceed the int that
    // receive_timed takes, and it is then capped at INT_MAX.
    const long long s = timeout->seconds < 0 ? 0 : timeout->seconds;
    const long long us = timeout->microseconds < 0 ? 0 : timeout->microseconds;
    long long ms = s * 1000 + (us / 1000) % 1000;
    if (ms > INT_MAX) ms = INT_MAX;
    rc = comm_object->receive_timed(msg, length, static_cast<int>(ms));
  } else {
    rc = comm_object->receive(msg, length);
  }
  if (rc != HB_SUCCESS) {
    if (comm_object->state() == Hb_Comm::kTimedOut) return ts_fail(HB_ETIMEDOUT);
    if (g_event_recv.first()) qdlg_log_write(0x2290012, "hb_get_event_message: receive failed\n");
    return ts_fail(HB_EBADMSG);
  }
  g_event_recv.rearm();
  const int32_t type = word_at(msg, 0);
  switch (type) {
    case kHbMsgAdapterDeath:
    case kHbMsgAdapterJoin:
    case kHbMsgAdapterNewGroup: {
      if (!event_name(msg, nullptr)) return ts_fail(HB_EBADMSG);
      const int e = decode_adapter_event(msg, type, event, group);
      if (e) return ts_fail(e);
      event_name(msg, group_name);
      return HB_SUCCESS;
    }
    case kHbMsgNodeDeath:
    case kHbMsgNodeJoin:
    case kHbMsgNodeNewGroup:
      if (!event_name(msg, nullptr)) return ts_fail(HB_EBADMSG);
      decode_node_event(msg, type, event, group);
      event_name(msg, group_name);
      return HB_SUCCESS;
    case kHbMsgConfigUpdate: {
      auto table = std::make_unique<ts_config_table>();
      if (!ts_config_decode(msg, table.get())) return ts_fail(HB_EBADMSG);
      ts_config_install(*table);
      *event = Hb_Config_Update;
      if (group_name) strcpy(group_name, "Hb_Config_Group");
      return HB_SUCCESS;
    }
    default: memcpy(bad_pack, msg, sizeof bad_pack); return ts_fail(HB_EBADMSG);
  }
}

// ---- adapter control ----

int hb_enable_adapter(short a) { return send_control(Hb_Request_Enable_Adapter, a, false, 0); }
int hb_disable_adapter(short a) { return send_control(Hb_Request_Disable_Adapter, a, false, 0); }
int hb_ifconfig_down(short a) { return send_control(Hb_Request_Ifconfig_Down, a, false, 0); }
int hb_ifconfig_up(short a) { return send_control(Hb_Request_Ifconfig_Up, a, false, 0); }
int hb_adapter_grace(short a, int v) { return send_control(Hb_Request_Adapter_Grace, a, true, v); }
int hb_unconfigure_adapter(short a) {
  return send_control_with_reply(Hb_Request_Unconfigure_Adapter, a, false, 0);
}
int hb_configure_adapter(short a, int v) {
  return send_control_with_reply(Hb_Request_Configure_Adapter, a, true, v);
}

// The second adapter is given by address and must also belong to this node. It is checked here;
// the first is checked by send_control, and the address then travels as the request's value.
int hb_swap_adapters(short adapter, int address) {
  if (!ts_ensure_init()) return HB_FAILURE;
  const int e = ts_config_read([&](const ts_config_table& t) {
    const int second = t.find_address(static_cast<uint32_t>(address));
    if (second < 0) return HB_ENOADAPTER;
    return local_adapter_check(t, static_cast<short>(second));
  });
  if (e) return ts_fail(e);
  return send_control_with_reply(Hb_Request_Swap_Adapters, adapter, true, address);
}

// ---- suspicion reports ----

int hb_adapter_may_be_down(short a) {
  return send_report(Hb_Request_Adapter_May_Be_Down, a,
                     [a](const ts_config_table& t) { return t.check_adapter(a); });
}
int hb_adapter_is_down(short a) {
  return send_report(Hb_Request_Adapter_Is_Down, a,
                     [a](const ts_config_table& t) { return t.check_adapter(a); });
}
int hb_node_may_be_down(short n) {
  return send_report(Hb_Request_Node_May_Be_Down, n,
                     [n](const ts_config_table& t) { return t.check_node(n); });
}
int hb_node_is_down(short n) {
  return send_report(Hb_Request_Node_Is_Down, n,
                     [n](const ts_config_table& t) { return t.check_node(n); });
}

int hb_get_route(short node, void* route, short* count) {
  if (!ts_ensure_init()) return HB_FAILURE;
  if (!route || !count) return ts_fail(HB_ERANGE);
  // Refuses an unknown node before sending, so no reply is left waiting on the session.
  const int e = ts_config_read([node](const ts_config_table& t) { return t.check_node(node); });
  if (e) return ts_fail(e);
  if (hb_send(Hb_Request_Get_Route, nullptr, node) != HB_SUCCESS) return HB_FAILURE;
  char msg[kHbMessageSize];
  int length = kHbMessageSize;
  if (comm_object->receive(msg, length) != HB_SUCCESS) {
    if (g_route_recv.first()) qdlg_log_write(0x2290012, "hb_get_route: receive failed\n");
    return ts_fail(HB_EHOST);
  }
  g_route_recv.rearm();
  if (word_at(msg, 0) != kHbMsgRoute) return ts_fail(HB_EBADMSG);
  // For a route reply this word is the number of addresses. Zero means no route, and a count
  // beyond HB_ROUTE_MAX_ADDRESSES is refused before either output is written.
  const int32_t n = word_at(msg, kHbOffStatus);
  if (n == 0) return ts_fail(HB_ENOROUTE);
  if (n < 0 || n > HB_ROUTE_MAX_ADDRESSES) return ts_fail(HB_EBADMSG);
  *count = static_cast<short>(n);
  // Copies HB_ROUTE_BYTES whatever the count, so the caller's buffer must always have that size.
  memcpy(route, msg + kHbOffRoute, HB_ROUTE_BYTES);
  return HB_SUCCESS;
}

// ---- group accessors ----

int hb_get_group_id(Hb_Group* g, Hb_Adapter_Id* id) {
  if (!ts_ensure_init()) return HB_FAILURE;
  const int e = new_group_check(g);
  if (e) return ts_fail(e);
  if (!id) return ts_fail(HB_ERANGE);
  id->adapter = static_cast<short>(g->word[4]);
  id->value = g->word[5];
  return HB_SUCCESS;
}

int hb_get_group_leader_id(Hb_Group* g, Hb_Adapter_Id* id) {
  if (!ts_ensure_init()) return HB_FAILURE;
  const int e = new_group_check(g);
  if (e) return ts_fail(e);
  if (!id) return ts_fail(HB_ERANGE);
  const int leader = g->word[4];
  // The leader indexes the record on the next lines, so it is checked against the installed table
  // first.
  if (leader < 0 || leader >= adapter_count()) return ts_fail(HB_ERANGE);
  id->adapter = static_cast<short>(leader);
  id->value = g->word[7 + leader];
  return HB_SUCCESS;
}

int hb_get_group_status(Hb_Group* g, int* status) {
  if (!ts_ensure_init()) return HB_FAILURE;
  const int e = new_group_check(g);
  if (e) return ts_fail(e);
  if (!status) return ts_fail(HB_ERANGE);
  *status = g->word[6];
  return HB_SUCCESS;
}

int hb_get_adapter_id(Hb_Group* g, short adapter, Hb_Adapter_Id* id) {
  if (!ts_ensure_init()) return HB_FAILURE;
  if (!g || !id || adapter < 0 || adapter >= adapter_count()) return ts_fail(HB_ERANGE);
  if (g->word[0] != Hb_Adapter_Group) return ts_fail(HB_EGROUPTYPE);
  if (g->word[7 + adapter] == -1) return ts_fail(HB_ENOADAPTER);
  id->adapter = adapter;
  id->value = g->word[7 + adapter];
  return HB_SUCCESS;
}

// Zero can mean either not a member or an error, and a plain non-member does not touch the error
// number. It does not initialise the library: with an empty table the adapter count is 0, so every
// number is out of range.
int hb_is_adapter_in_group(Hb_Group* g, short adapter) {
  if (!g || adapter < 0 || adapter >= adapter_count()) {
    ts_fail(HB_ERANGE);
    return 0;
  }
  if (g->word[0] != Hb_Adapter_Group) {
    ts_fail(HB_EGROUPTYPE);
    return 0;
  }
  return g->word[7 + adapter] != -1 ? 1 : 0;
}

int hb_is_node_in_group(Hb_Group* g, short node) {
  if (!g || node < 0 || node >= node_count()) {
    ts_fail(HB_ERANGE);
    return 0;
  }
  if (g->word[0] != Hb_Node_Group) {
    ts_fail(HB_EGROUPTYPE);
    return 0;
  }
  return g->word[4 + node];
}

int hb_get_first_adapter(Hb_Group* g, Hb_Adapter_Id* id) {
  if (!ts_ensure_init()) return HB_FAILURE;
  return scan_adapters(g, 0, id);
}
int hb_get_next_adapter(Hb_Group* g, Hb_Adapter_Id* id) {
  if (!ts_ensure_init()) return HB_FAILURE;
  // The null test only protects the read of word 1; scan_adapters then reports a null record as
  // HB_ERANGE.
  return scan_adapters(g, g ? g->word[1] : 0, id);
}
int hb_get_first_node(Hb_Group* g, short* node) {
  if (!ts_ensure_init()) return HB_FAILURE;
  return scan_nodes(g, 0, node);
}
int hb_get_next_node(Hb_Group* g, short* node) {
  if (!ts_ensure_init()) return HB_FAILURE;
  return scan_nodes(g, g ? g->word[1] : 0, node);
}
