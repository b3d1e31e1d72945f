// Network namespaces of the tests and benchmarks: set-up through the ip
// command (an argv, no shell), processes and threads entered with setns,
// tear-down on every way out.
#include "netns_cluster.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <strings.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr const char* kIp = "/usr/sbin/ip";
constexpr const char* kNetnsDir = "/run/netns";
// Four characters long, a length remove_stale relies on: it compares four characters and reads the
// pid from the fifth.
constexpr const char* kPrefix = "qdbn";
constexpr int kSweepMs = 10000;  // how long a teardown waits for the killed
constexpr const char* kVdeSwitch = "/usr/bin/vde_switch";
constexpr const char* kWirefilter = "/usr/bin/wirefilter";
constexpr const char* kTc = "/usr/sbin/tc";
constexpr int kVdeStartMs = 5000;  // a hub's socket appears within this

// The started clusters, which exit and the signals tear down.
std::atomic<netns_cluster*> g_live[netns_cluster::kMaxLive];
std::atomic<int> g_serial{0};

// Runs program with args, its output to /dev/null; true on exit status 0.
bool run_quiet(const char* program, const std::vector<std::string>& args) {
  // The child execs the program and the parent waits for its status. An exec that fails ends the
  // child with 127, so a program that is not there gives false just as a failing one does.
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
      dup2(null, 1);
      dup2(null, 2);
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program));
    // The pointers borrow the strings of args, which stay in place in the child's copy of memory
    // until execv replaces it.
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program, argv.data());
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool ip(const std::vector<std::string>& args) { return run_quiet(kIp, args); }

// Whether the kernel takes a netem qdisc: tried on lo of a throwaway
// namespace.
bool kernel_has_netem() {
  if (access(kTc, X_OK) != 0) return false;
  // The name carries the prefix and this pid, so if this run is killed before the delete below, a
  // later remove_stale can still recognise it.
  const std::string ns = std::string(kPrefix) + std::to_string(getpid()) + "netem";
  if (!ip({"netns", "add", ns})) return false;
  const bool ok =
      ip({"-n", ns, "link", "set", "lo", "up"}) &&
      run_quiet(kTc, {"-n", ns, "qdisc", "add", "dev", "lo", "root", "netem", "delay", "1ms"});
  ip({"netns", "del", ns});
  return ok;
}

bool good_host_name(const std::string& name) {
  // The limit of 63 and the ban on a hyphen at either end are those of a DNS label. The cast below
  // is needed because isalnum is undefined for a negative char.
  if (name.empty() || name.size() > 63 || name.front() == '-' || name.back() == '-') return false;
  for (char c : name)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) return false;
  return true;
}

unsigned long inode_of(const std::string& path) {
  struct stat st {};
  // 0 stands for a path that cannot be read; the callers in this file take it as "no such
  // namespace" and skip it.
  return stat(path.c_str(), &st) == 0 ? static_cast<unsigned long>(st.st_ino) : 0;
}

