// qdgl_value_array.h: the ordered list of values that an array value holds.
//
// The array owns its elements; copying it copies every element.  Its
// storage always holds exactly size() values: every change of size makes a
// new block, so building an array by single appends costs on the order of n
// squared element moves (arrays carried by requests hold tens of elements).
//
// Build differences: the compatibility build's += of a value flattens an
// array value one level (its elements are appended) and it offers += of an
// array and -=; the core build's += appends the value as one element even
// when it is an array, and it has no += of an array and no -=.
//
// Equality and order use the element comparisons of qdgl_value: equality
// counts unknown (a null element) as equal and never throws; the order is
// lexicographic and throws exc_invalid_operation_t for elements of
// different kinds that are not both bool-like.
//
// Failures: operator[] with an index not below the size throws
// exc_domain_overflow_t ("exc_domain_overflow"); allocation failure throws
// exc_not_enough_memory_t ("not enough memory") and leaves the array as it
// was.  A reference from operator[] is valid until the next =, += or -= of
// the array or its destruction.
//
// Threads: nothing is locked; an array is used by one thread at a time.
#pragma once

#include "qdgl_value.h"

QDGL_NAMESPACE_BEGIN

class qdgl_value_array {
 public:
  qdgl_value_array();
  qdgl_value_array(const qdgl_value_array& o);
  ~qdgl_value_array();
  qdgl_value_array& operator=(const qdgl_value_array& o);

  // Appends v; in the compatibility build an array v contributes its
  // elements instead (one level).
  qdgl_value_array& operator+=(const qdgl_value& v);
#if defined(QDGL_BUILD_COMPAT)
  // Appends every element of a, unchanged.
  qdgl_value_array& operator+=(const qdgl_value_array& a);
  // Removes every element equal (== true) to v, or to an element of v when
  // v is an array; the others keep their order.  Null never matches.
  qdgl_value_array& operator-=(const qdgl_value& v);
  qdgl_value_array& operator-=(const qdgl_value_array& a);
#endif

  bool operator==(const qdgl_value_array& o) const;
  bool operator<(const qdgl_value_array& o) const;

  qdgl_value& operator[](unsigned i);
  const qdgl_value& operator[](unsigned i) const;
  unsigned get_size() const { return size_; }
  // Whether some element is equal (== true) to v; null never matches.
  bool contains(qdgl_value v) const;

 private:
  friend class qdgl_value_builder;
  // Replaces the storage by the n elements of block (taken over).
  void adopt(qdgl_local_array_of<qdgl_value>& block, unsigned n);
  // Appends the n values at v, copying them.
  void append(const qdgl_value* v, unsigned n);

  unsigned size_;
  qdgl_local_array_of<qdgl_value> elements_;
};

// Writes the elements between "(" and ")", separated by ", ", each in its
// own text form.  Compatibility build: ") " ends it (the array value adds
// one more blank).  Core build: ")" ends it, and a narrow-string element is
// written between single quotes, nothing doubled.
qdgl_output& operator<<(qdgl_output& out, const qdgl_value_array& a);

QDGL_NAMESPACE_END
