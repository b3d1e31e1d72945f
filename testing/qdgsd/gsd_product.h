// The product on harness nodes (gsd_cluster.h), as `gscluster up --wyqd`
// and `--wyrs` lay it and as the scale benchmark starts it: the cluster
// service's (and resource services') rows in the options, then, on nodes
// laid out but not started, the product installed as an administrator
// installs it and every node started by daemon control at once.
//
// Threads: the caller's; the settings given to product_options are copied
// into the options' database_rows.
#pragma once

#include <string>
#include <vector>

#include "gsd_cluster.h"

namespace gsd_product {

// The shared disk's blocks of partition arbitration hold nodes 1 to 31.
constexpr int kArbitratedNodes = 31;

struct settings {
  bool resource_services = false;  // wyrsd after wyqdd
  std::string qdpa_file;           // with resource_services: arbitration on this file
  // With resource_services: the installer's product group made whole (the
  // time service "timeserv" on every node); false leaves it never online.
  bool product_group = true;
};

// Puts the cluster service (wyqdd as daemon control's fourth component,
// its rows and port) and, when asked, the resource services into o (its
// nodes, first_address and daemon_control set); o.start_daemons becomes
// false.  "" or why the settings cannot work (a node count above what
// arbitration takes, a setting without daemon control).
std::string product_options(gsd_cluster::options& o, const settings& s);

// Runs program with args as a client of node n (its output in the node's
// log/<program>.out) within ms; its exit status, or -1.
int run_on(gsd_cluster::cluster& c, int n, const std::string& program,
           const std::vector<std::string>& args, int ms = 30000);

// After up on a cluster of product_options: the product installed ("MVQD
// -install" on each node, "wyconfig -install" on node 1), the test's
// objects laid on each hive (with the cluster service alone the empty group
// g1; with the resource services QD_WYRS_SEED's lines), then every node
// started at once until its daemons report ready.  "" or what failed.
std::string start_cluster_service(gsd_cluster::cluster& c, const settings& s);
// Its two steps: the product installed and the objects laid; every node
// started at once until its daemons report ready (with the resource
// services each node's trace buffer turned on).
std::string install_cluster_service(gsd_cluster::cluster& c, const settings& s);
std::string start_installed(gsd_cluster::cluster& c);

}  // namespace gsd_product
