// wyqd_utf16.h: the wire's UTF-16 texts as the platform's wide text, one
// conversion for the cluster service and the cluster API library (which
// compiles this source in).
#pragma once

#include <string>

// A NUL-terminated UTF-16 text (surrogate pairs joined) as wide text; ""
// for null.
std::wstring wyqd_wide(const unsigned short* uni);

// Wide text as UTF-16 (characters above 0xFFFF as surrogate pairs, anything
// past 0x10FFFF as U+FFFD), without a terminating NUL; "" for null.
std::basic_string<unsigned short> wyqd_utf16(const wchar_t* text);
