// wyrs_timeserv_dll.cpp: the time service resource DLL (wyrs_timeserv_dll.h)
// and its seam's product calls (wyrs_timeserv_os.h).
#include "wyrs_timeserv_dll.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <strings.h>
#include <wchar.h>
#include <wctype.h>

#include <atomic>
#include <string>

#include "clusapi.h"
#include "qdwin/errors.h"
#include "qdwin/library.h"
#include "wyrs_timeserv_os.h"
#include "wyrsagent.h"

// The extern "C" linkage keeps the plain names Startup and DllMain, so that a loader can find them
// by name.
#define WYTS_EXPORT extern "C" __attribute__((visibility("default")))

using namespace qdwin;

namespace {

constexpr DWORD kPending = 997;          // ERROR_IO_PENDING
constexpr DWORD kNotFound = 5007;        // ERROR_RESOURCE_NOT_FOUND
constexpr DWORD kModNotFound = 126;      // ERROR_MOD_NOT_FOUND
constexpr DWORD kInvalidFunction = 1;    // ERROR_INVALID_FUNCTION
constexpr DWORD kNoMemory = 8;           // ERROR_NOT_ENOUGH_MEMORY
constexpr DWORD kKeyAllAccess = 0xF003F; // KEY_ALL_ACCESS

// One opened resource; its address is the resource identifier.
struct entry {
  // Holds the entry's own address from the end of ts_open until ts_close. sane compares the two to
  // recognise an entry.
  entry* self;
  HKEY parameters;
  RESOURCE_HANDLE handle;
  // A copy owned by the entry and released in ts_close.
  wchar_t* name;
  // Starts as zeros from allocate. worker_terminate is given it even when the resource was never
  // brought online, so that zeroing matters.
  CLUS_WORKER worker;
  CLUSTER_RESOURCE_STATE state;
};

// Atomic because Startup sets these while worker threads may read them. Both stay null until then,
// and log and report do nothing with a null routine.
std::atomic<PSET_RESOURCE_STATUS_ROUTINE> g_set_status{nullptr};
std::atomic<PLOG_EVENT_ROUTINE> g_log_event{nullptr};

// ---- the product calls ------------------------------------------------------

DWORD real_create_key(HKEY key, const wchar_t* sub, REGSAM access, HKEY* result) {
  return static_cast<DWORD>(ClusterRegCreateKey(key, sub, 0, access, nullptr, result, nullptr));
}
DWORD real_close_key(HKEY key) { return static_cast<DWORD>(ClusterRegCloseKey(key)); }
// Must return zeroed memory: ts_open leaves the worker unset and relies on zeros for the name of
// an unnamed resource.
void* real_allocate(size_t size) { return calloc(1, size); }
void real_release(void* block) { free(block); }
// The agent's answer is awaited at most this long: a stopped agent must not
// hold the worker, and with it Offline, Terminate and Close, for ever.
constexpr int kSendLimitMs = 30000;
AgentReply* real_send(const char* text, const char* host, const char* agent) {
  return SendAgentMessageWithin(text, host, agent, kSendLimitMs);
}
void real_free_reply(AgentReply* reply) { free(reply); }

// Filled by position, so the order has to match the members of wyrs_timeserv_os_calls.
const wyrs_timeserv_os_calls kReal = {real_create_key, real_close_key, real_allocate,     real_release,
                                      real_send,       real_free_reply, ClusWorkerCreate, ClusWorkerTerminate};
// The functions below reach the product through this table, so replacing a member changes what
// they call.
wyrs_timeserv_os_calls g_os = kReal;

// The log format takes an unsigned number, so where pointers have 64 bits only the low 32 appear
// in the text.
unsigned id_text(const void* id) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(id)); }

template <class... Inserts>
void log(RESOURCE_HANDLE h, const wchar_t* format, Inserts... inserts) {
  // The pointer is loaded once, so the one tested is also the one called. Without a routine the
  // message is dropped.
  if (PLOG_EVENT_ROUTINE f = g_log_event.load()) f(h, LOG_ERROR, format, inserts...);
}

// The sanity check: the entry, or null after the text of a refused
// identifier (printed for a null one, logged for one that is no entry).
entry* sane(RESID id, const char* printed, const wchar_t* logged) {
  auto* e = static_cast<entry*>(id);
  if (!e) {
    printf(printed, 0u);
    fflush(stdout);
    return nullptr;
  }
  if (e->self != e) {
    log(nullptr, logged, id_text(id));
    return nullptr;
  }
  return e;
}

// Tells the cluster the outcome of an online request, for which ts_online could only answer
// pending. The 1 is the status checkpoint; there is no wait hint and no event handle.
void report(entry* e, CLUSTER_RESOURCE_STATE state) {
  RESOURCE_STATUS status{state, 1, 0, nullptr};
  if (PSET_RESOURCE_STATUS_ROUTINE f = g_set_status.load()) f(e->handle, &status);
  e->state = state;
}

