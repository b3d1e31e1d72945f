// wyqd_dcrp_fixup.h: subtree deletes of the node registry and of the
// cluster registry, around the replacement of a joining node's registry.
//
// wyqd_dcrp_delete_subtree_ntreg(path, mode), path below HKEY_LOCAL_MACHINE:
//   mode 1  deletes the key with every subkey, deepest first;
//   mode 2  deletes every subkey of the key; the key and its values stay;
//   other   does nothing and returns 0.
// A key that does not exist gives the open's 2 and deletes nothing.  The
// first error ends the walk and is the result.  Subkey names of at most 99
// characters (a longer one stops with 234).  Keys held open at the end (a
// failed close) throw "assertion failed: reg_open_close == 0".
//
// wyqd_dcrp_delete_subtree(path): mode 1 below the cluster root, through
// the bound Microsoft cluster API (0x206E0000 unbound).
//
// wyqd_dcrp_local_copy_ntreg(source, target), both below HKLM: every value
// (types unchanged, data of any size) and subkey of source, at every depth,
// into target, which is created when missing.  0 or the first error.
//
// The two values of this node's own MSCS cluster that a replaced hive must
// keep: wyqd_dcrp_get_values reads the "Address" of the Parameters of the
// resource named "Cluster IP Address" (left as it was without one) and
// "ClusterName" of Cluster (missing: 2); wyqd_dcrp_set_values writes the
// address back there and the name as the "Cluster Name" resource's
// Parameters "Name" and as "ClusterName" (nothing without such resources;
// a resource without "Name" ends either walk with its read's 2).
//
// wyqd_dcrp_post_fixup(address, name), after a replaced hive: this node
// (SYSTEM\ControlSet001\Services\ClusSvc\Parameters "NodeId") alone in
// Cluster\Nodes, copied from Tallowmere\Property\Nodes\<id>; the two
// values set back (wyqd_dcrp_set_values); Cluster\NetworkInterfaces holding
// the product's interfaces whose "Node" is this node, each "Network" naming
// the first MSCS network of the same "Address" (unchanged when none); and
// the product's record of the MSCS cluster each node's state was read on
// ("SubClusterName" of Tallowmere\State\Nodes\*, where there is one) this
// node's cluster name.  Those are every value of the hive that is this
// node's own.  The first failing step is the result.
// wyqd_dcrp_post_fixup_ntreg does the steps; wyqd_dcrp_post_fixup traces
// around it.  wyqd_dcrp_pre_fixup saves the two
// values before the replacement (wyqd_dcrp_get_values); wyqd_dcrp_main_util
// runs both around it.
//
// Threads: any; no state between calls.
#pragma once

#include <stdint.h>

#include <string>

uint32_t wyqd_dcrp_delete_subtree_ntreg(const wchar_t* path, int mode);
uint32_t wyqd_dcrp_delete_subtree(const wchar_t* path);
uint32_t wyqd_dcrp_local_copy_ntreg(const wchar_t* source, const wchar_t* target);
uint32_t wyqd_dcrp_get_values(std::wstring* address, std::wstring* name);
uint32_t wyqd_dcrp_set_values(const std::wstring& address, const std::wstring& name);
uint32_t wyqd_dcrp_pre_fixup(std::wstring* address, std::wstring* name);
uint32_t wyqd_dcrp_post_fixup(const std::wstring& address, const std::wstring& name);
uint32_t wyqd_dcrp_post_fixup_ntreg(const std::wstring& address, const std::wstring& name);
