// SPBMProtocol: the provider-message protocol (kind ProviderMessage): a
// provider sends a byte string of at most 2048 bytes to every provider of
// its group, in one phase or in n phases as it chose.  Every notice of the
// protocol carries the message; the outcome counts in the group's protocol
// manager.
//
// Ownership: the protocol owns its provider message (and, through the base,
// its request container); the protocol manager owns the protocol.
//
// Errors are traced; nothing throws.  Main thread of the daemon only.
#pragma once

#include <cstdint>

#include "SVProtocol.h"
#include "SuppCounts.h"

class SGroup;
class SProtocolToken;
class SProviderMessage;
class SSuppContainer;

class SPBMProtocol : public SVProtocol, public SuppCounted<SPBMProtocol> {
 public:
  // A proposal of a client or of a daemon request: no group and no proposer
  // yet (the proposing provider sets them); the token from protToken (the
  // wild-card token when null); takes message and request (either may be
  // null).
  SPBMProtocol(SProtocolToken* protToken, short numPhases, short timeLimit,
               SProviderMessage* message, SSuppContainer* request);
  // The copy of the group leader's running protocol: phases, phase, time
  // limit and default vote 0, no message yet; it becomes the group's
  // executing protocol.
  explicit SPBMProtocol(SGroup* group);
  ~SPBMProtocol() override;

  using SVProtocol::WriteData;
  void WriteData(TraceStream& ts) override;

 protected:
  // The base's final step, then the counts of the outcome.
  void ApprovedPostBroadcast() override;
  void RejectedPostBroadcast() override;
  // The request that carries the proposal to the group leader; its size.
  int BuildMessage() override;
  int GetRequestType() override { return 6; }
};
