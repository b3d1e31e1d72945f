// The kind objects behind qdgl_value (library-internal).
//
// Each value points to one kind object.  The null, bool and bool3 objects
// (and the reader's end-of-input and end-of-line markers) are shared for the
// life of the process: clone returns the object itself and release does
// nothing.  Every other kind is owned by one value: clone makes a new
// object (strings and byte strings share their counted representation) and
// release destroys it.  A kind object never changes after construction,
// except an array's elements, which only its owning value changes.
//
// The base answers false to every test and fails every conversion: as_bool
// returns false in the compatibility build, everything else throws
// exc_invalid_cast_t; the compatibility build traces these failures.
#pragma once

#include "qdgl_value.h"

QDGL_NAMESPACE_BEGIN

// Type codes of the kinds, per build.
enum qdgl_value_type_code {
#if defined(QDGL_BUILD_COMPAT)
  qdgl_type_null = 0,
  qdgl_type_eoi = 1,
  qdgl_type_eol = 2,
  qdgl_type_bool = 3,
  qdgl_type_bool3 = 4,
  qdgl_type_int = 5,
  qdgl_type_str = 6,
  qdgl_type_uni = 7,
  qdgl_type_bin = 8,
  qdgl_type_array = 9,
#else
  qdgl_type_null = 0,
  qdgl_type_bool = 1,
  qdgl_type_bool3 = 2,
  qdgl_type_int = 3,
  qdgl_type_str = 4,
  qdgl_type_uni = 5,
  qdgl_type_bin = 6,
  qdgl_type_array = 7,
#endif
};

// The virtual interface, in the slot order of each build.
class qdgl_value_base : qdgl_ban_copy_and_assignment {
 public:
  qdgl_value_base() = default;
  virtual qdgl_value_base* clone() const = 0;
  // May throw: destroying a shared object is refused.  Inline, so that
  // releasing a kind object makes no call for its base.
  virtual ~qdgl_value_base() noexcept(false) = default;
  virtual void release() = 0;
  // Only ever called on two objects of the same type code.
  virtual bool operator==(const qdgl_value_base& o) const = 0;
  virtual bool operator<(const qdgl_value_base& o) const = 0;
#if defined(QDGL_BUILD_COMPAT)
  virtual void operator+=(const qdgl_value_array& a);
  virtual void operator+=(const qdgl_value& v);
  virtual void operator-=(const qdgl_value_array& a);
  virtual void operator-=(const qdgl_value& v);
#endif
  virtual int type() const = 0;

  virtual bool is_null() const { return false; }
#if defined(QDGL_BUILD_COMPAT)
  virtual bool is_eoi() const { return false; }
  virtual bool is_eol() const { return false; }
#endif
  virtual bool is_bool() const { return false; }
  virtual bool is_bool3() const { return false; }
  virtual bool is_int() const { return false; }
  virtual bool is_charp() const { return false; }
  virtual bool is_unicharp() const { return false; }
  virtual bool is_binaryp() const { return false; }
  virtual bool is_str() const { return false; }
  virtual bool is_uni() const { return false; }
#if defined(QDGL_BUILD_COMPAT)
  virtual bool is_uni_ex() const { return false; }
#endif
  virtual bool is_bin() const { return false; }
  virtual bool is_value_array() const { return false; }

  virtual bool as_bool() const;
  virtual qdgl_bool3 as_bool3() const;
  virtual int as_int() const;
  virtual const char* as_charp() const;
  virtual const unsigned short* as_unicharp() const;
  virtual const unsigned char* as_binaryp() const;
  virtual const qdgl_ntarray_of<char, 0>& as_str() const;
  virtual const qdgl_ntarray_of<unsigned short, 0>& as_uni() const;
  virtual const qdgl_refcounted_vector_of<unsigned char>& as_bin() const;
#if defined(QDGL_BUILD_COMPAT)
  virtual const qdgl_refcounted_vector_of<unsigned char> as_bytes() const;
#endif
  virtual const qdgl_value_array& as_value_array() const;

