// Helpers shared by the tests of the data model, the database object and
// the file: the text of the exception a call throws, and an object's text
// form as a string.
#pragma once

#include <functional>
#include <string>

#include "qdgl_exc.h"
#include "qdgl_ntarray.h"
#include "qdgl_output.h"

namespace qdql_test {

// The text of the exc_t that f throws, or "<no exception>".
inline std::string exception_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const exc_t& e) {
    return e.text;
  }
  return "<no exception>";
}

// What object.stream_out writes.
template <class T>
std::string streamed(const T& object) {
  qdgl_ntarray_of<char, 0> s;
  qdgl_output_str out(s);
  object.stream_out(out);
  return static_cast<const char*>(s);
}

}  // namespace qdql_test
