// Provider messages across a four-node domain of the name-server test daemon
// when the group's leader is lost: its daemon killed with kill -9 under loss
// and duplication, or its node cut off by a partition in the middle of a
// two-phase provider message.  gvkwatch clients (which approve every n-phase
// notice) watch from the surviving nodes; the member on the lost node is a
// raw-frame client process that approves joins only, so that the message
// waits for its vote when the leader goes.  Before that, a member on node 4
// joining a group led by node 2 is primed and voted in.
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gsd_cluster_fixture.h"
#include "qdtest.h"
#include "supp_client.h"
#include "supp_cluster_support.h"

namespace {

using supp_cluster::IdOf;
using supp_cluster::kEvent;
using supp_cluster::kInitialized;
using supp_cluster::kSettle;
using supp_cluster::Lines;
using supp_cluster::Word;

struct FourDaemons {
  static gsd_cluster::options Options() { return supp_cluster::Daemons(4); }
};
// A second domain of its own, so that the partition starts from a whole one.
struct FourDaemonsToSplit {
  static gsd_cluster::options Options() { return supp_cluster::Daemons(4); }
};

// A member of a group: its process, its output (gvkwatch) and its id.
struct Member {
  pid_t pid = -1;
  std::string file;
  std::string id;
};

// The decided lines (approved or rejected) of out with every one of parts.
std::vector<std::string> Decided(const std::string& out, const std::vector<std::string>& parts) {
  std::vector<std::string> lines = Lines(out, "approved ", parts);
  for (const std::string& l : Lines(out, "rejected ", parts)) lines.push_back(l);
  return lines;
}

template <typename Config>
class TakeoverOf : public supp_cluster::DomainCluster<Config> {
  using Base = supp_cluster::DomainCluster<Config>;

 protected:
  using Base::C;
  void TearDown() override {
    for (const Member& m : started_)
      if (m.pid > 0) {
        kill(m.pid, SIGKILL);
        (void)qdtest::wait_child(m.pid, kEvent);
      }
    started_.clear();
    (void)C().clear_links();
    Base::TearDown();
  }

  static int Count(int node, const std::string& text) { return C().count(node, "qdgsd.log", text); }
  static std::string Out(const Member& m) { return qdtest::read_file(m.file); }

  // Starts a gvkwatch member of group (n phases) on node with instance and
  // the arguments more, once the node's previous client is initialised, and
  // waits for the approval of its join.  False when it did not get there.
  bool Join(const std::string& group, int node, int instance, Member* m,
            const std::vector<std::string>& more = {}, int timeout_ms = kEvent) {
    static int runs = 0;
    m->file = C().log_dir(node) + "/takeover." + std::to_string(++runs) + ".out";
    m->id = IdOf(instance, node);
    std::vector<std::string> args = {"-j",   group, "-i", std::to_string(instance), "-p", "n", "-n",
                                     "1000", "-t",  "600"};
    args.insert(args.end(), more.begin(), more.end());
    const bool initialized = supp_cluster::StartWatch(C(), node, args, m->file, &m->pid);
    if (m->pid <= 0) return false;
    started_.push_back(*m);
    if (!initialized) return false;
    return qdtest::wait_until(
        [&] {
          return !Lines(Out(*m), "approved ", {"protocol=1 ", "changing=[" + m->id}).empty();
        },
        timeout_ms);
  }

