// wyqd_utf16.cpp: see wyqd_utf16.h.
#include "wyqd_utf16.h"

#include <stdint.h>

std::wstring wyqd_wide(const unsigned short* uni) {
  std::wstring w;
  if (!uni) return w;
  for (const unsigned short* p = uni; *p; ++p) {
    uint32_t c = *p;
    if (c >= 0xD800 && c < 0xDC00 && p[1] >= 0xDC00 && p[1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (p[1] - 0xDC00);
      ++p;
    }
    w.push_back(static_cast<wchar_t>(c));
  }
  return w;
}
