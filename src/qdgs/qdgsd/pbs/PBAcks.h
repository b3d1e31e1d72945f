// Acknowledgements and the low-water mark.
//
// Member side: PBLazyAck, the group's one pending acknowledgement to its
// group leader (made or pushed out by pbs_send(group, message, latency)); a
// burst of broadcasts yields one ACK, at the latest deadline asked for,
// acknowledging the newest of them.  The ACK is an unnumbered datagram: the
// leader's resends make a lost one good.
// Leader side: pbs_deal_with_acks counts one ACK or NACK of a member (or,
// with a null header, a failed member) for the outstanding acknowledged
// broadcast and reports its end to the meta-group layer;
// pbs_recalc_group_LWM moves the LWM up to the lowest member mark and
// releases the cached broadcasts it passes.
//
// Main thread only; nothing reports a failure (a refused ACK is traced and
// logged, and dropped).
#pragma once

#include "DelayedJob.h"
#include "PBContainer.h"

class MGGroup;
class MGNodeInfo;

class PBLazyAck : public DelayedJob {
 public:
  PBLazyAck(MGGroup* group, PBContainer* container, unsigned milliSeconds);
  ~PBLazyAck() override;
  // The newest message to acknowledge; the deadline moves out, never in.
  void Update(PBContainer* container, unsigned latency);
  void main() override;
  PBContainer* Container() const { return container_; }

 private:
  MGGroup* group_;
  PBContainer* container_;
};

// Sends the group's pending ACK now, if there is one, and ends it; 0.
int pbs_send_pending_ack(MGGroup* group);
void pbs_deal_with_acks(MGGroup* group, MGNodeInfo* node, const PBMessageHeader* header);
void pbs_recalc_group_LWM(MGGroup* group);
// Takes the broadcast numbered seq out of the recovery cache and releases
// it (a missing one is traced: it was to go anyway).
void pbs_release_cached(MGGroup* group, SequenceNum seq);
