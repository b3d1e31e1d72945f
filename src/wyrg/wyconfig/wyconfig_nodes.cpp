// wyconfig_nodes.cpp: the tools' road into the cluster registry library.
#include "wyconfig_nodes.h"

#include "wyconfig_files.h"

using namespace qdwin;

uint32_t wyconfig_node_hosts(std::vector<std::wstring>* hosts) {
  std::vector<std::wstring> lines;
  uint32_t rc = wyconfig_read_config(&lines);
  if (rc != 0) return rc;
  hosts->assign(lines.begin() + 2, lines.end());
  return 0;
}

uint32_t wyconfig_open_node_root(const std::wstring& host, HKEY* root) {
  return static_cast<uint32_t>(RegConnectRegistryW(host.c_str(), HKEY_LOCAL_MACHINE, root));
}

void wyconfig_close_node_root(HKEY root) {
  if (root) RegCloseKey(root);
}

namespace {
constexpr uint32_t kNotYet = 120;
}

uint32_t wyconfig_lib_init_hive() { return kNotYet; }
uint32_t wyconfig_lib_save_hive(const wchar_t*) { return kNotYet; }
uint32_t wyconfig_lib_unload_hive() { return kNotYet; }
uint32_t wyconfig_lib_mscs_start() { return kNotYet; }
uint32_t wyconfig_lib_mscs_stop() { return kNotYet; }
uint32_t wyconfig_lib_restore(const wchar_t*) { return kNotYet; }
uint32_t wyconfig_lib_uninstall(const wchar_t*) { return kNotYet; }
