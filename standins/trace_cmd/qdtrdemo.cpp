// qdtrdemo NAME COUNT: a small component of the demonstration node.  It
// writes COUNT detail records through the core trace front end, each naming
// the writer, and exits.  Nothing is written while trace is off.
#include <cstdio>
#include <cstdlib>

#include "qdtr.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: qdtrdemo NAME COUNT\n");
    return 2;
  }
  const char* name = argv[1];
  long count = std::strtol(argv[2], nullptr, 10);
  // A detail record of group 3 (event 0x22) of component 0x7F, class 1.
  qdtr_formater_global detail(qdtr_fun, 0x02220000u);
  for (long i = 0; i < count; ++i) {
    if (trcevents & 0x4000) detail(0x7F010100u, "%s: record %ld of %ld", name, i + 1, count);
  }
  return 0;
}
