// qdgl_bool3.h: the three-valued boolean (false, true, unknown).
//
// Every value comparison returns a qdgl_bool3 and the BOOL3 value kind holds
// one.  And and or follow Kleene's three-valued logic (as SQL does), so a
// comparison with a null value propagates as unknown.  In a condition, only
// true takes the branch: operator void* is non-null exactly for true.
//
// Nothing here fails or allocates; objects are plain values usable from any
// thread.
#pragma once

#include <stdint.h>

#include "qdgl_build.h"

QDGL_NAMESPACE_BEGIN

enum qdgl_bool3_value {
  qdgl_bool3_unknown = -1,
  qdgl_bool3_false = 0,
  qdgl_bool3_true = 1,
};

class qdgl_bool3 {
 public:
  qdgl_bool3(bool b) : code_(b ? qdgl_bool3_true : qdgl_bool3_false) {}
  qdgl_bool3(qdgl_bool3_value v) : code_(v) {}
  qdgl_bool3(const qdgl_bool3&) = default;
  qdgl_bool3& operator=(const qdgl_bool3&) = default;
  qdgl_bool3& operator=(qdgl_bool3_value v) {
    code_ = v;
    return *this;
  }

  // Non-null exactly when the code is true.
  operator void*() const {
    return code_ == qdgl_bool3_true ? const_cast<qdgl_bool3*>(this) : nullptr;
  }
  bool as_bool() const { return code_ == qdgl_bool3_true; }
  // Unknown stays unknown; false and true swap.
  qdgl_bool3 operator!() const {
    return qdgl_bool3(code_ == qdgl_bool3_unknown
                          ? qdgl_bool3_unknown
                          : (code_ == qdgl_bool3_true ? qdgl_bool3_false : qdgl_bool3_true));
  }
  // The code: -1 unknown, 0 false, 1 true.
  int32_t code() const { return code_; }
  // Whether the two codes are the same (unknown equals unknown here).
  bool operator==(const qdgl_bool3& o) const { return code_ == o.code_; }

 private:
  int32_t code_;
};

// Three-valued and / or; both operands are always evaluated.
qdgl_bool3 operator&&(const qdgl_bool3& a, const qdgl_bool3& b);
qdgl_bool3 operator||(const qdgl_bool3& a, const qdgl_bool3& b);

QDGL_NAMESPACE_END
