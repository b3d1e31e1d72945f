// wyconfig_clus.h: the cluster registry's calls in the form of
// wyconfig_reg.h's Ops, and the small helpers the cluster-API steps share.
#pragma once

#include <string>
#include <vector>

#include "qdwin/cluster.h"
#include "wyconfig_reg.h"

struct wyconfig_clus_ops {
  qdwin::LONG open(qdwin::HKEY p, const wchar_t* s, qdwin::HKEY* k) const {
    return qdwin::ClusterRegOpenKey(p, s, qdwin::KEY_ALL_ACCESS, k);
  }
  qdwin::LONG create(qdwin::HKEY p, const wchar_t* s, qdwin::HKEY* k) const {
    return qdwin::ClusterRegCreateKey(p, s, 0, qdwin::KEY_ALL_ACCESS, nullptr, k, nullptr);
  }
  qdwin::LONG enum_key(qdwin::HKEY k, qdwin::DWORD i, wchar_t* n, qdwin::DWORD* c) const {
    return qdwin::ClusterRegEnumKey(k, i, n, c, nullptr);
  }
  qdwin::LONG enum_value(qdwin::HKEY k, qdwin::DWORD i, wchar_t* n, qdwin::DWORD* c, qdwin::DWORD* t,
                         qdwin::BYTE* d, qdwin::DWORD* b) const {
    return static_cast<qdwin::LONG>(qdwin::ClusterRegEnumValue(k, i, n, c, t, d, b));
  }
  qdwin::LONG query(qdwin::HKEY k, const wchar_t* n, qdwin::DWORD* t, qdwin::BYTE* d, qdwin::DWORD* b) const {
    return qdwin::ClusterRegQueryValue(k, n, t, d, b);
  }
  qdwin::LONG set(qdwin::HKEY k, const wchar_t* n, qdwin::DWORD t, const qdwin::BYTE* d, qdwin::DWORD b) const {
    return static_cast<qdwin::LONG>(qdwin::ClusterRegSetValue(k, n, t, d, b));
  }
  qdwin::LONG remove(qdwin::HKEY p, const wchar_t* s) const { return qdwin::ClusterRegDeleteKey(p, s); }
  qdwin::LONG close(qdwin::HKEY k) const { return qdwin::ClusterRegCloseKey(k); }
};

// Logs a failure with its text and hands it back.
uint32_t wyconfig_logged(uint32_t rc, const char* text, const char* file, int line);
#define WYCONFIG_LOGGED(rc, text) wyconfig_logged((rc), (text), __FILE__, __LINE__)

// The trace record of a failed registry or cluster call: the call, its
// result and the key (the registry library's error event).
void wyconfig_trace(const char* call, uint32_t rc, const std::wstring& key);

// wyut's look-ups with the one enlargement 234 asks for: 0 or the failure.
uint32_t wyconfig_name_to_uuid(qdwin::HCLUSTER cluster, const std::wstring& name, uint32_t kind,
                               uint32_t type, std::wstring* id);
uint32_t wyconfig_uuid_to_name(qdwin::HCLUSTER cluster, const std::wstring& id, uint32_t kind,
                               uint32_t type, std::wstring* name);
uint32_t wyconfig_name_to_uuid_hkey(qdwin::HKEY root, const std::wstring& name, uint32_t kind,
                                    uint32_t type, std::wstring* id);
uint32_t wyconfig_uuid_to_name_hkey(qdwin::HKEY root, const std::wstring& id, uint32_t kind,
                                    uint32_t type, std::wstring* name);

// The names an enumeration of the cluster (CLUSTER_ENUM_*) or of a group
// (CLUSTER_GROUP_ENUM_*) gives: 0 or the failure.
uint32_t wyconfig_cluster_names(qdwin::HCLUSTER cluster, qdwin::DWORD type, std::vector<std::wstring>* names);
uint32_t wyconfig_group_names(qdwin::HGROUP group, qdwin::DWORD type, std::vector<std::wstring>* names);

// Whether a resource name is one of the product's hidden resources.
inline bool wyconfig_hidden(const std::wstring& name) { return name.rfind(L"_Mervox_", 0) == 0; }
// Whether a group name is one of the two Microsoft groups the product leaves alone.
inline bool wyconfig_ms_group(const std::wstring& name) {
  return name == L"Cluster Group" || name == L"Local Quorum";
}
