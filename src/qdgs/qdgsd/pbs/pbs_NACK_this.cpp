// pbs_NACK_this: the negative acknowledgement of a received message.
#include <cstring>

#include "GsdTrace.h"
#include "PBDomain.h"
#include "PBSend.h"
#include "PBThread.h"
#include "pbs_prm_os.h"

// Answers a received message with a NACK that echoes its flags and carries the reason, sent as a
// datagram; the result is 0 whether or not one was sent.
int pbs_NACK_this(NodeNum node, PBContainer* refused, EPBNackReason reason) {
  FunctionTrace trace(TRACE_BLOCK, "pbs_NACK_this");
  const PBMessageHeader& r = *refused->header();
  // Refusing ACKs and NACKs in turn could keep two nodes answering each other; only
  // UnknownCodeLevel is exempt.
  if ((r.messageType == kPB_NACK || r.messageType == kPB_ACK) && reason != UnknownCodeLevel) {
    gTraceStream << TRACE_LOCATION << TRACE_ERROR << "Asked to nack a NACK -- ignoring request"
                 << endl;
    return 0;
  }
  auto* nack = new PBContainer(static_cast<int>(sizeof(PBNackBody)));
  PBMessageHeader* h = nack->header();
  if (reason == UnknownCodeLevel && grovelGroup) {
    pbs_stamp_header(grovelGroup, nack, false);
  } else {
    h->setDomain(r.domain());
    h->setGroup(r.group());
    h->hwm = r.hwm;
    h->lwm = r.lwm;
  }
  h->ackFlag = r.ackFlag;
  h->mgMessageType = r.mgMessageType;
  h->messageType = kPB_NACK;
  const PBNackBody body = PBNackBody::For(reason, r);
  std::memcpy(nack->payload(), &body, sizeof body);
  pbs_send_pending(node, nack, kPbsDatagram, " a NACK in ");
  // Gives back the creator's reference; the pending send's record holds its own.
  nack->decRef();
  return 0;
}