  virtual void stream_out(qdgl_output& out) const = 0;
  virtual unsigned output_length() const = 0;
};

// Base of the shared kinds.  Their objects live in static storage for the
// life of the process and are never freed.
class qdgl_value_static : public qdgl_value_base {
 public:
  qdgl_value_base* clone() const override { return const_cast<qdgl_value_static*>(this); }
  void release() override {}
  // delete of a shared object is refused: the destructor throws
  // exc_should_not_execute_t, and the storage is static, so there is
  // nothing to free.
  ~qdgl_value_static() noexcept(false) override;
  static void operator delete(void*) {}
};

class value_null_t : public qdgl_value_static {
 public:
  bool operator==(const qdgl_value_base& o) const override;
  bool operator<(const qdgl_value_base& o) const override;
  int type() const override { return qdgl_type_null; }
  bool is_null() const override { return true; }
  void stream_out(qdgl_output& out) const override;
  unsigned output_length() const override { return 4; }
};

#if defined(QDGL_BUILD_COMPAT)
class value_eoi_t : public value_null_t {
 public:
  int type() const override { return qdgl_type_eoi; }
  bool is_eoi() const override { return true; }
  void stream_out(qdgl_output& out) const override;
  unsigned output_length() const override { return 1; }
};

class value_eol_t : public value_null_t {
 public:
  int type() const override { return qdgl_type_eol; }
  bool is_eol() const override { return true; }
  void stream_out(qdgl_output& out) const override;
  unsigned output_length() const override { return 1; }
};
#endif

class value_bool_t : public qdgl_value_static {
 public:
  explicit value_bool_t(bool b) : b_(b) {}
  bool operator==(const qdgl_value_base& o) const override;
  bool operator<(const qdgl_value_base& o) const override;
  int type() const override { return qdgl_type_bool; }
  bool is_bool() const override { return true; }
  bool is_bool3() const override { return true; }
  bool as_bool() const override { return b_; }
  qdgl_bool3 as_bool3() const override { return qdgl_bool3(b_); }
  void stream_out(qdgl_output& out) const override;
  unsigned output_length() const override { return b_ ? 4 : 5; }

 private:
  bool b_;
};

class value_bool3_t : public qdgl_value_static {
 public:
  explicit value_bool3_t(qdgl_bool3_value b) : b_(b) {}
  bool operator==(const qdgl_value_base& o) const override;
  bool operator<(const qdgl_value_base& o) const override;
  int type() const override { return qdgl_type_bool3; }
  bool is_bool3() const override { return true; }
  bool as_bool() const override { return b_.as_bool(); }
  qdgl_bool3 as_bool3() const override { return b_; }
  void stream_out(qdgl_output& out) const override;
  unsigned output_length() const override { return b_.code() == qdgl_bool3_true ? 4 : 5; }

 private:
  qdgl_bool3 b_;
};

class value_int_t : public qdgl_value_base {
 public:
  explicit value_int_t(int i) : i_(i) {}
  qdgl_value_base* clone() const override;
  void release() override { delete this; }
  bool operator==(const qdgl_value_base& o) const override;
  bool operator<(const qdgl_value_base& o) const override;
  int type() const override { return qdgl_type_int; }
  bool is_int() const override { return true; }
  int as_int() const override { return i_; }
  void stream_out(qdgl_output& out) const override;
  unsigned output_length() const override;

 private:
  int i_;
};

class value_str_t : public qdgl_value_base {
 public:
  explicit value_str_t(const qdgl_ntarray_of<char, 0>& s) : s_(s) {}
  // A new text of the first n characters at s (fewer when a 0 comes first),
  // made in place.
  value_str_t(const char* s, unsigned n) : s_(s, n) {}
  qdgl_value_base* clone() const override;
  void release() override { delete this; }
  bool operator==(const qdgl_value_base& o) const override;
  bool operator<(const qdgl_value_base& o) const override;
  int type() const override { return qdgl_type_str; }
  bool is_charp() const override { return true; }
  bool is_str() const override { return true; }
  const char* as_charp() const override { return s_; }
  const qdgl_ntarray_of<char, 0>& as_str() const override { return s_; }
  void stream_out(qdgl_output& out) const override;
  unsigned output_length() const override { return s_.length(); }

