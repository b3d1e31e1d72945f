// The resource services' cluster requests on three real nodes against
// Pacemaker 2.1 on Corosync 3 with three nodes, in the same run.
//
// Ours: a fresh three-node cluster for each count of groups (gscluster up
// 3 DIR --wyrs; QD_WYRS_SEED lays groups g1..gN, one resource each, all
// preferring node 1, where they come online).  The calls are an
// administrator's through clusapi_shell on node 1 (one process per client,
// opened before the clock starts):
//   move:      MoveClusterGroup of one group to the next node, call to
//              return, and call to the group online on the target in the
//              target's one-node MSCS (mscsctl list, polled);
//   at once:   min(N, 100) clients each moving its own group at the same
//              moment: moves per minute to the last return;
//   online:    OnlineClusterGroup of an offline group, call to return;
//   control:   ClusterGroupControl of a DWORD common property (a lock and an
//              unlock, two group-services rounds and no fixed wait): the
//              group-services round trips, reported apart.
// The fixed waits (5000 ms after a successful online or offline of a
// group or resource, scaled by QD_WYRS_TIME_DIVISOR) are taken out by
// running the counts with the waits divided by 100 and subtracting what is
// left of the online's (50 ms).  A move is answered once the target owns
// the group, before the target's online and its wait: its figure holds no
// fixed wait.  A ten-group cluster at the real waits shows both whole.
// Pacemaker: three nodes pcmk1..3, each corosync and pacemakerd in a
// network namespace of its own (netns_cluster, private plan; pacemakerd's
// /var/lib/pacemaker and /var/log/pacemaker bind-mounted from the
// benchmark's directory, an empty /run each), STONITH off; N
// ocf:pacemaker:Dummy primitives.  move: crm_resource --move -r dK -N
// pcmkT on pcmk1 to the Dummy Started on the target in crm_mon's XML
// (polled without pause; a poll is some tens of ms); at once: min(N, 100) crm_resource --move
// started together, to every one of them Started on its target in crm_mon's XML; online:
// crm_resource --force-start (the agent's start run by the tool). Memory: the resident set of every
// process of the three nodes (ours: those of the cluster's node directories; Pacemaker's: those in
// the three namespaces), its growth from the smallest count of groups to the largest measured over the
// groups added. Counts: QD_BENCH_GROUPS (default "10,100,500").  Targets: a move less the fixed
// waits at most 1.0x Pacemaker's move; moves per minute over 100 groups at once at least 1.0x
// Pacemaker's; memory per group at most Pacemaker's per Dummy. scripts/bench: timeout 2400
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_daemon.h"
#include "bench_node.h"
#include "bench_pacemaker.h"
#include "bench_ratio.h"
#include "cpg_group.h"
#include "netns_cluster.h"
#include "qdtest.h"
#include "qdwin/node.h"

namespace {

constexpr int kNodes = 3;
constexpr int kAtOnceMax = 100;
constexpr int kSingles = 5;    // moves (and onlines) one at a time, per repetition
constexpr int kDivisor = 100;  // the fixed waits' divisor of the counted runs
constexpr double kOnlineWaitsMs = 5000;
constexpr int kWaitMs = 120000;

bench_figures g_figures;

double ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

// Polls done until it holds or ms of wall-clock time have passed (a poll
// runs tools of some tens of ms; qdtest::wait_until counts its pauses only).
template <class F>
bool until(int ms, F done) {
  const auto begun = std::chrono::steady_clock::now();
  while (!done())
    if (ms_since(begun) > ms) return false;
  return true;
}

double mean(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x;
  return v.empty() ? -1 : s / static_cast<double>(v.size());
}

// The resident set (kB) of process p, 0 when it is gone.
long rss_kb(pid_t p) {
  const std::string status = qdtest::read_file("/proc/" + std::to_string(p) + "/status");
  const size_t at = status.find("VmRSS:");
  return at == std::string::npos ? 0 : std::atol(status.c_str() + at + 6);
}

std::vector<int> group_counts() {
  const char* v = getenv("QD_BENCH_GROUPS");
  std::vector<int> out;
  std::stringstream in(v && *v ? v : "10,100,500");
  for (std::string item; std::getline(in, item, ',');)
    if (std::atoi(item.c_str()) > 0) out.push_back(std::atoi(item.c_str()));
  return out;
}

// ---- ours ------------------------------------------------------------------

class ours_cluster {
 public:
  ~ours_cluster() { down(); }

