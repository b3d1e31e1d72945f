// Value arrays.  Every change of size builds the new block completely
// before it replaces the old one, so a failure (allocation, or a
// comparison that throws) leaves the array as it was, and an operand that
// is the array itself, or one of its elements, is read before anything
// changes.
#include <limits.h>

#include "qdgl_value.h"
#include "qdgl_value_kinds.h"

QDGL_NAMESPACE_BEGIN

qdgl_value_array::qdgl_value_array() : size_(0) {}

qdgl_value_array::qdgl_value_array(const qdgl_value_array& o) : size_(0) {
  if (o.size_ == 0) return;
  qdgl_local_array_of<qdgl_value> block(o.size_);
  for (unsigned i = 0; i < o.size_; ++i) block[i] = o.elements_[i];
  adopt(block, o.size_);
}

qdgl_value_array::~qdgl_value_array() = default;

qdgl_value_array& qdgl_value_array::operator=(const qdgl_value_array& o) {
  if (&o == this) return *this;
  qdgl_local_array_of<qdgl_value> block(o.size_);
  for (unsigned i = 0; i < o.size_; ++i) block[i] = o.elements_[i];
  adopt(block, o.size_);
  return *this;
}

void qdgl_value_array::adopt(qdgl_local_array_of<qdgl_value>& block, unsigned n) {
  elements_.swap(block);
  size_ = n;
}

void qdgl_value_array::append(const qdgl_value* v, unsigned n) {
  if (n == 0) return;
  if (n > UINT_MAX - size_) qdgl_detail::no_memory(__FILE__, __LINE__);
  qdgl_local_array_of<qdgl_value> block(size_ + n);
  // Copy the new elements first: v may point into this array.
  for (unsigned i = 0; i < n; ++i) block[size_ + i] = v[i];
  for (unsigned i = 0; i < size_; ++i) block[i].swap(elements_[i]);
  adopt(block, size_ + n);
}

qdgl_value_array& qdgl_value_array::operator+=(const qdgl_value& v) {
  // The compatibility build appends the elements of an array value.
  if (qdgl_build_compat && v.is_value_array()) {
    const qdgl_value_array& a = v.as_value_array();
    append(a.elements_, a.size_);
    return *this;
  }
  append(&v, 1);
  return *this;
}

#if defined(QDGL_BUILD_COMPAT)
qdgl_value_array& qdgl_value_array::operator+=(const qdgl_value_array& a) {
  append(a.elements_, a.size_);
  return *this;
}

qdgl_value_array& qdgl_value_array::operator-=(const qdgl_value_array& a) {
  // Decide every element first; nothing changes until all are decided.
  qdgl_local_array_of<unsigned char> keep(size_ ? size_ : 1);
  unsigned kept = 0;
  for (unsigned i = 0; i < size_; ++i) {
    bool match = false;
    for (unsigned j = 0; j < a.size_ && !match; ++j)
      match = (elements_[i] == a.elements_[j]).as_bool();
    keep[i] = !match;
    kept += !match;
  }
  if (kept == size_) return *this;
  qdgl_local_array_of<qdgl_value> block(kept);
  for (unsigned i = 0, j = 0; i < size_; ++i)
    if (keep[i]) block[j++].swap(elements_[i]);
  adopt(block, kept);
  return *this;
}

qdgl_value_array& qdgl_value_array::operator-=(const qdgl_value& v) {
  if (v.is_value_array()) return *this -= v.as_value_array();
  qdgl_value_array one;
  one.append(&v, 1);
  return *this -= one;
}
#endif

bool qdgl_value_array::operator==(const qdgl_value_array& o) const {
  if (size_ != o.size_) return false;
  for (unsigned i = 0; i < size_; ++i)
    if ((elements_[i] != o.elements_[i]).as_bool()) return false;
  return true;
}

bool qdgl_value_array::operator<(const qdgl_value_array& o) const {
  for (unsigned i = 0;; ++i) {
    if (i == size_) return size_ < o.size_;
    if (i == o.size_) return false;
    if ((elements_[i] < o.elements_[i]).as_bool()) return true;
    if ((elements_[i] > o.elements_[i]).as_bool()) return false;
  }
}

qdgl_value& qdgl_value_array::operator[](unsigned i) {
  if (i >= size_) throw exc_domain_overflow_t(__FILE__, __LINE__, "exc_domain_overflow");
  return elements_[i];
}

const qdgl_value& qdgl_value_array::operator[](unsigned i) const {
  if (i >= size_) throw exc_domain_overflow_t(__FILE__, __LINE__, "exc_domain_overflow");
  return elements_[i];
}

bool qdgl_value_array::contains(qdgl_value v) const {
  for (unsigned i = 0; i < size_; ++i)
    if ((elements_[i] == v).as_bool()) return true;
  return false;
}

QDGL_NAMESPACE_END
