// Tagged values: the kind objects, the shared objects and qdgl_value.
// The text form of values lives in qdgl_value_text.cpp.
#include <stdint.h>
#include <string.h>

#include <new>

#include "qdgl_value.h"
#include "qdgl_value_kinds.h"

// Implements qdgl_value as the owner of one polymorphic kind object. Constructors and assignments
// make, clone or look up a kind, take puts it in place and releases the old one, and queries,
// conversions and comparisons forward to it. Null, bool and bool3 use shared objects, while
// numbers, strings, bytes and arrays get objects of their own. Short strings and in-place arrays
// live in pool slots and go back there on release. Comparisons match the types first, because most
// kinds cast the other operand without a test.
QDGL_NAMESPACE_BEGIN

using namespace qdgl_value_names;

namespace {

// Storage of one shared object: made in place on first use and never
// destroyed.  Tag tells apart objects of one class.
template <class K, int Tag>
struct shared_slot {
  alignas(K) static inline unsigned char storage[sizeof(K)];
};
template <class K, int Tag, class... A>
K* shared_object(A... args) {
  // The static makes the construction happen once, even when threads race for it. The arguments
  // count in that first call only, so one K and Tag must go with one set of argument types and
  // values; another set of types would build a second object over the same storage.
  static K* const k = ::new (static_cast<void*>(shared_slot<K, Tag>::storage)) K(args...);
  return k;
}

#if defined(QDGL_BUILD_COMPAT)
// Type names by the compatibility build's type code; used in traces only.
const char* const type_names[] = {"NULL", "EOI", "EOL", "BOOL", "BOOL3",
                                  "INT",  "STR", "UNI", "BIN",  "VALUE_ARRAY"};

// The trace record of a conversion that the kind does not offer.
void trace_wrong_kind(const qdgl_value_base* k, uint32_t id, const char* want) {
  if (trcevents & 0x10000u) {
    const int t = k->type();
    // The code is checked against the ten names before it is used as an index; any other code is
    // traced as "?".
    const char* name = t >= 0 && t < 10 ? type_names[t] : "?";
    wytr_point{id, 0x062A0000u, wytr_address(k)}("object type is %s not %s", name, want);
  }
}
#else
// The core build does not trace conversions that a kind does not offer.
[[maybe_unused]] void trace_wrong_kind(const qdgl_value_base*, uint32_t, const char*) {}
#endif

[[noreturn]] void throw_invalid_cast() {
  throw exc_invalid_cast_t(__FILE__, __LINE__, "exc_invalid_cast");
}
[[noreturn]] void throw_should_not_execute() {
  throw exc_should_not_execute_t(__FILE__, __LINE__, "exc_should_not_execute");
}

// Conversion failure of the base: traced in the compatibility build (its
// exit record follows the exception's), then thrown.
template <uint32_t Id>
[[noreturn]] void wrong_kind(const qdgl_value_base* k, const char* want) {
  if constexpr (qdgl_build_compat) {
    qdgl_trc_scope<Id, 43, 0x10000u> scope(k);
    trace_wrong_kind(k, Id, want);
    throw_invalid_cast();
  } else {
    throw_invalid_cast();
  }
}
// Expands to a call that does not return, so the non-void conversions below need no return
// statement.
#define QDGL_WRONG_KIND(id, want) wrong_kind<id>(this, want)

// The cast is unchecked. qdgl_value compares the type codes before it calls a kind's operator, and
// any other caller has to do the same.
template <class K>
const K& same(const qdgl_value_base& o) {
  return static_cast<const K&>(o);
}

}  // namespace

// ---- shared objects

qdgl_value_base* qdgl_value_null_kind() { return shared_object<value_null_t, 0>(); }
qdgl_value_base* qdgl_value_bool_kind(bool b) {
  return b ? static_cast<qdgl_value_base*>(shared_object<value_bool_t, 1>(true))
           : shared_object<value_bool_t, 0>(false);
}
qdgl_value_base* qdgl_value_bool3_kind(qdgl_bool3_value b) {
  switch (b) {
    case qdgl_bool3_false: return shared_object<value_bool3_t, 0>(qdgl_bool3_false);
    case qdgl_bool3_true: return shared_object<value_bool3_t, 1>(qdgl_bool3_true);
    default: return shared_object<value_bool3_t, -1>(qdgl_bool3_unknown);
  }
}
#if defined(QDGL_BUILD_COMPAT)
qdgl_value_base* qdgl_value_eoi_kind() { return shared_object<value_eoi_t, 0>(); }
qdgl_value_base* qdgl_value_eol_kind() { return shared_object<value_eol_t, 0>(); }
#endif

