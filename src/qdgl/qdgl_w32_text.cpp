// Windows error texts for the general library: the system's table
// (qdwin/message.h) and the fallback for numbers it does not hold.
#include "qdgl_w32_text.h"

#include <stdio.h>

#include "qdwin/message.h"

QDGL_NAMESPACE_BEGIN

bool qdgl_w32_message(uint32_t error, char* out, size_t size) {
  if (const char* text = qdwin::message_text(error)) {
    snprintf(out, size, "%s", text);
    return true;
  }
  snprintf(out, size, "Unknown Windows error %u.", static_cast<unsigned>(error));
  return false;
}

QDGL_NAMESPACE_END
