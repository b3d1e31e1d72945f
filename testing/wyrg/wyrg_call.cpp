// wyrg_call: one exported call of the cluster registry library per command
// line, for tests and the demo (what no tool reaches before the
// configuration tool):
//
//   wyrg_call init
//   wyrg_call save NAME MODE          MODE 0 keep_existing, 1 overwrite
//   wyrg_call load NAME
//   wyrg_call unload
//   wyrg_call backup
//   wyrg_call restore [HOST]
//   wyrg_call uninstall [HOST]
//   wyrg_call start SERVICE TIMEOUT MODE [ARG|- [HOST]]   MODE 0 keep, 1 demand
//   wyrg_call stop SERVICE TIMEOUT MODE [HOST]
//   wyrg_call nodes                   the node list: "INDEX NAME local|remote"
//
// Prints "rc = N" and ends with the call's result as its 32-bit exit code
// (-1 after a usage).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "qdgl_exc.h"
#include "qdwin/winproc.h"
#include "wyrg.h"

namespace {

[[noreturn]] void usage() {
  fprintf(stderr,
          "usage: wyrg_call init | save NAME MODE | load NAME | unload | backup | restore [HOST] |\n"
          "       uninstall [HOST] | start SERVICE TIMEOUT MODE [ARG|- [HOST]] |\n"
          "       stop SERVICE TIMEOUT MODE [HOST] | nodes\n");
  fflush(stderr);
  qdwin::exit_process(static_cast<uint32_t>(-1));
}

uint32_t nodes() {
  try {
    wyrg_net_host& h = wyrg_net_host::host();
    for (unsigned i = 0; i < h.size(); ++i) {
      const bool remote = dynamic_cast<wyrg_net_hkey_remote*>(&h[i]) != nullptr;
      printf("%u %s %s\n", i, wyrg_utf8(h.name(i).c_str()).c_str(), remote ? "remote" : "local");
    }
    printf("list %s\n", h.get_list().is_null() ? "null" : "array");
    return 0;
  } catch (const exc_t& e) {
    return e.code;
  }
}

}  // namespace

int main(int argc, char** argv) {
  exc_t::be_quiet(true);
  if (argc < 2) usage();
  const std::string cmd = argv[1];
  const int n = argc - 2;  // arguments after the command
  auto arg = [&](int i) { return std::string(argv[2 + i]); };
  uint32_t rc = 0;
  if (cmd == "init" && n == 0) {
    rc = wyrg_init_hive();
  } else if (cmd == "save" && n == 2) {
    rc = wyrg_save_hive(wyrg_wide(argv[2]).c_str(), static_cast<wyrg_net_hkey::mode>(atoi(argv[3])));
  } else if (cmd == "load" && n == 1) {
    rc = wyrg_load_hive(wyrg_wide(argv[2]).c_str());
  } else if (cmd == "unload" && n == 0) {
    rc = wyrg_unload_hive();
  } else if (cmd == "backup" && n == 0) {
    rc = wyrg_backup_hive();
  } else if (cmd == "restore" && n <= 1) {
    rc = n ? wyrg_restore_hive_on_node(argv[2]) : wyrg_restore_hive();
  } else if (cmd == "uninstall" && n <= 1) {
    rc = n ? wyrg_uninstall_on_node(argv[2]) : wyrg_uninstall();
  } else if (cmd == "start" && n >= 3 && n <= 5) {
    const std::wstring service = wyrg_wide(argv[2]);
    const auto timeout = static_cast<uint32_t>(strtoul(argv[3], nullptr, 10));
    const auto mode = static_cast<wyrg_service::mode>(atoi(argv[4]));
    const std::wstring a = n >= 4 && arg(3) != "-" ? wyrg_wide(argv[5]) : L"";
    const wchar_t* ap = a.empty() ? nullptr : a.c_str();
    rc = n == 5 ? wyrg_service_start_on_node(service.c_str(), timeout, ap, mode, argv[6])
                : wyrg_service_start(service.c_str(), timeout, ap, mode);
  } else if (cmd == "stop" && n >= 3 && n <= 4) {
    const std::wstring service = wyrg_wide(argv[2]);
    const auto timeout = static_cast<uint32_t>(strtoul(argv[3], nullptr, 10));
    const auto mode = static_cast<wyrg_service::mode>(atoi(argv[4]));
    rc = n == 4 ? wyrg_service_stop_on_node(service.c_str(), timeout, mode, argv[5])
                : wyrg_service_stop(service.c_str(), timeout, mode);
  } else if (cmd == "nodes" && n == 0) {
    rc = nodes();
  } else {
    usage();
  }
  printf("rc = %u\n", rc);
  fflush(stdout);
  qdwin::exit_process(rc);
}
