// The library's settings, the installed topology configuration with its
// lookups and iterators, the two shared-memory segments with the route
// reads, and the subscription records.
#include <netdb.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "qdcf.h"
#include "qdgl_exc.h"
#include "qdlg.h"
#include "qdpl.h"
#include "qdql_class.h"
#include "qdts_internal.h"
#include "qdwin/winsock.h"

extern "C" {
// Filled from the cluster database's row, and only at the end of ts_read_lib_config, so a failed
// settings read leaves the earlier value.
char ts_g_local_comm_name[256];
char ts_shared_mem_config[256] = "default_config";
char ts_shared_mem_route[256] = "default_route";
// Both object names are heap strings owned here and released with qdpl_free: ts_read_lib_config
// replaces them, and hb_init_shared_memory drops each once its segment needs it no more.
char* ts_shared_mem_config_object = nullptr;
char* ts_shared_mem_route_object = nullptr;
// The two pointers that route reads use. They are null outside the span between
// hb_init_shared_memory and hb_term_shared_memory; shared_route_info also stays null when the
// configuration segment announces no route entries.
void* data_for_client = nullptr;
void* shared_route_info = nullptr;
// Token, location and size describe one mapping each. A null token tells hb_term_shared_memory
// that there is nothing to detach, so a failed mapping has to reset it.
qdpl_mem g_config_data_token = nullptr;
void* g_config_data_location = nullptr;
int g_config_data_size = 0;
qdpl_mem g_route_data_token = nullptr;
void* g_route_data_location = nullptr;
int g_route_data_size = 0;
}

namespace {

// The position is shared with column_rc and value of ts_env_row: entry 0 is taken from the cluster
// database, entries 1 and 2 from the computer database.
constexpr const char* kColumns[3] = {"local_comm", "mem_shared_1_name", "mem_shared_2_name"};
// Attempts of a route read while qdtsd keeps updating the entries, and the
// longest it goes on: past the first attempts each one yields the
// processor, and on a loaded machine a yield can last a time slice, so a
// bound by count alone could hold the caller for minutes.
constexpr int kRouteAttempts = 100000;
// The clock is started at attempt 8 and looked at on every 64th attempt, so the wait can overrun
// this by up to 64 yields.
constexpr auto kRouteWait = std::chrono::seconds(1);

// ---- default seams ----

uint32_t default_get_db_name(int scope, char** path) {
  return qdcf_get_db_name(static_cast<qdcf_scope_kind>(scope), path);
}

// Copies one char-string cell (at most 255 characters).
uint32_t read_text(qdql_cursor& row, const char* column, char out[256]) {
  // An absent column and a cell that is not a char string give the same code, which lets the
  // caller fall back to a default. A string over 255 characters gives QDPL_RC_INVALID_PARAMETER
  // instead, because cutting it would yield a different name.
  if (!row.contains(column)) return QDQL_NO_MORE;
  const qdgl_value* v = row[column];
  if (!v->is_charp()) return QDQL_NO_MORE;
  const char* s = v->as_charp();
  const size_t n = strlen(s);
  if (n > 255) return QDPL_RC_INVALID_PARAMETER;
  // The NUL is copied along: 255 characters plus NUL just fill the 256 bytes.
  memcpy(out, s, n + 1);
  return 0;
}

// Returns the step that failed: 1 for opening the database, 2 for the select or the reading of the
// row, 0 for none. ts_read_lib_config picks its log message by this number; *rc is set only with 1
// or 2.
int default_read_env(const char* path, int scope, ts_env_row* out, uint32_t* rc) {
  qdql_context* ctx = nullptr;
  try {
    try {
      // Only an exc_t from this open leads to the second attempt. Running out of memory goes
      // straight to the outer handler, as does a failure of the second open.
      ctx = new qdql_context(path, static_cast<qdql_action_requested>(18),
                             static_cast<qdql_scope_requested>(scope));
    } catch (const exc_t&) {
      // Where the database daemon does not serve the node (not running, or
      // not configured), the file is read in process, read-only.
      ctx = new qdql_context(path, static_cast<qdql_action_requested>(18), qdql_snapshot_scope);
    }
  } catch (const exc_t& e) {
    *rc = e.code;
    return 1;
  } catch (const std::bad_alloc&) {
    *rc = QDPL_RC_NO_MEMORY;
    return 1;
  }
  // Declared ahead of the try block so that the relation and the cursor, which work on the
  // context, are destroyed before it on every path, exceptions included.
  std::unique_ptr<qdql_context> holder(ctx);
  try {
    qdql_relation rel(*ctx, "select * from qdts_environment");
    // The row count is reported even above 1, where only the first row is read; refusing such a
    // table is left to the caller.
    out->rows = static_cast<int>(rel.size());
    if (out->rows > 0) {
      qdql_cursor row = rel.begin();
      for (int c = 0; c < 3; ++c) out->column_rc[c] = read_text(row, kColumns[c], out->value[c]);
    } else {
      // An empty table is no error at this level: each column is marked as having no value, and
      // the caller decides which ones it can do without.
      for (int c = 0; c < 3; ++c) out->column_rc[c] = QDQL_NO_MORE;
    }
  } catch (const exc_t& e) {
    *rc = e.code;
    return 2;
  } catch (const std::bad_alloc&) {
    *rc = QDPL_RC_NO_MEMORY;
    return 2;
  }
  return 0;
}

uint32_t default_get_object_name(const char* logical, char** name) {
  return qdcf_get_name(qdcf_name_object, logical, name);
}

bool default_by_name(const char* name, uint32_t* address) {
  return qdwin::gethostbyname(name, address);
}

// The address goes into the socket address unchanged, as it is already in network byte order.
// NI_NAMEREQD makes an address without a name fail; otherwise getnameinfo would succeed with the
// dotted number as text.
bool default_by_address(uint32_t address, char* name, int size) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = address;
  return getnameinfo(reinterpret_cast<sockaddr*>(&sa), sizeof sa, name,
                     static_cast<socklen_t>(size), nullptr, 0, NI_NAMEREQD) == 0;
}

