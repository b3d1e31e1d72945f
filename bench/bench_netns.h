// Network namespaces for the benchmarks that compare against a cluster of
// real machines: N member namespaces, each with one veth pair to a bridge in
// a namespace of its own, on the private addresses 10.217.0.1 to 10.217.0.N
// (/24).  Nothing leaves these namespaces: no interface or route of the
// host's namespace is touched, and no member has a route beyond its /24.
//
// The namespaces are named after this process ("qdbn<pid>b" for the bridge,
// "qdbn<pid>m<k>" for member k), so that runs side by side do not clash; a
// start also removes the namespaces that a killed earlier run left behind
// (named after a process that is gone).  Every process started in a member
// is killed with SIGKILL and reaped before the namespaces go; the destructor,
// exit() and SIGINT/SIGTERM/SIGHUP all tear down.
//
// Needs root (CAP_SYS_ADMIN, CAP_NET_ADMIN) and the ip command;
// netns_cluster::unavailable() says why a start cannot work.  One cluster
// at a time per process; main thread only.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

class netns_cluster {
 public:
  netns_cluster() = default;
  netns_cluster(const netns_cluster&) = delete;
  netns_cluster& operator=(const netns_cluster&) = delete;
  ~netns_cluster();

  // Why namespaces cannot be made here ("" when they can).
  static std::string unavailable();

  // Makes the bridge and members namespaces (1 to 200).  False with *error
  // set when a step failed; what was made is removed again.
  bool start(int members, std::string* error);
  // Kills every process started in the members, removes the namespaces.
  // Safe to call more than once.
  void stop();

  int members() const { return members_; }
  // The dotted address of member k (1-based).
  static std::string address(int k);
  // The namespace's name of member k.
  std::string name(int k) const;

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
  // that stop() kills it.
  void adopt(pid_t pid);
  // SIGKILL to pid and reaps it (a pid of spawn or adopt); the time just
  // before the signal in CLOCK_MONOTONIC nanoseconds.
  long long kill9(pid_t pid);

 private:
  std::string prefix_;
  int members_ = 0;
  std::vector<pid_t> pids_;
};

// CLOCK_MONOTONIC in nanoseconds: the clock that processes in every
// namespace share.
long long bench_monotonic_ns();
