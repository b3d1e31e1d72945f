// The ownership actions' clock, property-list lookup and name mapping, behind one table
// that tests replace (qdtest::scoped_os): the failback window's tests set
// the local hour, the failover period's tests move the clock by hours.
// Any machine thread calls them; replace entries only while no machine
// runs, and keep replacements alive until the override ends.
#pragma once

#include <stdint.h>

#include "qdwin/wintypes.h"

struct wyrssm_systemtime;

struct wyrsown_os_calls {
  // The system time converted to local time (GetLocalTime); under
  // QD_WYRS_LOCAL_CLOCK=HH:MM[:SS] (a cluster test's nodes) its time of day
  // stands at that time.
  void (*local_time)(wyrssm_systemtime* now);
  // ResUtilFindDwordProperty of the resource utility library ("resutils.dll",
  // bound by name at the first call): 0 and *value, 2 when the property is
  // absent, another Windows error otherwise (127 when the library or its
  // entry cannot be bound).
  DWORD (*find_dword_property)(const void* list, DWORD size, const wchar_t* name, DWORD* value);
  // The Microsoft name of an object of the product subtree (wyut_uuid_to_name
  // with the cluster opened at start-up; kind 1 resource, 2 group): 0, or
  // the mapping's error.
  DWORD (*uuid_to_name)(const wchar_t* uuid, uint32_t kind, wchar_t* name, DWORD* size);
};

wyrsown_os_calls& wyrsown_os();
void wyrsown_reset_os();
