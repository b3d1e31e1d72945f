// Formatted trace records of the stream, file and thread classes.
//
// Internal to the general library.  Callers test trcevents first; any
// thread may call; never fails visibly.
#pragma once

#include <stdarg.h>
#include <stdint.h>

#include "qdgl_build.h"

QDGL_NAMESPACE_BEGIN

// Hook words of this build: origin | (event << 16).
constexpr uint32_t qdgl_hook(uint32_t event) { return QDGL_TRC_ORIGIN | (event << 16); }

inline uint32_t qdgl_trc_address(const void* p) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}

// One record of the formatted text.
inline void qdgl_trc_printf(uint32_t hook, uint32_t id, const void* object, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
inline void qdgl_trc_printf(uint32_t hook, uint32_t id, const void* object, const char* format,
                            ...) {
  va_list ap;
  va_start(ap, format);
  qdgl_trc_write(hook, id, qdgl_trc_address(object), format, ap);
  va_end(ap);
}

QDGL_NAMESPACE_END