  // The three nodes with groups g1..gN online on node 1; false with why().
  bool up(int groups, int divisor) {
    groups_ = groups;
    scratch_ = bench_scratch_dir("wyrs_request_bench");
    if (scratch_.empty()) return fail("no scratch directory");
    dir_ = scratch_ + "/c";
    std::string seed;
    for (int k = 1; k <= groups; ++k) {
      const std::string g = "g" + std::to_string(k), r = "r" + std::to_string(k);
      seed += "resource " + r + " " + r + "\ngroup " + g + " " + g + " " + r + "\n";
      seed += "value Resources\\" + r + " Type sz Time Service\n";
      seed += "value Tallowmere\\Property\\Resources\\" + r + " PersistentState dword 1\n";
      seed += "value Tallowmere\\Property\\Groups\\" + g + " PreferredOwners multi 1\n";
      seed += "value Tallowmere\\Property\\Groups\\" + g + " PersistentState dword 1\n";
    }
    seed += "key Tallowmere\\List\\GroupNodes\nkey Tallowmere\\List\\GroupResources\n";
    const std::string seed_file = scratch_ + "/groups.seed";
    qdtest::write_file(seed_file, seed);
    setenv("QD_WYRS_SEED", seed_file.c_str(), 1);
    setenv("QD_WYRS_TIME_DIVISOR", std::to_string(divisor).c_str(), 1);
    std::string out;
    if (run(0, "gscluster", {"up", std::to_string(kNodes), dir_, "--wyrs"}, &out, 300000) != 0)
      return fail("gscluster up failed: " + out.substr(0, 600));
    up_ = true;
    if (!until(300000, [&] { return online_count(1) >= groups; }))
      return fail("the groups did not all come online on node 1 (" +
                  std::to_string(online_count(1)) + " of " + std::to_string(groups) + ")");
    for (int n = 1; n <= kNodes; ++n)
      if (!until(60000, [&] { return resting(n, "g" + std::to_string(groups)); })) {
        std::string out;
        run(n, "wyrs_agent_send", {"wyrsl", "getstate g" + std::to_string(groups)}, &out, 20000);
        return fail("the last group does not rest on node " + std::to_string(n) + ": " +
                    out.substr(0, 400));
      }
    for (int k = 1; k <= groups; ++k) owner_.push_back(1);
    return true;
  }

  void down() {
    if (up_) {
      std::string out;
      run(0, "gscluster", {"down", dir_}, &out, 120000);
      up_ = false;
    }
    clients_.clear();
    bench_remove_scratch(scratch_);
    scratch_.clear();
  }

  int groups() const { return groups_; }
  const std::string& why() const { return why_; }

  // Moves of count groups one at a time (from first), each to the next
  // node: the calls' ms; return_ms and online_ms the means.  False on a
  // refused call.
  bool moves(int first, int count, double* return_ms, double* online_ms) {
    std::vector<double> back, on;
    for (int i = 0; i < count; ++i) {
      const int k = (first + i - 1) % groups_ + 1;
      const int to = owner_[k - 1] % kNodes + 1;
      const std::string g = "g" + std::to_string(k);
      std::atomic<bool> refused{false};
      double online_at = -1;
      const auto begun = std::chrono::steady_clock::now();
      std::thread poll([&] {
        while (!refused.load() && ms_since(begun) < kWaitMs)
          if (online(to, g)) {
            online_at = ms_since(begun);
            return;
          }
      });
      const std::string reply = call(0, "move " + g + " NODE" + std::to_string(to));
      const double took = ms_since(begun);
      if (reply.find("result=0 ") == std::string::npos) refused = true;
      poll.join();
      if (reply.find("result=0 ") == std::string::npos) return fail("move " + g + ": " + reply);
      owner_[k - 1] = to;
      back.push_back(took);
      on.push_back(online_at);
    }
    *return_ms = mean(back);
    *online_ms = mean(on);
    return true;
  }

