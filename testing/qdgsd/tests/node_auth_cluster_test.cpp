// Node traffic on a real three-node domain is the cluster's own: a process
// of another user that holds a down node's ports and beats and sends as it
// is not taken for the node (the survivors see it die, its datagrams are
// dropped and noted) and its hold on the ports is a start-up error naming
// the port and the holder; a node with another cluster key stays out and
// the survivors' logs say why; datagrams replayed, altered or made up from
// a node's address and port (raw sockets) change no view.  Every restart of
// a node is a new epoch of its senders, taken by the others.
#include <arpa/inet.h>
#include <grp.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "gsd_cluster_fixture.h"
#include "qdkey.h"
#include "qdrm.h"
#include "qdtest.h"
#include "qdtsd_conf.h"
#include "supp_cluster_support.h"

namespace {

using supp_cluster::IdOf;
using supp_cluster::kEvent;
using supp_cluster::kSettle;
using supp_cluster::Lines;

struct ThreeDaemons {
  static gsd_cluster::options Options() { return supp_cluster::Daemons(3); }
};

// A process of another user (nobody) that holds node's heartbeat and,
// when asked, messaging ports and sends made-up beats and messaging
// datagrams as that node to every other node, every interval, until it is
// killed.  Its pid once it holds the ports, else -1.
pid_t Impostor(gsd_cluster::cluster& c, int node, bool heartbeat, bool messaging) {
  const uint32_t me = inet_addr(c.address(node).c_str());
  int ready[2];
  if (pipe(ready) != 0) return -1;
  const pid_t pid = qdtest::fork_child([&]() -> int {
    close(ready[0]);
    if (setgroups(0, nullptr) != 0 || setgid(qdtest::nobody_uid) != 0 ||
        setuid(qdtest::nobody_uid) != 0)
      return 125;
    auto bound = [&](uint16_t port) {
      const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = me;
      return bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? s : -1;
    };
    const int hb = heartbeat ? bound(c.heartbeat_port()) : -2;
    const int rm = messaging ? bound(c.messaging_port()) : -2;
    if (hb == -1 || rm == -1) return 3;
    if (write(ready[1], "h", 1) != 1) return 4;
    close(ready[1]);
    std::mt19937 random(static_cast<unsigned>(getpid()));
    for (uint32_t beat = 1; beat < 100000; ++beat) {
      for (int to = 1; to <= c.size(); ++to) {
        if (to == node) continue;
        sockaddr_in dest{};
        dest.sin_family = AF_INET;
        dest.sin_addr.s_addr = inet_addr(c.address(to).c_str());
        if (hb >= 0) {
          qdtsd::beat_datagram b{
              {qdtsd::kBeatMagic, static_cast<uint32_t>(node), static_cast<uint32_t>(node), beat},
              {}};
          for (auto& byte : b.trailer.mac) byte = static_cast<uint8_t>(random());
          dest.sin_port = htons(c.heartbeat_port());
          sendto(hb, &b, beat % 2 ? sizeof b : sizeof b.words, 0,
                 reinterpret_cast<sockaddr*>(&dest), sizeof dest);
        }
        if (rm >= 0) {
          struct {
            PrmMsgHeader h;
            qdkey::trailer t;
          } m{};
          m.h.src = static_cast<int16_t>(node);
          m.h.dst = static_cast<int16_t>(to);
          m.h.type = PRM_TYPE_SYNC_REQUEST;
          m.t.epoch = ~0ull;
          m.t.counter = beat;
          for (auto& byte : m.t.mac) byte = static_cast<uint8_t>(random());
          dest.sin_port = htons(c.messaging_port());
          sendto(rm, &m, sizeof m, 0, reinterpret_cast<sockaddr*>(&dest), sizeof dest);
        }
      }
      usleep(static_cast<useconds_t>(c.settings().interval_ms) * 1000);
    }
    return 0;
  });
  close(ready[1]);
  pollfd p{ready[0], POLLIN, 0};
  char byte = 0;
  const bool holding = pid > 0 && poll(&p, 1, 10000) == 1 && read(ready[0], &byte, 1) == 1;
  close(ready[0]);
  if (pid > 0 && !holding) {
    kill(pid, SIGKILL);
    qdtest::wait_child(pid, 5000);
    return -1;
  }
  return pid;
}

void Stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  qdtest::wait_child(pid, 10000);
}

