// meshtext_feed: feeds alert lines to meshtext.  Each argument is one line;
// without arguments, each line of standard input (at most 4096
// characters).  For each: "result R severity S length N" and the text on
// the next line.  Exit code 0.
#include <stdio.h>
#include <string.h>

#include <string>

#include "meshtext.h"

namespace {

void feed(std::string line) {
  int length = static_cast<int>(line.size());
  char* text = nullptr;
  int severity = -1;
  const int result = processTarrowAlert(line.data(), &length, &text, &severity);
  printf("result %d severity %d length %d\n%s\n", result, severity, text ? length : 0, text ? text : "");
  freeBuffer(text);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) feed(argv[i]);
  if (argc > 1) return 0;
  char buf[4098];
  while (fgets(buf, sizeof buf, stdin)) {
    size_t n = strlen(buf);
    while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == '\r')) --n;
    feed(std::string(buf, n));
  }
  return 0;
}