// The initialisers are positional, so their order has to follow the members of
// qdts_platform_os_calls. The same holds for the two tables below.
const qdts_platform_os_calls kPlatformDefaults = {
    qdpl_session_client_new, qdpl_session_delete,   qdpl_outmsg_new,       qdpl_write_block,
    qdpl_outmsg_delete,      qdpl_read_block,       qdpl_read_timed_block, qdpl_inmsg_delete,
    qdpl_mem_shared_new,     qdpl_mem_shared_delete};
const qdts_settings_os_calls kSettingsDefaults = {default_get_db_name, default_read_env,
                                                  default_get_object_name};
const qdts_host_os_calls kHostDefaults = {default_by_name, default_by_address};

// ---- installed table ----

ts_config_table* empty_table() {
  // One shared table that stands for "no configuration". It is not freed, and ts_config_install
  // and ts_config_clear compare against it before they delete, so global_config_tbl can point to
  // it again and again.
  static ts_config_table* t = new ts_config_table();
  return t;
}

int32_t word_at(const char* p, int offset) {
  int32_t v;
  // Copied rather than read through an int pointer, since nothing here guarantees the alignment of
  // the message buffer.
  memcpy(&v, p + offset, 4);
  return v;
}

// The search is bounded by the field's size. Fields that pass this test in ts_config_decode can
// later be copied with strcpy.
bool terminated(const char* text, size_t size) { return memchr(text, '\0', size) != nullptr; }

// ---- route reads ----

uint32_t load32(const void* base, int offset, std::memory_order order) {
  // atomic_ref needs a non-const object, hence the cast; the word is only loaded. The offset must
  // be a multiple of 4 for the access to be aligned.
  auto* p = reinterpret_cast<uint32_t*>(const_cast<char*>(static_cast<const char*>(base)) + offset);
  return std::atomic_ref<uint32_t>(*p).load(order);
}

// One route entry as the reader copied it.
struct route_copy {
  // Count and flag share one 32-bit word of the entry: bytes 4-5 and bytes 6-7.
  int16_t count;
  int16_t flag;
  uint32_t words[HB_ROUTE_MAX_ADDRESSES];
};

// Reads entry `node` whole: the copy and 0, or the error.  qdtsd writes an
// update as: bytes 0-3 of the configuration segment, then each entry's
// sequence number followed by its route, then bytes 4-7.  The reader takes
// bytes 4-7 before bytes 0-3 (both equal: no update under way), and checks
// the entry's sequence number again after the copy, so a copy that overlaps
// a rewrite of the entry is never taken.
int read_entry(int node, route_copy* out) {
  const char* cfg = static_cast<const char*>(data_for_client);
  // The caller must have checked that node lies within the mapped entries; no bound is tested
  // here.
  const char* entry = static_cast<const char*>(shared_route_info) + node * kHbRouteEntrySize;
  std::chrono::steady_clock::time_point end{};
  for (int attempt = 0; attempt < kRouteAttempts; ++attempt) {
    // Attempts 0 to 7 run without a clock call or a yield, which covers the usual short overlap
    // with an update. The deadline counts from attempt 8, not from the call.
    if (attempt == 8) end = std::chrono::steady_clock::now() + kRouteWait;
    if (attempt >= 8) {
      // The clock is read at attempts 64, 128 and so on. Running out of time ends in HB_ENOROUTE,
      // just as running out of attempts does.
      if (attempt % 64 == 0 && std::chrono::steady_clock::now() > end) break;
      sched_yield();
    }
    const uint32_t done = load32(cfg, 4, std::memory_order_acquire);
    const uint32_t s = load32(cfg, 0, std::memory_order_acquire);
    if (done != s) continue;  // qdtsd is updating the entries
    const uint32_t e1 = load32(entry, 0, std::memory_order_acquire);
    // An entry whose number differs from the segment's was not written by the last update, so its
    // route is stale. Zero is refused separately: with both sides still 0 the comparison alone
    // would accept an entry that was never filled.
    if (e1 != s || s == 0) return HB_ENOROUTE;
    // Acquire loads: a word of a later rewrite makes the recheck below see
    // that rewrite's sequence number.
    const uint32_t head = load32(entry, 4, std::memory_order_acquire);
    // Eleven words from offset 8 on: the last one is at 48 and ends at byte 52. All are copied
    // whatever the count says, because the count is not yet known to belong to the same update.
    for (int i = 0; i < HB_ROUTE_MAX_ADDRESSES; ++i)
      out->words[i] = load32(entry, 8 + 4 * i, std::memory_order_acquire);
    // A changed number sends the reader back to the segment's own two words, not just to this
    // entry, since the values compared before are outdated too.
    if (load32(entry, 0, std::memory_order_relaxed) != e1) continue;
    // The word is split only after the recheck, so count and flag come from the same write as the
    // addresses.
    memcpy(&out->count, &head, 2);
    memcpy(&out->flag, reinterpret_cast<const char*>(&head) + 2, 2);
    // A count beyond the eleven addresses the entry holds is no route.
    if (out->count < 0 || out->count > HB_ROUTE_MAX_ADDRESSES) return HB_ENOROUTE;
    return 0;
  }
  return HB_ENOROUTE;
}

