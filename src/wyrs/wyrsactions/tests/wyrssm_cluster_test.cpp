// The resource services' start-up on three nodes of the real daemons
// (gscluster up 3 DIR --wyrs --no-product-group: the product installed by
// wyconfig, its group WYClusterGroup without a time service, one interface per
// node): every node's wyrsd ready with its four machines and a member
// of the group of all nodes; the node and interface records on every hive;
// the first provider alone notifying; a foreign provider's unknown state
// word; a node killed and seen failed by the others; a node stopped by
// daemon control, its machines quiesced and its daemon gone, seen down by
// the others; partition arbitration taking out a node that cannot write
// the shared disk, and, under the product service, a node whose own join
// fails (its node update, or as the founder of a group while the others'
// heartbeats move on the disk) stopping its service.  Fixed waits are divided (by 3 or 10).
#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qdtest.h"
#include "qdtest_exits.h"
#include "qdwin/node.h"

namespace {

struct Cluster {
  std::string dir;

  std::string node_dir(int n) const { return dir + "/node" + std::to_string(n); }

  // The environment of node n for a command run in it.
  std::vector<std::string> env(int n) const {
    return {"QD_INSTANCE_DIR=" + node_dir(n), "QD_NODE_ADDRESS=127.0.0." + std::to_string(n),
            "QD_SERVICES_FILE=" + node_dir(n) + "/services", "QD_HOSTS_FILE=" + dir + "/hosts",
            "SystemRoot=C:\\WINNT"};
  }

  // Runs program (the build's bin, else its tests) in node n (0: none);
  // its exit code, its output in *out.
  int run(int n, const std::string& program, const std::vector<std::string>& args, std::string* out,
          int timeout_ms = 60000) const {
    const std::string file = qdwin::instance_dir() + "/command.out";
    std::string path = program[0] == '/' ? program : qdtest::bin(program);
    if (!qdtest::exists(path)) path = qdtest::test_bin(program);
    const int rc = qdtest::run_to_file(path, program, args, file, n ? env(n) : std::vector<std::string>{},
                                       timeout_ms);
    *out = qdtest::read_file(file);
    return rc;
  }

  std::string agent(int n, const std::string& command) const {
    std::string out;
    run(n, "wyrs_agent_send", {"wyrsl", command}, &out, 20000);
    return out;
  }

  // A REG_DWORD of node n's hive, -1 when missing.
  long dword(int n, const std::string& key, const std::string& value) const {
    std::string out;
    if (run(n, "ntreg", {"query", "HKLM\\" + key}, &out, 20000) != 0) return -1;
    const std::string want = "    " + value + "    REG_DWORD    ";
    const size_t at = out.find(want);
    if (at == std::string::npos) return -1;
    return strtol(out.c_str() + at + want.size(), nullptr, 16);
  }

  // The state key of node k's network interface in node n's hive (the
  // installer names interfaces by their Microsoft identifiers; the
  // product's record of each names its node), "" when none.
  std::string interface_state(int n, int k) const {
    std::string out;
    const std::string property = "HKLM\\Cluster\\Tallowmere\\Property\\NetworkInterfaces";
    if (run(n, "ntreg", {"query", property, "/s"}, &out, 20000) != 0) return "";
    std::istringstream lines(out);
    std::string key;
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("HKEY_LOCAL_MACHINE\\", 0) == 0) key = line.substr(line.rfind('\\') + 1);
      if (line == "    Node    REG_SZ    " + std::to_string(k))
        return "Cluster\\Tallowmere\\State\\NetworkInterfaces\\" + key;
    }
    return "";
  }

  std::string trace(int n) const { return qdtest::read_file(node_dir(n) + "/log/wyrs_trace.log"); }
  std::string state_trace(int n) const { return qdtest::read_file(node_dir(n) + "/trc/st.log"); }
};

size_t count(const std::string& text, const std::string& what) {
  size_t k = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++k;
  return k;
}

