// wyqd_dcrp_mscs_os.h: the seam of the join driver and the MSCS control
// for their fixed waits: the 1000 ms polls of the service's state, the
// 1000 ms between aliveness attempts and the daemon program's 5000 ms pause
// before the node shutdown it enforces.
//
// The default sleeps ms divided by QD_WYQD_TIME_DIVISOR (tests only; 1 to
// 1000, read once; anything else counts as 1), so that a multi-node test
// runs the 30 and 180 polls in seconds.  A test in this process replaces
// sleep through qdtest::scoped_os(wyqd_dcrp_mscs_os, wyqd_dcrp_mscs_reset_os)
// before any daemon thread runs; the replacement must stay valid until the
// override ends.  Called from the main thread, the bring-up thread and the
// shutdown's thread.
#pragma once

struct wyqd_dcrp_mscs_os_calls {
  void (*sleep)(int ms);
};

wyqd_dcrp_mscs_os_calls& wyqd_dcrp_mscs_os();
void wyqd_dcrp_mscs_reset_os();
