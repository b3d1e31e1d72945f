// The topology client against the stand-in daemon qdtsd as real processes:
// initialisation and lookups, the subscription request as the daemon
// receives it, node and adapter events from real heartbeats, the daemon's
// death, and three nodes (127.0.0.2 to .4) watching each other.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "qdkey.h"
#include "qdtest.h"
#include "qdts.h"
#include "qdts_test_util.h"
#include "qdtsd_conf.h"
#include "qdwin/node.h"

using namespace qdts_test;

namespace {

// The client settings and the daemon configuration both take this name, so the two must agree for
// the client to find its daemon.
constexpr const char* kServer = "qdtsd";
// In milliseconds. With kMissed this gives 100 * 4 = 400 ms of silence before a node counts as
// dead.
constexpr int kInterval = 100;
constexpr int kMissed = 4;

// Kills without warning and then reaps the child. The guard matters: kill() with -1 would signal
// every process the user may signal, and with 0 the test's own process group. Tests that stop a
// daemon early set its pid to -1, so that TearDown does not signal a reaped pid.
void stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  qdtest::wait_child(pid, 5000);
}

// Splits the command at white space, so "isolate 1 2" becomes three arguments and no argument can
// hold a blank. The directory picks the daemon that is addressed. The exit status comes back: the
// tests expect 0 for a command carried out and 1 for a refused one.
int ctl(const std::string& dir, const std::string& command) {
  std::vector<std::string> args;
  std::istringstream in(command);
  for (std::string w; in >> w;) args.push_back(w);
  const pid_t p = qdtest::spawn(qdtest::bin("qdtsctl"), args, {"QD_INSTANCE_DIR=" + dir});
  return qdtest::wait_child(p, 15000);
}

// Waits for the next event whose name is `name` (others are skipped).
int next_event(const char* name, Hb_Event* event, Hb_Group* group, int timeout_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (int i = 0; i < 1000 && std::chrono::steady_clock::now() < end; ++i) {
    // Waits in slices of 200 ms so that the deadline is looked at between them; the call can
    // overrun timeout_ms by about one slice.
    Hb_Timeout t{0, 200000};
    char got[HB_GROUP_NAME_SIZE];
    if (hb_get_event_message(&t, event, got, group) == HB_SUCCESS) {
      // An event with another name is consumed here and lost to later calls, so a test that awaits
      // several names must ask for them in their order of arrival.
      if (strcmp(got, name) == 0) return HB_SUCCESS;
    } else if (hb_get_errno() != HB_ETIMEDOUT) {
      return HB_FAILURE;
    }
  }
  // Set by hand because the last client call may have succeeded with an event of another name,
  // which would leave no timeout for the caller to see.
  set_hb_errno(HB_ETIMEDOUT);
  return HB_FAILURE;
}

std::set<int> nodes_of(Hb_Group* g) {
  std::set<int> out;
  short n;
  // Each call to the next function gets the number the previous one returned, so n must not be
  // changed in between. The size bound ends a walk that keeps giving new numbers.
  for (int rc = hb_get_first_node(g, &n); rc == HB_SUCCESS && out.size() < 2000;
       rc = hb_get_next_node(g, &n))
    out.insert(n);
  return out;
}

// Keeps the adapter number and drops the instance value of the id; a test that needs the value
// asks hb_get_adapter_id.
std::set<int> adapters_of(Hb_Group* g) {
  std::set<int> out;
  Hb_Adapter_Id id;
  for (int rc = hb_get_first_adapter(g, &id); rc == HB_SUCCESS && out.size() < 7000;
       rc = hb_get_next_adapter(g, &id))
    out.insert(id.adapter);
  return out;
}

// ---- one node of four, two adapters each (127.0.0.20 to .27) ----

class StandinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Chosen first because the configuration of each daemon contains it. The peer uses the same
    // port, which works because each daemon binds its own loopback addresses.
    port_ = free_udp_port();
    home_ = qdwin::instance_dir();
    write_settings(kServer);
    pid_ = start_standin(home_, standin_conf(kServer, 0, 4, 2, 20, port_, kInterval, kMissed),
                         kServer);
    // A failure here skips the test body but TearDown still runs, and the pids that start as -1
    // make its stop() calls harmless.
    ASSERT_GT(pid_, 0);
  }
  void TearDown() override {
    // The client lets go of the daemon before the daemon is killed, so ending the session does not
    // run into a dead peer.
    hb_terminate();
    stop(pid_);
    stop(peer_);
  }
  // Starts the stand-in of node 1 in a directory of its own.
  void start_peer() {
    // The instance directory holds the key and the configuration and is how ctl finds a daemon, so
    // two daemons cannot share one.
    peer_dir_ = qdtest::node_dir("node1");
    peer_ = start_standin(peer_dir_, standin_conf(kServer, 1, 4, 2, 20, port_, kInterval, kMissed),
                          kServer);
    ASSERT_GT(peer_, 0);
  }
  int port_ = 0;
  std::string home_, peer_dir_;
  pid_t pid_ = -1, peer_ = -1;
};

TEST_F(StandinTest, InitAndLookupsMatchTheConfiguration) {
  ASSERT_EQ(hb_init(), HB_SUCCESS);
  short me = -1;
  ASSERT_EQ(hb_get_my_node_number(&me), HB_SUCCESS);
  EXPECT_EQ(me, 0);
  int n = 0;
  EXPECT_EQ(hb_get_number_of_configured_nodes(&n), HB_SUCCESS);
  EXPECT_EQ(n, 4);
  EXPECT_EQ(hb_get_number_of_configured_adapters(&n), HB_SUCCESS);
  EXPECT_EQ(n, 8);
  EXPECT_EQ(hb_get_number_of_configured_networks(&n), HB_SUCCESS);
  EXPECT_EQ(n, 2);
  struct row {
    short node;
    int column;
    const char* address;
    const char* type;
  } rows[] = {{0, 0, "127.0.0.20", "en0"}, {0, 1, "127.0.0.21", "en1"},
              {1, 0, "127.0.0.22", "en0"}, {2, 1, "127.0.0.25", "en1"},
              {3, 0, "127.0.0.26", "en0"}, {3, 1, "127.0.0.27", "en1"}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.address);
    short a = -1, node = -1, back = -1;
    ASSERT_EQ(hb_get_adapter_number_by_node_number(r.node, r.column, &a), HB_SUCCESS);
    // Adapters are numbered node by node: node 2, column 1 is adapter 2 * 2 + 1 = 5, and its
    // address is 127.0.0.(20 + 5).
    EXPECT_EQ(a, r.node * 2 + r.column);
    EXPECT_EQ(hb_get_node_number_by_adapter_number(a, &node), HB_SUCCESS);
    EXPECT_EQ(node, r.node);
    int address = 0;
    EXPECT_EQ(hb_get_adapter_address_by_number(a, &address), HB_SUCCESS);
    // The client hands addresses out as signed int; the cast compares the bit pattern with the
    // unsigned value from ip().
    EXPECT_EQ(static_cast<uint32_t>(address), ip(r.address));
    EXPECT_EQ(hb_get_adapter_number_by_address(address, &back), HB_SUCCESS);
    EXPECT_EQ(back, a);
    char type[HB_ADAPTER_TYPE_SIZE];
    EXPECT_EQ(hb_get_adapter_type_by_number(a, type), HB_SUCCESS);
    EXPECT_STREQ(type, r.type);
  }
  short a;
  // With two adapters per node the columns are 0 and 1, so 2 is the first one out of range.
  EXPECT_EQ(hb_get_adapter_number_by_node_number(2, 2, &a), HB_FAILURE);
  EXPECT_EQ(hb_get_errno(), HB_ERANGE);
  EXPECT_EQ(hb_get_adapter_number_by_address(static_cast<int>(ip("127.0.0.99")), &a), HB_FAILURE);
  EXPECT_EQ(hb_get_errno(), HB_ENOADAPTER);
  short net;
  EXPECT_EQ(hb_get_network_number_by_name("net1", &net), HB_SUCCESS);
  EXPECT_EQ(net, 1);
  // This node's own route is there at once; the others are not alive.
  char route[HB_ROUTE_BYTES];
  short count = 0;
  ASSERT_EQ(hb_read_ip_route(0, route, &count), HB_SUCCESS);
  EXPECT_EQ(count, 1);
  uint32_t first;
  // Copied out because a char array need not be aligned for a 32-bit read.
  memcpy(&first, route, 4);
  EXPECT_EQ(first, ip("127.0.0.20"));
  EXPECT_EQ(hb_read_ip_route(1, route, &count), HB_FAILURE);
  EXPECT_EQ(hb_get_errno(), HB_ENOROUTE);
}

