// SProtocolToken: the token that names a group state and protocol phase,
// as a client sends it and gets it back in notices: a 16-bit sequence
// number (Nil for none) and a 32-bit signed count.  Client wire form: u16
// sequence, two unused bytes, i32 count (8 bytes, little-endian).
// Equality compares both parts; Advance moves a protocol's token on.
// Plain value; any thread.
#pragma once

#include <cstdint>

#include "Identifiers.h"
#include "SuppCounts.h"

class TraceStream;

class SProtocolToken : public SuppCounted<SProtocolToken> {
 public:
  static constexpr int kWireSize = 8;

  SProtocolToken() = default;
  SProtocolToken(SequenceNum sequence, int32_t count) : sequence_(sequence), count_(count) {}
  // Reads the client wire form at p (kWireSize bytes).
  static SProtocolToken FromWire(const void* p);
  // Writes the client wire form at p; returns p + kWireSize.
  unsigned char* ToWire(void* p) const;

  SequenceNum Sequence() const { return sequence_; }
  int32_t Count() const { return count_; }
  bool operator==(const SProtocolToken& o) const {
    return sequence_ == o.sequence_ && count_ == o.count_;
  }
  bool operator!=(const SProtocolToken& o) const { return !(*this == o); }
  // Adds n to the count (wrapping at 32 bits) and m to the sequence
  // (SequenceNum arithmetic; a negative m steps back).
  void Advance(int32_t n, int16_t m);

 private:
  SequenceNum sequence_;
  int32_t count_ = 0;
};

// "ProtocolToken[" sequence "/" count "]" (a Nil sequence prints "Nil").
TraceStream& operator<<(TraceStream& ts, const SProtocolToken& token);
