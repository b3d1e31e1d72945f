// wyqd_clusapi.h: the frame of the cluster API library (MervoxClusApi,
// "clusapi.dll"): the records behind the handles it returns, the handle
// store that tells a handle's kind, the cluster records with their
// connections, and the result conventions of every exported function.
//
// Handle kinds:
//   1 WYQD_KIND_SERVICE    made here for a cluster of the product; stored
//   2 WYQD_KIND_MS         anything not in the store (the Microsoft
//                          library's handles, null, other values)
//   3 WYQD_KIND_NOCLUSTER  made on the NOCLUSTER record; stored
//
// Routing: an exported function looks at its first handle; kind 1 goes to
// the cluster service over the owner record's connection, kind 2 to the
// Microsoft library with the arguments unchanged.  A kind 3 handle outside
// the notification calls is refused with 87, and a call that mixes a kind 1
// handle with another non-null kind is refused with 6: this library's
// records are never handed to the Microsoft library and nothing not stored
// is read as a record.
//
// Handle numbers: the wire carries a handle's value as 32 bits; each
// stored handle gets a number unique in the process (never 0 or
// 0xFFFFFFFF) that is sent in its place.
//
// Locks: the handle store, the record list and each record's handle list
// have a guard each; no operation holds two at once (wyqd_handle_new
// stores before it takes the record's guard, wyqd_handle_unlink releases
// the record's guard before it unstores).
//
// Threads: every function may be called from any thread.  Requests of one
// record take turns on its connection (the connection's request lock).
#pragma once

#include <stdint.h>

#include <string>

#include "qdgl_sync.h"
#include "qdgl_value.h"
#include "qdwin/cluster.h"

class wyqd_ha_rpc_client;

enum : uint16_t { WYQD_KIND_SERVICE = 1, WYQD_KIND_MS = 2, WYQD_KIND_NOCLUSTER = 3 };

// Status codes of the library (mapped with wygb_rc_map at the boundary).
enum : uint32_t {
  WYQD_API_INVALID_PARAMETER = 0x20000000u,
  WYQD_API_NO_MEMORY = 0x20000001u,
  WYQD_API_UNKNOWN_COMMAND = 0x20650000u,
  WYQD_API_MS_NULL = 0x206E0000u,
  WYQD_API_EXCEPTION = 0x206E0001u,
  WYQD_API_COMM = 0x20030027u,  // a reply value of the wrong kind or size
};

struct wyqd_record;

struct wyqd_enum_item {
  wchar_t* name;
  uint32_t type;
};

struct wyqd_handle {
  wchar_t* id;
  uint32_t access;
  wyqd_record* owner;
  wyqd_handle* next;
  wyqd_handle* previous;
  wyqd_enum_item* items;
  uint32_t item_count;
  void* paired_ms_port;
  uint32_t notify_on_close;
  wyqd_ha_rpc_client* notify_port_ha_rpc_client;
  uint32_t number;  // the handle's value on the wire
};

struct wyqd_record {
  wchar_t* name;          // as given to OpenCluster; null for the local cluster
  wchar_t* cluster_name;  // as the cluster service answered, or "NOCLUSTER"
  wyqd_ha_rpc_client* ha_rpc_client;
  uint16_t kind;
  wyqd_handle* handles;
  wyqd_record* next;
  wyqd_record* previous;
  qdgl_guard* guard;
};

// Handle store.
uint32_t wyqd_handle_store(const void* handle, uint16_t kind);
uint16_t wyqd_handle_kind(const void* handle);
uint32_t wyqd_handle_unstore(const void* handle);
// The stored handle of a wire number; null when none.
wyqd_handle* wyqd_handle_by_number(uint32_t number);

// Records.  wyqd_record_find: 1 and *out when found (last error 0), else 0
// (last error 31; 0x20000000 for a null out).
int wyqd_record_find(const wchar_t* name, wyqd_record** out);
wyqd_record* wyqd_record_new(const wchar_t* name, uint16_t kind);
void wyqd_record_link(wyqd_record* record);
void wyqd_record_unlink(wyqd_record* record);
uint32_t wyqd_record_free(wyqd_record* record);

wyqd_handle* wyqd_handle_new(wyqd_record* record);
uint32_t wyqd_handle_unlink(wyqd_handle* handle);
uint32_t wyqd_handle_free(wyqd_handle* handle);

// Makes the record's connection and asks the cluster's name.
uint32_t wyqd_query_open_cluster(wyqd_record* record);

extern wyqd_handle* wyqd_nocluster_handle;

// The resource services' batch of state changes (qd_rs_state_changed) is
// declared in the public header clusapi.h.
#include "clusapi.h"

// The stored record of a kind 1 handle (null otherwise).
inline wyqd_handle* wyqd_service_handle(const void* h) {
  return h && wyqd_handle_kind(h) == WYQD_KIND_SERVICE
             ? static_cast<wyqd_handle*>(const_cast<void*>(h))
             : nullptr;
}

// The route of a call by its handle arguments, first handle first:
// WYQD_KIND_SERVICE when the first is of kind 1 and every other non-null
// one is too; WYQD_KIND_MS when no handle is stored here; else 0 with *rc
// 87 (a kind 3 handle outside the notification calls) or 6 (kinds mixed).
#include <initializer_list>
int wyqd_api_route(std::initializer_list<const void*> handles, bool notification, uint32_t* rc);
int wyqd_api_route_list(const void* const* handles, size_t count, bool notification,
                        uint32_t* rc);

// Maps a status, sets it as the thread's last error and returns it.
uint32_t wyqd_api_set(uint32_t status);
// The heap copy of a text (calloc/free); null when out of memory.
wchar_t* wyqd_api_dup(const wchar_t* s);

// Text values of requests and replies (UTF-16 on the wire).
qdgl_value wyqd_api_uni(const wchar_t* s);
// Reads one value; throws exc_comm_failure_t (0x20030027) unless it is of
// the kind asked.
std::wstring wyqd_api_read_uni(qdgl_input& in);
int wyqd_api_read_int(qdgl_input& in);

// The library's trace line (the cluster service's trace front end).
void wyqd_api_trace_rc(const char* kind, const char* file, int line, uint32_t rc);
