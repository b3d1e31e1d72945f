// qdgl_bytes.h: shared byte vectors and single-owner heap arrays.
//
// qdgl_refcounted_vector_of<T> is a byte string with value semantics whose
// copies share one immutable representation by reference counting: the
// payload of BIN values, registry binary data, stored control results.  It
// is the counted string without the terminating 0 and with an explicit
// length, so it holds any byte, 0 included.  Every operation that yields a
// different content makes a new representation.  The system uses it with
// T = unsigned char.
//
// qdgl_local_array_of<T> is a heap array with one owner that cannot be
// copied: element storage of qdgl_value_array and qdgl_bitstr, scratch
// buffers.  It does not know its element count; the owner keeps it.
//
// Failures: every allocation is tested; when memory is exhausted the
// operation throws exc_not_enough_memory_t ("not enough memory") and the
// object keeps its previous content (resize and operator+ allocate before
// they free or assign anything).  A negative count given to the vector
// constructor, or a null data pointer with a positive count, throws
// exc_invalid_parameter_t ("exc_invalid_parameter").
//
// Threads: the vector's count is interlocked, so representations may be
// shared between threads; one vector object, and one local array, is used
// by one thread at a time.
#pragma once

#include <stddef.h>

#include <new>

#include "qdgl_build.h"
#include "qdgl_exc.h"
#include "qdgl_ntarray.h"

QDGL_NAMESPACE_BEGIN

// The shared representation of a vector: count, data block (length + 1
// elements, the last one allocated but not set; null for the empty vector
// of the default constructor) and length.  Never changed once filled.
template <class T>
class qdgl_refcounted_vector_imp_of {
 public:
  qdgl_sync_value ref_count;
  T* data;
  unsigned length;

  // Takes ownership of a block made by duplicate() or concatenate(), or null.
  qdgl_refcounted_vector_imp_of(T* block, unsigned n) : data(block), length(n) {}
  qdgl_refcounted_vector_imp_of(const qdgl_refcounted_vector_imp_of&) = delete;
  qdgl_refcounted_vector_imp_of& operator=(const qdgl_refcounted_vector_imp_of&) = delete;
  ~qdgl_refcounted_vector_imp_of() { delete[] data; }

  // A new block of n + 1 elements holding exactly the n elements of data
  // (no stop at a 0 element).  data may be null when n is 0.
  static T* duplicate(const T* data, unsigned n) {
    T* b = allocate(n);
    for (unsigned i = 0; i < n; ++i) b[i] = data[i];
    return b;
  }
  // A new block of na + nb + 1 elements: the na elements of a, then the nb
  // elements of b.
  static T* concatenate(const T* a, unsigned na, const T* b, unsigned nb) {
    T* r = allocate(na + nb);
    for (unsigned i = 0; i < na; ++i) r[i] = a[i];
    for (unsigned i = 0; i < nb; ++i) r[na + i] = b[i];
    return r;
  }

 private:
  static T* allocate(unsigned n) {
    T* b = new (std::nothrow) T[static_cast<size_t>(n) + 1];
    if (!b) qdgl_detail::no_memory(__FILE__, __LINE__);
    return b;
  }
};

template <class T>
class qdgl_refcounted_vector_of {
  using imp = qdgl_refcounted_vector_imp_of<T>;

 public:
  // The empty vector: null data, length 0.
  qdgl_refcounted_vector_of() : rep_(new_rep(nullptr, 0)) {}
  // A copy of the n elements at data.
  qdgl_refcounted_vector_of(const T* data, int n) : rep_(make(data, n)) {}
  qdgl_refcounted_vector_of(const qdgl_refcounted_vector_of&) = default;
  qdgl_refcounted_vector_of& operator=(const qdgl_refcounted_vector_of&) = default;
  ~qdgl_refcounted_vector_of() = default;

  unsigned length() const { return rep_->length; }
  // The elements (null for the default-constructed vector); valid while some
  // vector holds the representation.
  operator const T*() const { return rep_->data; }

