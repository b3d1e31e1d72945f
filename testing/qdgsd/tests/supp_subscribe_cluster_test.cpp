// Subscriptions end to end on a real four-node domain: a gvkwatch
// subscriber of node 4, whose daemon has no provider of the group (the
// subscription makes the group there), asks for joins only.  It gets the
// first notification with the full provider list, one notification with
// the joiners (0x2) per later join on nodes 2 and 3, and, once every
// provider is killed with kill -9, a last notification with the dissolve
// mark (0x80).  A subscription to a reserved group name is refused with
// error 1.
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
using supp_cluster::Lines;

struct FourDaemons {
  static gsd_cluster::options Options() { return supp_cluster::Daemons(4); }
};

struct Client {
  pid_t pid = -1;
  std::string file;
};

class SubscribeCluster : public supp_cluster::DomainCluster<FourDaemons> {
 protected:
  // Starts gvkwatch on node with args once its previous client is
  // initialised; false when it did not start.
  static bool Start(int node, std::vector<std::string> args, Client* c) {
    static int runs = 0;
    c->file = C().log_dir(node) + "/subscribe." + std::to_string(++runs) + ".out";
    return supp_cluster::StartWatch(C(), node, args, c->file, &c->pid);
  }
  // A one-phase provider of group on node, its join approved.
  static bool Join(const std::string& group, int node, int instance, Client* c) {
    if (!Start(node,
               {"-j", group, "-i", std::to_string(instance), "-p", "1", "-n", "1000", "-t", "600"},
               c))
      return false;
    const std::string id = IdOf(instance, node);
    return qdtest::wait_until(
        [&] { return !Lines(qdtest::read_file(c->file), "approved ", {"protocol=1 ", id}).empty(); },
        kEvent);
  }
  static std::vector<std::string> Notifications(const Client& c) {
    return Lines(qdtest::read_file(c.file), "subscription ");
  }
  static void Kill(const Client& c) {
    kill(c.pid, SIGKILL);
    EXPECT_EQ(qdtest::wait_child(c.pid, kEvent), 128 + SIGKILL) << qdtest::read_file(c.file);
  }
};

TEST_F(SubscribeCluster, DeltaJoinSubscriberSeesJoinsThenTheDissolve) {
  Client a, b, d, watcher;
  ASSERT_TRUE(Join("s24g", 2, 1, &a));
  ASSERT_TRUE(Start(4, {"-s", "s24g", "-k", "2", "-n", "1000", "-t", "600"}, &watcher));
  ASSERT_TRUE(qdtest::wait_until([&] { return Notifications(watcher).size() >= 1; }, kEvent))
      << qdtest::read_file(watcher.file);
  // The first one carries the current providers although only joins were
  // asked for.
  EXPECT_NE(Notifications(watcher)[0].find("kind=0x8 current=[" + IdOf(1, 2) + "]"),
            std::string::npos)
      << Notifications(watcher)[0];

  ASSERT_TRUE(Join("s24g", 3, 1, &b));
  ASSERT_TRUE(qdtest::wait_until([&] { return Notifications(watcher).size() >= 2; }, kEvent))
      << qdtest::read_file(watcher.file);
  EXPECT_NE(Notifications(watcher)[1].find("kind=0x2 "), std::string::npos)
      << Notifications(watcher)[1];
  EXPECT_NE(Notifications(watcher)[1].find("changing=[" + IdOf(1, 3) + "]"), std::string::npos)
      << Notifications(watcher)[1];

  ASSERT_TRUE(Join("s24g", 2, 2, &d));
  ASSERT_TRUE(qdtest::wait_until([&] { return Notifications(watcher).size() >= 3; }, kEvent))
      << qdtest::read_file(watcher.file);
  EXPECT_NE(Notifications(watcher)[2].find("changing=[" + IdOf(2, 2) + "]"), std::string::npos)
      << Notifications(watcher)[2];

  // Leaves are not asked for: only the last one, which dissolves the group,
  // reaches the subscriber.
  for (Client* c : {&a, &b, &d}) Kill(*c);
  ASSERT_TRUE(qdtest::wait_until(
      [&] {
        const auto n = Notifications(watcher);
        return !n.empty() && n.back().find("kind=0x80") != std::string::npos;
      },
      kEvent))
      << qdtest::read_file(watcher.file);
  EXPECT_EQ(Notifications(watcher).size(), 4u) << qdtest::read_file(watcher.file);
  kill(watcher.pid, SIGKILL);
  (void)qdtest::wait_child(watcher.pid, kEvent);
}

TEST_F(SubscribeCluster, ReservedNamesAreNonexistentGroups) {
  for (const char* name : {"ZtheNameServerXY", " theGROVELgroup"}) {
    SCOPED_TRACE(name);
    Client w;
    ASSERT_TRUE(Start(4, {"-s", name, "-n", "1", "-t", "60"}, &w));
    ASSERT_TRUE(qdtest::wait_until(
        [&] { return !Lines(qdtest::read_file(w.file), "delayed-error ").empty(); }, kEvent))
        << qdtest::read_file(w.file);
    EXPECT_TRUE(Lines(qdtest::read_file(w.file), "subscription ").empty())
        << qdtest::read_file(w.file);
    kill(w.pid, SIGKILL);
    (void)qdtest::wait_child(w.pid, kEvent);
  }
}

// A raw client's subscription, then two unsubscribes of its token: the
// first takes the subscriber out of the group, the second finds none.
TEST_F(SubscribeCluster, UnsubscribingTwiceFindsNoSubscriberTheSecondTime) {
  Client provider;
  ASSERT_TRUE(Join("s24u", 4, 1, &provider));
  const int approved = C().count(4, "qdgsd.log", "Subscriber approved, have approved[");
  std::unique_ptr<supp_client::client> raw;
  C().as_node(4, [&] { raw = std::make_unique<supp_client::client>(); });
  ASSERT_TRUE(raw->ok());
  ASSERT_TRUE(supp_cluster::Initialize(*raw));
  using supp_client::u32;
  ASSERT_TRUE(
      raw->send(supp_client::kSubscribe, u32(7) + u32(0xF) + supp_client::field("s24u", 32)));
  ASSERT_TRUE(
      C().wait_log(4, "qdgsd.log", "Subscriber approved, have approved[", kEvent, approved + 1));
  ASSERT_TRUE(raw->send(supp_client::kUnsubscribe, u32(7)));
  ASSERT_TRUE(C().wait_log(4, "qdgsd.log", "member with token[7] unsubscribed!", kEvent));
  ASSERT_TRUE(raw->send(supp_client::kUnsubscribe, u32(7)));
  ASSERT_TRUE(C().wait_log(4, "qdgsd.log", "No subscriber to unsubscribe for token[7]", kEvent));
  EXPECT_EQ(C().count(4, "qdgsd.log", "member with token[7] unsubscribed!"), 1);
  raw.reset();
  Kill(provider);
}

}  // namespace
