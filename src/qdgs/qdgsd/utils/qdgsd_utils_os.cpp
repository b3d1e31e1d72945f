// The real outside calls of the daemon's foundations.
#include "qdgsd_utils_os.h"

#include <cstdlib>

#include "qdpl.h"

namespace {

TimeClass MonotonicSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // The fraction is cut off, not rounded: 12.9 seconds become (12, 0).
  return TimeClass(static_cast<uint32_t>(ts.tv_sec), 0);
}

time_t WallSeconds() { return time(nullptr); }

void* MallocArray(unsigned long bytes) { return std::malloc(bytes); }

constexpr qdgsd_utils_os_calls kRealCalls = {MonotonicSeconds, WallSeconds, MallocArray,
                                             qdpl_realloc};

}  // namespace

qdgsd_utils_os_calls& qdgsd_utils_os() {
  // constinit makes the table filled before any dynamic initialisation, so queues made before main
  // already find the real calls in it.
  static constinit qdgsd_utils_os_calls calls = kRealCalls;
  return calls;
}

void qdgsd_utils_reset_os() { qdgsd_utils_os() = kRealCalls; }