TEST_F(StandinTest, SubscriptionArrivesAsTheWholeRecord) {
  // hb_init is not called in this test, so the calls below also show that a client can subscribe
  // without it.
  Hb_Subscription_Group g{};
  ASSERT_EQ(hb_add_all_nodes_to_subscription_group(&g), HB_SUCCESS);
  ASSERT_EQ(hb_subscribe("govikd_pm_client", &g, 7), HB_SUCCESS);
  Hb_Event e;
  Hb_Group group;
  ASSERT_EQ(next_event("govikd_pm_client", &e, &group, 5000), HB_SUCCESS);
  EXPECT_EQ(e, Hb_New_Group);
  // The subscription names four nodes, but the first event lists only the live ones, and no peer
  // has been started.
  EXPECT_EQ(nodes_of(&group), (std::set<int>{0}));
  ASSERT_EQ(hb_unsubscribe("govikd_pm_client"), HB_SUCCESS);
  // The daemon writes its log in another process, so the test polls. It waits for the later
  // request; once that is logged, the subscription that came before it is there too.
  EXPECT_TRUE(qdtest::wait_until(
      [&] {
        return qdtest::read_file(qdwin::log_dir() + "/qdtsd_requests.log").find("code 30") !=
               std::string::npos;
      },
      5000));
  const std::string log = qdtest::read_file(qdwin::log_dir() + "/qdtsd_requests.log");
  // The name and option are those passed to hb_subscribe, the client is this process and the count
  // is the four nodes of the group. In this record and the next, length exceeds word3 by the same
  // 76: 896 - 820 and 93 - 17.
  EXPECT_NE(log.find("code 29 length 896 word3 820 client " + std::to_string(getpid()) +
                     " kind 1 option 7 name govikd_pm_client count 4"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("code 30 length 93 word3 17"), std::string::npos) << log;
}

TEST_F(StandinTest, NodeAndAdapterEventsFollowThePeersLife) {
  Hb_Subscription_Group nodes{}, net0{};
  ASSERT_EQ(hb_add_all_nodes_to_subscription_group(&nodes), HB_SUCCESS);
  ASSERT_EQ(hb_subscribe("govikd_pm_client", &nodes, 7), HB_SUCCESS);
  ASSERT_EQ(hb_empty_subscription_group(&net0), HB_SUCCESS);
  ASSERT_EQ(hb_add_network_to_subscription_group(&net0, 0), HB_SUCCESS);
  ASSERT_EQ(hb_subscribe("ethernet0", &net0, 7), HB_SUCCESS);
  Hb_Event e;
  Hb_Group g;
  // The waits follow the order of the two subscriptions, since next_event would throw away this
  // event while looking for "ethernet0".
  ASSERT_EQ(next_event("govikd_pm_client", &e, &g, 5000), HB_SUCCESS);
  EXPECT_EQ(e, Hb_New_Group);
  ASSERT_EQ(next_event("ethernet0", &e, &g, 5000), HB_SUCCESS);
  EXPECT_EQ(e, Hb_New_Group);
  // Node 0 also has adapter 1, but that one is on network 1 and so outside this group.
  EXPECT_EQ(adapters_of(&g), (std::set<int>{0}));
  Hb_Adapter_Id leader;
  ASSERT_EQ(hb_get_group_leader_id(&g, &leader), HB_SUCCESS);
  EXPECT_EQ(leader.adapter, 0);

  start_peer();
  // Node 1 joins; so does its adapter on network 0 (adapter 2), with the
  // instance number its type text carries.
  std::set<int> joined_nodes, joined_adapters;
  // The two joins may come in either order, so this loop takes events directly and sorts them by
  // name; next_event would drop one of them. Ten waits of one second bound it.
  for (int i = 0; i < 10 && (joined_nodes.empty() || joined_adapters.empty()); ++i) {
    Hb_Timeout t{1, 0};
    char name[HB_GROUP_NAME_SIZE];
    if (hb_get_event_message(&t, &e, name, &g) != HB_SUCCESS) continue;
    ASSERT_EQ(e, Hb_Join) << name;
    if (strcmp(name, "govikd_pm_client") == 0)
      joined_nodes = nodes_of(&g);
    else
      joined_adapters = adapters_of(&g);
    if (strcmp(name, "ethernet0") == 0) {
      Hb_Adapter_Id id;
      ASSERT_EQ(hb_get_adapter_id(&g, 2, &id), HB_SUCCESS);
      EXPECT_EQ(id.value, 0);
    }
  }
  EXPECT_EQ(joined_nodes, (std::set<int>{1}));
  // Node 1 owns adapters 2 and 3, and only 2 is on network 0.
  EXPECT_EQ(joined_adapters, (std::set<int>{2}));
  char route[HB_ROUTE_BYTES];
  short count;
  ASSERT_EQ(hb_read_ip_route(1, route, &count), HB_SUCCESS);

  // The peer's daemon dies: node and adapter deaths.
  stop(peer_);
  peer_ = -1;
  std::set<int> dead_nodes, dead_adapters;
  // Same scheme as for the joins: either death may come first, and an event of another kind ends
  // the test.
  for (int i = 0; i < 10 && (dead_nodes.empty() || dead_adapters.empty()); ++i) {
    Hb_Timeout t{1, 0};
    char name[HB_GROUP_NAME_SIZE];
    if (hb_get_event_message(&t, &e, name, &g) != HB_SUCCESS) continue;
    ASSERT_EQ(e, Hb_Death) << name;
    if (strcmp(name, "govikd_pm_client") == 0)
      dead_nodes = nodes_of(&g);
    else
      dead_adapters = adapters_of(&g);
  }
  EXPECT_EQ(dead_nodes, (std::set<int>{1}));
  EXPECT_EQ(dead_adapters, (std::set<int>{2}));
  // Read without a wait, so the route must already be withdrawn when both death events have been
  // delivered.
  EXPECT_EQ(hb_read_ip_route(1, route, &count), HB_FAILURE);
  EXPECT_EQ(hb_get_errno(), HB_ENOROUTE);
}

// A UDP socket bound to address:port with both reuse options asked for;
// the errno of the bind, 0 when it was bound (and is then left open).
int bind_udp(uint32_t address, int port) {
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return errno;
  const int on = 1;
  // Linux lets UDP sockets share an address and port only if all of them ask for it. Asking here
  // means that a refusal comes from the daemon's socket and not from this one.
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  setsockopt(s, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = address;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // Saved first because close() may overwrite errno.
    const int e = errno;
    close(s);
    return e;
  }
  return 0;
}

TEST_F(StandinTest, NoOtherProcessCanBindTheHeartbeatPort) {
  // Not even one of the same user: the daemon binds without reuse.
  EXPECT_EQ(bind_udp(ip("127.0.0.20"), port_), EADDRINUSE);
  // The daemon holds the port on both of its adapters, so each address is tried.
  EXPECT_EQ(bind_udp(ip("127.0.0.21"), port_), EADDRINUSE);
  if (geteuid() != 0) GTEST_SKIP() << "binding as another user needs root";
  EXPECT_EQ(
      qdtest::as_user(qdtest::nobody_uid,
                      [&] { return bind_udp(ip("127.0.0.20"), port_) == EADDRINUSE ? 0 : 1; }),
      0);
}

// How a forger sends node 1's beats.
enum class forgery { other_port, no_trailer, other_key, replay, genuine };

// Node 1's daemon is never started here, so a "node 1 joined" line in the log can only come from
// the forged beats.
TEST_F(StandinTest, BeatsWithoutTheClusterKeyOrFromAnotherPortAreNotTaken) {
  // Node 1's beats, sent from its adapter's address for many intervals: from
  // another port, without the trailer, under another key; then sealed as
  // node 1 seals them, from the heartbeat port; once node 1 is dead again,
  // those genuine beats once more, as a replay.
  qdkey::cluster_key key{}, other{};
  std::string error;
  ASSERT_TRUE(qdkey::load_key_file(qdkey::key_path(home_), &key, &error)) << error;
  ASSERT_TRUE(qdkey::new_key(&other));
  // Filled by the genuine round and read by the replay round, which therefore has to come later;
  // at() would throw on an empty list.
  std::vector<qdtsd::beat_datagram> genuine;
  const auto forge = [&](forgery how) {
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(how == forgery::other_port ? 0 : port_));
    a.sin_addr.s_addr = ip("127.0.0.22");
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(s);
      return false;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port_));
    to.sin_addr.s_addr = ip("127.0.0.20");
    qdkey::sealer sealer(how == forgery::other_key ? other : key, qdkey::kLabelHeartbeat);
    // 3 * 4 = 12 beats at 100 ms make about 1.2 s, three times the detection time, so a daemon
    // that accepted them would have reported the join by the end.
    for (uint32_t seq = 1; seq <= 3 * kMissed; ++seq) {
      qdtsd::beat_datagram beat{{qdtsd::kBeatMagic, 1, 2, seq}, {}};
      // The seal covers the receiver's address as well as the words, so both must be final before
      // this call.
      sealer.seal(to.sin_addr.s_addr, beat.words, sizeof beat.words, &beat.trailer);
      if (how == forgery::genuine) genuine.push_back(beat);
      // Replaces the freshly sealed beat with the recorded one, trailer included; beat seq 1 is
      // entry 0.
      if (how == forgery::replay) beat = genuine.at(seq - 1);
      const size_t size = how == forgery::no_trailer ? sizeof beat.words : sizeof beat;
      sendto(s, &beat, size, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      usleep(kInterval * 1000);
    }
    close(s);
    return true;
  };
  const std::string log = qdwin::log_dir() + "/qdtsd.log";
  const auto count = [&](const std::string& what) {
    const std::string text = qdtest::read_file(log);
    size_t n = 0;
    // Moves on one character after each hit, and the log is read afresh on every call, so lines
    // added since the last count are seen.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  for (forgery how : {forgery::other_port, forgery::no_trailer, forgery::other_key}) {
    SCOPED_TRACE(static_cast<int>(how));
    ASSERT_TRUE(forge(how));
    EXPECT_EQ(count("node 1 joined"), 0u) << qdtest::read_file(log);
  }
  // One note for the adapter within the minute, naming the likely cause.
  EXPECT_EQ(count("heartbeats of node 1 adapter 2: 1 dropped since the last note, the latest "
                  "failing the cluster key's MAC"),
            1u)
      << qdtest::read_file(log);
  // This shorter text also matches the note above, so a count of one means the three rounds left
  // that note for node 1 and no other.
  EXPECT_EQ(count("heartbeats of node 1"), 1u) << qdtest::read_file(log);
  ASSERT_TRUE(forge(forgery::genuine));
  EXPECT_TRUE(qdtest::wait_until([&] { return count("node 1 joined") == 1; }, 5000))
      << qdtest::read_file(log);
  // The genuine beats have ended, so silence alone brings this about. The replay must wait for it:
  // while node 1 is alive, an accepted beat would add no new "joined" line to count.
  ASSERT_TRUE(qdtest::wait_until([&] { return count("node 1 died") == 1; }, 5000))
      << qdtest::read_file(log);
  ASSERT_TRUE(forge(forgery::replay));
  EXPECT_EQ(count("node 1 joined"), 1u) << qdtest::read_file(log);
}

