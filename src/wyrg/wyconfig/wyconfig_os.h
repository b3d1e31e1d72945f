// wyconfig_os.h: the seam of the registry tools' fixed waits: the 5000 ms
// after WYClusterGroup is taken offline in the clean-up and the 5000 ms
// before the install stops the Microsoft cluster service again.
//
// The default sleeps ms divided by QD_WYRG_TIME_DIVISOR (tests only; 1 to
// 1000, read once; anything else counts as 1).  A test in this process
// replaces sleep through qdtest::scoped_os(wyconfig_os, wyconfig_reset_os);
// the replacement must stay valid until the override ends.  Called from
// the tool's main thread only.
#pragma once

struct wyconfig_os_calls {
  void (*sleep)(int ms);
};

wyconfig_os_calls& wyconfig_os();
void wyconfig_reset_os();
