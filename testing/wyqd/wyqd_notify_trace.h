// wyqd_notify_trace.h: the notification manager's lines of a daemon's
// trace ("hh:mm:ss.mmm Notify <generator> <texts>"), for tests and demos
// that check which changes a node offered its ports.
#pragma once

#include <string>

// The text after "Notify " of every such line, each ended by "\n".
inline std::string wyqd_notify_lines(const std::string& trace) {
  std::string out;
  const std::string mark = " Notify ";
  for (size_t at = trace.find(mark); at != std::string::npos; at = trace.find(mark, at + 1)) {
    const size_t line_start = trace.rfind('\n', at);
    const size_t start = line_start == std::string::npos ? 0 : line_start + 1;
    if (at - start != 12) continue;  // only right after the time stamp
    const size_t end = trace.find('\n', at);
    out += trace.substr(at + mark.size(), end == std::string::npos ? std::string::npos : end - at - mark.size());
    out += "\n";
  }
  return out;
}
