// pbs_recalc_group_LWM: the group leader's low-water mark follows the
// lowest member mark; the cached broadcasts it passes are released.
#include <vector>

#include "GsdTrace.h"
#include "MGGroup.h"
#include "MGNodeInfo.h"
#include "PBAcks.h"

// Advances a group's low-water mark as its members catch up, and frees the broadcasts no member
// can need again. The recalculation first finds the lowest HWM among leader and members, then
// moves the mark there, calling the release for each sequence number it drops. A number absent
// from the cache is only traced, so a gap does not stop the mark.
void pbs_release_cached(MGGroup* group, SequenceNum seq) {
  PBContainer* c = nullptr;
  if (group->recoveryCache.lookupAndRemove(seq, c)) {
    c->decRef();
  } else {
    gTraceStream << TRACE_LOCATION << TRACE_WEIRD << "Message " << seq
                 << " missing from recovery cache, but we were going to throw it away anyway"
                 << endl;
  }
}

void pbs_recalc_group_LWM(MGGroup* group) {
  FunctionTrace trace(TRACE_BLOCK, "pbs_recalc_group_LWM");
  // The leader's own HWM is the starting minimum, so a group without other members moves its LWM
  // straight up to its HWM.
  SequenceNum minHWM = group->HWM;
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "My HWM is " << minHWM << endl;
  bool first = true;
  // The walk ends early once the minimum is no longer above the LWM, as nothing could then be
  // released.
  for (MGNodeInfo* m = group->initIteration(); m && minHWM > group->LWM; m = group->iterateNext()) {
    if (first) {
      first = false;
      continue;
    }
    if (m->nodeId.nodeNumber == gMyNodeId.nodeNumber) {
      gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "Skipped our own entry" << endl;
      continue;
    }
    gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "Node " << m->nodeId.nodeNumber << "'s HWM is "
                 << m->HWM << endl;
    if (minHWM > m->HWM) minHWM = m->HWM;  // a Nil mark is earlier than all
  }
  group->endIteration();
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "minHWM = " << minHWM << endl;
  if (minHWM.isNil()) return;
  if (group->LWM.isNil()) {
    // No mark to count from: release everything up to the minimum.
    std::vector<SequenceNum> passed;
    SequenceNum seq;
    PBContainer* c = nullptr;
    for (int more = group->recoveryCache.initIteration(seq, c); more;
         more = group->recoveryCache.iterateNext(seq, c))
      if (!(seq > minHWM)) passed.push_back(seq);
    group->recoveryCache.endIteration();
    // Removal edits the cache, so it waits until the iteration has ended.
    for (SequenceNum s : passed) pbs_release_cached(group, s);
    group->LWM = minHWM;
    return;
  }
  // With LWM 5 and minimum 7 this releases 6, then 7; the guard bounds the loop.
  for (int guard = 0; minHWM > group->LWM && guard < 0xFFFF; ++guard) {
    group->LWM = group->LWM + 1;
    pbs_release_cached(group, group->LWM);
  }
}
