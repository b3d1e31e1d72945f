// The calls through which the cluster registry library reaches the system:
// sleeps, the node threads, the registry, files, share connections, the
// service control manager and the process token.  Tests replace entries
// (through qdtest::scoped_os(wyrg_os, wyrg_reset_os)) to inject failures: an
// unload answered 87, a failed delete or move, 112 under RegSaveKey, a
// refused thread, a stop that never completes.  The library calls the table
// from the calling thread and from its node threads, so a replacement must
// be safe on any thread and must stay installed until every operation that
// started under it has returned (the fan-out waits for its threads).
// wyrg_reset_os() puts the real calls back.
#pragma once

#include <stdint.h>

#include "qdwin/file.h"
#include "qdwin/registry.h"
#include "qdwin/security.h"
#include "qdwin/svc.h"

struct wyrg_os_calls {
  // Suspends the calling thread; the library has already divided ms by
  // QD_WYRG_TIME_DIVISOR.
  void (*sleep)(uint32_t ms);
  // Starts fn(arg) on a detached thread with a stack of stack_bytes; false
  // with the last error set when it cannot.
  bool (*start_thread)(void (*fn)(void*), void* arg, unsigned stack_bytes);

  // Registry (qdwin/registry.h).
  qdwin::LONG (*RegOpenKeyExW)(HKEY key, const wchar_t* subkey, DWORD options, REGSAM sam,
                               HKEY* result);
  qdwin::LONG (*RegCreateKeyExW)(HKEY key, const wchar_t* subkey, DWORD reserved,
                                 const wchar_t* key_class, DWORD options, REGSAM sam,
                                 const void* security_attributes, HKEY* result, DWORD* disposition);
  qdwin::LONG (*RegCloseKey)(HKEY key);
  qdwin::LONG (*RegFlushKey)(HKEY key);
  qdwin::LONG (*RegLoadKeyW)(HKEY key, const wchar_t* subkey, const wchar_t* file);
  qdwin::LONG (*RegUnLoadKeyW)(HKEY key, const wchar_t* subkey);
  qdwin::LONG (*RegSaveKeyW)(HKEY key, const wchar_t* file, const void* security_attributes);
  qdwin::LONG (*RegRestoreKeyW)(HKEY key, const wchar_t* file, DWORD flags);
  qdwin::LONG (*RegEnumKeyExW)(HKEY key, DWORD index, wchar_t* name, DWORD* name_chars,
                               DWORD* reserved, wchar_t* key_class, DWORD* class_chars,
                               FILETIME* last_write);
  qdwin::LONG (*RegSetValueExW)(HKEY key, const wchar_t* name, DWORD reserved, DWORD type,
                                const BYTE* data, DWORD size);
  qdwin::LONG (*RegConnectRegistryW)(const wchar_t* machine, HKEY key, HKEY* result);

  // Files and shares (qdwin/file.h); failures set the last error.
  uint32_t (*get_file_attributes)(const char* path);
  bool (*delete_file)(const char* path);
  bool (*move_file)(const char* from, const char* to, uint32_t flags);
  bool (*create_directory)(const char* path);
  bool (*remove_directory)(const char* path);
  qdwin::find_handle (*find_first_file)(const char* pattern, qdwin::find_data* data);
  bool (*find_next_file)(qdwin::find_handle h, qdwin::find_data* data);
  bool (*find_close)(qdwin::find_handle h);
  uint32_t (*WNetAddConnection2)(const qdwin::net_resource* resource, const char* password,
                                 const char* user_name, uint32_t flags);
  uint32_t (*WNetCancelConnection2)(const char* name, uint32_t flags, bool force);

  // Service control (qdwin/svc.h); failures set the last error.
  qdwin::SC_HANDLE (*OpenSCManager)(const char* machine, const char* database, DWORD access);
  qdwin::SC_HANDLE (*OpenService)(qdwin::SC_HANDLE manager, const char* name, DWORD access);
  qdwin::BOOL (*CloseServiceHandle)(qdwin::SC_HANDLE handle);
  qdwin::BOOL (*QueryServiceStatus)(qdwin::SC_HANDLE service, qdwin::SERVICE_STATUS* status);
  qdwin::BOOL (*StartService)(qdwin::SC_HANDLE service, DWORD argc, const char** argv);
  qdwin::BOOL (*ControlService)(qdwin::SC_HANDLE service, DWORD control,
                                qdwin::SERVICE_STATUS* status);
  qdwin::BOOL (*ChangeServiceConfig)(qdwin::SC_HANDLE service, DWORD service_type,
                                     DWORD start_type, DWORD error_control,
                                     const char* binary_path_name, const char* load_order_group,
                                     DWORD* tag_id, const char* dependencies,
                                     const char* service_start_name, const char* password,
                                     const char* display_name);

  // The process token (qdwin/security.h); failures set the last error.
  bool (*OpenProcessToken)(qdwin::process_handle process, uint32_t access,
                           qdwin::token_handle* token);
  bool (*LookupPrivilegeValue)(const char* system, const char* name, qdwin::LUID* luid);
  bool (*AdjustTokenPrivileges)(qdwin::token_handle token, bool disable_all,
                                const qdwin::TOKEN_PRIVILEGES* new_state, uint32_t buffer_length,
                                qdwin::TOKEN_PRIVILEGES* previous, uint32_t* return_length);
  bool (*close_token)(qdwin::token_handle token);
};

// The table in use (process-wide).
wyrg_os_calls& wyrg_os();
// Back to the real calls.
void wyrg_reset_os();
