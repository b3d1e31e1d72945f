// updatekit_layout server|client: the files of the installer's lists on
// this node, one line each: the installed file, a tab, the pack's file
// (QD_INSTALL_DIR the installation, the current directory the pack,
// SystemRoot mapped).  The demo and the benchmark lay installations out by it.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qdwin/node.h"
#include "updatekit.h"

int main(int argc, char** argv) {
  const char* install = std::getenv("QD_INSTALL_DIR");
  const char* root = std::getenv("SystemRoot");
  char cwd[4096];
  std::string system32;
  if (argc != 2 || !install || !root || !getcwd(cwd, sizeof cwd) ||
      qdwin::map_path(std::string(root) + "\\system32", &system32) != 0) {
    std::fprintf(stderr, "usage: updatekit_layout server|client (QD_INSTALL_DIR, SystemRoot set)\n");
    return 2;
  }
  kit_run run;
  run.source_dir = cwd;
  run.install_dir = install;
  run.server = std::strcmp(argv[1], "server") == 0;
  kit_build_lists(run, system32);
  for (const auto* list : {&run.bin, &run.system32, &run.config})
    for (const kit_entry& e : *list) std::printf("%s\t%s\n", e.file.c_str(), e.source.c_str());
  for (const kit_entry* e : {&run.kit, &run.readme})
    std::printf("%s\t%s\n", e->file.c_str(), e->source.c_str());
  return 0;
}