class NodeAuthCluster : public supp_cluster::DomainCluster<ThreeDaemons> {
 protected:
  // A subscriber of "HostMembership" on node 1.
  void Watch() {
    static int runs = 0;
    file_ = C().log_dir(1) + "/auth." + std::to_string(++runs) + ".out";
    ASSERT_TRUE(supp_cluster::StartWatch(
        C(), 1, {"-s", "HostMembership", "-n", "1000", "-t", "900"}, file_, &watch_));
    ASSERT_TRUE(qdtest::wait_until([&] { return !Notes().empty(); }, kEvent));
  }
  void TearDown() override {
    Stop(watch_);
    supp_cluster::DomainCluster<ThreeDaemons>::TearDown();
  }
  std::vector<std::string> Notes() const {
    return Lines(qdtest::read_file(file_), "subscription ");
  }
  bool NoteAfter(size_t after, const std::string& part, int timeout_ms) const {
    return qdtest::wait_until(
        [&] {
          const auto n = Notes();
          for (size_t i = after; i < n.size(); ++i)
            if (n[i].find(part) != std::string::npos) return true;
          return false;
        },
        timeout_ms);
  }
  // Node 3's daemon and topology daemon gone: the node is down.
  void TakeDown(int n) {
    C().set_restart(n, false);
    ASSERT_TRUE(C().stop_beats(n));
    ASSERT_TRUE(C().kill_daemon(n));
    ASSERT_TRUE(C().kill_topology(n));
  }
  // The node back, a new incarnation (and new epochs); the survivors take
  // it again.
  void BringUp(int n, size_t after) {
    ASSERT_TRUE(C().start_topology(n));
    ASSERT_TRUE(C().start_daemon(n, true));
    ASSERT_TRUE(supp_cluster::DomainEstablished(C(), n));
    EXPECT_TRUE(NoteAfter(after, "changing=[" + IdOf(0, n) + "]", kSettle))
        << qdtest::read_file(file_);
  }
  // qdtsd of node n started by hand (the harness would wait for it to
  // serve): its exit code and output.
  int TopologyAlone(int n, std::string* out) {
    const std::string path = C().log_dir(n) + "/qdtsd.alone";
    const int rc = qdtest::run_to_file(
        qdtest::bin("qdtsd"), "qdtsd", {"-f", C().node_dir(n) + "/qdtsd.conf"}, path,
        {"QD_INSTANCE_DIR=" + C().node_dir(n), "QD_NODE_ADDRESS=" + C().address(n)}, 10000);
    *out = qdtest::read_file(path);
    return rc;
  }
  // The detection time and the daemon's reaction, with room for a loaded
  // machine.
  int DeathWithin() const { return C().settings().interval_ms * C().settings().missed + 20000; }

  pid_t watch_ = -1;
  std::string file_;
};