  // count groups (from first) moved at once by count clients: ms to the
  // last return.
  bool moves_at_once(int first, int count, double* ms) {
    while (static_cast<int>(clients_.size()) < count)
      if (!add_client()) return false;
    std::vector<std::string> lines;
    for (int i = 0; i < count; ++i) {
      const int k = (first + i - 1) % groups_ + 1;
      lines.push_back("move g" + std::to_string(k) + " NODE" +
                      std::to_string(owner_[k - 1] % kNodes + 1));
    }
    const auto begun = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i)
      if (!clients_[i]->send(lines[i])) return fail("a client did not take its move");
    for (int i = 0; i < count; ++i) {
      const std::string reply = reply_of(i, "MoveClusterGroup");
      if (reply.find("result=0 ") == std::string::npos) return fail(lines[i] + ": " + reply);
    }
    *ms = ms_since(begun);
    for (int i = 0; i < count; ++i) {
      const int k = (first + i - 1) % groups_ + 1;
      owner_[k - 1] = owner_[k - 1] % kNodes + 1;
    }
    return true;
  }

  // Offline (not counted) then OnlineClusterGroup of count groups one at a
  // time on their owners: the mean ms of the online calls.
  bool onlines(int first, int count, double* ms) {
    std::vector<double> took;
    for (int i = 0; i < count; ++i) {
      const int k = (first + i - 1) % groups_ + 1;
      const std::string g = "g" + std::to_string(k);
      std::string reply = call(0, "offline " + g);
      if (reply.find("result=0 ") == std::string::npos) return fail("offline " + g + ": " + reply);
      const auto begun = std::chrono::steady_clock::now();
      reply = call(0, "online " + g);
      took.push_back(ms_since(begun));
      if (reply.find("result=0 ") == std::string::npos) return fail("online " + g + ": " + reply);
    }
    *ms = mean(took);
    return true;
  }

  // ClusterGroupControl of count groups: the mean ms.
  bool controls(int count, double* ms) {
    std::vector<double> took;
    for (int i = 0; i < count; ++i) {
      const auto begun = std::chrono::steady_clock::now();
      const std::string reply =
          call(0, "control group g1 FailoverThreshold " + std::to_string(10 + i));
      took.push_back(ms_since(begun));
      if (reply.find("result=0 ") == std::string::npos) return fail("control: " + reply);
    }
    *ms = mean(took);
    return true;
  }

  // The resident sets (kB) of every process of the three nodes.
  long rss_kb_total() const {
    long total = 0;
    const std::string want = "QD_INSTANCE_DIR=" + dir_ + "/node";
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
      const std::string name = e.path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string env = qdtest::read_file(e.path().string() + "/environ");
      std::replace(env.begin(), env.end(), '\0', '\n');
      if (env.find("\n" + want) == std::string::npos && env.rfind(want, 0) != 0) continue;
      total += rss_kb(static_cast<pid_t>(std::atoi(name.c_str())));
    }
    return total;
  }

 private:
  bool fail(const std::string& why) {
    why_ = why;
    return false;
  }

  std::vector<std::string> node_env(int n) const {
    const std::string node = dir_ + "/node" + std::to_string(n);
    return {"QD_INSTANCE_DIR=" + node, "QD_NODE_ADDRESS=127.0.0." + std::to_string(n),
            "QD_SERVICES_FILE=" + node + "/services", "QD_HOSTS_FILE=" + dir_ + "/hosts",
            "SystemRoot=C:\\WINNT"};
  }

  // A program of the build (bin/, else tests/ for the test programs).
  static std::string program_path(const std::string& program) {
    const std::string path = qdtest::bin(program);
    return qdtest::exists(path) ? path : qdtest::test_bin(program);
  }

  int run(int n, const std::string& program, const std::vector<std::string>& args, std::string* out,
          int timeout_ms) const {
    static std::atomic<int> calls{0};
    const std::string file = scratch_ + "/command." + std::to_string(++calls) + ".out";
    const int rc = qdtest::run_to_file(program_path(program), program, args, file,
                                       n ? node_env(n) : std::vector<std::string>{}, timeout_ms);
    *out = qdtest::read_file(file);
    std::error_code ec;
    std::filesystem::remove(file, ec);
    return rc;
  }

  int online_count(int n) const {
    std::string out;
    run(n, "mscsctl", {"list"}, &out, 30000);
    int count = 0;
    for (size_t at = out.find("group g"); at != std::string::npos;
         at = out.find("group g", at + 1)) {
      const size_t end = out.find('\n', at);
      if (out.substr(at, end - at).find(" online") != std::string::npos) ++count;
    }
    return count;
  }
  bool online(int n, const std::string& g) const {
    std::string out;
    run(n, "mscsctl", {"list"}, &out, 30000);
    const size_t at = out.find("group " + g + " ");
    return at != std::string::npos &&
           out.substr(at, out.find('\n', at) - at).find(" online") != std::string::npos;
  }
  bool resting(int n, const std::string& g) const {
    std::string out;
    run(n, "wyrs_agent_send", {"wyrsl", "getstate " + g}, &out, 20000);
    return out.find("text=monitor_") != std::string::npos;
  }

  bool add_client() {
    auto c = std::make_unique<qdtest::line_child>(program_path("clusapi_shell"),
                                                  std::vector<std::string>{}, node_env(1));
    if (!c->started() || !c->send("open")) return fail("clusapi_shell did not start");
    clients_.push_back(std::move(c));
    if (reply_of(static_cast<int>(clients_.size()) - 1, "OpenCluster").find("result=") ==
        std::string::npos)
      return fail("clusapi_shell did not open the cluster");
    return true;
  }
  // The next reply line of client i that names call.
  std::string reply_of(int i, const std::string& call) {
    std::string line;
    while (clients_[i]->next_line(line, kWaitMs) == qdtest::line_child::got_line)
      if (line.rfind(call + ":", 0) == 0) return line;
    return "(no reply)";
  }
  // One call by client i.
  std::string call(int i, const std::string& line) {
    while (static_cast<int>(clients_.size()) <= i)
      if (!add_client()) return "(no client)";
    if (!clients_[i]->send(line)) return "(not sent)";
    const std::string word = line.substr(0, line.find(' '));
    const std::string name = word == "move"      ? "MoveClusterGroup"
                             : word == "online"  ? "OnlineClusterGroup"
                             : word == "offline" ? "OfflineClusterGroup"
                                                 : "ClusterGroupControl";
    return reply_of(i, name);
  }

  std::string scratch_, dir_, why_;
  int groups_ = 0;
  bool up_ = false;
  std::vector<int> owner_;
  std::vector<std::unique_ptr<qdtest::line_child>> clients_;
};