TEST_F(StandinTest, NoClusterKeyNoStart) {
  const std::string dir = qdtest::node_dir("keyless");
  // Success of the unlink also proves that node_dir had put a key there, so its absence is what
  // this test is about.
  ASSERT_EQ(::unlink(qdkey::key_path(dir).c_str()), 0);
  // A configuration like the peer's, so that the missing key is the reason for the exit.
  ASSERT_TRUE(qdtest::write_file(dir + "/qdtsd.conf",
                                 standin_conf(kServer, 1, 4, 2, 20, port_, kInterval, kMissed)));
  const std::string out = dir + "/out";
  EXPECT_EQ(qdtest::run_to_file(qdtest::bin("qdtsd"), "qdtsd", {"-f", dir + "/qdtsd.conf"}, out,
                                {"QD_INSTANCE_DIR=" + dir}, 10000),
            1);
  // Compares the whole output, so any further message fails the test as well.
  EXPECT_EQ(qdtest::read_file(out), "qdtsd: no cluster key: " + qdkey::key_path(dir) + "\n");
}

TEST_F(StandinTest, DaemonKilledGivesTheClientsErrors) {
  ASSERT_EQ(hb_init(), HB_SUCCESS);
  stop(pid_);
  pid_ = -1;
  Hb_Event e;
  Hb_Group g;
  char name[HB_GROUP_NAME_SIZE];
  Hb_Timeout t{5, 0};
  EXPECT_EQ(hb_get_event_message(&t, &e, name, &g), HB_FAILURE);
  // The dead connection has to be noticed; a mere wait until the five seconds are over would give
  // HB_ETIMEDOUT.
  EXPECT_EQ(hb_get_errno(), HB_EBADMSG);
  EXPECT_EQ(hb_node_is_down(1), HB_FAILURE);
  EXPECT_EQ(hb_get_errno(), HB_ESEND);
  char route[HB_ROUTE_BYTES];
  short count;
  EXPECT_EQ(hb_get_route(1, route, &count), HB_FAILURE);
  EXPECT_EQ(hb_get_errno(), HB_ESEND);
}

