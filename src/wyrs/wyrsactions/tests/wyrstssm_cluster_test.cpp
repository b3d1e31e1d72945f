// The time service on three nodes of the real daemons (gscluster up 3 DIR
// --wyrs: the product group WYClusterGroup with WYTimeService of type
// wytimeserv in every node's Microsoft cluster, "timeserv" running on every
// node): the group's owner brings WYTimeService online through the time
// service resource DLL in its resource monitor; the reset reaches every
// node, whose "PrimarySource" becomes the owner's NodeName (REG_SZ with its
// terminating zero) and whose timeserv is stopped and started again.  Then
// the owner's daemons, its wyrsd among them, are stopped by daemon control:
// the group moves and the others follow its new owner, and with the
// owner's own cluster service started again alone, an online of
// WYTimeService there ends Failed, its monitor's log holding why.  Fixed
// waits are divided by 10.
#include <stdlib.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qdtest.h"
#include "qdwin/registry.h"
#include "wyrs_cluster_client.h"

namespace {

const char kParameters[] = "SYSTEM\\CurrentControlSet\\Services\\TimeServ\\Parameters";

// The node that owns WYClusterGroup in its cluster (online), 0 for none.
int owner_of(const wyrs_cluster_client& c, const std::vector<int>& nodes) {
  for (int n : nodes)
    if (c.online(n, "WYClusterGroup")) return n;
  return 0;
}

// Node n's "PrimarySource" as read through the node registry: its type,
// its text, and whether its data ends with the terminating zero (its size
// counting it).
struct primary_source {
  qdwin::DWORD type = 0;
  std::wstring text;
  bool terminated = false;
};
primary_source read_primary_source(int n) {
  primary_source p;
  qdwin::HKEY root = nullptr, key = nullptr;
  const std::wstring host = L"NODE" + std::to_wstring(n);
  if (qdwin::RegConnectRegistryW(host.c_str(), qdwin::HKEY_LOCAL_MACHINE, &root) != 0) return p;
  std::wstring path(kParameters, kParameters + sizeof kParameters - 1);
  if (qdwin::RegOpenKeyExW(root, path.c_str(), 0, qdwin::KEY_READ, &key) == 0) {
    wchar_t data[64] = {};
    qdwin::DWORD size = sizeof data - sizeof(wchar_t);
    if (qdwin::RegQueryValueExW(key, L"PrimarySource", nullptr, &p.type, reinterpret_cast<qdwin::BYTE*>(data),
                                &size) == 0) {
      const size_t chars = size / sizeof(wchar_t);
      p.terminated = chars > 0 && data[chars - 1] == 0;
      p.text = std::wstring(data, p.terminated ? chars - 1 : chars);
    }
    qdwin::RegCloseKey(key);
  }
  qdwin::RegCloseKey(root);
  return p;
}

// The svcstub log lines of timeserv on node n.
std::vector<std::string> timeserv_log(const wyrs_cluster_client& c, int n) {
  std::vector<std::string> lines;
  const std::string text = qdtest::read_file(c.node_dir(n) + "/log/svcstub.log");
  for (size_t at = 0; at < text.size();) {
    const size_t end = std::min(text.find('\n', at), text.size());
    if (text.compare(at, 9, "timeserv ") == 0) lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// Whether node n's timeserv was stopped by a control and started again
// (a new process's main after the stop).
bool restarted(const wyrs_cluster_client& c, int n) {
  bool stopped = false;
  std::string stopped_pid;
  for (const std::string& l : timeserv_log(c, n)) {
    const std::string pid = l.substr(9, l.find(' ', 9) - 9);
    if (l.find(" control 1") != std::string::npos) {
      stopped = true;
      stopped_pid = pid;
    }
    if (stopped && l.find(" main ") != std::string::npos && pid != stopped_pid) return true;
  }
  return false;
}

TEST(TimeServiceCluster, TheOwnerSetsEveryNodesTimeSourceAndAnOwnerWithoutItsAgentFails) {
  setenv("QD_WYRS_TIME_DIVISOR", "10", 1);
  wyrs_cluster_client c(qdwin::instance_dir() + "/ts");
  std::string out;
  ASSERT_EQ(c.run(0, "gscluster", {"up", "3", c.dir(), "--wyrs"}, &out, 150000), 0) << out;
  // The test reads the nodes' registries by their host names.
  setenv("QD_HOSTS_FILE", (c.dir() + "/hosts").c_str(), 1);

  // One owner brings the group online, WYTimeService online (2) in its
  // monitor; every node follows it.
  int owner = 0;
  ASSERT_TRUE(qdtest::wait_until([&] { return (owner = owner_of(c, {1, 2, 3})) != 0; }, 60000))
      << c.trace(1) << c.trace(2) << c.trace(3);
  const std::string owner_name = "NODE" + std::to_string(owner);
  EXPECT_TRUE(qdtest::wait_until(
      [&] { return c.group_line(owner, "WYTimeService", "resource").find(" online ") != std::string::npos; }, 20000))
      << c.group_line(owner, "WYTimeService", "resource");
  EXPECT_NE(c.trace(owner).find("Sent Global event TIMESERVRESET wyrstssm"), std::string::npos) << c.trace(owner);
  for (int n = 1; n <= 3; ++n) {
    SCOPED_TRACE("node " + std::to_string(n));
    EXPECT_TRUE(qdtest::wait_until([&] { return restarted(c, n); }, 30000)) << c.trace(n);
    // The reset ends once the new start runs.
    EXPECT_TRUE(qdtest::wait_until([&] { return c.trace(n).find("done local reset") != std::string::npos; }, 20000));
    const primary_source p = read_primary_source(n);
    EXPECT_EQ(p.type, qdwin::REG_SZ);
    EXPECT_EQ(p.text, std::wstring(owner_name.begin(), owner_name.end()));
    EXPECT_TRUE(p.terminated);
    EXPECT_NE(c.trace(n).find("Node " + owner_name + " is the current owner of WYClusterGroup"), std::string::npos);
    if (n != owner) {
      EXPECT_FALSE(c.online(n, "WYClusterGroup"));
    }
  }

  // The owner's daemons stopped: another node owns the group and the
  // remaining nodes take their time from it.
  EXPECT_EQ(c.run(owner, "qdccmgr", {"stop"}, &out, 90000), 0) << out;
  std::vector<int> others;
  for (int n = 1; n <= 3; ++n)
    if (n != owner) others.push_back(n);
  int next = 0;
  EXPECT_TRUE(qdtest::wait_until([&] { return (next = owner_of(c, others)) != 0; }, 60000))
      << c.trace(others[0]) << c.trace(others[1]);
  if (next) {
    const std::string next_name = "NODE" + std::to_string(next);
    for (int n : others)
      EXPECT_TRUE(qdtest::wait_until(
          [&] { return read_primary_source(n).text == std::wstring(next_name.begin(), next_name.end()); }, 30000))
          << n;
  }

  // The old owner's Microsoft cluster alone, its resource services not
  // running: an online of WYTimeService ends Failed (4), and the monitor's
  // log says that the agent did not answer.
  EXPECT_EQ(c.run(owner, "ntsc", {"start", "clussvc"}, &out, 30000), 0) << out;
  // The start returns with the service pending: the cluster answers once
  // it is running.
  EXPECT_TRUE(qdtest::wait_until(
      [&] { return c.run(owner, "ntsc", {"query", "clussvc"}, &out, 10000) == 0 && out.find("RUNNING") != std::string::npos; },
      30000))
      << out;
  EXPECT_EQ(c.run(owner, "mscsctl", {"online", "WYTimeService"}, &out, 30000), 0) << out;
  EXPECT_TRUE(qdtest::wait_until(
      [&] { return c.group_line(owner, "WYTimeService", "resource").find(" failed ") != std::string::npos; }, 20000))
      << c.group_line(owner, "WYTimeService", "resource");
  const std::string monitor_log = qdtest::read_file(c.node_dir(owner) + "/drive/C/WINNT/Cluster/cluster.log");
  EXPECT_NE(monitor_log.find("WYTimeService: level 2: WYTIMESERV 2.no reply from sendmessage."), std::string::npos)
      << monitor_log;
  EXPECT_NE(monitor_log.find("WYTimeService: level 2: Error 1 bringing resource online."), std::string::npos);
  c.run(owner, "ntsc", {"stop", "clussvc"}, &out, 30000);

  EXPECT_EQ(c.run(0, "gscluster", {"down", c.dir()}, &out, 150000), 0) << out;
}

}  // namespace
