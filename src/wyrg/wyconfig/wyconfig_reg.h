// wyconfig_reg.h: the key and value walks that the tools make both in a
// node's registry (below its root, where the hive is mounted as Cluster)
// and in its cluster registry (through the cluster API): one algorithm,
// given the calls of either as an Ops type with
//   LONG open(HKEY parent, const wchar_t* sub, HKEY* key);   (full access)
//   LONG create(HKEY parent, const wchar_t* sub, HKEY* key);
//   LONG enum_key(HKEY key, DWORD index, wchar_t* name, DWORD* chars);
//   LONG enum_value(HKEY key, DWORD index, wchar_t* name, DWORD* chars,
//                   DWORD* type, BYTE* data, DWORD* bytes);
//   LONG query(HKEY key, const wchar_t* name, DWORD* type, BYTE* data, DWORD* bytes);
//   LONG set(HKEY key, const wchar_t* name, DWORD type, const BYTE* data, DWORD bytes);
//   LONG remove(HKEY parent, const wchar_t* sub);              (one key)
//   LONG close(HKEY key);
// Reads start with 1200 bytes and, on 234, read again with the size the
// call returned, so no value is too long for them.  Text values hold
// wchar_t (sizes in bytes are characters times sizeof(wchar_t)).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qdwin/cluster.h"
#include "qdwin/registry.h"

constexpr uint32_t kWyconfigNoMoreItems = 259;
constexpr uint32_t kWyconfigMoreData = 234;
constexpr uint32_t kWyconfigFirstRead = 1200;

// Longest key name enumerated (the registry's).
constexpr qdwin::DWORD kWyconfigKeyChars = 256;
// Longest value name enumerated (the registry's).
constexpr qdwin::DWORD kWyconfigValueNameChars = 16383;

// A value's type and bytes.
struct wyconfig_value {
  qdwin::DWORD type = 0;
  std::vector<qdwin::BYTE> data;
};

// REG_SZ / REG_MULTI_SZ bytes and back.
std::vector<qdwin::BYTE> wyconfig_sz_bytes(const std::wstring& text);
std::vector<qdwin::BYTE> wyconfig_multi_sz_bytes(const std::vector<std::wstring>& items);
std::vector<std::wstring> wyconfig_multi_sz_items(const std::vector<qdwin::BYTE>& data);
std::wstring wyconfig_sz_text(const std::vector<qdwin::BYTE>& data);

// Calls read(data, &bytes) with 1200 bytes, and again with the size it
// asks for while it answers 234 with a larger one; value->data holds what
// the last read gave.
template <class Read>
uint32_t wyconfig_read_grown(wyconfig_value* value, Read read) {
  qdwin::DWORD bytes = kWyconfigFirstRead;
  for (int attempt = 0; attempt < 4; ++attempt) {
    value->data.assign(bytes, 0);
    qdwin::DWORD got = bytes;
    uint32_t rc = static_cast<uint32_t>(read(value->data.data(), &got));
    if (rc == 0) {
      value->data.resize(got);
      return 0;
    }
    if (rc != kWyconfigMoreData || got <= bytes) return rc;
    bytes = got;
  }
  return kWyconfigMoreData;
}

template <class Ops>
uint32_t wyconfig_read_value(const Ops& ops, qdwin::HKEY key, const wchar_t* name, wyconfig_value* value) {
  return wyconfig_read_grown(value, [&](qdwin::BYTE* data, qdwin::DWORD* bytes) {
    return ops.query(key, name, &value->type, data, bytes);
  });
}

// The index-th sub-key's name: 0, 259 after the last, or the failure.
template <class Ops>
uint32_t wyconfig_enum_key(const Ops& ops, qdwin::HKEY key, qdwin::DWORD index, std::wstring* name) {
  wchar_t buffer[kWyconfigKeyChars + 1] = {};
  qdwin::DWORD chars = kWyconfigKeyChars + 1;
  qdwin::LONG rc = ops.enum_key(key, index, buffer, &chars);
  if (rc == 0) name->assign(buffer);
  return static_cast<uint32_t>(rc);
}

