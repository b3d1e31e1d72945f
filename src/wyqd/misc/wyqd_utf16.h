// wyqd_utf16.h: the wire's UTF-16 texts as the platform's wide text, one
// conversion for the cluster service and the cluster API library (which
// compiles this source in).
#pragma once

#include <string>

// A NUL-terminated UTF-16 text (surrogate pairs joined) as wide text; ""
// for null.
std::wstring wyqd_wide(const unsigned short* uni);
