// wyqd_nodes.h: the rows a harness node (gsd_cluster.h) needs for a
// cluster service daemon, shared by its scenario test and its benchmark,
// and the helpers of a cluster that `gscluster up N DIR --wyqd` made.
//
// wyqd_node_rows writes, in the node's environment while it is laid out:
// wyqd_environment (the service name, the group, quorum time-out and
// ha_ping_timeout as given, 2 retries 1 s apart), qdts_tunables (heartbeat
// 100 ms), qd_topology (every node of the cluster on network "net"),
// qd_computer (the node's id), and the service's port in the node's
// services file.
#pragma once

#include <stdint.h>
#include <stdlib.h>

#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "gsd_cluster.h"
#include "qdql_class.h"
#include "qdtest.h"

struct wyqd_node_settings {
  std::string service = "wyqd_test";
  uint16_t port = 0;
  std::string group = "WYQD_TEST_GROUP";
  int quorum_timeout_ms = 1000;
  int ha_ping_timeout_ms = 2000;
  int nodes = 0;          // nodes in qd_topology
  int first_address = 1;  // the cluster's first address (gsd_cluster options)
};

// The database rows alone (no services file line).
inline void wyqd_node_db_rows(int n, const std::string& cluster_db, const std::string& computer_db,
                              const wyqd_node_settings& s) {
  const auto kChange = static_cast<qdql_action_requested>(18);
  qdql_context c(cluster_db.c_str(), kChange, qdql_process_scope);
  c.exec("delete from wyqd_environment where 1=1");
  c.exec(
      "insert into wyqd_environment ( local_comm, group_name, debug, quorum_timeout, "
      "is_mscs_alive_interval, shared_anything, ha_ping_timeout, ha_max_retries, "
      "ha_sleep_before_retry ) values ( %s, %s, %b, %d, %d, %d, %d, %d, %d )",
      s.service.c_str(), s.group.c_str(), 0, s.quorum_timeout_ms, 1000, 0, s.ha_ping_timeout_ms, 2,
      1000);
  c.exec("delete from qdts_tunables where 1=1");
  c.exec("insert into qdts_tunables ( heartbeat_interval ) values ( %d )", 100);
  c.exec("delete from qd_topology where 1=1");
  for (int i = 1; i <= s.nodes; ++i)
    c.exec("insert into qd_topology ( computer_id, network_name, priority, ip_address ) values ( "
           "%d, %s, %d, %s )",
           i, "net", 1, gsd_cluster::node_address(s.first_address, i).c_str());
  qdql_context m(computer_db.c_str(), kChange, qdql_process_scope);
  m.exec("delete from qd_computer where 1=1");
  m.exec("insert into qd_computer ( id ) values ( %d )", n);
}

inline void wyqd_node_rows(int n, const std::string& cluster_db, const std::string& computer_db,
                           const wyqd_node_settings& s) {
  wyqd_node_db_rows(n, cluster_db, computer_db, s);
  std::ofstream services(std::string(getenv("QD_INSTANCE_DIR")) + "/services", std::ios::app);
  services << s.service << " " << s.port << "/tcp\n";
}

// The options of nodes harness Windows nodes (service manager, one-node
// Microsoft cluster each) laid out for wyqd_host with s's rows; s gets a
// free port for its service on the nodes' addresses and must outlive the
// cluster.
inline gsd_cluster::options wyqd_node_options(int nodes, wyqd_node_settings& s) {
  std::vector<std::string> addresses;
  for (int i = 1; i <= nodes; ++i) addresses.push_back(gsd_cluster::node_address(1, i));
  s.port = qdtest::free_ports(1, SOCK_STREAM, addresses)[0];
  s.nodes = nodes;
  gsd_cluster::options o;
  o.nodes = nodes;
  o.nt_nodes = o.service_manager = o.mscs = true;
  o.database_rows = [&s](int n, const std::string& cluster_db, const std::string& computer_db) {
    wyqd_node_rows(n, cluster_db, computer_db, s);
  };
  return o;
}

// gscluster with args (its output, kept in dir + ".gscluster.out", in *out;
// two minutes at most): its exit status.
inline int wyqd_gscluster(const std::string& dir, const std::vector<std::string>& args, std::string* out) {
  const std::string file = dir + ".gscluster.out";
  const int rc = qdtest::run_to_file(qdtest::bin("gscluster"), "gscluster", args, file, {}, 120000);
  *out = qdtest::read_file(file);
  return rc;
}

// The environment of a program on node n of the cluster `gscluster up N dir`
// made (its node directory dir/nodeN, address 127.0.0.N).
inline std::vector<std::string> wyqd_gscluster_env(const std::string& dir, int n) {
  const std::string node = dir + "/node" + std::to_string(n);
  return {"QD_INSTANCE_DIR=" + node, "QD_NODE_ADDRESS=127.0.0." + std::to_string(n),
          "QD_SERVICES_FILE=" + node + "/services", "QD_NET_SHIM_FILE=" + dir + "/net_shim.conf",
          "QD_HOSTS_FILE=" + dir + "/hosts", "SystemRoot=C:\\WINNT"};
}

// The pid of the process running program exe whose environment names
// node_dir as its QD_INSTANCE_DIR (a node's daemon), 0 when none runs.
inline pid_t wyqd_node_process(const std::string& exe, const std::string& node_dir) {
  const std::string env = "QD_INSTANCE_DIR=" + node_dir;
  pid_t found = 0;
  DIR* d = opendir("/proc");
  if (!d) return 0;
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    const long pid = strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end) continue;
    char link[4096];
    const ssize_t len = readlink(("/proc/" + std::string(e->d_name) + "/exe").c_str(), link, sizeof link - 1);
    if (len <= 0 || std::string(link, static_cast<size_t>(len)) != exe) continue;
    const std::string vars = qdtest::read_file("/proc/" + std::string(e->d_name) + "/environ");
    if (vars.find(env + '\0') != std::string::npos) found = static_cast<pid_t>(pid);
  }
  closedir(d);
  return found;
}
