// Network namespaces of the benchmarks: set-up through the ip command (an
// argv, no shell), processes entered with setns, tear-down on every way out.
#include "bench_netns.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Gives each benchmark member its own network stack by running ip as a child process, and joins
// members over a bridge held in a separate namespace. start() records the name prefix and member
// count, then builds; spawn() forks a child that enters a member by its file under kNetnsDir;
// stop() undoes both from the recorded prefix, count and pid list. Processes not started by
// spawn() must be passed to adopt() to be in that list. g_live lets the exit and signal hooks,
// which take no object, reach the running cluster.
constexpr const char* kIp = "/usr/sbin/ip";
constexpr const char* kNetnsDir = "/run/netns";

netns_cluster* g_live = nullptr;  // the one cluster that exit and signals tear down

// Runs ip with args, its output to /dev/null; true on exit status 0.
bool ip(const std::vector<std::string>& args) {
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
      dup2(null, 1);
      dup2(null, 2);
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(kIp));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(kIp, argv.data());
    _exit(127);
  }
  int status = 0;
  // A signal may interrupt the wait, so it is retried; otherwise status would be read before the
  // child had ended.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Names "qdbn<pid>..." whose process is gone: what a killed run left.
void remove_stale() {
  DIR* d = opendir(kNetnsDir);
  if (!d) return;
  // Names are gathered first and deleted after closedir, so the directory does not change while it
  // is being read.
  std::vector<std::string> stale;
  while (dirent* e = readdir(d)) {
    if (std::strncmp(e->d_name, "qdbn", 4) != 0) continue;
    char* end = nullptr;
    const long pid = std::strtol(e->d_name + 4, &end, 10);
    // For "qdbn4242m3" strtol stops at the "m" and gives 4242; a name with no digits after the
    // prefix is left alone.
    if (pid <= 0 || end == e->d_name + 4) continue;
    // Signal 0 only probes. ESRCH alone counts as gone, since EPERM would mean that the process
    // exists.
    if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) stale.push_back(e->d_name);
  }
  closedir(d);
  for (const std::string& name : stale) ip({"netns", "del", name});
}

void tear_down_at_exit() {
  if (g_live) g_live->stop();
}

void tear_down_on_signal(int sig) {
  tear_down_at_exit();
  // With the default action restored, the raised signal ends the process, so its parent sees a
  // death by signal and not a normal exit.
  signal(sig, SIG_DFL);
  raise(sig);
}

}  // namespace

long long bench_monotonic_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

std::string netns_cluster::unavailable() {
  if (geteuid() != 0) return "needs root (network namespaces)";
  if (access(kIp, X_OK) != 0) return std::string("no ") + kIp + " (iproute2)";
  return "";
}

netns_cluster::~netns_cluster() { stop(); }

std::string netns_cluster::address(int k) { return "10.217.0." + std::to_string(k); }

std::string netns_cluster::name(int k) const { return prefix_ + "m" + std::to_string(k); }

