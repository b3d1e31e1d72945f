// The resource benchmarks' Pacemaker baseline on three nodes: Pacemaker 2.1
// on Corosync 3, each node ("pcmk1" to "pcmk3") in a network namespace of
// its own (netns_cluster, loopback plan, 127.0.0.71 to 127.0.0.73), its
// state and logs in the benchmark's directory (bind-mounted over
// /var/lib/pacemaker and /var/log/pacemaker in a mount namespace of its
// pacemakerd's own), corosync and pacemakerd each with an empty /run of its
// own.  Fencing is off (stonith-enabled false: the nodes are killed, not
// fenced, as ours are), resources stay where they run (resource-stickiness
// 1), and the resources are ocf:pacemaker:Dummy primitives "dummyN" with a
// 10 s monitor, as a user configures them.
//
//   start(dir, token): the cluster up, every node Online in crm_mon, the
//     properties set (token 0: corosync's default token);
//   add_dummies(first, count): primitives dummy<first> ... added in one
//     CIB change (those before first kept), true once crm_mon shows every
//     one Started;
//   kill_to_started_ms(r): kill -9 of every process of the node running
//     dummy<r> to a survivor's crm_resource --locate naming another node;
//   rejoin(k): node k's corosync and pacemakerd started again, true once
//     it is Online;
//   rss_kib(k, comm): the resident memory of node k's process comm.
// Every wait is bounded (kWaitMs); a failure leaves its reason in why().
// One thread.
#pragma once

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "bench_node.h"
#include "bench_pacemaker.h"
#include "bench_ratio.h"
#include "netns_cluster.h"
#include "qdtest.h"

class bench_pacemaker_cluster {
 public:
  static constexpr int kNodes = 3;
  static constexpr int kWaitMs = 180000;
  static constexpr const char* kCmapctl = "/usr/sbin/corosync-cmapctl";
  static constexpr const char* kCibadmin = "/usr/sbin/cibadmin";
  static constexpr const char* kCrmAttribute = "/usr/sbin/crm_attribute";
  static constexpr const char* kCrmResource = "/usr/sbin/crm_resource";
  static constexpr const char* kDummy = "/usr/lib/ocf/resource.d/pacemaker/Dummy";

  bench_pacemaker_cluster() = default;
  bench_pacemaker_cluster(const bench_pacemaker_cluster&) = delete;
  bench_pacemaker_cluster& operator=(const bench_pacemaker_cluster&) = delete;
  ~bench_pacemaker_cluster() { stop(); }

  // Why the cluster cannot run here ("" when it can), with what to install.
  static std::string unavailable() {
    if (std::string why = bench_pacemaker::unavailable(); !why.empty()) return why;
    if (access(kCibadmin, X_OK) != 0 || access(kCrmResource, X_OK) != 0 ||
        access(kCrmAttribute, X_OK) != 0)
      return "Pacemaker's tools are not installed (apt-get install pacemaker-cli-utils)";
    if (access(kDummy, X_OK) != 0)
      return "no ocf:pacemaker:Dummy (apt-get install pacemaker resource-agents)";
    return "";
  }

