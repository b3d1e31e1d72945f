// Network namespaces for tests and benchmarks that want the nodes of a
// cluster apart as on real machines: N member namespaces, each with one
// veth pair to a bridge in a namespace of its own.  Two address plans:
//   start(N):          member k holds the private address 10.217.0.k (/24);
//   start_loopback(A): member k holds A[k-1], an address inside
//                      127.0.0.0/8, on its veth (/8, with route_localnet),
//                      and no other loopback address: a program keeps the
//                      address it has on a single host, and 127.0.0.x of
//                      another member goes across the bridge.
// Nothing leaves these namespaces: no interface, address or route of the
// host's namespace is touched, and no member has a route beyond its plan.
//
// The namespaces are named after this process and a serial of the cluster
// ("qdbn<pid>c<s>b" for the bridge, "qdbn<pid>c<s>m<k>" for member k), so
// that clusters side by side, in one process or many, do not clash; a start
// also removes the namespaces (and kills the processes in them) that a
// killed earlier run left behind (named after a process that is gone).
//
// Teardown (stop(), the destructor, exit() and SIGINT/SIGTERM/SIGHUP) kills
// with SIGKILL every process found in a member's namespace, whoever started
// it, reaps those that are this process's children and waits (bounded) until
// none is left, then deletes the namespaces, which takes their veths and the
// bridge with them.
//
// Hosts: set_host_names gives each member a host name of its own (a UTS
// namespace, held by a small process in the member, that spawn and thread_in
// enter with the network namespace).  set_link_delay puts a delay on each
// member's link: the kernel's netem where it has it, else Debian's vde
// wirefilter between the member's veth and the bridge (a hub vde_switch on a
// tap of a bridge of the member's own, a wirefilter from it to a tap on the
// common bridge: both directions delayed, in the bridge's namespace).
//
// Needs root (CAP_SYS_ADMIN, CAP_NET_ADMIN) and the ip command;
// netns_cluster::unavailable() says why a start cannot work.  At most
// kMaxLive clusters at a time per process.  start() and stop() on one
// thread at a time; spawn, thread_in and the observers on any thread while
// the cluster is started.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

class netns_cluster {
 public:
  static constexpr int kMaxLive = 16;

  netns_cluster() = default;
  netns_cluster(const netns_cluster&) = delete;
  netns_cluster& operator=(const netns_cluster&) = delete;
  ~netns_cluster();

  // Why namespaces cannot be made here ("" when they can): not root, no ip
  // command, or the kernel refuses a new network namespace.
  static std::string unavailable();

  // Makes the bridge and members namespaces (1 to 200) on the private
  // plan.  False with *error set when a step failed; what was made is
  // removed again.
  bool start(int members, std::string* error);
  // The same on the loopback plan: one member per address (each a distinct
  // dotted address inside 127.0.0.0/8).
  bool start_loopback(const std::vector<std::string>& addresses, std::string* error);
  // The same, and each member's lo keeps 127.0.0.1/32 ("this machine" to
  // the programs inside; no member may then hold 127.0.0.1 itself).
  bool start_loopback_with_localhost(const std::vector<std::string>& addresses, std::string* error);
  // Kills every process in the members, removes the namespaces.  Safe to
  // call more than once.
  void stop();

  // After a start: member k's host name becomes names[k-1] (one per
  // member, each 1 to 63 letters, digits or '-', no two alike without case).
  // False with *error set when a name is bad or a UTS namespace cannot be
  // made.
  bool set_host_names(const std::vector<std::string>& names, std::string* error);
  std::string host_name(int k) const;
  // After a start: every frame on each member's link waits ms (1 to 1000)
  // each way, so a frame between two members waits 2 ms; a round trip 4 ms.
  // False with *error set when neither netem nor wirefilter works here.
  bool set_link_delay(int ms, std::string* error);
  int link_delay_ms() const { return delay_ms_; }
  // After a start: member k's link to the bridge taken down (up false: its
  // frames go nowhere and none reach it, as with a pulled cable) or up
  // again.  False with *error set when k is no member or ip fails.
  bool set_member_link(int k, bool up, std::string* error);
  // Why set_link_delay cannot work here ("" when it can): no netem in the
  // kernel and no vde_switch or wirefilter (Debian's vde-switch and
  // vde-wirefilter).
  static std::string delay_unavailable();

  bool started() const { return !prefix_.empty(); }
  int members() const { return static_cast<int>(addresses_.size()); }
  // The dotted address of member k (1-based).
  std::string address(int k) const;
  // The namespace's name of member k; the bridge's.
  std::string name(int k) const;
  std::string bridge_name() const;
  // The inode numbers of the members' and the bridge's namespaces (as
  // /proc/<pid>/ns/net shows them), to check later that they are gone.
  std::vector<unsigned long> namespace_inodes() const;
  // The pids of the processes whose network namespace has inode ino.
  static std::vector<pid_t> processes_in(unsigned long ino);

  // Starts argv[0] (a path) with argv in member k, its standard output and
  // error appended to log (or inherited when log is empty).  With
  // private_run the process gets a mount namespace of its own with an empty
  // /run (for daemons that lock a fixed file there).  The pid, or -1.
  pid_t spawn(int k, const std::vector<std::string>& argv, const std::string& log,
              bool private_run);
  // The program (exec_program()) and its arguments that run argv in member
  // k through "ip netns exec", for helpers that start their own children
  // (qdtest::line_child).
  static const char* exec_program();
  std::vector<std::string> exec_args(int k, const std::vector<std::string>& argv) const;
  // Notes a process that runs in a member (started through exec_argv), so
  // that stop() reaps it.
  void adopt(pid_t pid);
  // SIGKILL to pid and reaps it (a pid of spawn or adopt); the time just
  // before the signal in CLOCK_MONOTONIC nanoseconds.
  long long kill9(pid_t pid);

  // Puts the calling thread into member k's network namespace (and its
  // UTS namespace, when it has a host name) for the guard's life (only the
  // thread: namespaces are per thread), so that its sockets and the
  // processes it forks are the member's.  ok() is false when the member or
  // the namespace is not there; the thread then stays where it was.
  class thread_in {
   public:
    thread_in(const netns_cluster& cluster, int k);
    thread_in(const thread_in&) = delete;
    thread_in& operator=(const thread_in&) = delete;
    ~thread_in();
    bool ok() const { return entered_; }

   private:
    int home_ = -1, home_uts_ = -1;
    bool entered_ = false, entered_uts_ = false;
  };

 private:
  bool start_plan(const std::vector<std::string>& addresses, bool loopback, std::string* error);
  bool set_up_member(int k, std::string* step);
  bool delay_member(int k, int ms, bool netem, std::string* step);
  void kill_members();
  int uts_fd(int k) const;

  std::string prefix_;
  std::vector<std::string> addresses_;
  bool loopback_ = false;
  bool localhost_ = false;
  std::vector<pid_t> pids_;
  std::vector<std::string> host_names_;
  std::vector<int> uts_;  // member k's UTS namespace at k-1, -1 none
  std::string vde_dir_;   // the wirefilters' switch sockets ("" none)
  int delay_ms_ = 0;
};

// CLOCK_MONOTONIC in nanoseconds: the clock that processes in every
// namespace share.
long long netns_monotonic_ns();
