// wyconfig_os.cpp: the default waits of the registry tools.
#include "wyconfig_os.h"

#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

int divisor() {
  static const int d = [] {
    const char* v = std::getenv("QD_WYRG_TIME_DIVISOR");
    int n = v ? std::atoi(v) : 1;
    // atoi gives 0 for text that is no number, and the range test turns that into 1, so the
    // divisor is never zero.
    return n >= 1 && n <= 1000 ? n : 1;
  }();
  return d;
}

void real_sleep(int ms) {
  // Whole division: 5000 ms with a divisor of 300 waits 16 ms.
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms / divisor()));
}

wyconfig_os_calls& table() {
  static wyconfig_os_calls calls{&real_sleep};
  return calls;
}

}  // namespace

wyconfig_os_calls& wyconfig_os() { return table(); }
void wyconfig_reset_os() { table() = wyconfig_os_calls{&real_sleep}; }
