// The fixture of the registry tools' multi-node tests: three Windows nodes
// of the harness (NODEk with its one-node Microsoft cluster CLUSTERk, node id
// k, clussvc RUNNING with its quorum log on, the group "G" made so that
// C:\WINNT\Cluster\MSCS\quolog.log exists), the service "MVQD" registered
// on every node (the test stub svcstub, demand start, stopped) and node 1's
// wyconfig.txt naming the three nodes (its last line without a line end).
// This process is a client on node 1; the tools run on node 1.
//
// Helpers read the nodes' state through the node servers and managers:
// key trees as text (tree), a hive file's tree (file_tree, mounted for the
// moment under HKLM\WYRGCHECK of its node), a service's state and start
// type, and the paths of a node's files in its tree (path).
//
// Threads: the test's thread only.
#pragma once

#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gsd_cluster.h"
#include "qdtest.h"
#include "qdwin/node.h"
#include "qdwin/kobj.h"
#include "qdwin/privilege_mask.h"
#include "qdwin/registry.h"
#include "qdwin/svc.h"
#include "qdwin/winproc.h"

// The lines of node 1's wyconfig.txt for n nodes NODE1 .. NODEn, the last
// without a line end.
inline std::string wyrg_config_text(int n) {
  std::string s = "WYCLUSTER\n127.0.0.200:255.0.0.0:Public\n";
  for (int i = 1; i <= n; ++i) s += "NODE" + std::to_string(i) + (i < n ? "\n" : "");
  return s;
}

// Writes instance/config/wyconfig.txt.
inline void wyrg_write_config(const std::string& instance, const std::string& text) {
  qdwin::make_dirs(instance + "/config");
  std::ofstream(instance + "/config/wyconfig.txt", std::ios::binary | std::ios::trunc) << text;
}

class WyrgNodes : public ::testing::Test {
 protected:
  // divisor: QD_WYRG_TIME_DIVISOR of the tools (1, the default: unscaled).
  void up(int nodes = 3, int divisor = 1) {
    gsd_cluster::options o;
    o.nodes = nodes;
    o.nt_nodes = o.service_manager = o.mscs = true;
    o.daemon_env = {"QD_SVC_TIME_DIVISOR=10"};
    divisor_ = divisor;
    cluster_ = std::make_unique<gsd_cluster::cluster>(o);
    ASSERT_TRUE(cluster_->up()) << cluster_->error();
    setenv("QD_INSTANCE_DIR", cluster_->node_dir(1).c_str(), 1);
    setenv("QD_HOSTS_FILE", (cluster_->directory() + "/hosts").c_str(), 1);
    setenv("QD_NODE_ADDRESS", "127.0.0.1", 1);
    setenv("SystemRoot", "C:\\WINNT", 1);
    qdwin::enabled_privileges() = ~0u;  // this process reads and mounts the nodes' hives
    for (int n = 1; n <= nodes; ++n) {
      const std::string bin = cluster_->node_dir(n) + "/drive/C/bin";
      ASSERT_TRUE(qdwin::make_dirs(bin));
      ASSERT_EQ(symlink(qdtest::test_bin("svcstub").c_str(), (bin + "/svcstub").c_str()), 0);
      ASSERT_EQ(on(n, qdtest::bin("mscsctl"), {"group", "G"}), 0) << "node " << n;
      register_mvqd(n);
    }
    wyrg_write_config(cluster_->node_dir(1), wyrg_config_text(nodes));
  }
  void TearDown() override {
    qdwin::enabled_privileges() = 0;
    if (cluster_ && HasFailure()) cluster_->dump_logs(std::cerr, 4096);
    if (cluster_) {
      EXPECT_EQ(cluster_->sanitizer_reports(), "");
    }
    cluster_.reset();
  }

  std::string node_name(int n) const { return "NODE" + std::to_string(n); }
  std::string unc(int n) const { return "\\\\" + node_name(n); }

