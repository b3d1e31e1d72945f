// The daemon's code level.
#include "CodeLevel.h"

#include <cstring>

// Holds the daemon's single code level, which changes by exact name through SetCodeLevel or by
// value through operator=, and gives the stream operators that print it in the trace lines.
CodeLevel gCodeLevel;

TraceStream& operator<<(TraceStream& ts, ECodeLevel level) {
  switch (level) {
    case kNoCodeLevelSet: return ts << "kNoCodeLevelSet";
    case kFernhollow: return ts << "kFernhollow";
    case kAshmere: return ts << "kAshmere";
  }
  // Reached by values outside the enum: 7 prints as "7 Undefined ECodeLevel".
  return ts << static_cast<int>(level) << " Undefined ECodeLevel";
}

TraceStream& operator<<(TraceStream& ts, const CodeLevel& level) { return ts << level.Level(); }

int CodeLevel::SetCodeLevel(const char* name) {
  FunctionTrace trace(TRACE_BLOCK, "CodeLevel::SetCodeLevel( const char * )");
  ECodeLevel next;
  if (name != nullptr && std::strcmp(name, "Ovalis-2.2") == 0) {
    next = kFernhollow;
  } else if (name != nullptr && std::strcmp(name, "Ovalis-2.3") == 0) {
    next = kAshmere;
  } else {
    gTraceStream << TRACE_LOCATION << TRACE_ERROR << name << " is an invalid code level."
                 << "  current code level is: " << *this << endl;
    return 0;
  }
  // Must come before the assignment, since *this still prints the old level here. Unlike
  // operator=, this path writes its line even when the level stays the same.
  gTraceStream << TRACE_LOCATION << TRACE_FYI << "Setting CodeLevel to " << next << ", from "
               << *this << endl;
  level_ = next;
  return 1;
}

CodeLevel& CodeLevel::operator=(ECodeLevel level) {
  if (level != level_) {
    gTraceStream << TRACE_LOCATION << TRACE_FYI << "Changing codeLevel from " << *this << " to "
                 << level << endl;
    level_ = level;
  }
  return *this;
}