// Joins the table check, the segment read and the copying out. Count and route are written after
// the last test, so a refused call leaves the caller's buffers as they were.
int read_route(short node, void* route, short* count, bool ip) {
  if (!ts_ensure_init()) return HB_FAILURE;
  if (!route || !count) return ts_fail(HB_ERANGE);
  // The table's lock is held for this check only and not while read_entry may wait for qdtsd,
  // which would hold up the installation of a new configuration.
  const int e = ts_config_read([node](const ts_config_table& t) { return t.check_node(node); });
  if (e) return ts_fail(e);
  // The number of entries was fixed when the segment was mapped. A later configuration can know
  // more nodes than that, and those have no entry to read. With no segment mapped the size is 0
  // and each node ends here.
  const int entries = g_route_data_size / kHbRouteEntrySize;
  if (node >= entries || !shared_route_info) return ts_fail(HB_ENOROUTE);
  route_copy copy;
  const int r = read_entry(node, &copy);
  if (r) return ts_fail(r);
  // Only flag 0 marks a route usable as an IP route; hb_read_route skips this test and returns the
  // route whatever its flag.
  if (ip && copy.flag != 0) return ts_fail(HB_ENOTIP);
  *count = copy.count;
  // All 44 bytes are copied even for a shorter route, so the caller's buffer must have the full
  // size; only the first count addresses mean something.
  memcpy(route, copy.words, HB_ROUTE_BYTES);
  return HB_SUCCESS;
}

// ---- iteration helper ----

// Scans positions from start for the first accepted one: *out and *cursor,
// or -1 with HB_ENOMORE.
template <typename Accept>
int scan(int start, int end, Accept accept, short* out, int* cursor) {
  // A negative start counts as 0, and a start at or past end finds nothing. With elements 0 and 2
  // present, start 1 skips 1, returns 2 and sets the cursor to 3; the next call from 3 ends with
  // -1.
  for (int i = start < 0 ? 0 : start; i < end; ++i) {
    const int v = accept(i);
    if (v >= 0) {
      *out = static_cast<short>(v);
      *cursor = i + 1;
      return 0;
    }
  }
  *out = -1;
  // The cursor is left alone here, so repeating the call after the end gives the same answer.
  return HB_ENOMORE;
}

// Configured-element iterations (nodes, adapters, networks).
int iterate_nodes(short* node, int* cursor, bool first) {
  // The cursor is tested here because ts_lookup is handed only the output pointer.
  if (!cursor) return ts_fail(HB_ERANGE);
  return ts_lookup(node, [&](const ts_config_table& t) {
    return scan(
        first ? 0 : *cursor, t.nodes, [&](int n) { return t.node_flag[n] ? n : -1; }, node, cursor);
  });
}

int iterate_adapters(short* adapter, int* cursor, bool first) {
  if (!cursor) return ts_fail(HB_ERANGE);
  return ts_lookup(adapter, [&](const ts_config_table& t) {
    return scan(
        first ? 0 : *cursor, t.adapters(), [&](int a) { return t.adapter_configured(a) ? a : -1; },
        adapter, cursor);
  });
}

int iterate_node_adapters(short node, short* adapter, int* cursor, bool first) {
  if (!cursor) return ts_fail(HB_ERANGE);
  return ts_lookup(adapter, [&](const ts_config_table& t) {
    if (const int e = t.check_node(node)) return e;
    // The cursor of this iteration is a column, not an adapter number. With 6 adapters per node,
    // node 2 starts at 12: cursor 3 yields adapter 15 and moves on to 4.
    const int base = node * t.per_node;
    return scan(
        first ? 0 : *cursor, t.per_node,
        [&](int c) { return t.adapter_configured(base + c) ? base + c : -1; }, adapter, cursor);
  });
}

bool network_named(const ts_config_table& t, int n) {
  // The range test must come first: numbers up to per_node are asked for, which can exceed the
  // entries of the network array. An entry with an empty name counts as not configured.
  return n < t.networks && t.network[n].name[0] != '\0';
}

int iterate_networks(short* network, int* cursor, bool first) {
  if (!cursor) return ts_fail(HB_ERANGE);
  return ts_lookup(network, [&](const ts_config_table& t) {
    // The scan runs over the whole number range, so unnamed networks in between are skipped rather
    // than ending the iteration.
    return scan(
        first ? 0 : *cursor, t.per_node, [&](int n) { return network_named(t, n) ? n : -1; },
        network, cursor);
  });
}

int iterate_network_adapters(short network, short* adapter, int* cursor, bool first) {
  if (!cursor) return ts_fail(HB_ERANGE);
  return ts_lookup(adapter, [&](const ts_config_table& t) {
    if (network < 0 || network >= t.per_node) return HB_ERANGE;
    if (!network_named(t, network)) return HB_ENONETWORK;
    return scan(
        first ? 0 : *cursor, t.adapters(),
        [&](int a) { return t.adapter_configured(a) && t.adapter[a].network == network ? a : -1; },
        adapter, cursor);
  });
}

// ---- subscription records ----

void set_bit(Hb_Subscription_Group* g, int i) {
  // Members are numbered from the highest bit down: member 10 is in byte 1 under mask 0x80 >> 2,
  // that is 0x20. qdtsd reads the same layout, as the record is sent whole.
  g->map[i / 8] |= static_cast<unsigned char>(0x80 >> (i % 8));
}
void clear_bit(Hb_Subscription_Group* g, int i) {
  g->map[i / 8] &= static_cast<unsigned char>(~(0x80 >> (i % 8)));
}
bool bit(const Hb_Subscription_Group* g, int i) { return g->map[i / 8] & (0x80 >> (i % 8)); }

// These values go out in the record's kind word and must keep their numbers.
enum : int32_t {
  kSubNodes = 0,
  kSubAllNodes = 1,
  kSubAdapters = 2,
  kSubAllAdapters = 3,
  kSubEmpty = 4,
  kSubNetwork = 5
};

// Adds or removes one node (nodes) or adapter (!nodes) of the record.
int change_member(Hb_Subscription_Group* g, short member, bool nodes, bool add) {
  return ts_lookup(g, [&](const ts_config_table& t) {
    if (const int e = nodes ? t.check_node(member) : t.check_adapter(member)) return e;
    const int32_t own = nodes ? kSubNodes : kSubAdapters;
    const int32_t other = nodes ? kSubAdapters : kSubNodes;
    if (g->kind == other) return HB_EKIND;
    // Emptying a record changes its kind alone, so the map and the count may still hold old
    // members and have to be cleared before the first one goes in.
    if (g->kind == kSubEmpty) {
      g->kind = own;
      memset(g->map, 0, nodes ? HB_SUB_NODE_MAP_BYTES : HB_SUB_ADAPTER_MAP_BYTES);
      g->count = 0;
      // Removing from an empty record succeeds and turns it into a set of this kind with no
      // members.
      if (!add) return 0;
    }
    // The count moves only when the bit does. Adding node 5 twice leaves it at 1; a wrong count
    // would mislead hb_subscribe, which compares it with the number of configured members.
    if (add && !bit(g, member)) {
      set_bit(g, member);
      ++g->count;
    } else if (!add && bit(g, member)) {
      clear_bit(g, member);
      --g->count;
    }
    return 0;
  });
}