  // A program of the build run on node n (its environment, SystemRoot and
  // QD_WYRG_TIME_DIVISOR): its 32-bit exit code read whole (-1 when it
  // could not run or did not end within 10 minutes), *out its standard
  // output and error.
  long on(int n, const std::string& program, const std::vector<std::string>& args, std::string* out = nullptr) {
    const std::string file = cluster_->directory() + "/cmd.out";
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    setenv("QD_WYRG_TIME_DIVISOR", std::to_string(divisor_).c_str(), 1);
    uint32_t code = static_cast<uint32_t>(-1);
    bool ran = false;
    cluster_->as_node(n, [&] {
      fflush(stdout);
      fflush(stderr);
      const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0) return;
      const int saved_out = ::dup(1), saved_err = ::dup(2);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      qdwin::process_handle p = qdwin::create_process_argv(argv, nullptr, nullptr, 0);
      ::dup2(saved_out, 1);
      ::dup2(saved_err, 2);
      ::close(saved_out);
      ::close(saved_err);
      ::close(fd);
      if (!p) return;
      ran = qdwin::wait_process(p, 600000) == qdwin::WAIT_OBJECT_0 && qdwin::get_exit_code_process(p, &code);
      qdwin::close_process(p);
    });
    if (out) *out = qdtest::read_file(file);
    return ran ? static_cast<long>(static_cast<int32_t>(code)) : -1000000;
  }
  // A tool of the build on node 1.
  long tool(const std::string& name, const std::vector<std::string>& args, std::string* out = nullptr) {
    return on(1, qdtest::bin(name), args, out);
  }
  // wyrg_call on node 1.
  long call(const std::vector<std::string>& args, std::string* out = nullptr) {
    return on(1, qdtest::test_bin("wyrg_call"), args, out);
  }

  // A path of node n's tree for a Windows path of the node ("C:\...").
  std::string path(int n, const std::string& windows) const {
    std::string out;
    qdwin::map_path_on(cluster_->node_dir(n), windows, &out);
    return out;
  }
  bool exists(int n, const std::string& windows) const {
    struct stat st;
    return stat(path(n, windows).c_str(), &st) == 0;
  }

  // Node n's HKEY_LOCAL_MACHINE.
  qdwin::HKEY root(int n) {
    qdwin::HKEY k = nullptr;
    EXPECT_EQ(qdwin::RegConnectRegistryA(unc(n).c_str(), qdwin::HKEY_LOCAL_MACHINE, &k), 0);
    roots_.push_back(k);
    return k;
  }
  // The tree below key of node n as text (keys and values, sorted as the
  // registry enumerates), "" when it does not open.
  std::string tree(int n, const std::string& key) { return dump(root(n), key); }
  // The tree of hive file windows_path of node n (mounted under
  // HKLM\WYRGCHECK for the moment).
  std::string file_tree(int n, const std::string& windows_path) {
    qdwin::HKEY r = root(n);
    if (qdwin::RegLoadKeyA(r, "WYRGCHECK", windows_path.c_str()) != 0) return "<no hive>";
    const std::string t = dump(r, "WYRGCHECK");
    qdwin::RegUnLoadKeyA(r, "WYRGCHECK");
    return t;
  }
  bool mounted(int n) {
    qdwin::HKEY k = nullptr;
    if (qdwin::RegOpenKeyExA(root(n), "Cluster", 0, qdwin::KEY_READ, &k) != 0) return false;
    qdwin::RegCloseKey(k);
    return true;
  }
  // A string value of node n.
  std::string sz(int n, const std::string& key, const char* name) {
    qdwin::HKEY k = nullptr;
    if (qdwin::RegOpenKeyExA(root(n), key.c_str(), 0, qdwin::KEY_READ, &k) != 0) return "<no key>";
    char buf[512] = {};
    qdwin::DWORD type = 0, size = sizeof buf - 1;
    const long rc = qdwin::RegQueryValueExA(k, name, nullptr, &type, reinterpret_cast<qdwin::BYTE*>(buf), &size);
    qdwin::RegCloseKey(k);
    return rc == 0 ? std::string(buf) : "<no value>";
  }
  void set_sz(int n, const std::string& key, const char* name, const std::string& v) {
    qdwin::HKEY k = nullptr;
    ASSERT_EQ(qdwin::RegCreateKeyExA(root(n), key.c_str(), 0, nullptr, 0, qdwin::KEY_ALL_ACCESS, nullptr, &k, nullptr), 0);
    ASSERT_EQ(qdwin::RegSetValueExA(k, name, 0, qdwin::REG_SZ, reinterpret_cast<const qdwin::BYTE*>(v.c_str()),
                                    static_cast<qdwin::DWORD>(v.size() + 1)),
              0);
    qdwin::RegCloseKey(k);
  }

  // A service's state on node n (0 when it cannot be read) and start type.
  unsigned long state(int n, const char* service) {
    qdwin::SC_HANDLE m = qdwin::OpenSCManager(unc(n).c_str(), nullptr, qdwin::SC_MANAGER_ALL_ACCESS);
    if (!m) return 0;
    qdwin::SC_HANDLE s = qdwin::OpenService(m, service, qdwin::SERVICE_ALL_ACCESS);
    qdwin::SERVICE_STATUS st{};
    const bool ok = s && qdwin::QueryServiceStatus(s, &st);
    if (s) qdwin::CloseServiceHandle(s);
    qdwin::CloseServiceHandle(m);
    return ok ? st.dwCurrentState : 0;
  }
  unsigned long start_type(int n, const char* service) {
    qdwin::SC_HANDLE m = qdwin::OpenSCManager(unc(n).c_str(), nullptr, qdwin::SC_MANAGER_ALL_ACCESS);
    if (!m) return 0;
    qdwin::SC_HANDLE s = qdwin::OpenService(m, service, qdwin::SERVICE_ALL_ACCESS);
    alignas(8) char buf[4096];
    qdwin::DWORD need = 0;
    auto* c = reinterpret_cast<qdwin::QUERY_SERVICE_CONFIG*>(buf);
    const bool ok = s && qdwin::QueryServiceConfig(s, c, sizeof buf, &need);
    if (s) qdwin::CloseServiceHandle(s);
    qdwin::CloseServiceHandle(m);
    return ok ? c->dwStartType : 0;
  }
  // Waits (at most 30 s) until the service reaches state on node n.
  bool wait_state(int n, const char* service, unsigned long want) {
    for (int i = 0; i < 300; ++i) {
      if (state(n, service) == want) return true;
      usleep(100000);
    }
    return false;
  }

  std::unique_ptr<gsd_cluster::cluster> cluster_;
  int divisor_ = 10;

 private:
  // "MVQD" as the test stub (demand start, stopped); its Parameters key
  // takes the stub's settings (HangOnStart ...).
  void register_mvqd(int n) {
    qdwin::SC_HANDLE m = qdwin::OpenSCManager(unc(n).c_str(), nullptr, qdwin::SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(m, nullptr) << qdwin::get_last_error();
    qdwin::SC_HANDLE s = qdwin::CreateService(m, "MVQD", "MVQD", qdwin::SERVICE_ALL_ACCESS, qdwin::SERVICE_WIN32_OWN_PROCESS,
                                              qdwin::SERVICE_DEMAND_START, qdwin::SERVICE_ERROR_NORMAL,
                                              "C:\\bin\\svcstub.exe", nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(s, nullptr) << qdwin::get_last_error();
    qdwin::CloseServiceHandle(s);
    qdwin::CloseServiceHandle(m);
  }

  std::string dump(qdwin::HKEY r, const std::string& key) {
    qdwin::HKEY k = nullptr;
    if (qdwin::RegOpenKeyExA(r, key.c_str(), 0, qdwin::KEY_READ, &k) != 0) return "";
    std::string out;
    walk(k, "", &out);
    qdwin::RegCloseKey(k);
    return out;
  }
  static void walk(qdwin::HKEY k, const std::string& prefix, std::string* out) {
    for (qdwin::DWORD i = 0;; ++i) {
      char name[260];
      qdwin::DWORD chars = sizeof name;
      std::vector<unsigned char> data(1 << 16);
      qdwin::DWORD type = 0, size = static_cast<qdwin::DWORD>(data.size());
      if (qdwin::RegEnumValueA(k, i, name, &chars, nullptr, &type, data.data(), &size) != 0) break;
      *out += prefix + "=" + name + ":" + std::to_string(type) + ":" +
              std::string(reinterpret_cast<char*>(data.data()), size) + "\n";
    }
    for (qdwin::DWORD i = 0;; ++i) {
      char name[260];
      qdwin::DWORD chars = sizeof name;
      if (qdwin::RegEnumKeyExA(k, i, name, &chars, nullptr, nullptr, nullptr, nullptr) != 0) break;
      *out += prefix + "\\" + name + "\n";
      qdwin::HKEY c = nullptr;
      if (qdwin::RegOpenKeyExA(k, name, 0, qdwin::KEY_READ, &c) == 0) {
        walk(c, prefix + "\\" + name, out);
        qdwin::RegCloseKey(c);
      }
    }
  }

  std::vector<qdwin::HKEY> roots_;
};