TEST_F(StandinTest, ConfigurationUpdateReachesTheClient) {
  // The client must be connected before the reload, or it could start with the new configuration
  // and get no update event.
  ASSERT_EQ(hb_init(), HB_SUCCESS);
  std::string conf = standin_conf(kServer, 0, 4, 2, 20, port_, kInterval, kMissed);
  conf += "network 1 renamed ethernet\n";
  // The 24 characters are the whole old line with its newline. The appended line does not match
  // the search, as its name differs. If the old line were absent, replace() would throw.
  conf.replace(conf.find("network 1 net1 ethernet\n"), 24, "");
  {
    // The block closes the stream, which puts the text on disk before the daemon is told to read
    // it.
    std::ofstream f(home_ + "/qdtsd.conf", std::ios::trunc);
    f << conf;
  }
  ASSERT_EQ(ctl(home_, "reload"), 0);
  Hb_Event e;
  Hb_Group g;
  // The test has subscribed to nothing; this event reaches the client all the same.
  ASSERT_EQ(next_event("Hb_Config_Group", &e, &g, 5000), HB_SUCCESS);
  EXPECT_EQ(e, Hb_Config_Update);
  short net = -1;
  EXPECT_EQ(hb_get_network_number_by_name("renamed", &net), HB_SUCCESS);
  EXPECT_EQ(net, 1);
  EXPECT_EQ(ctl(home_, "bogus"), 1);
}

