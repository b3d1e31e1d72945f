// The core group-services wrapper on real daemons: one map host
// (qdgl_gs_host, commanded through wrapper_host.h) per node of a
// three-node domain of qdgsd name-server test daemons replicates "set k v"
// requests; requests and replies around the 2048-byte piece size travel
// whole; the cluster state proposal ends in RUNNING with quorum; a host
// killed in the middle of a request leaves by failure and the others go on
// serving; a killed daemon shuts its node's host down and the host writes
// its statistics report.  On a four-node domain (hosts on nodes 2 to 4) a
// partition {2} | {1, 3, 4} and its heal: no request hangs, node 2's host
// shuts down with its daemon, the others' maps agree.
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "gsd_cluster_fixture.h"
#include "qdtest.h"
#include "supp_cluster_support.h"
#include "wrapper_host.h"

namespace {

using supp_cluster::kEvent;

const char kGroup[] = "wrap25map";

// The domains: hosts on nodes kFirstHost to the last.
struct ThreeDaemons {
  static constexpr int kFirstHost = 1;
  static gsd_cluster::options Options() { return supp_cluster::Daemons(3); }
};
// Node 1 without a host, to side with nodes 3 and 4 when node 2 is cut off.
struct FourDaemons {
  static constexpr int kFirstHost = 2;
  static gsd_cluster::options Options() { return supp_cluster::Daemons(4); }
};

// A map host on a node, commanded through its FIFO.
struct Host : wrapper_host::Host {
  bool serving = true;  // false once its wrapper has shut down
  // How many texts the service read equal text (find: contain it).
  size_t Count(const std::string& text) const { return Number("count ", text); }
  size_t Found(const std::string& part) const { return Number("found ", part); }
  size_t Number(const std::string& answer, const std::string& text) const {
    const std::string command = answer == "count " ? "count " : "find ";
    const std::string a = Ask(command + text, answer);
    return a.empty() ? static_cast<size_t>(-1) : std::stoul(a.substr(answer.size()));
  }
};

template <typename Config>
class GsWrapperHosts : public GsdClusterFixture<Config> {
  using Base = GsdClusterFixture<Config>;

 protected:
  static gsd_cluster::cluster& C() { return Base::Cluster(); }

  // The hosts end on their own ("exit": a serving host's wrapper is still
  // joined, its dispatch thread waiting in the client library): each exits
  // with 0 and none leaves a sanitizer report.
  static void TearDownTestSuite() {
    for (auto& h : hosts_)
      if (h && h->pid > 0) {
        EXPECT_TRUE(h->Send("exit")) << "host " << h->node;
        EXPECT_EQ(qdtest::wait_child(h->pid, kEvent), 0) << "host " << h->node;
        EXPECT_EQ(qdtest::read_file(h->out).find("Sanitizer"), std::string::npos)
            << qdtest::read_file(h->out);
      }
    hosts_.clear();
    Base::TearDownTestSuite();
  }

  void SetUp() override {
    Base::SetUp();
    if (this->HasFatalFailure() || this->IsSkipped()) return;
    if (!hosts_.empty()) return;
    for (int n = 1; n <= C().size(); ++n)
      ASSERT_TRUE(supp_cluster::DomainEstablished(C(), n)) << "node " << n << " has no domain";
    // One at a time: the first to join proposes the cluster state alone.
    // "joined" says only that the join was asked for: each host's join is
    // approved on every host before the next starts (a request made while
    // a join runs collides, and a join not yet done misses the request).
    for (int n = Config::kFirstHost; n <= C().size(); ++n) {
      hosts_.push_back(Start(n));
      ASSERT_NE(hosts_.back()->Await("joined"), "") << "host " << n << " did not join";
      for (size_t k = 0; k < hosts_.size(); ++k) {
        const Host& h = *hosts_[k];
        const size_t approvals = hosts_.size() - k;
        ASSERT_TRUE(
            qdtest::wait_until([&] { return h.Count("approved explicit ") == approvals; }, kEvent))
            << "host " << h.node << " for the join of " << n << ": " << Texts(h);
      }
    }
  }

