// Values with their compatibility-build text, shared by the text-form tests
// and their child program.  Each entry: the value written, its exact text,
// and the value read back (the kind may change: end-of-input reads as the
// INT -1, bool3 true as BOOL true).
#pragma once

#include <string>
#include <vector>

#include "qdgl_value.h"

namespace qdgl_examples {

struct example {
  const char* name;
  qdgl_value written;
  std::string text;
  qdgl_value read;
};

// An array value of the given elements, each one element (an array
// element stays nested in both builds).
inline qdgl_value array_of(std::initializer_list<qdgl_value> elements) {
  qdgl_value_array a;
  for (const qdgl_value& e : elements) {
    a += qdgl_value();
    a[a.get_size() - 1] = e;
  }
  return qdgl_value(a);
}

// Whether a and b are the same value: the same kind and content, arrays
// element by element (null equals null here).
inline bool same(const qdgl_value& a, const qdgl_value& b) {
  if (!a.is_same_type(b)) return false;
  if (a.is_null()) return true;
  if (a.is_value_array()) {
    const qdgl_value_array& x = a.as_value_array();
    const qdgl_value_array& y = b.as_value_array();
    if (x.get_size() != y.get_size()) return false;
    for (unsigned i = 0; i < x.get_size(); ++i)
      if (!same(x[i], y[i])) return false;
    return true;
  }
  return (a == b).as_bool();
}

inline const unsigned short* u16(const char16_t* s) {
  return reinterpret_cast<const unsigned short*>(s);
}

inline std::vector<example> text_examples() {
  const unsigned char bin[] = {0x01, 0xAB};
  const unsigned char all_bytes[] = {0x00, 0x7F, 0x80, 0xFF};
  return {
      {"int", qdgl_value(5), "5  ", qdgl_value(5)},
      {"str", qdgl_value("it's"), "'it''s' ", qdgl_value("it's")},
      {"uni", qdgl_value(u16(u"ab")), "\"ab\"  ", qdgl_value(u16(u"ab"))},
      {"bin", qdgl_value(qdgl_refcounted_vector_of<unsigned char>(bin, 2)), "#01ab ",
       qdgl_value(qdgl_refcounted_vector_of<unsigned char>(bin, 2))},
      {"null", qdgl_value(), "null ", qdgl_value()},
      {"true", qdgl_value(true), "true ", qdgl_value(true)},
      {"false", qdgl_value(false), "false ", qdgl_value(false)},
      {"bool3 true", qdgl_value(qdgl_bool3_true), "true ", qdgl_value(true)},
      {"bool3 false", qdgl_value(qdgl_bool3_false), "false ", qdgl_value(false)},
      {"bool3 unknown", qdgl_value(qdgl_bool3_unknown), "unknown ", qdgl_value(qdgl_bool3_unknown)},
      {"array", array_of({qdgl_value(1), qdgl_value("a")}), "(1  , 'a' )  ",
       array_of({qdgl_value(1), qdgl_value("a")})},
      {"empty array", array_of({}), "()  ", array_of({})},
      {"most negative", qdgl_value(-2147483647 - 1), "-2147483648  ", qdgl_value(-2147483647 - 1)},
      {"most positive", qdgl_value(2147483647), "2147483647  ", qdgl_value(2147483647)},
      {"zero", qdgl_value(0), "0  ", qdgl_value(0)},
      {"empty str", qdgl_value(""), "'' ", qdgl_value("")},
      {"quotes only", qdgl_value("''"), "'''''' ", qdgl_value("''")},
      {"str with line end", qdgl_value("a\r\nb"), "'a\r\nb' ", qdgl_value("a\r\nb")},
      {"uni with quote", qdgl_value(u16(u"a\"b")), "\"a\"\"b\"  ", qdgl_value(u16(u"a\"b"))},
      {"uni e acute", qdgl_value(u16(u"\u00e9")), "\"\xc3\xa9\"  ", qdgl_value(u16(u"\u00e9"))},
      {"uni pair", qdgl_value(u16(u"\U0001F600")), "\"\xf0\x9f\x98\x80\"  ",
       qdgl_value(u16(u"\U0001F600"))},
      {"empty bin", qdgl_value(qdgl_refcounted_vector_of<unsigned char>()), "# ",
       qdgl_value(qdgl_refcounted_vector_of<unsigned char>())},
      {"bin bounds", qdgl_value(qdgl_refcounted_vector_of<unsigned char>(all_bytes, 4)),
       "#007f80ff ", qdgl_value(qdgl_refcounted_vector_of<unsigned char>(all_bytes, 4))},
      {"mixed array",
       array_of({qdgl_value(), qdgl_value(true), qdgl_value(-7), qdgl_value(u16(u"x")),
                 qdgl_value(qdgl_refcounted_vector_of<unsigned char>(bin, 1))}),
       "(null , true , -7  , \"x\"  , #01 )  ",
       array_of({qdgl_value(), qdgl_value(true), qdgl_value(-7), qdgl_value(u16(u"x")),
                 qdgl_value(qdgl_refcounted_vector_of<unsigned char>(bin, 1))})},
  };
}

}  // namespace qdgl_examples
