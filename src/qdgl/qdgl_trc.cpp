// Exit records of traced functions that return no status code.
#include "qdgl_build.h"

QDGL_NAMESPACE_BEGIN

void qdgl_trc_exit(uint32_t id, uint32_t event, uint32_t mask) {
  qdgl_trc_exit(id, event, mask, nullptr);
}

// The mask is the caller's group; the caller has tested trcevents already.
void qdgl_trc_exit(uint32_t id, uint32_t event, uint32_t mask, const void* address) {
  const uint32_t return_code = 0;
  trcwriterec(QDGL_TRC_ORIGIN | (event << 16), id,
              static_cast<uint32_t>(reinterpret_cast<uintptr_t>(address)), 4,
              static_cast<const void*>(&return_code), 0);
}

QDGL_NAMESPACE_END