// ---- three nodes, 127.0.0.2 to .4, watching each other ----

// An observer process of one node: subscribes to all nodes and writes one
// line per node event to the pipe ("N" members, "D" node, "J" node).
int observe(const std::string& dir, int out) {
  // Runs in a forked child, so the test's own environment stays as it is. It comes before the
  // settings and the first client call so that they use this node's directory.
  setenv("QD_INSTANCE_DIR", dir.c_str(), 1);
  write_settings(kServer);
  Hb_Subscription_Group g{};
  if (hb_add_all_nodes_to_subscription_group(&g) != HB_SUCCESS) return 1;
  if (hb_subscribe("govikd_pm_client", &g, 7) != HB_SUCCESS) return 2;
  for (int i = 0; i < 3000; ++i) {  // 3000 * 100 ms at most
    Hb_Timeout t{0, 100000};
    Hb_Event e;
    Hb_Group group;
    char name[HB_GROUP_NAME_SIZE];
    if (hb_get_event_message(&t, &e, name, &group) != HB_SUCCESS) {
      // A quiet slice is normal. Any other error ends the process with 3, and the reader then
      // finds no more lines.
      if (hb_get_errno() == HB_ETIMEDOUT) continue;
      return 3;
    }
    // Any event that is neither a new group nor a death is written as a join. Numbers come from a
    // set and so in rising order: nodes 1 and 2 dying together give "D 1 2".
    std::string line = e == Hb_New_Group ? "N" : e == Hb_Death ? "D" : "J";
    for (int n : nodes_of(&group)) line += " " + std::to_string(n);
    line += "\n";
    if (write(out, line.data(), line.size()) < 0) return 0;
  }
  return 0;
}

