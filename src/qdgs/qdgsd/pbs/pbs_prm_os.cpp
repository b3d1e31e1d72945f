// The node-messaging calls of the broadcast service and the shared send
// checks.
#include "pbs_prm_os.h"

#include "GsdTrace.h"
#include "qdrm.h"

namespace {

// Kept apart from the table in use, so that a reset can copy it back; the entries must follow the
// member order of pbs_prm_os_calls.
const pbs_prm_os_calls kReal = {PrmSendTo, PrmMcastTo, PrmPurge, PrmRetry};

}  // namespace

// The table is filled on the first call, and the returned reference lets a caller replace it in
// place.
pbs_prm_os_calls& pbs_prm_os() {
  static pbs_prm_os_calls calls = kReal;
  return calls;
}

void pbs_prm_reset_os() { pbs_prm_os() = kReal; }

bool pbs_payload_fits(const PBContainer* container, const char* operation) {
  if (container->payloadLength() <= kPBMaxPayloadLength) return true;
  gTraceStream << TRACE_LOCATION << TRACE_ERROR << operation << ": payload of "
               << container->payloadLength() << " bytes exceeds the limit of "
               << kPBMaxPayloadLength << ", nothing sent" << endl;
  return false;
}

// Reads PrmErrno itself, so it must be called before another messaging call can change that value.
void pbs_trace_prm_failure(const char* call, int rc) {
  gTraceStream << TRACE_LOCATION << TRACE_ERROR << call << " failed with rc = " << rc
               << ", PrmErrno = " << PrmErrno << "(" << PrmStrerror(PrmErrno) << ")" << endl;
}
