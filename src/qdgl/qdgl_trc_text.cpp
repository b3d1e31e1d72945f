// Error texts for the error traces of the library's own sources.
#include "qdgl_trc_text.h"

#if defined(QDGL_BUILD_COMPAT)
#include "qdgl_w32_text.h"
#endif

QDGL_NAMESPACE_BEGIN

const char* qdgl_error_text(uint32_t error, char* buf, size_t size) {
  if (size == 0) return buf;
#if defined(QDGL_BUILD_COMPAT)
  qdgl_w32_message(error, buf, size);
#else
  (void)error;
  buf[0] = 0;
#endif
  return buf;
}

QDGL_NAMESPACE_END