// Node n has one adapter, also numbered n, at 127.0.0.(2 + n). Nodes 0 and 1 get an observer
// process each; node 2 has none because it is the one that the tests kill and silence.
class ThreeNodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = free_udp_port();
    for (int n = 0; n < 3; ++n) {
      dirs_[n] = qdtest::node_dir("node" + std::to_string(n));
      ASSERT_EQ(pipe(pipes_[n]), 0);
    }
    for (int n = 0; n < 3; ++n) start_node(n);
    for (int n = 0; n < 2; ++n) {
      // Copied to locals so that the child's lambda holds plain values and does not reach into the
      // fixture.
      const int fd = pipes_[n][1];
      const std::string dir = dirs_[n];
      observers_[n] = qdtest::fork_child([dir, fd] { return observe(dir, fd); });
      // While the parent kept this end open, its reads could not reach end of file after the
      // observer had gone.
      close(pipes_[n][1]);
    }
  }
  void TearDown() override {
    // Observers go first, so they do not see their daemons die.
    for (pid_t p : observers_) stop(p);
    for (pid_t p : daemons_) stop(p);
    for (auto& p : pipes_) close(p[0]);
  }
  void start_node(int n) {
    daemons_[n] = start_standin(
        dirs_[n], standin_conf(kServer, n, 3, 1, 2, port_, kInterval, kMissed), kServer);
    // A failed assertion returns from this function only; the caller goes on.
    ASSERT_GT(daemons_[n], 0);
  }
  // Reads observer lines until one equals want; false after timeout_ms.
  bool expect_line(int n, const std::string& want, int timeout_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (int i = 0; i < 1000; ++i) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      // Lines already buffered are used up before the pipe is polled, because one read may bring
      // several lines, or part of one that stays here until its newline arrives.
      const size_t nl = buffers_[n].find('\n');
      if (nl != std::string::npos) {
        const std::string line = buffers_[n].substr(0, nl);
        buffers_[n].erase(0, nl + 1);
        // Done before the comparison so that members_ also follows the lines that are skipped.
        // Lines read here are gone for later calls.
        track(n, line);
        if (line == want) return true;
        continue;
      }
      pollfd p{pipes_[n][0], POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[256];
      const ssize_t got = read(pipes_[n][0], buf, sizeof buf);
      if (got <= 0) return false;
      buffers_[n].append(buf, static_cast<size_t>(got));
    }
    return false;
  }
  // Follows the observer's view until it sees all three nodes alive.
  bool all_alive(int n, int timeout_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (members_[n].size() < 3 && std::chrono::steady_clock::now() < end) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      // No observer writes this text, so the call just reads and tracks whatever comes until its
      // slice of at most 200 ms is over.
      expect_line(n, "\x01", static_cast<int>(left.count() > 200 ? 200 : left.count()));
    }
    return members_[n].size() == 3;
  }
  void track(int n, const std::string& line) {
    std::istringstream in(line);
    std::string kind;
    in >> kind;
    // A new group replaces the view, the other kinds change it: "N 0", "J 1 2", "D 2" leave {0,
    // 1}.
    if (kind == "N") members_[n].clear();
    for (int x; in >> x;) {
      if (kind == "D")
        members_[n].erase(x);
      else
        members_[n].insert(x);
    }
  }
  int port_ = 0;
  std::string dirs_[3];
  int pipes_[3][2] = {};
  pid_t daemons_[3] = {-1, -1, -1};
  pid_t observers_[2] = {-1, -1};
  std::string buffers_[3];
  std::set<int> members_[3];
};

