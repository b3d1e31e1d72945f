// wyqd_test_rows.h: the cluster database rows a cluster service node of the
// tests and benchmarks reads at start-up (wyqd_environment with T = 2 s,
// the heartbeat tunable, the topology of nodes on the harness's addresses),
// and the computer database's node number.  Called from the harness's
// database_rows, in the node's environment.  Beside them, the words of
// wyqdrpc's registry requests that lay a fixture (namespace wyqd_test).
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <string>
#include <utility>
#include <vector>

#include "gsd_cluster.h"
#include "qdql_class.h"
#include "qdtest.h"

inline void wyqd_test_rows(int n, const std::string& cluster_db, const std::string& computer_db,
                           const char* service, const char* group, int nodes) {
  const auto kChange = static_cast<qdql_action_requested>(18);
  qdql_context c(cluster_db.c_str(), kChange, qdql_process_scope);
  c.exec("delete from wyqd_environment where 1=1");
  c.exec(
      "insert into wyqd_environment ( local_comm, group_name, debug, quorum_timeout, "
      "is_mscs_alive_interval, shared_anything, ha_ping_timeout, ha_max_retries, "
      "ha_sleep_before_retry ) values ( %s, %s, %b, %d, %d, %d, %d, %d, %d )",
      service, group, 0, 1000, 1000, 0, 2000, 2, 1000);
  c.exec("delete from qdts_tunables where 1=1");
  c.exec("insert into qdts_tunables ( heartbeat_interval ) values ( %d )", 100);
  c.exec("delete from qd_topology where 1=1");
  for (int i = 1; i <= nodes; ++i)
    c.exec("insert into qd_topology ( computer_id, network_name, priority, ip_address ) values ( "
           "%d, %s, %d, %s )",
           i, "net", 1, gsd_cluster::node_address(1, i).c_str());
  qdql_context m(computer_db.c_str(), kChange, qdql_process_scope);
  m.exec("delete from qd_computer where 1=1");
  m.exec("insert into qd_computer ( id ) values ( %d )", n);
}

namespace wyqd_test {

// The harness's options for a cluster service scenario of nodes Windows
// nodes (each with its one-node MSCS), rows its database_rows; ports gets
// count TCP ports free on every node's address.
inline gsd_cluster::options cluster_options(int nodes, decltype(gsd_cluster::options::database_rows) rows,
                                            std::vector<uint16_t>* ports, int count) {
  std::vector<std::string> addresses;
  for (int i = 1; i <= nodes; ++i) addresses.push_back(gsd_cluster::node_address(1, i));
  *ports = qdtest::free_ports(count, SOCK_STREAM, addresses);
  gsd_cluster::options o;
  o.nodes = nodes;
  o.daemon = qdtest::bin("qdgsd");
  o.nt_nodes = o.service_manager = o.mscs = true;
  o.daemon_env = {"QD_SVC_TIME_DIVISOR=10"};
  o.database_rows = std::move(rows);
  return o;
}

// Registry data as the wide API gives it: 4-byte characters, little-endian.
inline std::string hex_char(uint32_t c) {
  char b[9];
  snprintf(b, sizeof b, "%02x%02x%02x%02x", c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF, c >> 24);
  return b;
}
inline std::string sz(const std::string& text) {
  std::string h;
  for (unsigned char c : text) h += hex_char(c);
  return h + hex_char(0);
}
inline std::string multi(const std::vector<std::string>& texts) {
  std::string h;
  for (const std::string& t : texts) h += sz(t);
  return h + hex_char(0);
}
inline std::string dw(uint32_t v) { return hex_char(v); }

const std::string kAll = "int:0xF003F";
// ClusterRegCreateKey of sub below parent; ClusterRegSetValue of name.
inline std::string create(const std::string& parent, const std::string& sub) {
  return "0x1020001\tuni:" + parent + "\t" + kAll + "\tuni:" + sub + "\tint:0\t" + kAll + "\tint:0";
}
inline std::string set(const std::string& path, const std::string& name, int type, const std::string& hex) {
  return "0x1020000\tuni:" + path + "\t" + kAll + "\tuni:" + name + "\tint:" + std::to_string(type) +
         "\tbin:" + hex;
}

}  // namespace wyqd_test