 private:
  qdgl_ntarray_of<char, 0> s_;
};

class value_uni_t : public qdgl_value_base {
 public:
  explicit value_uni_t(const qdgl_ntarray_of<unsigned short, 0>& s) : s_(s) {}
  qdgl_value_base* clone() const override;
  void release() override { delete this; }
  bool operator==(const qdgl_value_base& o) const override;
  bool operator<(const qdgl_value_base& o) const override;
  int type() const override { return qdgl_type_uni; }
  bool is_unicharp() const override { return true; }
  bool is_uni() const override { return true; }
#if defined(QDGL_BUILD_COMPAT)
  bool is_uni_ex() const override;
#endif
  const unsigned short* as_unicharp() const override { return s_; }
  const qdgl_ntarray_of<unsigned short, 0>& as_uni() const override { return s_; }
  void stream_out(qdgl_output& out) const override;
  unsigned output_length() const override;

 private:
  qdgl_ntarray_of<unsigned short, 0> s_;
};

class value_bin_t : public qdgl_value_base {
 public:
  explicit value_bin_t(const qdgl_refcounted_vector_of<unsigned char>& b) : b_(b) {}
  qdgl_value_base* clone() const override;
  void release() override { delete this; }
  bool operator==(const qdgl_value_base& o) const override;
  bool operator<(const qdgl_value_base& o) const override;
  int type() const override { return qdgl_type_bin; }
  bool is_binaryp() const override { return true; }
  bool is_bin() const override { return true; }
  const unsigned char* as_binaryp() const override { return b_; }
  const qdgl_refcounted_vector_of<unsigned char>& as_bin() const override { return b_; }
  void stream_out(qdgl_output& out) const override;
  unsigned output_length() const override { return 2 * b_.length() + 1; }

 private:
  qdgl_refcounted_vector_of<unsigned char> b_;
};

class value_array_t : public qdgl_value_base {
 public:
  value_array_t() = default;
  explicit value_array_t(const qdgl_value_array& a) : a_(a) {}
  qdgl_value_base* clone() const override;
  void release() override { delete this; }
  bool operator==(const qdgl_value_base& o) const override;
  bool operator<(const qdgl_value_base& o) const override;
#if defined(QDGL_BUILD_COMPAT)
  void operator+=(const qdgl_value_array& a) override { a_ += a; }
  void operator+=(const qdgl_value& v) override { a_ += v; }
  void operator-=(const qdgl_value_array& a) override { a_ -= a; }
  void operator-=(const qdgl_value& v) override { a_ -= v; }
#endif
  int type() const override { return qdgl_type_array; }
  bool is_value_array() const override { return true; }
#if defined(QDGL_BUILD_COMPAT)
  const qdgl_refcounted_vector_of<unsigned char> as_bytes() const override;
#endif
  const qdgl_value_array& as_value_array() const override { return a_; }
  void stream_out(qdgl_output& out) const override;
  unsigned output_length() const override;

  // The array itself, for the owning value and the builder.
  qdgl_value_array& elements() { return a_; }

 private:
  qdgl_value_array a_;
};

// A narrow string of at most capacity characters held in the kind object
// itself, as the value reader makes it: reading it allocates nothing but
// the object's slot.  as_str() makes the counted string once, on first use.
// A copy of the value is an ordinary string kind.
class value_sstr_t final : public qdgl_value_base {
 public:
  static constexpr unsigned capacity = 95;
  // The n (<= capacity) characters at s, none of them 0.
  value_sstr_t(const char* s, unsigned n);
  // The empty text, whose characters the reader then writes in place
  // (text(), then set_length).
  value_sstr_t() : n_(0) { chars_[0] = 0; }
  char* text() { return chars_; }
  // Ends the text after its first n (<= capacity) characters.
  void set_length(unsigned n) {
    n_ = n;
    chars_[n] = 0;
  }
  ~value_sstr_t() noexcept(false) override;
  qdgl_value_base* clone() const override;
  void release() override;
  bool operator==(const qdgl_value_base& o) const override;
  bool operator<(const qdgl_value_base& o) const override;
  int type() const override { return qdgl_type_str; }
  bool is_charp() const override { return true; }
  bool is_str() const override { return true; }
  const char* as_charp() const override { return chars_; }
  const qdgl_ntarray_of<char, 0>& as_str() const override;
  void stream_out(qdgl_output& out) const override;
  unsigned output_length() const override { return n_; }

