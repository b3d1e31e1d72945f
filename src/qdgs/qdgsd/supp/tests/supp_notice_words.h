// Readers of the little-endian words of a protocol notice's body, shared by
// the protocol tests.
#pragma once

#include <cstdint>

inline uint16_t Get16(const char* at) {
  const auto* b = reinterpret_cast<const unsigned char*>(at);
  return uint16_t(b[0] | b[1] << 8);
}

inline uint32_t Get32(const char* at) {
  const auto* b = reinterpret_cast<const unsigned char*>(at);
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

// The what-changed field of a notice body: behind the token, phase and
// proposer fields.
inline const char* WhatChangedField(const char* body) {
  const char* at = body + 28;
  for (int field = 0; field < 3; ++field) at += 4 + Get16(at + 2);
  return at;
}
