// wyconfig: the cluster configuration tool (install, restore, uninstall).
#include "wyconfig_program.h"
#include "wyconfig_tools.h"

int main(int argc, char** argv) {
  std::string program = wyconfig_program_name(argv[0]);
  wyconfig_exit(static_cast<uint32_t>(wyconfig_main(program.c_str(), wyconfig_args(argc, argv))));
}
