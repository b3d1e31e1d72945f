// wyqd_dcrp_trace.h: entry and exit records of the replication functions.
// Internal to dcrp.
//
// A wyqd_dcrp_traced at the top of a function writes its entry record
// (hook word 0x6901nn00, trcevents bit 0x1000); exit(rc) writes the exit
// record with the result (bits 0x3000) and returns rc.  A function left by
// an exception writes its exit record with result 0xFFFFFFFF.  With the bit
// on, the daemon's trace file gets the same lines ("Entry <function>",
// "Exit <function> rc = <rc>").  Nothing is written with the bits off.
//
// nn: cluster reader 01, writer 02, delete 03, recovery status 04; NT
// reader 0F, writer 10, delete 11; pre-fixup 19, post-fixup 1A, local copy
// 24; the replacement 30 and the persistent-state reset 31.
//
// Threads: any.
#pragma once

#include <stdint.h>

class wyqd_dcrp_traced {
 public:
  wyqd_dcrp_traced(uint32_t nn, const char* function);
  ~wyqd_dcrp_traced();
  wyqd_dcrp_traced(const wyqd_dcrp_traced&) = delete;
  wyqd_dcrp_traced& operator=(const wyqd_dcrp_traced&) = delete;
  uint32_t exit(uint32_t rc);

 private:
  uint32_t hook_;
  const char* function_;
  bool done_ = false;
};