// Runs on the entry's worker. It sends the online event to the local agent and takes any answer
// whose rc is not negative as success. The result goes out through report; the return value is
// only the worker's exit code.
DWORD online_thread(CLUS_WORKER*, void* parameter) {
  auto* e = static_cast<entry*>(parameter);
  // Starts as failed, so that only the one good path below can turn it into online.
  CLUSTER_RESOURCE_STATE state = ClusterResourceFailed;
  AgentReply* reply = g_os.send("event TIMESERVONLINE wyrstssm", "127.0.0.1", "wyrsl");
  if (!reply) {
    log(e->handle, L"WYTIMESERV 2.no reply from sendmessage.\n");
  } else if (agent_get32(reply->rc) < 0) {
    log(e->handle, L"WYTIMESERV 2.sendmessage error\n");
  } else {
    state = ClusterResourceOnline;
  }
  // An error answer has to be freed too, and only after its rc has been read.
  if (reply) g_os.free_reply(reply);
  if (state != ClusterResourceOnline) log(e->handle, L"Error %1!u! bringing resource online.\n", 1u);
  report(e, state);
  return state == ClusterResourceOnline ? 0 : 1;
}

// Acquires the parameters key, the entry and the name in that order, and a failure gives back
// whatever was already acquired. The caller sees null and finds the reason in the last error.
RESID ts_open(LPCWSTR name, HKEY resource_key, RESOURCE_HANDLE handle) {
  HKEY parameters = nullptr;
  DWORD status = g_os.create_key(resource_key, L"Parameters", kKeyAllAccess, &parameters);
  if (status != 0) {
    log(handle, L"Unable to open Parameters key. Error: %1!u!.\n", status);
    set_last_error(status);
    return nullptr;
  }
  auto* e = static_cast<entry*>(g_os.allocate(sizeof(entry)));
  if (!e) {
    log(handle, L"Unable to allocate resource entry structure. Error: %1!u!.\n", kNoMemory);
    g_os.close_key(parameters);
    // Set after the cleanup, so that closing the key cannot replace the code the caller is to
    // read.
    set_last_error(kNoMemory);
    return nullptr;
  }
  // Counts the terminator: "abc" needs 4 characters. A null name still gets 1, which the zeroed
  // block turns into an empty string.
  const size_t chars = name ? wcslen(name) + 1 : 1;
  e->name = static_cast<wchar_t*>(g_os.allocate(chars * sizeof(wchar_t)));
  if (!e->name) {
    g_os.close_key(parameters);
    g_os.release(e);
    set_last_error(kNoMemory);
    return nullptr;
  }
  if (name) wmemcpy(e->name, name, chars);
  // From here on sane accepts the entry; all its resources are in place by then.
  e->self = e;
  e->parameters = parameters;
  e->handle = handle;
  e->state = ClusterResourceOffline;
  return e;
}

void ts_close(RESID id) {
  entry* e = sane(id, "wytimeserv: Close request for a nonexistent resource id %u\n",
                  L"Close resource sanity check failed! ResourceId = %1!u!.\n");
  if (!e) return;
  // The worker uses the entry: it ends before the entry goes.
  g_os.worker_terminate(&e->worker);
  if (e->parameters) g_os.close_key(e->parameters);
  g_os.release(e->name);
  e->self = nullptr;
  g_os.release(e);
}

// Only starts the work: the worker does the sending and reports the final state, while the caller
// gets 997 at once. Success is therefore never returned directly, and any other code means that no
// worker was started.
DWORD ts_online(RESID id, HANDLE* event) {
  entry* e = sane(id, "wytimeserv: Online request for a nonexistent resource id %u.\n",
                  L"Online service sanity check failed! ResourceId = %1!u!.\n");
  if (!e) return kNotFound;
  // No event handle is offered; the outcome arrives through the status routine alone.
  if (event) *event = nullptr;
  e->state = ClusterResourceOffline;
  // A worker left from an earlier online request must have ended before its structure is used
  // again, otherwise two could work on the same entry.
  g_os.worker_terminate(&e->worker);
  const DWORD status = g_os.worker_create(&e->worker, online_thread, e);
  if (status != 0) {
    e->state = ClusterResourceFailed;
    log(e->handle, L"Online: Unable to start thread, status %1!u!.\n", status);
    return status;
  }
  return kPending;
}

