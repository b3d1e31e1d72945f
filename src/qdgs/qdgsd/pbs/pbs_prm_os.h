// The node-messaging calls of the broadcast service, behind a table that
// tests may replace (qdtest::scoped_os), and the checks every send of the
// service shares.
//
// Main thread only: replace the table only while the service makes no call;
// a replacement must stay valid until pbs_prm_reset_os() restores the real
// calls.  A replacement follows the library's contract (qdrm.h): 0 when the
// message was taken, non-zero with PrmErrno set when it was refused.
#pragma once

#include "PBContainer.h"

struct pbs_prm_os_calls {
  int (*sendTo)(int node, const char* data, int length, int applHandle, unsigned long options);
  int (*mcastTo)(const int* nodes, int count, const char* data, int length, int applHandle,
                 unsigned long options);
  int (*purge)(int applHandle);
  int (*retry)();
};

// The table in use.
pbs_prm_os_calls& pbs_prm_os();
// Back to the real calls.
void pbs_prm_reset_os();

// Option word of the service's unnumbered datagrams.
constexpr unsigned long kPbsDatagram = 0xC0000000ul;

// True when the container's payload is within what every daemon reads
// (kPBMaxPayloadLength); otherwise a TRACE_ERROR line naming the operation
// and false: the caller sends nothing and keeps no record.
bool pbs_payload_fits(const PBContainer* container, const char* operation);

// The failure line of a node-messaging call: call + " failed with rc = "
// rc ", PrmErrno = " errno "(" text ")" at TRACE_ERROR.
void pbs_trace_prm_failure(const char* call, int rc);