// Every sub-key name of key, by rising index: 0 or the first failure.
template <class Ops>
uint32_t wyconfig_sub_keys(const Ops& ops, qdwin::HKEY key, std::vector<std::wstring>* names) {
  names->clear();
  for (qdwin::DWORD i = 0;; ++i) {
    std::wstring name;
    uint32_t rc = wyconfig_enum_key(ops, key, i, &name);
    if (rc == kWyconfigNoMoreItems) return 0;
    if (rc != 0) return rc;
    names->push_back(name);
  }
}

// The index-th value with its name: 0, 259 after the last, or the failure;
// the data is read again at the size the call asks for.
template <class Ops>
uint32_t wyconfig_enum_value(const Ops& ops, qdwin::HKEY key, qdwin::DWORD index, std::wstring* name,
                             wyconfig_value* value) {
  std::vector<wchar_t> buffer(kWyconfigValueNameChars + 1, L'\0');
  uint32_t rc = wyconfig_read_grown(value, [&](qdwin::BYTE* data, qdwin::DWORD* bytes) {
    qdwin::DWORD chars = kWyconfigValueNameChars + 1;
    return ops.enum_value(key, index, buffer.data(), &chars, &value->type, data, bytes);
  });
  if (rc == 0) name->assign(buffer.data());
  return rc;
}

// Deletes parent\sub with everything below it: its first sub-key again and
// again until none is left (259), then sub itself.  A failure stops the
// deletion and is the result.
template <class Ops>
uint32_t wyconfig_delete_tree(const Ops& ops, qdwin::HKEY parent, const wchar_t* sub, int depth = 0) {
  if (depth > 512) return 87;
  qdwin::HKEY key = nullptr;
  uint32_t rc = static_cast<uint32_t>(ops.open(parent, sub, &key));
  if (rc != 0) return rc;
  for (int guard = 0; guard < 1000000; ++guard) {
    std::wstring child;
    rc = wyconfig_enum_key(ops, key, 0, &child);
    if (rc == kWyconfigNoMoreItems) {
      rc = 0;
      break;
    }
    if (rc == 0) rc = wyconfig_delete_tree(ops, key, child.c_str(), depth + 1);
    if (rc != 0) break;
  }
  ops.close(key);
  if (rc != 0) return rc;
  return static_cast<uint32_t>(ops.remove(parent, sub));
}

// The calls of a node's registry (below a root of qdwin/registry.h).
struct wyconfig_reg_ops {
  qdwin::LONG open(qdwin::HKEY p, const wchar_t* s, qdwin::HKEY* k) const {
    return qdwin::RegOpenKeyExW(p, s, 0, qdwin::KEY_ALL_ACCESS, k);
  }
  qdwin::LONG create(qdwin::HKEY p, const wchar_t* s, qdwin::HKEY* k) const {
    return qdwin::RegCreateKeyExW(p, s, 0, nullptr, 0, qdwin::KEY_ALL_ACCESS, nullptr, k, nullptr);
  }
  qdwin::LONG enum_key(qdwin::HKEY k, qdwin::DWORD i, wchar_t* n, qdwin::DWORD* c) const {
    return qdwin::RegEnumKeyExW(k, i, n, c, nullptr, nullptr, nullptr, nullptr);
  }
  qdwin::LONG enum_value(qdwin::HKEY k, qdwin::DWORD i, wchar_t* n, qdwin::DWORD* c, qdwin::DWORD* t,
                         qdwin::BYTE* d, qdwin::DWORD* b) const {
    return qdwin::RegEnumValueW(k, i, n, c, nullptr, t, d, b);
  }
  qdwin::LONG query(qdwin::HKEY k, const wchar_t* n, qdwin::DWORD* t, qdwin::BYTE* d, qdwin::DWORD* b) const {
    return qdwin::RegQueryValueExW(k, n, nullptr, t, d, b);
  }
  qdwin::LONG set(qdwin::HKEY k, const wchar_t* n, qdwin::DWORD t, const qdwin::BYTE* d, qdwin::DWORD b) const {
    return qdwin::RegSetValueExW(k, n, 0, t, d, b);
  }
  qdwin::LONG remove(qdwin::HKEY p, const wchar_t* s) const { return qdwin::RegDeleteKeyW(p, s); }
  qdwin::LONG close(qdwin::HKEY k) const { return qdwin::RegCloseKey(k); }
};
