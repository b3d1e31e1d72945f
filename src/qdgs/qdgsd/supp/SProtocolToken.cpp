// SProtocolToken: wire form and printing.
#include "SProtocolToken.h"

#include <cstring>

#include "TraceStream.h"

SProtocolToken SProtocolToken::FromWire(const void* p) {
  const auto* b = static_cast<const unsigned char*>(p);
  uint16_t seq = 0;
  int32_t count = 0;
  // memcpy lets p be unaligned.
  std::memcpy(&seq, b, sizeof seq);
  std::memcpy(&count, b + 4, sizeof count);
  return SProtocolToken(SequenceNum(seq), count);
}

unsigned char* SProtocolToken::ToWire(void* p) const {
  auto* b = static_cast<unsigned char*>(p);
  const uint16_t seq = sequence_.value();
  std::memcpy(b, &seq, sizeof seq);
  // The two unused bytes are cleared so that old buffer contents do not go out to the client.
  b[2] = 0;
  b[3] = 0;
  std::memcpy(b + 4, &count_, sizeof count_);
  return b + kWireSize;
}

void SProtocolToken::Advance(int32_t n, int16_t m) {
  // Added as unsigned because signed overflow is undefined: 2147483647 plus 1 becomes -2147483648.
  count_ = static_cast<int32_t>(static_cast<uint32_t>(count_) + static_cast<uint32_t>(n));
  // The negation below is done in int, so m = -32768 also steps back correctly, by 32768.
  if (m >= 0)
    sequence_ = sequence_ + static_cast<uint16_t>(m);
  else
    sequence_ = sequence_ - static_cast<uint16_t>(-m);
}

TraceStream& operator<<(TraceStream& ts, const SProtocolToken& token) {
  return ts << "ProtocolToken[" << token.Sequence() << "/" << static_cast<int>(token.Count())
            << "]";
}
