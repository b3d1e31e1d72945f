// Test support: a node run by daemon control, in the test's instance
// directory (its logs, component files and traces emptied first).  The node gets its databases (qdqld_test::test_node, no daemon
// started), the daemon-control tables and trace settings of settings, and an
// install directory of its own, <instance>/install/bin, holding links: the
// build's qdccd, the recording command double (qdcc_test_command) as qdtrc
// and net, and the test component (qdcc_test_component) under each
// component's program name.  Processes of the node run with
// QD_INSTANCE_DIR=<instance> and QD_INSTALL_DIR=<instance>/install.
//
// Observation: the manager's output and exit status, a copy of the shared
// block (attached only for the moment of the copy, so that the test never
// keeps it alive), the product log qdlg.log, the command doubles' logs
// (log/qdtrc.log, log/net.log), the shutdown record (log/shutdown.log) and
// each component's step log.
//
// The destructor runs "qdccmgr stop" and kills whatever component or
// controller the block still names (proven by program, through a pidfd).
//
// One test thread.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "qdcc_block.h"
#include "qdcc_tables.h"

namespace qdqld_test {
class test_node;
}

namespace qdcc_test {

class qdcc_node {
 public:
  explicit qdcc_node(const settings& s);
  qdcc_node(const qdcc_node&) = delete;
  qdcc_node& operator=(const qdcc_node&) = delete;
  ~qdcc_node();

  // Rewrites the tables (the node's daemon control should be stopped).
  void configure(const settings& s);
  // Sets the behaviour words of a component program (qdcc_test_component.cpp).
  void behave(const std::string& program, const std::string& words) const;

  // Runs "qdccmgr <words...>" to its end (at most timeout_ms): its exit
  // status (-1: it did not end), its standard output into *out.
  int manager(const std::vector<std::string>& words, std::string* out = nullptr,
              int timeout_ms = 20000) const;
  // Starts it without waiting; the caller reaps the pid (qdtest::wait_child).
  pid_t manager_async(const std::vector<std::string>& words) const;

  // A copy of the block; false when there is none.
  bool block(QDCC_CONFIG* copy) const;
  // The pid of the running component of that id per the block (0: none).
  uint32_t pid_of(const std::string& id) const;

  std::string log() const;  // qdlg.log
  std::string file(const std::string& relative) const;  // <instance>/<relative>
  int count(const std::string& text) const;  // occurrences in qdlg.log
  // Lines "<step> <pid>" of the component's step log whose step is step.
  std::vector<uint32_t> steps(const std::string& program, const std::string& step) const;

  const std::string& dir() const { return dir_; }
  const settings& config() const { return settings_; }
  // The node's settings on top of the test's environment.
  std::vector<std::string> env() const;

 private:
  std::string dir_;
  settings settings_;
  std::unique_ptr<qdqld_test::test_node> db_;
};

// Occurrences of what in text.
int occurrences(const std::string& text, const std::string& what);

}  // namespace qdcc_test