TEST_F(NodeAuthCluster, AnotherUserHoldingADownNodesPortsIsNotTakenForIt) {
  if (geteuid() != 0) GTEST_SKIP() << "another user's process needs root";
  ASSERT_NO_FATAL_FAILURE(Watch());
  const size_t before = Notes().size();
  ASSERT_NO_FATAL_FAILURE(TakeDown(3));
  const pid_t impostor = Impostor(C(), 3, true, true);
  ASSERT_GT(impostor, 0);
  // The survivors see node 3 die although "its" beats go on.
  EXPECT_TRUE(NoteAfter(before, "changing=[" + IdOf(0, 3) + "]", DeathWithin()))
      << qdtest::read_file(file_);
  // Its beats and datagrams are dropped and noted, once a minute.
  for (int n : {1, 2}) {
    EXPECT_TRUE(C().wait_log(n, "qdtsd.log", "heartbeats of node 3 adapter 3: ", kEvent))
        << C().log(n, "qdtsd.log");
    EXPECT_TRUE(C().wait_log(n, "qdlg.log", "dropped", kEvent)) << C().log(n, "qdlg.log");
    EXPECT_NE(C().log(n, "qdlg.log").find("from node 3"), std::string::npos);
  }
  const size_t died = Notes().size();
  // While the ports are held the node cannot start, and says who holds them.
  std::string out;
  EXPECT_EQ(TopologyAlone(3, &out), 1);
  EXPECT_NE(out.find("qdtsd: cannot bind the heartbeat port " +
                     std::to_string(C().heartbeat_port()) + ": Address already in use"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("held by user nobody (uid 65534)"), std::string::npos) << out;
  Stop(impostor);
  // The messaging port alone: the daemon's start-up error names it.
  const pid_t holder = Impostor(C(), 3, false, true);
  ASSERT_GT(holder, 0);
  ASSERT_TRUE(C().start_topology(3));
  const int failed = C().count(3, "qdgsd.log", "PrmInit(qdgs_remote) failed");
  ASSERT_TRUE(C().start_daemon(3, false));
  EXPECT_TRUE(C().wait_log(3, "qdgsd.log", "PrmInit(qdgs_remote) failed", kEvent, failed + 1));
  EXPECT_NE(C().log(3, "qdgsd.log")
                .find("cannot bind UDP port " + std::to_string(C().messaging_port()) + " on " +
                      C().address(3)),
            std::string::npos)
      << C().log(3, "qdgsd.log");
  EXPECT_NE(C().log(3, "qdgsd.log").find("held by user nobody (uid 65534)"), std::string::npos);
  Stop(holder);
  ASSERT_TRUE(qdtest::wait_until([&] { return C().daemon_pid(3) == 0; }, kEvent));
  C().kill_topology(3);
  ASSERT_NO_FATAL_FAILURE(BringUp(3, died));
}

TEST_F(NodeAuthCluster, ANodeWithAnotherKeyStaysOutAndTheLogsSayWhy) {
  ASSERT_NO_FATAL_FAILURE(Watch());
  const size_t before = Notes().size();
  ASSERT_NO_FATAL_FAILURE(TakeDown(3));
  EXPECT_TRUE(NoteAfter(before, "changing=[" + IdOf(0, 3) + "]", DeathWithin()));
  const size_t died = Notes().size();
  qdkey::cluster_key key{}, other{};
  std::string error;
  ASSERT_TRUE(qdkey::load_key_file(qdkey::key_path(C().node_dir(3)), &key, &error)) << error;
  ASSERT_TRUE(qdkey::new_key(&other));
  // Without a key neither daemon starts, and each says so with the path.
  const std::string path = qdkey::key_path(C().node_dir(3));
  ASSERT_EQ(::unlink(path.c_str()), 0);
  std::string out;
  EXPECT_EQ(TopologyAlone(3, &out), 1);
  EXPECT_EQ(out, "qdtsd: no cluster key: " + path + "\n");
  ASSERT_TRUE(qdkey::write_key(C().node_dir(3), other, &error)) << error;
  const int noted = C().count(1, "qdtsd.log", "heartbeats of node 3 adapter 3: ");
  ASSERT_TRUE(C().start_topology(3));
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_TRUE(C().start_daemon(3, false));
  EXPECT_TRUE(C().wait_log(3, "qdgsd.log", "no cluster key: " + path, kEvent))
      << C().log(3, "qdgsd.log");
  ASSERT_TRUE(qdtest::wait_until([&] { return C().daemon_pid(3) == 0; }, kEvent));
  ASSERT_TRUE(qdkey::write_key(C().node_dir(3), other, &error)) << error;
  ASSERT_TRUE(C().start_daemon(3, false));  // alone, it takes its time to serve
  EXPECT_TRUE(C().wait_log(1, "qdtsd.log",
                           "heartbeats of node 3 adapter 3: 1 dropped since the last note, the "
                           "latest failing the cluster key's MAC (forged, or that node's cluster "
                           "key differs from ours)",
                           kEvent, noted + 1))
      << C().log(1, "qdtsd.log");
  // Node 3 stays out: node 1's subscriber sees no join for a while, and its
  // messaging datagrams, if any, are dropped as well.
  std::this_thread::sleep_for(std::chrono::milliseconds(3000));
  EXPECT_EQ(Notes().size(), died) << qdtest::read_file(file_);
  // With the cluster's key again it comes back.
  ASSERT_NO_FATAL_FAILURE(TakeDown(3));
  ASSERT_TRUE(qdkey::write_key(C().node_dir(3), key, &error)) << error;
  ASSERT_NO_FATAL_FAILURE(BringUp(3, died));
}

// The IPv4 packets of the messaging port seen on the loopback interface
// until `stop` is set (at most a minute).
std::vector<std::string> Capture(uint16_t port, const std::atomic<bool>& stop) {
  std::vector<std::string> out;
  const int s = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
  if (s < 0) return out;
  timeval tv{0, 100000};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  static char buffer[70000];
  while (!stop && std::chrono::steady_clock::now() < end && out.size() < 5000) {
    const ssize_t n = recv(s, buffer, sizeof buffer, 0);
    if (n < static_cast<ssize_t>(sizeof(iphdr) + sizeof(udphdr))) continue;
    const auto* ip = reinterpret_cast<const iphdr*>(buffer);
    if (ip->protocol != IPPROTO_UDP) continue;
    const auto* udp = reinterpret_cast<const udphdr*>(buffer + ip->ihl * 4);
    if (ntohs(udp->dest) == port) out.emplace_back(buffer, static_cast<size_t>(n));
  }
  close(s);
  return out;
}

TEST_F(NodeAuthCluster, ReplayedAlteredAndMadeUpDatagramsChangeNoView) {
  if (geteuid() != 0) GTEST_SKIP() << "raw sockets need root";
  ASSERT_NO_FATAL_FAILURE(Watch());
  // Node 3 goes and comes back while the messaging port is watched: its
  // leave and join and their protocols are on the wire, from two epochs of
  // node 3.
  const size_t before = Notes().size();
  std::vector<std::string> packets;
  std::atomic<bool> stop{false};
  std::thread capture([&] { packets = Capture(C().messaging_port(), stop); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_NO_FATAL_FAILURE(TakeDown(3));
  const bool left = NoteAfter(before, "changing=[" + IdOf(0, 3) + "]", DeathWithin());
  const size_t died = Notes().size();
  ASSERT_NO_FATAL_FAILURE(BringUp(3, died));
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  stop = true;
  capture.join();
  ASSERT_TRUE(left);
  const size_t settled = Notes().size();
  ASSERT_GT(packets.size(), 3u);
  // Sent again as they were, with one byte of the payload changed, and as
  // random payloads of the same addresses and ports.
  const int raw = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
  ASSERT_GE(raw, 0);
  std::mt19937 random(7);
  const int dropped1 = C().count(1, "qdlg.log", "node messaging: dropped");
  for (int round = 0; round < 3; ++round) {
    for (std::string p : packets) {
      auto* ip = reinterpret_cast<iphdr*>(p.data());
      auto* udp = reinterpret_cast<udphdr*>(p.data() + ip->ihl * 4);
      const size_t payload = ip->ihl * 4 + sizeof(udphdr);
      if (p.size() <= payload) continue;
      if (round == 1) p[payload + random() % (p.size() - payload)] ^= 0x20;
      if (round == 2)
        for (size_t i = payload; i < p.size(); ++i) p[i] = static_cast<char>(random());
      udp->check = 0;  // none: the payload may have changed
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_addr.s_addr = ip->daddr;
      sendto(raw, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  close(raw);
  // Dropped and noted; no view changed; the domain goes on.
  EXPECT_TRUE(C().wait_log(1, "qdlg.log", "node messaging: dropped", kEvent, dropped1 + 1))
      << C().log(1, "qdlg.log");
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  EXPECT_EQ(Notes().size(), settled) << qdtest::read_file(file_);
  for (int n = 1; n <= 3; ++n) EXPECT_TRUE(supp_cluster::DomainEstablished(C(), n)) << n;
  // And a real change still reaches node 1's subscriber.
  ASSERT_TRUE(C().restart_daemon(2, true));
  EXPECT_TRUE(NoteAfter(settled, "changing=[" + IdOf(0, 2) + "]", kSettle))
      << qdtest::read_file(file_);
  ASSERT_TRUE(supp_cluster::DomainEstablished(C(), 2));
}

}  // namespace