// The position is kept in the record itself, so a record carries one iteration at a time. Members
// may be added or removed between calls; those below the cursor are not visited again.
int iterate_subscription(Hb_Subscription_Group* g, short* out, bool nodes, bool first) {
  if (!ts_ensure_init()) return HB_FAILURE;
  if (!g || !out) return ts_fail(HB_ERANGE);
  if (g->kind != (nodes ? kSubNodes : kSubAdapters)) return ts_fail(HB_EKIND);
  // The bound is the installed table's range, not the size of the map: bits beyond the present
  // configuration are not reported.
  const int end =
      ts_config_read([nodes](const ts_config_table& t) { return nodes ? t.nodes : t.adapters(); });
  int cursor = g->cursor;
  const int e = scan(
      first ? 0 : cursor, end, [&](int i) { return bit(g, i) ? i : -1; }, out, &cursor);
  // At the end, the output is -1 while the record's cursor keeps its place.
  if (e) return ts_fail(e);
  g->cursor = cursor;
  return HB_SUCCESS;
}

}  // namespace

// Hands out a modifiable table, so that the calls can be replaced one by one; the reset function
// below restores them all. The local static makes it usable from the initialisers of other
// globals. The two tables that follow work the same way.
qdts_platform_os_calls& qdts_platform_os() {
  static qdts_platform_os_calls calls = kPlatformDefaults;
  return calls;
}
void qdts_platform_reset_os() { qdts_platform_os() = kPlatformDefaults; }
qdts_settings_os_calls& qdts_settings_os() {
  static qdts_settings_os_calls calls = kSettingsDefaults;
  return calls;
}
void qdts_settings_reset_os() { qdts_settings_os() = kSettingsDefaults; }
qdts_host_os_calls& qdts_host_os() {
  static qdts_host_os_calls calls = kHostDefaults;
  return calls;
}
void qdts_host_reset_os() { qdts_host_os() = kHostDefaults; }

// Guards the pointer and the table behind it. A reader must hold it shared for as long as it uses
// the table, because an installation deletes the old table right after swapping the pointer.
std::shared_mutex ts_config_lock;
ts_config_table* global_config_tbl = empty_table();

// ---- settings ----

int ts_read_lib_config() {
  char* cluster_db = nullptr;
  char* computer_db = nullptr;
  // A failure here is only logged. The path then stays null, and read_db below turns that into the
  // failed open that ends the function.
  uint32_t rc = qdts_settings_os().get_db_name(qdcf_scope_cluster, &cluster_db);
  if (rc) qdlg_log_write(0x1290000, "ts_read_lib_config: Get cluster db name %s failed", "(none)");
  rc = qdts_settings_os().get_db_name(qdcf_scope_computer, &computer_db);
  if (rc)
    qdlg_log_write(0x1290001, "ts_read_lib_config: Failed to get computer db name %s rc 0x%lx\n",
                   "(none)", static_cast<unsigned long>(rc));
  // The paths are released on every return below; qdpl_free is the matching release for both.
  std::unique_ptr<char, void (*)(void*)> hold_cluster(cluster_db, qdpl_free);
  std::unique_ptr<char, void (*)(void*)> hold_computer(computer_db, qdpl_free);

  // One database: open, select, at most one row.
  auto read_db = [](const char* path, int scope, ts_env_row* row) {
    uint32_t rc = 0;
    // A null path counts as a failed open without calling read_env.
    const int step = path ? qdts_settings_os().read_env(path, scope, row, &rc) : 1;
    if (!path) rc = QDPL_RC_INVALID_PARAMETER;
    if (step == 1) {
      qdlg_log_write(0x2290005, "ts_read_lib_config: Failed to open %s rc 0x%lx\n",
                     path ? path : "(none)", static_cast<unsigned long>(rc));
      return false;
    }
    if (step == 2) {
      qdlg_log_write(0x2290006, "ts_read_lib_config: qdql_table_new failed rc 0x%lx\n",
                     static_cast<unsigned long>(rc));
      return false;
    }
    // With several rows it would be arbitrary which one applies, so the table is refused. Zero
    // rows pass here.
    if (row->rows > 1) {
      qdlg_log_write(0x2290009, "ts_read_lib_config: number of rows %d > 1\n", row->rows);
      return false;
    }
    return true;
  };

  ts_env_row cluster;
  if (!read_db(cluster_db, qdql_cluster_scope, &cluster)) return HB_FAILURE;
  // This also catches an empty cluster table, where each column was marked as having no value:
  // there is no default for this setting.
  if (cluster.column_rc[0]) {
    qdlg_log_write(0x229000C, "ts_read_lib_config: qdql_row_iter_get_char on %s failed rc 0x%lx\n",
                   kColumns[0], static_cast<unsigned long>(cluster.column_rc[0]));
    return HB_FAILURE;
  }

  ts_env_row computer;
  if (!read_db(computer_db, qdql_computer_scope, &computer)) return HB_FAILURE;
  if (computer.rows == 0) puts("Empty Table");
  // The defaults are set up afresh on each call, so a name from an earlier read does not live on
  // when its cell has since gone.
  char config_name[256] = "default_config";
  char route_name[256] = "default_route";
  char* names[2] = {config_name, route_name};
  for (int c = 1; c < 3; ++c) {
    const uint32_t crc = computer.column_rc[c];
    if (crc == QDPL_RC_INVALID_PARAMETER) {
      // A name longer than the buffer would name another segment.
      qdlg_log_write(0x229000C,
                     "ts_read_lib_config: qdql_row_iter_get_char on %s failed rc 0x%lx\n",
                     kColumns[c], static_cast<unsigned long>(crc));
      return HB_FAILURE;
    }
    if (crc) {
      // A missing cell is logged only when there was a row; for an empty table the default is the
      // expected case.
      if (computer.rows > 0)
        qdlg_log_write(0x1290002,
                       "ts_read_lib_config: qdql_row_iter_get_char on %s failed rc 0x%lx\n",
                       kColumns[c], static_cast<unsigned long>(crc));
    } else {
      // Column c fills name c - 1: column 1 the configuration segment, column 2 the route segment.
      strcpy(names[c - 1], computer.value[c]);
    }
  }
  char* objects[2] = {nullptr, nullptr};
  for (int i = 0; i < 2; ++i) {
    const uint32_t nrc = qdts_settings_os().get_object_name(names[i], &objects[i]);
    if (nrc) {
      qdlg_log_write(0x229000B, "ts_read_lib_config: qdcf_get_name %s failed rc 0x%lx\n", names[i],
                     static_cast<unsigned long>(nrc));
      // When the second name fails, the first one is already allocated and would be lost.
      qdpl_free(objects[0]);
      return HB_FAILURE;
    }
  }
  // From here on nothing can fail, so the settings change together or not at all.
  strcpy(ts_g_local_comm_name, cluster.value[0]);
  strcpy(ts_shared_mem_config, config_name);
  strcpy(ts_shared_mem_route, route_name);
  qdpl_free(ts_shared_mem_config_object);
  qdpl_free(ts_shared_mem_route_object);
  ts_shared_mem_config_object = objects[0];
  ts_shared_mem_route_object = objects[1];
  return HB_SUCCESS;
}

