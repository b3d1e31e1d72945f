// A switch node for tests: an instance directory below the test's own
// (qdtest::node_dir) with its host name, address, switch devices and
// definition folder, and the environment that puts a program on that node
// with the switch manager stand-in's settings.  Nodes made with one
// fabric_dir share their fabrics (the stand-in's state files).
//
// Threads: the test's main thread.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "fsd/fsd_protocol.h"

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
  // Writes the switch service's values into this node's registry (its
  // ntnoded running), as meshwatch -install does: adapter 1 on fabric
  // fabric1, adapter 2 without a fabric name, both switch node
  // node_number, topology NODE8CHIP1.  "" or what failed.
  std::string install_service(uint32_t node_number, const std::string& fabric1) const;
  // The argv that runs meshwatch -debug on this node in a namespace of its
  // own (in its instance directory, waits divided by divisor).
  std::vector<std::string> service_argv(int divisor) const;

 private:
  std::string name_;
  std::string address_;
  std::string instance_;
  switch_node_options options_;
};

// Makes (and returns) a fabric folder below the test's instance directory.
std::string shared_fabric_dir();

// How often what occurs in text (a log's lines, say).
size_t occurrences(const std::string& text, const std::string& what);

// A console played by a test: a UDP socket on its address (port 0) for
// hello answers and events; commands over new TCP connections from the
// same address.  Every wait is bounded.  Made, used and destroyed on one
// thread (in a network namespace: the thread that is inside it).
class test_console {
 public:
  explicit test_console(const std::string& address);
  ~test_console();
  test_console(const test_console&) = delete;
  test_console& operator=(const test_console&) = delete;

  uint16_t port() const { return port_; }
  const std::string& address() const { return address_; }
  // A hello to (to, port): origin as given; to 255.255.255.255 broadcasts.
  void hello(const std::string& to, uint16_t port, uint32_t origin = 0);
  // Sends raw bytes as one datagram to (to, port).
  void datagram(const std::string& to, uint16_t port, const std::string& bytes);
  // Datagrams that arrive until ms pass without one (at most max); their
  // senders' ports in *from_ports.
  std::vector<std::string> receive(int ms, size_t max = 50, std::vector<uint16_t>* from_ports = nullptr);
  void drain() { receive(100); }
  // One request (its first bytes only, with bytes < 376) to (to, port):
  // the answer's bytes ("" when none came).
  std::string command(const std::string& to, uint16_t port, const fsd::FsdRequest& r,
                      size_t bytes = fsd::kFsdRequestSize) const;

 private:
  std::string address_;
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace fsdtest
