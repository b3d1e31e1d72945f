// wyconfig_clus.cpp: the cluster-API steps' shared helpers.
#include "wyconfig_clus.h"

#include "wyconfig_files.h"
#include "wytr.h"
#include "wyut.h"

using namespace qdwin;

namespace {

// Detail records of the tools (event 0x2C under mask 0x40000), identifier
// word of the tools' unit.
constexpr wytr_event kDetail{0x062C0000u};
constexpr uint32_t kToolsId = 0x82200000u;

// Calls fn with a buffer and its length, and calls it once more if the answer is that the text
// needs more room. The extra element leaves space for the terminator: a first try offers 100
// characters in a buffer of 101, and if 140 are asked for, the second offers 140 in 141. *out is
// assigned on success only.
template <class Fn>
uint32_t lookup(Fn fn, std::wstring* out) {
  DWORD size = 100;
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::vector<wchar_t> buffer(size + 1, L'\0');
    DWORD chars = size;
    uint32_t rc = fn(buffer.data(), &chars);
    if (rc == 0) {
      out->assign(buffer.data());
      return 0;
    }
    // A more-data answer that asks for no more than was offered ends the look-up, since the same
    // size would be refused again.
    if (rc != kWyconfigMoreData || chars <= size) return rc;
    size = chars;
  }
  return kWyconfigMoreData;
}

// ClusterEnum and ClusterGroupEnum take the same arguments, so one loop serves both. The handle
// stays the caller's to close. After a failure the list holds the names read up to that point.
template <class Enum, class Next>
uint32_t names_of(Enum handle, Next next, std::vector<std::wstring>* names) {
  names->clear();
  for (DWORD i = 0; i < 1000000; ++i) {
    DWORD type = 0, chars = kWyconfigKeyChars + 1;
    std::vector<wchar_t> buffer(chars + 1, L'\0');
    DWORD rc = next(handle, i, &type, buffer.data(), &chars);
    if (rc == kWyconfigMoreData) {
      // chars now holds the needed length without the terminator, so the same index is read again
      // with room for it: a length of 300 gives a buffer of 302 and passes 301.
      buffer.assign(chars + 2, L'\0');
      chars += 1;
      rc = next(handle, i, &type, buffer.data(), &chars);
    }
    if (rc == kWyconfigNoMoreItems) return 0;
    if (rc != 0) return rc;
    names->push_back(buffer.data());
  }
  return 0;
}

}  // namespace

// A zero rc passes through without a log line, so a caller can wrap any result in its return
// statement.
uint32_t wyconfig_logged(uint32_t rc, const char* text, const char* file, int line) {
  if (rc != 0) wyconfig_log(rc, text, file, line);
  return rc;
}

void wyconfig_trace(const char* call, uint32_t rc, const std::wstring& key) {
  if (trcevents & 0x40000u)
    kDetail(kToolsId, "%s rc = %x(%d) key %ls\n", call, unsigned(rc), int(rc), key.c_str());
}

uint32_t wyconfig_name_to_uuid(HCLUSTER cluster, const std::wstring& name, uint32_t kind, uint32_t type,
                               std::wstring* id) {
  // The lambda binds everything but the buffer and its length, which lets lookup repeat the call
  // with a larger buffer.
  return lookup(
      [&](wchar_t* b, DWORD* n) {
        return wyut_name_to_uuid(cluster, name.c_str(), _WYUT_CLUSTER_OBJECT(kind), b, n,
                                 _WYUT_UUID_TYPE(type));
      },
      id);
}

uint32_t wyconfig_uuid_to_name(HCLUSTER cluster, const std::wstring& id, uint32_t kind, uint32_t type,
                               std::wstring* name) {
  return lookup(
      [&](wchar_t* b, DWORD* n) {
        return wyut_uuid_to_name(cluster, id.c_str(), _WYUT_CLUSTER_OBJECT(kind), b, n,
                                 _WYUT_UUID_TYPE(type));
      },
      name);
}

uint32_t wyconfig_name_to_uuid_hkey(HKEY root, const std::wstring& name, uint32_t kind, uint32_t type,
                                    std::wstring* id) {
  return lookup(
      [&](wchar_t* b, DWORD* n) {
        return wyut_name_to_uuid_hkey(root, name.c_str(), _WYUT_CLUSTER_OBJECT(kind), b, n,
                                      _WYUT_UUID_TYPE(type));
      },
      id);
}

uint32_t wyconfig_uuid_to_name_hkey(HKEY root, const std::wstring& id, uint32_t kind, uint32_t type,
                                    std::wstring* name) {
  return lookup(
      [&](wchar_t* b, DWORD* n) {
        return wyut_uuid_to_name_hkey(root, id.c_str(), _WYUT_CLUSTER_OBJECT(kind), b, n,
                                      _WYUT_UUID_TYPE(type));
      },
      name);
}

uint32_t wyconfig_cluster_names(HCLUSTER cluster, DWORD type, std::vector<std::wstring>* names) {
  HCLUSENUM e = ClusterOpenEnum(cluster, type);
  if (!e) return get_last_error();
  uint32_t rc = names_of(e, &ClusterEnum, names);
  // The enumeration is closed whether or not the names could be read.
  ClusterCloseEnum(e);
  return rc;
}

uint32_t wyconfig_group_names(HGROUP group, DWORD type, std::vector<std::wstring>* names) {
  HGROUPENUM e = ClusterGroupOpenEnum(group, type);
  if (!e) return get_last_error();
  uint32_t rc = names_of(e, &ClusterGroupEnum, names);
  ClusterGroupCloseEnum(e);
  return rc;
}