bool netns_cluster::start(int members, std::string* error) {
  stop();
  if (std::string why = unavailable(); !why.empty()) {
    *error = why;
    return false;
  }
  // The upper bound keeps address() within the last octet of the /24: member 200 gets
  // 10.217.0.200.
  if (members < 1 || members > 200) {
    *error = "member count out of range";
    return false;
  }
  remove_stale();
  // Set before anything is made, so that stop() can clear up a half-built cluster; deleting a name
  // not yet created just fails, and that result is ignored.
  prefix_ = "qdbn" + std::to_string(getpid());
  members_ = members;
  static bool hooked = false;
  if (!hooked) {
    hooked = true;
    std::atexit(tear_down_at_exit);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) signal(sig, tear_down_on_signal);
  }
  g_live = this;

  const std::string bridge = prefix_ + "b";
  auto fail = [&](const std::string& step) {
    *error = "ip " + step + " failed";
    stop();
    return false;
  };
  if (!ip({"netns", "add", bridge})) return fail("netns add " + bridge);
  // Interface names are per namespace, so br0 and eth0 can be fixed while the namespace names
  // carry the pid.
  if (!ip({"-n", bridge, "link", "set", "lo", "up"}) ||
      !ip({"-n", bridge, "link", "add", "br0", "type", "bridge"}) ||
      !ip({"-n", bridge, "link", "set", "br0", "up"}))
    return fail("bridge set-up");
  for (int k = 1; k <= members; ++k) {
    const std::string ns = name(k), veth = "v" + std::to_string(k);
    if (!ip({"netns", "add", ns})) return fail("netns add " + ns);
    // The pair is made in the bridge's namespace with its peer straight in
    // the member's: the host's namespace never holds either end.
    if (!ip({"-n", ns, "link", "set", "lo", "up"}) ||
        !ip({"-n", bridge, "link", "add", veth, "type", "veth", "peer", "name", "eth0", "netns",
             ns}) ||
        !ip({"-n", bridge, "link", "set", veth, "master", "br0", "up"}) ||
        !ip({"-n", ns, "addr", "add", address(k) + "/24", "dev", "eth0"}) ||
        !ip({"-n", ns, "link", "set", "eth0", "up"}))
      return fail("member " + std::to_string(k) + " set-up");
  }
  return true;
}

void netns_cluster::stop() {
  // Processes go first: deleting a namespace's name does not end it while a process still runs
  // inside.
  for (pid_t pid : pids_) {
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
  }
  pids_.clear();
  // An empty prefix means nothing is set up, which makes a repeated call harmless.
  if (!prefix_.empty()) {
    for (int k = 1; k <= members_; ++k) ip({"netns", "del", name(k)});
    ip({"netns", "del", prefix_ + "b"});
  }
  prefix_.clear();
  members_ = 0;
  if (g_live == this) g_live = nullptr;
}

pid_t netns_cluster::spawn(int k, const std::vector<std::string>& argv, const std::string& log,
                           bool private_run) {
  if (k < 1 || k > members_ || argv.empty()) return -1;
  const std::string ns = std::string(kNetnsDir) + "/" + name(k);
  // Opened before the fork, so a missing namespace is reported as -1; close-on-exec keeps the
  // descriptor out of the started program.
  const int nsfd = open(ns.c_str(), O_RDONLY | O_CLOEXEC);
  if (nsfd < 0) return -1;
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    close(nsfd);
    return -1;
  }
  if (pid == 0) {
    // The kernel kills the child when the thread that forked it ends. A parent that died before
    // this call would go unnoticed, hence the getppid check after it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(126);
    // From here a failure shows only as the child's exit status, 126 for set-up and 127 for exec;
    // the caller already has a valid pid.
    if (setns(nsfd, CLONE_NEWNET) != 0) _exit(126);
    if (private_run) {
      // Without the recursive private remount, the tmpfs could propagate back and cover the host's
      // /run.
      if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr))
        _exit(126);
      if (mount("none", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) _exit(126);
    }
    if (!log.empty()) {
      const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
      }
    }
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  close(nsfd);
  pids_.push_back(pid);
  return pid;
}

const char* netns_cluster::exec_program() { return kIp; }

std::vector<std::string> netns_cluster::exec_args(int k,
                                                  const std::vector<std::string>& argv) const {
  std::vector<std::string> out = {"netns", "exec", name(k)};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

void netns_cluster::adopt(pid_t pid) {
  // Zero and negative values are refused because kill() takes them as process groups or as every
  // process.
  if (pid > 0) pids_.push_back(pid);
}

long long netns_cluster::kill9(pid_t pid) {
  // Read before the signal is sent, so an interval measured from it includes the kill itself.
  const long long t = bench_monotonic_ns();
  kill(pid, SIGKILL);
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
  // Once reaped, the pid may be reused, so it is dropped from the list before stop() could signal
  // a stranger.
  for (auto it = pids_.begin(); it != pids_.end(); ++it)
    if (*it == pid) {
      pids_.erase(it);
      break;
    }
  return t;
}
