// SStateProtocol: the state-change protocol (kind StateValueChange): a
// provider proposes a new state value for its group, the providers vote on
// it in one or n phases, and at approval every daemon makes it the group's
// state value.  Every notice of the first phase carries the proposed value;
// the outcome counts in the group's protocol manager.
//
// Ownership: the protocol owns its proposed value until approval hands it to
// the group (and, through the base, its request container); the protocol
// manager owns the protocol.
//
// Errors are traced; nothing throws.  Main thread of the daemon only.
#pragma once

#include <cstdint>

#include "SVProtocol.h"
#include "SuppCounts.h"

class SGroup;
class SProtocolToken;
class SStateValue;
class SSuppContainer;

class SStateProtocol : public SVProtocol, public SuppCounted<SStateProtocol> {
 public:
  // A proposal of a client or of a daemon request: no group and no proposer
  // yet; the token from protToken (the wild-card token when null); takes
  // newState and request (either may be null).
  SStateProtocol(SProtocolToken* protToken, short numPhases, short timeLimit, SStateValue* newState,
                 SSuppContainer* request);
  // The copy of the group leader's running protocol: phases, phase and time
  // limit 0, no proposed value yet; it becomes the group's executing
  // protocol.
  explicit SStateProtocol(SGroup* group);
  ~SStateProtocol() override;

  using SVProtocol::WriteData;
  void WriteData(TraceStream& ts) override;

 protected:
  // The base's final step (at approval the group takes the value), then the
  // counts of the outcome.
  void ApprovedPostBroadcast() override;
  void RejectedPostBroadcast() override;
  // The request that carries the proposal to the group leader; its size.
  int BuildMessage() override;
  int GetRequestType() override { return 5; }
};
