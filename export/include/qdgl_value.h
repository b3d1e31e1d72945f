// qdgl_value.h: the general library's tagged value.
//
// A qdgl_value is a small handle to one immutable kind object: null, a
// boolean, a three-valued boolean, a signed 32-bit integer, a narrow string,
// a wide (UTF-16) string, a byte string or an array of values; the
// compatibility build adds the end-of-input and end-of-line markers that
// only the value reader makes.  A value changes by replacing its kind
// object.  Null, bool and bool3 values share six process-wide objects, so
// copying them allocates nothing; the other kinds are owned by one value
// (strings and byte strings share their counted text between copies).
// The reader makes its kind objects in slots that each thread caches for
// the next ones, and holds a narrow string of up to 95 characters in its
// kind object, making the counted string (as_str) on first request, and
// the elements of an array of up to 8 elements in the array's kind object.
//
// Comparisons give a qdgl_bool3: anything compared with a null value (the
// markers included) is unknown; values of different kinds are unequal,
// except a bool against a bool3, which compare as bool3 codes.  Ordering
// values of different kinds (other than bool against bool3) throws
// exc_invalid_operation_t ("exc_invalid_operation").
//
// Build differences: the compatibility build (wygl) has the markers,
// is_eoi, is_uni_ex, as_bytes, +=, -= and the multi-string constructor; its
// as_bool of a wrong kind returns false (and traces), while the core build
// (qdgl) throws for every wrong conversion.
//
// Text form (stream_out, operator<< and, in the compatibility build,
// operator>>): the compatibility build writes a sequence of values that
// its reader reads back value by value; the core build writes a display
// form without separators and has no reader.  The reader's errors throw
// exc_invalid_token_t (with the text that follows the error as context)
// or, for an unterminated string, exc_unexpected_end_of_input_t; integer
// literals outside the 32-bit range are refused ("illegal input"), and
// arrays nest at most qdgl_value_max_depth levels deep.
//
// Failures: a conversion the kind does not offer throws exc_invalid_cast_t
// ("exc_invalid_cast"); allocation failure throws exc_not_enough_memory_t
// ("not enough memory"), and a value under assignment keeps its previous
// content.  Pointers and references returned by conversions stay valid
// while some value holds that kind object.
//
// Threads: one value object is used by one thread at a time (as_str of a
// value read from text counts as a change); values on
// different threads may share kind objects and counted text freely.  The
// shared objects are made safely on first use from any thread.
#pragma once

#include <stdarg.h>

#include "qdgl_bool3.h"
#include "qdgl_build.h"
#include "qdgl_bytes.h"
#include "qdgl_exc.h"
#include "qdgl_ntarray.h"

QDGL_NAMESPACE_BEGIN

class qdgl_value_base;
class qdgl_value_array;
class qdgl_value_builder;
class qdgl_output;
class qdgl_input;

class qdgl_value {
 public:
  // Null.
  qdgl_value();
  qdgl_value(const qdgl_value& v);
  // Bool; a byte other than 0 or 1 throws exc_assertion_failed_t.
  qdgl_value(bool b);
  // Bool3; a code other than -1, 0 or 1 throws exc_assertion_failed_t.
  qdgl_value(qdgl_bool3 b);
  qdgl_value(qdgl_bool3_value b);
  qdgl_value(int i);
  // STR / UNI holding a copy of the text; a null pointer gives the empty
  // string, never null.
  qdgl_value(const char* s);
  qdgl_value(const unsigned short* s);
  // STR / UNI / BIN sharing the representation.
  qdgl_value(const qdgl_ntarray_of<char, 0>& s);
  qdgl_value(const qdgl_ntarray_of<unsigned short, 0>& s);
  qdgl_value(const qdgl_refcounted_vector_of<unsigned char>& b);
  // An array value holding a copy of a.
  qdgl_value(const qdgl_value_array& a);
#if defined(QDGL_BUILD_COMPAT)
  // An array of UNI values, one per string of the UTF-16 multi-string (each
  // string ended by a 0 unit, the whole by an empty string) at *p; *p is
  // read, not changed.  A null p or *p gives an empty array.
  qdgl_value(const unsigned short** p);
#endif
  ~qdgl_value();

  // Each takes the kind object that the matching constructor makes, then
  // releases the old one.
  qdgl_value& operator=(const qdgl_value& v);
  qdgl_value& operator=(bool b);
  qdgl_value& operator=(qdgl_bool3 b);
  qdgl_value& operator=(qdgl_bool3_value b);
  qdgl_value& operator=(int i);
  qdgl_value& operator=(const char* s);
  qdgl_value& operator=(const unsigned short* s);
  qdgl_value& operator=(const qdgl_ntarray_of<char, 0>& s);
  qdgl_value& operator=(const qdgl_ntarray_of<unsigned short, 0>& s);
  qdgl_value& operator=(const qdgl_refcounted_vector_of<unsigned char>& b);
  qdgl_value& operator=(const qdgl_value_array& a);

