// wyqd_utf16.cpp: see wyqd_utf16.h.
#include "wyqd_utf16.h"

#include <stdint.h>

// Walks the 16-bit units up to the zero unit and turns each character into one wide character, the
// reverse of wyqd_utf16 below.
std::wstring wyqd_wide(const unsigned short* uni) {
  std::wstring w;
  if (!uni) return w;
  for (const unsigned short* p = uni; *p; ++p) {
    uint32_t c = *p;
    // Reading p[1] stays inside the text, since *p is not the terminator. An unpaired surrogate is
    // copied as it is.
    if (c >= 0xD800 && c < 0xDC00 && p[1] >= 0xDC00 && p[1] < 0xE000) {
      // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (p[1] - 0xDC00);
      ++p;
    }
    w.push_back(static_cast<wchar_t>(c));
  }
  return w;
}

std::basic_string<unsigned short> wyqd_utf16(const wchar_t* text) {
  std::basic_string<unsigned short> u;
  for (const wchar_t* p = text ? text : L""; *p; ++p) {
    uint32_t c = static_cast<uint32_t>(*p);
    if (c >= 0x10000 && c <= 0x10FFFF) {
      c -= 0x10000;
      u.push_back(static_cast<unsigned short>(0xD800 + (c >> 10)));
      u.push_back(static_cast<unsigned short>(0xDC00 + (c & 0x3FF)));
    } else {
      u.push_back(static_cast<unsigned short>(c > 0xFFFF ? 0xFFFD : c));
    }
  }
  return u;
}