void sleep_ms(int ms) {
  // For 1500 ms this gives 1 s and 500000000 ns. nanosleep writes the rest back into t when a
  // signal interrupts it, so the loop sleeps only what is left.
  timespec t{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {}
}

// SIGKILL to every process in the namespaces (not this one) until none is
// left or the time is up; then reaps those that are our children (a killed
// process leaves its namespace at once, so a later look misses it).
void sweep(const std::vector<unsigned long>& inodes) {
  const long long end = netns_monotonic_ns() + kSweepMs * 1000000LL;
  std::vector<pid_t> killed;
  // One look is not enough: a process can fork between the listing and its own kill, and the child
  // shows up in the next round. With 2 ms of sleep in each round, the clock normally ends the loop
  // before the round count does.
  for (int round = 0; round < kSweepMs; ++round) {
    bool found = false;
    for (unsigned long ino : inodes)
      for (pid_t pid : netns_cluster::processes_in(ino)) {
        // This process is listed when its main thread is inside a member through thread_in, since
        // /proc/<pid>/ns/net shows the main thread's namespace.
        if (pid == getpid()) continue;
        found = true;
        kill(pid, SIGKILL);
        // A pid still listed in the next round is added again; the second waitpid for it then
        // fails at once with ECHILD.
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
    // strtol stops at the first character that is no digit: "qdbn1234c0m1" gives 1234. A name
    // without digits after the prefix leaves end where it began and is skipped below.
    const long pid = std::strtol(e->d_name + 4, &end, 10);
    if (pid <= 0 || end == e->d_name + 4) continue;
    // Signal 0 sends nothing and only tests that the pid exists. Only ESRCH means it is gone;
    // EPERM would mean a live process of another user.
    if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) stale.push_back(e->d_name);
  }
  closedir(d);
  for (const std::string& name : stale) {
    // The processes go first: "ip netns del" takes away only the name, and a process still inside
    // would keep the namespace alive without one.
    if (const unsigned long ino = inode_of(std::string(kNetnsDir) + "/" + name)) sweep({ino});
    ip({"netns", "del", name});
  }
}

void tear_down_at_exit() {
  // stop() empties the cluster's own slot, so a second pass, such as exit after an explicit stop,
  // finds nothing left to do.
  for (auto& live : g_live)
    if (netns_cluster* c = live.load()) c->stop();
}

void tear_down_on_signal(int sig) {
  tear_down_at_exit();
  // With the default action back in place, the raised signal ends the process, so its parent sees
  // a death by that signal and not an ordinary exit.
  signal(sig, SIG_DFL);
  raise(sig);
}

bool write_text(const std::string& path, const char* text) {
  // There is no O_CREAT, so a setting that the kernel does not offer gives false. The text must go
  // out in a single write; a short one counts as failure.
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
  // The trial happens in a child because unshare would move the calling thread itself into the new
  // namespace. The child's exit drops that namespace again.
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
  // Index 0 stands for the bridge's namespace here, and 1 to members() for the members. Both
  // sweeping and later checks thus cover the bridge as well.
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
    // The whole entry name must be a number: "self" gives 0 and is passed over, as is a name with
    // digits followed by other characters.
    if (pid <= 0 || *end != '\0') continue;
    // A process that ends between readdir and this stat gives inode 0, which matches no real
    // namespace.
    if (inode_of(std::string("/proc/") + e->d_name + "/ns/net") == ino)
      out.push_back(static_cast<pid_t>(pid));
  }
  closedir(d);
  return out;
}

bool netns_cluster::start(int members, std::string* error) {
  if (members < 1 || members > 200) {
    // A refused start also ends the cluster that was running, as a start that gets as far as
    // start_plan does. After a false return the object is therefore not started.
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
  // The flag reaches set_up_member as a field, through start_loopback and start_plan. It is
  // cleared after the call, whatever the result, so that a later plain start_loopback on this
  // object does not inherit it.
  localhost_ = true;
  const bool ok = start_loopback(addresses, error);
  localhost_ = false;
  return ok;
}

bool netns_cluster::start_plan(const std::vector<std::string>& addresses, bool loopback,
                               std::string* error) {
  // The old cluster goes before anything else, which also frees its slot in g_live for the claim
  // below.
  stop();
  if (std::string why = unavailable(); !why.empty()) {
    *error = why;
    return false;
  }
  remove_stale();
  size_t slot = 0;
  for (; slot < kMaxLive; ++slot) {
    netns_cluster* none = nullptr;
    // The slot is claimed before the first namespace is made, so an exit or a signal in the middle
    // of the set-up already finds this cluster. The exchange lets two threads starting different
    // clusters never take the same slot.
    if (g_live[slot].compare_exchange_strong(none, this)) break;
  }
  if (slot == kMaxLive) {
    *error = "too many namespace clusters in this process";
    return false;
  }
  static std::atomic<bool> hooked{false};
  // exchange returns the old value, so only the first start of the process installs the hooks,
  // even when several threads start clusters at once.
  if (!hooked.exchange(true)) {
    std::atexit(tear_down_at_exit);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) signal(sig, tear_down_on_signal);
  }
  // For example "qdbn1234c0", then "qdbn1234c1" for the next cluster. From here started() is true,
  // so the stop() in fail takes down a half-made cluster; deleting a namespace that was not made
  // yet just fails quietly.
  prefix_ = kPrefix + std::to_string(getpid()) + "c" + std::to_string(g_serial++);
  // members() is the size of this list, so it has to be filled before the loop over the members
  // below.
  addresses_ = addresses;
  loopback_ = loopback;

  const std::string bridge = bridge_name();
  auto fail = [&](const std::string& step) {
    *error = "ip " + step + " failed";
    stop();
    return false;
  };
  // The bridge's namespace comes before the members, as each member's veth pair is created inside
  // it and joined to br0.
  if (!ip({"netns", "add", bridge})) return fail("netns add " + bridge);
  if (!ip({"-n", bridge, "link", "set", "lo", "up"}) ||
      !ip({"-n", bridge, "link", "add", "br0", "type", "bridge"}) ||
      !ip({"-n", bridge, "link", "set", "br0", "up"}))
    return fail("bridge set-up");
  for (int k = 1; k <= members(); ++k) {
    std::string step;
    // step is filled by set_up_member before each stage, so on failure it names the stage that was
    // under way.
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
    // /proc/sys/net shows the settings of the calling thread's network namespace. ok() is tested
    // before the writes because a thread still at home would change the host's settings. The block
    // ends the guard, so the thread is back home before the next command is run.
    thread_in inside(*this, k);
    if (!inside.ok() || !write_text("/proc/sys/net/ipv4/conf/all/route_localnet", "1") ||
        !write_text("/proc/sys/net/ipv4/conf/eth0/route_localnet", "1"))
      return false;
  }
  return ip({"-n", ns, "addr", "add", address(k) + "/8", "dev", "eth0"}) &&
         ip({"-n", ns, "link", "set", "eth0", "up"});
}

