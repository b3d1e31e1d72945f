// The stream side of exceptions: their text form and the invalid-token
// exception that shows the input at hand.
#include <string>

#include "qdgl_exc.h"
#include "qdgl_input.h"
#include "qdgl_output.h"

QDGL_NAMESPACE_BEGIN

qdgl_output& operator<<(qdgl_output& out, const exc_t& e) {
  const qdgl_ntarray_of<char, 0> file(e.file);
  const qdgl_ntarray_of<char, 0> text(e.text);
  out << "exc " << qdgl_str_quoted(file, '\'') << " " << e.line << " "
      << static_cast<unsigned long>(e.code) << " " << qdgl_str_quoted(text, '\'');
  return out;
}

void token_throw_fnc(const char* file, int line, qdgl_input& in) {
  std::string text = "Invalid token found near: <";
  // The end of input ends the excerpt; it must not replace the exception.
  const bool throws = in.throw_on_eoi(false);
  int taken = 0;
  for (; taken < 80; ++taken) {
    if (in.empty()) break;
    char c = in.get_char();
    if (c == 0 || in.empty()) break;
    text += c;
  }
  in.throw_on_eoi(throws);
  if (taken == 80) text += " ...";
  text += ">";
  throw exc_invalid_token_t(file, line, text.c_str());
}

QDGL_NAMESPACE_END