// Ends the worker and completes at once, without any message to the agent. If the worker is still
// waiting for an answer, this call waits with it: 5 seconds into a send, that can be about 25
// more.
DWORD ts_offline(RESID id) {
  entry* e = sane(id, "wytimeserv: Offline request for a nonexistent resource id %u\n",
                  L"Offline resource sanity check failed! ResourceId = %1!u!.\n");
  if (!e) return kNotFound;
  g_os.worker_terminate(&e->worker);
  e->state = ClusterResourceOffline;
  return 0;
}

// The same steps as ts_offline, but with no result to return.
void ts_terminate(RESID id) {
  entry* e = sane(id, "wytimeserv: Terminate request for a nonexistent resource id %u\n",
                  L"Terminate resource sanity check failed! ResourceId = %1!u!.\n");
  if (!e) return;
  g_os.worker_terminate(&e->worker);
  e->state = ClusterResourceOffline;
}

// Answers 1 for any identifier that passes sane. Neither the agent nor the entry's state is asked,
// so a failed online shows only through report.
BOOL ts_looks_alive(RESID id) {
  return sane(id, "wytimeserv: LooksAlive request for a nonexistent resource id %u\n",
              L"LooksAlive sanity check failed! ResourceId = %1!u!.\n")
             ? 1
             : 0;
}

BOOL ts_is_alive(RESID id) {
  return sane(id, "wytimeserv: IsAlive request for a nonexistent resource id %u\n",
              L"IsAlive sanity check failed! ResourceId = %1!u!.\n")
             ? 1
             : 0;
}

DWORD ts_control(RESID id, DWORD code, void*, DWORD, void*, DWORD, DWORD* returned) {
  if (!sane(id, "wytimeserv: ResourceControl request for a nonexistent resource id %u\n",
            L"ResourceControl sanity check failed! ResourceId = %1!u!.\n"))
    return kNotFound;
  // ERROR_INVALID_FUNCTION tells the resource monitor that the code is not handled here, so that
  // it applies its own default processing. CLUSCTL_RESOURCE_UNKNOWN is the one code answered, with
  // no output bytes.
  if (code != CLUSCTL_RESOURCE_UNKNOWN) return kInvalidFunction;
  if (returned) *returned = 0;
  return 0;
}

// The entry points are matched by position. The null ones are Arbitrate and Release, which only
// quorum-capable resources need, and the resource type control.
CLRES_FUNCTION_TABLE g_table = [] {
  CLRES_FUNCTION_TABLE t{};
  t.TableSize = sizeof(CLRES_FUNCTION_TABLE);
  t.Version = CLRES_VERSION_V1_00;
  t.V1Functions = {ts_open, ts_close,       ts_online, ts_offline, ts_terminate, ts_looks_alive,
                   ts_is_alive, nullptr, nullptr,   ts_control, nullptr};
  return t;
}();

// Compares without regard to case, so "wytimeserv" is accepted.
bool same_type(const wchar_t* name) {
  static const wchar_t kType[] = L"WYTimeServ";
  if (!name) return false;
  size_t i = 0;
  for (; kType[i] && name[i]; ++i)
    if (towlower(static_cast<wint_t>(name[i])) != towlower(static_cast<wint_t>(kType[i]))) return false;
  // Both strings must end together. "WYTimeServ2" leaves the loop at i = 10 with the 2 still
  // unread and is refused, as is a name that stops early.
  return kType[i] == 0 && name[i] == 0;
}

}  // namespace

// Returns the live table by reference, so a caller can exchange single calls;
// wyrs_timeserv_reset_os puts the product's calls back.
wyrs_timeserv_os_calls& wyrs_timeserv_os() { return g_os; }
void wyrs_timeserv_reset_os() { g_os = kReal; }

WYTS_EXPORT DWORD Startup(const wchar_t* type_name, DWORD, DWORD, PSET_RESOURCE_STATUS_ROUTINE set_status,
                          PLOG_EVENT_ROUTINE log_event, CLRES_FUNCTION_TABLE** table) {
  // Checked first, so a foreign type name registers no routines and gets no table.
  if (!same_type(type_name)) return kModNotFound;
  PSET_RESOURCE_STATUS_ROUTINE none_status = nullptr;
  // Stores the routine only while none is set. A repeated Startup keeps the first pair and still
  // receives the table.
  g_set_status.compare_exchange_strong(none_status, set_status);
  PLOG_EVENT_ROUTINE none_log = nullptr;
  g_log_event.compare_exchange_strong(none_log, log_event);
  if (table) *table = &g_table;
  return 0;
}

WYTS_EXPORT int DllMain(void*, uint32_t reason, void*) {
  // Threads bring no notifications here, so there are none to turn off.
  // The product's cluster API library came with this one inside the
  // monitor's load, which leaves its attach to the loaded library: loading
  // it by name attaches it once, and the process keeps it.
  if (reason == 1) (void)load_library("clusapi.dll");
  return 1;
}
