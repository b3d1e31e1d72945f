// wyqd_hive_demo: the cluster service's registry replication in the demo.
//
//   wyqd_hive_demo DIR
//
// Three Windows nodes (127.0.0.1 to .3, each with its service manager and
// one-node Microsoft cluster) in DIR; nodes 2 and 3 hold their own hives
// (clussvc stopped, mounted by dcrp_tool), seeded with different names
// and time stamps; the first records of node 2's dump; node 3's registry
// replaced by it (wyqd_dcrp_main_util); node 3's Cluster\Nodes, its
// ClusterName and its TimeStamp after it: its own node and name, node 2's
// stamp.  Exit status 0, or 1 with the failing step on standard error.
#include <stdio.h>

#include <string>

#include "gsd_cluster.h"
#include "qdtest.h"

namespace {

gsd_cluster::cluster* g_cluster = nullptr;

// A shell command on node n, dcrp_tool as $T and the seeder as $S; its
// standard output.
std::string Sh(int n, const std::string& command) {
  static int calls = 0;
  const std::string out = g_cluster->log_dir(n) + "/hive." + std::to_string(++calls) + ".out";
  const std::string script = "T=" + qdtest::test_bin("dcrp_tool") + "; S=" + qdtest::test_bin("wyqd_hive_seed") +
                             "; D=" + g_cluster->node_dir(n) + "; " + command;
  qdtest::wait_child(g_cluster->start_client(n, "/bin/sh", {"-c", script}, out), 30000);
  return qdtest::read_file(out);
}

// The first count lines of text, indented, CR LF ends shown as "\r\n".
void Print(const std::string& text, int count) {
  size_t at = 0;
  for (int i = 0; i < count && at < text.size(); ++i) {
    size_t end = text.find('\n', at);
    std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (!line.empty() && line.back() == '\r') line.replace(line.size() - 1, 1, "\\r\\n");
    printf("     %s\n", line.c_str());
    if (end == std::string::npos) break;
    at = end + 1;
  }
}

bool Fail(const std::string& what) {
  fprintf(stderr, "wyqd_hive_demo: %s\n", what.c_str());
  return false;
}

bool Demo() {
  if (!g_cluster->up()) return Fail("the nodes did not come up: " + g_cluster->error());
  const char* seeds[] = {"", "",
                         "cluster ALPHA\nstamp 9\nnode 1 NODE1 product\nnode 2 NODE2 product\nnode 3 NODE3 product\n",
                         "cluster BETA\nstamp 5\nnode 3 NODE3 product\n"};
  for (int n = 2; n <= 3; ++n) {
    Sh(n, qdtest::bin("ntsc") + " stop clussvc");
    if (!qdtest::wait_until([&] { return Sh(n, "$T mount 2>/dev/null") == "rc 0 (0x00000000)\n"; }, 10000))
      return Fail("node " + std::to_string(n) + " could not mount its hive");
    if (!qdtest::write_file(g_cluster->node_dir(n) + "/seed.txt", seeds[n]) ||
        Sh(n, "$S $D/seed.txt && echo seeded") != "seeded\n")
      return Fail("node " + std::to_string(n) + " could not be seeded");
  }
  printf("   node 2 seeded as cluster ALPHA, time stamp 9; node 3 as BETA, time stamp 5\n");
  const std::string stream = Sh(2, "$T dump Cluster 2>/dev/null");
  printf("   the first records of node 2's dump (%zu bytes):\n", stream.size());
  Print(stream, 8);
  if (!qdtest::write_file(g_cluster->node_dir(3) + "/stream.txt", stream)) return Fail("cannot write the stream");
  const std::string replaced = Sh(3, "$T replace < $D/stream.txt 2>/dev/null");
  printf("   node 3: dcrp_tool replace < node 2's dump: %s", replaced.c_str());
  if (replaced != "rc 0 (0x00000000)\n") return Fail("the replacement failed");
  printf("   node 3's Cluster\\Nodes (its own node alone):\n");
  Print(Sh(3, "$T dump 'Cluster\\Nodes' 2>/dev/null"), 8);
  const std::string top = Sh(3, "$T dump Cluster 2>/dev/null");
  const size_t name = top.find("\"ClusterName\"");
  const size_t stamp = top.find("\"TimeStamp\"");
  if (name == std::string::npos || stamp == std::string::npos) return Fail("node 3 lacks ClusterName or TimeStamp");
  printf("   node 3's ClusterName (its own): %s\n", top.substr(name, top.find('\r', name) - name).c_str());
  printf("   node 3's TimeStamp (node 2's): %s", Sh(3, "$T stamp peek 2>/dev/null").c_str());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: wyqd_hive_demo DIR\n");
    return 2;
  }
  gsd_cluster::options o;
  o.nodes = 3;
  o.directory = argv[1];
  o.keep_directory = true;
  o.start_daemons = false;
  o.wait_ready = false;
  o.nt_nodes = o.service_manager = o.mscs = true;
  gsd_cluster::cluster c(o);
  g_cluster = &c;
  const bool ok = Demo();
  c.down();
  return ok ? 0 : 1;
}
