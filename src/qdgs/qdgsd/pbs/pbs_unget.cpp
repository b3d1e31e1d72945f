// pbs_unget: withdraws the newest broadcast of a group.
#include "GsdTrace.h"
#include "MGGroup.h"
#include "MGNodeInfo.h"
#include "PBBroadcast.h"

// Takes back the last sequence number: the HWM drops by one, its cached copy is released, and the
// LWM and the leader's member marks are pulled down so that none stays above it.
int pbs_unget(MGGroup* group) {
  FunctionTrace trace(TRACE_BLOCK, "pbs_unget");
  if (group->HWM.isNil()) return 0;
  if (group->lazyAck) {
    // Send the pending acknowledgement now, before the mark goes back.
    group->lazyAck->main();
    delete group->lazyAck;
    group->lazyAck = nullptr;
  }
  // At or below the LWM the cached copy is not looked for.
  if (group->HWM > group->LWM) {
    PBContainer* newest = nullptr;
    if (group->recoveryCache.lookupAndRemove(group->HWM, newest)) {
      newest->decRef();
    } else {
      gTraceStream << TRACE_LOCATION << TRACE_WEIRD << "Message " << group->HWM
                   << " missing from recovery cache" << endl;
    }
  }
  group->HWM = group->HWM - 1;
  // With both marks at 1, both end at 0.
  if (group->LWM > group->HWM) group->LWM = group->HWM;
  if (group->weAreTheGL) {
    for (MGNodeInfo* m = group->initIteration(); m; m = group->iterateNext()) {
      if (m->HWM > group->HWM) m->HWM = group->HWM;
      if (m->lastType1 > group->HWM) m->lastType1 = group->HWM;
    }
    group->endIteration();
  }
  return 0;
}