// ---- Pacemaker -------------------------------------------------------------

class pacemaker3 {
 public:
  static constexpr const char* kPacemakerd = bench_pacemaker::kPacemakerd;
  static constexpr const char* kCorosync = bench_pacemaker::kCorosync;
  static constexpr const char* kCrmMon = bench_pacemaker::kCrmMon;
  static constexpr const char* kCrmResource = "/usr/sbin/crm_resource";
  static constexpr const char* kCrmAttribute = "/usr/sbin/crm_attribute";
  static constexpr const char* kCibadmin = "/usr/sbin/cibadmin";
  static constexpr const char* kDummy = "/usr/lib/ocf/resource.d/pacemaker/Dummy";

  ~pacemaker3() { stop(); }

  // Why the three nodes cannot run here ("" when they can): the one-node
  // baseline's needs, and the tools and agent of the moves.
  static std::string unavailable() {
    if (std::string why = bench_pacemaker::unavailable(); !why.empty()) return why;
    for (const char* p : {kCrmResource, kCrmAttribute, kCibadmin})
      if (access(p, X_OK) != 0)
        return "Pacemaker's tools are not installed (apt-get install pacemaker-cli-utils)";
    if (access(kDummy, R_OK) != 0) return "no ocf:pacemaker:Dummy (apt-get install pacemaker)";
    return "";
  }