// ---- the base

qdgl_value_static::~qdgl_value_static() noexcept(false) { throw_should_not_execute(); }

#if defined(QDGL_BUILD_COMPAT)
// Defaults for kinds that have no element arithmetic; the array kinds override them. Adding to a
// qdgl_value does not end here, because it turns the value into an array first, but subtracting
// from a value that is no array does.
void qdgl_value_base::operator+=(const qdgl_value_array&) { throw_should_not_execute(); }
void qdgl_value_base::operator+=(const qdgl_value&) { throw_should_not_execute(); }
void qdgl_value_base::operator-=(const qdgl_value_array&) { throw_should_not_execute(); }
void qdgl_value_base::operator-=(const qdgl_value&) { throw_should_not_execute(); }
#endif

// The compatibility build traces and answers false; the core build throws.
bool qdgl_value_base::as_bool() const {
  if constexpr (qdgl_build_compat) {
    qdgl_trc_scope<0x141F0100u, 43, 0x10000u> scope(this);
    trace_wrong_kind(this, 0x141F0100u, "BOOL");
    return false;
  } else {
    throw_invalid_cast();
  }
}
qdgl_bool3 qdgl_value_base::as_bool3() const { QDGL_WRONG_KIND(0x141F0200u, "BOOL3"); }
int qdgl_value_base::as_int() const { QDGL_WRONG_KIND(0x141F0300u, "INT"); }
const char* qdgl_value_base::as_charp() const { QDGL_WRONG_KIND(0x141F0400u, "STR"); }
const unsigned short* qdgl_value_base::as_unicharp() const { QDGL_WRONG_KIND(0x141F0500u, "UNI"); }
const unsigned char* qdgl_value_base::as_binaryp() const { QDGL_WRONG_KIND(0x141F0600u, "BIN"); }
const qdgl_str& qdgl_value_base::as_str() const { QDGL_WRONG_KIND(0x141F0700u, "STR"); }
const qdgl_uni& qdgl_value_base::as_uni() const { QDGL_WRONG_KIND(0x141F0800u, "UNI"); }
const qdgl_bytes& qdgl_value_base::as_bin() const { QDGL_WRONG_KIND(0x141F0900u, "BIN"); }
#if defined(QDGL_BUILD_COMPAT)
const qdgl_bytes qdgl_value_base::as_bytes() const { QDGL_WRONG_KIND(0x141F0A00u, "BIN"); }
#endif
const qdgl_value_array& qdgl_value_base::as_value_array() const {
  QDGL_WRONG_KIND(0x141F0B00u, "VALUE_ARRAY");
}

// ---- the kinds

bool value_null_t::operator==(const qdgl_value_base&) const { throw_should_not_execute(); }
// qdgl_value answers unknown as soon as one side is null, so its operators do not reach these two.
bool value_null_t::operator<(const qdgl_value_base&) const { throw_should_not_execute(); }

bool value_bool_t::operator==(const qdgl_value_base& o) const {
  return b_ == same<value_bool_t>(o).b_;
}
// False sorts before true: the result is true for false < true and false for the other three
// pairs.
bool value_bool_t::operator<(const qdgl_value_base& o) const {
  return !b_ && same<value_bool_t>(o).b_;
}

bool value_bool3_t::operator==(const qdgl_value_base& o) const {
  return b_.code() == same<value_bool3_t>(o).b_.code();
}
// Orders by code, which puts unknown (-1) before false (0) and false before true (1).
bool value_bool3_t::operator<(const qdgl_value_base& o) const {
  return b_.code() < same<value_bool3_t>(o).b_.code();
}

qdgl_value_base* value_int_t::clone() const { return B::make_kind<value_int_t>(i_); }
bool value_int_t::operator==(const qdgl_value_base& o) const {
  return i_ == same<value_int_t>(o).i_;
}
bool value_int_t::operator<(const qdgl_value_base& o) const { return i_ < same<value_int_t>(o).i_; }

// Narrow strings of both kinds compare through their text.
qdgl_value_base* value_str_t::clone() const { return B::make_kind<value_str_t>(s_); }
bool value_str_t::operator==(const qdgl_value_base& o) const { return s_ == o.as_charp(); }
bool value_str_t::operator<(const qdgl_value_base& o) const { return s_ < o.as_charp(); }

namespace {
// The order of counted narrow strings, on plain texts.
int text_compare(const char* a, const char* b) {
  using O = qdgl_detail::order_t<char>;
  while (*a != 0 && *a == *b) ++a, ++b;
  // The loop stops at the first difference or at the end of a. "abc" against "abd" stops at c and
  // d and gives -1; equal texts stop at both terminators and give 0. Anything behind an embedded
  // zero is not compared.
  const O x = static_cast<O>(*a), y = static_cast<O>(*b);
  return x > y ? 1 : (x < y ? -1 : 0);
}
}  // namespace

