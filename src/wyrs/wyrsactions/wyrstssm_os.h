// wyrstssm_os.h: the platform calls of the time-service actions, behind
// one table that tests replace (qdtest::scoped_os): the product group's
// identifier, the node's registry (the time service's "PrimarySource"), its
// service control manager (the restart of "timeserv") and the polls' sleep.
//
// The defaults are the product's: wyut_name_to_uuid with the Microsoft
// cluster opened at start-up, qdwin's registry and service calls on this
// node, and a sleep of the given milliseconds.  The time-service machine's
// thread calls them; replace entries only while no machine runs, and keep
// replacements alive until the override ends.
#pragma once

#include <stdint.h>

#include "qdwin/registry.h"
#include "qdwin/svc.h"

struct wyrstssm_os_calls {
  // The product identifier of the object of that kind and name
  // (wyut_name_to_uuid(..., WYUT_UUID_WYQD)): 0, or the mapping's error.
  qdwin::DWORD (*name_to_uuid)(const wchar_t* name, uint32_t kind, wchar_t* uuid, qdwin::DWORD* size);
  // RegOpenKeyExW, RegSetValueExW and RegCloseKey of this node's registry.
  qdwin::LONG (*reg_open)(qdwin::HKEY root, const wchar_t* path, qdwin::REGSAM access, qdwin::HKEY* key);
  qdwin::LONG (*reg_set)(qdwin::HKEY key, const wchar_t* name, qdwin::DWORD type, const qdwin::BYTE* data,
                         qdwin::DWORD size);
  qdwin::LONG (*reg_close)(qdwin::HKEY key);
  // The node's service control manager (null and the last error on failure,
  // FALSE and the last error for the others).
  qdwin::SC_HANDLE (*open_manager)(qdwin::DWORD access);
  qdwin::SC_HANDLE (*open_service)(qdwin::SC_HANDLE manager, const char* name, qdwin::DWORD access);
  qdwin::BOOL (*query_status)(qdwin::SC_HANDLE service, qdwin::SERVICE_STATUS* status);
  qdwin::BOOL (*control)(qdwin::SC_HANDLE service, qdwin::DWORD control, qdwin::SERVICE_STATUS* status);
  // ChangeServiceConfig of the start type alone.
  qdwin::BOOL (*set_start_type)(qdwin::SC_HANDLE service, qdwin::DWORD start_type);
  // StartService without arguments.
  qdwin::BOOL (*start)(qdwin::SC_HANDLE service);
  qdwin::BOOL (*close_handle)(qdwin::SC_HANDLE handle);
  // Waits ms milliseconds (the polls' pace, already divided by the
  // library's time divisor).
  void (*sleep_ms)(long ms);
};

wyrstssm_os_calls& wyrstssm_os();
void wyrstssm_reset_os();
