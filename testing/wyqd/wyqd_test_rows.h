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
#include "wyqd_nodes.h"

inline void wyqd_test_rows(int n, const std::string& cluster_db, const std::string& computer_db,
                           const char* service, const char* group, int nodes) {
  wyqd_node_settings s;
  s.service = service;
  s.group = group;
  s.nodes = nodes;
  wyqd_node_db_rows(n, cluster_db, computer_db, s);
}

namespace wyqd_test {

// The occurrences of what in text (a tool's output, a log).
inline int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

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
