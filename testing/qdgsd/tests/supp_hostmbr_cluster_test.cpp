// The host-membership group on a real four-node domain: gvkwatch
// subscribers of "HostMembership" on nodes 1 and 2 get the up daemons as
// the group's providers (instance 0, node), a leave of (0,4) when node 4's
// daemon is killed with kill -9 and a join of (0,4) when it is started
// again.  A raw client's join of "HostMembership" is refused with the
// delayed return code 11.
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "gsd_cluster_fixture.h"
#include "qdtest.h"
#include "supp_client.h"
#include "supp_cluster_support.h"

namespace {

using supp_cluster::IdOf;
using supp_cluster::kEvent;
using supp_cluster::kSettle;
using supp_cluster::Lines;
using supp_cluster::Word;

struct FourDaemons {
  static gsd_cluster::options Options() { return supp_cluster::Daemons(4); }
};

struct Watcher {
  pid_t pid = -1;
  std::string file;
};

class HostMbrCluster : public supp_cluster::DomainCluster<FourDaemons> {
 protected:
  // A gvkwatch subscriber of "HostMembership" on node; false when it did
  // not start.
  static bool Subscribe(int node, Watcher* w) {
    static int runs = 0;
    w->file = C().log_dir(node) + "/hostmbr." + std::to_string(++runs) + ".out";
    return supp_cluster::StartWatch(C(), node, {"-s", "HostMembership", "-n", "1000", "-t", "900"},
                                    w->file, &w->pid);
  }
  static std::vector<std::string> Notifications(const Watcher& w) {
    return Lines(qdtest::read_file(w.file), "subscription ");
  }
  // Waits for a notification of w past the first `after` that holds every
  // one of parts; false when none came in time.
  static bool WaitFor(const Watcher& w, size_t after, const std::vector<std::string>& parts) {
    return qdtest::wait_until(
        [&] {
          const std::vector<std::string> n = Notifications(w);
          for (size_t i = after; i < n.size(); ++i) {
            bool all = true;
            for (const std::string& p : parts) all = all && n[i].find(p) != std::string::npos;
            if (all) return true;
          }
          return false;
        },
        kSettle);
  }
  // The what-changed bits of a notification line.
  static unsigned Kind(const std::string& line) {
    const size_t at = line.find("kind=");
    return at == std::string::npos ? 0u : std::stoul(line.substr(at + 5), nullptr, 16);
  }
  static std::string Current(const std::string& line) {
    const size_t at = line.find("current=[");
    return at == std::string::npos ? "" : line.substr(at + 9, line.find(']', at) - at - 9);
  }
};

TEST_F(HostMbrCluster, SubscribersFollowTheDaemonsAsTheyGoAndCome) {
  C().set_restart(4, false);
  Watcher a, b;
  ASSERT_TRUE(Subscribe(1, &a));
  ASSERT_TRUE(Subscribe(2, &b));
  for (Watcher* w : {&a, &b}) {
    ASSERT_TRUE(qdtest::wait_until([&] { return !Notifications(*w).empty(); }, kEvent))
        << qdtest::read_file(w->file);
    // The first notification: every up daemon, each as (instance 0, node).
    const std::string current = Current(Notifications(*w)[0]);
    for (int n = 1; n <= 4; ++n)
      EXPECT_NE(current.find(IdOf(0, n)), std::string::npos) << Notifications(*w)[0];
    EXPECT_EQ(current.size(), 4 * 10u + 3) << current;
  }
  const size_t before = Notifications(a).size();

  // kill -9 of node 4's daemon (its beats stop too, so that the others see
  // the node go): a leave of (0,4).
  ASSERT_TRUE(C().stop_beats(4));
  ASSERT_TRUE(C().kill_daemon(4));
  for (Watcher* w : {&a, &b}) {
    EXPECT_TRUE(WaitFor(*w, before, {"changing=[" + IdOf(0, 4) + "]"}))
        << qdtest::read_file(w->file);
  }
  const std::vector<std::string> left = Notifications(a);
  ASSERT_GT(left.size(), before);
  EXPECT_EQ(Current(left.back()).find(IdOf(0, 4)), std::string::npos) << left.back();
  EXPECT_EQ(Kind(left.back()) & 0x6, 0x4u) << left.back();  // a leave

  // The harness starts it again: a join of (0,4).
  ASSERT_TRUE(C().start_beats(4));
  ASSERT_TRUE(C().start_daemon(4, true));
  ASSERT_TRUE(supp_cluster::DomainEstablished(C(), 4));
  for (Watcher* w : {&a, &b}) {
    EXPECT_TRUE(WaitFor(*w, left.size(), {"changing=[" + IdOf(0, 4) + "]"}))
        << qdtest::read_file(w->file);
  }
  const std::string joined = Notifications(a).back();
  EXPECT_EQ(Kind(joined) & 0x6, 0x2u) << joined;  // a join
  EXPECT_NE(Current(joined).find(IdOf(0, 4)), std::string::npos) << joined;
  for (Watcher* w : {&a, &b}) {
    kill(w->pid, SIGKILL);
    (void)qdtest::wait_child(w->pid, kEvent);
  }
}

// The library refuses the name itself; a raw client's join reaches the
// group, which refuses it with error 8: delayed return code 11.
TEST_F(HostMbrCluster, AJoinIsRefusedWith11) {
  std::unique_ptr<supp_client::client> raw = supp_cluster::Initialized(C(), 3);
  ASSERT_NE(raw, nullptr);
  ASSERT_TRUE(raw->send(supp_client::kJoin, supp_client::join_body(5, "HostMembership", 1)));
  supp_client::notice n;
  ASSERT_TRUE(raw->read_type(supp_cluster::kDelayedError, &n, kEvent));
  EXPECT_EQ(Word(n.body, 4), 5u);  // the provider token
  EXPECT_EQ(Word(n.body, 8), 1u);  // a join request
  EXPECT_EQ(Word(n.body, 12), 11u);
}

}  // namespace