  static std::unique_ptr<Host> Start(int n) {
    static int runs = 0;
    auto h = std::make_unique<Host>();
    wrapper_host::Launch(C(), n, "gshost." + std::to_string(++runs), "qdgl_gs_host",
                         {kGroup, "1000"}, {}, *h);
    return h;
  }

  // The texts a host's service read, for failure messages.
  static std::string Texts(const Host& h) {
    const size_t skip = h.Lines().size();
    if (!h.Send("texts") || h.Await("texts end", kEvent, skip).empty()) return "(none)";
    std::string all;
    const auto lines = h.Lines();
    for (size_t i = skip; i < lines.size() && lines[i] != "texts end"; ++i) all += lines[i] + "\n";
    return all;
  }

  // The provider id the texts name for the host on node n (instance 1).
  static std::string Provider(int n) { return std::to_string((n << 16) | 1); }

  // Proposes text from host h and returns the outcome text ("" when none).
  static std::string Propose(const Host& h, const std::string& text) {
    static int ids = 0;
    const std::string id = std::to_string(++ids);
    const std::string line = h.Ask("propose " + id + " " + text, "outcome " + id + " ");
    return line.empty() ? "" : line.substr(9 + id.size());
  }

  // Waits until every live host's map equals want.
  static bool MapsAre(const std::string& want) {
    return qdtest::wait_until(
        [&] {
          for (auto& h : hosts_)
            if (h->pid > 0 && h->serving && h->Ask("map", "map") != want) return false;
          return true;
        },
        kEvent);
  }

