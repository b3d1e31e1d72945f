// The service MVQD on a 2-node cluster of the real daemons
// (gscluster up --service): each node's service manager starts MVQD, whose
// "qdccmgr start" runs the node's qdqld, qdtsd and qdgsd under daemon
// control; the harness's down stops the service, which stops them.
#include <signal.h>
#include <stdlib.h>

#include <string>

#include <gtest/gtest.h>

#include "gsd_cluster_fixture.h"
#include "qdcc_block.h"
#include "qdcc_tables.h"
#include "qdtest.h"
#include "qdwin/svc.h"

namespace {

// Whether pid runs (a zombie does not).
bool alive(uint32_t pid) {
  if (pid == 0 || ::kill(pid_t(pid), 0) != 0) return false;
  const std::string stat = qdtest::read_file("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

struct TwoNodes {
  static gsd_cluster::options Options() {
    gsd_cluster::options o;
    o.nodes = 2;
    o.daemon = qdtest::bin("qdgsd");
    o.daemon_control = true;
    o.nt_nodes = o.service_manager = o.mvqd_service = true;
    o.start_timeout_ms = 12000;
    o.keep_directory = true;  // the logs are read after down
    return o;
  }
};
using MvqdCluster = GsdClusterFixture<TwoNodes>;

TEST_F(MvqdCluster, TheServiceRunsEachNodesDaemonControl) {
  gsd_cluster::cluster& c = Cluster();
  uint32_t controllers[2] = {};
  for (int n = 1; n <= 2; ++n) {
    EXPECT_TRUE(c.daemon_ready(n)) << n;
    qdtest::env_guard g({"QD_INSTANCE_DIR"});
    setenv("QD_INSTANCE_DIR", c.node_dir(n).c_str(), 1);
    qdwin::SC_HANDLE scm = qdwin::OpenSCManager(nullptr, nullptr, qdwin::SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(scm, nullptr);
    qdwin::SC_HANDLE svc = qdwin::OpenService(scm, "MVQD", qdwin::SERVICE_QUERY_STATUS);
    ASSERT_NE(svc, nullptr);
    qdwin::SERVICE_STATUS st{};
    EXPECT_TRUE(qdwin::QueryServiceStatus(svc, &st));
    EXPECT_EQ(st.dwCurrentState, qdwin::SERVICE_RUNNING) << n;
    qdwin::CloseServiceHandle(svc);
    qdwin::CloseServiceHandle(scm);
    QDCC_CONFIG b;
    ASSERT_TRUE(qdcc_test::read_block(&b)) << n;
    EXPECT_EQ(b.state, QDCC_STATE_ALL_RUNNING) << n;
    controllers[n - 1] = b.controller_pid;
  }
  c.down();
  for (int n = 1; n <= 2; ++n) {
    const std::string log = qdtest::read_file(c.log_dir(n) + "/MVQD.log");
    EXPECT_NE(log.find("RunClusterCoordinator: Exit code from qdccmgr (0x0)"), std::string::npos) << log;
    EXPECT_NE(log.find("terminate_service: Terminating service with code 0"), std::string::npos) << log;
    EXPECT_TRUE(qdtest::wait_until([&] { return !alive(controllers[n - 1]); }, 3000)) << n;
  }
}

}  // namespace