 private:
  mutable qdgl_ntarray_of<char, 0>* made_ = nullptr;
  alignas(
      qdgl_ntarray_of<char, 0>) mutable unsigned char storage_[sizeof(qdgl_ntarray_of<char, 0>)];
  unsigned n_;
  char chars_[capacity + 1];
};

// The slots of the kind objects that the value reader makes.  Each thread
// keeps a bounded cache of free slots per size, so that reading values one
// after another reuses the slots of values just released; a slot released
// on another thread joins that thread's cache.  Every slot is an ordinary
// allocation, so any slot can also simply be freed (at thread exit, past
// the cache's bound, and always under AddressSanitizer, which then sees
// every use after release).
namespace qdgl_value_pool {
enum slot_class { small_slot = 0, large_slot = 1 };
inline constexpr size_t slot_size[] = {32, 128};

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool caching = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool caching = false;
#else
inline constexpr bool caching = true;
#endif
#else
inline constexpr bool caching = true;
#endif
// Free slots kept per class and thread.
inline constexpr unsigned cache_bound = 256;

// The cache of a thread: free slots linked through their first word.
// Trivial, so that it stays usable while the thread ends; `closed` then
// sends every slot straight back to the allocator.
struct cache {
  void* head[2];
  unsigned count[2];
  bool armed;
  bool closed;
};
// This thread's cache.  Initial-exec: reached without a call into the
// dynamic loader (the library is loaded with the program, never only by
// dlopen).
extern constinit thread_local cache mine [[gnu::tls_model("initial-exec")]];

// The slow paths of take and give: a new slot from the allocator (arming
// the cache's clean-up at thread exit), a slot back to it.
void* take_new(slot_class c);
void give_back(void* p) noexcept;

// A free slot of class c; allocation failure throws "not enough memory".
// Inline, so that making and releasing a value read from text costs no
// call into the library for its slot.
inline void* take(slot_class k) {
  cache& c = mine;
  if (caching && c.head[k]) {
    void* p = c.head[k];
    __builtin_memcpy(&c.head[k], p, sizeof(void*));
    --c.count[k];
    return p;
  }
  return take_new(k);
}
// Gives back a slot of class c that holds no object any more.
inline void give(void* p, slot_class k) noexcept {
  cache& c = mine;
  if (!caching || c.closed || !c.armed || c.count[k] >= cache_bound) {
    give_back(p);
    return;
  }
  __builtin_memcpy(p, &c.head[k], sizeof(void*));
  c.head[k] = p;
  ++c.count[k];
}

// Kind K in a slot of the pool: released back into the pool.
template <class K, slot_class C>
class pooled final : public K {
 public:
  using K::K;
  static_assert(sizeof(K) <= slot_size[C]);
  template <class... A>
  static pooled* make(A&&... args) {
    void* p = take(C);
    try {
      return ::new (p) pooled(static_cast<A&&>(args)...);
    } catch (...) {
      give(p, C);
      throw;
    }
  }
  void release() override {
    this->~pooled();
    give(this, C);
  }
};
using int_kind = pooled<value_int_t, small_slot>;
using bin_kind = pooled<value_bin_t, small_slot>;
using array_kind = pooled<value_array_t, small_slot>;
}  // namespace qdgl_value_pool