// ---- segments ----

namespace {
// Folds the platform's codes into the four segment errors; a wrong size shares HB_ESHM_NAME with
// an invalid argument.
int shm_errno(qdpl_rc rc) {
  if (rc == QDPL_RC_INVALID_PARAMETER || rc == QDPL_RC_BAD_SIZE) return HB_ESHM_NAME;
  if (rc == QDPL_RC_NO_MEMORY) return HB_ESHM_NOMEM;
  if (rc == QDPL_RC_NOT_FOUND) return HB_ESHM_NOTFOUND;
  return HB_ESHM_OTHER;
}
}  // namespace

// The configuration segment has to be mapped first: its third word tells how many entries, and so
// how many bytes, the route segment has. On failure nothing stays mapped.
int hb_init_shared_memory() {
  const char* config_name = ts_shared_mem_config_object ? ts_shared_mem_config_object : "";
  qdpl_rc rc = qdts_platform_os().mem_shared_new(&g_config_data_token, &g_config_data_location,
                                                 config_name, 1, kHbConfigSegmentSize);
  if (rc != QDPL_RC_OK) {
    qdlg_log_write(0x1290003, "hb_init_shared_memory: %s rc 0x%lx\n", config_name, rc);
    g_config_data_token = nullptr;
    return ts_fail(shm_errno(rc));
  }
  qdpl_free(ts_shared_mem_config_object);
  ts_shared_mem_config_object = nullptr;
  g_config_data_size = kHbConfigSegmentSize;
  data_for_client = g_config_data_location;
  const int32_t entries =
      static_cast<int32_t>(load32(g_config_data_location, 8, std::memory_order_acquire));
  // The count comes from shared memory and sizes the next mapping, so it is bounded before it is
  // multiplied.
  if (entries < 0 || entries > HB_MAX_NODES) {
    qdlg_log_write(0x1290003, "hb_init_shared_memory: %d route entries\n", entries);
    hb_term_shared_memory();
    return ts_fail(HB_ESHM_OTHER);
  }
  // Without entries there is no route segment to map. That is still a success, and route reads
  // then give HB_ENOROUTE.
  if (entries > 0) {
    const char* route_name = ts_shared_mem_route_object ? ts_shared_mem_route_object : "";
    rc = qdts_platform_os().mem_shared_new(&g_route_data_token, &g_route_data_location, route_name,
                                           1, entries * kHbRouteEntrySize);
    if (rc != QDPL_RC_OK) {
      qdlg_log_write(0x1290003, "hb_init_shared_memory: %s rc 0x%lx\n", route_name, rc);
      // Cleared before the teardown, which would otherwise try to detach a mapping that was not
      // made. The teardown then releases the configuration segment alone.
      g_route_data_token = nullptr;
      hb_term_shared_memory();
      return ts_fail(shm_errno(rc));
    }
    g_route_data_size = entries * kHbRouteEntrySize;
    shared_route_info = g_route_data_location;
  }
  qdpl_free(ts_shared_mem_route_object);
  ts_shared_mem_route_object = nullptr;
  return HB_SUCCESS;
}

// Works on a half-built state and may be called repeatedly, since each token is tested and then
// cleared. A failed detach is only logged, and the pointers are dropped all the same. No route
// read may be running, as it uses these pointers without a lock.
int hb_term_shared_memory() {
  if (g_route_data_token) {
    const qdpl_rc rc = qdts_platform_os().mem_shared_delete(g_route_data_token, 3);
    if (rc) qdlg_log_write(0x1290004, "hb_term_shared_memory: delete failed, rc 0x%lx", rc);
  }
  if (g_config_data_token) {
    const qdpl_rc rc = qdts_platform_os().mem_shared_delete(g_config_data_token, 3);
    if (rc) qdlg_log_write(0x1290004, "hb_term_shared_memory: delete failed, rc 0x%lx", rc);
  }
  g_route_data_token = g_config_data_token = nullptr;
  g_route_data_location = g_config_data_location = nullptr;
  shared_route_info = data_for_client = nullptr;
  g_route_data_size = g_config_data_size = 0;
  return HB_SUCCESS;
}