  // The three nodes online and idle, STONITH off; false with why().
  bool start() {
    dir_ = bench_scratch_dir("wyrs_request_bench_pcmk");
    if (dir_.empty()) return fail("no scratch directory");
    std::string error;
    if (!net_.start(kNodes, &error)) return fail("the namespaces: " + error);
    const passwd* pw = getpwnam("hacluster");
    std::ostringstream conf;
    conf << "totem {\n  version: 2\n  cluster_name: pcmkreq\n  crypto_cipher: none\n  crypto_hash: "
            "none\n}\n"
         << "logging {\n  to_stderr: no\n  to_syslog: no\n  to_logfile: yes\n  logfile: LOGFILE\n"
         << "  timestamp: on\n}\nquorum {\n  provider: corosync_votequorum\n}\nnodelist {\n";
    for (int k = 1; k <= kNodes; ++k)
      conf << "  node {\n    nodeid: " << k << "\n    name: pcmk" << k
           << "\n    ring0_addr: " << net_.address(k) << "\n  }\n";
    conf << "}\n";
    for (int k = 1; k <= kNodes; ++k) {
      const std::string d = node_dir(k);
      std::error_code ec;
      for (const char* sub :
           {"/lib/cib", "/lib/pengine", "/lib/blackbox", "/lib/cores", "/log", "/corosync"})
        std::filesystem::create_directories(d + sub, ec);
      for (const auto& e : std::filesystem::recursive_directory_iterator(d, ec))
        if (lchown(e.path().c_str(), pw->pw_uid, pw->pw_gid) != 0)
          return fail("chown " + e.path().string());
      if (lchown(d.c_str(), pw->pw_uid, pw->pw_gid) != 0) return fail("chown " + d);
      std::string text = conf.str();
      text.replace(text.find("LOGFILE"), 7, d + "/corosync/corosync.log");
      text.replace(text.find("logging {"), 9,
                   "system {\n  state_dir: " + d + "/corosync\n}\nlogging {");
      if (!qdtest::write_file(d + "/corosync/corosync.conf", text))
        return fail("cannot write corosync.conf");
      if (net_.spawn(k, {kCorosync, "-f", "-c", d + "/corosync/corosync.conf"},
                     d + "/corosync/corosync.out", true) <= 0)
        return fail("corosync did not start on pcmk" + std::to_string(k));
    }
    chmod(dir_.c_str(), 0755);
    for (int k = 1; k <= kNodes; ++k)
      if (!qdtest::wait_until(
              [&] {
                return qdtest::read_file(node_dir(k) + "/corosync/corosync.log")
                           .find("ready to provide service") != std::string::npos;
              },
              30000))
        return fail("corosync did not start on pcmk" + std::to_string(k) +
                    tail(k, "/corosync/corosync.log"));
    for (int k = 1; k <= kNodes; ++k) {
      const std::string d = node_dir(k);
      const std::string script =
          "mount --bind " + d + "/lib /var/lib/pacemaker && mount --bind " + d +
          "/log /var/log/pacemaker && PCMK_logfile=/var/log/pacemaker/pacemaker.log exec " +
          kPacemakerd + " -f";
      if (net_.spawn(k, {"/bin/sh", "-c", script}, d + "/pacemakerd.out", true) <= 0)
        return fail("pacemakerd did not start on pcmk" + std::to_string(k));
    }
    if (!bench_pacemaker::wait([&] {
          return in_ns(1, {kCrmMon, "-1"}).find("Online: [ pcmk1 pcmk2 pcmk3 ]") !=
                 std::string::npos;
        }))
      return fail("the three nodes did not come online: " + in_ns(1, {kCrmMon, "-1"}) +
                  tail(1, "/log/pacemaker.log"));
    if (in_ns(1,
              {kCrmAttribute, "--type", "crm_config", "--name", "stonith-enabled", "--update",
               "false"},
              nullptr) != 0)
      return fail("stonith-enabled could not be set");
    return true;
  }

  void stop() {
    net_.stop();
    bench_remove_scratch(dir_);
    dir_.clear();
  }

  const std::string& why() const { return why_; }

  // Dummies d1..dN defined (those beyond the present count added), all
  // started; false with why().
  bool resources(int count) {
    if (count > count_) {
      std::string xml = "<resources>";
      for (int k = 1; k <= count; ++k)
        xml += "<primitive id=\"d" + std::to_string(k) +
               "\" class=\"ocf\" provider=\"pacemaker\" type=\"Dummy\"/>";
      xml += "</resources>";
      if (in_ns(1, {kCibadmin, "--replace", "-o", "resources", "--xml-text", xml}, nullptr) != 0)
        return fail("cibadmin --replace of the resources failed");
      count_ = count;
    }
    if (!bench_pacemaker::wait([&] { return started_count() >= count_; }))
      return fail("the Dummies did not all start (" + std::to_string(started_count()) + " of " +
                  std::to_string(count_) + ")");
    return true;
  }

