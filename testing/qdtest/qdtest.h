// Test support: child processes with bounded waits, node directories, free
// ports and the environment guard.  For tests and benchmarks only, on the
// test's own thread.
//
// Every wait here is bounded; a child that overstays is killed and reported.
#pragma once
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// The stop request of the daemon-control test double (testing/qdcc_double):
// a daemon started with qdcc_double_env() runs its stop callback on it.
#define QDCC_DOUBLE_STOP_SIGNAL SIGUSR2

namespace qdtest {

// Forks; the child runs fn and exits with its result (never returns).
pid_t fork_child(const std::function<int()>& fn);

// The user nobody, another user than the tests' own.
constexpr uid_t nobody_uid = 65534;

// Runs fn in a child process as user uid (its group uid as well, no other
// groups) and waits up to timeout_ms: fn's exit code, 125 when the child
// could not take the user (needs root), -1 when it did not end in time.
int as_user(uid_t uid, const std::function<int()>& fn, int timeout_ms = 20000);

// A child process as user uid (as as_user; root only, unless uid is ours)
// that runs hold()
// (connections a hostile user opens, say), reports whether it succeeded,
// keeps what it opened until release(), then exits with then()'s result.
class user_child {
 public:
  user_child(uid_t uid, const std::function<bool()>& hold,
             const std::function<int()>& then = [] { return 0; });
  user_child(const user_child&) = delete;
  user_child& operator=(const user_child&) = delete;
  ~user_child();  // releases and reaps the child

  // hold() succeeded as uid.
  bool ok() const { return ok_; }
  // Lets the child go on: then()'s result, 125 when it could not take the
  // user, -1 when it did not end within timeout_ms.
  int release(int timeout_ms = 20000);

 private:
  pid_t pid_ = -1;
  int go_ = -1;
  bool ok_ = false;
  int status_ = -1;
};

// Starts program with args (argv[0] = program) and extra environment
// settings ("NAME=value") on top of ours.
pid_t spawn(const std::string& program, const std::vector<std::string>& args,
            const std::vector<std::string>& env = {});

// Runs program with argv[0] argv0, args and env as for spawn, its standard
// output and error together into the file out_file (replaced); its exit code
// as wait_child gives it.
int run_to_file(const std::string& program, const std::string& argv0,
                const std::vector<std::string>& args, const std::string& out_file,
                const std::vector<std::string>& env = {}, int timeout_ms = 60000);

// A child process commanded through its standard input and answering on
// its standard output, a line at a time.  The destructor closes both
// channels and does not wait for the child.
class line_child {
 public:
  enum result { got_line, timed_out, ended };
  line_child(const std::string& program, const std::vector<std::string>& args,
             const std::vector<std::string>& env = {});
  line_child(const line_child&) = delete;
  line_child& operator=(const line_child&) = delete;
  ~line_child();

  bool started() const { return pid_ > 0 && in_ >= 0; }
  pid_t pid() const { return pid_; }
  // Writes line and a line feed; false when it could not be written whole.
  bool send(const std::string& line);
  // The next line without its line feed, waiting at most timeout_ms.
  result next_line(std::string& line, int timeout_ms);
  // The child's end of input.
  void close_input();

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
};

// A child process that holds something until it is killed: started with
// args and then ready as its last argument, it creates the file ready once
// it holds.  ok() once ready exists (waited for at most 10 s); stop() and the
// destructor kill it with SIGKILL and reap it.
class held_child {
 public:
  held_child(const std::string& program, std::vector<std::string> args, const std::string& ready,
             const std::vector<std::string>& env = {});
  held_child(const held_child&) = delete;
  held_child& operator=(const held_child&) = delete;
  ~held_child();

  bool ok() const { return ok_; }
  void stop();

 private:
  pid_t pid_ = -1;
  bool ok_ = false;
};

// Exit code of the child, 128 + signal when killed by a signal, or -1 when
// it did not end within timeout_ms (it is then killed with SIGKILL).
int wait_child(pid_t pid, int timeout_ms);

// Polls pred every 5 ms until it holds or timeout_ms passed.
bool wait_until(const std::function<bool()>& pred, int timeout_ms);

// A directory of the test's instance directory (created), e.g. a second node,
// holding the test cluster's key.
std::string node_dir(const std::string& name);

// Writes the cluster key of the test process's nodes into instance directory
// dir (replaced); false when it cannot.  The key is the one found in the
// process's instance directory (QD_INSTANCE_DIR) at start, or a new one
// written there then: the test's instance directory and every node_dir()
// are nodes of one cluster.
bool write_cluster_key(const std::string& dir);

// Path of a program of the build: <QD_INSTALL_DIR>/bin/<name>.
std::string bin(const std::string& name);
// Path of a test program: <QD_TEST_BIN>/<name>.
std::string test_bin(const std::string& name);

// A port that nothing is bound to now on address (dotted; empty: this node's
// own address, QD_NODE_ADDRESS or 127.0.0.1) for sockets of type
// (SOCK_STREAM or SOCK_DGRAM): the kernel's pick for a bind to port 0, let
// go again.  The kernel picks from its ephemeral range at random, and each
// port handed out is claimed for the calling process's life in a lock file
// shared by this user's test processes, so tests running in parallel never
// get one another's ports.  Throws
// std::runtime_error when no port can be had.
uint16_t free_port(int type = SOCK_STREAM, const std::string& address = {});

// count different ports, each free now on every one of addresses (at least
// one) for sockets of type; the same failure as free_port.
std::vector<uint16_t> free_ports(size_t count, int type, const std::vector<std::string>& addresses);

// The whole file's bytes; empty when it cannot be read.
std::string read_file(const std::string& path);
// Writes bytes as the whole file (created or replaced); false when it could
// not be written.
bool write_file(const std::string& path, const std::string& bytes);
// Whether anything exists at path.
bool exists(const std::string& path);

// Notes the values of the named environment variables and puts them back
// when it leaves scope (unsets those that were unset), so that a test that
// changes them leaves the next one the environment it found.
class env_guard {
 public:
  explicit env_guard(std::initializer_list<const char*> names);
  env_guard(const env_guard&) = delete;
  env_guard& operator=(const env_guard&) = delete;
  ~env_guard();

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Environment settings ("NAME=value", for spawn and the like) under which a
// daemon started directly, with no daemon control on its node, loads the
// daemon-control test double in place of libqdcc.so (its directory first
// on the library path) and reports "alive <pid>" and "ready <pid>" lines to
// ready_file; QDCC_DOUBLE_STOP_SIGNAL is then its stop request.
std::vector<std::string> qdcc_double_env(const std::string& ready_file);

}  // namespace qdtest