// The pid of the wyrsd whose instance is node_dir, 0 when none runs.
pid_t wyrsd_of(const std::string& node_dir) {
  pid_t found = 0;
  DIR* d = opendir("/proc");
  if (!d) return 0;
  while (dirent* e = readdir(d)) {
    const pid_t pid = static_cast<pid_t>(atoi(e->d_name));
    if (pid <= 0) continue;
    const std::string base = std::string("/proc/") + e->d_name;
    std::string cmd = qdtest::read_file(base + "/cmdline");
    if (cmd.find("wyrsd") == std::string::npos || cmd.find("wyrs_agent") != std::string::npos) continue;
    const std::string stat = qdtest::read_file(base + "/stat");
    const size_t paren = stat.rfind(')');
    if (paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] == 'Z') continue;
    std::string environ = qdtest::read_file(base + "/environ");
    for (char& c : environ)
      if (c == '\0') c = '\n';
    if (environ.find("QD_INSTANCE_DIR=" + node_dir + "\n") != std::string::npos) found = pid;
  }
  closedir(d);
  return found;
}

// gscluster up N DIR --wyrs with partition arbitration on a shared file
// (and the extra options), fixed waits divided by 10; a node's writes to
// the file fail while its instance directory holds "qdpa.fail".  false
// with gscluster's output in *out when it did not come up.
bool up_on_a_shared_disk(Cluster* c, int nodes, const std::vector<std::string>& extra, std::string* out) {
  setenv("QD_WYRS_TIME_DIVISOR", "10", 1);
  setenv("QD_WYRS_QDPA_FAIL_FILE", "qdpa.fail", 1);
  c->dir = qdwin::instance_dir() + "/rs";
  const std::string disk = qdwin::instance_dir() + "/disk";
  if (!qdtest::write_file(disk, std::string(1 << 20, '\0'))) return false;
  std::vector<std::string> args = {"up", std::to_string(nodes), c->dir, "--wyrs", "--qdpa", disk};
  args.insert(args.end(), extra.begin(), extra.end());
  return c->run(0, "gscluster", args, out, 150000) == 0;
}

const char kNodes[] = "Cluster\\Tallowmere\\State\\Nodes\\";