// ---- configuration table ----

bool ts_config_decode(const char* msg, ts_config_table* t) {
  int16_t my;
  memcpy(&my, msg + kHbOffMyNode, 2);
  const int32_t n = word_at(msg, kHbOffNodes);
  const int32_t w = word_at(msg, kHbOffPerNode);
  const int32_t configured = word_at(msg, kHbOffConfigured);
  const int32_t m = word_at(msg, kHbOffNetworks);
  // Each number is bounded on its own before the product is formed. The product needs its own
  // limit: 1025 nodes with 6 adapters give exactly 6150 and pass, with 7 they give 7175 and fail.
  if (n < 0 || n > HB_MAX_NODES || w < 0 || w > HB_MAX_ADAPTERS || m < 0 || m > HB_MAX_NETWORKS)
    return false;
  if (static_cast<int64_t>(n) * w > HB_MAX_ADAPTERS) return false;
  // This also refuses a configuration of 0 nodes, as no node number is then in range.
  if (my < 0 || my >= n) return false;
  if (configured < 0 || configured > n * w) return false;
  t->my_node = my;
  t->nodes = n;
  t->per_node = w;
  t->configured = configured;
  t->networks = m;
  const int adapters = n * w;
  // The adapter entries lie one after another for n * w adapters, with the networks directly
  // behind them, so the start of the networks depends on both numbers.
  memcpy(t->adapter, msg + kHbOffAdapterTable,
         static_cast<size_t>(adapters) * sizeof(Hb_Adapter_Entry));
  memcpy(t->network, msg + kHbOffAdapterTable + adapters * sizeof(Hb_Adapter_Entry),
         static_cast<size_t>(m) * sizeof(Hb_Network_Entry));
  // Only configured adapters are tested, because the type of an unconfigured one is not handed
  // out.
  for (int a = 0; a < adapters; ++a)
    if (t->adapter_configured(a) && !terminated(t->adapter[a].type, HB_ADAPTER_TYPE_SIZE))
      return false;
  for (int i = 0; i < m; ++i)
    if (!terminated(t->network[i].name, HB_NETWORK_NAME_SIZE) ||
        !terminated(t->network[i].type, HB_NETWORK_TYPE_SIZE))
      return false;
  // Clears what an earlier decode into the same table may have left behind the last network.
  for (int i = m; i < HB_MAX_NETWORKS; ++i) memset(&t->network[i], 0, sizeof(Hb_Network_Entry));
  // A node counts as configured when at least one of its adapters is. With 3 nodes of 2 adapters
  // and only adapters 0, 1 and 4 configured, the flags are 1, 0, 1 and num_nodes is 2.
  t->num_nodes = 0;
  for (int node = 0; node < HB_MAX_NODES; ++node) {
    t->node_flag[node] = 0;
    if (node >= n) continue;
    for (int c = 0; c < w; ++c)
      if (t->adapter_configured(node * w + c)) t->node_flag[node] = 1;
    t->num_nodes += t->node_flag[node];
  }
  return true;
}

void ts_config_install(const ts_config_table& table) {
  // The copy is made before the lock is taken, so readers are held up only for the exchange of a
  // pointer, and a failed allocation leaves the old table in place.
  auto* fresh = new ts_config_table(table);
  ts_config_table* old;
  {
    std::unique_lock<std::shared_mutex> lock(ts_config_lock);
    old = global_config_tbl;
    global_config_tbl = fresh;
  }
  // Deleting after the lock's release is possible because the exclusive lock waited for the
  // readers of the old table, and later ones find the new pointer.
  if (old != empty_table()) delete old;
}

// Puts the shared empty table back, so that global_config_tbl does not become null; a second call
// changes nothing.
void ts_config_clear() {
  ts_config_table* old;
  {
    std::unique_lock<std::shared_mutex> lock(ts_config_lock);
    old = global_config_tbl;
    global_config_tbl = empty_table();
  }
  if (old != empty_table()) delete old;
}

// ---- counts and this node ----

int hb_get_number_of_configured_nodes(int* count) {
  // Counts nodes with a configured adapter, which can be fewer than the range of node numbers. The
  // comma expression stores the count and then yields 0 for success.
  return ts_lookup(count, [&](const ts_config_table& t) { return *count = t.num_nodes, 0; });
}

int hb_get_number_of_configured_adapters(int* count) {
  // This is the number stated in the message, which ts_config_decode bounds but does not compare
  // with the entries.
  return ts_lookup(count, [&](const ts_config_table& t) { return *count = t.configured, 0; });
}

int hb_get_number_of_configured_networks(int* count) {
  // The number of network entries in the message. Entries without a name are included, though the
  // iterator skips them.
  return ts_lookup(count, [&](const ts_config_table& t) { return *count = t.networks, 0; });
}

int hb_get_my_node_number(short* node) {
  return ts_lookup(node, [&](const ts_config_table& t) { return *node = t.my_node, 0; });
}

// ---- lookups ----

int hb_get_adapter_number_by_node_number(short node, int column, short* adapter) {
  return ts_lookup(adapter, [&](const ts_config_table& t) {
    // Both parts are checked separately: with 6 columns, node 1 and column 7 would otherwise name
    // adapter 13, which belongs to node 2.
    if (node < 0 || node >= t.nodes || column < 0 || column >= t.per_node) return HB_ERANGE;
    const int a = node * t.per_node + column;
    if (!t.adapter_configured(a)) return HB_ENOADAPTER;
    *adapter = static_cast<short>(a);
    return 0;
  });
}

int hb_get_node_number_by_adapter_number(short adapter, short* node) {
  return ts_lookup(node, [&](const ts_config_table& t) {
    const int e = t.check_adapter(adapter);
    // Whole-number division drops the column: adapter 15 with 6 per node gives node 2. It must
    // follow the check, since a table without columns would divide by zero.
    if (!e) *node = static_cast<short>(adapter / t.per_node);
    return e;
  });
}

