// The compatibility group-services wrapper on real daemons: one map host
// (wygl_gs_host) per node of a three-node domain of qdgsd name-server test
// daemons, joined to a group whose name has 20 characters.  Requests end
// with the approved text and every host applies them in one order; state
// 'R' reaches every host and its start-up semaphore is posted; a 3000-byte
// reply leaves in two pieces; a held host's requests wait for its start-up;
// requests of several nodes at once all finish; a host killed in the middle
// of a request leaves by failure while the others go on; a host quits
// cleanly while its dispatch thread waits in the client library.  On a
// four-node domain (hosts on nodes 2 to 4) a partition {2} | {1, 3, 4} and
// its heal: no request hangs, node 2's host shuts down with its daemon, the
// others' maps agree.
//
// Each host notes the wrapper's info texts and its votes in a file of its
// own (WYGL_GS_HOST_TRACE).
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "gsd_cluster_fixture.h"
#include "qdtest.h"
#include "supp_cluster_support.h"
#include "wrapper_host.h"

namespace {

using supp_cluster::kEvent;
using wrapper_host::Host;

const char kGroup[] = "wy25_compat_group_20";  // 20 characters
static_assert(sizeof kGroup - 1 == 20);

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

template <typename Config>
class WyWrapperHosts : public GsdClusterFixture<Config> {
  using Base = GsdClusterFixture<Config>;

 protected:
  static gsd_cluster::cluster& C() { return Base::Cluster(); }

  static void TearDownTestSuite() {
    for (auto& h : hosts_)
      if (h) (void)h->Kill();
    hosts_.clear();
    Base::TearDownTestSuite();
  }

  void SetUp() override {
    Base::SetUp();
    if (this->HasFatalFailure() || this->IsSkipped()) return;
    if (started_) return;
    ASSERT_TRUE(hosts_.empty()) << "the hosts did not all start";
    for (int n = 1; n <= C().size(); ++n)
      ASSERT_TRUE(supp_cluster::DomainEstablished(C(), n)) << "node " << n << " has no domain";
    // One at a time: the first to join starts the group alone, the others
    // load the map from it.
    for (int n = Config::kFirstHost; n <= C().size(); ++n) {
      const std::string trace = C().log_dir(n) + "/wyhost.trace";
      traces_.push_back(trace);
      hosts_.push_back(wrapper_host::Start(C(), n, "wyhost", "wygl_gs_host",
                                           {kGroup, std::to_string(n), "1000"},
                                           {"WYGL_GS_HOST_TRACE=" + trace}));
      ASSERT_GT(hosts_.back()->pid, 0) << "host " << n << " did not start";
      ASSERT_EQ(hosts_.back()->Await("ready"), "ready R R")
          << "host " << n << ": " << qdtest::read_file(hosts_.back()->out);
    }
    started_ = true;
  }

  // No host wrote a sanitizer's report.
  void TearDown() override {
    for (auto& h : hosts_) {
      const std::string out = qdtest::read_file(h->out);
      EXPECT_EQ(out.find("Sanitizer"), std::string::npos) << "host " << h->node << ": " << out;
    }
    Base::TearDown();
  }

  // The provider id of the host on node n (instance 1).
  static std::string Provider(int n) { return std::to_string((n << 16) | 1); }

  // The lines of host i's trace file.
  static std::vector<std::string> Trace(size_t i) {
    return supp_cluster::Lines(qdtest::read_file(traces_[i]), "");
  }
  static size_t TraceCount(size_t i, const std::string& text) {
    const auto lines = Trace(i);
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), text));
  }

  // Host h's answer to a request of its own.
  static std::string Request(const Host& h, const std::string& words) { return h.Ask(words, ""); }

  // Sends the request words from each of hosts (at once); true when every
  // one answered "reply <id> ok ..." in time.
  static bool AllFinish(const std::vector<Host*>& hosts, const std::string& words,
                        std::string* failed) {
    static int ids = 0;
    std::vector<std::pair<Host*, std::string>> sent;
    for (Host* h : hosts) {
      const std::string id = "r" + std::to_string(++ids);
      if (!h->Send("send " + id + " " + words)) return false;
      sent.emplace_back(h, id);
    }
    for (auto& [h, id] : sent) {
      const std::string got = h->Await("reply " + id + " ");
      if (got.rfind("reply " + id + " ok", 0) != 0) {
        *failed = "host " + std::to_string(h->node) + " " + id + ": \"" + got + "\"";
        return false;
      }
    }
    return true;
  }

  // Waits until every live host answers command with the same line; that
  // line, "" when they did not agree in time.
  static std::string Agreed(const std::string& command, const std::string& prefix) {
    std::string first;
    const bool same = qdtest::wait_until(
        [&] {
          first.clear();
          for (auto& h : hosts_) {
            if (h->pid <= 0) continue;
            const std::string a = h->Ask(command, prefix);
            if (a.empty() || (!first.empty() && a != first)) return false;
            first = a;
          }
          return true;
        },
        kEvent);
    return same ? first : "";
  }

  inline static std::vector<std::unique_ptr<Host>> hosts_;
  inline static std::vector<std::string> traces_;
  inline static bool started_ = false;
};