void netns_cluster::kill_members() {
  // The sweep finds processes by namespace, whoever started them. The loop over pids_ then reaps
  // our own children that it could not see, such as one that had already ended and was waiting as
  // a zombie; for one already reaped, waitpid returns at once.
  sweep(namespace_inodes());
  for (pid_t pid : pids_) {
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
  }
  pids_.clear();
}

void netns_cluster::stop() {
  if (started()) {
    // Processes end before the names are deleted, since each one holds its namespace open. name()
    // and bridge_name() are built from prefix_, which is why it is cleared only further down.
    kill_members();
    for (int k = 1; k <= members(); ++k) ip({"netns", "del", name(k)});
    ip({"netns", "del", bridge_name()});
  }
  // An open descriptor keeps its UTS namespace alive even after the process that held it was
  // killed.
  for (int fd : uts_)
    if (fd >= 0) close(fd);
  uts_.clear();
  host_names_.clear();
  if (!vde_dir_.empty()) {
    // The hubs' control directories: sockets and a pid file each.
    if (DIR* d = opendir(vde_dir_.c_str())) {
      // The names are collected first and removed after closedir, so the directory does not change
      // while it is being read. The same is done one level down.
      std::vector<std::string> subs;
      while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') subs.push_back(vde_dir_ + "/" + e->d_name);
      closedir(d);
      for (const std::string& sub : subs) {
        if (DIR* sd = opendir(sub.c_str())) {
          std::vector<std::string> files;
          while (dirent* e = readdir(sd))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
              files.push_back(sub + "/" + e->d_name);
          closedir(sd);
          for (const std::string& f : files) unlink(f.c_str());
        }
        // Each entry is tried both ways: a hub's directory such as "3" goes with rmdir, a file
        // such as "3.log" with unlink. The call that does not fit fails without effect.
        rmdir(sub.c_str());
        unlink(sub.c_str());
      }
    }
    rmdir(vde_dir_.c_str());
    vde_dir_.clear();
  }
  delay_ms_ = 0;
  prefix_.clear();
  addresses_.clear();
  for (auto& live : g_live) {
    // Set afresh for each slot: a failed exchange writes the slot's content into self, and reusing
    // that value would clear another cluster's slot next.
    netns_cluster* self = this;
    live.compare_exchange_strong(self, nullptr);
  }
}

int netns_cluster::uts_fd(int k) const {
  // Until set_host_names has run, uts_ is empty and the answer is -1, which spawn and thread_in
  // take as "stay in the present UTS namespace".
  return k >= 1 && static_cast<size_t>(k) <= uts_.size() ? uts_[static_cast<size_t>(k - 1)] : -1;
}

std::string netns_cluster::host_name(int k) const {
  return k >= 1 && static_cast<size_t>(k) <= host_names_.size()
             ? host_names_[static_cast<size_t>(k - 1)]
             : "";
}

