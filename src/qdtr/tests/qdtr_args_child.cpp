// Stands in for the trace command in the tests: appends its arguments, one
// per line, to <QD_INSTANCE_DIR>/args.txt and exits with the number in
// QDTR_CHILD_EXIT (0 when unset).
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  const char* dir = std::getenv("QD_INSTANCE_DIR");
  if (!dir) return 99;
  FILE* f = std::fopen((std::string(dir) + "/args.txt").c_str(), "a");
  if (!f) return 98;
  for (int i = 1; i < argc; ++i) std::fprintf(f, "%s\n", argv[i]);
  std::fclose(f);
  const char* code = std::getenv("QDTR_CHILD_EXIT");
  return code ? std::atoi(code) : 0;
}