int hb_get_number_of_configured_adapters_in_node(short node, int* count) {
  return ts_lookup(count, [&](const ts_config_table& t) {
    const int e = t.check_node(node);
    if (e) return e;
    int k = 0;
    for (int c = 0; c < t.per_node; ++c) k += t.adapter_configured(node * t.per_node + c);
    *count = k;
    return 0;
  });
}

int hb_get_adapter_number_by_address(int address, short* adapter) {
  return ts_lookup(adapter, [&](const ts_config_table& t) {
    *adapter = static_cast<short>(t.find_address(static_cast<uint32_t>(address)));
    // The output is written in both cases, so an unknown address leaves -1 with HB_ENOADAPTER.
    return *adapter < 0 ? HB_ENOADAPTER : 0;
  });
}

int hb_get_adapter_address_by_number(short adapter, int* address) {
  return ts_lookup(address, [&](const ts_config_table& t) {
    const int e = t.check_adapter(adapter);
    if (!e) *address = static_cast<int>(t.adapter[adapter].address);
    return e;
  });
}

int hb_get_adapter_type_by_number(short adapter, char* type) {
  return ts_lookup(type, [&](const ts_config_table& t) {
    const int e = t.check_adapter(adapter);
    // The copy is bounded by the decoder, which accepts a configured adapter only with a NUL
    // inside its type field.
    if (!e) strcpy(type, t.adapter[adapter].type);
    return e;
  });
}

int hb_get_adapter_number_by_name(const char* host, short* adapter) {
  if (!ts_ensure_init()) return HB_FAILURE;
  if (!host || !adapter) return ts_fail(HB_ERANGE);
  // The lookup runs outside the table's lock: it may take long.
  uint32_t address = 0;
  // On success the second step takes the table's lock by itself; the configuration may change in
  // between, and the address is then looked up in the new one.
  if (!qdts_host_os().by_name(host, &address)) {
    *adapter = -1;
    return ts_fail(HB_EHOST);
  }
  return hb_get_adapter_number_by_address(static_cast<int>(address), adapter);
}

int hb_get_adapter_name_by_number(short adapter, char* host) {
  if (!host) return ts_fail(HB_ERANGE);
  int address = 0;
  // The error number is already set by the inner call and is passed on as it stands.
  if (hb_get_adapter_address_by_number(adapter, &address) != HB_SUCCESS) return HB_FAILURE;
  char name[256];
  // The name is resolved into a local buffer, so the caller's is untouched when the lookup fails.
  if (!qdts_host_os().by_address(static_cast<uint32_t>(address), name, sizeof name))
    return ts_fail(HB_EHOST);
  strcpy(host, name);
  return HB_SUCCESS;
}

int hb_get_network_number_by_name(const char* name, short* network) {
  if (!name) return ts_fail(HB_ERANGE);
  return ts_lookup(network, [&](const ts_config_table& t) {
    // With two networks of the same name the lower number wins.
    for (int n = 0; n < t.per_node; ++n) {
      if (network_named(t, n) && strcmp(t.network[n].name, name) == 0) {
        *network = static_cast<short>(n);
        return 0;
      }
    }
    *network = -1;
    return HB_ENONETWORK;
  });
}

int hb_get_network_name_by_number(short network, char* name) {
  return ts_lookup(name, [&](const ts_config_table& t) {
    if (network < 0 || network >= t.per_node) return HB_ERANGE;
    if (!network_named(t, network)) return HB_ENONETWORK;
    strcpy(name, t.network[network].name);
    return 0;
  });
}

int hb_get_network_type_by_number(short network, char* type) {
  return ts_lookup(type, [&](const ts_config_table& t) {
    // Unlike the name lookup, this one does not ask for a named network: a number in range without
    // an entry succeeds with an empty type.
    if (network < 0 || network >= t.per_node) return HB_ERANGE;
    // Network numbers beyond the message's entries have no type.
    if (network >= t.networks)
      type[0] = '\0';
    else
      strcpy(type, t.network[network].type);
    return 0;
  });
}

// ---- iterators ----

int hb_get_first_configured_node_number(short* n, int* c) { return iterate_nodes(n, c, true); }
int hb_get_next_configured_node_number(short* n, int* c) { return iterate_nodes(n, c, false); }
int hb_get_first_configured_adapter_number(short* a, int* c) {
  return iterate_adapters(a, c, true);
}
int hb_get_next_configured_adapter_number(short* a, int* c) {
  return iterate_adapters(a, c, false);
}
int hb_get_first_configured_adapter_in_node(short n, short* a, int* c) {
  return iterate_node_adapters(n, a, c, true);
}
int hb_get_next_configured_adapter_in_node(short n, short* a, int* c) {
  return iterate_node_adapters(n, a, c, false);
}
int hb_get_first_configured_network_number(short* n, int* c) {
  return iterate_networks(n, c, true);
}
int hb_get_next_configured_network_number(short* n, int* c) {
  return iterate_networks(n, c, false);
}
int hb_get_first_configured_adapter_in_network(short n, short* a, int* c) {
  return iterate_network_adapters(n, a, c, true);
}
int hb_get_next_configured_adapter_in_network(short n, short* a, int* c) {
  return iterate_network_adapters(n, a, c, false);
}

// ---- routes ----

int hb_read_route(short node, void* route, short* count) {
  return read_route(node, route, count, false);
}
int hb_read_ip_route(short node, void* route, short* count) {
  return read_route(node, route, count, true);
}

// ---- subscription records ----

int hb_empty_subscription_group(Hb_Subscription_Group* g) {
  if (!ts_ensure_init()) return HB_FAILURE;
  if (!g) return ts_fail(HB_ERANGE);
  // Only the kind is changed. The operation that next gives the record a kind clears the map and
  // the count.
  g->kind = kSubEmpty;
  return HB_SUCCESS;
}

