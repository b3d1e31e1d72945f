// trc_text.h: the formatted record writer that both trace front ends use
// (qdtr of the core components, and wytr, of which every compatibility
// component keeps a hidden copy).
//
// Header-only and of internal linkage, so that each component that includes
// it keeps a copy of its own and exports nothing.  Any thread may call it; it
// never fails visibly and never allocates: it formats into a 65536-byte
// buffer on the calling thread's stack, so a tracing thread needs that much
// stack.
#pragma once

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>

#include "trc.h"

// Writes one record of the three words whose data is the formatted text
// without its NUL (a null format is an empty text); a longer text is cut to
// 65535 characters.
static inline void trc_write_text(uint32_t hook, uint32_t id, uint32_t value, const char* format,
                                  va_list args) __attribute__((format(printf, 4, 0)));

static inline void trc_write_text(uint32_t hook, uint32_t id, uint32_t value, const char* format,
                                  va_list args) {
  char text[65536];
  int n = 0;
  text[0] = 0;
  if (format) n = vsnprintf(text, sizeof text, format, args);
  if (n < 0) n = 0;
  if (n > static_cast<int>(sizeof text) - 1) n = sizeof text - 1;
  trcwriterec(hook, id, value, n, static_cast<const void*>(text), 0);
}
