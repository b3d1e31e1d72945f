// Test program of the core wrapper's quiet end: installs the fault handlers,
// then faults as argv[1] says.  Its own trcwriterec takes the trace client's
// place and writes each record's hook word and text to standard output, one
// line per record, with write(2) (it runs inside the signal handler).
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <stdexcept>

#include "qdgl_gs_trc.h"

namespace {
trc_shared_words g_words = {0xFFFFFFFFu, 0, {}};

void put(const char* s, size_t n) {
  while (n > 0) {
    const ssize_t w = write(1, s, n);
    if (w <= 0) return;
    s += w;
    n -= static_cast<size_t>(w);
  }
}
}  // namespace

extern "C" void trcwriterec(uint32_t hook, uint32_t, uint32_t value, ...) {
  char line[32] = "hook 0x";
  char* p = line + 7;
  for (int shift = 28; shift >= 0; shift -= 4) *p++ = "0123456789abcdef"[(hook >> shift) & 0xF];
  *p++ = ' ';
  put(line, static_cast<size_t>(p - line));
  va_list ap;
  va_start(ap, value);
  for (int i = 0; i < 3; ++i) {
    const int len = va_arg(ap, int);
    if (len <= 0) break;
    put(static_cast<const char*>(va_arg(ap, const void*)), static_cast<size_t>(len));
  }
  va_end(ap);
  put("\n", 1);
}

// Real faults, not the sanitizers' reports of them.  The pointer itself is
// volatile: a store through a pointer the compiler knows to be null is
// undefined, and GCC may then drop the call altogether (it does at -Og).
__attribute__((no_sanitize("undefined", "address"))) void store_to_null() {
  volatile int* volatile p = nullptr;
  *p = 1;
}
__attribute__((no_sanitize("undefined"))) void divide_by_zero() {
  volatile int zero = 0;
  volatile int x = 7 / zero;
  (void)x;
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  trc_shared = &g_words;
  qdgl_gs_trc_exp::quiet_termination();
  qdgl_gs_trc_exp::quiet_termination();  // a second call changes nothing
  const char* what = argv[1];
  if (strcmp(what, "segv") == 0) {
    store_to_null();
  } else if (strcmp(what, "fpe") == 0) {
    divide_by_zero();
  } else if (strcmp(what, "ill") == 0) {
    __builtin_trap();
  } else if (strcmp(what, "bus") == 0) {
    raise(SIGBUS);
  } else if (strcmp(what, "terminate") == 0) {
    throw std::runtime_error("nobody catches this");
  }
  return 0;
}