TEST(WyrssmCluster, ThreeNodesStartAndSeeANodeFailAndOneStop) {
  // Waits divided by 3 only: the daemon's stop waits 30 s / 3 for cf_sm,
  // whose state manager may take seconds to end its client while the
  // node's cluster service daemon stops at the same signal.
  setenv("QD_WYRS_TIME_DIVISOR", "3", 1);
  Cluster c;
  c.dir = qdwin::instance_dir() + "/rs";
  std::string out;
  // No product group: the foreign provider below stands in for node 1,
  // whose end would seem node 1's failure under the group's live owner.
  ASSERT_EQ(c.run(0, "gscluster", {"up", "3", c.dir, "--wyrs", "--no-product-group"}, &out, 150000), 0) << out;

  // Each node: ready, its four machines, a member, every record.
  int first_providers = 0;
  for (int n = 1; n <= 3; ++n) {
    EXPECT_NE(c.trace(n).find("Configuration Initialization Complete."), std::string::npos) << n;
    EXPECT_NE(c.agent(n, "getstate GS_SM").find("text=member"), std::string::npos) << n;
    // The node's computer row says the daemon is up.
    c.run(n, "/bin/sh",
          {"-c", "printf 'select state from wyrs_environment\\n\\n' | \"$0\" \"$1\" computer",
           qdtest::bin("qdqlsh"), c.node_dir(n) + "/config/qdcomputer.cfg"},
          &out, 20000);
    EXPECT_NE(out.find("\nup"), std::string::npos) << n << " " << out;
    c.agent(n, "listsms");
    EXPECT_TRUE(qdtest::wait_until(
        [&] {
          const std::string t = c.trace(n);
          return t.find("SM_cmdListSMs") != std::string::npos;
        },
        5000));
    for (const char* m : {"cf_sm", "GS_SM", "wyrstssm", "wyrsclsm"})
      EXPECT_NE(c.trace(n).find(std::string("\"") + m + "\""), std::string::npos) << n << " " << m;
    for (int k = 1; k <= 3; ++k) {
      EXPECT_EQ(c.dword(n, kNodes + std::to_string(k), "State"), 0) << n << " node " << k;
      EXPECT_EQ(c.dword(n, c.interface_state(n, k), "State"), 3) << n << " IF" << k;
    }
    EXPECT_EQ(c.dword(n, "SYSTEM\\CurrentControlSet\\Control\\CrashControl", "AutoReboot"), 1) << n;
    const std::string t = c.trace(n);
    if (t.find("first provider") != std::string::npos) {
      ++first_providers;
      EXPECT_NE(t.find("Notify State Change Successful."), std::string::npos) << n;
    } else {
      EXPECT_EQ(t.find("Notifying of a state change"), std::string::npos) << n;
    }
  }
  EXPECT_EQ(first_providers, 1);

  // A foreign provider on node 1 proposes a state value of an unknown
  // word: in one phase every node traces and ignores it, in two phases
  // every node votes reject; all serve on.  (The group takes the provider
  // for node 1: its join and its end are node 1's up and failure.)
  ASSERT_EQ(c.run(1, "wyrssm_test_provider", {"9", "WYRSGS_GROUP", "BOGUS some words"}, &out, 90000), 0) << out;
  EXPECT_NE(out.find("joined\none-phase approved\ntwo-phase rejected\n"), std::string::npos) << out;
  for (int n = 1; n <= 3; ++n) {
    EXPECT_TRUE(qdtest::wait_until(
        [&] {
          const std::string t = c.trace(n);
          return t.find("invalid format has been received. Message is: BOGUS some words. Ignored") !=
                     std::string::npos &&
                 t.find("Unknown state value BOGUS some words voted reject") != std::string::npos &&
                 t.find("Node 1 state changed to 1") != std::string::npos &&
                 (n == 1 || t.find("Sending event NODEFAILED to target wyrsclsm") != std::string::npos);
        },
        10000))
        << n;
    EXPECT_NE(c.agent(n, "getstate GS_SM").find("text=member"), std::string::npos) << n;
  }
  usleep(300000);  // the provider's NODEFAILED taken before the state traces begin
  for (int n = 1; n <= 3; ++n)
    EXPECT_NE(c.agent(n, "statetrace st.log").find("rc=0"), std::string::npos) << n;

  // Node 3 killed: the others record it and its interface failed, wyrsclsm
  // hears it once each, and both serve on.
  ASSERT_EQ(c.run(0, "gscluster", {"kill", c.dir, "3", "--node"}, &out), 0) << out;
  for (int n = 1; n <= 2; ++n) {
    EXPECT_TRUE(qdtest::wait_until([&] { return c.dword(n, kNodes + std::string("3"), "State") == 1; }, 20000))
        << n;
    EXPECT_TRUE(qdtest::wait_until([&] { return c.dword(n, c.interface_state(n, 3), "State") == 0; },
                                   5000))
        << n;
    EXPECT_EQ(c.dword(n, c.interface_state(n, 2), "State"), 3) << n;
  }
  usleep(300000);
  for (int n = 1; n <= 2; ++n) {
    EXPECT_EQ(count(c.state_trace(n), "wyrsclsm NODEFAILED"), 1u) << n << "\n" << c.state_trace(n);
    EXPECT_NE(c.agent(n, "getstate GS_SM").find("text=member"), std::string::npos) << n;
    EXPECT_NE(wyrsd_of(c.node_dir(n)), 0) << n;
  }

  // Node 3 back: every hive records it up (0) again; killed and back
  // paused: every hive records it paused (2).  A restart that fails is
  // reported at the end, after the stop's checks.
  std::string restart_fault;
  if (c.run(0, "gscluster", {"restart", c.dir, "3"}, &out, 90000) != 0) {
    restart_fault = out;
  } else {
    for (int n = 1; n <= 3; ++n)
      EXPECT_TRUE(qdtest::wait_until([&] { return c.dword(n, kNodes + std::string("3"), "State") == 0; }, 30000))
          << n;
    for (int n = 1; n <= 3; ++n)
      c.run(n, "ntreg", {"add", "HKLM\\Cluster\\Tallowmere\\Property\\Nodes\\3", "/v", "Paused", "/t",
                         "REG_DWORD", "/d", "1"},
            &out, 20000);
    ASSERT_EQ(c.run(0, "gscluster", {"kill", c.dir, "3", "--node"}, &out), 0) << out;
    for (int n = 1; n <= 2; ++n)
      EXPECT_TRUE(qdtest::wait_until([&] { return c.dword(n, kNodes + std::string("3"), "State") == 1; }, 20000))
          << n;
    if (c.run(0, "gscluster", {"restart", c.dir, "3"}, &out, 90000) != 0) {
      restart_fault = out;
    } else {
      for (int n = 1; n <= 3; ++n)
        EXPECT_TRUE(
            qdtest::wait_until([&] { return c.dword(n, kNodes + std::string("3"), "State") == 2; }, 30000))
            << n;
    }
  }

  // Node 2 stopped by daemon control: its machines quiesce and its wyrsd
  // ends by itself (exit code 0); nodes 1 and 3 record it down.
  const pid_t two = wyrsd_of(c.node_dir(2));
  EXPECT_NE(two, 0);
  qdtest::exit_watch exits({two});
  EXPECT_EQ(c.run(2, "qdccmgr", {"stop"}, &out, 90000), 0) << out;
  EXPECT_TRUE(qdtest::wait_until([&] { return wyrsd_of(c.node_dir(2)) == 0; }, 10000));
  // Its own end, exit code 0, not daemon control's kill after the
  // shut-down time (the kernel's word; its parent, daemon control's
  // controller, is gone by then).
  if (exits.ok())
    EXPECT_EQ(qdtest::exit_watch::text(exits.wait(two, 10000)), "exit 0");
  else
    std::fprintf(stderr, "wyrsd's exit status not read: %s\n", exits.why_not().c_str());
  const std::string t2 = c.trace(2);
  EXPECT_NE(t2.find("wyrscfsm exits to quiesced state"), std::string::npos) << t2;
  // The dispatch thread ends at the stop flag: daemon control stops the
  // node's group services daemon only after wyrsd has ended.
  EXPECT_NE(t2.find("dispatch thread is exiting."), std::string::npos) << t2;
  EXPECT_EQ(t2.find("Group Services has died"), std::string::npos) << t2;
  EXPECT_EQ(t2.find("Returned from gvk_dispatch()"), std::string::npos);
  for (int n : {1, 3}) {
    if (n == 3 && !restart_fault.empty()) continue;  // node 3 not back: reported below
    EXPECT_TRUE(qdtest::wait_until([&] { return c.dword(n, kNodes + std::string("2"), "State") == 1; }, 20000))
        << n;
    EXPECT_NE(c.agent(n, "getstate GS_SM").find("text=member"), std::string::npos) << n;
  }

  EXPECT_EQ(c.run(0, "gscluster", {"down", c.dir}, &out, 150000), 0) << out;
  EXPECT_EQ(restart_fault, "") << "node 3 was not restarted";
}