  // Replaces the content with the next argument(s) of a variable argument
  // list, read as the current kind takes them: bool an int 0 or 1, bool3 an
  // int -1, 0 or 1, int an int, str a const char*, uni a const unsigned
  // short*, bin a const unsigned char* then an int byte count.  A null value
  // throws exc_invalid_operation_t, an array (or marker) value
  // exc_invariant_failed_t, a bad bool or bool3 argument
  // exc_assertion_failed_t; the value is then unchanged.
  qdgl_value& assign(va_list& args);

  // Exchanges the two kind objects; nothing is copied.
  void swap(qdgl_value& other);
  // Whether the two values are of the same kind.
  bool is_same_type(const qdgl_value& other) const;

  // Tests.  is_null is true for the markers too.
  bool is_null() const;
#if defined(QDGL_BUILD_COMPAT)
  bool is_eoi() const;
#endif
  bool is_bool() const;
  bool is_bool3() const;  // bool and bool3
  bool is_int() const;
  bool is_charp() const;
  bool is_unicharp() const;
  bool is_binaryp() const;
  bool is_str() const;
  bool is_uni() const;
#if defined(QDGL_BUILD_COMPAT)
  // A UNI value holding a '%'.
  bool is_uni_ex() const;
#endif
  bool is_bin() const;
  bool is_value_array() const;

  // Conversions.
  bool as_bool() const;
  qdgl_bool3 as_bool3() const;
  int as_int() const;
  const char* as_charp() const;
  const unsigned short* as_unicharp() const;
  const unsigned char* as_binaryp() const;
  const qdgl_ntarray_of<char, 0>& as_str() const;
  const qdgl_ntarray_of<unsigned short, 0>& as_uni() const;
  const qdgl_refcounted_vector_of<unsigned char>& as_bin() const;
#if defined(QDGL_BUILD_COMPAT)
  // The elements of an array of UNI values as a registry multi-string:
  // each element's UTF-16 units (low byte first) with its 0 unit, then one
  // more 0 unit.  An element of another kind throws exc_invalid_cast_t.
  const qdgl_refcounted_vector_of<unsigned char> as_bytes() const;
#endif
  const qdgl_value_array& as_value_array() const;

  operator bool() const { return as_bool(); }
  operator int() const { return as_int(); }
  operator const char*() const { return as_charp(); }
  operator const unsigned short*() const { return as_unicharp(); }

  // Three-valued comparisons.  != is the three-valued not of ==; a > b is
  // b < a; a <= b is !(b < a); a >= b is !(a < b).
  qdgl_bool3 operator==(const qdgl_value& o) const;
  qdgl_bool3 operator!=(const qdgl_value& o) const;
  qdgl_bool3 operator<(const qdgl_value& o) const;
  qdgl_bool3 operator>(const qdgl_value& o) const;
  qdgl_bool3 operator<=(const qdgl_value& o) const;
  qdgl_bool3 operator>=(const qdgl_value& o) const;

#if defined(QDGL_BUILD_COMPAT)
  // A value that is not an array first becomes the array of its previous
  // content; then v is appended (an array v contributes its elements) or a's
  // elements are appended unchanged.
  qdgl_value& operator+=(const qdgl_value& v);
  qdgl_value& operator+=(const qdgl_value_array& a);
  // On an array: removes every element equal to v (to an element of v when
  // v is an array) or to an element of a.  On any other kind: throws
  // exc_should_not_execute_t.
  qdgl_value& operator-=(const qdgl_value& v);
  qdgl_value& operator-=(const qdgl_value_array& a);
#endif

  // The text form; nothing is flushed.
  void stream_out(qdgl_output& out) const;
  // The length of the text form as the core build's display counts it.
  unsigned output_length() const;

 private:
  friend class qdgl_value_builder;
  explicit qdgl_value(qdgl_value_base* kind) : kind_(kind) {}
  // Takes a new kind object (already made) and releases the old one.
  qdgl_value& take(qdgl_value_base* kind);

  qdgl_value_base* kind_;
};

// Writes v's text form (v.stream_out(out)); returns out.
qdgl_output& operator<<(qdgl_output& out, const qdgl_value& v);

#if defined(QDGL_BUILD_COMPAT)
// The deepest nesting of arrays that the reader accepts.
inline constexpr unsigned qdgl_value_max_depth = 256;

// Reads one value of the text form into v (turning in's throw_on_eoi off
// for good).  At the character 0xFF (a file input's end) it gives the
// end-of-input value, at a NUL (a string input's end, the end of a
// message) the end-of-line value.  Nested arrays are flattened.  On error v
// is null; the characters read, the context included, are consumed.
qdgl_input& operator>>(qdgl_input& in, qdgl_value& v);
#endif

QDGL_NAMESPACE_END

#include "qdgl_value_array.h"
