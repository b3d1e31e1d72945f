// qdgl_ntarray.h: counted strings, the intrusive counting pointer, the
// interlocked counter and the copy-banning marker bases.
//
// qdgl_ntarray_of<T, N> is a value-semantics handle to an immutable,
// 0-terminated array shared by reference counting: copying a handle copies
// one pointer and increments a counter; every operation that "changes" a
// string builds a new representation.  Instances: qdgl_ntarray_of<char, 0>
// (narrow text) and qdgl_ntarray_of<unsigned short, 0> (UTF-16).  The length
// is not stored; length(), empty(), + and - scan the text each time.
//
// char elements compare as signed bytes in the compatibility build and as
// unsigned bytes in the core build; unsigned short elements as unsigned.
//
// Failures: an allocation that fails throws exc_not_enough_memory_t ("not
// enough memory") and leaves the string being built or assigned unchanged.
// Preconditions (not checked): substring() and find() need start <= length();
// operator- and operator-= need 0 <= n <= length().
//
// Threads: the count is interlocked, so representations may be shared freely
// between handles on different threads; one handle object must not be
// assigned or destroyed by two threads at once.
#pragma once

#include <stdint.h>

#include <atomic>
#include <new>
#include <type_traits>

#include "qdgl_build.h"
#include "qdgl_exc.h"

QDGL_NAMESPACE_BEGIN

// Marker bases: derive from them to forbid copying and/or assignment.
class qdgl_ban_copy {
 public:
  qdgl_ban_copy() = default;
  qdgl_ban_copy(const qdgl_ban_copy&) = delete;
  qdgl_ban_copy& operator=(const qdgl_ban_copy&) = default;
};
class qdgl_ban_assignment {
 public:
  qdgl_ban_assignment() = default;
  qdgl_ban_assignment(const qdgl_ban_assignment&) = default;
  qdgl_ban_assignment& operator=(const qdgl_ban_assignment&) = delete;
};
class qdgl_ban_copy_and_assignment {
 public:
  qdgl_ban_copy_and_assignment() = default;
  qdgl_ban_copy_and_assignment(const qdgl_ban_copy_and_assignment&) = delete;
  qdgl_ban_copy_and_assignment& operator=(const qdgl_ban_copy_and_assignment&) = delete;
};

// An interlocked 32-bit counter.  Every operation is one atomic instruction
// and may be used from any thread.
class qdgl_sync_value {
 public:
  qdgl_sync_value() : v_(0) {}
  explicit qdgl_sync_value(long v) : v_(static_cast<int32_t>(v)) {}
  qdgl_sync_value(const qdgl_sync_value&) = delete;
  qdgl_sync_value& operator=(const qdgl_sync_value&) = delete;

  long value() const { return v_.load(); }
  // Add or subtract 1; return the new value.
  // The counter wraps at 32 bits as the processor's interlocked
  // instructions do.
  long increment() { return wrap(v_.fetch_add(1), 1); }
  long decrement() { return wrap(v_.fetch_sub(1), -1); }
  // Stores v; returns the old value.
  long swap(long v) { return v_.exchange(static_cast<int32_t>(v)); }
#if defined(QDGL_BUILD_COMPAT)
  // Adds v; returns the new value.
  long add(long v) {
    const int32_t d = static_cast<int32_t>(v);
    return wrap(v_.fetch_add(d), d);
  }
  // Stores v when the value equals expected; returns the value found.
  long compare_and_swap(long expected, long v) {
    int32_t found = static_cast<int32_t>(expected);
    v_.compare_exchange_strong(found, static_cast<int32_t>(v));
    return found;
  }
#endif

 private:
  static long wrap(int32_t old, int32_t d) {
    return static_cast<int32_t>(static_cast<uint32_t>(old) + static_cast<uint32_t>(d));
  }
  std::atomic<int32_t> v_;
};

// Intrusive counting pointer to T, possibly null.  T carries its count as
// its first member, `qdgl_sync_value ref_count`, 0 when made; the pointer
// increments it when it takes an object and decrements it when it lets go,
// deleting the object at 0.
template <class T>
class qdgl_refcounted_pointer_to {
 public:
  qdgl_refcounted_pointer_to() : p_(nullptr) {}
  qdgl_refcounted_pointer_to(T* p) : p_(p) {
    if (p_) p_->ref_count.increment();
  }
  qdgl_refcounted_pointer_to(const qdgl_refcounted_pointer_to& o) : p_(o.p_) {
    if (p_) p_->ref_count.increment();
  }
  ~qdgl_refcounted_pointer_to() { let_go(p_); }