bool netns_cluster::set_host_names(const std::vector<std::string>& names, std::string* error) {
  if (!started() || names.size() != static_cast<size_t>(members())) {
    *error = "one host name for each member of a started cluster";
    return false;
  }
  // The whole list is checked before the first process is made, so a bad name changes nothing.
  // Case is ignored in the comparison: "node1" and "Node1" count as the same host.
  for (size_t i = 0; i < names.size(); ++i) {
    if (!good_host_name(names[i])) {
      *error = "not a host name (1 to 63 letters, digits or '-'): \"" + names[i] + "\"";
      return false;
    }
    for (size_t j = 0; j < i; ++j)
      if (strcasecmp(names[i].c_str(), names[j].c_str()) == 0) {
        *error = "members " + std::to_string(j + 1) + " and " + std::to_string(i + 1) +
                 " would both be host " + names[i];
        return false;
      }
  }
  for (int k = 1; k <= members(); ++k) {
    // A process of the member's network namespace unshares a UTS namespace,
    // names it and holds it until the teardown kills it.
    const std::string& host = names[static_cast<size_t>(k - 1)];
    const int nsfd = open((std::string(kNetnsDir) + "/" + name(k)).c_str(), O_RDONLY | O_CLOEXEC);
    // The child reports over this pipe with one byte, 1 when its namespace has its name. Until
    // then its /proc entry would still show the old UTS namespace.
    int p[2];
    if (nsfd < 0 || pipe2(p, O_CLOEXEC) != 0) {
      if (nsfd >= 0) close(nsfd);
      *error = "member " + std::to_string(k) + ": cannot open its namespace";
      return false;
    }
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      char ok = 0;
      // The order matters: unshare must succeed before sethostname is reached, or the name would
      // be set in the UTS namespace shared with the parent. The getppid test covers a parent that
      // died before prctl took effect, for which no death signal would come.
      if (getppid() == parent && setns(nsfd, CLONE_NEWNET) == 0 && unshare(CLONE_NEWUTS) == 0 &&
          sethostname(host.c_str(), host.size()) == 0)
        ok = 1;
      if (write(p[1], &ok, 1) != 1 || !ok) _exit(1);
      for (;;) pause();
    }
    close(nsfd);
    // With the parent's write end closed, a child that dies without answering gives the read below
    // an end of file instead of blocking it.
    close(p[1]);
    char ok = 0;
    const bool answered = pid > 0 && read(p[0], &ok, 1) == 1 && ok == 1;
    close(p[0]);
    // Noted even when the child reported failure, so that stop() reaps it.
    if (pid > 0) pids_.push_back(pid);
    const int fd =
        answered ? open(("/proc/" + std::to_string(pid) + "/ns/uts").c_str(), O_RDONLY | O_CLOEXEC)
                 : -1;
    if (fd < 0) {
      *error = "member " + std::to_string(k) + ": cannot make a UTS namespace named " + host;
      return false;
    }
    uts_.push_back(fd);
  }
  host_names_ = names;
  return true;
}

std::string netns_cluster::delay_unavailable() {
  if (kernel_has_netem()) return "";
  for (const char* program : {kVdeSwitch, kWirefilter})
    if (access(program, X_OK) != 0)
      return std::string("the kernel has no netem and ") + program +
             " is missing (apt-get install vde-switch vde-wirefilter)";
  return "";
}

bool netns_cluster::set_link_delay(int ms, std::string* error) {
  if (!started() || ms < 1 || ms > 1000) {
    *error = "a delay of 1 to 1000 ms on a started cluster";
    return false;
  }
  // A second call is refused because the qdiscs or bridges of the first are still in place; stop()
  // resets delay_ms_ to 0.
  if (delay_ms_ != 0) {
    *error = "the links are delayed already";
    return false;
  }
  // Tried once and passed on, so that all members get the same kind of delay.
  const bool netem = kernel_has_netem();
  if (!netem) {
    if (std::string why = delay_unavailable(); !why.empty()) {
      *error = why;
      return false;
    }
    char dir[] = "/tmp/qdbn-vde-XXXXXX";
    if (!mkdtemp(dir)) {
      *error = "cannot make a directory for the hubs' sockets in /tmp";
      return false;
    }
    // Recorded before any hub starts, so stop() clears the directory even if a later member fails.
    vde_dir_ = dir;
  }
  for (int k = 1; k <= members(); ++k) {
    std::string step;
    if (!delay_member(k, ms, netem, &step)) {
      *error = "member " + std::to_string(k) + ": " + step + " failed";
      return false;
    }
  }
  delay_ms_ = ms;
  return true;
}

