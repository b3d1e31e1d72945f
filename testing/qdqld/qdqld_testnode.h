// qdqld_testnode.h: a node with its configuration database daemon, for
// tests of the components that read their settings through it.
//
// A test_node lays a node out in the test's instance directory
// (QD_INSTANCE_DIR): config/qdmeta.cfg naming "qdcomputer.cfg" and
// "qdcluster.cfg"; the cluster database with every configuration table and
// one qdql_environment row; the computer database with its tables; and the
// services file "services" with a free port of this node's address for the
// daemon's service, which QD_SERVICES_FILE names from then on (in this
// process and so in the daemon it starts).  start() runs qdqld in the
// foreground and waits until it accepts connections; stop() ends it with
// SIGTERM, kill() with SIGKILL (a crash), suspend() with SIGSTOP (a hang).  The destructor kills a
// daemon still running.
//
// Failures: the constructor throws the database library's exceptions when
// a database cannot be written, exc_comm_failure_t when no port is free.
//
// Threads: one test thread uses a node.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <string>

namespace qdqld_test {

struct node_settings {
  std::string service = "qdqld";  // local_comm
  int retry_count = 0;            // server_connect_retry_count
  int retry_pause_ms = 20;        // server_connect_retry_timeout
};

class test_node {
 public:
  explicit test_node(const node_settings& settings = node_settings());
  test_node(const test_node&) = delete;
  test_node& operator=(const test_node&) = delete;
  ~test_node();

  // true once the daemon accepts connections (false after timeout_ms; the
  // daemon is then killed).
  bool start(int timeout_ms = 10000);
  // SIGTERM, then its exit code (-1 when it did not end in time).
  int stop(int timeout_ms = 10000);
  // SIGKILL, waiting for its end.
  void kill();
  // SIGSTOP, waiting until the daemon is stopped, so that a request sent now
  // is taken by its socket and never served (a daemon hung mid-call); true
  // once it is.  kill() ends a stopped daemon as well.
  bool suspend(int timeout_ms = 10000);
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Rewrites the qdql_environment row (the daemon must not be running).
  void set_settings(const node_settings& settings);

  const std::string& config_dir() const { return config_dir_; }
  const std::string& cluster_db() const { return cluster_db_; }
  const std::string& computer_db() const { return computer_db_; }
  const std::string& services_file() const { return services_file_; }
  uint16_t port() const { return port_; }

 private:
  std::string config_dir_, cluster_db_, computer_db_, services_file_;
  node_settings settings_;
  uint16_t port_;
  pid_t pid_;
};

}  // namespace qdqld_test