  bool start(const std::string& dir, long token_ms = 0) {
    dir_ = dir;
    const passwd* pw = getpwnam("hacluster");
    if (!pw) return fail("no user hacluster");
    std::error_code ec;
    for (int k = 1; k <= kNodes; ++k)
      for (const char* d :
           {"/lib/cib", "/lib/pengine", "/lib/blackbox", "/lib/cores", "/log", "/corosync"})
        std::filesystem::create_directories(node_dir(k) + d, ec);
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_, ec))
      if (lchown(e.path().c_str(), pw->pw_uid, pw->pw_gid) != 0)
        return fail("chown " + e.path().string());
    if (lchown(dir_.c_str(), pw->pw_uid, pw->pw_gid) != 0 || chmod(dir_.c_str(), 0755) != 0)
      return fail("chown " + dir_);
    std::string error;
    if (!net_.start_loopback({"127.0.0.71", "127.0.0.72", "127.0.0.73"}, &error))
      return fail("the namespaces: " + error);
    for (int k = 1; k <= kNodes; ++k)
      if (!write_config(k, token_ms))
        return fail("cannot write " + node_dir(k) + "/corosync/corosync.conf");
    for (int k = 1; k <= kNodes; ++k)
      if (!start_corosync(k)) return false;
    for (int k = 1; k <= kNodes; ++k)
      if (!start_pacemakerd(k)) return false;
    if (!wait([&] { return all_online(); }))
      return fail("the nodes did not all come online in crm_mon" + logs(1));
    if (!in_ns_ok(1, {kCrmAttribute, "--type", "crm_config", "--name", "stonith-enabled",
                      "--update", "false"}) ||
        !in_ns_ok(1, {kCrmAttribute, "--type", "rsc_defaults", "--name", "resource-stickiness",
                      "--update", "1"}))
      return fail("the cluster's properties could not be set" + logs(1));
    return true;
  }

  // Primitives dummy<first> to dummy<first + count - 1>, in one change;
  // true once every one is Started.
  bool add_dummies(int first, int count) {
    // The whole section again (a replace), the ones before first with it.
    std::string xml = "<resources>";
    for (int i = 1; i < first + count; ++i) {
      const std::string id = "dummy" + std::to_string(i);
      xml += "<primitive id=\"" + id +
             "\" class=\"ocf\" provider=\"pacemaker\" type=\"Dummy\"><operations>"
             "<op id=\"" +
             id + "-monitor\" name=\"monitor\" interval=\"10s\"/></operations></primitive>";
    }
    xml += "</resources>";
    const std::string file = dir_ + "/dummies.xml";
    if (!qdtest::write_file(file, xml)) return fail("cannot write " + file);
    if (!in_ns_ok(1, {kCibadmin, "--replace", "--scope", "resources", "--xml-file", file}))
      return fail("cibadmin did not add the primitives" + logs(1));
    const int want = first + count - 1;
    if (!wait([&] { return started_count() >= want; }))
      return fail("not every Dummy started (" + std::to_string(started_count()) + " of " +
                  std::to_string(want) + ")" + logs(1));
    return true;
  }

  // The node (1 to 3) that runs dummy<r>, 0 when none does.
  int location(int r, int asker = 1) {
    const std::string out =
        in_ns(asker, {kCrmResource, "--locate", "--resource", "dummy" + std::to_string(r)});
    const std::string mark = "is running on: pcmk";
    const size_t at = out.find(mark);
    return at == std::string::npos ? 0 : std::atoi(out.c_str() + at + mark.size());
  }

  // kill -9 of every process of the node running dummy<r> to the Dummy
  // started on another node as a survivor's crm_resource sees it, in ms
  // (polled about every 50 ms); -1 with why().  *killed: the node.
  double kill_to_started_ms(int r, int* killed) {
    const int owner = location(r);
    *killed = owner;
    if (owner == 0) return fail_ms("dummy" + std::to_string(r) + " runs nowhere");
    const int asker = owner == 1 ? 2 : 1;
    const auto begun = std::chrono::steady_clock::now();
    kill_node(owner);
    int now = 0;
    const bool moved = bench_poll(
        [&] {
          now = location(r, asker);
          return now != 0 && now != owner;
        },
        50, kWaitMs);
    if (!moved)
      return fail_ms("dummy" + std::to_string(r) + " did not start on a survivor" + logs(asker));
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begun)
        .count();
  }

  // Node k, killed, starts again: true once every node is Online.
  bool rejoin(int k) {
    if (!start_corosync(k) || !start_pacemakerd(k)) return false;
    if (!wait([&] { return all_online(); }))
      return fail("node " + std::to_string(k) + " did not rejoin" + logs(k));
    return true;
  }

  // corosync's token timeout in force (runtime.config.totem.token), ms; -1
  // when it cannot be read.
  long token_ms(int asker = 1) {
    const std::string text = in_ns(asker, {kCmapctl, "-g", "runtime.config.totem.token"});
    const size_t eq = text.rfind("= ");
    return eq == std::string::npos ? -1 : std::atol(text.c_str() + eq + 2);
  }

  // The resident memory (VmRSS, KiB) of node k's process whose comm is
  // comm (the kernel's first 15 characters); -1 when none runs.
  long rss_kib(int k, const std::string& comm) const {
    const std::vector<unsigned long> inodes = net_.namespace_inodes();
    if (static_cast<int>(inodes.size()) <= k) return -1;
    for (pid_t p : netns_cluster::processes_in(inodes[static_cast<size_t>(k)])) {
      const std::string c = qdtest::read_file("/proc/" + std::to_string(p) + "/comm");
      if (c.substr(0, c.find('\n')) != comm) continue;
      const std::string status = qdtest::read_file("/proc/" + std::to_string(p) + "/status");
      const size_t at = status.find("VmRSS:");
      return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 6);
    }
    return -1;
  }

  void stop() { net_.stop(); }
  const std::string& why() const { return why_; }

 private:
  std::string node_dir(int k) const { return dir_ + "/node" + std::to_string(k); }

  bool fail(const std::string& why) {
    why_ = why;
    return false;
  }
  double fail_ms(const std::string& why) {
    why_ = why;
    return -1;
  }
  template <class F>
  static bool wait(F done) {
    return bench_poll(done, 200, kWaitMs);
  }

  bool write_config(int k, long token_ms) {
    std::string c =
        "totem {\n  version: 2\n  cluster_name: pcmkfail\n  crypto_cipher: none\n  crypto_hash: "
        "none\n";
    if (token_ms > 0) c += "  token: " + std::to_string(token_ms) + "\n";
    c += "}\nlogging {\n  to_stderr: no\n  to_syslog: no\n  to_logfile: yes\n  logfile: " +
         node_dir(k) +
         "/corosync/corosync.log\n  timestamp: on\n}\nsystem {\n  state_dir: " + node_dir(k) +
         "/corosync\n}\nnodelist {\n";
    for (int n = 1; n <= kNodes; ++n)
      c += "  node {\n    nodeid: " + std::to_string(n) + "\n    name: pcmk" + std::to_string(n) +
           "\n    ring0_addr: " + net_.address(n) + "\n  }\n";
    c += "}\nquorum {\n  provider: corosync_votequorum\n}\n";
    return qdtest::write_file(node_dir(k) + "/corosync/corosync.conf", c);
  }

  bool start_corosync(int k) {
    const std::string log = node_dir(k) + "/corosync/corosync.log";
    const size_t before = qdtest::read_file(log).size();
    corosync_[k] = net_.spawn(
        k, {bench_pacemaker::kCorosync, "-f", "-c", node_dir(k) + "/corosync/corosync.conf"},
        node_dir(k) + "/corosync/corosync.out", true);
    if (corosync_[k] <= 0 || !bench_poll(
                                 [&] {
                                   const std::string text = qdtest::read_file(log);
                                   return text.size() > before &&
                                          text.find("ready to provide service", before) !=
                                              std::string::npos;
                                 },
                                 20, 30000))
      return fail("node " + std::to_string(k) + "'s corosync did not start");
    return true;
  }

  bool start_pacemakerd(int k) {
    const std::string script = "mount --bind " + node_dir(k) +
                               "/lib /var/lib/pacemaker && mount --bind " + node_dir(k) +
                               "/log /var/log/pacemaker && mkdir -p /run/resource-agents && " +
                               "PCMK_logfile=/var/log/pacemaker/pacemaker.log exec " +
                               bench_pacemaker::kPacemakerd + " -f";
    pacemakerd_[k] =
        net_.spawn(k, {"/bin/sh", "-c", script}, node_dir(k) + "/pacemakerd.out", true);
    if (pacemakerd_[k] <= 0)
      return fail("node " + std::to_string(k) + "'s pacemakerd did not start");
    return true;
  }

  // SIGKILL to every process of node k (its namespace), then the reaping
  // of those this process started.
  void kill_node(int k) {
    const std::vector<unsigned long> inodes = net_.namespace_inodes();
    if (static_cast<int>(inodes.size()) > k)
      for (pid_t p : netns_cluster::processes_in(inodes[static_cast<size_t>(k)]))
        ::kill(p, SIGKILL);
    if (pacemakerd_[k] > 0) net_.kill9(pacemakerd_[k]);
    if (corosync_[k] > 0) net_.kill9(corosync_[k]);
    pacemakerd_[k] = corosync_[k] = 0;
  }

  std::string in_ns(int k, const std::vector<std::string>& argv) const {
    return bench_netns_output(net_, k, argv, dir_ + "/command" + std::to_string(k) + ".out", 20000);
  }
  bool in_ns_ok(int k, const std::vector<std::string>& argv) const {
    const std::string out = dir_ + "/command" + std::to_string(k) + ".out";
    return qdtest::run_to_file(netns_cluster::exec_program(), "ip", net_.exec_args(k, argv), out,
                               {}, 60000) == 0;
  }
  bool all_online() const {
    return in_ns(1, {bench_pacemaker::kCrmMon, "-1"}).find("Online: [ pcmk1 pcmk2 pcmk3 ]") !=
           std::string::npos;
  }
  // The Dummies crm_mon shows Started.
  int started_count() const {
    const std::string out = in_ns(1, {bench_pacemaker::kCrmMon, "-1", "-r"});
    int n = 0;
    for (size_t at = out.find("(ocf:pacemaker:Dummy):"); at != std::string::npos;
         at = out.find("(ocf:pacemaker:Dummy):", at + 1)) {
      const size_t end = out.find('\n', at);
      if (out.substr(at, end - at).find("Started") != std::string::npos) ++n;
    }
    return n;
  }

  std::string tail(const std::string& file) const {
    const std::string text = qdtest::read_file(file);
    return text.empty()
               ? ""
               : "; " + file + " ends: " + text.substr(text.size() > 600 ? text.size() - 600 : 0);
  }
  std::string logs(int k) const {
    return tail(node_dir(k) + "/log/pacemaker.log") + tail(node_dir(k) + "/pacemakerd.out");
  }

  std::string dir_;
  std::string why_;
  netns_cluster net_;
  pid_t corosync_[kNodes + 1] = {};
  pid_t pacemakerd_[kNodes + 1] = {};
};

// Starts p as the Pacemaker reference of the benchmark program name (with
// dummies Dummies), in a scratch directory of its own (*scratch; "" when
// none was made); prints why and notes it missing when it cannot run or
// did not start.  True once the cluster is up.
inline bool start_pacemaker_reference(bench_pacemaker_cluster& p, const char* name, int dummies,
                                      std::string* scratch) {
  scratch->clear();
  if (std::string why = bench_pacemaker_cluster::unavailable(); !why.empty()) {
    std::printf("Pacemaker reference skipped: %s\n", why.c_str());
    bench_note_missing("Pacemaker reference: " + why);
    return false;
  }
  *scratch = bench_scratch_dir(name);
  const bool up =
      !scratch->empty() && p.start(*scratch) && (dummies == 0 || p.add_dummies(1, dummies));
  if (!up) {
    std::printf("Pacemaker reference skipped: set-up failed: %s\n", p.why().c_str());
    bench_note_missing("Pacemaker reference did not start: " + p.why());
    return false;
  }
  std::printf("Pacemaker reference: %s\n", bench_pacemaker::version().c_str());
  return true;
}
