// The resource agent's wire format: one request and one reply per TCP
// connection.  Both ends include this one definition.
//
// All integers are 32-bit little-endian; texts are 8-bit characters ended
// by a NUL, the bytes after it 0 in a request.
//
//   AgentRequest (1040 bytes, client -> agent)
//     0    4  authenticator kind: 32, the keyed form (below)
//     4    8  nonce: seconds since 1970 (4 bytes little-endian), 4 random
//    12   24  the first 24 bytes of HMAC-SHA-256 keyed by the cookie over
//             the agent name, the client's TCP port in decimal, the nonce
//             and the command text (its bytes before the NUL)
//    36 1004  command text, at most 1003 characters and its NUL
//
//   AgentReply (1012 bytes, agent -> client)
//     0    4  rc: the command's result (0 success, negative failure)
//     4    4  errno that goes with rc (13 access denied, 22 invalid, ...)
//     8 1004  reply text, at most 1003 characters and its NUL
//
// Bytes 0 to 35 are the authenticator.  The older form with a cookie
// length of 1 to 31 at offset 0 and the cookie scrambled by exclusive-or is
// refused: one captured request of it gives the cookie away.
#pragma once

#include <stddef.h>
#include <stdint.h>

inline constexpr int kAgentRequestSize = 1040;
inline constexpr int kAgentReplySize = 1012;
inline constexpr int kAuthenticatorSize = 36;
inline constexpr int kAgentTextSize = 1004;         // field size, NUL included
inline constexpr int kAgentMaxText = kAgentTextSize - 1;
inline constexpr int kAgentMaxCookie = 31;          // characters of a cookie used
inline constexpr int32_t kKeyedAuthenticator = 32;  // value at offset 0
inline constexpr int kNonceOffset = 4;
inline constexpr int kNonceSize = 8;
inline constexpr int kMacOffset = 12;
inline constexpr int kMacSize = 24;

struct AgentRequest {
  unsigned char authenticator[kAuthenticatorSize];
  char text[kAgentTextSize];
};

struct AgentReply {
  unsigned char rc[4];
  unsigned char error[4];
  char text[kAgentTextSize];
};

static_assert(sizeof(AgentRequest) == kAgentRequestSize);
static_assert(offsetof(AgentRequest, text) == 36);
static_assert(sizeof(AgentReply) == kAgentReplySize);
static_assert(offsetof(AgentReply, text) == 8);
static_assert(kMacOffset + kMacSize == kAuthenticatorSize);

// Little-endian 32-bit fields.
inline void agent_put32(unsigned char* p, int32_t v) {
  const uint32_t u = static_cast<uint32_t>(v);
  p[0] = static_cast<unsigned char>(u);
  p[1] = static_cast<unsigned char>(u >> 8);
  p[2] = static_cast<unsigned char>(u >> 16);
  p[3] = static_cast<unsigned char>(u >> 24);
}
inline int32_t agent_get32(const unsigned char* p) {
  return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                              static_cast<uint32_t>(p[2]) << 16 |
                              static_cast<uint32_t>(p[3]) << 24);
}
