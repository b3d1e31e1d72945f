// Network namespaces of the tests and benchmarks: set-up through the ip
// command (an argv, no shell), processes and threads entered with setns,
// tear-down on every way out.
#include "netns_cluster.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr const char* kIp = "/usr/sbin/ip";
constexpr const char* kNetnsDir = "/run/netns";
constexpr const char* kPrefix = "qdbn";
constexpr int kSweepMs = 10000;  // how long a teardown waits for the killed

// The started clusters, which exit and the signals tear down.
std::atomic<netns_cluster*> g_live[netns_cluster::kMaxLive];
std::atomic<int> g_serial{0};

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
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

unsigned long inode_of(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<unsigned long>(st.st_ino) : 0;
}

void sleep_ms(int ms) {
  timespec t{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {}
}

// SIGKILL to every process in the namespaces (not this one) until none is
// left or the time is up; then reaps those that are our children (a killed
// process leaves its namespace at once, so a later look misses it).
void sweep(const std::vector<unsigned long>& inodes) {
  const long long end = netns_monotonic_ns() + kSweepMs * 1000000LL;
  std::vector<pid_t> killed;
  for (int round = 0; round < kSweepMs; ++round) {
    bool found = false;
    for (unsigned long ino : inodes)
      for (pid_t pid : netns_cluster::processes_in(ino)) {
        if (pid == getpid()) continue;
        found = true;
        kill(pid, SIGKILL);
        killed.push_back(pid);
      }
    if (!found || netns_monotonic_ns() > end) break;
    sleep_ms(2);
  }
  // Another's child gives ECHILD at once.
  for (pid_t pid : killed)
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
}

// Names "qdbn<pid>..." whose process is gone: what a killed run left.
void remove_stale() {
  DIR* d = opendir(kNetnsDir);
  if (!d) return;
  std::vector<std::string> stale;
  while (dirent* e = readdir(d)) {
    if (std::strncmp(e->d_name, kPrefix, 4) != 0) continue;
    char* end = nullptr;
    const long pid = std::strtol(e->d_name + 4, &end, 10);
    if (pid <= 0 || end == e->d_name + 4) continue;
    if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) stale.push_back(e->d_name);
  }
  closedir(d);
  for (const std::string& name : stale) {
    if (const unsigned long ino = inode_of(std::string(kNetnsDir) + "/" + name)) sweep({ino});
    ip({"netns", "del", name});
  }
}

void tear_down_at_exit() {
  for (auto& live : g_live)
    if (netns_cluster* c = live.load()) c->stop();
}

void tear_down_on_signal(int sig) {
  tear_down_at_exit();
  signal(sig, SIG_DFL);
  raise(sig);
}

bool write_text(const std::string& path, const char* text) {
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const ssize_t n = static_cast<ssize_t>(std::strlen(text));
  const bool ok = write(fd, text, static_cast<size_t>(n)) == n;
  close(fd);
  return ok;
}

}  // namespace

long long netns_monotonic_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

std::string netns_cluster::unavailable() {
  if (geteuid() != 0) return "needs root (network namespaces)";
  if (access(kIp, X_OK) != 0) return std::string("no ") + kIp + " (iproute2)";
  // Root in a container may still lack the capability: try one.
  const pid_t pid = fork();
  if (pid < 0) return "cannot fork";
  if (pid == 0) _exit(unshare(CLONE_NEWNET) == 0 ? 0 : 1);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return "the kernel refuses a new network namespace here";
  return "";
}

netns_cluster::~netns_cluster() { stop(); }

std::string netns_cluster::address(int k) const {
  return k >= 1 && k <= members() ? addresses_[static_cast<size_t>(k - 1)] : "";
}

std::string netns_cluster::name(int k) const { return prefix_ + "m" + std::to_string(k); }

std::string netns_cluster::bridge_name() const { return prefix_ + "b"; }

