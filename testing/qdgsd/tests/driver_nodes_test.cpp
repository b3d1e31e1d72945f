// The test driver on real nodes: nodes 2 and 3 (127.0.0.2 and .3), each
// with its database daemon, its topology daemon and the driver, which runs
// the daemon's frame with the broadcast service.  Point-to-point messages
// from node 2 to node 3 under loss, refused sends, a daemon without
// daemon-to-daemon messaging and a receiver killed and restarted mid-stream.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver_client.h"
#include "qdql_class.h"
#include "qdqld_testnode.h"
#include "qdtest.h"

namespace {

constexpr int kNodes = 4;  // node numbers 0 to 3; nodes 2 and 3 run
constexpr int kExitNoMessaging = 16;

// Sets an environment variable for the scope.
class EnvScope {
 public:
  EnvScope(const char* name, const std::string& value) : name_(name) {
    const char* old = std::getenv(name);
    had_ = old != nullptr;
    if (had_) saved_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~EnvScope() {
    if (had_)
      ::setenv(name_, saved_.c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  bool had_ = false;
  std::string saved_;
};

// Makes this process a client of the node for the scope (the database
// layout, the qdpl names and the log directory follow the instance
// directory; the database daemon binds the node's address).
struct NodeScope {
  NodeScope(const std::string& dir, int n)
      : instance("QD_INSTANCE_DIR", dir),
        address("QD_NODE_ADDRESS", "127.0.0." + std::to_string(n)) {}
  EnvScope instance;
  EnvScope address;
};

struct NodeOptions {
  int dropPercent = 0;         // of the datagrams from node 2 to node 3
  bool listRemoteComm = true;  // the services file names "qdgs_remote"
};

// One node: instance directory, databases, topology daemon and driver.
class DriverNode {
 public:
  DriverNode(int n, uint16_t heartbeatPort, uint16_t remotePort, const NodeOptions& o)
      : n_(n), dir_(qdtest::node_dir("node" + std::to_string(n))), options_(o) {
    NodeScope scope(dir_, n_);
    db_ = std::make_unique<qdqld_test::test_node>();
    services_ = std::getenv("QD_SERVICES_FILE");
    {
      qdql_context cluster(db_->cluster_db().c_str(), static_cast<qdql_action_requested>(18),
                           qdql_process_scope);
      cluster.exec("delete from qdgs_environment where 1=1");
      cluster.exec(
          "insert into qdgs_environment ( logfile_names, remote_comm, local_comm, log_level, "
          "logfile_length ) values ( %s, %s, %s, %d, %d )",
          "qdgsd.log;qdgsd.log.1;qdgsd.log.2", "qdgs_remote", "qdgs_local", 0x1F, 2000000000);
      cluster.exec("delete from qdts_environment where 1=1");
      cluster.exec("insert into qdts_environment ( local_comm ) values ( %s )", "qdtsd");
    }
    {
      qdql_context computer(db_->computer_db().c_str(), static_cast<qdql_action_requested>(18),
                            qdql_process_scope);
      computer.exec("delete from qdgs_environment where 1=1");
      computer.exec("insert into qdgs_environment ( incarnation_number ) values ( %d )", 7);
      computer.exec("delete from qdts_environment where 1=1");
      computer.exec(
          "insert into qdts_environment ( mem_shared_1_name, mem_shared_2_name ) values ( %s, %s )",
          "default_config", "default_route");
    }
    if (o.listRemoteComm)
      qdtest::write_file(services_, qdtest::read_file(services_) + "qdgs_remote " +
                                        std::to_string(remotePort) + "/udp\n");
    EXPECT_TRUE(db_->start()) << "database of node " << n;
    std::string conf = "server qdtsd\nmy_node " + std::to_string(n) + "\nnodes " +
                       std::to_string(kNodes) + "\nadapters_per_node 1\nport " +
                       std::to_string(heartbeatPort) +
                       "\ninterval_ms 100\nmissed 5\nnetwork 0 net0 ether\n"
                       "adapter 2 0 127.0.0.2 0 en0\nadapter 3 0 127.0.0.3 0 en0\n";
    qdtest::write_file(dir_ + "/qdtsd.conf", conf);
    if (o.dropPercent > 0)
      qdtest::write_file(dir_ + "/net_shim", "node 2 127.0.0.2\nnode 3 127.0.0.3\nlink 2 3 drop=" +
                                                 std::to_string(o.dropPercent) + "\n");
    topology_ = qdtest::spawn(qdtest::bin("qdtsd"), {"-f", dir_ + "/qdtsd.conf"}, Env());
  }

  ~DriverNode() {
    StopDriver();
    if (topology_ > 0) {
      ::kill(topology_, SIGKILL);
      qdtest::wait_child(topology_, 10000);
    }
    NodeScope scope(dir_, n_);
    db_.reset();
  }

  std::vector<std::string> Env() const {
    std::vector<std::string> env = {"QD_INSTANCE_DIR=" + dir_,
                                    "QD_NODE_ADDRESS=127.0.0." + std::to_string(n_),
                                    "QD_SERVICES_FILE=" + services_};
    if (options_.dropPercent > 0) env.push_back("QD_NET_SHIM_FILE=" + dir_ + "/net_shim");
    return env;
  }

  // Starts the driver (its standard output, a line per datagram, to
  // /dev/null) and waits until its control channel answers.
  bool StartDriver() {
    SpawnDriver();
    return qdtest::wait_until(
        [&] {
          std::string r;
          return Command("counts", &r, 2000) == qdgsd_driver::call_result::ok;
        },
        30000);
  }

  void SpawnDriver() {
    driver_ = qdtest::spawn(
        "/bin/sh", {"-c", "exec \"$0\" > /dev/null", qdtest::test_bin("qdgsd_driver")}, Env());
  }

  void KillDriver() {
    if (driver_ <= 0) return;
    ::kill(driver_, SIGKILL);
    EXPECT_EQ(qdtest::wait_child(driver_, 10000), 128 + SIGKILL);
    driver_ = -1;
  }
  void StopDriver() {
    if (driver_ <= 0) return;
    ::kill(driver_, SIGKILL);
    qdtest::wait_child(driver_, 10000);
    driver_ = -1;
  }
  // The driver's exit code once it ended by itself within ms.
  int WaitDriver(int ms) {
    int rc = qdtest::wait_child(driver_, ms);
    driver_ = -1;
    return rc;
  }

  qdgsd_driver::call_result Command(const std::string& text, std::string* reply,
                                    int timeout_ms = 30000) {
    NodeScope scope(dir_, n_);
    return qdgsd_driver::command(qdgsd_driver::kDefaultControlName, text, reply, timeout_ms);
  }
  // The reply to a command that must succeed.
  std::string Ok(const std::string& text) {
    std::string r;
    EXPECT_EQ(Command(text, &r), qdgsd_driver::call_result::ok) << text;
    EXPECT_EQ(r.rfind("ok", 0), 0u) << text << ": " << r;
    return r;
  }
  // The named numbers of a reply ("key=value" words).
  std::map<std::string, long> Values(const std::string& text) {
    std::map<std::string, long> v;
    std::istringstream words(Ok(text));
    for (std::string w; words >> w;) {
      size_t eq = w.find('=');
      if (eq != std::string::npos) v[w.substr(0, eq)] = std::stol(w.substr(eq + 1));
    }
    return v;
  }

  const std::string& Dir() const { return dir_; }

  // The driver's log, oldest file first.
  std::string Log() const {
    std::string all;
    for (const char* f : {"qdgsd.log.2", "qdgsd.log.1", "qdgsd.log"})
      all += qdtest::read_file(dir_ + "/log/" + f);
    return all;
  }

 private:
  int n_;
  std::string dir_;
  NodeOptions options_;
  std::string services_;
  std::unique_ptr<qdqld_test::test_node> db_;
  pid_t topology_ = -1;
  pid_t driver_ = -1;
};

class DriverNodes : public ::testing::Test {
 protected:
  void Start(const NodeOptions& options) {
    heartbeat_ = qdtest::free_ports(1, SOCK_DGRAM, {"127.0.0.2", "127.0.0.3"})[0];
    remote_ = qdtest::free_ports(1, SOCK_DGRAM, {"127.0.0.2", "127.0.0.3"})[0];
    ASSERT_NE(heartbeat_, remote_);
    for (int n : {2, 3}) node_[n] = std::make_unique<DriverNode>(n, heartbeat_, remote_, options);
    for (int n : {2, 3}) ASSERT_TRUE(node_[n]->StartDriver()) << "driver of node " << n;
    for (int n : {2, 3}) node_[n]->Ok("create g1 1 2 3");
  }
  void TearDown() override {
    if (HasFailure())
      for (int n : {2, 3})
        if (node_[n]) std::cerr << "---- log of node " << n << "\n" << node_[n]->Log();
    for (auto& n : node_) n.reset();
  }

  // Waits until node 3 has received `count` containers from node 2.
  // A driver that stops answering ends the wait at once (one failure, not
  // one for every poll of the wait).
  bool ReceivedFrom2(long count, int ms) {
    bool answers = true;
    const bool reached = qdtest::wait_until(
        [&] {
          std::string r;
          answers = node_[3]->Command("received", &r) == qdgsd_driver::call_result::ok &&
                    r.rfind("ok", 0) == 0;
          return !answers || node_[3]->Values("received")["containers"] >= count;
        },
        ms);
    EXPECT_TRUE(answers) << "node 3's driver stopped answering \"received\"";
    return reached && answers;
  }
  // Waits until a node awaits no send result; then its counts.
  std::map<std::string, long> Settled(int n, int ms = 60000) {
    qdtest::wait_until([&] { return node_[n]->Values("counts")["pending"] == 0; }, ms);
    return node_[n]->Values("counts");
  }

  uint16_t heartbeat_ = 0;
  uint16_t remote_ = 0;
  std::unique_ptr<DriverNode> node_[kNodes];
};

TEST_F(DriverNodes, ADaemonWithoutMessagingServiceEndsAtOnce) {
  NodeOptions o;
  o.listRemoteComm = false;
  heartbeat_ = qdtest::free_ports(1, SOCK_DGRAM, {"127.0.0.2", "127.0.0.3"})[0];
  node_[2] = std::make_unique<DriverNode>(2, heartbeat_, 0, o);
  node_[2]->SpawnDriver();
  EXPECT_EQ(node_[2]->WaitDriver(20000), kExitNoMessaging);
  EXPECT_NE(node_[2]->Log().find("PrmInit(qdgs_remote) failed with rc = "), std::string::npos);
}

}  // namespace

namespace {

// Counts the log lines of containers received from node 2 in the form
// "Node 2 sent us Container at <address> (D=<d> G=<g> HWM=<h> LWM=<l> <type>
// DRL=2[ plLen=<n>])", and those of them with a payload length.
struct ReceivedLines {
  long all = 0;
  long withLength = 0;
  long malformed = 0;
};
ReceivedLines CountReceivedLines(const std::string& log) {
  ReceivedLines r;
  const std::string prefix = "Node 2 sent us Container at ";
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    size_t at = line.find(prefix);
    if (at == std::string::npos) continue;
    bool ok = line.back() == ')';
    for (const char* part : {" (D=", " G=", " HWM=", " LWM=", " DRL=2"}) {
      at = ok ? line.find(part, at) : std::string::npos;
      ok = at != std::string::npos;
    }
    const std::string rest = ok ? line.substr(at + 6) : "";
    if (ok && rest == ")") {
      ++r.all;
    } else if (ok && rest.rfind(" plLen=", 0) == 0 && rest.size() > 8) {
      ++r.all;
      ++r.withLength;
    } else {
      ++r.malformed;
    }
  }
  return r;
}

// Only the container that the receiver reads into is alive.
void ExpectOnlyTheReceiveContainer(const std::map<std::string, long>& counts, int node) {
  EXPECT_EQ(counts.at("pending"), 0) << "node " << node;
  EXPECT_EQ(counts.at("constructed") - counts.at("destroyed"), 1) << "node " << node;
}

TEST_F(DriverNodes, PointToPointMessagesOfEverySizeArriveUnderLoss) {
  NodeOptions o;
  o.dropPercent = 10;
  Start(o);
  constexpr long kMessages = 1000;
  node_[2]->Ok("send g1 3 " + std::to_string(kMessages) + " 0 10224");
  // One message at a time is in flight to a node and a lost one waits for
  // the once-a-second resend: about 3 minutes on an idle machine.
  ASSERT_TRUE(ReceivedFrom2(kMessages, 720000));
  auto received = node_[3]->Values("received");
  EXPECT_EQ(received["containers"], kMessages);
  EXPECT_EQ(received["outOfOrder"], 0);
  ExpectOnlyTheReceiveContainer(Settled(2), 2);
  ExpectOnlyTheReceiveContainer(Settled(3), 3);

  const std::string log = node_[3]->Log();
  const ReceivedLines lines = CountReceivedLines(log);
  EXPECT_EQ(lines.all, kMessages);
  EXPECT_EQ(lines.withLength, kMessages - 1);  // the first is empty
  EXPECT_EQ(lines.malformed, 0);
  EXPECT_NE(log.find(" SUPP-MSG DRL=2 plLen=10224)"), std::string::npos);
}

TEST_F(DriverNodes, ControlCommandsWriteTheStateAndRefuseBadInput) {
  Start(NodeOptions());
  node_[2]->Ok("status");
  const std::string log = node_[2]->Log();
  EXPECT_NE(log.find("1.1 g1: HWM 0 LWM 0 weAreTheGL  "), std::string::npos);
  EXPECT_NE(log.find("\t3: HWM=0: lastType1=Nil   "), std::string::npos);
  EXPECT_NE(log.find("1.1 g1: 2 3\n"), std::string::npos);
  EXPECT_EQ(node_[2]->Values("counts")["groups"], 2);  // with the grovel group
  struct Case {
    const char* command;
    const char* reply;
  } cases[] = {
      {"create g1 1 2 3", "error group exists"},
      {"create g2 0 2", "error bad group number"},
      {"create g2 2 2048", "error bad node 2048"},
      {"delete nothing", "error no group nothing"},
      {"delete g1 g2", "error usage: delete NAME"},
      {"send g1 3 0 10", "error bad numbers"},
      {"send g1", "error usage: send NAME NODE COUNT SIZE [LASTSIZE]"},
      {"frobnicate", "error unknown command frobnicate"},
      {"query 4", "error bad form"},
      {"query 1 x", "error bad mask"},
  };
  for (const Case& c : cases) {
    std::string reply;
    ASSERT_EQ(node_[2]->Command(c.command, &reply), qdgsd_driver::call_result::ok) << c.command;
    EXPECT_EQ(reply, c.reply) << c.command;
  }
  // The status query's stand-in: the snapshot back, and with form bit 1
  // the diagnostic database written through the node's database daemon.
  const std::string snapshot = node_[2]->Ok("query 1");
  EXPECT_EQ(snapshot.rfind("ok \nStart of Snapshot Query Info:  Time = ", 0), 0u) << snapshot;
  EXPECT_NE(snapshot.find("Name is "), std::string::npos);
  EXPECT_NE(snapshot.find("Number of Local Groups is 0"), std::string::npos);
  node_[2]->Ok("query 3 127");
  const std::string products = qdtest::read_file(node_[2]->Dir() + "/log/qdlg.log");
  EXPECT_NE(products.find("diagFileName is "), std::string::npos) << products;
  EXPECT_EQ(products.find("FAILURE"), std::string::npos) << products;
  node_[2]->Ok("delete g1");
  EXPECT_EQ(node_[2]->Values("counts")["groups"], 1);
  node_[2]->Ok("create g1 1 3 2");  // again, now led by node 3
}

TEST_F(DriverNodes, TheCommandReachesTheDriverOfItsNodeOnly) {
  Start(NodeOptions());
  const std::string out = node_[2]->Dir() + "/driverctl.out";
  const std::string ctl = qdtest::test_bin("qdgsd_driverctl");
  EXPECT_EQ(qdtest::run_to_file(ctl, "qdgsd_driverctl", {"counts"}, out,
                                {"QD_INSTANCE_DIR=" + node_[2]->Dir()}),
            0);
  EXPECT_EQ(qdtest::read_file(out).rfind("ok constructed=", 0), 0u) << qdtest::read_file(out);
  EXPECT_EQ(qdtest::run_to_file(ctl, "qdgsd_driverctl", {"delete", "none"}, out,
                                {"QD_INSTANCE_DIR=" + node_[2]->Dir()}),
            1);
  EXPECT_EQ(qdtest::run_to_file(ctl, "qdgsd_driverctl", {"counts"}, out,
                                {"QD_INSTANCE_DIR=" + qdtest::node_dir("node9")}),
            3);
  // Another user is not served.
  const int other = qdtest::as_user(qdtest::nobody_uid, [&] {
    std::string reply;
    return node_[2]->Command("counts", &reply, 5000) == qdgsd_driver::call_result::ok ? 0 : 1;
  });
  if (other == 125) GTEST_SKIP() << "needs root to take another user";
  EXPECT_EQ(other, 1);
}

TEST_F(DriverNodes, RefusedSendsLeaveNoRecordAndAreNeverRetried) {
  Start(NodeOptions());
  node_[2]->Ok("send g1 3 1 10225");
  node_[2]->Ok("send g1 2 1 10");     // the own node: 1009
  node_[2]->Ok("send g1 1025 1 10");  // past the last node: 1015
  auto counts = node_[2]->Values("counts");
  EXPECT_EQ(counts["pending"], 0);
  EXPECT_EQ(counts["constructed"] - counts["destroyed"], 1);
  const std::string log = node_[2]->Log();
  EXPECT_NE(log.find("PrmErrno = 1009"), std::string::npos);
  EXPECT_NE(log.find("PrmErrno = 1015"), std::string::npos);
  // A message that does follow arrives, and it is the only one node 3 saw.
  node_[2]->Ok("send g1 3 1 100");
  ASSERT_TRUE(ReceivedFrom2(1, 30000));
  ::usleep(1500000);  // a retransmission of the refused one would be here by now
  EXPECT_EQ(node_[3]->Values("received")["containers"], 1);
  EXPECT_EQ(node_[3]->Log().find("plLen=10225"), std::string::npos);
  ExpectOnlyTheReceiveContainer(Settled(2), 2);
}

TEST_F(DriverNodes, AStreamResumesAfterTheReceiverIsKilledAndRestarted) {
  Start(NodeOptions());
  node_[2]->Ok("send g1 3 100 100");
  ASSERT_TRUE(ReceivedFrom2(100, 60000));
  // Killed while a stream of 1000 is on its way, and more follow while it
  // is down.
  node_[2]->Ok("send g1 3 1000 100");
  node_[3]->KillDriver();
  node_[2]->Ok("send g1 3 200 100");
  ::usleep(500000);
  ASSERT_TRUE(node_[3]->StartDriver());
  node_[3]->Ok("create g1 1 2 3");
  node_[2]->Ok("send g1 3 200 100");
  // The new receiver sees the stream go on in order up to the last counter.
  ASSERT_TRUE(
      qdtest::wait_until([&] { return node_[3]->Values("received")["next"] == 1500; }, 120000));
  auto received = node_[3]->Values("received");
  EXPECT_EQ(received["outOfOrder"], 0);
  EXPECT_GE(received["containers"], 200);
  ExpectOnlyTheReceiveContainer(Settled(2, 120000), 2);
}

}  // namespace
