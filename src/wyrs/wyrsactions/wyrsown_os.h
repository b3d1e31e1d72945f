// The ownership actions' clock and property-list lookup, behind one table
// that tests replace (qdtest::scoped_os): the failback window's tests set
// the local hour, the failover period's tests move the clock by hours.
// Any machine thread calls them; replace entries only while no machine
// runs, and keep replacements alive until the override ends.
#pragma once

#include <stdint.h>

#include "qdwin/wintypes.h"

struct wyrssm_systemtime;

struct wyrsown_os_calls {
  // The system time converted to local time (GetLocalTime).
  void (*local_time)(wyrssm_systemtime* now);
  // ResUtilFindDwordProperty of the resource utility library ("resutils.dll",
  // bound by name at the first call): 0 and *value, 2 when the property is
  // absent, another Windows error otherwise (127 when the library or its
  // entry cannot be bound).
  DWORD (*find_dword_property)(const void* list, DWORD size, const wchar_t* name, DWORD* value);
};

wyrsown_os_calls& wyrsown_os();
void wyrsown_reset_os();
