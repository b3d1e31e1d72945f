// The supplicant layer's tests run over the real meta-group layer: as the
// daemon's installation does, the process's name server (never started in
// these programs) is registered as the meta-group layer's name server when
// the test program starts, so that a group's lookup reaches it.
#include "NsInstall.h"

namespace {

const bool gRegistered = (NsRegisterCalls(), true);

}  // namespace
