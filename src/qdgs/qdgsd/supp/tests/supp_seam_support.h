// Test support: the product's seam, in force while it lives.  Tests derive
// from it and override the calls they observe or answer; everything else
// reaches the real classes.  Threads: the test's main thread.
#pragma once

#include "SProductSeam.h"
#include "SSuppSeam.h"

class ScopedProductSeam : public SProductSeam {
 public:
  ScopedProductSeam() : previous_(SetSuppSeam(this)) {}
  ~ScopedProductSeam() override { SetSuppSeam(previous_); }
  ScopedProductSeam(const ScopedProductSeam&) = delete;
  ScopedProductSeam& operator=(const ScopedProductSeam&) = delete;

 private:
  SSuppSeam* previous_;
};