// n must not exceed capacity, which make_str checks before it chooses this kind; the terminator
// needs one more byte in chars_.
value_sstr_t::value_sstr_t(const char* s, unsigned n) : n_(n) {
  memcpy(chars_, s, n);
  chars_[n] = 0;
}
value_sstr_t::~value_sstr_t() noexcept(false) {
  // The string object sits in storage_ inside this object, so it is destroyed in place and not
  // deleted, and only if as_str has built it.
  if (made_) made_->~qdgl_str();
}
// A copy is an ordinary string kind made from the counted text, so it does not depend on this
// object or its slot.
qdgl_value_base* value_sstr_t::clone() const { return B::make_kind<value_str_t>(chars_, n_); }
// The object was placed in a raw slot, so it is destroyed by hand and its memory goes back to the
// pool under the slot class it was taken from. Nothing may touch this object afterwards.
void value_sstr_t::release() {
  this->~value_sstr_t();
  qdgl_value_pool::give(this, qdgl_value_pool::large_slot);
}
bool value_sstr_t::operator==(const qdgl_value_base& o) const {
  return text_compare(chars_, o.as_charp()) == 0;
}
bool value_sstr_t::operator<(const qdgl_value_base& o) const {
  return text_compare(chars_, o.as_charp()) < 0;
}
// Builds the string object on the first request and keeps it, so values read only through as_charp
// never pay for it. The reference lives as long as this kind. Nothing locks made_, so two threads
// must not make the first call on one object together.
const qdgl_str& value_sstr_t::as_str() const {
  if (!made_) made_ = ::new (static_cast<void*>(storage_)) qdgl_str(chars_, n_);
  return *made_;
}
// make_str places this class into a large slot without a size test, so a capacity that outgrows
// the slot has to fail here.
static_assert(sizeof(value_sstr_t) <= qdgl_value_pool::slot_size[qdgl_value_pool::large_slot]);

// ---- the reader's slots

namespace qdgl_value_pool {
// Constant initialization makes the empty cache ready before any code of the thread runs, so no
// first-use check is needed to reach it.
constinit thread_local cache mine [[gnu::tls_model("initial-exec")]] = {};

namespace {
void drain(cache& c) {
  for (int k = 0; k < 2; ++k) {
    while (c.head[k]) {
      void* p = c.head[k];
      // A free slot keeps the pointer to the next one in its first bytes, so the link must be read
      // before the slot is deleted.
      memcpy(&c.head[k], p, sizeof(void*));
      ::operator delete(p);
    }
    c.count[k] = 0;
  }
}
// Its destructor, armed by the first slot taken, empties the cache when the
// thread ends.
struct closer {
  ~closer() {
    // Set before the draining, so that a slot taken later while the thread ends does not arm the
    // cache again in take_new.
    mine.closed = true;
    drain(mine);
  }
};
thread_local closer at_exit;
}  // namespace

// Allocates a fresh slot of class k from the heap. The result is raw storage in which the caller
// constructs its object.
void* take_new(slot_class k) {
  cache& c = mine;
  if (caching && !c.armed && !c.closed) {
    // Naming at_exit is what makes the thread construct it and register its destructor. The armed
    // flag limits this to once per thread.
    c.armed = true;
    (void)&at_exit;
  }
  // The nothrow form returns null on failure, so the shortage is reported through the library's
  // own routine and not as std::bad_alloc.
  void* p = ::operator new(slot_size[k], std::nothrow);
  if (!p) qdgl_detail::no_memory(__FILE__, __LINE__);
  return p;
}

void give_back(void* p) noexcept { ::operator delete(p); }

// Picks the kind by length: up to capacity characters are stored inside a pool slot, longer texts
// become a regular string kind. Callers see no difference, since comparisons between the two go
// through as_charp.
qdgl_value_base* make_str(const char* s, unsigned n) {
  if (n <= value_sstr_t::capacity) {
    void* p = take(large_slot);
    return ::new (p) value_sstr_t(s, n);
  }
  return B::make_kind<value_str_t>(s, n);
}
}  // namespace qdgl_value_pool

// ---- arrays with their elements in place

