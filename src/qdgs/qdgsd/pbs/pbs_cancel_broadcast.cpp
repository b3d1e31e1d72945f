// pbs_cancel_broadcast: forgets the outstanding acknowledged broadcast.
#include "GsdTrace.h"
#include "MGGroup.h"
#include "MGNodeInfo.h"
#include "PBBroadcast.h"
#include "PBDomain.h"
#include "PBTimers.h"
#include "PBTracking.h"

// Drops the broadcast whose acknowledgements are still awaited: it releases the reference held in
// pendingBroadcast and resets the count, the NACK and sent flags, the ack type and each member's
// pendingAck. With nothing pending it changes nothing; it returns 0 either way.
int pbs_cancel_broadcast(MGGroup* group) {
  FunctionTrace trace(TRACE_BLOCK, "pbs_cancel_broadcast");
  if (group->pendingBroadcast == nullptr) return 0;
  group->pendingBroadcast->decRef();
  group->pendingBroadcast = nullptr;
  group->pendingAckCount = 0;
  group->blackBalled = 0;
  delete group->rebroadcastTimer;
  group->sentPending = 0;
  delete group->pendingBroadcastTracker;  // withdraws the multicast, reports nothing
  group->ackType = kNotExpectingAcks;
  for (MGNodeInfo* m = group->initIteration(); m; m = group->iterateNext()) m->pendingAck = 0;
  group->endIteration();
  return 0;
}