using WyWrapperCluster = WyWrapperHosts<ThreeDaemons>;
using WyWrapperPartition = WyWrapperHosts<FourDaemons>;

// A request of each host ends with its approved reply and every host
// applies the sets in one order; the group state 'R' is on every host and
// the approvals post each host's start-up semaphore again after its own
// request reset it.
TEST_F(WyWrapperCluster, RequestsEndApprovedAndApplyInOneOrder) {
  for (auto& h : hosts_)
    EXPECT_EQ(Request(*h, "set k" + std::to_string(h->node) + " v" + std::to_string(h->node)),
              "ok ok")
        << "host " << h->node;
  EXPECT_EQ(Request(*hosts_[2], "get k1"), "ok v1");
  std::vector<Host*> all;
  for (auto& h : hosts_) all.push_back(h.get());
  std::string failed;
  for (int round = 0; round < 4; ++round)
    EXPECT_TRUE(AllFinish(all, "set r" + std::to_string(round) + " x", &failed)) << failed;
  const std::string applied = Agreed("applied", "applied ");
  EXPECT_EQ(applied.rfind("applied 15 set,k1,v1;set,k2,v2;set,k3,v3;", 0), 0u) << applied;
  for (auto& h : hosts_) {
    EXPECT_EQ(h->Ask("show", ""), "R R 7 15") << "host " << h->node;
    EXPECT_EQ(h->Ask("pending", "started"), "started") << "host " << h->node;
  }
}

// Two nodes propose at once, many times: every request finishes (a
// collision is proposed again).
TEST_F(WyWrapperCluster, RequestsOfTwoNodesAtOnceBothFinish) {
  size_t collisions = 0;
  for (size_t i = 0; i < hosts_.size(); ++i) collisions += TraceCount(i, "delayed error code = 16");
  std::string failed;
  for (int round = 0; round < 8; ++round)
    ASSERT_TRUE(AllFinish({hosts_[0].get(), hosts_[1].get()},
                          "set two" + std::to_string(round) + " y", &failed))
        << failed;
  size_t after = 0;
  for (size_t i = 0; i < hosts_.size(); ++i) after += TraceCount(i, "delayed error code = 16");
  RecordProperty("collisions", static_cast<int>(after - collisions));
  EXPECT_NE(Agreed("map", "map"), "");
}

// A reply of 3000 bytes with its NUL leaves every host as a continue vote
// carrying 2048 bytes and then an approve vote carrying the last 952; the
// requester reads it whole.
TEST_F(WyWrapperCluster, ReplyOf3000BytesLeavesInTwoPieces) {
  std::vector<size_t> before;
  for (size_t i = 0; i < hosts_.size(); ++i) before.push_back(Trace(i).size());
  const std::string got = Request(*hosts_[0], "fill 3000");
  ASSERT_EQ(got.rfind("ok f", 0), 0u) << got.substr(0, 80);
  EXPECT_EQ(got.find_first_not_of('f', 3), std::string::npos);
  for (size_t i = 0; i < hosts_.size(); ++i) {
    std::vector<std::string> votes;
    EXPECT_TRUE(qdtest::wait_until(
        [&] {
          const auto lines = Trace(i);
          votes.clear();
          for (size_t l = before[i]; l < lines.size(); ++l)
            if (lines[l].rfind("vote ", 0) == 0) votes.push_back(lines[l]);
          return std::find(votes.begin(), votes.end(), "vote 1 952") != votes.end();
        },
        kEvent));
    const auto at = std::find(votes.begin(), votes.end(), "vote 2 2048");
    ASSERT_NE(at, votes.end()) << "host " << i + 1;
    ASSERT_NE(at + 1, votes.end()) << "host " << i + 1;
    EXPECT_EQ(*(at + 1), "vote 1 952") << "host " << i + 1;
  }
}