namespace {
// Moves a's block pointer into an array object that is never destroyed, so
// that the block is not freed; a then holds no block.
void disown_block(qdgl_value_array& a) {
  alignas(
      qdgl_local_array_of<qdgl_value>) unsigned char raw[sizeof(qdgl_local_array_of<qdgl_value>)];
  auto* holder = ::new (static_cast<void*>(raw)) qdgl_local_array_of<qdgl_value>();
  // Adopting swaps the blocks: a receives the holder's empty one with size 0, and the old pointer
  // stays in the holder, whose destructor never runs.
  B::adopt(a, *holder, 0);
}
}  // namespace

// Takes over the n kinds of v without cloning them and leaves shared nulls behind, so the caller's
// values remain valid and can be destroyed as usual. The caller must keep n within the slots that
// storage_ has room for.
value_inline_array_t::value_inline_array_t(qdgl_value* v, unsigned n) {
  qdgl_value_base* const null = qdgl_value_null_kind();
  // made_ counts the slots that hold a constructed value; drop_slots destroys exactly that many.
  for (; made_ < n; ++made_)
    ::new (static_cast<void*>(slots() + made_)) qdgl_value(B::make(B::exchange(v[made_], null)));
  // The array takes the slots as its block through an array object that
  // is never destroyed (the slots are not a heap block).
  alignas(
      qdgl_local_array_of<qdgl_value>) unsigned char raw[sizeof(qdgl_local_array_of<qdgl_value>)];
  auto* lend = ::new (static_cast<void*>(raw)) qdgl_local_array_of<qdgl_value>();
  *lend = slots();
  // From here on elements() reads the slots as if they were its heap block. Every path that would
  // free or replace that block must go through drop_slots first.
  B::adopt(elements(), *lend, n);
}

// Ends the in-place state. The block is taken away from elements() before the values are
// destroyed, since the array would otherwise free memory that is part of this object. Afterwards
// the array is empty and can adopt a heap block.
void value_inline_array_t::drop_slots() noexcept {
  disown_block(elements());
  for (unsigned i = 0; i < made_; ++i) B::destroy(slots()[i]);
  made_ = 0;
  in_place_ = false;
}

value_inline_array_t::~value_inline_array_t() noexcept(false) {
  // This has to happen before the base class destroys its array. Once move_out has run, the
  // elements are in a heap block that the array frees itself.
  if (in_place_) drop_slots();
}

void value_inline_array_t::release() {
  this->~value_inline_array_t();
  qdgl_value_pool::give(this, qdgl_value_pool::large_slot);
}

// Moves the elements to a heap block, which each change of size needs because the array replaces
// and frees its old block. The allocation comes first, so a failure there leaves the slots in use.
// A second call does nothing.
void value_inline_array_t::move_out() {
  if (!in_place_) return;
  const unsigned n = elements().get_size();
  qdgl_local_array_of<qdgl_value> block(n);
  // Swapping exchanges kind pointers only, so no element is cloned and the slots are left with the
  // block's nulls.
  for (unsigned i = 0; i < n; ++i) block[i].swap(slots()[i]);
  // Must come before the adoption: adopt swaps, and block would otherwise receive the slots and
  // free them when it goes out of scope.
  drop_slots();
  B::adopt(elements(), block, n);
}

#if defined(QDGL_BUILD_COMPAT)
// Tells whether v is stored in one of this object's slots. The addresses are compared as integers
// because ordering pointers into unrelated objects is unspecified. After move_out the answer is
// false.
bool value_inline_array_t::holds(const qdgl_value& v) const {
  const uintptr_t p = reinterpret_cast<uintptr_t>(&v);
  const uintptr_t first = reinterpret_cast<uintptr_t>(storage_);
  return in_place_ && p >= first && p < first + sizeof storage_;
}

// An operand that is one of the elements is copied first: moving the
// elements out leaves their slots null.
void value_inline_array_t::operator+=(const qdgl_value_array& a) {
  // No copy is needed here even if a is this kind's own array or one held by an element: the array
  // object stays where it is, and moving an element moves just its kind pointer.
  move_out();
  value_array_t::operator+=(a);
}
void value_inline_array_t::operator+=(const qdgl_value& v) {
  if (holds(v)) {
    // Without the copy, a += a[0] would append the null that move_out leaves in the slot.
    const qdgl_value copy(v);
    move_out();
    value_array_t::operator+=(copy);
    return;
  }
  move_out();
  value_array_t::operator+=(v);
}
void value_inline_array_t::operator-=(const qdgl_value_array& a) {
  move_out();
  value_array_t::operator-=(a);
}
void value_inline_array_t::operator-=(const qdgl_value& v) {
  if (holds(v)) {
    // Without the copy, a -= a[0] would compare the elements with the null left in the slot.
    const qdgl_value copy(v);
    move_out();
    value_array_t::operator-=(copy);
    return;
  }
  move_out();
  value_array_t::operator-=(v);
}
#endif
static_assert(sizeof(value_inline_array_t) <=
              qdgl_value_pool::slot_size[qdgl_value_pool::large_slot]);

