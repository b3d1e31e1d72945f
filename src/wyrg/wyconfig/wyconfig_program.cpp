// wyconfig_program.cpp: the programs' shared frame.
#include "wyconfig_program.h"

#include <cstdio>

#include "qdwin/winproc.h"

std::string wyconfig_program_name(const char* argv0) {
  std::string p = argv0 ? argv0 : "";
  // Either slash counts and the last one decides: "a/b\tool" gives "tool". A null argv0 gives an
  // empty name.
  size_t slash = p.find_last_of("/\\");
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::vector<std::string> wyconfig_args(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return args;
}

void wyconfig_exit(uint32_t code) {
  // Must come before exit_process, since nothing after that call runs.
  std::fflush(stdout);
  qdwin::exit_process(code);
}
