// Helpers of the counted strings that are not templates.
#include <string.h>

#include "qdgl_ntarray.h"

QDGL_NAMESPACE_BEGIN

#if defined(QDGL_BUILD_CORE)
void qdgl_str_zero(void* p, unsigned n) {
  if (n) memset(p, 0, n);
}
#endif

QDGL_NAMESPACE_END
