// The product on harness nodes (gsd_product.h).
#include "gsd_product.h"

#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "qdtest.h"
#include "qdwin/node.h"
#include "wyqd_nodes.h"
#include "wyrs_cluster_rows.h"

namespace gsd_product {

std::string product_options(gsd_cluster::options& o, const settings& s) {
  if (!o.daemon_control) return "the cluster service runs under daemon control only";
  if (!s.qdpa_file.empty() && !s.resource_services)
    return "partition arbitration goes with the resource services";
  if (!s.qdpa_file.empty() && o.nodes > kArbitratedNodes)
    return "partition arbitration (--qdpa) takes at most " + std::to_string(kArbitratedNodes) +
           " nodes, not " + std::to_string(o.nodes);
  o.nt_nodes = o.service_manager = o.mscs = true;
  std::vector<std::string> addresses;
  for (int i = 1; i <= o.nodes; ++i) addresses.push_back(gsd_cluster::node_address(o.first_address, i));
  auto service = std::make_shared<wyqd_node_settings>();
  service->service = "wyqdl";
  service->port = qdtest::free_ports(1, SOCK_STREAM, addresses)[0];
  service->nodes = o.nodes;
  service->first_address = o.first_address;
  o.cluster_service = qdtest::bin("wyqdd");
  o.start_daemons = false;
  if (!s.resource_services) {
    o.database_rows = [service](int n, const std::string& cluster_db, const std::string& computer_db) {
      wyqd_node_rows(n, cluster_db, computer_db, *service);
    };
    return "";
  }
  auto rs = std::make_shared<wyrs_cluster_settings>();
  rs->port = qdtest::free_ports(1, SOCK_STREAM, addresses)[0];
  rs->partition_file = s.qdpa_file;
  // A cluster request waits for the resource services' fixed waits (an
  // offline's and an online's 5000 ms): the library's connection waits
  // 15 s a try for its reply, not 2 s (three tries then answer 10054).
  service->ha_ping_timeout_ms = 15000;
  o.resource_services = qdtest::bin("wyrsd");
  o.database_rows = [service, rs](int n, const std::string& cluster_db, const std::string& computer_db) {
    wyqd_node_rows(n, cluster_db, computer_db, *service);
    wyrs_cluster_rows(n, cluster_db, computer_db, *rs);
  };
  return "";
}

// Runs program on node n, its output in the node's log/<program>.out, for
// at most ms: its exit code (-1 when it did not end in time).
int run_on(gsd_cluster::cluster& c, int n, const std::string& program, const std::vector<std::string>& args,
           int ms) {
  const std::string out = c.log_dir(n) + "/" + std::filesystem::path(program).filename().string() + ".out";
  return qdtest::wait_child(c.start_client(n, program, args, out), ms);
}

// The time service of the resource services' cluster: "timeserv"
// (svcstub, auto start, its Parameters key) registered and started on
// every node, as a node of the product runs it.  "" or what failed.
namespace {

std::string lay_time_service(gsd_cluster::cluster& c) {
  for (int n = 1; n <= c.size(); ++n) {
    const std::string node = "node " + std::to_string(n);
    const std::string bin = c.node_dir(n) + "/drive/C/bin";
    std::error_code ec;
    std::filesystem::create_directories(bin, ec);
    if (!qdtest::exists(bin + "/svcstub") && symlink(qdtest::test_bin("svcstub").c_str(), (bin + "/svcstub").c_str()) != 0)
      return node + ": cannot place svcstub in " + bin;
    if (run_on(c, n, qdtest::bin("ntsc"), {"create", "timeserv", "binPath=", "C:\\bin\\svcstub.exe", "start=", "auto",
                                           "DisplayName=", "Time Service"}) != 0)
      return node + ": the service timeserv was not created (see its log/ntsc.out)";
    if (run_on(c, n, qdtest::bin("ntreg"), {"add", "HKLM\\SYSTEM\\CurrentControlSet\\Services\\TimeServ\\Parameters"}) != 0)
      return node + ": the Parameters key of timeserv was not made (see its log/ntreg.out)";
    if (run_on(c, n, qdtest::bin("ntsc"), {"start", "timeserv"}) != 0)
      return node + ": the service timeserv did not start (see its log/ntsc.out)";
  }
  return "";
}

// The product installed on the nodes as an administrator installs it, on
// their running one-node Microsoft clusters: the service "MVQD" on each
// node (MVQD -install; 4, installed already, is no failure), node 1's
// config/wyconfig.txt (the cluster's name and address, every node's host
// name in node order) and the installation's wyschema.txt, then
// "wyconfig -install" on node 1 (each node's hive prepared and renumbered,
// the product's group WYClusterGroup made in each Microsoft cluster, node
// 1's configuration copied into every node's subtree Tallowmere, the hives
// saved; it leaves clussvc stopped on every node).  Its output in node 1's
// log/wyconfig.out.  "" or what failed.
std::string install_product(gsd_cluster::cluster& c) {
  const std::string bin = std::filesystem::path(qdtest::bin("MVQD")).parent_path().string();
  for (int n = 1; n <= c.size(); ++n)
    if (const int rc = run_on(c, n, qdtest::bin("MVQD"), {"-install", "-path", bin}, 30000); rc != 0 && rc != 4)
      return "node " + std::to_string(n) + ": MVQD -install failed (see its log/MVQD.out)";
  // The cluster's address is a resource of the Microsoft clusters; no
  // process binds it on these nodes.
  std::string config = "WYCLUSTER\n127.0.0.254:255.0.0.0:Public\n";
  for (int n = 1; n <= c.size(); ++n) config += "NODE" + std::to_string(n) + "\n";
  const std::string dir = c.node_dir(1) + "/config/";
  const std::string schema = qdtest::read_file(qdwin::install_dir() + "/etc/wyschema.txt");
  if (schema.empty()) return "no schema " + qdwin::install_dir() + "/etc/wyschema.txt in the installation";
  if (!qdtest::write_file(dir + "wyconfig.txt", config) || !qdtest::write_file(dir + "wyschema.txt", schema))
    return "cannot write node 1's " + dir + "wyconfig.txt";
  if (run_on(c, 1, qdtest::bin("wyconfig"), {"-install"}, 120000) != 0)
    return "wyconfig -install failed on node 1 (see " + c.log_dir(1) + "/wyconfig.out and " + c.node_dir(1) +
           "/trc/wyconfig_errors.txt)";
  return "";
}

// A test's own objects (QD_WYRS_SEED: a wyqd_hive_seed file; with the
// cluster service alone one empty group g1, which its callers write) laid
// on node n's installed hive, mounted for the moment.  "" or what failed.
std::string seed_test_objects(gsd_cluster::cluster& c, int n) {
  std::string text;
  if (c.settings().resource_services.empty())
    text = "group g1 G1\n";
  else if (const char* extra = getenv("QD_WYRS_SEED"))
    text = qdtest::read_file(extra);
  if (text.empty()) return "";
  const std::string seed = c.node_dir(n) + "/seed.txt";
  qdtest::write_file(seed, text);
  if (run_on(c, n, qdtest::bin("ntreg"), {"load", "HKLM\\Cluster", "C:\\WINNT\\Cluster\\CLUSDB"}) != 0)
    return "node " + std::to_string(n) + ": its hive CLUSDB could not be mounted (see its log/ntreg.out)";
  const int seeded = run_on(c, n, qdtest::test_bin("wyqd_hive_seed"), {seed});
  const int unloaded = run_on(c, n, qdtest::bin("ntreg"), {"unload", "HKLM\\Cluster"});
  if (seeded != 0) return "node " + std::to_string(n) + ": the test's objects could not be laid (see log/wyqd_hive_seed.out)";
  if (unloaded != 0) return "node " + std::to_string(n) + ": its hive could not be unmounted (see log/ntreg.out)";
  return "";
}

}  // namespace

std::string install_cluster_service(gsd_cluster::cluster& c, const settings& s) {
  if (s.resource_services && s.product_group)
    if (std::string why = lay_time_service(c); !why.empty()) return why;
  if (std::string why = install_product(c); !why.empty()) return why;
  for (int n = 1; n <= c.size(); ++n)
    if (std::string why = seed_test_objects(c, n); !why.empty()) return why;
  return "";
}

std::string start_cluster_service(gsd_cluster::cluster& c, const settings& s) {
  if (std::string why = install_cluster_service(c, s); !why.empty()) return why;
  return start_installed(c);
}

std::string start_installed(gsd_cluster::cluster& c) {
  // All at once: a node's qdgsd is ready once the domain has formed.
  std::vector<std::future<bool>> started;
  for (int n = 1; n <= c.size(); ++n)
    started.push_back(std::async(std::launch::async, [&c, n] { return c.start_daemon(n, true); }));
  std::string why;
  for (int n = 1; n <= c.size(); ++n)
    if (!started[static_cast<size_t>(n - 1)].get() && why.empty())
      why = "node " + std::to_string(n) + ": its daemons did not report ready";
  // The resource services dump the node's trace buffer when arbitration
  // takes the node out: the buffer is on, as on a product node (after
  // daemon control's start, which turns a left-over buffer off).
  // The buffer is the one of the key that qdccmgr gives the node's
  // processes (QDTRCKEY: the node's kernel-object name of the trace
  // settings' envkey "MVXTRC", private buffer).  A node without it only
  // lacks the dump (said in gscluster.log).
  for (int n = 1; n <= c.size() && why.empty() && !c.settings().resource_services.empty(); ++n) {
    std::string key = c.node_dir(n) + "/config/MERVOX_KVX_QD_MVXTRC";
    for (char& ch : key)
      if (ch == '/') ch = '.';
    if (!key.empty() && key[0] == '.') key.erase(0, 1);
    if (run_on(c, n, "/usr/bin/env", {"QDTRCKEY=" + key, qdtest::bin("qdtrc"), "on"}) != 0)
      fprintf(stderr, "gscluster: node %d: its trace buffer could not be turned on (see log/env.out)\n", n);
  }
  return why;
}


}  // namespace gsd_product