  // A raw client process of group on node with instance (n phases): it
  // approves every join and stays silent on everything else.  False when
  // its join was not approved or (watcher not null) did not reach
  // watcher.
  bool SilentJoin(const std::string& group, int node, uint16_t instance, Member* m,
                  const Member* watcher) {
    m->id = IdOf(instance, node);
    const std::string joined =
        C().log_dir(node) + "/silent." + std::to_string(instance) + ".joined";
    const int initialized = Count(node, kInitialized);
    C().as_node(node, [&] {
      m->pid = qdtest::fork_child([&]() -> int {
        supp_client::client c;
        if (!c.ok()) return 3;
        if (!supp_cluster::Initialize(c) ||
            !c.send(supp_client::kJoin, supp_client::join_body(instance, group, instance)))
          return 4;
        for (int i = 0; i < 1200; ++i) {
          supp_client::notice n;
          if (c.read(&n, 500) != supp_client::client::read_result::notice) continue;
          if (n.type == 4 && Word(n.body, 8) == 1) qdtest::write_file(joined, "joined\n");
          if (n.type == 3 && Word(n.body, 8) == 1) (void)supp_cluster::VoteOn(c, instance, n, 1);
        }
        return 0;
      });
    });
    if (m->pid <= 0) return false;
    started_.push_back(*m);
    if (!C().wait_log(node, "qdgsd.log", kInitialized, kEvent, initialized + 1)) return false;
    if (!qdtest::wait_until([&] { return !qdtest::read_file(joined).empty(); }, kEvent))
      return false;
    if (watcher == nullptr) return true;
    return qdtest::wait_until(
        [&] {
          return !Lines(Out(*watcher), "approved ", {"protocol=1 ", "changing=[" + m->id}).empty();
        },
        kEvent);
  }

  // Waits until each of watchers has the n-phase notice of the provider
  // message text.
  static bool SeeMessage(const std::vector<const Member*>& watchers, const std::string& text) {
    return qdtest::wait_until(
        [&] {
          for (const Member* w : watchers)
            if (Lines(Out(*w), "n-phase ", {"protocol=6 ", "message=\"" + text + "\""}).empty())
              return false;
          return true;
        },
        kEvent);
  }

  // Each of survivors sees the group's provider message decided and the
  // failure leave of every one of lost, and the same outcome everywhere; the
  // decided lines are in *decided.
  static void ExpectTakenOver(const std::vector<const Member*>& survivors,
                              const std::vector<const Member*>& lost,
                              std::vector<std::string>* decided) {
    for (const Member* s : survivors) {
      SCOPED_TRACE(s->id);
      for (const Member* l : lost)
        EXPECT_TRUE(qdtest::wait_until(
            [&] {
              return !Lines(Out(*s), "approved ", {"protocol=2 ", l->id}).empty();
            },
            2 * kEvent))
            << l->id << " did not leave\n"
            << Out(*s);
      ASSERT_TRUE(qdtest::wait_until([&] { return !Decided(Out(*s), {"protocol=6 "}).empty(); },
                                     2 * kEvent))
          << "the message was not decided\n"
          << Out(*s);
      decided->push_back(Decided(Out(*s), {"protocol=6 "}).front());
    }
    // The same outcome everywhere, with the votes of the failed providers
    // among them (0x20: providers lost).
    for (const std::string& d : *decided) {
      EXPECT_EQ(d, decided->front());
      const size_t at = d.find(" summary=0x");
      ASSERT_NE(at, std::string::npos) << d;
      EXPECT_NE(std::stoul(d.substr(at + 11), nullptr, 16) & 0x20, 0u) << d;
    }
  }