  // A new vector: this vector's elements, then o's.  Both are unchanged.
  qdgl_refcounted_vector_of operator+(const qdgl_refcounted_vector_of& o) const {
    const unsigned na = rep_->length, nb = o.rep_->length;
    T* block = imp::concatenate(rep_->data, na, o.rep_->data, nb);
    return qdgl_refcounted_vector_of(adopt_tag{}, block, na + nb);
  }

  // -1, 0 or 1: elements compared as unsigned values at the first index
  // where they differ, else the shorter vector first.
  static int compare(const qdgl_refcounted_vector_of* a, const qdgl_refcounted_vector_of* b) {
    const T* x = a->rep_->data;
    const T* y = b->rep_->data;
    const unsigned na = a->rep_->length, nb = b->rep_->length;
    for (unsigned i = 0; i < na && i < nb; ++i) {
      if (x[i] != y[i]) return unsigned_of(x[i]) < unsigned_of(y[i]) ? -1 : 1;
    }
    return na < nb ? -1 : (na > nb ? 1 : 0);
  }

  // The number of elements from index start to the first element equal to
  // c at or after start (0 when the element at start matches), or -1 when
  // there is none.  A start at or beyond the length finds nothing.
  int find(const T c, unsigned start) const {
    const T* d = rep_->data;
    for (unsigned i = start; i < rep_->length; ++i)
      if (d[i] == c) return static_cast<int>(i - start);
    return -1;
  }

 private:
  // Adopts a block made by imp (freed again when the representation cannot
  // be made).
  struct adopt_tag {};
  qdgl_refcounted_vector_of(adopt_tag, T* block, unsigned n) : rep_(adopt(block, n)) {}

  static auto unsigned_of(T v) {
    if constexpr (sizeof(T) == 1)
      return static_cast<unsigned char>(v);
    else
      return v;
  }
  static imp* new_rep(T* block, unsigned n) {
    imp* r = new (std::nothrow) imp(block, n);
    if (!r) qdgl_detail::no_memory(__FILE__, __LINE__);
    return r;
  }
  static imp* adopt(T* block, unsigned n) {
    try {
      return new_rep(block, n);
    } catch (...) {
      delete[] block;
      throw;
    }
  }
  static imp* make(const T* data, int n) {
    if (n < 0 || (n > 0 && !data))
      throw exc_invalid_parameter_t(__FILE__, __LINE__, "exc_invalid_parameter");
    imp* r = new_rep(nullptr, 0);
    try {
      r->data = imp::duplicate(data, static_cast<unsigned>(n));
    } catch (...) {
      delete r;
      throw;
    }
    r->length = static_cast<unsigned>(n);
    return r;
  }

  qdgl_refcounted_pointer_to<imp> rep_;
};

// A heap array of T with a single owner.  Elements are made by array
// allocation (for qdgl_value: null values).  Indexing is not checked.
template <class T>
class qdgl_local_array_of : qdgl_ban_copy {
 public:
  qdgl_local_array_of() : p_(nullptr) {}
  explicit qdgl_local_array_of(unsigned n) : p_(allocate(n)) {}
  // Copying would free the block twice.
  qdgl_local_array_of& operator=(const qdgl_local_array_of&) = delete;
  ~qdgl_local_array_of() { delete[] p_; }

  // Frees the block held and takes ownership of p; returns p.
  T* operator=(T* p) {
    if (p != p_) {
      delete[] p_;
      p_ = p;
    }
    return p;
  }

  operator T*() const { return p_; }
  T& operator[](unsigned i) const { return p_[i]; }
  T& operator[](int i) const { return p_[i]; }

  // A new block of n elements replaces the old one, whose elements are
  // dropped, not copied.  The old block is kept when allocation fails.
  void resize(unsigned n) {
    T* b = allocate(n);
    delete[] p_;
    p_ = b;
  }

  // Exchanges the blocks of two arrays; nothing is allocated.
  void swap(qdgl_local_array_of& o) noexcept {
    T* t = p_;
    p_ = o.p_;
    o.p_ = t;
  }

 private:
  static T* allocate(unsigned n) {
    T* b = new (std::nothrow) T[n];
    if (!b) qdgl_detail::no_memory(__FILE__, __LINE__);
    return b;
  }
  T* p_;
};

QDGL_NAMESPACE_END
