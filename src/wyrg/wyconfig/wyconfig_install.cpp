// wyconfig_install.cpp: the configuration tool wyconfig: its command line,
// the install sequence, restore and uninstall.
#include <strings.h>

#include <cstdio>

#include "wyconfig_files.h"
#include "wyconfig_nodeid.h"
#include "wyconfig_nodes.h"
#include "wyconfig_os.h"
#include "wyconfig_tools.h"

namespace {

// Checks the command line, runs one action and returns its code, or prints the usage text and
// returns -1. An install is a fixed chain of steps, each announced on standard output, while
// restore and uninstall are one library call, for a single node or for all. The step helper logs a
// failure under the call's name and hands the code back, so the sequence can test it at once.
int usage(const char* p) {
  std::printf("\nUsage: %s <-install> \n", p);
  std::printf("Desc: Installs Tallowmere subtree on all the nodes \n\n");
  std::printf("Usage: %s <-install> <clean> \n", p);
  std::printf("Desc: Installs Tallowmere subtree on all the nodes after removing\n");
  std::printf("      Groups and Resources from MSCS subtree\n\n");
  std::printf("Usage: %s <-restore> <all> \n", p);
  std::printf("Desc: Restores Tallowmere hives on all the machines \n\n");
  std::printf("Usage: %s <-restore> node_name \n", p);
  std::printf("Desc: Restores Tallowmere cluster hive on the given node name \n\n");
  std::printf("Usage: %s <-uninstall> <all> \n", p);
  std::printf("Desc: Uninstall MSCS hives on all the machines \n\n");
  std::printf("Usage: %s <-uninstall> node_name \n", p);
  std::printf("Desc: Uninstall MSCS cluster hive on the given node name \n\n");
  std::fflush(stdout);
  return -1;
}

// Options match in any letter case, so "-INSTALL" works as well.
bool same(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

void starting(const char* call) {
  std::printf("starting ...%s \n", call);
  std::fflush(stdout);
}

uint32_t step(const char* call, uint32_t rc) {
  if (rc != 0) {
    std::string text = std::string(call) + "() failed";
    WYCONFIG_LOG(rc, text.c_str());
  }
  return rc;
}

// The order is binding: node identifiers are rewritten in the hives, which are then saved and
// unloaded, before the cluster service starts, and wyregistry_func runs while that service is up.
uint32_t install(int clean) {
  starting("wyrg_init_hive");
  uint32_t rc = step("wyrg_init_hive", wyconfig_lib_init_hive());
  // A node whose hive was not prepared must not be renumbered or rebuilt.
  if (rc != 0) return rc;
  step("wyut_cleanup_hive", wyut_cleanup_hive(clean));  // logged only
  starting("wyut_nodeid_sync_func");
  rc = step("wyut_nodeid_sync_func", wyut_nodeid_sync_func());
  if (rc != 0) return rc;
  starting("wyrg_mscs_start");
  rc = step("wyrg_mscs_start", wyconfig_lib_mscs_start());
  if (rc != 0) return rc;
  starting("wyregistry_func");
  rc = step("wyregistry_func", wyregistry_func());
  if (rc != 0) return rc;
  wyconfig_os().sleep(5000);
  starting("wyrg_mscs_stop");
  return step("wyrg_mscs_stop", wyconfig_lib_mscs_stop());
}

}  // namespace

int wyconfig_main(const char* program, const std::vector<std::string>& args) {
  enum { kInstall, kRestore, kUninstall } action;
  int clean = 0;
  std::wstring node;
  // args holds only the arguments, without the program name, so a plain install has a size of 1.
  if (args.size() == 1 && same(args[0], "-install")) {
    action = kInstall;
  } else if (args.size() == 2 && same(args[0], "-install") && same(args[1], "clean")) {
    action = kInstall;
    clean = 1;
  } else if (args.size() == 2 && (same(args[0], "-restore") || same(args[0], "-uninstall"))) {
    action = same(args[0], "-restore") ? kRestore : kUninstall;
    // "all" leaves node empty, which later selects the calls for every machine. Another word is
    // taken as a host name and must be valid UTF-8.
    if (!same(args[1], "all") && !wyconfig_from_utf8(args[1], &node)) return usage(program);
  } else {
    return usage(program);
  }
  // Logged only once the arguments are accepted, so a usage error leaves no start note.
  wyconfig_note_started("wyconfig");
  uint32_t rc = 0;
  if (action == kInstall) {
    rc = install(clean);
  } else {
    const bool one = !node.empty();
    const char* call = action == kRestore ? (one ? "wyrg_restore_hive_on_node" : "wyrg_restore_hive")
                                          : (one ? "wyrg_uninstall_on_node" : "wyrg_uninstall");
    starting(call);
    // A null host makes wyconfig_lib_restore and wyconfig_lib_uninstall take their form for all
    // nodes.
    const wchar_t* host = one ? node.c_str() : nullptr;
    rc = step(call, action == kRestore ? wyconfig_lib_restore(host) : wyconfig_lib_uninstall(host));
  }
  std::printf(rc == 0 ? "Tallowmere Configuration Completed Successfully\n" : "Tallowmere Configuration  failed\n");
  std::fflush(stdout);
  wyconfig_note_completed("wyconfig", 0);
  return static_cast<int>(rc);
}