qdgl_value_base* value_uni_t::clone() const { return B::make_kind<value_uni_t>(s_); }
bool value_uni_t::operator==(const qdgl_value_base& o) const {
  return s_ == static_cast<const unsigned short*>(same<value_uni_t>(o).s_);
}
bool value_uni_t::operator<(const qdgl_value_base& o) const {
  return s_ < static_cast<const unsigned short*>(same<value_uni_t>(o).s_);
}
#if defined(QDGL_BUILD_COMPAT)
// True as soon as one unit is 0x25; an empty text gives false.
bool value_uni_t::is_uni_ex() const {
  for (const unsigned short* p = s_; *p; ++p)
    if (*p == 0x25) return true;
  return false;
}
#endif

qdgl_value_base* value_bin_t::clone() const { return B::make_kind<value_bin_t>(b_); }
bool value_bin_t::operator==(const qdgl_value_base& o) const {
  const qdgl_bytes other = same<value_bin_t>(o).b_;
  return qdgl_bytes::compare(&b_, &other) == 0;
}
bool value_bin_t::operator<(const qdgl_value_base& o) const {
  const qdgl_bytes other = same<value_bin_t>(o).b_;
  return qdgl_bytes::compare(&b_, &other) < 0;
}

qdgl_value_base* value_array_t::clone() const { return B::make_kind<value_array_t>(a_); }
bool value_array_t::operator==(const qdgl_value_base& o) const {
  return a_ == same<value_array_t>(o).a_;
}
// Compares element by element, so it throws exc_invalid_operation when it has to order two
// elements of types that do not compare, such as an INT and a STR.
bool value_array_t::operator<(const qdgl_value_base& o) const {
  return a_ < same<value_array_t>(o).a_;
}

#if defined(QDGL_BUILD_COMPAT)
// The registry multi-string of an array of UNI values, built in one pass.
const qdgl_bytes value_array_t::as_bytes() const {
  const unsigned n = a_.get_size();
  // Starts with the two bytes of the closing terminator. For "ab" and "c" the sum is 2 + 6 + 4 =
  // 12 bytes; an empty array gives just the two zero bytes.
  size_t total = 2;
  for (unsigned i = 0; i < n; ++i) {
    // An element that is not UNI throws here, before anything is allocated.
    const unsigned short* s = a_[i].as_unicharp();
    total += 2 * (static_cast<size_t>(qdgl_ntarray_imp_of<unsigned short, 0>::get_length(s)) + 1);
  }
  // The length is handed on as an int, so a larger total cannot be represented.
  if (total > 0x7FFFFFFFu) qdgl_detail::no_memory(__FILE__, __LINE__);
  qdgl_local_array_of<unsigned char> block(static_cast<unsigned>(total));
  unsigned char* out = block;
  for (unsigned i = 0; i < n; ++i) {
    const unsigned short* s = a_[i].as_unicharp();
    // Writes each unit low byte first whatever the host's byte order, and copies the string's
    // terminator before it stops. An empty element thus writes a terminator alone, which
    // multi_string_kind would read as the end of the list.
    do {
      *out++ = static_cast<unsigned char>(*s & 0xFF);
      *out++ = static_cast<unsigned char>(*s >> 8);
    } while (*s++);
  }
  *out++ = 0;
  *out++ = 0;
  return qdgl_bytes(block, static_cast<int>(total));
}
#endif

// ---- qdgl_value

qdgl_value::qdgl_value() : kind_(qdgl_value_null_kind()) {}
// clone decides how a kind is copied. The new value owns the result and releases it exactly once,
// in take or in the destructor.
qdgl_value::qdgl_value(const qdgl_value& v) : kind_(v.kind_->clone()) {}

namespace {
qdgl_value_base* bool_kind(bool b) {
  // Look at the byte itself: only 0 and 1 are booleans.
  unsigned char byte;
  // Testing b directly would let the compiler assume that it is 0 or 1 and drop the check, so its
  // byte is copied out.
  memcpy(&byte, &b, 1);
  if (byte != 0 && byte != 1)
    throw exc_assertion_failed_t(__FILE__, __LINE__, "assertion failed: b == false || b == true");
  return qdgl_value_bool_kind(byte == 1);
}
qdgl_value_base* bool3_kind(int code) {
  if (code != qdgl_bool3_false && code != qdgl_bool3_true && code != qdgl_bool3_unknown)
    throw exc_assertion_failed_t(
        __FILE__, __LINE__,
        "assertion failed: b == qdgl_bool3(qdgl_bool3_false) || b == "
        "qdgl_bool3(qdgl_bool3_true) || b == qdgl_bool3(qdgl_bool3_unknown)");
  return qdgl_value_bool3_kind(static_cast<qdgl_bool3_value>(code));
}
}  // namespace

