// The daemon-control benchmarks' Pacemaker baseline: Pacemaker 2.1 on
// Corosync 3 as one node ("pcmk1") in a network namespace of its own
// (netns_cluster, loopback plan), its state and logs in the benchmark's
// directory (bind-mounted over /var/lib/pacemaker and /var/log/pacemaker in
// a mount namespace of pacemakerd's own), corosync and pacemakerd each with
// an empty /run of its own (their lock and pid files), so that runs side by
// side never share a CIB or a lock.  Measured as a user of Pacemaker sees a node come up:
//   start_ms():   pacemakerd started to the node "Online" in crm_mon -1;
//   restart_ms(): kill -9 of pacemaker-controld to its successor's (the
//                 one pacemakerd starts again) node "Online" with the
//                 controller idle (crmadmin -S: S_IDLE).
// Every wait is bounded (120 s); a failure leaves its reason in why(), the
// logs' tails with it.  One thread.
#pragma once

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "bench_node.h"
#include "netns_cluster.h"
#include "qdtest.h"

// The output of argv run in member k of net ("" when it failed or took
// over timeout_ms), kept in out_file.
inline std::string bench_netns_output(const netns_cluster& net, int k, const std::vector<std::string>& argv,
                                      const std::string& out_file, int timeout_ms = 10000) {
  if (qdtest::run_to_file(netns_cluster::exec_program(), "ip", net.exec_args(k, argv), out_file, {},
                          timeout_ms) != 0)
    return "";
  return qdtest::read_file(out_file);
}

class bench_pacemaker {
 public:
  static constexpr const char* kPacemakerd = "/usr/sbin/pacemakerd";
  static constexpr const char* kCorosync = "/usr/sbin/corosync";
  static constexpr const char* kCrmMon = "/usr/sbin/crm_mon";
  static constexpr const char* kCrmadmin = "/usr/sbin/crmadmin";
  static constexpr const char* kNode = "pcmk1";
  static constexpr int kWaitMs = 120000;

  bench_pacemaker() = default;
  bench_pacemaker(const bench_pacemaker&) = delete;
  bench_pacemaker& operator=(const bench_pacemaker&) = delete;
  ~bench_pacemaker() { stop(); }

  // Why Pacemaker cannot run here ("" when it can), with what to install.
  static std::string unavailable() {
    if (std::string why = netns_cluster::unavailable(); !why.empty()) return "network namespaces: " + why;
    if (access(kPacemakerd, X_OK) != 0 || access(kCrmMon, X_OK) != 0 || access(kCrmadmin, X_OK) != 0)
      return "Pacemaker is not installed (apt-get install pacemaker pacemaker-cli-utils)";
    if (access(kCorosync, X_OK) != 0) return "corosync is not installed (apt-get install corosync)";
    if (!getpwnam("hacluster")) return "no user hacluster (apt-get install --reinstall pacemaker)";
    return "";
  }

