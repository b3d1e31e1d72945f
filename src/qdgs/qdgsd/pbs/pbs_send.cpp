// pbs_send: a message to one node.
#include "GsdTrace.h"
#include "MGGroup.h"
#include "PBDomain.h"
#include "PBSend.h"
#include "PBThread.h"
#include "PBTracking.h"
#include "pbs_prm_os.h"

namespace {
constexpr uint32_t kIdSend = 0x3621;
}  // namespace

int pbs_send_pending(NodeNum node, PBContainer* message, unsigned long options,
                     const char* sentText) {
  auto* pending = new PBPendingMessage(node, message);
  int rc =
      pbs_prm_os().sendTo(node, message->wire(), message->wireLength(), pending->Handle(), options);
  if (rc != 0) {
    pbs_trace_prm_failure("PrmSentTo()", rc);
    delete pending;
    return rc;
  }
  gTraceStream << TRACE_LOCATION << TRACE_FYI << "Sent node " << node << sentText << *message
               << endl;
  return 0;
}

int pbs_send(MGGroup* group, NodeNum destination, PBContainer* message) {
  GsdFunctionRecord record(kIdSend, GsdFunctionRecord::kInterface, "destination = %lx",
                           static_cast<unsigned long>(destination));
  if (!pbs_payload_fits(message, "pbs_send")) return record.Result(0);
  PBMessageHeader* h = pbs_stamp_header(group, message, false);
  h->ackFlag = kPBPlain;
  // The grovel group's traffic goes as single datagrams; the name server's
  // meta-group shares its number but is sent reliably.
  const unsigned long options = group == grovelGroup ? kPbsDatagram : 0;
  pbs_send_pending(destination, message, options, " ");
  // The message carries this daemon's HWM, which the GL takes as an
  // acknowledgement.
  delete group->lazyAck;
  group->lazyAck = nullptr;
  return record.Result(0);
}
