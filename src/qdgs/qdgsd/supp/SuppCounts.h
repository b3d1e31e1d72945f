// Class-wide object counts of the supplicant layer.  Every class of the
// layer keeps two counts, objects constructed and objects destructed, which
// the client status query prints to show that nothing leaks.
//
// A class counts itself by deriving from SuppCounted<itself>: every
// constructor of the class (copies included) adds one to its constructed
// count and its destructor one to its destructed count.  A derived class that
// also derives from SuppCounted<derived> is counted in both pairs.  Read the
// counts with SuppCounted<Class>::Counts().
//
// Main thread only (the counts are plain integers, like the objects they
// count).
#pragma once

#include <cstdint>

struct SuppCountPair {
  uint32_t constructed = 0;
  uint32_t destructed = 0;
};

template <typename T>
class SuppCounted {
 public:
  static const SuppCountPair& Counts() { return counts_; }

 protected:
  SuppCounted() { ++counts_.constructed; }
  SuppCounted(const SuppCounted&) { ++counts_.constructed; }
  SuppCounted& operator=(const SuppCounted&) { return *this; }
  ~SuppCounted() { ++counts_.destructed; }

 private:
  static inline SuppCountPair counts_{};
};