  // Takes the new object before letting go of the old one, so that
  // self-assignment is safe.
  qdgl_refcounted_pointer_to& operator=(T* p) {
    if (p) p->ref_count.increment();
    let_go(p_);
    p_ = p;
    return *this;
  }
  qdgl_refcounted_pointer_to& operator=(const qdgl_refcounted_pointer_to& o) {
    return *this = o.p_;
  }

  operator T*() const { return p_; }
  T* operator->() const { return p_; }

 private:
  static void let_go(T* p) {
    if (p && p->ref_count.decrement() == 0) delete p;
  }
  T* p_;
};

namespace qdgl_detail {
// Throws the library's allocation failure.
[[noreturn]] inline void no_memory(const char* file, int line) {
  throw exc_not_enough_memory_t(file, line, "not enough memory");
}
// The type through which elements of type T are ordered.
template <class T>
using order_t = std::conditional_t<std::is_same_v<T, char>, qdgl_char_order_t, T>;
}  // namespace qdgl_detail

// The shared representation of a counted string: the count and a heap block
// holding the elements and one terminating N.  Never changed once filled.
template <class T, int N>
class qdgl_ntarray_imp_of {
 public:
  qdgl_sync_value ref_count;
  T* data;

  // Takes ownership of a block made by duplicate() or concatenate() (or
  // null, filled in afterwards).
  explicit qdgl_ntarray_imp_of(T* block) : data(block) {}
  qdgl_ntarray_imp_of(const qdgl_ntarray_imp_of&) = delete;
  qdgl_ntarray_imp_of& operator=(const qdgl_ntarray_imp_of&) = delete;
  ~qdgl_ntarray_imp_of() { delete[] data; }

  // Number of elements before the first N; 0 for null.
  static unsigned get_length(const T* s) {
    unsigned n = 0;
    if (s)
      while (s[n] != T(N)) ++n;
    return n;
  }
  // A block of n + 1 elements: s's elements until n are copied or s ends,
  // then the terminator.  s may be null when n is 0.
  static T* duplicate(const T* s, unsigned n) {
    T* b = allocate(n);
    unsigned i = 0;
    for (; i < n && s[i] != T(N); ++i) b[i] = s[i];
    b[i] = T(N);
    return b;
  }
  // A block of na + nb + 1 elements: exactly na of a, exactly nb of b, then
  // the terminator.
  static T* concatenate(const T* a, unsigned na, const T* b, unsigned nb) {
    T* r = allocate(na + nb);
    for (unsigned i = 0; i < na; ++i) r[i] = a[i];
    for (unsigned i = 0; i < nb; ++i) r[na + i] = b[i];
    r[na + nb] = T(N);
    return r;
  }

 private:
  static T* allocate(unsigned n) {
    T* b = new (std::nothrow) T[static_cast<size_t>(n) + 1];
    if (!b) qdgl_detail::no_memory(__FILE__, __LINE__);
    return b;
  }
};

template <class T, int N>
class qdgl_ntarray_of {
  using imp = qdgl_ntarray_imp_of<T, N>;

 public:
  qdgl_ntarray_of() : rep_(make(nullptr, 0)) {}
  qdgl_ntarray_of(const T* s) : rep_(make(s, imp::get_length(s))) {}
  // At most n elements of s, fewer when s ends first.
  qdgl_ntarray_of(const T* s, unsigned n) : rep_(make(s, n)) {}
  qdgl_ntarray_of(const qdgl_ntarray_of& o) = default;
  qdgl_ntarray_of& operator=(const qdgl_ntarray_of& o) = default;
  qdgl_ntarray_of& operator=(const T* s) {
    rep_ = make(s, imp::get_length(s));
    return *this;
  }
  ~qdgl_ntarray_of() = default;

  // Valid while some handle holds the representation.
  operator const T*() const { return rep_->data; }

