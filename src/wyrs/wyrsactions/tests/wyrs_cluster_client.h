// The resource services' cluster tests' view of a cluster that `gscluster
// up N DIR --wyrs` made: programs run on a node (its environment), values
// of a node's hive below Cluster\Tallowmere, the state lines of a node's
// Microsoft cluster, the node's agent and its resource trace.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "qdtest.h"
#include "qdwin/node.h"

class wyrs_cluster_client {
 public:
  explicit wyrs_cluster_client(std::string dir) : dir_(std::move(dir)) {}
  const std::string& dir() const { return dir_; }
  std::string node_dir(int n) const { return dir_ + "/node" + std::to_string(n); }

  // Runs program in node n (0: outside the nodes): its exit code and output.
  int run(int n, const std::string& program, const std::vector<std::string>& args, std::string* out,
          int timeout_ms = 60000) const {
    static std::atomic<int> calls{0};  // a file of each call's own: calls may run side by side
    const std::string file = qdwin::instance_dir() + "/own-command." + std::to_string(++calls) + ".out";
    std::string path = qdtest::bin(program);
    if (!qdtest::exists(path)) path = qdtest::test_bin(program);
    std::vector<std::string> env;
    if (n) {
      const std::string node = node_dir(n);
      env = {"QD_INSTANCE_DIR=" + node, "QD_NODE_ADDRESS=127.0.0." + std::to_string(n),
             "QD_SERVICES_FILE=" + node + "/services", "QD_HOSTS_FILE=" + dir_ + "/hosts", "SystemRoot=C:\\WINNT"};
    }
    const int rc = qdtest::run_to_file(path, program, args, file, env, timeout_ms);
    *out = qdtest::read_file(file);
    return rc;
  }

  // A value of node n's hive below Cluster\Tallowmere as ntreg shows it
  // ("REG_SZ    1"), empty when missing.
  std::string value(int n, const std::string& key, const std::string& name) const {
    return reg_value(n, "HKLM\\Cluster\\Tallowmere\\" + key, name);
  }
  // A value of node n's registry (a full ntreg key) as ntreg shows it.
  std::string reg_value(int n, const std::string& key, const std::string& name) const {
    std::string out;
    if (run(n, "ntreg", {"query", key}, &out, 20000) != 0) return "";
    const std::string want = "    " + name + "    ";
    const size_t at = out.find(want);
    if (at == std::string::npos) return "";
    const size_t end = out.find('\n', at);
    return out.substr(at + want.size(), end == std::string::npos ? std::string::npos : end - at - want.size());
  }

  // The line of group (or resource) g in node n's cluster ("group G1
  // online NODE1").
  std::string group_line(int n, const std::string& g, const char* kind = "group") const {
    std::string out;
    run(n, "mscsctl", {"list"}, &out, 20000);
    const size_t at = out.find(std::string(kind) + " " + g + " ");
    return at == std::string::npos ? "" : out.substr(at, out.find('\n', at) - at);
  }
  bool online(int n, const std::string& g) const { return group_line(n, g).find(" online") != std::string::npos; }

  std::string agent(int n, const std::string& command) const {
    std::string out;
    run(n, "wyrs_agent_send", {"wyrsl", command}, &out, 20000);
    return out;
  }
  std::string trace(int n) const { return qdtest::read_file(node_dir(n) + "/log/wyrs_trace.log"); }

 private:
  std::string dir_;
};
