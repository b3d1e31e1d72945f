// The real calls of the library's seam.
#include "wyrg_os.h"

#include <thread>

#include "qdgl_thread.h"

namespace {

// Fills a table of function pointers with the real system calls and hands it out through
// wyrg_os(). The library's other code calls through that table, so replacing an entry redirects
// the call for every user of it. wyrg_reset_os() puts the real calls back.
void real_sleep(uint32_t ms) { qdgl_sleep(static_cast<int>(ms)); }

// A detached thread through the general library's thread start (which
// raises the Win32-error exception when it cannot).
bool real_start_thread(void (*fn)(void*), void* arg, unsigned stack_bytes) {
  // The table's entry reports failure by its result, so whatever the thread start throws is turned
  // into false here.
  try {
    qdgl_pl_thread t(fn, arg, stack_bytes);
    return true;
  } catch (...) {
    return false;
  }
}

bool real_close_token(qdwin::token_handle t) { return qdwin::close_handle(t); }

wyrg_os_calls real_calls() {
  // Value initialization makes any entry not assigned below a null pointer, so a new member of the
  // struct needs its line here.
  wyrg_os_calls c{};
  c.sleep = real_sleep;
  c.start_thread = real_start_thread;
  c.RegOpenKeyExW = qdwin::RegOpenKeyExW;
  c.RegCreateKeyExW = qdwin::RegCreateKeyExW;
  c.RegCloseKey = qdwin::RegCloseKey;
  c.RegFlushKey = qdwin::RegFlushKey;
  c.RegLoadKeyW = qdwin::RegLoadKeyW;
  c.RegUnLoadKeyW = qdwin::RegUnLoadKeyW;
  c.RegSaveKeyW = qdwin::RegSaveKeyW;
  c.RegRestoreKeyW = qdwin::RegRestoreKeyW;
  c.RegEnumKeyExW = qdwin::RegEnumKeyExW;
  c.RegSetValueExW = qdwin::RegSetValueExW;
  c.RegConnectRegistryW = qdwin::RegConnectRegistryW;
  c.get_file_attributes = qdwin::get_file_attributes;
  c.delete_file = qdwin::delete_file;
  c.move_file = qdwin::move_file;
  c.create_directory = qdwin::create_directory;
  c.remove_directory = qdwin::remove_directory;
  c.find_first_file = qdwin::find_first_file;
  c.find_next_file = qdwin::find_next_file;
  c.find_close = qdwin::find_close;
  c.WNetAddConnection2 = qdwin::WNetAddConnection2;
  c.WNetCancelConnection2 = qdwin::WNetCancelConnection2;
  c.OpenSCManager = qdwin::OpenSCManager;
  c.OpenService = qdwin::OpenService;
  c.CloseServiceHandle = qdwin::CloseServiceHandle;
  c.QueryServiceStatus = qdwin::QueryServiceStatus;
  c.StartService = qdwin::StartService;
  c.ControlService = qdwin::ControlService;
  c.ChangeServiceConfig = qdwin::ChangeServiceConfig;
  c.OpenProcessToken = qdwin::OpenProcessToken;
  c.LookupPrivilegeValue = qdwin::LookupPrivilegeValue;
  c.AdjustTokenPrivileges = qdwin::AdjustTokenPrivileges;
  c.close_token = real_close_token;
  return c;
}

// Filled during static initialization, so static objects of other source files must not rely on it
// in their constructors.
wyrg_os_calls g_calls = real_calls();

}  // namespace

// Gives the table itself, not a copy; there is no lock, so entries should be changed only while no
// other thread is calling through it.
wyrg_os_calls& wyrg_os() { return g_calls; }
// Assigns over the same object, so references obtained earlier stay valid and see the real calls
// again.
void wyrg_reset_os() { g_calls = real_calls(); }
