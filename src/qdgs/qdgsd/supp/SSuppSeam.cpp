// SSuppSeam: the seam in force and the product's seam.
#include "SSuppSeam.h"

#include "SProductSeam.h"

namespace {

SProductSeam gProductSeam;
SSuppSeam* gInstalled = nullptr;

}  // namespace

SSuppSeam& SuppSeam() { return gInstalled ? *gInstalled : gProductSeam; }

SSuppSeam* SetSuppSeam(SSuppSeam* seam) {
  SSuppSeam* previous = gInstalled;
  gInstalled = seam;
  return previous;
}
