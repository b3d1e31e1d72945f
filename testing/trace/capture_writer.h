// Test helper: a trcwriterec of the test program's own that takes the trace
// client's place and keeps the last record's words and data, and every
// record in order (clear `records` between cases).  Include it in exactly
// one source of a program.
#pragma once

#include <stdarg.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace trace_test {
struct captured {
  uint32_t hook = 0, id = 0, value = 0;
  int pieces = 0;
  std::string data;
};
inline captured last;
inline std::vector<captured> records;
}  // namespace trace_test

extern "C" void trcwriterec(uint32_t hook, uint32_t id, uint32_t value, ...) {
  trace_test::captured c{hook, id, value, 0, {}};
  va_list ap;
  va_start(ap, value);
  for (int i = 0; i < 3; ++i) {
    const int len = va_arg(ap, int);
    if (len <= 0) break;
    c.data.append(static_cast<const char*>(va_arg(ap, const void*)), static_cast<size_t>(len));
    ++c.pieces;
  }
  va_end(ap);
  trace_test::last = c;
  trace_test::records.push_back(c);
}
