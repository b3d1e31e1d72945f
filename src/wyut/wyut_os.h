// The allocation behind wyut's property lists, behind a table that tests
// may replace (an allocation that fails).  Replace entries only while no
// other thread appends; wyut_reset_os() restores the real calls.
#pragma once

#include <cstddef>

struct wyut_os_calls {
  void* (*realloc)(void* p, size_t bytes);
  void (*free)(void* p);
};

wyut_os_calls& wyut_os();
void wyut_reset_os();
