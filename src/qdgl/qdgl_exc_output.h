// Where exceptions write their text: the process's standard error.
//
// Internal to the general library.  Any thread may call it; it never fails
// visibly.
#pragma once

#include "qdgl_build.h"

QDGL_NAMESPACE_BEGIN

// Writes text, "\r\n" and "\r\n" to the standard-error output and flushes.
void qdgl_exc_write_std_error(const char* text);

QDGL_NAMESPACE_END
