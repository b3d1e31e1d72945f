// Error texts for the error traces of the library's own sources.
#include "qdgl_trc_text.h"

#if defined(QDGL_BUILD_COMPAT)
#include "qdgl_w32_text.h"
#endif

QDGL_NAMESPACE_BEGIN

#if defined(QDGL_BUILD_COMPAT)
const char* qdgl_error_text(uint32_t error, char* buf, size_t size) {
  if (size != 0) qdgl_w32_message(error, buf, size);
  return buf;
}
#else
const char* qdgl_error_text(uint32_t, char* buf, size_t size) {
  if (size != 0) buf[0] = 0;
  return buf;
}
#endif

QDGL_NAMESPACE_END