bool netns_cluster::set_member_link(int k, bool up, std::string* error) {
  if (!started() || k < 1 || k > members()) {
    *error = "member " + std::to_string(k) + " of a started cluster";
    return false;
  }
  // The bridge's end of the member's veth: with a delay too, the member's
  // only way out.
  const std::string veth = "v" + std::to_string(k);
  if (!ip({"-n", bridge_name(), "link", "set", veth, up ? "up" : "down"})) {
    *error = "ip link set " + veth + (up ? " up" : " down") + " in " + bridge_name() + " failed";
    return false;
  }
  return true;
}

bool netns_cluster::delay_member(int k, int ms, bool netem, std::string* step) {
  const std::string b = bridge_name(), veth = "v" + std::to_string(k), delay = std::to_string(ms);
  if (netem) {
    // Both ends of the member's pair: out of the member and into it.
    *step = "tc netem on " + veth;
    // A netem qdisc delays what leaves its interface, hence one at each end. With 25 ms, a frame
    // from member 1 to member 2 waits 25 ms leaving member 1's eth0 and 25 ms leaving v2 towards
    // member 2: 50 ms one way, 100 ms for the round trip.
    return run_quiet(kTc, {"-n", b, "qdisc", "add", "dev", veth, "root", "netem", "delay",
                           delay + "ms"}) &&
           run_quiet(kTc, {"-n", name(k), "qdisc", "add", "dev", "eth0", "root", "netem", "delay",
                           delay + "ms"});
  }
  // veth -- bridge h<k> -- tap a<k> = hub = wirefilter = tap b<k> -- br0.
  const std::string own = "h" + std::to_string(k), ta = "ta" + std::to_string(k),
                    tb = "tb" + std::to_string(k), sock = vde_dir_ + "/" + std::to_string(k);
  *step = "the link's bridge and taps";
  // The veth leaves br0 and joins the member's own bridge, so the filter between the two taps
  // becomes its only path to br0. Interface names such as "ta3" need to be unique only within this
  // cluster's bridge namespace.
  if (!ip({"-n", b, "link", "add", own, "type", "bridge"}) ||
      !ip({"-n", b, "link", "set", own, "up"}) || !ip({"-n", b, "link", "set", veth, "nomaster"}) ||
      !ip({"-n", b, "link", "set", veth, "master", own, "up"}) ||
      !ip({"-n", b, "tuntap", "add", "dev", ta, "mode", "tap"}) ||
      !ip({"-n", b, "tuntap", "add", "dev", tb, "mode", "tap"}) ||
      !ip({"-n", b, "link", "set", ta, "master", own, "up"}) ||
      !ip({"-n", b, "link", "set", tb, "master", "br0", "up"}))
    return false;
  // The hub and the filter run in the bridge's namespace, where the taps
  // are; the teardown's sweep of that namespace ends them.
  const int nsfd = open((std::string(kNetnsDir) + "/" + b).c_str(), O_RDONLY | O_CLOEXEC);
  if (nsfd < 0) return false;
  const std::string log = vde_dir_ + "/" + std::to_string(k) + ".log";
  auto start = [&](const std::vector<std::string>& argv) -> pid_t {
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
      if (getppid() != parent || setns(nsfd, CLONE_NEWNET) != 0) _exit(126);
      // A session of its own keeps a Ctrl-C at the terminal from reaching the hub or the filter
      // directly.
      setsid();
      const int null = open("/dev/null", O_RDONLY);
      const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (null >= 0) dup2(null, 0);
      if (out >= 0) {
        dup2(out, 1);
        dup2(out, 2);
      }
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    return pid;
  };
  *step = "vde_switch on " + ta;
  const pid_t hub = start({kVdeSwitch, "--daemon", "--hub", "--tap", ta, "--sock", sock});
  // Starts as a failure. With --daemon the started process exits once the hub runs in the
  // background, so a status of 0 means that the hub was launched, not yet that its socket is
  // there.
  int status = 1;
  if (hub > 0)
    while (waitpid(hub, &status, 0) < 0 && errno == EINTR) {}
  bool ready = false;
  // Looks for the control socket every 10 ms, at most 500 times for the 5000 ms. A hub that failed
  // to start skips the loop and leaves ready false.
  for (int waited = 0; hub > 0 && status == 0 && !ready && waited < kVdeStartMs; waited += 10) {
    ready = access((sock + "/ctl").c_str(), F_OK) == 0;
    if (!ready) sleep_ms(10);
  }
  if (!ready) {
    close(nsfd);
    return false;
  }
  // wirefilter ends when its standard input does: a sleep holds it open.
  *step = "wirefilter to " + tb;
  const std::string filter = std::string("sleep infinity | exec ") + kWirefilter + " -v " + sock +
                             ":tap://" + tb + " -d " + delay;
  const pid_t sh = start({"/bin/sh", "-c", filter});
  close(nsfd);
  if (sh <= 0) return false;
  // Only the shell is our child to reap. The hub put itself in the background, so it is not in
  // pids_ and is found by the sweep.
  pids_.push_back(sh);
  return true;
}