// An array of at most capacity elements whose elements live in the kind
// object itself, as the value reader makes it: no block of its own.  Its
// array reads like any other; the first change of its elements (+= or -=)
// moves them to a block of their own, as every array has.
class value_inline_array_t final : public value_array_t {
 public:
  static constexpr unsigned capacity = 8;
  // Takes the n (<= capacity) values at v, leaving them null.
  value_inline_array_t(qdgl_value* v, unsigned n);
  ~value_inline_array_t() noexcept(false) override;
  void release() override;
#if defined(QDGL_BUILD_COMPAT)
  void operator+=(const qdgl_value_array& a) override;
  void operator+=(const qdgl_value& v) override;
  void operator-=(const qdgl_value_array& a) override;
  void operator-=(const qdgl_value& v) override;
#endif

 private:
  qdgl_value* slots() { return reinterpret_cast<qdgl_value*>(storage_); }
#if defined(QDGL_BUILD_COMPAT)
  // Whether v is one of the elements in place.
  bool holds(const qdgl_value& v) const;
#endif
  // Gives the elements a block of their own (allocation failure throws
  // "not enough memory" and changes nothing).
  void move_out();
  // Destroys the elements in place and takes them from the array, which
  // then holds no block.
  void drop_slots() noexcept;

  bool in_place_ = true;
  unsigned made_ = 0;  // elements made in place
  alignas(qdgl_value) unsigned char storage_[capacity * sizeof(qdgl_value)];
};

namespace qdgl_value_pool {
// A narrow string kind in a slot: held in place when short enough.
qdgl_value_base* make_str(const char* s, unsigned n);
}  // namespace qdgl_value_pool

// Library-internal access to values and arrays: building them from kinds
// and blocks without copying elements.
class qdgl_value_builder {
 public:
  // A value holding kind (already made, now owned by the value).
  static qdgl_value make(qdgl_value_base* kind) { return qdgl_value(kind); }
  static qdgl_value_base* kind(const qdgl_value& v) { return v.kind_; }
  // Gives v the new kind object and releases the old one (as take does,
  // inline).
  static void set(qdgl_value& v, qdgl_value_base* kind) { exchange(v, kind)->release(); }
  // Gives v, which holds a shared kind object (null or a marker, whose
  // release does nothing), the new kind object.
  static void fill(qdgl_value& v, qdgl_value_base* kind) { v.kind_ = kind; }
  // Ends the life of v in place: its kind object is released.  The same
  // as v's destructor, inline.
  static void destroy(qdgl_value& v) { v.kind_->release(); }
  // Gives v the new kind object and returns the old one, now owned by the
  // caller.
  static qdgl_value_base* exchange(qdgl_value& v, qdgl_value_base* kind) {
    qdgl_value_base* const old = v.kind_;
    v.kind_ = kind;
    return old;
  }
  // The array takes over the first n elements of block.
  static void adopt(qdgl_value_array& a, qdgl_local_array_of<qdgl_value>& block, unsigned n) {
    a.adopt(block, n);
  }
  // A new owned kind object; allocation failure throws "not enough memory".
  template <class K, class... A>
  static K* make_kind(A&&... args) {
    K* k = new (std::nothrow) K(static_cast<A&&>(args)...);
    if (!k) qdgl_detail::no_memory(__FILE__, __LINE__);
    return k;
  }
};

// Short names of the payload types inside the library.
namespace qdgl_value_names {
using qdgl_str = qdgl_ntarray_of<char, 0>;
using qdgl_uni = qdgl_ntarray_of<unsigned short, 0>;
using qdgl_bytes = qdgl_refcounted_vector_of<unsigned char>;
using B = qdgl_value_builder;
}  // namespace qdgl_value_names

// The shared objects (made on first use, safe against concurrent first use).
qdgl_value_base* qdgl_value_null_kind();
qdgl_value_base* qdgl_value_bool_kind(bool b);
qdgl_value_base* qdgl_value_bool3_kind(qdgl_bool3_value b);
#if defined(QDGL_BUILD_COMPAT)
qdgl_value_base* qdgl_value_eoi_kind();
qdgl_value_base* qdgl_value_eol_kind();
#endif

QDGL_NAMESPACE_END
