// Message texts of Windows error numbers, as the system gives them in its
// default language (the system's table, qdwin/message.h; other numbers get
// a fallback text).  Used by the compatibility build's conversion of Windows
// and socket errors into exceptions.
//
// Thread-safe.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "qdgl_build.h"

QDGL_NAMESPACE_BEGIN

// Writes the message of error into out (always terminated; cut to size).
// Returns true when the table knows the error, false for the fallback text
// "Unknown Windows error <n>.".
bool qdgl_w32_message(uint32_t error, char* out, size_t size);

QDGL_NAMESPACE_END