  // count Dummies (from first) moved one at a time: crm_resource --move
  // to the Dummy Started on its target in crm_mon's XML (polled without
  // pause), mean ms.
  bool moves(int first, int count, double* ms) {
    std::vector<double> took;
    for (int i = 0; i < count; ++i) {
      const int k = (first + i - 1) % count_ + 1;
      const std::string r = "d" + std::to_string(k);
      const int to = next_node(r);
      const auto begun = std::chrono::steady_clock::now();
      const int rc =
          in_ns(1, {kCrmResource, "--move", "-r", r, "-N", "pcmk" + std::to_string(to)}, nullptr);
      if (rc != 0)
        return fail("crm_resource --move of " + r + " failed (" + std::to_string(rc) + ")");
      while (node_of(r) != to)
        if (ms_since(begun) > kWaitMs)
          return fail(r + " did not start on pcmk" + std::to_string(to));
      took.push_back(ms_since(begun));
    }
    *ms = mean(took);
    return true;
  }

  // count Dummies moved by crm_resource --move started together: ms to
  // every one Started on its target.
  bool moves_at_once(int first, int count, double* ms) {
    const std::string xml = status_xml();
    std::vector<int> target;
    for (int i = 0; i < count; ++i) {
      const int k = (first + i - 1) % count_ + 1;
      target.push_back(node_in(xml, "d" + std::to_string(k)) % kNodes + 1);
    }
    const auto begun = std::chrono::steady_clock::now();
    std::vector<pid_t> tools;
    for (int i = 0; i < count; ++i) {
      const int k = (first + i - 1) % count_ + 1;
      tools.push_back(net_.spawn(1,
                                 {kCrmResource, "--move", "-r", "d" + std::to_string(k), "-N",
                                  "pcmk" + std::to_string(target[i])},
                                 dir_ + "/moves.out", false));
    }
    for (pid_t p : tools)
      if (p <= 0 || qdtest::wait_child(p, kWaitMs) != 0)
        return fail("a crm_resource --move failed");
    const bool done = until(kWaitMs, [&] {
      const std::string now = status_xml();
      for (int i = 0; i < count; ++i)
        if (node_in(now, "d" + std::to_string((first + i - 1) % count_ + 1)) != target[i])
          return false;
      return true;
    });
    *ms = ms_since(begun);
    return done ? true : fail("the moved Dummies did not all start on their targets");
  }

  // crm_resource --force-start of a Dummy (then --force-stop): mean ms of
  // the starts.
  bool force_starts(int count, double* ms) {
    std::vector<double> took;
    for (int i = 0; i < count; ++i) {
      const auto begun = std::chrono::steady_clock::now();
      const int rc = in_ns(1, {kCrmResource, "--force-start", "-r", "d1"}, nullptr);
      took.push_back(ms_since(begun));
      in_ns(1, {kCrmResource, "--force-stop", "-r", "d1"}, nullptr);
      if (rc != 0) return fail("crm_resource --force-start failed (" + std::to_string(rc) + ")");
    }
    *ms = mean(took);
    return true;
  }

  // The resident sets (kB) of every process in the three namespaces.
  long rss_kb_total() const {
    long total = 0;
    const std::vector<unsigned long> inodes = net_.namespace_inodes();
    for (size_t i = 1; i < inodes.size(); ++i)
      for (pid_t p : netns_cluster::processes_in(inodes[i])) total += rss_kb(p);
    return total;
  }

 private:
  bool fail(const std::string& why) {
    why_ = why;
    return false;
  }
  std::string node_dir(int k) const { return dir_ + "/pcmk" + std::to_string(k); }
  std::string tail(int k, const std::string& file) const {
    const std::string text = qdtest::read_file(node_dir(k) + file);
    return text.empty() ? ""
                        : "; " + file.substr(1) +
                              " ends: " + text.substr(text.size() > 600 ? text.size() - 600 : 0);
  }
  // A tool's output in node k's namespace ("" when it failed).
  std::string in_ns(int k, const std::vector<std::string>& argv) const {
    std::string out;
    return in_ns(k, argv, &out) == 0 ? out : "";
  }
  int in_ns(int k, const std::vector<std::string>& argv, std::string* out) const {
    static std::atomic<int> calls{0};
    const std::string file = dir_ + "/tool." + std::to_string(++calls) + ".out";
    const int rc = qdtest::run_to_file(netns_cluster::exec_program(), "ip", net_.exec_args(k, argv),
                                       file, {}, kWaitMs);
    if (out) *out = qdtest::read_file(file);
    std::error_code ec;
    std::filesystem::remove(file, ec);
    return rc;
  }
  std::string status_xml() const { return in_ns(1, {kCrmMon, "-1", "--output-as=xml"}); }
  // The node number of resource r Started in crm_mon's XML, 0 when none.
  static int node_in(const std::string& xml, const std::string& r) {
    const size_t at = xml.find("<resource id=\"" + r + "\"");
    if (at == std::string::npos) return 0;
    const size_t end = xml.find("</resource>", at);
    const std::string item = xml.substr(at, end - at);
    if (item.find("role=\"Started\"") == std::string::npos) return 0;
    const size_t node = item.find("<node name=\"pcmk");
    return node == std::string::npos ? 0 : std::atoi(item.c_str() + node + 16);
  }
  int node_of(const std::string& r) const { return node_in(status_xml(), r); }
  int next_node(const std::string& r) const { return node_of(r) % kNodes + 1; }
  int started_count() const {
    const std::string xml = status_xml();
    int n = 0;
    for (int k = 1; k <= count_; ++k)
      if (node_in(xml, "d" + std::to_string(k)) > 0) ++n;
    return n;
  }

