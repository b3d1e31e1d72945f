// A node for the daemon's end-to-end tests: the stand-in database daemon
// with the daemon's settings rows, topology configuration files for the
// stand-in topology daemon (one per node of a two-node cluster on 127.0.0.1
// and 127.0.0.2), and the daemon's own log and product log.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "frame_test_support.h"
#include "qdql_class.h"
#include "qdqld_testnode.h"
#include "qdtest.h"
#include "qdwin/node.h"

struct GsdSettings {
  std::string logfileNames = "qdgsd.log;qdgsd.log.1;qdgsd.log.2";
  int logLevel = 1567;
  int logfileLength = 5000;
  int incarnation = 41;
  bool settingsRow = true;
};

class GsdNode {
 public:
  // The topology daemons' UDP port: free on both nodes' addresses.
  explicit GsdNode(const GsdSettings& s = GsdSettings())
      : port_(qdtest::free_ports(1, SOCK_DGRAM, {"127.0.0.1", "127.0.0.2"})[0]) {
    {
      qdql_context cluster(db_.cluster_db().c_str(), static_cast<qdql_action_requested>(18),
                           qdql_process_scope);
      cluster.exec("delete from qdgs_environment where 1=1");
      if (s.settingsRow) {
        cluster.exec(
            "insert into qdgs_environment ( logfile_names, remote_comm, local_comm, log_level, "
            "logfile_length ) values ( %s, %s, %s, %d, %d )",
            s.logfileNames.c_str(), "qdgs_remote", "qdgs_local", s.logLevel, s.logfileLength);
      }
      cluster.exec("delete from qdts_environment where 1=1");
      cluster.exec("insert into qdts_environment ( local_comm ) values ( %s )", "qdtsd");
    }
    {
      qdql_context computer(db_.computer_db().c_str(), static_cast<qdql_action_requested>(18),
                            qdql_process_scope);
      computer.exec("delete from qdgs_environment where 1=1");
      computer.exec("insert into qdgs_environment ( incarnation_number ) values ( %d )",
                    s.incarnation);
      computer.exec("delete from qdts_environment where 1=1");
      computer.exec(
          "insert into qdts_environment ( mem_shared_1_name, mem_shared_2_name ) values ( %s, %s )",
          "default_config", "default_route");
    }
    // The daemons' messaging service (remote_comm), a free port of node 1.
    std::ofstream services(db_.services_file(), std::ios::app);
    services << "qdgs_remote " << qdtest::free_ports(1, SOCK_DGRAM, {"127.0.0.1"})[0] << "/udp\n";
  }
  ~GsdNode() {
    for (pid_t p : started_) {
      kill(p, SIGKILL);
      qdtest::wait_child(p, 5000);
    }
  }

  bool StartDatabase() { return db_.start(); }

  // The topology daemon of node n (1 or 2) of the two-node cluster; node 1
  // is this instance, node 2 lives in its own instance directory.
  pid_t StartTopology(int n) {
    std::string dir = n == 1 ? InstanceDir() : qdtest::node_dir("node2");
    WriteFile(dir + "/qdtsd.conf", TopologyConf(n));
    pid_t p =
        qdtest::spawn(qdtest::bin("qdtsd"), {"-f", dir + "/qdtsd.conf"},
                      {"QD_INSTANCE_DIR=" + dir, "QD_NODE_ADDRESS=127.0.0." + std::to_string(n)});
    started_.push_back(p);
    return p;
  }

  pid_t StartGsd(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    pid_t p = qdtest::spawn(qdtest::bin("qdgsd"), args, env);
    started_.push_back(p);
    return p;
  }

  // Waits for the end of a process started here; its exit code.
  int Wait(pid_t p, int ms) {
    int rc = qdtest::wait_child(p, ms);
    std::erase(started_, p);
    return rc;
  }

  std::string Log(const std::string& name = "qdgsd.log") const {
    return ReadFile(qdwin::log_dir() + "/" + name);
  }
  bool LogHas(const std::string& text, const std::string& name = "qdgsd.log") const {
    return Log(name).find(text) != std::string::npos;
  }
  bool ProductLogHas(const std::string& text) const {
    return ProductLog().find(text) != std::string::npos;
  }

 private:
  std::string TopologyConf(int my) const {
    std::string c = "server qdtsd\nmy_node " + std::to_string(my) +
                    "\nnodes 3\nadapters_per_node 1\nport " + std::to_string(port_) +
                    "\ninterval_ms 100\nmissed 5\nnetwork 0 net0 ether\n";
    c += "adapter 1 0 127.0.0.1 0 en0\nadapter 2 0 127.0.0.2 0 en0\n";
    return c;
  }

  qdqld_test::test_node db_;
  int port_;
  std::vector<pid_t> started_;
};