TEST_F(ThreeNodeTest, KilledNodeIsReportedDeadThenJoinsAgain) {
  for (int n = 0; n < 2; ++n) ASSERT_TRUE(all_alive(n, 10000)) << "observer " << n;
  // Detection takes `missed` intervals; the bound allows for scheduling.
  const int detection = kInterval * kMissed;
  const auto killed = std::chrono::steady_clock::now();
  stop(daemons_[2]);
  daemons_[2] = -1;
  for (int n = 0; n < 2; ++n)
    EXPECT_TRUE(expect_line(n, "D 2", detection + 3000)) << "observer " << n;
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - killed);
  // The last beat may have left up to one interval before the kill. If it left 90 ms before, four
  // missed intervals are over only 310 ms after the kill, hence the bound of 400 - 100 = 300 ms.
  EXPECT_GE(took.count(), detection - kInterval);  // not before the beats were missed
  start_node(2);
  for (int n = 0; n < 2; ++n) EXPECT_TRUE(expect_line(n, "J 2", 5000)) << "observer " << n;
}

TEST_F(ThreeNodeTest, StoppedHeartbeatsAndPartitions) {
  for (int n = 0; n < 2; ++n) ASSERT_TRUE(all_alive(n, 10000)) << "observer " << n;
  // The daemon process lives on and still answers qdtsctl; only its heartbeats cease, which the
  // others cannot tell from a death.
  ASSERT_EQ(ctl(dirs_[2], "stop"), 0);
  for (int n = 0; n < 2; ++n) EXPECT_TRUE(expect_line(n, "D 2", 5000)) << "observer " << n;
  ASSERT_EQ(ctl(dirs_[2], "start"), 0);
  for (int n = 0; n < 2; ++n) EXPECT_TRUE(expect_line(n, "J 2", 5000)) << "observer " << n;
  // The beats of one adapter alone (node 2's only one); another node's
  // adapter or a number outside the table is refused.
  EXPECT_EQ(ctl(dirs_[2], "stop 0"), 1);
  EXPECT_EQ(ctl(dirs_[2], "stop 9"), 1);
  ASSERT_EQ(ctl(dirs_[2], "stop 2"), 0);
  for (int n = 0; n < 2; ++n) EXPECT_TRUE(expect_line(n, "D 2", 5000)) << "observer " << n;
  ASSERT_EQ(ctl(dirs_[2], "start 2"), 0);
  for (int n = 0; n < 2; ++n) EXPECT_TRUE(expect_line(n, "J 2", 5000)) << "observer " << n;
  // Partition {0} | {1, 2}.
  ASSERT_EQ(ctl(dirs_[0], "isolate 1 2"), 0);
  // Each node is told for itself whom to cut off, so both sides of the partition need the command.
  ASSERT_EQ(ctl(dirs_[1], "isolate 0"), 0);
  ASSERT_EQ(ctl(dirs_[2], "isolate 0"), 0);
  // The two deaths may come as one event or as two. With "D 1" and "D 2" the expected line never
  // appears, but the tracked view has shrunk to {0} by the time the right side is evaluated.
  EXPECT_TRUE(expect_line(0, "D 1 2", 5000) || members_[0] == std::set<int>{0});
  EXPECT_TRUE(expect_line(1, "D 0", 5000));
  for (int n = 0; n < 3; ++n) ASSERT_EQ(ctl(dirs_[n], "heal"), 0);
  // The deaths above took nodes out of both views, so a full view requires their joins to have
  // arrived.
  EXPECT_TRUE(all_alive(0, 5000));
  EXPECT_TRUE(all_alive(1, 5000));
}

}  // namespace