int hb_add_all_nodes_to_subscription_group(Hb_Subscription_Group* g) {
  if (!ts_ensure_init()) return HB_FAILURE;
  if (!g) return ts_fail(HB_ERANGE);
  // Replaces whatever the record held, of either kind. Flags and count are taken from the table
  // under one lock and so agree with each other.
  ts_config_read([g](const ts_config_table& t) {
    // Stored as an ordinary set, which can still be changed node by node; the "every node" kind is
    // chosen only when the record is sent.
    g->kind = kSubNodes;
    memset(g->map, 0, HB_SUB_NODE_MAP_BYTES);
    for (int n = 0; n < t.nodes; ++n)
      if (t.node_flag[n]) set_bit(g, n);
    g->count = t.num_nodes;
    return 0;
  });
  return HB_SUCCESS;
}

int hb_add_all_adapters_to_subscription_group(Hb_Subscription_Group* g) {
  if (!ts_ensure_init()) return HB_FAILURE;
  if (!g) return ts_fail(HB_ERANGE);
  ts_config_read([g](const ts_config_table& t) {
    g->kind = kSubAdapters;
    memset(g->map, 0, HB_SUB_ADAPTER_MAP_BYTES);
    for (int a = 0; a < t.adapters(); ++a)
      if (t.adapter_configured(a)) set_bit(g, a);
    // Takes the configured total from the table, the same number hb_subscribe compares with to
    // recognise a full set.
    g->count = t.configured;
    return 0;
  });
  return HB_SUCCESS;
}

int hb_add_node_to_subscription_group(Hb_Subscription_Group* g, short n) {
  return change_member(g, n, true, true);
}
int hb_remove_node_from_subscription_group(Hb_Subscription_Group* g, short n) {
  return change_member(g, n, true, false);
}
int hb_add_adapter_to_subscription_group(Hb_Subscription_Group* g, short a) {
  return change_member(g, a, false, true);
}
int hb_remove_adapter_from_subscription_group(Hb_Subscription_Group* g, short a) {
  return change_member(g, a, false, false);
}

// Adds a network to an empty record (removal: the kind change only).
static int change_network(Hb_Subscription_Group* g, short network, bool add) {
  return ts_lookup(g, [&](const ts_config_table& t) {
    if (network < 0 || network >= t.per_node) return HB_ERANGE;
    if (!network_named(t, network)) return HB_ENONETWORK;
    // A record holds a single network: a second one, or a network on top of nodes or adapters, is
    // refused until the record is emptied.
    if (g->kind != kSubEmpty) return HB_EKIND;
    g->kind = kSubNetwork;
    memset(g->map, 0, HB_SUB_ADAPTER_MAP_BYTES);
    g->count = 0;
    // Removal from an empty record therefore leaves a network record without members.
    if (!add) return 0;
    for (int a = 0; a < t.adapters(); ++a) {
      // The network's adapters are listed as they are now; a later configuration does not alter
      // the record.
      if (t.adapter_configured(a) && t.adapter[a].network == network && !bit(g, a)) {
        set_bit(g, a);
        ++g->count;
      }
    }
    return 0;
  });
}

int hb_add_network_to_subscription_group(Hb_Subscription_Group* g, short n) {
  return change_network(g, n, true);
}
int hb_remove_network_from_subscription_group(Hb_Subscription_Group* g, short n) {
  return change_network(g, n, false);
}

int hb_get_first_subscription_node(Hb_Subscription_Group* g, short* n) {
  return iterate_subscription(g, n, true, true);
}
int hb_get_next_subscription_node(Hb_Subscription_Group* g, short* n) {
  return iterate_subscription(g, n, true, false);
}
int hb_get_first_subscription_adapter(Hb_Subscription_Group* g, short* a) {
  return iterate_subscription(g, a, false, true);
}
int hb_get_next_subscription_adapter(Hb_Subscription_Group* g, short* a) {
  return iterate_subscription(g, a, false, false);
}

int hb_subscribe(const char* name, Hb_Subscription_Group* g, unsigned option) {
  if (!ts_ensure_init()) return HB_FAILURE;
  // The option is unsigned, so a negative number passed by the caller becomes a large one and is
  // refused as well.
  if (!name || !g || option >= 8) return ts_fail(HB_ERANGE);
  if (g->kind == kSubEmpty) return ts_fail(HB_EKIND);
  if (g->kind < kSubNodes || g->kind > kSubNetwork) return ts_fail(HB_EKIND);
  Hb_Subscription_Group wire = *g;
  ts_config_read([&](const ts_config_table& t) {
    // A set as large as the configured total goes out as "every". With 3 configured nodes, a node
    // record of count 3 is sent as kind 1 and one of count 2 as kind 0.
    if (wire.kind == kSubNodes && wire.count == t.num_nodes) wire.kind = kSubAllNodes;
    if (wire.kind == kSubAdapters && wire.count == t.configured) wire.kind = kSubAllAdapters;
    return 0;
  });
  // The caller's record keeps its kind: the conversions go into a copy.
  memset(wire.name, 0, sizeof wire.name);
  // At most 31 characters are copied over a cleared field, so the last byte stays NUL.
  strncpy(wire.name, name, 31);
  wire.option = option;
  const int rc = hb_send(Hb_Request_Subscribe, &wire, kHbSubscriptionSize);
  // Name and option are noted in the caller's record whatever the result of the send; kind, count
  // and map are not touched.
  memcpy(g->name, wire.name, sizeof g->name);
  g->option = option;
  return rc;
}

int hb_unsubscribe(const char* name) {
  if (!ts_ensure_init()) return HB_FAILURE;
  if (!name) return ts_fail(HB_ERANGE);
  char copy[32] = {};
  // The cut must equal the one in hb_subscribe, or a long name would not match its subscription.
  // The length sent includes the NUL: 4 bytes for "abc", 32 for a name of 40 characters.
  strncpy(copy, name, 31);
  // What was copied goes out, never bytes past it.
  return hb_send(Hb_Request_Unsubscribe, copy, static_cast<int>(strlen(copy)) + 1);
}