  std::vector<Member> started_;
};

using GroupLeaderLoss = TakeoverOf<FourDaemons>;
using SplitDomain = TakeoverOf<FourDaemonsToSplit>;

// Members of "e2p" on nodes 2 and 3 (node 2's first: it leads the group);
// a member on node 4 joins: node 4's daemon is primed with the group's
// membership and state, the others vote on the join, and the new
// member's approval names the three.
TEST_F(GroupLeaderLoss, AMemberOnAFourthNodeIsPrimedAndVotedIn) {
  Member m2, m3, m4;
  ASSERT_TRUE(Join("e2p", 2, 1, &m2));
  ASSERT_TRUE(Join("e2p", 3, 2, &m3));
  // The group leader primes node 4 by a priming broadcast, or by the join's
  // own broadcast when the join is ready by then.
  const auto primed = [] {
    return Count(4, "Grabbed group membership and state value from priming message.") +
           Count(4, "Being primed[");
  };
  const int before = primed();
  ASSERT_TRUE(Join("e2p", 4, 3, &m4)) << Out(m4);
  EXPECT_GT(primed(), before);
  for (const Member* voter : {&m2, &m3}) {
    SCOPED_TRACE(voter->id);
    const std::string out = Out(*voter);
    const std::vector<std::string> asked = Lines(out, "n-phase ", {"protocol=1 ", m4.id});
    ASSERT_FALSE(asked.empty()) << out;
    EXPECT_NE(out.find("vote 1 rc=0", out.find(asked.front())), std::string::npos) << out;
    EXPECT_TRUE(qdtest::wait_until(
        [&] {
          return !Lines(Out(*voter), "approved ", {"protocol=1 ", "changing=[" + m4.id}).empty();
        },
        kEvent))
        << Out(*voter);
  }
  const std::vector<std::string> joined =
      Lines(Out(m4), "approved ", {"protocol=1 ", "changing=[" + m4.id});
  ASSERT_FALSE(joined.empty());
  EXPECT_NE(joined.front().find("current=[" + m2.id + " " + m3.id + " " + m4.id + "]"),
            std::string::npos)
      << joined.front();
}

// One gvkwatch member of "e2m" on each of nodes 2, 3 and 4; node 3's sends
// a two-phase provider message and then a two-phase state change: every
// member gets each as an n-phase notice with the message or the proposed
// value, all approve, and every member gets the message approved with 0x1,
// then the new current state value.
TEST_F(GroupLeaderLoss, TwoPhaseMessageAndStateChangeReachEveryNode) {
  Member m2, m3, m4;
  ASSERT_TRUE(Join("e2m", 2, 1, &m2));
  ASSERT_TRUE(Join("e2m", 4, 3, &m4));
  ASSERT_TRUE(Join("e2m", 3, 2, &m3, {"-m", "to all", "-c", "s-all", "-P", "n"}));
  for (const Member* m : {&m2, &m3, &m4}) {
    SCOPED_TRACE(m->id);
    ASSERT_TRUE(qdtest::wait_until(
        [&] { return !Lines(Out(*m), "approved ", {"protocol=5 "}).empty(); }, kEvent))
        << Out(*m);
    const std::string out = Out(*m);
    EXPECT_FALSE(Lines(out, "n-phase ", {"protocol=6 ", "message=\"to all\""}).empty()) << out;
    EXPECT_FALSE(Lines(out, "n-phase ", {"protocol=5 ", "state=\"s-all\""}).empty()) << out;
    // The message was delivered with the phase it was voted on.
    EXPECT_FALSE(Lines(out, "approved ", {"protocol=6 ", "summary=0x1 "}).empty()) << out;
    EXPECT_FALSE(
        Lines(out, "approved ", {"protocol=5 ", "summary=0x1 ", "current-state=\"s-all\""}).empty())
        << out;
  }
}

// "e2k" led by node 2, whose member waits silently; node 4's member sends a
// two-phase message under 10% loss and duplication; once nodes 3 and 4 have
// voted, node 2's daemon is killed with kill -9: a survivor becomes the
// group leader and takes the protocol over, which completes on nodes 3 and
// 4, and node 2's provider leaves by failure.
TEST_F(GroupLeaderLoss, KilledGroupLeaderIsTakenOverUnderLoss) {
  Member m2, m3, m4;
  ASSERT_TRUE(SilentJoin("e2k", 2, 1, &m2, nullptr));
  ASSERT_TRUE(Join("e2k", 3, 2, &m3));
  ASSERT_TRUE(qdtest::wait_until(
      [&] {
        return !Lines(Out(m3), "approved ", {"protocol=1 ", m2.id}).empty();
      },
      kEvent))
      << Out(m3);
  gsd_link_fault lossy;
  lossy.drop = 10;
  lossy.dup = 10;
  ASSERT_TRUE(C().set_link(-1, -1, lossy));
  // Under loss an insertion broadcast sent without acknowledgements that
  // node 4 misses comes again only with the leader's 30 s inactivity sync,
  // so the join may take that once or twice on top of its own time.
  ASSERT_TRUE(Join("e2k", 4, 3, &m4, {"-m", "over", "-P", "n"}, 2 * kEvent + kEvent / 2))
      << Out(m4);
  ASSERT_TRUE(SeeMessage({&m3, &m4}, "over")) << Out(m3) << Out(m4);
  ASSERT_TRUE(qdtest::wait_until(
      [&] {
        return Out(m3).find("vote 1 rc=0", Out(m3).find("protocol=6 ")) != std::string::npos &&
               Out(m4).find("vote 1 rc=0", Out(m4).find("protocol=6 ")) != std::string::npos;
      },
      kEvent));
  // The node goes with its daemon: its beats stop too, so that the others
  // see it fail.
  C().set_restart(2, false);
  ASSERT_TRUE(C().stop_beats(2));
  ASSERT_TRUE(C().kill_daemon(2));

  std::vector<std::string> decided;
  ExpectTakenOver({&m3, &m4}, {&m2}, &decided);
  EXPECT_GT(Count(3, "Our worst nightmare - we are become GroupLeader.") +
                Count(4, "Our worst nightmare - we are become GroupLeader."),
            0);
  int takenOver = 0;
  for (int n : {3, 4})
    takenOver += Count(n, "Resubmitting vote results to new GL (us) after GL failure.") +
                 Count(n, "Resending [1] sent protocols due to GL failure!");
  EXPECT_GT(takenOver, 0);
  EXPECT_TRUE(C().sanitizer_reports().empty()) << C().sanitizer_reports();
}

// "e2s" led by node 3, members on 2 (one silent, one watching), 3 and 4;
// node 4's member sends a two-phase message and the domain is cut into {2}
// and {1, 3, 4} while the message waits for the silent member: on 3 and 4
// node 2's providers leave by failure and the message is decided.  After
// the heal node 2's daemon leaves its domain with a name-server exit
// status and is started again, its watching client loses it (27), a new
// client of node 2 joins again, and every member's view agrees.
TEST_F(SplitDomain, PartitionInTheMiddleOfATwoPhaseMessage) {
  Member m3, m4, watch2, silent2;
  ASSERT_TRUE(Join("e2s", 3, 1, &m3));
  ASSERT_TRUE(Join("e2s", 2, 2, &watch2));
  ASSERT_TRUE(SilentJoin("e2s", 2, 3, &silent2, &m3)) << Out(m3);
  ASSERT_TRUE(Join("e2s", 4, 4, &m4, {"-m", "split", "-P", "n"})) << Out(m4);
  ASSERT_TRUE(SeeMessage({&m3, &m4, &watch2}, "split"));
  const size_t exitsBefore = C().exits(2).size();
  ASSERT_TRUE(C().partition({{2}, {1, 3, 4}}));

  std::vector<std::string> decided;
  ExpectTakenOver({&m3, &m4}, {&watch2, &silent2}, &decided);
  ASSERT_TRUE(C().heal());
  ASSERT_TRUE(qdtest::wait_until(
      [&] {
        const std::vector<int> e = C().exits(2);
        return e.size() > exitsBefore && e.back() >= 10 && e.back() <= 15;
      },
      kSettle))
      << "node 2's daemon did not leave its domain";
  EXPECT_EQ(qdtest::wait_child(watch2.pid, kEvent), 27) << Out(watch2);
  ASSERT_TRUE(C().wait_ready(2, kSettle));
  ASSERT_TRUE(supp_cluster::DomainEstablished(C(), 2));

  Member again;
  ASSERT_TRUE(Join("e2s", 2, 5, &again)) << Out(again);
  const std::string view = "current=[" + m3.id + " " + m4.id + " " + again.id + "]";
  for (const Member* m : {&m3, &m4, &again}) {
    SCOPED_TRACE(m->id);
    EXPECT_TRUE(qdtest::wait_until(
        [&] {
          return !Lines(Out(*m), "approved ", {"protocol=1 ", again.id, view}).empty();
        },
        kEvent))
        << Out(*m);
  }
}

}  // namespace
