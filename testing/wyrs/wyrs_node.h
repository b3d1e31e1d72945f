// wyrs_node.h: a resource services node for the engine's tests and the demo
// tools: the configuration database daemon (qdqld) with a wyrs_environment
// row, the definition directory <base>/smd/ with the test machines, the
// node's cookie setting, a services file naming "wyrsl" (and qdqld), and
// wyrsd -cc reporting to <base>/qdcc (QDCC_READY_FILE).
//
// The node is node_dir("node<n>") of the directory the process started in
// (QD_INSTANCE_DIR), with address 127.0.0.<n>.
// While a node is made or asked, this process's QD_INSTANCE_DIR,
// QD_NODE_ADDRESS and QD_SERVICES_FILE are the node's (the test keeps them
// under an env_guard).  The destructor kills what still runs.
//
// Threads: one test thread uses a node.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace qdqld_test {
class test_node;
}

namespace wyrs_test {

struct node_config {
  bool with_database = true;       // qdqld and the configuration rows
  std::string agent = "wyrsl";
  std::string initial_smd = "cf.smd";  // empty: no initial file (command mode)
  std::string debug_flags = "0-99.0 38.1";
  int shutdown_timeout = 5000;     // milliseconds
  bool two_rows = false;           // a second wyrs_environment row
  int time_divisor = 10;           // QD_WYRS_TIME_DIVISOR of wyrsd
  long cancel_bound_ms = 0;        // QD_WYRS_CANCEL_BOUND_MS (0: the default)
  std::vector<std::string> args;   // wyrsd's arguments after "-cc"
  bool under_cc = true;
};

struct reply {
  bool ok = false;
  int rc = 0;
  int error = 0;
  std::string text;
};

class wyrs_node {
 public:
  // Lays the node out (database rows, smd files, cookie, services); port is
  // the agent's TCP port (several nodes may share it: each binds its own
  // address).
  wyrs_node(int n, uint16_t port, const node_config& config = node_config());
  wyrs_node(const wyrs_node&) = delete;
  wyrs_node& operator=(const wyrs_node&) = delete;
  ~wyrs_node();

  // Starts qdqld (when configured) and wyrsd; true once the engine answers
  // "listsms" (or, expect_serving false, once wyrsd runs).
  bool start(bool expect_serving = true);
  // wyrsd's arguments after "-cc" (before start).
  void set_args(const std::vector<std::string>& args) { config_.args = args; }
  // One request to this node's engine.
  reply ask(const std::string& text);
  // Daemon control's stop request to wyrsd, then its exit code (-1 when it did not end in time).
  int terminate(int timeout_ms = 10000);
  // wyrsd's exit code once it ended by itself (-1 after timeout_ms).
  int wait_exit(int timeout_ms);
  pid_t pid() const { return pid_; }
  pid_t db_pid() const;
  // Leaves wyrsd and qdqld running past this object (the demo's node).
  void release();

  // The node's files: the engine's trace file, the daemon-control reports,
  // the product log, the resource trace and the test actions' log.
  std::string trace() const;
  std::string qdcc() const;
  std::string qdlg() const;
  std::string wyrs_trace() const;
  std::string actions() const;
  const std::string& dir() const { return dir_; }
  const std::string& address() const { return address_; }

  // Waits until text() holds what (at most timeout_ms).
  bool wait_for(std::string (wyrs_node::*text)() const, const std::string& what,
                int timeout_ms = 10000) const;
  // Makes this node's environment this process's.
  void use() const;
  // The environment wyrsd gets.
  std::vector<std::string> env() const;

 private:
  int n_;
  uint16_t port_;
  node_config config_;
  std::string dir_, address_;
  std::unique_ptr<qdqld_test::test_node> db_;
  pid_t pid_ = 0;
};

// The definition files of the tests (testing/wyrs/smd), by name.
std::string smd_source_dir();

}  // namespace wyrs_test