qdgl_value::qdgl_value(bool b) : kind_(bool_kind(b)) {}
qdgl_value::qdgl_value(qdgl_bool3 b) : kind_(bool3_kind(b.code())) {}
qdgl_value::qdgl_value(qdgl_bool3_value b) : kind_(bool3_kind(b)) {}
qdgl_value::qdgl_value(int i) : kind_(B::make_kind<value_int_t>(i)) {}
qdgl_value::qdgl_value(const char* s) : kind_(B::make_kind<value_str_t>(qdgl_str(s))) {}
qdgl_value::qdgl_value(const unsigned short* s) : kind_(B::make_kind<value_uni_t>(qdgl_uni(s))) {}
qdgl_value::qdgl_value(const qdgl_str& s) : kind_(B::make_kind<value_str_t>(s)) {}
qdgl_value::qdgl_value(const qdgl_uni& s) : kind_(B::make_kind<value_uni_t>(s)) {}
qdgl_value::qdgl_value(const qdgl_bytes& b) : kind_(B::make_kind<value_bin_t>(b)) {}
qdgl_value::qdgl_value(const qdgl_value_array& a) : kind_(B::make_kind<value_array_t>(a)) {}

#if defined(QDGL_BUILD_COMPAT)
namespace {
// The array kind of the multi-string at m: one UNI element per string,
// ended by an empty string.
qdgl_value_base* multi_string_kind(const unsigned short* m) {
  // The inner loop runs past each terminator, so p then stands on the next string or on the
  // closing zero: "ab", "c" and the empty string give n = 2. A null m leaves n at 0, and p is not
  // read below.
  unsigned n = 0;
  if (m)
    for (const unsigned short* p = m; *p; ++n)
      while (*p++) {}
  qdgl_local_array_of<qdgl_value> block(n);
  const unsigned short* p = m;
  for (unsigned i = 0; i < n; ++i) {
    const unsigned len = qdgl_ntarray_imp_of<unsigned short, 0>::get_length(p);
    block[i] = qdgl_uni(p, len);
    p += len + 1;
  }
  // The kind is made after the strings have been copied, so an exception during the copying leaves
  // no kind without an owner.
  value_array_t* k = B::make_kind<value_array_t>();
  B::adopt(k->elements(), block, n);
  return k;
}
}  // namespace

// A null p and a null *p both give an empty array.
qdgl_value::qdgl_value(const unsigned short** p) : kind_(multi_string_kind(p ? *p : nullptr)) {}
#endif

qdgl_value::~qdgl_value() { kind_->release(); }

// Takes ownership of kind. Callers build it completely before the call, so a failure there leaves
// the value unchanged, and an argument that refers to the old content has been copied by the time
// the old kind is released.
qdgl_value& qdgl_value::take(qdgl_value_base* kind) {
  qdgl_value_base* old = kind_;
  kind_ = kind;
  old->release();
  return *this;
}

qdgl_value& qdgl_value::operator=(const qdgl_value& v) {
  // Covers self-assignment and two values that share one kind object.
  if (v.kind_ == kind_) return *this;
  return take(v.kind_->clone());
}
qdgl_value& qdgl_value::operator=(bool b) { return take(bool_kind(b)); }
qdgl_value& qdgl_value::operator=(qdgl_bool3 b) { return take(bool3_kind(b.code())); }
qdgl_value& qdgl_value::operator=(qdgl_bool3_value b) { return take(bool3_kind(b)); }
qdgl_value& qdgl_value::operator=(int i) { return take(B::make_kind<value_int_t>(i)); }
qdgl_value& qdgl_value::operator=(const char* s) {
  return take(B::make_kind<value_str_t>(qdgl_str(s)));
}
qdgl_value& qdgl_value::operator=(const unsigned short* s) {
  return take(B::make_kind<value_uni_t>(qdgl_uni(s)));
}
qdgl_value& qdgl_value::operator=(const qdgl_str& s) { return take(B::make_kind<value_str_t>(s)); }
qdgl_value& qdgl_value::operator=(const qdgl_uni& s) { return take(B::make_kind<value_uni_t>(s)); }
qdgl_value& qdgl_value::operator=(const qdgl_bytes& b) {
  return take(B::make_kind<value_bin_t>(b));
}
qdgl_value& qdgl_value::operator=(const qdgl_value_array& a) {
  return take(B::make_kind<value_array_t>(a));
}

