// The library's shared helpers: text conversion, trace records, the result
// of a caught exception, the divided sleep and the system root.
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "qdgl_bits.h"
#include "qdgl_exc.h"
#include "qdwin/node.h"
#include "wyrg_internal.h"

// Converts text between UTF-8, wide strings and UTF-16, and carries the small helpers for tracing,
// error results, sleeping and paths. The conversions take a null pointer as empty text and stop at
// the first zero unit. Both trace writers test their bit in trcevents before they touch the
// arguments. The sleep and the file attributes go through wyrg_os(), for which wide paths are
// first turned into UTF-8.
std::wstring wyrg_wide(const char* utf8) {
  std::wstring out;
  if (!utf8) return out;
  const auto* s = reinterpret_cast<const unsigned char*>(utf8);
  while (*s) {
    uint32_t c = *s++;
    int more = 0;
    if (c >= 0xF0 && c < 0xF8) {
      c &= 0x07;
      more = 3;
    } else if (c >= 0xE0) {
      c &= 0x0F;
      more = 2;
    } else if (c >= 0xC0) {
      c &= 0x1F;
      more = 1;
    } else if (c >= 0x80) {
      out += L'\uFFFD';
      continue;
    }
    bool bad = false;
    for (int i = 0; i < more; ++i) {
      // The terminating zero fails this test too, so a sequence cut short never reads past the
      // end. The byte that fails is not consumed: C3 41 gives U+FFFD and then "A".
      if ((*s & 0xC0) != 0x80) {
        bad = true;
        break;
      }
      // E2 82 AC starts with c = 0x02, becomes 0x82 and ends as 0x20AC.
      c = (c << 6) | (*s++ & 0x3F);
    }
    out += bad ? L'\uFFFD' : static_cast<wchar_t>(c);
  }
  return out;
}

std::string wyrg_utf8(const wchar_t* wide) {
  std::string s;
  if (!wide) return s;
  for (; *wide; ++wide) {
    const auto c = static_cast<uint32_t>(*wide);
    if (c < 0x80) {
      s += static_cast<char>(c);
    } else if (c < 0x800) {
      s += static_cast<char>(0xC0 | (c >> 6));
      s += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      s += static_cast<char>(0xE0 | (c >> 12));
      s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      s += static_cast<char>(0xF0 | (c >> 18));
      s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return s;
}

std::wstring wyrg_wide(const unsigned short* utf16) {
  std::wstring out;
  if (!utf16) return out;
  for (; *utf16; ++utf16) {
    uint32_t c = *utf16;
    // Looking at utf16[1] reads at most the terminator. An unpaired surrogate passes through
    // unchanged.
    if (c >= 0xD800 && c < 0xDC00 && utf16[1] >= 0xDC00 && utf16[1] < 0xE000) {
      // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (utf16[1] - 0xDC00);
      ++utf16;
    }
    out += static_cast<wchar_t>(c);
  }
  return out;
}

void wyrg_trace(wyrg_kind kind, uint32_t id, const char* format, ...) {
  if (!(trcevents & kind.mask)) return;
  va_list ap;
  va_start(ap, format);
  wytr_write(0x06000000u | (kind.event << 16), id, 0, format, ap);
  va_end(ap);
}

wyrg_fn::wyrg_fn(uint32_t id, const char* format, ...) : id_(id) {
  if (!(trcevents & WYRG_ENTRY.mask)) return;
  va_list ap;
  va_start(ap, format);
  wytr_write(0x06000000u | (WYRG_ENTRY.event << 16), id, 0, format, ap);
  va_end(ap);
}

uint32_t wyrg_caught(uint32_t id, uint32_t recorded) {
  // Read before the trace call, which could change the last error.
  const uint32_t last = wyrg_last_error();
  wyrg_trace(WYRG_ERROR, id, "Exception caught");
  if (recorded != 0) return recorded;
  return last != 0 ? last : WYRG_RC_INTERNAL_ERROR;
}

void wyrg_throw_w32(const char* file, int line, uint32_t code) {
  qdwin::set_last_error(code);
  exc_t::throw_w32_error(file, line, code);
  abort();  // throw_w32_error returns only for 0, which no caller passes
}

void wyrg_sleep(uint32_t ms) {
  // Worked out once, on the first call. Text that is no number, or one outside 1 to 1000, gives 1.
  // With 100, a sleep of 1000 becomes 10 and one of 50 becomes 0.
  static const uint32_t divisor = [] {
    const char* v = getenv("QD_WYRG_TIME_DIVISOR");
    const long d = v ? strtol(v, nullptr, 10) : 1;
    return d >= 1 && d <= 1000 ? static_cast<uint32_t>(d) : 1u;
  }();
  wyrg_os().sleep(ms / divisor);
}

std::wstring wyrg_system_root() {
  const char* v = qdgl_env_get("SystemRoot");
  return wyrg_wide(v ? v : qdwin::system_root().c_str());
}

uint32_t wyrg_file_attributes(const std::wstring& path) {
  return wyrg_os().get_file_attributes(wyrg_utf8(path.c_str()).c_str());
}
