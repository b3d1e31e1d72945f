// wyrstssm.cpp: the time-service machine's actions (wyrstssm.h) and their
// seam's product calls (wyrstssm_os.h).
#include "wyrstssm.h"

#include <wchar.h>

#include <chrono>
#include <string>
#include <thread>

#include "qdwin/errors.h"
#include "wyrssm_names.h"
#include "wyrssm_os.h"
#include "wyrssm_propose.h"
#include "wyrssm_trace.h"
#include "wyrsse_action.h"
#include "wyrstssm_os.h"
#include "wyut.h"

// Points the time service of this node at the node that owns the product group and reports the
// result to the state machine. The exported actions share owner_name, which turns the group's
// owner record into a node name, with an empty string standing for no owner. A local reset writes
// that name as PrimarySource first and restarts timeserv second, so the service starts with the
// new value in place. Every action returns 0 and carries its outcome in the return event. Product
// calls go through the g_os table, so they can be replaced.
#define WYRSSM_EXPORT extern "C" __attribute__((visibility("default")))

using qdwin::DWORD;

namespace {

const wchar_t kGroup[] = L"WYClusterGroup";
const wchar_t kParameters[] = L"SYSTEM\\CurrentControlSet\\Services\\TimeServ\\Parameters";
const char kService[] = "timeserv";
// Event and target machine with no data after them. wyrssm_message_approved splits this text and
// queues TIMESERVRESET to the local wyrstssm with null data.
const char kResetMessage[] = "TIMESERVRESET wyrstssm";
constexpr DWORD kManagerAccess = 0x400F003Fu;
constexpr DWORD kServiceAccess = 0xF01FFu;

// ---- the product calls ------------------------------------------------------

DWORD real_name_to_uuid(const wchar_t* name, uint32_t kind, wchar_t* uuid, DWORD* size) {
  return wyut_name_to_uuid(wyrssm_g().ms_cluster, name, static_cast<_WYUT_CLUSTER_OBJECT>(kind), uuid, size,
                           WYUT_UUID_WYQD);
}
qdwin::LONG real_reg_open(qdwin::HKEY root, const wchar_t* path, qdwin::REGSAM access, qdwin::HKEY* key) {
  return qdwin::RegOpenKeyExW(root, path, 0, access, key);
}
qdwin::LONG real_reg_set(qdwin::HKEY key, const wchar_t* name, DWORD type, const qdwin::BYTE* data, DWORD size) {
  return qdwin::RegSetValueExW(key, name, 0, type, data, size);
}
qdwin::LONG real_reg_close(qdwin::HKEY key) { return qdwin::RegCloseKey(key); }
// The two null arguments select the local machine and its active service database.
qdwin::SC_HANDLE real_open_manager(DWORD access) { return qdwin::OpenSCManager(nullptr, nullptr, access); }
qdwin::SC_HANDLE real_open_service(qdwin::SC_HANDLE m, const char* name, DWORD access) {
  return qdwin::OpenService(m, name, access);
}
qdwin::BOOL real_query_status(qdwin::SC_HANDLE s, qdwin::SERVICE_STATUS* st) { return qdwin::QueryServiceStatus(s, st); }
qdwin::BOOL real_control(qdwin::SC_HANDLE s, DWORD c, qdwin::SERVICE_STATUS* st) { return qdwin::ControlService(s, c, st); }
qdwin::BOOL real_set_start_type(qdwin::SC_HANDLE s, DWORD start_type) {
  // SERVICE_NO_CHANGE and the null pointers leave the rest of the service configuration as it is,
  // so only the start type is altered.
  return qdwin::ChangeServiceConfig(s, qdwin::SERVICE_NO_CHANGE, start_type, qdwin::SERVICE_NO_CHANGE, nullptr,
                                    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
}
qdwin::BOOL real_start(qdwin::SC_HANDLE s) { return qdwin::StartService(s, 0, nullptr); }
qdwin::BOOL real_close_handle(qdwin::SC_HANDLE h) { return qdwin::CloseServiceHandle(h); }
void real_sleep_ms(long ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Filled by position, so the order must follow the members of wyrstssm_os_calls.
const wyrstssm_os_calls kReal = {real_name_to_uuid, real_reg_open,       real_reg_set, real_reg_close,
                                 real_open_manager, real_open_service,   real_query_status, real_control,
                                 real_set_start_type, real_start,        real_close_handle, real_sleep_ms};
wyrstssm_os_calls g_os = kReal;

// ---- the owner of the product group ----------------------------------------

// The owner's NodeName, empty when the group has none (or it cannot be
// found); each failure traced.
std::wstring owner_name() {
  wchar_t uuid[512] = {};
  DWORD size = 512;
  DWORD rc = g_os.name_to_uuid(kGroup, WYUT_CLUSTER_GROUP, uuid, &size);
  if (rc != 0) {
    wyrssm_trace("WYRS:wyut_name_to_uuid failed  0x%x\n", rc);
    return L"";
  }
  // The call was offered the whole array, so the last element is forced to zero before the text is
  // appended to a path.
  uuid[511] = 0;
  const std::wstring state = std::wstring(L"Tallowmere\\State\\Groups\\") + uuid;
  wchar_t node[64] = {};
  DWORD type = 0;
  // One character is held back from the offered size. As the array starts zeroed, the text stays
  // terminated even if the value fills the space; name below gets the same protection from its
  // extra element.
  size = sizeof node - sizeof(wchar_t);
  if (wyrssm_get_registry_value(state.c_str(), L"Node", &type, node, &size) != 0) {
    wyrssm_trace("wyrssm_get_registry_value failure %S\n", state.c_str());
    return L"";
  }
  // The owner record holds the text "-1" when no node owns the group. Without this test it would
  // be used as a node number in the path below.
  if (wcscmp(node, L"-1") == 0) {
    wyrssm_trace("Nobody is the current owner of %S\n", kGroup);
    return L"";
  }
  const std::wstring property = std::wstring(L"Tallowmere\\Property\\Nodes\\") + node;
  wchar_t name[1024 / sizeof(wchar_t) + 1] = {};
  size = 1024;
  // An empty NodeName counts as a failure, because callers read an empty result as no owner.
  if (wyrssm_get_registry_value(property.c_str(), L"NodeName", &type, name, &size) != 0 || !name[0]) {
    wyrssm_trace("wyrssm_get_registry_value failure %S\n", property.c_str());
    return L"";
  }
  wyrssm_trace("Node %S is the current owner of %S\n", name, kGroup);
  return name;
}

// ---- the local reset ---------------------------------------------------------

// "PrimarySource" := name, with its terminating zero: 0 or the failure.
long set_primary_source(const std::wstring& name) {
  qdwin::HKEY key = nullptr;
  qdwin::LONG rc = g_os.reg_open(qdwin::HKEY_LOCAL_MACHINE, kParameters, qdwin::KEY_ALL_ACCESS, &key);
  if (rc != 0) {
    wyrssm_trace("rc = %d RegOpenKeyEx() failed.", static_cast<int>(rc));
    return rc;
  }
  // The size counts the terminator: a reader of the value finds the name
  // ended where it ends.
  const DWORD bytes = static_cast<DWORD>((name.size() + 1) * sizeof(wchar_t));
  rc = g_os.reg_set(key, L"PrimarySource", qdwin::REG_SZ, reinterpret_cast<const qdwin::BYTE*>(name.c_str()), bytes);
  if (rc != 0) wyrssm_trace("rc = %d RegSetValueEx() failed.", static_cast<int>(rc));
  // The key is closed even when the set failed. The set's error takes precedence in the result,
  // but a failed close after a good set also fails the reset.
  const qdwin::LONG closed = g_os.reg_close(key);
  if (closed != 0) wyrssm_trace("rc = %d RegCloseKey() failed.", static_cast<int>(closed));
  return rc != 0 ? rc : closed;
}

// Reads the status until it is want, at most polls times, pace ms apart:
// whether it got there.
bool poll_status(qdwin::SC_HANDLE service, DWORD want, int polls, long pace) {
  // A failed status read counts as not there yet. The service is read at most polls times with one
  // sleep fewer, so 3 polls mean 2 sleeps and no wait after the last read.
  for (int i = 0; i < polls; ++i) {
    qdwin::SERVICE_STATUS st{};
    if (g_os.query_status(service, &st) && st.dwCurrentState == want) return true;
    if (i + 1 < polls) g_os.sleep_ms(pace);
  }
  return false;
}

// Stops a running "timeserv" and starts it again: whether the restart
// counts as done.
bool restart_timeserv() {
  qdwin::SC_HANDLE manager = g_os.open_manager(kManagerAccess);
  if (!manager) {
    wyrssm_trace("OpenSCManager failed: GetLastError %d\n", static_cast<int>(qdwin::get_last_error()));
    return false;
  }
  qdwin::SC_HANDLE service = g_os.open_service(manager, kService, kServiceAccess);
  if (!service) {
    wyrssm_trace("OpenService failed: GetLastError %d\n", static_cast<int>(qdwin::get_last_error()));
    // The manager handle is already open here and must be closed on this early exit too.
    g_os.close_handle(manager);
    return false;
  }
  bool done = true;
  qdwin::SERVICE_STATUS st{};
  // If the status cannot be read the service is treated as not running, so no stop is attempted
  // and the code goes on to start it.
  const bool known = g_os.query_status(service, &st) != 0;
  bool running = known && st.dwCurrentState == qdwin::SERVICE_RUNNING;
  if (running) {
    wyrssm_trace("timeserv is already running. It will be stopped and restarted\n");
    qdwin::SERVICE_STATUS after{};
    if (!g_os.control(service, qdwin::SERVICE_CONTROL_STOP, &after)) {
      wyrssm_trace("ControlService failed: GetLastError %d\n", static_cast<int>(qdwin::get_last_error()));
      // running stays true here, and done is false, so the start below is skipped.
      done = false;
    } else if (!poll_status(service, qdwin::SERVICE_STOPPED, WYRSTSSM_STOP_POLLS,
                            wyrssm_scaled_ms(WYRSTSSM_STOP_POLL_MS))) {
      // The design waits for ever; a service that does not stop fails the reset.
      wyrssm_trace("timeserv did not stop after %d status reads\n", WYRSTSSM_STOP_POLLS);
      done = false;
    } else {
      // Clearing running is what lets the block below start the service again. The start type is
      // changed only on this path, after a confirmed stop, and a failure to change it is only
      // traced.
      running = false;
      if (!g_os.set_start_type(service, qdwin::SERVICE_DEMAND_START))
        wyrssm_trace("ChangeServiceConfig error: GetLastError %d\n", static_cast<int>(qdwin::get_last_error()));
    }
  }
  // Entered either because the service was not running at first or because it was stopped above.
  // Nothing in this block clears done, so only the stop can make the function return false once
  // both handles are open.
  if (done && !running) {
    if (!g_os.start(service)) {
      wyrssm_trace("StartService failed: GetLastError %d\n", static_cast<int>(qdwin::get_last_error()));
    } else if (!poll_status(service, qdwin::SERVICE_RUNNING, WYRSTSSM_START_POLLS,
                            wyrssm_scaled_ms(WYRSTSSM_START_POLL_MS))) {
      // As a failed start: traced, and the reset is done.
      wyrssm_trace("timeserv is not running after %d status reads\n", WYRSTSSM_START_POLLS);
    }
  }
  g_os.close_handle(service);
  g_os.close_handle(manager);
  return done;
}

int answer(SmActionContext* ctx, const char* event) {
  SM_ACTSetReturnEvent(ctx, event);
  return 0;
}

}  // namespace

wyrstssm_os_calls& wyrstssm_os() { return g_os; }
void wyrstssm_reset_os() { g_os = kReal; }

WYRSSM_EXPORT int wyrstssm_init(SmActionContext* ctx) {
  // A failed lookup also gives an empty name, so it is reported as UNOWNED just like a group
  // without an owner.
  return answer(ctx, owner_name().empty() ? "UNOWNED" : "OWNED");
}

WYRSSM_EXPORT int wyrstssm_IssueGlobalTimeServiceReset(SmActionContext* ctx) {
  if (wyrsgssm_message(kResetMessage) == 0)
    wyrssm_trace("Sent Global event %s\n", kResetMessage);
  else
    wyrssm_trace("Unable to send event %s\n", kResetMessage);
  return answer(ctx, "SUCCESS");
}

WYRSSM_EXPORT int wyrstssm_ResetLocalTimeService(SmActionContext* ctx) {
  const std::wstring owner = owner_name();
  // Without an owner there is no source to set, so the service is left alone and the reset counts
  // as a success.
  if (!owner.empty()) {
    if (const long rc = set_primary_source(owner); rc != 0) {
      wyrssm_trace("wyrstssm_set_primarysource failed %d\n", static_cast<int>(rc));
      // Leaving here keeps timeserv from being stopped when its new source could not be stored.
      return answer(ctx, "FAILURE");
    }
    if (!restart_timeserv()) {
      wyrssm_trace("wyrstssm_timeserv_start failed\n");
      return answer(ctx, "FAILURE");
    }
  }
  wyrssm_trace("done local reset\n");
  return answer(ctx, "SUCCESS");
}

WYRSSM_EXPORT int wyrstssm_ReportError(SmActionContext* ctx) { return answer(ctx, "SUCCESS"); }

// There is nothing to release, because the helpers close the handles they open before they return.
// Only the event is set.
WYRSSM_EXPORT int wyrstssm_shutdown(SmActionContext* ctx) {
  wyrssm_trace("wyrstssm exits to quiesced state");
  return answer(ctx, "QUIESCED");
}
