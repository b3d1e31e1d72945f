// The fixture of the registry tools' multi-node tests: the registry
// library's three Windows nodes (each with its one-node Microsoft cluster
// CLUSTERk, node id k, clussvc running, "MVQD" registered), node 1's
// wyconfig.txt naming them NODE3, NODE1, NODE2 and its wyschema.txt the
// installed one; NODE3's cluster holds G1 with R1 ("IP Address"),
// _Mervox_a and _Mervox_b.  This process is a client on node 1; its name
// begins with "wyconfig", so the cluster API serves its OpenCluster from
// the Microsoft library, as it does the tools'.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gsd_cluster.h"
#include "qdtest.h"
#include "qdwin/cluster.h"
#include "qdwin/registry.h"
#include "qdwin/winproc.h"
#include "wyconfig_files.h"
#include "wyconfig_reg.h"
#include "wyconfig_run.h"
#include "wyrg_nodes.h"

// Node k's registry as the tests read it (its root; the hive below it as
// Cluster): keys, values, trees.  Any test thread.
struct wyconfig_reader {
  qdwin::HKEY root(int k) {
    qdwin::HKEY r = nullptr;
    std::wstring host = L"NODE" + std::to_wstring(k);
    EXPECT_EQ(0, qdwin::RegConnectRegistryW(host.c_str(), qdwin::HKEY_LOCAL_MACHINE, &r));
    return r;
  }
  bool exists(int k, const std::wstring& path) {
    qdwin::HKEY r = root(k), key = nullptr;
    bool ok = r && qdwin::RegOpenKeyExW(r, path.c_str(), 0, qdwin::KEY_READ, &key) == 0;
    if (key) qdwin::RegCloseKey(key);
    if (r) qdwin::RegCloseKey(r);
    return ok;
  }
  std::vector<std::wstring> keys(int k, const std::wstring& path) {
    std::vector<std::wstring> out;
    qdwin::HKEY r = root(k), key = nullptr;
    if (r && qdwin::RegOpenKeyExW(r, path.c_str(), 0, qdwin::KEY_READ, &key) == 0) {
      wyconfig_sub_keys(wyconfig_reg_ops{}, key, &out);
      qdwin::RegCloseKey(key);
    }
    if (r) qdwin::RegCloseKey(r);
    return out;
  }
  // A value: *type 0 when it is missing.
  wyconfig_value value(int k, const std::wstring& path, const wchar_t* name) {
    wyconfig_value v;
    qdwin::HKEY r = root(k), key = nullptr;
    if (r && qdwin::RegOpenKeyExW(r, path.c_str(), 0, qdwin::KEY_READ, &key) == 0) {
      if (wyconfig_read_value(wyconfig_reg_ops{}, key, name, &v) != 0) v = wyconfig_value{};
      qdwin::RegCloseKey(key);
    }
    if (r) qdwin::RegCloseKey(r);
    return v;
  }
  std::wstring sz(int k, const std::wstring& path, const wchar_t* name) {
    return wyconfig_sz_text(value(k, path, name).data);
  }
  std::vector<std::wstring> multi(int k, const std::wstring& path, const wchar_t* name) {
    return wyconfig_multi_sz_items(value(k, path, name).data);
  }
  long dw(int k, const std::wstring& path, const wchar_t* name) {
    wyconfig_value v = value(k, path, name);
    if (v.type != qdwin::REG_DWORD || v.data.size() != 4) return -1;
    uint32_t n;
    std::memcpy(&n, v.data.data(), 4);
    return static_cast<long>(n);
  }
  // The tree below path as sorted lines "key|value|type|bytes in hex"
  // (a key without values: "key").
  std::vector<std::string> tree(int k, const std::wstring& path) {
    std::vector<std::string> lines;
    qdwin::HKEY r = root(k);
    if (r) dump(r, path, L"", &lines);
    if (r) qdwin::RegCloseKey(r);
    std::sort(lines.begin(), lines.end());
    return lines;
  }
  void dump(qdwin::HKEY r, const std::wstring& path, const std::wstring& rel, std::vector<std::string>* lines) {
    qdwin::HKEY key = nullptr;
    if (qdwin::RegOpenKeyExW(r, path.c_str(), 0, qdwin::KEY_READ, &key) != 0) return;
    const wyconfig_reg_ops ops;
    lines->push_back(wyconfig_to_utf8(rel));
    for (qdwin::DWORD i = 0;; ++i) {
      std::wstring name;
      wyconfig_value v;
      if (wyconfig_enum_value(ops, key, i, &name, &v) != 0) break;
      static const char* hex = "0123456789abcdef";
      std::string bytes;
      for (qdwin::BYTE b : v.data) {
        bytes.push_back(hex[b >> 4]);
        bytes.push_back(hex[b & 15]);
      }
      lines->push_back(wyconfig_to_utf8(rel + L"|" + name) + "|" + std::to_string(v.type) + "|" + bytes);
    }
    std::vector<std::wstring> subs;
    wyconfig_sub_keys(ops, key, &subs);
    qdwin::RegCloseKey(key);
    for (const std::wstring& s : subs) dump(r, path + L"\\" + s, rel + L"\\" + s, lines);
  }