  netns_cluster net_;
  std::string dir_, why_;
  int count_ = 0;
};

// ---- the cases -------------------------------------------------------------

std::unique_ptr<ours_cluster> g_ours;
pacemaker3 g_pcmk;
bool g_pcmk_up = false;
std::string g_pcmk_why;
int g_next = 1;  // the next group (and Dummy) to move, per count

std::string per(int n, const char* what) {
  return std::string(what) + ", " + std::to_string(n) + " groups";
}

void OursRequests(benchmark::State& state, int groups) {
  if (!g_ours || g_ours->groups() != groups) {
    g_ours.reset();
    g_ours = std::make_unique<ours_cluster>();
    if (!g_ours->up(groups, kDivisor)) {
      state.SkipWithError(("the cluster did not come up: " + g_ours->why()).c_str());
      g_ours.reset();
      return;
    }
    g_figures.add(per(groups, "ours resident set of the three nodes: kB"),
                  static_cast<double>(g_ours->rss_kb_total()));
  }
  for (auto _ : state) {
    double back = 0, on = 0, once = 0, online = 0, control = 0;
    const int at_once = std::min(groups, kAtOnceMax);
    if (!g_ours->moves(1, kSingles, &back, &on) || !g_ours->moves_at_once(1, at_once, &once) ||
        !g_ours->onlines(1, kSingles, &online) || !g_ours->controls(kSingles, &control)) {
      state.SkipWithError(g_ours->why().c_str());
      return;
    }
    state.SetIterationTime(back / 1e3);
    g_figures.add(per(groups, "ours move, call to return (no fixed wait before the answer): ms"),
                  back);
    g_figures.add(per(groups, "ours move, call to online on the target: ms"), on);
    g_figures.add(per(groups, "ours moves per minute at once"), at_once * 60000.0 / once);
    g_figures.add(per(groups, "ours online, call to return, less the fixed wait: ms"),
                  online - kOnlineWaitsMs / kDivisor);
    g_figures.add(per(groups, "ours group control (two group-services rounds): ms"), control);
  }
}

void PcmkRequests(benchmark::State& state, int groups) {
  if (!g_pcmk_up) {
    bench_baseline_missing(state, g_pcmk_why);
    return;
  }
  if (!g_pcmk.resources(groups)) {
    state.SkipWithError(g_pcmk.why().c_str());
    return;
  }
  static int counted = 0;
  if (counted != groups) {
    counted = groups;
    g_figures.add(per(groups, "pacemaker resident set of the three nodes: kB"),
                  static_cast<double>(g_pcmk.rss_kb_total()));
  }
  for (auto _ : state) {
    double move = 0, once = 0, start = 0;
    const int at_once = std::min(groups, kAtOnceMax);
    if (!g_pcmk.moves(1, kSingles, &move) || !g_pcmk.moves_at_once(1, at_once, &once) ||
        !g_pcmk.force_starts(kSingles, &start)) {
      state.SkipWithError(g_pcmk.why().c_str());
      return;
    }
    state.SetIterationTime(move / 1e3);
    g_figures.add(per(groups, "pacemaker move to Started on the target: ms"), move);
    g_figures.add(per(groups, "pacemaker moves per minute at once"), at_once * 60000.0 / once);
    g_figures.add(per(groups, "pacemaker --force-start: ms"), start);
  }
}

