// A recording double of an outside command (the trace command qdtrc, the
// service command net) for daemon-control tests: appends its words, one
// line per run, to $QD_INSTANCE_DIR/log/<name>.log (name: the base name it
// was started as) and exits 0.
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  const char* inst = std::getenv("QD_INSTANCE_DIR");
  const char* slash = std::strrchr(argv[0], '/');
  const std::string name = slash ? slash + 1 : argv[0];
  std::ofstream f(std::string(inst ? inst : ".") + "/log/" + name + ".log", std::ios::app);
  std::string line;
  for (int i = 1; i < argc; ++i) line += (i > 1 ? " " : "") + std::string(argv[i]);
  f << line << '\n';
  return f ? 0 : 1;
}
