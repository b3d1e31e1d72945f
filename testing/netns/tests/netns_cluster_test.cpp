// Network namespaces of a cluster: the loopback plan carries datagrams
// between members on their 127.0.0.x addresses and keeps every other
// loopback address off each member; members as hosts have their own host
// names and delayed links; teardown (stop, a signal) leaves no namespace and
// no process; bad plans are refused.  Skipped without root.
#include "netns_cluster.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "qdtest.h"

namespace {

#define SKIP_WITHOUT_NAMESPACES()                                             \
  do {                                                                        \
    if (const std::string why = netns_cluster::unavailable(); !why.empty()) { \
      GTEST_SKIP() << "namespace mode: " << why;                              \
    }                                                                         \
  } while (0)

sockaddr_in address_of(const std::string& dotted, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = inet_addr(dotted.c_str());
  return a;
}

// A datagram socket of the calling thread's namespace bound to dotted:port
// (port 0: any); -1 when it cannot bind.
int bound_socket(const std::string& dotted, uint16_t port) {
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const sockaddr_in a = address_of(dotted, port);
  if (s < 0 || bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    if (s >= 0) close(s);
    return -1;
  }
  timeval t{3, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
  return s;
}

bool names_left(const std::string& prefix) {
  DIR* d = opendir("/run/netns");
  if (!d) return false;
  bool found = false;
  while (dirent* e = readdir(d))
    found = found || std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0;
  closedir(d);
  return found;
}

bool none_alive(const std::vector<unsigned long>& inodes) {
  for (unsigned long ino : inodes)
    if (!netns_cluster::processes_in(ino).empty()) return false;
  return true;
}

TEST(NetnsCluster, LoopbackPlanCarriesDatagramsBetweenMembersOnly) {
  SKIP_WITHOUT_NAMESPACES();
  netns_cluster net;
  std::string error;
  ASSERT_TRUE(net.start_loopback({"127.0.0.2", "127.0.0.3", "127.0.0.4"}, &error)) << error;
  EXPECT_EQ(net.members(), 3);
  EXPECT_EQ(net.address(2), "127.0.0.3");
  constexpr uint16_t kPort = 40123;
  int receiver = -1;
  {
    netns_cluster::thread_in in3(net, 2);
    ASSERT_TRUE(in3.ok());
    receiver = bound_socket("127.0.0.3", kPort);
    ASSERT_GE(receiver, 0);
    // Only the member's own loopback address is local to it.
    EXPECT_EQ(bound_socket("127.0.0.2", 0), -1);
    EXPECT_EQ(bound_socket("127.0.0.1", 0), -1);
  }
  {
    netns_cluster::thread_in in2(net, 1);
    ASSERT_TRUE(in2.ok());
    const int sender = bound_socket("127.0.0.2", 0);
    ASSERT_GE(sender, 0);
    const sockaddr_in to = address_of("127.0.0.3", kPort);
    // The first datagram may go while the neighbour is still resolved.
    char got[16] = {};
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    ssize_t n = -1;
    for (int round = 0; round < 5 && n < 0; ++round) {
      ASSERT_EQ(sendto(sender, "hello", 5, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
                5);
      n = recvfrom(receiver, got, sizeof got, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    }
    EXPECT_EQ(n, 5);
    EXPECT_EQ(std::string(got, 5), "hello");
    EXPECT_EQ(std::string(inet_ntoa(from.sin_addr)), "127.0.0.2");
    close(sender);
  }
  close(receiver);
  // Back home, this thread's loopback is the host's again: 127.0.0.3 binds
  // on any port of the host's (and does not reach the member).
  const int home = bound_socket("127.0.0.3", 0);
  EXPECT_GE(home, 0);
  if (home >= 0) close(home);
}

TEST(NetnsCluster, StopKillsEveryProcessAndRemovesTheNamespaces) {
  SKIP_WITHOUT_NAMESPACES();
  netns_cluster net;
  std::string error;
  ASSERT_TRUE(net.start_loopback({"127.0.0.5", "127.0.0.6"}, &error)) << error;
  const std::string prefix = net.bridge_name().substr(0, net.bridge_name().size() - 1);
  const auto inodes = net.namespace_inodes();
  ASSERT_EQ(inodes.size(), 3u);
  // One started through spawn, one forked from a thread inside (as the
  // harness starts its processes): both go.
  const pid_t spawned = net.spawn(1, {"/bin/sleep", "600"}, "", false);
  ASSERT_GT(spawned, 0);
  pid_t forked = -1;
  {
    netns_cluster::thread_in in(net, 2);
    ASSERT_TRUE(in.ok());
    forked = qdtest::spawn("/bin/sleep", {"600"});
  }
  ASSERT_GT(forked, 0);
  ASSERT_TRUE(qdtest::wait_until([&] { return netns_cluster::processes_in(inodes[2]).size() == 1; },
                                 10000));
  net.stop();
  EXPECT_FALSE(net.started());
  EXPECT_NE(kill(spawned, 0), 0);
  EXPECT_NE(kill(forked, 0), 0);
  EXPECT_FALSE(names_left(prefix));
  EXPECT_TRUE(none_alive(inodes));
  net.stop();  // twice is harmless
}

// Host names stay inside their members (a thread and a spawned process
// see them, the test's own name stays); a delay of D ms on each link makes
// a round trip between two members at least 4 D; stop leaves no process,
// namespace or hub socket.
TEST(NetnsCluster, MembersAsHostsHaveNamesAndDelayedLinks) {
  SKIP_WITHOUT_NAMESPACES();
  char home_name[256] = {};
  ASSERT_EQ(gethostname(home_name, sizeof home_name - 1), 0);
  netns_cluster net;
  std::string error;
  ASSERT_TRUE(net.start_loopback({"127.0.0.8", "127.0.0.9"}, &error)) << error;
  EXPECT_FALSE(net.set_host_names({"hosta", "HostA"}, &error));
  EXPECT_NE(error.find("both be host"), std::string::npos) << error;
  EXPECT_FALSE(net.set_host_names({"hosta", "bad name"}, &error));
  ASSERT_TRUE(net.set_host_names({"hosta", "hostb"}, &error)) << error;
  EXPECT_EQ(net.host_name(2), "hostb");
  {
    netns_cluster::thread_in in(net, 2);
    ASSERT_TRUE(in.ok());
    char name[256] = {};
    ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
    EXPECT_STREQ(name, "hostb");
  }
  char back[256] = {};
  ASSERT_EQ(gethostname(back, sizeof back - 1), 0);
  EXPECT_STREQ(back, home_name);
  const std::string out = qdtest::node_dir("hosts") + "/hostname.out";
  const pid_t shown = net.spawn(1, {"/bin/hostname"}, out, false);
  ASSERT_GT(shown, 0);
  EXPECT_EQ(qdtest::wait_child(shown, 10000), 0);
  EXPECT_EQ(qdtest::read_file(out), "hosta\n");

  const std::string why = netns_cluster::delay_unavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  constexpr int kDelayMs = 25;
  ASSERT_TRUE(net.set_link_delay(kDelayMs, &error)) << error;
  constexpr uint16_t kPort = 40125;
  int echo = -1, asker = -1;
  {
    netns_cluster::thread_in in(net, 2);
    echo = bound_socket("127.0.0.9", kPort);
  }
  {
    netns_cluster::thread_in in(net, 1);
    asker = bound_socket("127.0.0.8", 0);
  }
  ASSERT_GE(echo, 0);
  ASSERT_GE(asker, 0);
  // The first rounds may wait for the neighbours' addresses: the fastest
  // of a few counts.
  const sockaddr_in to = address_of("127.0.0.9", kPort);
  long best_ms = -1;
  for (int round = 0; round < 6; ++round) {
    const auto t0 = std::chrono::steady_clock::now();
    char buf[8] = {};
    sockaddr_in from{};
    socklen_t len = sizeof from;
    if (sendto(asker, "ping", 4, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 4 ||
        recvfrom(echo, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len) != 4 ||
        sendto(echo, "pong", 4, 0, reinterpret_cast<const sockaddr*>(&from), len) != 4 ||
        recvfrom(asker, buf, sizeof buf, 0, nullptr, nullptr) != 4)
      continue;
    const long ms = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count());
    if (best_ms < 0 || ms < best_ms) best_ms = ms;
  }
  close(echo);
  close(asker);
  ASSERT_GE(best_ms, 0) << "no round trip across the delayed links";
  EXPECT_GE(best_ms, 4 * kDelayMs - 2);
  const std::string prefix = net.bridge_name().substr(0, net.bridge_name().size() - 1);
  const auto inodes = net.namespace_inodes();
  net.stop();
  EXPECT_FALSE(names_left(prefix));
  EXPECT_TRUE(none_alive(inodes));
}

TEST(NetnsCluster, ASignalTearsDown) {
  SKIP_WITHOUT_NAMESPACES();
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  const pid_t child = qdtest::fork_child([&] {
    close(p[0]);
    netns_cluster net;
    std::string error;
    if (!net.start_loopback({"127.0.0.7"}, &error)) return 1;
    net.spawn(1, {"/bin/sleep", "600"}, "", false);
    const std::string line = net.bridge_name() + "\n";
    if (write(p[1], line.data(), line.size()) < 0) return 1;
    pause();
    return 0;
  });
  close(p[1]);
  char buf[128] = {};
  ssize_t got = 0;
  for (int round = 0; round < 100 && got >= 0 && !std::memchr(buf, '\n', sizeof buf); ++round) {
    const ssize_t n = read(p[0], buf + got, sizeof buf - 1 - static_cast<size_t>(got));
    if (n <= 0) break;
    got += n;
  }
  close(p[0]);
  const std::string bridge(buf, std::strcspn(buf, "\n"));
  ASSERT_FALSE(bridge.empty());
  const std::string prefix = bridge.substr(0, bridge.size() - 1);
  EXPECT_TRUE(names_left(prefix));
  kill(child, SIGTERM);
  EXPECT_EQ(qdtest::wait_child(child, 20000), 128 + SIGTERM);
  EXPECT_FALSE(names_left(prefix));
}

TEST(NetnsCluster, RefusesBadPlans) {
  SKIP_WITHOUT_NAMESPACES();
  struct Case {
    std::vector<std::string> addresses;
    const char* why;
  };
  const Case cases[] = {
      {{}, "no member"},
      {{"10.0.0.1"}, "outside 127.0.0.0/8"},
      {{"127.0.0.0"}, "the network's own address"},
      {{"127.0.0.2", "127.0.0.2"}, "a repeated address"},
      {{"127.0.0.x"}, "not an address"},
  };
  for (const Case& c : cases) {
    netns_cluster net;
    std::string error;
    EXPECT_FALSE(net.start_loopback(c.addresses, &error)) << c.why;
    EXPECT_FALSE(error.empty()) << c.why;
    EXPECT_FALSE(net.started()) << c.why;
  }
  netns_cluster net;
  std::string error;
  EXPECT_FALSE(net.start(0, &error));
  EXPECT_FALSE(net.start(201, &error));
}

// Another user than root is told why, and makes nothing.
TEST(NetnsCluster, WithoutRootSaysWhy) {
  SKIP_WITHOUT_NAMESPACES();
  const int rc = qdtest::as_user(qdtest::nobody_uid, [] {
    netns_cluster net;
    std::string error;
    const bool refused = !net.start_loopback({"127.0.0.2"}, &error);
    return refused && error == "needs root (network namespaces)" &&
                   netns_cluster::unavailable() == error
               ? 0
               : 1;
  });
  EXPECT_EQ(rc, 0);
}

}  // namespace