// A host whose stage is HOLD keeps its request waiting, with the trace,
// until start-up; then the request is proposed and applied everywhere.
TEST_F(WyWrapperCluster, HeldRequestWaitsForStartup) {
  const Host& h = *hosts_[1];
  const std::string held = "WYQD group cannot process client requests right now";
  const size_t before = TraceCount(1, held);
  ASSERT_EQ(h.Ask("hold", "held"), "held");
  ASSERT_TRUE(h.Send("send h1 set held 1"));
  EXPECT_TRUE(qdtest::wait_until([&] { return TraceCount(1, held) == before + 1; }, kEvent));
  // Still waiting after a while: no protocol was started for it.
  EXPECT_EQ(h.Await("reply h1 ", 3000), "");
  EXPECT_EQ(Request(*hosts_[0], "get held"), "ok");
  ASSERT_EQ(h.Ask("ready", "readied"), "readied");
  EXPECT_EQ(h.Await("reply h1 "), "reply h1 ok ok");
  EXPECT_EQ(Agreed("get held", ""), "ok 1");
}

// kill -9 of a host in the middle of its request: the others' requests
// complete, the dead member leaves by failure and the maps stay equal.
TEST_F(WyWrapperCluster, HostKilledMidRequestLeavesTheOthersServing) {
  Host& dead = *hosts_[2];
  // A value that makes the request travel in three pieces: killed once it
  // voted continue with its second piece, while its protocol runs.
  const size_t votes = TraceCount(2, "vote 2 2048");
  ASSERT_TRUE(dead.Send("send d1 set dying " + std::string(5000, 'd')));
  EXPECT_TRUE(qdtest::wait_until([&] { return TraceCount(2, "vote 2 2048") > votes; }, kEvent));
  EXPECT_EQ(dead.Kill(), 128 + SIGKILL);
  std::string failed;
  EXPECT_TRUE(AllFinish({hosts_[0].get(), hosts_[1].get()}, "set after x", &failed)) << failed;
  EXPECT_EQ(Request(*hosts_[1], "set after2 y"), "ok ok");
  for (int i = 0; i < 2; ++i) {
    const Host& s = *hosts_[static_cast<size_t>(i)];
    std::string members;
    EXPECT_TRUE(qdtest::wait_until(
        [&] {
          members = s.Ask("members", "members ");
          return members == "members 2 failed " + Provider(3);
        },
        kEvent))
        << "host " << s.node << ": " << members;
  }
  const std::string map = Agreed("map", "map");
  EXPECT_NE(map.find(" after=x after2=y"), std::string::npos) << map;
}

// A host told to quit while its dispatch thread waits in the client library
// ends with 0 and no sanitizer report.
TEST_F(WyWrapperCluster, QuitWhileDispatchWaitsIsClean) {
  Host& h = *hosts_[1];
  ASSERT_TRUE(h.Send("quit"));
  EXPECT_EQ(qdtest::wait_child(h.pid, kEvent), 0);
  h.pid = -1;
  const std::string out = qdtest::read_file(h.out);
  for (const char* bad : {"runtime error", "wygl_gs_host:"})
    EXPECT_EQ(out.find(bad), std::string::npos) << out;
  // The last host goes on serving alone.
  EXPECT_EQ(Request(*hosts_[0], "set alone 1"), "ok ok");
}

}  // namespace

