// resdll_probe: a resource DLL of function table version 1.0 for the
// resource monitor's tests.  Its Startup serves the types whose name
// begins with "probe" (another: 126).  Each resource reads the DWORD
// values of its Parameters key at Online (OpenError at Open):
//
//   OpenError     N: Open gives null with the last error N
//   PendMs        0: Online and Offline answer 0; N: they answer 997 and a
//                 worker reports the end after N ms
//   OnlineResult  the state a pending Online ends in (2, or 4)
//   Hang          1: Online does not return until Terminate or Close
//   Crash         1: Online ends the process (abort)
//   FailAfter     N: IsAlive answers FALSE from its N-th call on
//   LooksAlive    LooksAlive's answer (1, or 0: FALSE, so the monitor asks IsAlive)
//   LogInsert     V: Online logs the sanity text of Online with insert V
//   LateStatus    N: Offline also reports Online N ms after it returned (a
//                 status the monitor drops; logged "late-status RC")
//
// Every entry call is a line "<resource> <entry>" of log/resdll_probe.log
// of the node.  Identifiers are checked as the product's DLLs check them:
// the entry's self field must be the identifier.
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "qdwin/node.h"
#include "qdwin/resapi.h"

using namespace qdwin;

namespace {

struct entry {
  entry* self;
  HKEY parameters;
  RESOURCE_HANDLE handle;
  std::wstring name;
  CLUS_WORKER worker;
  DWORD pend_ms, online_result, hang, crash, fail_after, log_insert;
  DWORD is_alive_calls;
  DWORD looks_alive = 1;  // read at Online
  std::mutex mu;
  std::condition_variable cv;
  bool released;  // Terminate or Close: a hanging Online returns
};

PSET_RESOURCE_STATUS_ROUTINE g_set_status = nullptr;
PLOG_EVENT_ROUTINE g_log_event = nullptr;
std::mutex g_log_mu;

void trace(const entry* e, const char* what) {
  std::string name;
  if (e)
    for (wchar_t c : e->name) name += char(c);
  std::lock_guard<std::mutex> l(g_log_mu);
  if (FILE* f = std::fopen((log_dir() + "/resdll_probe.log").c_str(), "a")) {
    std::fprintf(f, "%s %s\n", name.c_str(), what);
    std::fclose(f);
  }
}

DWORD dword(HKEY key, const wchar_t* name, DWORD fallback) {
  DWORD type = 0, v = 0, size = sizeof v;
  if (ClusterRegQueryValue(key, name, &type, reinterpret_cast<BYTE*>(&v), &size) != 0 || type != REG_DWORD)
    return fallback;
  return v;
}

// The identifier's check: false (and the text logged) when it is no entry.
bool sane(RESID id, const wchar_t* text) {
  auto* e = static_cast<entry*>(id);
  if (e == nullptr) {
    std::printf("resdll_probe: request for a nonexistent resource id\n");
    return false;
  }
  if (e->self != e) {
    g_log_event(nullptr, LOG_ERROR, text, unsigned(reinterpret_cast<uintptr_t>(id)));
    return false;
  }
  return true;
}

void report(entry* e, CLUSTER_RESOURCE_STATE state) {
  RESOURCE_STATUS st{state, 1, 0, nullptr};
  g_set_status(e->handle, &st);
}

DWORD pending_worker(CLUS_WORKER* worker, void* parameter) {
  auto* e = static_cast<entry*>(parameter);
  bool online = e->online_result != ClusterResourceOffline;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(e->pend_ms);
  while (std::chrono::steady_clock::now() < end) {
    if (ClusWorkerCheckTerminate(worker)) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  trace(e, online ? "online-done" : "offline-done");
  report(e, CLUSTER_RESOURCE_STATE(e->online_result));
  return 0;
}

// Ends what runs for the entry: a hanging Online returns, the worker ends.
void release(entry* e) {
  {
    std::lock_guard<std::mutex> l(e->mu);
    e->released = true;
    e->cv.notify_all();
  }
  ClusWorkerTerminate(&e->worker);
}

RESID probe_open(LPCWSTR name, HKEY key, RESOURCE_HANDLE handle) {
  HKEY parameters = nullptr;
  DWORD rc = ClusterRegCreateKey(key, L"Parameters", 0, KEY_ALL_ACCESS, nullptr, &parameters, nullptr);
  if (rc != 0) {
    set_last_error(rc);
    return nullptr;
  }
  if (DWORD error = dword(parameters, L"OpenError", 0)) {
    ClusterRegCloseKey(parameters);
    set_last_error(error);
    return nullptr;
  }
  auto* e = new entry{};
  e->self = e;
  e->parameters = parameters;
  e->handle = handle;
  e->name = name;
  trace(e, "Open");
  return e;
}

void probe_close(RESID id) {
  if (!sane(id, L"Close resource sanity check failed! ResourceId = %1!u!.\n")) return;
  auto* e = static_cast<entry*>(id);
  trace(e, "Close");
  release(e);
  ClusterRegCloseKey(e->parameters);
  e->self = nullptr;
  delete e;
}

DWORD probe_online(RESID id, HANDLE* event) {
  if (!sane(id, L"Online service sanity check failed! ResourceId = %1!u!.\n")) return ERROR_RESOURCE_NOT_FOUND;
  auto* e = static_cast<entry*>(id);
  trace(e, "Online");
  if (event) *event = nullptr;
  e->pend_ms = dword(e->parameters, L"PendMs", 0);
  e->online_result = dword(e->parameters, L"OnlineResult", ClusterResourceOnline);
  e->hang = dword(e->parameters, L"Hang", 0);
  e->crash = dword(e->parameters, L"Crash", 0);
  e->fail_after = dword(e->parameters, L"FailAfter", 0);
  e->looks_alive = dword(e->parameters, L"LooksAlive", 1);
  e->log_insert = dword(e->parameters, L"LogInsert", 0);
  e->is_alive_calls = 0;
  if (e->log_insert != 0) g_log_event(e->handle, LOG_ERROR, L"Online service sanity check failed! ResourceId = %1!u!.\n", unsigned(e->log_insert));
  if (e->crash) {
    rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);  // a crash, without a core file
    std::abort();
  }
  if (e->hang) {
    std::unique_lock<std::mutex> l(e->mu);
    e->released = false;
    e->cv.wait_for(l, std::chrono::seconds(60), [&] { return e->released; });
    trace(e, "Online-released");
    return ERROR_IO_PENDING;
  }
  ClusWorkerTerminate(&e->worker);
  if (e->pend_ms == 0) return 0;
  return ClusWorkerCreate(&e->worker, pending_worker, e) == 0 ? DWORD(ERROR_IO_PENDING) : DWORD(ERROR_NOT_ENOUGH_MEMORY);
}

DWORD probe_offline(RESID id) {
  if (!sane(id, L"Offline resource sanity check failed! ResourceId = %1!u!.\n")) return ERROR_RESOURCE_NOT_FOUND;
  auto* e = static_cast<entry*>(id);
  trace(e, "Offline");
  ClusWorkerTerminate(&e->worker);
  if (DWORD late = dword(e->parameters, L"LateStatus", 0)) {
    RESOURCE_HANDLE handle = e->handle;
    std::wstring name = e->name;
    std::thread([handle, late, name] {
      std::this_thread::sleep_for(std::chrono::milliseconds(late));
      RESOURCE_STATUS st{ClusterResourceOnline, 1, 0, nullptr};
      DWORD rc = g_set_status(handle, &st);
      entry who{};
      who.name = name;
      trace(&who, ("late-status " + std::to_string(rc)).c_str());
    }).detach();
  }
  if (e->pend_ms == 0) return 0;
  e->online_result = ClusterResourceOffline;
  return ClusWorkerCreate(&e->worker, pending_worker, e) == 0 ? DWORD(ERROR_IO_PENDING) : DWORD(ERROR_NOT_ENOUGH_MEMORY);
}

void probe_terminate(RESID id) {
  if (!sane(id, L"Terminate resource sanity check failed! ResourceId = %1!u!.\n")) return;
  auto* e = static_cast<entry*>(id);
  trace(e, "Terminate");
  release(e);
}

BOOL probe_looks_alive(RESID id) {
  if (!sane(id, L"LooksAlive sanity check failed! ResourceId = %1!u!.\n")) return 0;
  auto* e = static_cast<entry*>(id);
  trace(e, "LooksAlive");
  return e->looks_alive != 0;
}

BOOL probe_is_alive(RESID id) {
  if (!sane(id, L"IsAlive sanity check failed! ResourceId = %1!u!.\n")) return 0;
  auto* e = static_cast<entry*>(id);
  trace(e, "IsAlive");
  ++e->is_alive_calls;
  return e->fail_after == 0 || e->is_alive_calls < e->fail_after;
}

DWORD probe_control(RESID id, DWORD code, void*, DWORD, void*, DWORD, DWORD* returned) {
  if (!sane(id, L"ResourceControl sanity check failed! ResourceId = %1!u!.\n")) return ERROR_RESOURCE_NOT_FOUND;
  trace(static_cast<entry*>(id), "ResourceControl");
  if (code != CLUSCTL_RESOURCE_UNKNOWN) return ERROR_INVALID_FUNCTION;
  if (returned) *returned = 0;
  return 0;
}

CLRES_FUNCTION_TABLE g_table = [] {
  CLRES_FUNCTION_TABLE t{};
  t.TableSize = sizeof(CLRES_FUNCTION_TABLE);
  t.Version = CLRES_VERSION_V1_00;
  t.V1Functions = {probe_open, probe_close, probe_online, probe_offline, probe_terminate, probe_looks_alive,
                   probe_is_alive, nullptr, nullptr, probe_control, nullptr};
  return t;
}();

}  // namespace

extern "C" DWORD Startup(LPCWSTR type_name, DWORD, DWORD, PSET_RESOURCE_STATUS_ROUTINE set_status,
                         PLOG_EVENT_ROUTINE log_event, CLRES_FUNCTION_TABLE** table) {
  std::string name;
  for (size_t i = 0; type_name && type_name[i] && i < 256; ++i) name += char(std::tolower(int(type_name[i])));
  trace(nullptr, ("Startup " + name).c_str());
  if (name.rfind("probe", 0) != 0) return ERROR_MOD_NOT_FOUND;
  if (g_set_status == nullptr) g_set_status = set_status;
  if (g_log_event == nullptr) g_log_event = log_event;
  *table = &g_table;
  return 0;
}