// Partition arbitration on a shared file, four nodes: node 2's writes to
// it fail; at the next membership change (node 4 killed) node 2 votes
// reject, dumps its trace buffer, logs "shutdown_node" and asks daemon
// control for a node shutdown; nodes 1 and 3 survive and record node 2
// down.
TEST(WyrssmCluster, ANodeThatCannotWriteTheSharedDiskLeavesAtTheNextChange) {
  Cluster c;
  std::string out;
  ASSERT_TRUE(up_on_a_shared_disk(&c, 4, {"--no-product-group"}, &out)) << out;
  for (int n = 1; n <= 4; ++n) {
    EXPECT_NE(c.agent(n, "getstate GS_SM").find("text=member"), std::string::npos) << n;
    EXPECT_NE(c.trace(n).find("QDPA partitioning support will be used."), std::string::npos) << n;
  }
  ASSERT_TRUE(qdtest::write_file(c.node_dir(2) + "/qdpa.fail", ""));
  ASSERT_EQ(c.run(0, "gscluster", {"kill", c.dir, "4", "--node"}, &out), 0) << out;
  EXPECT_TRUE(qdtest::wait_until(
      [&] { return c.trace(2).find("Voting Reject and Calling shutdown().") != std::string::npos; }, 40000))
      << c.trace(2);
  EXPECT_TRUE(qdtest::wait_until([&] { return qdtest::exists(c.node_dir(2) + "/trc/qdtrc_error.dmp"); }, 10000));
  EXPECT_TRUE(qdtest::wait_until(
      [&] { return qdtest::read_file(c.node_dir(2) + "/log/shutdown.log").find("\"initiate\"") != std::string::npos; },
      10000));
  EXPECT_NE(qdtest::read_file(c.node_dir(2) + "/log/qdlg.log").find("shutdown_node"), std::string::npos);
  for (int n : {1, 3}) {
    EXPECT_TRUE(qdtest::wait_until([&] { return c.dword(n, kNodes + std::string("2"), "State") == 1; }, 40000))
        << n;
    EXPECT_NE(c.agent(n, "getstate GS_SM").find("text=member"), std::string::npos) << n;
    EXPECT_NE(c.trace(n).find("QDPA has determined that I will survive."), std::string::npos) << n;
    // Node 4's failure, whose leave node 2 rejected, is recorded all the same.
    EXPECT_EQ(c.dword(n, kNodes + std::string("4"), "State"), 1) << n;
  }
  EXPECT_EQ(c.run(0, "gscluster", {"down", c.dir}, &out, 150000), 0) << out;
  unsetenv("QD_WYRS_QDPA_FAIL_FILE");
}

