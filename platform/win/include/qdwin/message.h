// The system's message texts of Windows error numbers, as FormatMessage
// gives them from the system in its default language, with inserts.
//
// One table holds the texts of the numbers the product's layers report
// (errors.h); a number it does not hold has no text.  Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qdwin {

// The text of code without its line break ("The system cannot find the
// file specified."), or null when the table has none.  Inserts stay as
// written ("%1 is not a valid Win32 application.").
const char* message_text(uint32_t code);

// FormatMessage from the system: the text of code as the system gives it,
// its line break ("\r\n") included, with inserts: "%1" to "%99" is
// inserts[n-1] (a missing insert stays as written), "%1!u!" formats the
// insert, a number, by the printf conversion between the '!' (u, d, x, X,
// lu, ...), "%%" is '%', "%n" a line break and "%0" ends the text without
// its line break.  false with ERROR_MR_MID_NOT_FOUND (317) when the table
// has no text.
bool format_message(uint32_t code, const std::vector<std::string>& inserts, std::string* out);

// FormatMessage from a string: text with the inserts as above.
std::string format_message_string(const char* text, const std::vector<std::string>& inserts);

}  // namespace qdwin
