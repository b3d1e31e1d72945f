// wyconfig_nodes.cpp: the tools' road into the cluster registry library.
#include "wyconfig_nodes.h"

#include "wyconfig_files.h"
#include "wyrg.h"

using namespace qdwin;

namespace {

// A call into the library's classes, which raise the general library's
// exceptions: their failure as a code.
template <class Fn>
uint32_t guarded(Fn fn) {
  try {
    return fn();
  } catch (...) {
    return WYRG_RC_INTERNAL_ERROR;
  }
}

}  // namespace

uint32_t wyconfig_node_hosts(std::vector<std::wstring>* hosts) {
  hosts->clear();
  uint32_t rc = guarded([&]() -> uint32_t {
    wyrg_net_host& list = wyrg_net_host::host();
    for (unsigned i = 0; i < list.size(); ++i) hosts->push_back(list.name(i));
    return 0;
  });
  if (rc == 0 && hosts->empty()) rc = 13;  // no node list: wyconfig.txt missing or short
  if (rc != 0) WYCONFIG_LOG(rc, "wyrg_net_host() failed: no node list in wyconfig.txt");
  return rc;
}

uint32_t wyconfig_open_node_root(const std::wstring& host, HKEY* root) {
  *root = nullptr;
  uint32_t rc = guarded([&]() -> uint32_t {
    wyrg_net_host& list = wyrg_net_host::host();
    *root = list[static_cast<unsigned>(list.get_node_index(host.c_str()))].get_hkey();
    return 0;
  });
  if (rc == 0 && !*root) rc = 6;  // the node could not be reached
  return rc;
}

// The roots belong to the library's node list, which keeps them open.
void wyconfig_close_node_root(HKEY) {}

uint32_t wyconfig_lib_init_hive() { return wyrg_init_hive(); }
uint32_t wyconfig_lib_save_hive(const wchar_t* name) { return wyrg_save_hive(name, wyrg_net_hkey::overwrite); }
uint32_t wyconfig_lib_unload_hive() { return wyrg_unload_hive(); }
uint32_t wyconfig_lib_mscs_start() {
  return wyrg_service_start(L"clussvc", 360, L"-noquorumlogging", wyrg_service::demand_start);
}
uint32_t wyconfig_lib_mscs_stop() { return wyrg_service_stop(L"clussvc", 360, wyrg_service::demand_start); }
uint32_t wyconfig_lib_restore(const wchar_t* host) {
  return host ? wyrg_restore_hive_on_node(wyconfig_to_utf8(host).c_str()) : wyrg_restore_hive();
}
uint32_t wyconfig_lib_uninstall(const wchar_t* host) {
  return host ? wyrg_uninstall_on_node(wyconfig_to_utf8(host).c_str()) : wyrg_uninstall();
}
