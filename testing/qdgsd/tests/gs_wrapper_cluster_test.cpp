// The core group-services wrapper on real daemons: one map host
// (qdgl_gs_host) per node of a three-node domain of qdgsd name-server test
// daemons replicates "set k v" requests; requests and replies around the
// 2048-byte piece size travel whole; the cluster state proposal ends in
// RUNNING with quorum; a host killed in the middle of a request leaves by
// failure and the others go on serving; a killed daemon shuts its node's
// host down and the host writes its statistics report.
//
// Each host reads its commands from a FIFO (the harness gives clients no
// standard input) and writes its answers into a file the test polls.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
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

constexpr int kNodes = 3;
const char kGroup[] = "wrap25map";

struct ThreeDaemons {
  static gsd_cluster::options Options() { return supp_cluster::Daemons(kNodes); }
};

// A map host on a node, commanded through its FIFO.
struct Host : wrapper_host::Host {
  // How many texts the service read equal text (find: contain it).
  size_t Count(const std::string& text) const { return Number("count ", text); }
  size_t Found(const std::string& part) const { return Number("found ", part); }
  size_t Number(const std::string& answer, const std::string& text) const {
    const std::string command = answer == "count " ? "count " : "find ";
    const std::string a = Ask(command + text, answer);
    return a.empty() ? static_cast<size_t>(-1) : std::stoul(a.substr(answer.size()));
  }
};

class GsWrapperCluster : public GsdClusterFixture<ThreeDaemons> {
 protected:
  static gsd_cluster::cluster& C() { return Cluster(); }

  static void TearDownTestSuite() {
    for (auto& h : hosts_)
      if (h && h->pid > 0) {
        kill(h->pid, SIGKILL);
        (void)qdtest::wait_child(h->pid, kEvent);
      }
    hosts_.clear();
    GsdClusterFixture<ThreeDaemons>::TearDownTestSuite();
  }

  void SetUp() override {
    GsdClusterFixture<ThreeDaemons>::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    if (!hosts_.empty()) return;
    for (int n = 1; n <= kNodes; ++n)
      ASSERT_TRUE(supp_cluster::DomainEstablished(C(), n)) << "node " << n << " has no domain";
    // One at a time: the first to join proposes the cluster state alone.
    // "joined" says only that the join was asked for: each host's join is
    // approved on every host before the next starts (a request made while
    // a join runs collides, and a join not yet done misses the request).
    for (int n = 1; n <= kNodes; ++n) {
      hosts_.push_back(Start(n));
      ASSERT_NE(hosts_.back()->Await("joined"), "") << "host " << n << " did not join";
      for (int k = 1; k <= n; ++k) {
        const Host& h = *hosts_[static_cast<size_t>(k - 1)];
        const size_t approvals = static_cast<size_t>(n - k + 1);
        ASSERT_TRUE(
            qdtest::wait_until([&] { return h.Count("approved explicit ") == approvals; }, kEvent))
            << "host " << k << " for the join of " << n << ": " << Texts(h);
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
            if (h->pid > 0 && h->Ask("map", "map") != want) return false;
          return true;
        },
        kEvent);
  }

  inline static std::vector<std::unique_ptr<Host>> hosts_;
};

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

// A host killed with kill -9 while its request is under way: the others'
// requests complete, the dead member leaves by failure and the maps of the
// survivors stay equal.
TEST_F(GsWrapperCluster, HostKilledMidRequestLeavesTheOthersServing) {
  Host& dead = *hosts_[2];
  ASSERT_TRUE(dead.Send("propose 900 set dying 1"));
  kill(dead.pid, SIGKILL);
  EXPECT_EQ(qdtest::wait_child(dead.pid, kEvent), 128 + SIGKILL);
  dead.pid = -1;
  EXPECT_EQ(Propose(*hosts_[0], "set after1 x"), "approved explicit ok");
  EXPECT_EQ(Propose(*hosts_[1], "set after2 y"), "approved explicit ok");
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