  // The Microsoft identifier of the object of that name below Cluster\<folder>.
  std::wstring id_of(int k, const std::wstring& folder, const std::wstring& name) {
    for (const std::wstring& s : keys(k, L"Cluster\\" + folder))
      if (sz(k, L"Cluster\\" + folder + L"\\" + s, L"Name") == name) return s;
    return L"";
  }

};

// The registry library's three nodes with node 1's wyconfig.txt naming
// NODE3, NODE1, NODE2, its wyschema.txt the installed one, and G1 with R1
// and the two hidden resources in NODE3's cluster.
class WyconfigNodes : public WyrgNodes {
 protected:
  void SetUp() override {
    up(3, 50);
    if (HasFatalFailure()) return;
    setenv("QD_WYRG_TIME_DIVISOR", "50", 1);
    write_config({"WYCLUSTER", "127.0.0.200:255.0.0.0:Public", "NODE3", "NODE1", "NODE2"});
    const char* install = std::getenv("QD_INSTALL_DIR");
    ASSERT_TRUE(install);
    std::string schema = qdtest::read_file(std::string(install) + "/etc/wyschema.txt");
    ASSERT_FALSE(schema.empty());
    ASSERT_TRUE(qdtest::write_file(config_dir() + "wyschema.txt", schema));
    make_g1();
  }

 public:
  std::string config_dir() const { return cluster_->node_dir(1) + "/config/"; }
  void write_config(const std::vector<std::string>& lines, bool last_line_end = true) {
    std::string text;
    for (size_t i = 0; i < lines.size(); ++i)
      text += lines[i] + (i + 1 < lines.size() || last_line_end ? "\n" : "");
    wyrg_write_config(cluster_->node_dir(1), text);
  }
  std::string error_log() const { return qdtest::read_file(cluster_->node_dir(1) + "/trc/wyconfig_errors.txt"); }

  // G1 with R1 and the two hidden resources in NODE3's cluster.
  void make_g1() {
    qdwin::HCLUSTER c = qdwin::OpenCluster(L"NODE3");
    ASSERT_TRUE(c) << qdwin::get_last_error();
    qdwin::HGROUP g = qdwin::CreateClusterGroup(c, L"G1");
    ASSERT_TRUE(g) << qdwin::get_last_error();
    for (const wchar_t* r : {L"R1", L"_Mervox_a", L"_Mervox_b"}) {
      qdwin::HRESOURCE h = qdwin::CreateClusterResource(g, r, L"IP Address", 0);
      ASSERT_TRUE(h) << qdwin::get_last_error();
      qdwin::CloseClusterResource(h);
    }
    qdwin::CloseClusterGroup(g);
    qdwin::CloseCluster(c);
  }

  uint32_t run(const std::string& program, const std::vector<std::string>& args, std::string* out = nullptr) {
    return wyconfig_run(cluster_->directory() + "/run.out", program, args, out);
  }

  wyconfig_reader hives;
};