// Ten groups at the real fixed waits: one move and one online a
// repetition, whole.
void OursFixedWaits(benchmark::State& state) {
  g_ours.reset();
  auto c = std::make_unique<ours_cluster>();
  if (!c->up(10, 1)) {
    state.SkipWithError(("the cluster did not come up: " + c->why()).c_str());
    return;
  }
  for (auto _ : state) {
    double back = 0, on = 0, online = 0;
    if (!c->moves(g_next, 1, &back, &on) || !c->onlines(g_next, 1, &online)) {
      state.SkipWithError(c->why().c_str());
      return;
    }
    ++g_next;
    state.SetIterationTime(back / 1e3);
    g_figures.add("ours move at the real waits, call to return: ms", back);
    g_figures.add("ours online at the real waits, call to return: ms", online);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (!bench_cluster_main("wyrs_request_bench", &argc, argv)) return 1;
  g_pcmk_why = pacemaker3::unavailable();
  if (g_pcmk_why.empty()) {
    g_pcmk_up = g_pcmk.start();
    if (!g_pcmk_up)
      g_pcmk_why = "Pacemaker did not start: " + g_pcmk.why();
    else
      std::printf("Pacemaker baseline: %s, three nodes\n", bench_pacemaker::version().c_str());
  }
  if (!g_pcmk_up) {
    std::printf("Pacemaker baseline skipped: %s\n", g_pcmk_why.c_str());
    bench_note_missing(g_pcmk_why);
  }
  const std::vector<int> counts = group_counts();
  for (int n : counts) {
    benchmark::RegisterBenchmark(("OursRequests/" + std::to_string(n)).c_str(),
                                 [n](benchmark::State& s) { OursRequests(s, n); })
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("PcmkRequests/" + std::to_string(n)).c_str(),
                                 [n](benchmark::State& s) { PcmkRequests(s, n); })
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("OursFixedWaits", OursFixedWaits)
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  ratio_reporter reporter;
  reporter.each_case([&](const ratio_reporter&) {
    for (int n : counts) {
      ratio_reporter::report(
          per(n, "move less the fixed waits / pacemaker move"),
          g_figures.paired(
              per(n, "ours move, call to return (no fixed wait before the answer): ms"),
              per(n, "pacemaker move to Started on the target: ms"), false),
          "<= 1.0");
      ratio_reporter::report(per(n, "moves per minute at once / pacemaker's"),
                             g_figures.paired(per(n, "ours moves per minute at once"),
                                              per(n, "pacemaker moves per minute at once"), false),
                             n == kAtOnceMax ? ">= 1.0" : "none");
      ratio_reporter::report(
          per(n, "online less the fixed wait / pacemaker --force-start"),
          g_figures.paired(per(n, "ours online, call to return, less the fixed wait: ms"),
                           per(n, "pacemaker --force-start: ms"), false),
          "none");
    }
  });
  bench_cluster_run(reporter);
  g_ours.reset();
  // Memory per group: growth from the smallest count to the largest whose
  // resident set was measured (each side its own; a cluster that did not
  // come up has none).
  if (counts.size() >= 2) {
    auto growth = [&](const char* who) {
      int lo = 0, hi = 0;
      for (int n : counts)
        if (!g_figures.values(per(n, who)).empty()) {
          if (!lo || n < lo) lo = n;
          if (n > hi) hi = n;
        }
      if (hi == lo) return -1.0;
      return (g_figures.values(per(hi, who)).front() - g_figures.values(per(lo, who)).front()) /
             (hi - lo);
    };
    const double ours = growth("ours resident set of the three nodes: kB");
    const double pcmk = growth("pacemaker resident set of the three nodes: kB");
    if (ours > 0) g_figures.add("ours memory per group (three nodes): kB", ours);
    if (pcmk > 0) g_figures.add("pacemaker memory per Dummy (three nodes): kB", pcmk);
    print_ratio_line("memory per group / pacemaker's per Dummy",
                     ours > 0 && pcmk > 0 ? ours / pcmk : -1, "<= 1.0",
                     ours > 0 && pcmk > 0 ? "" : "the resident sets were not both measured");
  }
  g_figures.add("the fixed wait of an online: ms", kOnlineWaitsMs);
  g_figures.report();
  const int status = reporter.finish();
  g_pcmk.stop();
  return status;
}