  inline static std::vector<std::unique_ptr<Host>> hosts_;
};

using GsWrapperCluster = GsWrapperHosts<ThreeDaemons>;
using GsWrapperPartition = GsWrapperHosts<FourDaemons>;

// Each host's set is read by every service thread as a first-phase provider
// message from its proposer, the proposer reads the approval and the reply,
// and the three maps end equal.
TEST_F(GsWrapperCluster, ThreeHostsReplicateSets) {
  for (size_t i = 0; i < hosts_.size(); ++i) {
    const Host& h = *hosts_[i];
    const std::string text = "set k" + std::to_string(h.node) + " v" + std::to_string(h.node);
    EXPECT_EQ(Propose(h, text), "approved explicit ok") << "host " << h.node;
    const std::string read = "n_phase 1 explicit " + Provider(h.node) + " message " + text;
    for (auto& s : hosts_)
      EXPECT_TRUE(qdtest::wait_until([&] { return s->Count(read) == 1u; }, kEvent))
          << "host " << s->node << " for " << h.node << ": " << Texts(*s);
  }
  EXPECT_TRUE(MapsAre("map k1=v1 k2=v2 k3=v3"));
}

// Requests around the piece size are served once, whole, on every host;
// replies up to a whole piece reach the requester whole.
TEST_F(GsWrapperCluster, RequestsAndRepliesAroundThePieceSize) {
  const Host& h = *hosts_[0];
  for (size_t with_nul : {2047u, 2048u, 2049u, 5000u}) {
    const std::string text(with_nul - 1, 'x');
    EXPECT_EQ(Propose(h, text), "approved explicit len " + std::to_string(with_nul)) << with_nul;
    const std::string read = "n_phase 1 explicit " + Provider(h.node) + " message " + text;
    for (auto& s : hosts_)
      EXPECT_TRUE(qdtest::wait_until([&] { return s->Count(read) == 1u; }, kEvent))
          << "host " << s->node << ", " << with_nul << " bytes";
  }
  for (int n = 2030; n <= 2048; ++n)
    EXPECT_EQ(Propose(h, "reply " + std::to_string(n)),
              "approved explicit " + std::string(static_cast<size_t>(n - 1), 'r'))
        << n;
}

// The cluster state proposal ends in RUNNING on every host: quorum, and the
// cluster-enabled semaphore posted once.
TEST_F(GsWrapperCluster, ClusterStateRunningWithQuorum) {
  // The hosts propose RUNNING with the votes that carry no answer (a
  // request whose reply is empty); the request's approval commits it.
  for (auto& h : hosts_) ASSERT_TRUE(h->Send("state running"));
  // Each host has taken its state before the request (it reads its
  // commands in order).
  for (auto& h : hosts_) ASSERT_NE(h->Ask("status", "status "), "") << "host " << h->node;
  EXPECT_EQ(Propose(*hosts_[0], "reply 1"), "approved explicit ");
  for (auto& h : hosts_) {
    std::string status;
    (void)qdtest::wait_until(
        [&] {
          status = h->Ask("status", "status ");
          return status.find(" quorum=1 enabled=1 ") != std::string::npos;
        },
        kEvent);
    EXPECT_NE(status.find(" warnings=0 quorum=1 enabled=1 size=3 done=0"), std::string::npos)
        << "host " << h->node << ": " << status;
  }
}

// Requests of two hosts at once: both are approved (the one that collides
// is proposed again after the collision wait) and every service reads
// each once.
TEST_F(GsWrapperCluster, RequestsOfTwoHostsAtOnceBothFinish) {
  ASSERT_TRUE(hosts_[0]->Send("propose 801 set both1 a"));
  ASSERT_TRUE(hosts_[1]->Send("propose 802 set both2 b"));
  EXPECT_NE(hosts_[0]->Await("outcome 801 approved explicit ok"), "") << Texts(*hosts_[0]);
  EXPECT_NE(hosts_[1]->Await("outcome 802 approved explicit ok"), "") << Texts(*hosts_[1]);
  for (auto& s : hosts_)
    for (int n : {1, 2}) {
      const std::string read = "n_phase 1 explicit " + Provider(n) + " message set both" +
                               std::to_string(n) + (n == 1 ? " a" : " b");
      EXPECT_TRUE(qdtest::wait_until([&] { return s->Count(read) == 1u; }, kEvent))
          << "host " << s->node << ": " << Texts(*s);
    }
}

// A host killed with kill -9 while its request is under way: the others'
// requests complete, the dead member leaves by failure and the maps of the
// survivors stay equal.
TEST_F(GsWrapperCluster, HostKilledMidRequestLeavesTheOthersServing) {
  Host& dead = *hosts_[2];
  ASSERT_TRUE(dead.Send("propose 900 set dying 1"));
  kill(dead.pid, SIGKILL);
  EXPECT_EQ(qdtest::wait_child(dead.pid, kEvent), 128 + SIGKILL);
  dead.pid = -1;
  // A request whose protocol runs while the dead member is given up is
  // approved by default (its vote is missing).
  for (size_t i = 0; i < 2; ++i) {
    const std::string outcome = Propose(*hosts_[i], i == 0 ? "set after1 x" : "set after2 y");
    EXPECT_TRUE(outcome == "approved explicit ok" || outcome == "approved by_default ok")
        << "host " << hosts_[i]->node << ": " << outcome;
  }
  for (int i = 0; i < 2; ++i) {
    const Host& s = *hosts_[i];
    EXPECT_TRUE(qdtest::wait_until([&] { return s.Found(" failure remote ") == 1; }, kEvent))
        << "host " << s.node;
    std::string status;
    EXPECT_TRUE(qdtest::wait_until(
        [&] {
          status = s.Ask("status", "status ");
          return status.find(" size=2 ") != std::string::npos;
        },
        kEvent))
        << "host " << s.node << ": " << status;
  }
  const std::string m0 = hosts_[0]->Ask("map", "map");
  EXPECT_NE(m0.find(" after1=x after2=y"), std::string::npos) << m0;
  EXPECT_EQ(hosts_[1]->Ask("map", "map"), m0);
}

// kill -9 of node 2's daemon: its host reads "shutdown", its wait for the
// shutdown returns, and its statistics report holds the counts.
TEST_F(GsWrapperCluster, DaemonKilledShutsItsHostDown) {
  const Host& h = *hosts_[1];
  ASSERT_TRUE(C().kill_daemon(h.node));
  EXPECT_NE(h.Await("event shutdown"), "");
  EXPECT_TRUE(qdtest::wait_until([&] { return h.Count("shutdown") == 1u; }, kEvent));
  const std::string trc = C().node_dir(h.node) + "/trc/qdgl_gs.trc";
  std::string report;
  EXPECT_TRUE(qdtest::wait_until(
      [&] {
        report = qdtest::read_file(trc);
        return report.find("qdgl_gs_warning.num_warnings") != std::string::npos;
      },
      kEvent))
      << trc;
  EXPECT_NE(report.find("qdgl_gscb_statistics.num_local_requests              = "),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("qdgl_gs_warning.num_warnings (internal logic error)  = 0\r\n"),
            std::string::npos)
      << report;
}

}  // namespace

