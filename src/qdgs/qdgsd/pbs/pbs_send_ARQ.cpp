// pbs_send_ARQ: a retransmission, recovery or ping request to one node,
// listing the broadcasts this daemon already holds out of order.
#include <cstring>

#include "GsdTrace.h"
#include "MGGroup.h"
#include "PBDomain.h"
#include "PBSend.h"
#include "PBTracking.h"
#include "pbs_prm_os.h"

namespace {
constexpr uint32_t kIdArq = 0x3622;
}  // namespace

int pbs_send_ARQ(MGGroup* group, NodeNum node, EPBMessageType type) {
  GsdFunctionRecord record(kIdArq, GsdFunctionRecord::kInterface, "node = %lx, msgType = %lx",
                           static_cast<unsigned long>(node), static_cast<unsigned long>(type));
  const int count = group->outOfOrderCache.numberOfElements();
  // Each held sequence number takes 2 bytes: a long list is cut at the limit.
  const int listed = count * 2 > kPBMaxPayloadLength ? kPBMaxPayloadLength / 2 : count;
  auto* arq = new PBContainer(2 * listed);
  PBMessageHeader* h = pbs_stamp_header(group, arq, false);
  h->ackFlag = kPBNoAck;
  h->messageType = type;
  int i = 0;
  SequenceNum seq;
  PBContainer* held = nullptr;
  for (int more = group->outOfOrderCache.initIteration(seq, held); more && i < listed;
       more = group->outOfOrderCache.iterateNext(seq, held)) {
    const uint16_t v = seq.value();
    std::memcpy(arq->payload() + 2 * i++, &v, sizeof v);
  }
  group->outOfOrderCache.endIteration();
  int rc = pbs_send_tracked(node, arq, new PBPrmTrackingObject(arq), kPbsDatagram);
  if (rc != 0) pbs_trace_prm_failure("PrmSendTo()", rc);
  gTraceStream << TRACE_LOCATION << TRACE_FYI << "Sent node " << node << " " << *arq << endl;
  arq->decRef();
  return record.Result(0);
}
