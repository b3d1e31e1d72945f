// Seams of the client identity for the library's own tests: the connection
// counter and the text conversion of error_string.  Internal.
#pragma once

#include <string>

#include "qdgl_build.h"

QDGL_NAMESPACE_BEGIN

// Sets the next number getConnectionID hands out (values <= 0 become 1).
void qdgl_client_id_set_counter(int next);
// error_string's conversion of a system message (null: no message).
std::basic_string<unsigned short> qdgl_error_string_of(const char* message);

QDGL_NAMESPACE_END