// The product service on every node (--service): node 3's service is
// stopped, its shared-disk writes fail from now on, and its service is
// started again.  Its own join fails at the node update, so it votes
// reject and runs "net stop MVQD" (a line of its log/net.log); the node
// stays out and its service ends STOPPED soon after, with every daemon of
// the node gone, while nodes 1 and 2 serve on.  The service is still
// starting while its resource services join (daemon control waits for
// wyrsd's ready): it takes the stop while starting, not only once daemon
// control's start of the never-ready wyrsd has timed out.  Then the
// founder's case: node 3, its writes good again, is started configured
// for a group of another name, so its resource services found that group
// alone; the disk shows the others alive, the node will not survive its
// own join and stops its service the same way.
TEST(WyrssmCluster, ANodeWhoseOwnJoinFailsStopsTheProductService) {
  Cluster c;
  std::string out;
  ASSERT_TRUE(up_on_a_shared_disk(&c, 3, {"--service"}, &out)) << out;
  for (int n = 1; n <= 3; ++n)
    EXPECT_NE(c.agent(n, "getstate GS_SM").find("text=member"), std::string::npos) << n;
  auto service = [&](const char* state, int limit_ms = 60000) {
    return qdtest::wait_until(
        [&] {
          c.run(3, "ntsc", {"query", "MVQD"}, &out, 20000);
          return out.find(state) != std::string::npos;
        },
        limit_ms);
  };
  c.run(3, "ntsc", {"stop", "MVQD"}, &out, 60000);
  ASSERT_TRUE(service("STOPPED")) << out;
  EXPECT_TRUE(qdtest::wait_until([&] { return wyrsd_of(c.node_dir(3)) == 0; }, 20000));
  const std::string net_log = c.node_dir(3) + "/log/net.log";
  // The node's "net stop MVQD" (a line of its net.log after from) stops
  // the service within seconds, while it still starts (daemon control's
  // start of wyrsd would time out only after 30 s), with exit code 0: a
  // stop asked for, not a failed start; its wyrsd is gone.
  int stops = 0;
  auto stopped_by_its_net_stop = [&](size_t from, const char* which) {
    EXPECT_TRUE(qdtest::wait_until(
        [&] { return qdtest::read_file(net_log).substr(from).find("stop MVQD") != std::string::npos; }, 20000))
        << which << "\n" << qdtest::read_file(net_log);
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_TRUE(service("STOPPED", 20000)) << which << "\n" << out;
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(20)) << which;
    EXPECT_EQ(out.find("1066"), std::string::npos) << which << "\n" << out;  // ERROR_SERVICE_SPECIFIC_ERROR
    EXPECT_EQ(out.find("1062"), std::string::npos) << which << "\n" << out;  // a failed start's code
    const std::string mvqd_log = qdtest::read_file(c.node_dir(3) + "/log/MVQD.log");
    EXPECT_EQ(count(mvqd_log, "ServiceMain: Stopped while starting"), size_t(++stops)) << which << mvqd_log;
    EXPECT_EQ(mvqd_log.find("Cluster Coordinator failed to start"), std::string::npos) << which << mvqd_log;
    EXPECT_TRUE(qdtest::wait_until([&] { return wyrsd_of(c.node_dir(3)) == 0; }, 10000)) << which;
  };

  // A joining node: its node update fails (the disk write).
  ASSERT_TRUE(qdtest::write_file(c.node_dir(3) + "/qdpa.fail", ""));
  size_t from = qdtest::read_file(net_log).size();
  c.run(3, "ntsc", {"start", "MVQD"}, &out, 60000);
  EXPECT_TRUE(qdtest::wait_until(
      [&] {
        return qdtest::read_file(c.node_dir(3) + "/log/qdlg.log").find("shutdown_and_freeze, stop MVQD") !=
               std::string::npos;
      },
      60000))
      << c.trace(3);
  stopped_by_its_net_stop(from, "node update failed");

  // The founder: node 3, its disk writes good again, started configured
  // for a group of all nodes of another name (nodes 1 and 2 keep theirs):
  // its resource services found that group alone, while the disk shows the
  // heartbeats of nodes 1 and 2 moving, so the node will not survive its
  // own join.
  ASSERT_TRUE(std::filesystem::remove(c.node_dir(3) + "/qdpa.fail"));
  c.run(3, "/bin/sh",
        {"-c",
         "printf \"update wyrs_environment set qdgs_group_name = 'WYRSGS_APART' where 1 = 1\\n"
         "select qdgs_group_name from wyrs_environment\\n\\n\" | \"$0\" \"$1\"",
         qdtest::bin("qdqlsh"), c.node_dir(3) + "/config/qdcluster.cfg"},
        &out, 20000);
  ASSERT_NE(out.find("\nWYRSGS_APART"), std::string::npos) << out;
  from = qdtest::read_file(net_log).size();
  const size_t traced = c.trace(3).size();
  c.run(3, "ntsc", {"start", "MVQD"}, &out, 60000);
  EXPECT_TRUE(qdtest::wait_until(
      [&] {
        return c.trace(3).substr(traced).find(" QDPA has determined that I will not survive - ") !=
               std::string::npos;
      },
      60000))
      << c.trace(3).substr(traced) << qdtest::read_file(c.node_dir(3) + "/log/qdlg.log");
  EXPECT_NE(c.trace(3).substr(traced).find("list =  2."), std::string::npos);  // the founder's: itself alone
  stopped_by_its_net_stop(from, "founder");
  EXPECT_EQ(qdtest::read_file(c.node_dir(3) + "/log/shutdown.log").find("\"initiate\""), std::string::npos);
  for (int n = 1; n <= 2; ++n) {
    EXPECT_NE(c.agent(n, "getstate GS_SM").find("text=member"), std::string::npos) << n;
    EXPECT_NE(wyrsd_of(c.node_dir(n)), 0) << n;
  }
  EXPECT_EQ(c.run(0, "gscluster", {"down", c.dir}, &out, 150000), 0) << out;
  unsetenv("QD_WYRS_QDPA_FAIL_FILE");
}

}  // namespace
