// CodeLevel: the protocol level that the daemon announces to its peers (in
// every broadcast header) and that the name server compares.
//
// gCodeLevel starts at kAshmere.  SetCodeLevel accepts the names
// "Ovalis-2.2" (kFernhollow) and "Ovalis-2.3" (kAshmere) exactly; any other
// text leaves the level unchanged and returns 0.
//
// Main thread only.
#pragma once

#include <cstdint>

#include "TraceStream.h"

enum ECodeLevel : int32_t {
  kNoCodeLevelSet = 0,
  kFernhollow = 1,
  kAshmere = 2,
};

class CodeLevel {
 public:
  constexpr CodeLevel() : level_(kAshmere) {}
  // 1 when the name was accepted, else 0.
  int SetCodeLevel(const char* name);
  // Changes the level (with a line when it differs).
  CodeLevel& operator=(ECodeLevel level);
  ECodeLevel Level() const { return static_cast<ECodeLevel>(level_); }

 private:
  int32_t level_;
};

TraceStream& operator<<(TraceStream& ts, const CodeLevel& level);
TraceStream& operator<<(TraceStream& ts, ECodeLevel level);

extern CodeLevel gCodeLevel;