  unsigned length() const { return imp::get_length(rep_->data); }
  bool empty() const { return length() == 0; }

  // Up to n elements from index start (start <= length()).
  qdgl_ntarray_of substring(unsigned start, unsigned n) const {
    return qdgl_ntarray_of(rep_->data + start, n);
  }

  qdgl_ntarray_of operator+(const qdgl_ntarray_of& o) const {
    return qdgl_ntarray_of(concat_tag{}, rep_->data, o.rep_->data);
  }
  qdgl_ntarray_of operator+(const T* s) const {
    return qdgl_ntarray_of(concat_tag{}, rep_->data, s);
  }
  qdgl_ntarray_of operator+(T c) const {
    return qdgl_ntarray_of(concat_tag{}, rep_->data, length(), &c, 1);
  }
  // Append, then return a copy of the new value.
  qdgl_ntarray_of operator+=(const qdgl_ntarray_of& o) { return *this = *this + o; }
  qdgl_ntarray_of operator+=(const T* s) { return *this = *this + s; }
  qdgl_ntarray_of operator+=(T c) { return *this = *this + c; }

  // The text without its last n elements (0 <= n <= length()).
  qdgl_ntarray_of operator-(int n) const {
    return qdgl_ntarray_of(rep_->data, static_cast<unsigned>(static_cast<int>(length()) - n));
  }
  qdgl_ntarray_of operator-=(int n) { return *this = *this - n; }

  // Two texts: the same comparison as with the other's characters (one
  // operator, so that C++20 finds no second, reversed candidate).
  bool operator==(const qdgl_ntarray_of& o) const { return compare(rep_->data, o.rep_->data) == 0; }
  bool operator==(const T* s) const { return compare(rep_->data, s) == 0; }
  bool operator!=(const T* s) const { return compare(rep_->data, s) != 0; }
  bool operator<(const T* s) const { return compare(rep_->data, s) < 0; }
  bool operator<=(const T* s) const { return compare(rep_->data, s) <= 0; }
  bool operator>(const T* s) const { return compare(rep_->data, s) > 0; }
  bool operator>=(const T* s) const { return compare(rep_->data, s) >= 0; }

  // Elements from start to the first c at or after start (0 when the element
  // at start matches), or -1 when there is none.  The compatibility build has
  // it for char only.
  int find(T c, unsigned start) const requires(qdgl_build_core || std::is_same_v<T, char>) {
    const T* d = rep_->data;
    for (unsigned i = start; d[i] != T(N); ++i)
      if (d[i] == c) return static_cast<int>(i - start);
    return -1;
  }

 private:
  struct concat_tag {};
  qdgl_ntarray_of(concat_tag t, const T* a, const T* b)
      : qdgl_ntarray_of(t, a, imp::get_length(a), b, imp::get_length(b)) {}
  qdgl_ntarray_of(concat_tag, const T* a, unsigned na, const T* b, unsigned nb) {
    imp* r = new_rep();
    try {
      r->data = imp::concatenate(a, na, b, nb);
    } catch (...) {
      delete r;
      throw;
    }
    rep_ = r;
  }

  // A new representation (allocated first), then its block.
  static imp* new_rep() {
    imp* r = new (std::nothrow) imp(nullptr);
    if (!r) qdgl_detail::no_memory(__FILE__, __LINE__);
    return r;
  }
  static imp* make(const T* s, unsigned n) {
    imp* r = new_rep();
    try {
      r->data = imp::duplicate(s, n);
    } catch (...) {
      delete r;
      throw;
    }
    return r;
  }

  static int compare(const T* a, const T* b) {
    using O = qdgl_detail::order_t<T>;
    if (!b) b = empty_text();
    while (*a != T(N) && *a == *b) ++a, ++b;
    const O x = static_cast<O>(*a), y = static_cast<O>(*b);
    return x > y ? 1 : (x < y ? -1 : 0);
  }
  static const T* empty_text() {
    static const T e[1] = {T(N)};
    return e;
  }

  qdgl_refcounted_pointer_to<imp> rep_;
};

#if defined(QDGL_BUILD_CORE)
// Sets n bytes at p to 0.
void qdgl_str_zero(void* p, unsigned n);
#endif

QDGL_NAMESPACE_END