std::vector<unsigned long> netns_cluster::namespace_inodes() const {
  std::vector<unsigned long> out;
  if (!started()) return out;
  for (int k = 0; k <= members(); ++k) {
    const std::string ns = k == 0 ? bridge_name() : name(k);
    if (const unsigned long ino = inode_of(std::string(kNetnsDir) + "/" + ns)) out.push_back(ino);
  }
  return out;
}

std::vector<pid_t> netns_cluster::processes_in(unsigned long ino) {
  std::vector<pid_t> out;
  DIR* d = opendir("/proc");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    if (inode_of(std::string("/proc/") + e->d_name + "/ns/net") == ino)
      out.push_back(static_cast<pid_t>(pid));
  }
  closedir(d);
  return out;
}

bool netns_cluster::start(int members, std::string* error) {
  if (members < 1 || members > 200) {
    stop();
    *error = "member count out of range";
    return false;
  }
  std::vector<std::string> addresses;
  for (int k = 1; k <= members; ++k) addresses.push_back("10.217.0." + std::to_string(k));
  return start_plan(addresses, false, error);
}

bool netns_cluster::start_loopback(const std::vector<std::string>& addresses, std::string* error) {
  for (size_t i = 0; i < addresses.size(); ++i) {
    in_addr a{};
    const bool loopback = inet_aton(addresses[i].c_str(), &a) != 0 &&
                          (ntohl(a.s_addr) >> 24) == 127 && (ntohl(a.s_addr) & 0xffffff) != 0;
    bool repeated = false;
    for (size_t j = 0; j < i; ++j) repeated = repeated || addresses[j] == addresses[i];
    if (!loopback || repeated) {
      stop();
      *error = "not a distinct address inside 127.0.0.0/8: " + addresses[i];
      return false;
    }
  }
  if (addresses.empty() || addresses.size() > 200) {
    stop();
    *error = "member count out of range";
    return false;
  }
  return start_plan(addresses, true, error);
}

bool netns_cluster::start_loopback_with_localhost(const std::vector<std::string>& addresses,
                                                  std::string* error) {
  for (const std::string& a : addresses) {
    if (a == "127.0.0.1") {
      stop();
      *error = "127.0.0.1 stays on each member's lo: " + a;
      return false;
    }
  }
  localhost_ = true;
  const bool ok = start_loopback(addresses, error);
  localhost_ = false;
  return ok;
}

bool netns_cluster::start_plan(const std::vector<std::string>& addresses, bool loopback,
                               std::string* error) {
  stop();
  if (std::string why = unavailable(); !why.empty()) {
    *error = why;
    return false;
  }
  remove_stale();
  size_t slot = 0;
  for (; slot < kMaxLive; ++slot) {
    netns_cluster* none = nullptr;
    if (g_live[slot].compare_exchange_strong(none, this)) break;
  }
  if (slot == kMaxLive) {
    *error = "too many namespace clusters in this process";
    return false;
  }
  static std::atomic<bool> hooked{false};
  if (!hooked.exchange(true)) {
    std::atexit(tear_down_at_exit);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) signal(sig, tear_down_on_signal);
  }
  prefix_ = kPrefix + std::to_string(getpid()) + "c" + std::to_string(g_serial++);
  addresses_ = addresses;
  loopback_ = loopback;

  const std::string bridge = bridge_name();
  auto fail = [&](const std::string& step) {
    *error = "ip " + step + " failed";
    stop();
    return false;
  };
  if (!ip({"netns", "add", bridge})) return fail("netns add " + bridge);
  if (!ip({"-n", bridge, "link", "set", "lo", "up"}) ||
      !ip({"-n", bridge, "link", "add", "br0", "type", "bridge"}) ||
      !ip({"-n", bridge, "link", "set", "br0", "up"}))
    return fail("bridge set-up");
  for (int k = 1; k <= members(); ++k) {
    std::string step;
    if (!set_up_member(k, &step)) return fail("member " + std::to_string(k) + " " + step);
  }
  return true;
}

