// A switch node for tests: an instance directory below the test's own
// (qdtest::node_dir) with its host name, address, switch devices and
// definition folder, and the environment that puts a program on that node
// with the switch manager stand-in's settings.  Nodes made with one
// fabric_dir share their fabrics (the stand-in's state files).
//
// Threads: the test's main thread.
#pragma once
#include <string>
#include <vector>

namespace fsdtest {

struct switch_node_options {
  int adapters = 2;              // devices dev/mervoxvr20 (and 21) made
  std::string fabric_dir;        // shared fabric state; empty: the node's own
  long heartbeat_ms = 1000;      // the stand-in's heartbeat period
};

class switch_node {
 public:
  // name: the node's host name ("NODE1"); address: its dotted IPv4.
  switch_node(const std::string& name, const std::string& address,
              const switch_node_options& options = {});

  const std::string& instance() const { return instance_; }
  const std::string& name() const { return name_; }
  const std::string& address() const { return address_; }
  // "NAME=value" settings for programs of this node (QD_INSTANCE_DIR,
  // QD_NODE_ADDRESS, QD_MESHMGR_FABRIC_DIR, QD_MESHMGR_HEARTBEAT_MS).
  std::vector<std::string> env() const;
  // Runs meshmgrctl -a<slot> args on this node: its exit code; *out its
  // output.
  int meshmgrctl(int slot, const std::vector<std::string>& args, std::string* out) const;

 private:
  std::string name_;
  std::string address_;
  std::string instance_;
  switch_node_options options_;
};

// Makes (and returns) a fabric folder below the test's instance directory.
std::string shared_fabric_dir();

}  // namespace fsdtest