  // The namespace and corosync in it, under dir; false with why().
  bool start(const std::string& dir) {
    dir_ = dir;
    std::error_code ec;
    for (const char* d : {"/lib/cib", "/lib/pengine", "/lib/blackbox", "/lib/cores", "/log", "/corosync"})
      std::filesystem::create_directories(dir_ + d, ec);
    const passwd* pw = getpwnam("hacluster");
    if (!pw) return fail("no user hacluster");
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_, ec))
      if (lchown(e.path().c_str(), pw->pw_uid, pw->pw_gid) != 0) return fail("chown " + e.path().string());
    if (lchown(dir_.c_str(), pw->pw_uid, pw->pw_gid) != 0 || chmod(dir_.c_str(), 0755) != 0)
      return fail("chown " + dir_);
    std::string error;
    if (!net_.start_loopback({"127.0.0.61"}, &error)) return fail("the namespace: " + error);
    std::ofstream conf(dir_ + "/corosync/corosync.conf");
    conf << "totem {\n  version: 2\n  cluster_name: pcmkbench\n  crypto_cipher: none\n  crypto_hash: none\n}\n"
         << "logging {\n  to_stderr: no\n  to_syslog: no\n  to_logfile: yes\n  logfile: " << dir_
         << "/corosync/corosync.log\n  timestamp: on\n}\n"
         << "system {\n  state_dir: " << dir_ << "/corosync\n}\n"
         << "nodelist {\n  node {\n    nodeid: 1\n    name: " << kNode << "\n    ring0_addr: 127.0.0.61\n  }\n}\n"
         << "quorum {\n  provider: corosync_votequorum\n}\n";
    conf.close();
    if (!conf) return fail("cannot write " + dir_ + "/corosync/corosync.conf");
    corosync_ = net_.spawn(1, {kCorosync, "-f", "-c", dir_ + "/corosync/corosync.conf"},
                           dir_ + "/corosync/corosync.out", true);
    if (corosync_ <= 0 ||
        !qdtest::wait_until(
            [&] {
              return qdtest::read_file(dir_ + "/corosync/corosync.log").find("ready to provide service") !=
                     std::string::npos;
            },
            30000))
      return fail("corosync did not start" + tail("/corosync/corosync.out") + tail("/corosync/corosync.log"));
    return true;
  }

  // pacemakerd's start to the node online in crm_mon, in ms; -1 with why().
  double start_ms() {
    const auto begun = std::chrono::steady_clock::now();
    // pacemakerd in a mount namespace of its own (spawn's private /run)
    // whose Pacemaker directories are ours.
    const std::string script = "mount --bind " + dir_ + "/lib /var/lib/pacemaker && mount --bind " + dir_ +
                               "/log /var/log/pacemaker && PCMK_logfile=/var/log/pacemaker/pacemaker.log exec " +
                               kPacemakerd + " -f";
    pacemakerd_ = net_.spawn(1, {"/bin/sh", "-c", script}, dir_ + "/pacemakerd.out", true);
    if (pacemakerd_ <= 0) return fail_ms("pacemakerd did not start");
    if (!wait([&] { return online(); })) return fail_ms("the node did not come online in crm_mon" + logs());
    return ms_since(begun);
  }

  // kill -9 of pacemaker-controld to its successor's node online and idle,
  // in ms; -1 with why().
  double restart_ms() {
    const pid_t old = controld();
    if (old <= 0) return fail_ms("no pacemaker-controld runs");
    const auto begun = std::chrono::steady_clock::now();
    kill(old, SIGKILL);
    const bool back = wait([&] {
      const pid_t now = controld();
      return now > 0 && now != old && online() && idle();
    });
    if (!back) return fail_ms("pacemaker-controld did not come back online" + logs());
    return ms_since(begun);
  }

  // Stops pacemakerd (SIGTERM, then SIGKILL of every Pacemaker daemon
  // after 60 s); corosync stays.
  void stop_pacemaker() {
    if (pacemakerd_ <= 0) return;
    kill(pacemakerd_, SIGTERM);
    if (qdtest::wait_child(pacemakerd_, 60000) != 0) kill(pacemakerd_, SIGKILL);
    for (pid_t p : in_namespace())
      if (comm(p).rfind("pacemaker", 0) == 0) kill(p, SIGKILL);
    qdtest::wait_child(pacemakerd_, 10000);
    pacemakerd_ = 0;
  }

  // Everything: Pacemaker, corosync, the namespace.
  void stop() {
    stop_pacemaker();
    corosync_ = 0;
    net_.stop();
  }

  const std::string& why() const { return why_; }

  // Polls done every 100 ms (each poll runs Pacemaker's tools), kWaitMs at most.
  template <class F>
  static bool wait(F done) {
    return bench_poll(done, 100, kWaitMs);
  }

  // "pacemakerd --version"'s first line.
  static std::string version() {
    const std::string out = "/tmp/bench_pacemaker_version." + std::to_string(getpid());
    qdtest::run_to_file(kPacemakerd, "pacemakerd", {"--version"}, out, {}, 10000);
    std::string v = qdtest::read_file(out);
    std::error_code ec;
    std::filesystem::remove(out, ec);
    return v.substr(0, v.find('\n'));
  }

 private:
  bool fail(const std::string& why) {
    why_ = why;
    return false;
  }
  double fail_ms(const std::string& why) {
    why_ = why;
    return -1;
  }
  static double ms_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
  }

  // A command's output in the namespace ("" when it failed).
  std::string in_ns(const std::vector<std::string>& argv) {
    return bench_netns_output(net_, 1, argv, dir_ + "/command.out");
  }
  bool online() {
    return in_ns({kCrmMon, "-1"}).find(std::string("Online: [ ") + kNode + " ]") != std::string::npos;
  }
  bool idle() { return in_ns({kCrmadmin, "-q", "-S", kNode}).find("S_IDLE") != std::string::npos; }

  std::vector<pid_t> in_namespace() const {
    const std::vector<unsigned long> inodes = net_.namespace_inodes();
    return inodes.size() < 2 ? std::vector<pid_t>{} : netns_cluster::processes_in(inodes[1]);  // [0]: the bridge
  }
  static std::string comm(pid_t p) {
    std::string c = qdtest::read_file("/proc/" + std::to_string(p) + "/comm");
    return c.substr(0, c.find('\n'));
  }
  pid_t controld() const {
    for (pid_t p : in_namespace())
      if (comm(p) == "pacemaker-contr") return p;  // the kernel's 15 characters of the name
    return -1;
  }

  std::string tail(const std::string& file) const {
    const std::string text = qdtest::read_file(dir_ + file);
    return text.empty() ? "" : "; " + file.substr(1) + " ends: " + text.substr(text.size() > 600 ? text.size() - 600 : 0);
  }
  std::string logs() const { return tail("/log/pacemaker.log") + tail("/pacemakerd.out"); }

  std::string dir_;
  std::string why_;
  netns_cluster net_;
  pid_t corosync_ = 0;
  pid_t pacemakerd_ = 0;
};