namespace {

// Hosts 2 and 3 each send a request, and the domain is cut into {2} |
// {1, 3, 4} while they are under way; each side then serves a request of
// its own, and the cut heals while node 2's host requests again and again
// and host 3 has a request under way.  No request hangs: each ends with its
// reply or "fatal".  Node 2's daemon leaves its domain for the better one
// with a name-server exit status; its host hears of the daemon's death, its
// dispatch thread quits the client library and its requests end "fatal".
// The maps of hosts 3 and 4 agree, also after a new request.
TEST_F(WyWrapperPartition, PartitionAndHealLeaveTheServingMapsEqual) {
  const size_t exits = C().exits(2).size();
  Host& lone = *hosts_[0];
  ASSERT_EQ(lone.node, 2);
  const Host& h3 = *hosts_[1];
  const Host& h4 = *hosts_[2];
  ASSERT_EQ(Request(h3, "set before 1"), "ok ok");
  ASSERT_EQ(Agreed("map", "map"), "map before=1");
  ASSERT_TRUE(lone.Send("send p1 set lone 1"));
  ASSERT_TRUE(h3.Send("send p2 set many 1"));
  ASSERT_TRUE(C().partition({{2}, {1, 3, 4}}));

  // Each side sees the other's members leave by failure.
  for (const Host* s : {&h3, &h4}) {
    std::string members;
    EXPECT_TRUE(qdtest::wait_until(
        [&] {
          members = s->Ask("members", "members ");
          return members.rfind("members 2 failed ", 0) == 0 &&
                 members.find(Provider(2)) != std::string::npos;
        },
        2 * kEvent))
        << "host " << s->node << ": " << members;
  }
  std::string alone;
  EXPECT_TRUE(qdtest::wait_until(
      [&] {
        alone = lone.Ask("members", "members ");
        return alone.rfind("members 1 failed ", 0) == 0 && alone != "members 1 failed -";
      },
      2 * kEvent))
      << alone;
  // Both sides serve during the cut.
  ASSERT_TRUE(lone.Send("send p3 set cut2 x"));
  ASSERT_TRUE(h4.Send("send p4 set cut34 y"));
  const std::vector<std::pair<const Host*, std::string>> requests = {
      {&lone, "p1"}, {&h3, "p2"}, {&lone, "p3"}, {&h4, "p4"}};
  for (const auto& [h, id] : requests) {
    const std::string got = h->Await("reply " + id + " ", 2 * kEvent);
    EXPECT_TRUE(got.rfind("reply " + id + " ok", 0) == 0 || got == "reply " + id + " fatal")
        << "host " << h->node << " " << id << ": \"" << got << "\"";
    if (id == "p3" || id == "p4") {
      EXPECT_EQ(got, "reply " + id + " ok ok");
    }
  }

  // Node 2's host requests until one fails, so that one is in flight when
  // its daemon goes.
  ASSERT_TRUE(lone.Send("repeat p5 set heal2 z"));
  ASSERT_TRUE(h3.Send("send p6 set heal34 w"));
  ASSERT_TRUE(C().heal());
  EXPECT_TRUE(wrapper_host::LeftDomain(C(), 2, exits, supp_cluster::kSettle))
      << "node 2's daemon did not leave its domain";
  // Node 2's host hears of its daemon's death, its dispatch thread quits
  // the client library, and a request there ends with its exception.
  EXPECT_TRUE(qdtest::wait_until(
      [&] { return TraceCount(0, "GVK_GROUP_SERVICES_HAS_DIED_HORRIBLY") == 1; }, kEvent));
  EXPECT_TRUE(
      qdtest::wait_until([&] { return lone.Ask("down", "down ") == "down shutdown"; }, kEvent));
  const std::string repeated = lone.Await("repeat p5 ");
  EXPECT_EQ(repeated.substr(std::min(repeated.size(), repeated.rfind(' '))), " fatal") << repeated;
  EXPECT_EQ(lone.Ask("send p7 set gone 1", "reply p7 "), "reply p7 fatal");
  // It ends cleanly.
  ASSERT_TRUE(lone.Send("quit"));
  EXPECT_EQ(qdtest::wait_child(lone.pid, kEvent), 0);
  lone.pid = -1;

  // The hosts still serving agree, also on a request after the heal.
  EXPECT_EQ(h3.Await("reply p6 "), "reply p6 ok ok");
  EXPECT_EQ(Request(h4, "set after 1"), "ok ok");
  // The request's answer on node 4 comes with its own delivery; node 3's
  // copy follows when its daemon delivers the message there.
  std::string m3;
  EXPECT_TRUE(qdtest::wait_until(
      [&] {
        m3 = h3.Ask("map", "map");
        return m3.find(" after=1") != std::string::npos;
      },
      kEvent))
      << m3;
  EXPECT_NE(m3.find(" cut34=y"), std::string::npos) << m3;
  EXPECT_NE(m3.find(" heal34=w"), std::string::npos) << m3;
  EXPECT_EQ(m3.find(" cut2="), std::string::npos) << m3;
  EXPECT_EQ(Agreed("map", "map"), m3);
}

}  // namespace