bool netns_cluster::set_up_member(int k, std::string* step) {
  const std::string ns = name(k), veth = "v" + std::to_string(k);
  *step = "netns add " + ns;
  if (!ip({"netns", "add", ns})) return false;
  *step = "set-up";
  // The pair is made in the bridge's namespace with its peer straight in
  // the member's: the host's namespace never holds either end.
  if (!ip({"-n", ns, "link", "set", "lo", "up"}) ||
      !ip({"-n", bridge_name(), "link", "add", veth, "type", "veth", "peer", "name", "eth0",
           "netns", ns}) ||
      !ip({"-n", bridge_name(), "link", "set", veth, "master", "br0", "up"}))
    return false;
  if (!loopback_)
    return ip({"-n", ns, "addr", "add", address(k) + "/24", "dev", "eth0"}) &&
           ip({"-n", ns, "link", "set", "eth0", "up"});
  // The loopback plan: 127.0.0.0/8 leaves lo for eth0, where the kernel
  // routes it only with route_localnet (else it drops such packets as
  // martians).
  *step = "loopback set-up";
  if (!ip({"-n", ns, "addr", "del", "127.0.0.1/8", "dev", "lo"})) return false;
  if (localhost_ && !ip({"-n", ns, "addr", "add", "127.0.0.1/32", "dev", "lo"})) return false;
  {
    thread_in inside(*this, k);
    if (!inside.ok() || !write_text("/proc/sys/net/ipv4/conf/all/route_localnet", "1") ||
        !write_text("/proc/sys/net/ipv4/conf/eth0/route_localnet", "1"))
      return false;
  }
  return ip({"-n", ns, "addr", "add", address(k) + "/8", "dev", "eth0"}) &&
         ip({"-n", ns, "link", "set", "eth0", "up"});
}

void netns_cluster::kill_members() {
  sweep(namespace_inodes());
  for (pid_t pid : pids_) {
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
  }
  pids_.clear();
}

void netns_cluster::stop() {
  if (started()) {
    kill_members();
    for (int k = 1; k <= members(); ++k) ip({"netns", "del", name(k)});
    ip({"netns", "del", bridge_name()});
  }
  prefix_.clear();
  addresses_.clear();
  for (auto& live : g_live) {
    netns_cluster* self = this;
    live.compare_exchange_strong(self, nullptr);
  }
}

pid_t netns_cluster::spawn(int k, const std::vector<std::string>& argv, const std::string& log,
                           bool private_run) {
  if (k < 1 || k > members() || argv.empty()) return -1;
  const std::string ns = std::string(kNetnsDir) + "/" + name(k);
  const int nsfd = open(ns.c_str(), O_RDONLY | O_CLOEXEC);
  if (nsfd < 0) return -1;
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    close(nsfd);
    return -1;
  }
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(126);
    if (setns(nsfd, CLONE_NEWNET) != 0) _exit(126);
    if (private_run) {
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
  if (pid > 0) pids_.push_back(pid);
}

long long netns_cluster::kill9(pid_t pid) {
  const long long t = netns_monotonic_ns();
  kill(pid, SIGKILL);
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
  for (auto it = pids_.begin(); it != pids_.end(); ++it)
    if (*it == pid) {
      pids_.erase(it);
      break;
    }
  return t;
}

netns_cluster::thread_in::thread_in(const netns_cluster& cluster, int k) {
  if (k < 1 || k > cluster.members()) return;
  home_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  const int fd =
      open((std::string(kNetnsDir) + "/" + cluster.name(k)).c_str(), O_RDONLY | O_CLOEXEC);
  if (home_ >= 0 && fd >= 0) entered_ = setns(fd, CLONE_NEWNET) == 0;
  if (fd >= 0) close(fd);
}

netns_cluster::thread_in::~thread_in() {
  // A thread left in a member would open its later sockets there: no way on.
  if (entered_ && setns(home_, CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "netns_cluster: cannot return a thread to its namespace: %s\n",
                 std::strerror(errno));
    std::abort();
  }
  if (home_ >= 0) close(home_);
}
