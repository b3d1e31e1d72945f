// wyconfig_nodes.h: what the tools take of the cluster registry library:
// the node list (the host names of wyconfig.txt's node lines, in order), a
// node's registry root (the hive mounted below it as Cluster) and the hive
// operations on every node.  Results are Windows error codes.
//
// Threads: the tools' main thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qdwin/registry.h"

// The node list, in list order: 0, or 13 when there is none (wyconfig.txt
// missing or shorter than three lines), logged.
uint32_t wyconfig_node_hosts(std::vector<std::wstring>* hosts);
// The node's registry root (HKEY_LOCAL_MACHINE of that node, from the
// library's node list; the node named without case): 0, 6 for a node that
// could not be reached, or WYRG_RC_INTERNAL_ERROR for a name not in the
// list.  wyconfig_close_node_root hands it back (the list keeps it open).
uint32_t wyconfig_open_node_root(const std::wstring& host, qdwin::HKEY* root);
void wyconfig_close_node_root(qdwin::HKEY root);

// The library's operations on every node of the list.
uint32_t wyconfig_lib_init_hive();
uint32_t wyconfig_lib_save_hive(const wchar_t* name);  // overwrite
uint32_t wyconfig_lib_unload_hive();
uint32_t wyconfig_lib_mscs_start();  // clussvc, 360 s, "-noquorumlogging", demand start
uint32_t wyconfig_lib_mscs_stop();   // clussvc, 360 s, demand start
uint32_t wyconfig_lib_restore(const wchar_t* host);    // null: every node
uint32_t wyconfig_lib_uninstall(const wchar_t* host);  // null: every node