namespace {

// The domain cut into {2} | {1, 3, 4} while requests of hosts 2 and 3 are
// under way, a request on each side during the cut, then the heal: no
// request hangs (each ends with its outcome text, empty when its wrapper
// shut down, or its exception); node 2's daemon leaves its domain for the
// better one with a name-server exit status and its host reads
// "shutdown"; the maps of the hosts still serving agree.
TEST_F(GsWrapperPartition, PartitionAndHealLeaveTheServingMapsEqual) {
  Host& lone = *hosts_[0];
  const Host& h3 = *hosts_[1];
  const Host& h4 = *hosts_[2];
  ASSERT_EQ(lone.node, 2);
  EXPECT_EQ(Propose(h3, "set before 1"), "approved explicit ok");
  ASSERT_TRUE(MapsAre("map before=1"));
  const size_t exits = C().exits(2).size();
  ASSERT_TRUE(lone.Send("propose 701 set lone 1"));
  ASSERT_TRUE(h3.Send("propose 702 set many 1"));
  ASSERT_TRUE(C().partition({{2}, {1, 3, 4}}));

  // Each side sees the other's members leave by failure (the daemon
  // proposes a failure leave: no provider in the header), the survivors
  // naming one of themselves.
  for (const Host* s : {&h3, &h4})
    EXPECT_TRUE(qdtest::wait_until([&] { return s->Found(" failure remote " + Provider(3)) >= 1; },
                                   2 * kEvent))
        << "host " << s->node << ": " << Texts(*s);
  EXPECT_TRUE(qdtest::wait_until([&] { return lone.Found(" failure remote ") >= 1; }, 2 * kEvent))
      << Texts(lone);
  // Both sides serve during the cut.
  ASSERT_TRUE(lone.Send("propose 703 set cut2 x"));
  ASSERT_TRUE(h4.Send("propose 704 set cut34 y"));
  const std::vector<std::pair<const Host*, std::string>> requests = {
      {&lone, "701"}, {&h3, "702"}, {&lone, "703"}, {&h4, "704"}};
  for (const auto& [h, id] : requests)
    EXPECT_NE(h->Await("outcome " + id + " ", 2 * kEvent), "") << "host " << h->node << " " << id;

  ASSERT_TRUE(C().heal());
  EXPECT_TRUE(wrapper_host::LeftDomain(C(), 2, exits, supp_cluster::kSettle))
      << "node 2's daemon did not leave its domain";
  EXPECT_NE(lone.Await("event shutdown"), "");
  EXPECT_TRUE(qdtest::wait_until([&] { return lone.Count("shutdown") == 1u; }, kEvent));
  lone.serving = false;

  // The hosts still serving agree, also on a request after the heal.
  EXPECT_EQ(Propose(h4, "set after 1"), "approved explicit ok");
  // Node 3 applies the approved change when its daemon's notification
  // reaches it, which may come after node 4's answer.
  std::string m3;
  EXPECT_TRUE(qdtest::wait_until(
      [&] {
        m3 = h3.Ask("map", "map");
        return m3.find(" after=1") != std::string::npos;
      },
      kEvent))
      << m3;
  EXPECT_NE(m3.find(" cut34=y"), std::string::npos) << m3;
  EXPECT_EQ(m3.find(" cut2="), std::string::npos) << m3;
  EXPECT_TRUE(MapsAre(m3)) << m3;
}

}  // namespace
