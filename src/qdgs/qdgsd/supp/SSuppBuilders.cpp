/*
 * Creates the protocols, votes and responsiveness checkers that client requests call for, behind
 * virtual methods so that another builder can be put in their place. Callers reach the current
 * builder through SuppBuilders(), which starts out as a static default object. The protocol
 * methods share one pattern: construct the object from the token, delete the token, and pass the
 * remaining objects on to the new protocol. The current builder is one unguarded global pointer,
 * so installing and using it belong on the same thread.
 */
#include "SSuppBuilders.h"

#include "SExpelProtocol.h"
#include "SLeaveProtocol.h"
#include "SPBMProtocol.h"
#include "SProtocolToken.h"
#include "SProviderId.h"
#include "SProviderMessage.h"
#include "SResponsiveness.h"
#include "SStateProtocol.h"
#include "SStateValue.h"
#include "SSuppContainer.h"
#include "STSuppNames.h"
#include "SVote.h"
#include "TraceStream.h"

namespace {

SSuppBuilders gDefaultBuilders;
// Never null: it starts at the default and SetSuppBuilders() maps null back to it, so
// SuppBuilders() can dereference it unchecked.
SSuppBuilders* gBuilders = &gDefaultBuilders;

}  // namespace

SResponsiveness* SSuppBuilders::NewResponsiveness(SSupplicant* client, int type, long interval,
                                                  uint16_t responseTimeLimit,
                                                  uint32_t counterLocation,
                                                  uint32_t counterLength) {
  // A negative interval cannot be scheduled: no checks, as for 0.
  const uint32_t seconds = interval > 0 ? static_cast<uint32_t>(interval) : 0;
  // An interval of -5 arrives here as 0, and 30 stays 30.
  return new SResponsiveness(client, type, seconds, responseTimeLimit,
                             static_cast<int32_t>(counterLocation),
                             static_cast<int32_t>(counterLength));
}

SVProtocol* SSuppBuilders::NewStateProtocol(SProtocolToken* token, uint16_t phases,
                                            uint16_t timeLimit, SStateValue* value,
                                            SSuppContainer* container) {
  auto* protocol = new SStateProtocol(token, static_cast<short>(phases),
                                      static_cast<short>(timeLimit), value, container);
  // The token is deleted only after the constructor has read it, so a protocol class must copy
  // what it needs and not keep the pointer. The value and container are not deleted here, as they
  // now belong to the protocol.
  delete token;
  return protocol;
}

SVProtocol* SSuppBuilders::NewPBMProtocol(SProtocolToken* token, uint16_t phases,
                                          uint16_t timeLimit, SProviderMessage* message,
                                          SSuppContainer* container) {
  auto* protocol = new SPBMProtocol(token, static_cast<short>(phases),
                                    static_cast<short>(timeLimit), message, container);
  delete token;
  return protocol;
}

SVProtocol* SSuppBuilders::NewLeaveProtocol(SProtocolToken* token, uint16_t phases,
                                            uint16_t timeLimit, uint32_t leaveCode,
                                            SSuppContainer* container) {
  auto* protocol =
      new SLeaveProtocol(token, phases, timeLimit, static_cast<int>(leaveCode), container);
  delete token;
  return protocol;
}

// The ids array and deactFlag go to the protocol along with the container; only the token is freed
// here. An override has to take over all of them in the same way.
SVProtocol* SSuppBuilders::NewExpelProtocol(SProtocolToken* token, uint16_t phases,
                                            uint16_t timeLimit, uint16_t deactPhase, uint32_t n,
                                            SProviderId* ids, STSuppNames* deactFlag,
                                            SSuppContainer* container) {
  auto* protocol = new SExpelProtocol(token, phases, timeLimit, deactPhase, static_cast<int>(n),
                                      ids, deactFlag, container);
  delete token;
  return protocol;
}

SVote* SSuppBuilders::NewVote(SProtocolToken* token, int vote, int defaultVote, int voters,
                              uint32_t stateLength, const void* state, uint32_t messageLength,
                              const void* message) {
  // Without a token there is no protocol to vote on, so callers must be ready for a null answer.
  // Nothing needs freeing on this path.
  if (token == nullptr) return nullptr;
  // The token is passed by reference and deleted just afterwards, so the vote must hold a copy.
  // The state and message buffers are not freed here.
  auto* made =
      new SVote(*token, vote, defaultVote, voters, stateLength, static_cast<const char*>(state),
                messageLength, static_cast<const char*>(message));
  delete token;
  return made;
}

SSuppBuilders& SuppBuilders() { return *gBuilders; }

// The builder is not copied or deleted, so it must outlive its use; a test should pass null before
// its own builder goes away.
void SetSuppBuilders(SSuppBuilders* builders) {
  gBuilders = builders != nullptr ? builders : &gDefaultBuilders;
}
