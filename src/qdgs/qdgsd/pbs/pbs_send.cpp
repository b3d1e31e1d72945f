// pbs_send: a message to one node.
#include "GsdTrace.h"
#include "MGGroup.h"
#include "PBAcks.h"
#include "PBDomain.h"
#include "PBSend.h"
#include "PBThread.h"
#include "PBTracking.h"
#include "pbs_prm_os.h"

namespace {
// Sends a message to one node, or arranges a delayed acknowledgement, depending on the pbs_send
// overload. The node overload stamps the header and hands over to pbs_send_pending, which sticky
// submissions use too; the latency overload only creates or updates the group's single lazyAck.
// The two meet in that field: an outgoing message makes the waiting ACK needless and deletes it.
constexpr uint32_t kIdSend = 0x3621;
}  // namespace

int pbs_send_pending(NodeNum node, PBContainer* message, unsigned long options,
                     const char* sentText) {
  // Made before the send because its handle is an argument of sendTo. It is deleted here only when
  // the send is refused.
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
  // An oversize message returns 0 as a sent one does, so the result does not tell them apart.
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

int pbs_send(MGGroup* group, PBContainer* message, int latency) {
  GsdFunctionRecord record(kIdSend, GsdFunctionRecord::kInterface, "latency = %lx",
                           static_cast<unsigned long>(latency));
  if (group->weAreTheGL) return record.Result(0);  // a GL acknowledges nothing
  const PBMessageHeader& h = *message->header();
  // A mismatch of group or sequence number is only traced; the ACK is scheduled all the same.
  if (h.group() != group->gid)
    gTraceStream << TRACE_LOCATION << TRACE_WEIRD << "Message and group have different group ids"
                 << endl;
  if (SequenceNum(h.hwm) != group->HWM)
    gTraceStream << TRACE_LOCATION << TRACE_WEIRD
                 << "Message is not the latest message in the group" << endl;
  // A negative latency counts as 0; a plain cast would turn -1 into a huge delay.
  const unsigned ms = latency < 0 ? 0u : static_cast<unsigned>(latency);
  // A waiting ACK takes over the newer message, so a burst of broadcasts is answered once.
  if (auto* pending = static_cast<PBLazyAck*>(group->lazyAck)) {
    pending->Update(message, ms);
  } else {
    new PBLazyAck(group, message, ms);
  }
  return record.Result(0);
}