pid_t netns_cluster::spawn(int k, const std::vector<std::string>& argv, const std::string& log,
                           bool private_run) {
  if (k < 1 || k > members() || argv.empty()) return -1;
  const std::string ns = std::string(kNetnsDir) + "/" + name(k);
  // Opened in the parent, so that a missing namespace gives -1 here without a fork. O_CLOEXEC
  // keeps the descriptor out of the program that is started.
  const int nsfd = open(ns.c_str(), O_RDONLY | O_CLOEXEC);
  if (nsfd < 0) return -1;
  const int uts = uts_fd(k);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    close(nsfd);
    return -1;
  }
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal covers only a parent that dies after prctl; this catches one that was gone
    // before it.
    if (getppid() != parent) _exit(126);
    if (setns(nsfd, CLONE_NEWNET) != 0) _exit(126);
    if (uts >= 0 && setns(uts, CLONE_NEWUTS) != 0) _exit(126);
    if (private_run) {
      // Making all mounts private keeps the tmpfs below from spreading to the host's /run through
      // shared mounts.
      if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr))
        _exit(126);
      if (mount("none", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) _exit(126);
    }
    if (!log.empty()) {
      // Opened after the private /run is mounted, so a log path under /run would lie in that empty
      // tmpfs. If the open fails, the program runs on with the inherited output.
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
    // 127 tells a failed exec from 126, a failed set-up step above. spawn has returned the pid by
    // then, so the caller learns of either only by waiting for it.
    _exit(127);
  }
  close(nsfd);
  pids_.push_back(pid);
  return pid;
}

const char* netns_cluster::exec_program() { return kIp; }

std::vector<std::string> netns_cluster::exec_args(int k,
                                                  const std::vector<std::string>& argv) const {
  // For member 2 and argv {"/bin/true"} this gives {"netns", "exec", "qdbn1234c0m2", "/bin/true"},
  // to be passed to exec_program().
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
  // The pid is dropped once reaped: the kernel may give the number to another process, which a
  // later kill_members would then hit.
  for (auto it = pids_.begin(); it != pids_.end(); ++it)
    if (*it == pid) {
      pids_.erase(it);
      break;
    }
  return t;
}

netns_cluster::thread_in::thread_in(const netns_cluster& cluster, int k) {
  // home_ stays -1 and entered_ false, so ok() is false and the destructor has nothing to undo.
  if (k < 1 || k > cluster.members()) return;
  // Taken before the switch, as it is the only way back. It has to be thread-self: /proc/self
  // would show the main thread's namespace, which can differ from this thread's.
  home_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  const int fd =
      open((std::string(kNetnsDir) + "/" + cluster.name(k)).c_str(), O_RDONLY | O_CLOEXEC);
  if (home_ >= 0 && fd >= 0) entered_ = setns(fd, CLONE_NEWNET) == 0;
  if (fd >= 0) close(fd);
  if (const int uts = cluster.uts_fd(k); entered_ && uts >= 0) {
    home_uts_ = open("/proc/thread-self/ns/uts", O_RDONLY | O_CLOEXEC);
    entered_uts_ = home_uts_ >= 0 && setns(uts, CLONE_NEWUTS) == 0;
  }
}

netns_cluster::thread_in::~thread_in() {
  // A thread left in a member would open its later sockets there: no way on.
  if ((entered_uts_ && setns(home_uts_, CLONE_NEWUTS) != 0) ||
      (entered_ && setns(home_, CLONE_NEWNET) != 0)) {
    std::fprintf(stderr, "netns_cluster: cannot return a thread to its namespace: %s\n",
                 std::strerror(errno));
    std::abort();
  }
  // Closed only after the way back above has used them.
  if (home_ >= 0) close(home_);
  if (home_uts_ >= 0) close(home_uts_);
}