// Replaces the value by the next argument, keeping its current type, which alone decides what is
// read. The caller must therefore pass exactly that type. The list is taken by reference, so the
// caller can go on with the argument that follows.
qdgl_value& qdgl_value::assign(va_list& args) {
  switch (kind_->type()) {
    // A null has no type to tell which argument to read.
    case qdgl_type_null: throw exc_invalid_operation_t(__FILE__, __LINE__, "exc_invalid_operation");
    case qdgl_type_bool: {
      // A bool passed through an ellipsis is promoted to int and has to be read as one.
      const int v = va_arg(args, int);
      const unsigned char byte = static_cast<unsigned char>(v);
      if (byte != 0 && byte != 1)
        throw exc_assertion_failed_t(__FILE__, __LINE__,
                                     "assertion failed: value == false || value == true");
      return take(qdgl_value_bool_kind(byte == 1));
    }
    case qdgl_type_bool3: {
      const int v = va_arg(args, int);
      if (v != qdgl_bool3_false && v != qdgl_bool3_true && v != qdgl_bool3_unknown)
        throw exc_assertion_failed_t(
            __FILE__, __LINE__,
            "assertion failed: value == qdgl_bool3(qdgl_bool3_false) || value == "
            "qdgl_bool3(qdgl_bool3_true) || value == qdgl_bool3(qdgl_bool3_unknown)");
      return take(qdgl_value_bool3_kind(static_cast<qdgl_bool3_value>(v)));
    }
    case qdgl_type_int: return *this = va_arg(args, int);
    case qdgl_type_str: return *this = va_arg(args, const char*);
    case qdgl_type_uni: return *this = va_arg(args, const unsigned short*);
    case qdgl_type_bin: {
      // Binary data takes two arguments. Separate statements fix the order, pointer first and then
      // length.
      const unsigned char* data = va_arg(args, const unsigned char*);
      const int n = va_arg(args, int);
      return *this = qdgl_bytes(data, n);
    }
    // Reached by kinds without an argument form, such as arrays.
    default: throw exc_invariant_failed_t(__FILE__, __LINE__, "exc_invariant_failed");
  }
}

// Exchanges the two pointers and allocates nothing, which is why the array code moves elements
// this way.
void qdgl_value::swap(qdgl_value& other) {
  qdgl_value_base* t = kind_;
  kind_ = other.kind_;
  other.kind_ = t;
}

bool qdgl_value::is_same_type(const qdgl_value& other) const {
  return kind_->type() == other.kind_->type();
}

bool qdgl_value::is_null() const { return kind_->is_null(); }
#if defined(QDGL_BUILD_COMPAT)
bool qdgl_value::is_eoi() const { return kind_->is_eoi(); }
bool qdgl_value::is_uni_ex() const { return kind_->is_uni_ex(); }
const qdgl_bytes qdgl_value::as_bytes() const { return kind_->as_bytes(); }
#endif
bool qdgl_value::is_bool() const { return kind_->is_bool(); }
bool qdgl_value::is_bool3() const { return kind_->is_bool3(); }
bool qdgl_value::is_int() const { return kind_->is_int(); }
bool qdgl_value::is_charp() const { return kind_->is_charp(); }
bool qdgl_value::is_unicharp() const { return kind_->is_unicharp(); }
bool qdgl_value::is_binaryp() const { return kind_->is_binaryp(); }
bool qdgl_value::is_str() const { return kind_->is_str(); }
bool qdgl_value::is_uni() const { return kind_->is_uni(); }
bool qdgl_value::is_bin() const { return kind_->is_bin(); }
bool qdgl_value::is_value_array() const { return kind_->is_value_array(); }

bool qdgl_value::as_bool() const { return kind_->as_bool(); }
qdgl_bool3 qdgl_value::as_bool3() const { return kind_->as_bool3(); }
int qdgl_value::as_int() const { return kind_->as_int(); }
// Pointers and references from these conversions belong to the kind; use them only until this
// value is assigned to, changed or destroyed.
const char* qdgl_value::as_charp() const { return kind_->as_charp(); }
const unsigned short* qdgl_value::as_unicharp() const { return kind_->as_unicharp(); }
const unsigned char* qdgl_value::as_binaryp() const { return kind_->as_binaryp(); }
const qdgl_str& qdgl_value::as_str() const { return kind_->as_str(); }
const qdgl_uni& qdgl_value::as_uni() const { return kind_->as_uni(); }
const qdgl_bytes& qdgl_value::as_bin() const { return kind_->as_bin(); }
const qdgl_value_array& qdgl_value::as_value_array() const { return kind_->as_value_array(); }

