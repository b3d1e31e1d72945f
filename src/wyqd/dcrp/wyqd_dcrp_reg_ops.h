// wyqd_dcrp_reg_ops.h: the key calls of the two registries that the
// replication functions walk -- the node registry below HKEY_LOCAL_MACHINE
// and the cluster registry below the cluster root (the bound Microsoft
// cluster API) -- so that one walk serves both.  Internal to dcrp.
//
// open and create take a full path below the registry's root; open_sub,
// enum_key, enum_value, set_value, delete_sub and close follow the
// Reg*/ClusterReg* calls.  root() is HKEY_LOCAL_MACHINE, or the cluster
// root key of the running wyqd_dcrp_with_cluster frame.
//
// Threads: any; the cluster root is per thread, for one frame's life.
#pragma once

#include <stdint.h>

#include <string>

#include "qdwin/cluster.h"
#include "qdwin/registry.h"

struct reg_ops {
  const char* name;
  qdwin::HKEY (*root)();
  qdwin::LONG (*open)(const std::wstring& path, qdwin::HKEY* key);
  qdwin::LONG (*open_sub)(qdwin::HKEY parent, const wchar_t* name, qdwin::HKEY* key);
  qdwin::LONG (*create)(const std::wstring& path, qdwin::HKEY* key);
  qdwin::LONG (*enum_key)(qdwin::HKEY key, qdwin::DWORD index, wchar_t* name, qdwin::DWORD* chars);
  qdwin::LONG (*enum_value)(qdwin::HKEY key, qdwin::DWORD index, wchar_t* name, qdwin::DWORD* chars,
                            qdwin::DWORD* type, qdwin::BYTE* data, qdwin::DWORD* size);
  qdwin::LONG (*set_value)(qdwin::HKEY key, const wchar_t* name, qdwin::DWORD type,
                           const qdwin::BYTE* data, qdwin::DWORD size);
  qdwin::LONG (*delete_sub)(qdwin::HKEY parent, const wchar_t* name);
  qdwin::LONG (*close)(qdwin::HKEY key);
  bool count_open;  // the NT functions count the keys they hold open
};

extern const reg_ops wyqd_dcrp_nt_ops;
extern const reg_ops wyqd_dcrp_cluster_ops;

// Runs body() with the local cluster and its root key open (OpenCluster of
// no name, GetClusterKey), closing both after it, also when it throws.
// 0x206E0000 when a call is not bound; the open's last error when the
// cluster or its root cannot be opened; else body's result.
uint32_t wyqd_dcrp_with_cluster(uint32_t (*body)(void*), void* argument);
// The running frame's cluster handle (null outside a frame).
qdwin::HCLUSTER wyqd_dcrp_frame_cluster();
template <class F>
uint32_t wyqd_dcrp_with_cluster(F&& f) {
  return wyqd_dcrp_with_cluster([](void* a) -> uint32_t { return (*static_cast<F*>(a))(); },
                                static_cast<void*>(&f));
}
