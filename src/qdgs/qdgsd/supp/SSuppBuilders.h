// SSuppBuilders: how the client request decoders make the objects that the
// group layers own: the protocols a client proposes (state change, provider
// message, leave, expel), its votes and its responsiveness checker.
//
// The default builders make a client's vote (a normal SVote), its
// responsiveness checker and the real state-change, provider-message,
// leave and expel protocols.  Tests install a builder of their own
// (SetSuppBuilders) to see what the decoders made.
//
// Every call takes ownership of the objects it is handed (also when it
// answers null).  Main thread only.
#pragma once

#include <cstdint>

class SProtocolToken;
class SProviderId;
class SProviderMessage;
class SResponsiveness;
class SStateValue;
class SSuppContainer;
class SSupplicant;
class STSuppNames;
class SVProtocol;
class SVote;

class SSuppBuilders {
 public:
  virtual ~SSuppBuilders() = default;

  // The checker of a client that asked for ping checks (type 1).
  virtual SResponsiveness* NewResponsiveness(SSupplicant* client, int type, long interval,
                                             uint16_t responseTimeLimit, uint32_t counterLocation,
                                             uint32_t counterLength);
  virtual SVProtocol* NewStateProtocol(SProtocolToken* token, uint16_t phases, uint16_t timeLimit,
                                       SStateValue* value, SSuppContainer* container);
  virtual SVProtocol* NewPBMProtocol(SProtocolToken* token, uint16_t phases, uint16_t timeLimit,
                                     SProviderMessage* message, SSuppContainer* container);
  virtual SVProtocol* NewLeaveProtocol(SProtocolToken* token, uint16_t phases, uint16_t timeLimit,
                                       uint32_t leaveCode, SSuppContainer* container);
  // ids: n entries, new[]-allocated (null when n is 0).
  virtual SVProtocol* NewExpelProtocol(SProtocolToken* token, uint16_t phases, uint16_t timeLimit,
                                       uint16_t deactPhase, uint32_t n, SProviderId* ids,
                                       STSuppNames* deactFlag, SSuppContainer* container);
  // The vote keeps its own copies of the bytes (state null when stateLength
  // is 0, message null when messageLength is 0).
  virtual SVote* NewVote(SProtocolToken* token, int vote, int defaultVote, int voters,
                         uint32_t stateLength, const void* state, uint32_t messageLength,
                         const void* message);
};

// The builders in use (the default ones until SetSuppBuilders).
SSuppBuilders& SuppBuilders();
// Installs builders (not owned); null puts the default back.
void SetSuppBuilders(SSuppBuilders* builders);