// A null on either side gives unknown, even for two nulls. Values of different types are unequal
// and do not throw, unlike in operator<.
qdgl_bool3 qdgl_value::operator==(const qdgl_value& o) const {
  if (kind_->is_null() || o.kind_->is_null()) return qdgl_bool3_unknown;
  if (kind_->type() == o.kind_->type()) return *kind_ == *o.kind_;
  // Reached when the types differ but both sides can be read as bool3; the codes then decide.
  if (kind_->is_bool3() && o.kind_->is_bool3())
    return kind_->as_bool3().code() == o.kind_->as_bool3().code();
  return false;
}

qdgl_bool3 qdgl_value::operator<(const qdgl_value& o) const {
  if (kind_->is_null() || o.kind_->is_null()) return qdgl_bool3_unknown;
  if (kind_->type() == o.kind_->type()) return *kind_ < *o.kind_;
  if (kind_->is_bool3() && o.kind_->is_bool3())
    return kind_->as_bool3().code() < o.kind_->as_bool3().code();
  // Different types have no order, so INT 1 < STR "1" throws while == gives false.
  throw exc_invalid_operation_t(__FILE__, __LINE__, "exc_invalid_operation");
}

// These four are derived from == and <, so nulls and mixed types are settled there: != accepts
// different types, the ordering operators throw.
qdgl_bool3 qdgl_value::operator!=(const qdgl_value& o) const { return !(*this == o); }
qdgl_bool3 qdgl_value::operator>(const qdgl_value& o) const { return o < *this; }
qdgl_bool3 qdgl_value::operator<=(const qdgl_value& o) const { return !(o < *this); }
qdgl_bool3 qdgl_value::operator>=(const qdgl_value& o) const { return !(*this < o); }

#if defined(QDGL_BUILD_COMPAT)
namespace {
// Turns v into the array of its previous content unless it is an array.
void make_array(qdgl_value& v) {
  if (v.is_value_array()) return;
  value_array_t* k = B::make_kind<value_array_t>();
  try {
    // v is not an array here, so it is appended as a single element. INT 1 becomes (1), and a null
    // becomes an array with one null element, so null += 5 ends as (null, 5).
    k->elements() += v;
  } catch (...) {
    // No value owns k yet, so it must be released here; v still has its old content.
    k->release();
    throw;
  }
  B::set(v, k);
}
}  // namespace

qdgl_value& qdgl_value::operator+=(const qdgl_value& v) {
  make_array(*this);
  *kind_ += v;
  return *this;
}
qdgl_value& qdgl_value::operator+=(const qdgl_value_array& a) {
  // If a belongs to this value, the value is already an array and make_array leaves it alone, so a
  // is still alive when it is read.
  make_array(*this);
  *kind_ += a;
  return *this;
}
qdgl_value& qdgl_value::operator-=(const qdgl_value& v) {
  *kind_ -= v;
  return *this;
}
qdgl_value& qdgl_value::operator-=(const qdgl_value_array& a) {
  *kind_ -= a;
  return *this;
}
#endif

// ---- three-valued logic

namespace {
// Indexed by (left code + 1) and (right code + 1): unknown, false, true.
const int8_t and_table[3][3] = {{-1, 0, -1}, {0, 0, 0}, {-1, 0, 1}};
// Unknown gives way only when the other side settles the result: unknown || true reads
// or_table[0][2] = 1, unknown || false reads or_table[0][1] = -1, and unknown && false reads
// and_table[0][1] = 0.
const int8_t or_table[3][3] = {{-1, -1, 1}, {-1, 0, 1}, {1, 1, 1}};
// The table index of a code; a code that is not false or true counts as
// unknown rather than reading outside the table.
int index_of(const qdgl_bool3& b) {
  const int32_t c = b.code();
  return c == qdgl_bool3_false || c == qdgl_bool3_true ? c + 1 : 0;
}
}  // namespace

// Being overloaded, this operator and the next evaluate both operands; the right side is not
// skipped when the left one already decides.
qdgl_bool3 operator&&(const qdgl_bool3& a, const qdgl_bool3& b) {
  return static_cast<qdgl_bool3_value>(and_table[index_of(a)][index_of(b)]);
}
qdgl_bool3 operator||(const qdgl_bool3& a, const qdgl_bool3& b) {
  return static_cast<qdgl_bool3_value>(or_table[index_of(a)][index_of(b)]);
}

QDGL_NAMESPACE_END
