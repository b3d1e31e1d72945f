// The protocol engine between nodes that live in one process on an
// in-memory network: synchronisation, acknowledgement, retransmission,
// limits, routes, queues, multicast, purge, give-up, try-again, restarts,
// sequence wrap, loss and duplication.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "qdrm.h"
#include "qdrm_test_util.h"

namespace {

using qdrm_test::cluster;
using qdrm_test::datagram;
using qdrm_test::header_of;

// Datagram types recorded by the hub, in sending order.
std::vector<int> types_sent(const cluster& c) {
  std::vector<int> t;
  for (const datagram& d : c.hub.sent) t.push_back(header_of(d.bytes).type);
  return t;
}

// Adds one for each recorded datagram whose type matches, since the comparison yields 0 or 1. The
// record is only filled while hub.record is true, so a test switches that on before the traffic it
// wants to count.
int count_type(const cluster& c, int type) {
  int n = 0;
  for (int t : types_sent(c)) n += t == type;
  return n;
}

std::vector<std::string> data_of(const cluster::node& n) {
  std::vector<std::string> v;
  for (const auto& d : n.delivered) v.push_back(d.data);
  return v;
}

// Reads PrmWaiting() inside with(), as every direct library call in these tests does, because all
// nodes share one process and the call must act on node i. A multicast counts once per
// destination, and a message reported as failed still counts until it is given up or purged.
int waiting(cluster& c, int i) {
  int w = 0;
  c.with(i, [&] { w = PrmWaiting(); });
  return w;
}

// Fixture whose cluster stays null until the test calls start(), so each test does that first and
// picks its own node count, retry interval and transmission limit.
class Protocol : public ::testing::Test {
 protected:
  // A failed ASSERT here leaves only start(), not the test that called it. With the default limit
  // no message is ever reported for too many transmissions, which the tests with heavy loss rely
  // on.
  void start(int nodes, int interval = 1, int limit = PRM_UNLIMITED) {
    c = std::make_unique<cluster>(nodes);
    for (int i = 0; i < nodes; ++i) ASSERT_EQ(c->init(i, interval, limit), 0);
  }
  std::unique_ptr<cluster> c;
};

TEST_F(Protocol, ReliableSendSynchronisesDeliversAndReportsOnce) {
  start(2);
  c->hub.record = true;
  ASSERT_EQ(c->send(0, 1, "hello", 77), 0);
  c->pump();
  ASSERT_EQ(c->nodes[1].delivered.size(), 1u);
  const auto& d = c->nodes[1].delivered[0];
  EXPECT_EQ(d.from, 0);
  EXPECT_EQ(d.data, "hello");
  EXPECT_EQ(d.header.dst, 1);
  EXPECT_EQ(d.header.applHandle, 77);
  EXPECT_EQ(d.header.type, PRM_TYPE_DATA);
  EXPECT_EQ(d.header.flags, 0);
  ASSERT_EQ(c->nodes[0].results.size(), 1u);
  const PrmResult r = c->nodes[0].results[0];
  EXPECT_EQ(r.node, 1);
  EXPECT_EQ(r.applHandle, 77);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.error, 0);
  EXPECT_EQ(r.useCnt, 0);
  // Request, reply, data, acknowledgement.
  EXPECT_EQ(types_sent(*c), (std::vector<int>{4, 8, 1, 2}));
  EXPECT_EQ(waiting(*c, 0), 0);
  // Nothing further is retransmitted.
  c->hub.sent.clear();
  c->tick();
  c->tick();
  EXPECT_TRUE(c->hub.sent.empty());
}

TEST_F(Protocol, SimultaneousSyncFromBothEndsOnlyTheHigherNodeAnswers) {
  start(2);
  c->hub.record = true;
  ASSERT_EQ(c->send(0, 1, "from0", 1), 0);
  ASSERT_EQ(c->send(1, 0, "from1", 2), 0);
  c->pump();
  EXPECT_EQ(count_type(*c, PRM_TYPE_SYNC_REQUEST), 2);
  EXPECT_EQ(count_type(*c, PRM_TYPE_SYNC_REPLY), 1);
  // Both sends put out their request before the pump, so entries 0 and 1 are the requests and
  // entry 2 is the single reply.
  EXPECT_EQ(header_of(c->hub.sent[2].bytes).src, 1);  // the reply comes from node 1
  EXPECT_EQ(data_of(c->nodes[0]), (std::vector<std::string>{"from1"}));
  EXPECT_EQ(data_of(c->nodes[1]), (std::vector<std::string>{"from0"}));
  ASSERT_EQ(c->nodes[0].results.size(), 1u);
  ASSERT_EQ(c->nodes[1].results.size(), 1u);
  // Both are synchronised: the next messages need no handshake.
  c->hub.sent.clear();
  c->send(0, 1, "a", 3);
  c->send(1, 0, "b", 4);
  c->pump();
  EXPECT_EQ(count_type(*c, PRM_TYPE_SYNC_REQUEST), 0);
  EXPECT_EQ(c->nodes[0].delivered.size(), 2u);
  EXPECT_EQ(c->nodes[1].delivered.size(), 2u);
}

TEST_F(Protocol, LostAcknowledgementRetransmitsAndIsNotDeliveredTwice) {
  start(2);
  // This first message gets the handshake and its own acknowledgement out of the way, so the tap
  // below meets only traffic of the second one.
  c->send(0, 1, "first", 1);
  c->pump();
  int acks_dropped = 0;
  // The tap's return value is the number of copies the hub passes on: 0 loses the datagram, 1
  // delivers it, 2 duplicates it. Here only the first acknowledgement is lost, so the one
  // answering the retransmission gets through and ends the wait.
  c->hub.tap = [&](const datagram& d) {
    if (header_of(d.bytes).type == PRM_TYPE_ACK && acks_dropped == 0) return ++acks_dropped, 0;
    return 1;
  };
  c->send(0, 1, "second", 2);
  c->pump();
  EXPECT_EQ(c->nodes[0].results.size(), 1u);  // still waiting
  c->tick();
  EXPECT_EQ(data_of(c->nodes[1]), (std::vector<std::string>{"first", "second"}));
  ASSERT_EQ(c->nodes[0].results.size(), 2u);
  EXPECT_EQ(c->nodes[0].results[1].applHandle, 2);
  EXPECT_EQ(c->nodes[0].results[1].rc, 0);
  // The duplicate was consumed (-2), not delivered.
  EXPECT_NE(std::find(c->nodes[1].recv_results.begin(), c->nodes[1].recv_results.end(),
                      PRM_RECV_CONSUMED),
            c->nodes[1].recv_results.end());
}

TEST_F(Protocol, LimitIsReportedAfterThatManyTransmissionsAndTheQueueWaits) {
  start(2, 1, 3);
  c->send(0, 1, "x", 1);
  c->pump();
  c->hub.record = true;
  // Only data is lost. Synchronisation was completed by "x", so the three transmissions counted
  // below all belong to "lost".
  c->hub.tap = [](const datagram& d) { return header_of(d.bytes).type == PRM_TYPE_DATA ? 0 : 1; };
  c->send(0, 1, "lost", 2);
  c->send(0, 1, "queued", 3);
  // Six ticks are more than the limit of 3 needs, so a count of exactly 3 also shows that sending
  // stops once the limit is reported and that "queued" has not been started.
  for (int i = 0; i < 6; ++i) c->tick();
  EXPECT_EQ(count_type(*c, PRM_TYPE_DATA), 3);
  ASSERT_EQ(c->nodes[0].results.size(), 2u);
  // Taken as a copy because it serves as the key for PrmGiveUp later, and results may grow and
  // move its elements when new reports arrive.
  const PrmResult r = c->nodes[0].results[1];
  EXPECT_EQ(r.node, 1);
  EXPECT_EQ(r.applHandle, 2);
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.error, PRM_RESULT_LIMIT);
  EXPECT_EQ(r.useCnt, 1);
  // Reporting the limit does not remove the message: "lost" still holds the window and "queued"
  // stands behind it, which makes 2.
  EXPECT_EQ(waiting(*c, 0), 2);
  // Giving up on the first starts the second; the receiver accepts it
  // through the resynchronisation number.
  c->hub.tap = nullptr;
  int rc = 0;
  // The second argument 0 gives up only the message in the window and keeps the queue; with 1 the
  // queue is dropped too, as PurgeGiveUpAndTryAgainChecks shows.
  c->with(0, [&] { rc = PrmGiveUp(r, 0); });
  EXPECT_EQ(rc, 0);
  c->pump();
  EXPECT_EQ(data_of(c->nodes[1]), (std::vector<std::string>{"x", "queued"}));
  EXPECT_EQ(c->nodes[0].results.back().applHandle, 3);
  EXPECT_EQ(waiting(*c, 0), 0);
}

TEST_F(Protocol, TryAgainRestartsAReportedMessage) {
  start(2, 1, 2);
  c->send(0, 1, "x", 1);
  c->pump();
  c->hub.tap = [](const datagram&) { return 0; };
  c->send(0, 1, "y", 2);
  for (int i = 0; i < 4; ++i) c->tick();
  ASSERT_EQ(c->nodes[0].results.back().error, PRM_RESULT_LIMIT);
  c->hub.tap = nullptr;
  // Starts at a value the call is not expected to return, so the check below cannot pass unless
  // the lambda really ran and set it.
  int rc = -9;
  c->with(0, [&] { rc = PrmTryAgain(c->nodes[0].results.back()); });
  EXPECT_EQ(rc, 0);
  c->pump();
  EXPECT_EQ(data_of(c->nodes[1]), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(c->nodes[0].results.back().rc, 0);
}

TEST_F(Protocol, UnackedSendIsReportedAtOnceAndTheNextReliableOneIsAccepted) {
  start(2);
  c->send(0, 1, "r1", 1);
  c->pump();
  c->hub.record = true;
  c->send(0, 1, "u1", 2, PRM_OPT_UNACKED);
  // Checked before the pump: the report for an unacknowledged message comes from the send itself,
  // not from anything the receiver does.
  ASSERT_EQ(c->nodes[0].results.size(), 2u);
  EXPECT_EQ(c->nodes[0].results[1].rc, 0);
  EXPECT_EQ(c->nodes[0].results[1].node, 1);
  c->pump();
  EXPECT_EQ(count_type(*c, PRM_TYPE_ACK), 0);
  EXPECT_EQ(header_of(c->hub.sent[0].bytes).flags, PRM_FLAG_UNACKED);
  c->send(0, 1, "r2", 3);
  c->pump();
  EXPECT_EQ(data_of(c->nodes[1]), (std::vector<std::string>{"r1", "u1", "r2"}));
  EXPECT_EQ(c->nodes[0].results.back().applHandle, 3);
  EXPECT_EQ(c->nodes[0].results.back().rc, 0);
}

TEST_F(Protocol, DuplicateOfAnUnackedMessageIsNotDeliveredTwice) {
  start(2);
  c->send(0, 1, "r1", 1);
  c->pump();
  // Duplicates just the datagrams with a flag set, here the unacknowledged ones. The receiver has
  // to discard the second copies by sequence number, as no acknowledgement is involved, and still
  // accept "r2" afterwards.
  c->hub.tap = [](const datagram& d) { return header_of(d.bytes).flags ? 2 : 1; };
  c->send(0, 1, "u1", 2, PRM_OPT_UNACKED);
  c->send(0, 1, "u2", 3, PRM_OPT_UNACKED);
  c->pump();
  c->hub.tap = nullptr;
  c->send(0, 1, "r2", 4);
  c->pump();
  EXPECT_EQ(data_of(c->nodes[1]), (std::vector<std::string>{"r1", "u1", "u2", "r2"}));
}

TEST_F(Protocol, UnackedMessagesQueuedDuringSyncDoNotStallTheQueue) {
  start(2);
  // Nothing is synchronised yet, so these wait for the handshake. As no acknowledgement will ever
  // come for "u1" and "u2", the queue must move on past them by itself to reach "r1".
  c->send(0, 1, "u1", 1, PRM_OPT_UNACKED);
  c->send(0, 1, "u2", 2, PRM_OPT_UNACKED);
  c->send(0, 1, "r1", 3);
  c->pump();
  EXPECT_EQ(data_of(c->nodes[1]), (std::vector<std::string>{"u1", "u2", "r1"}));
  EXPECT_EQ(c->nodes[0].results.size(), 3u);
  EXPECT_EQ(waiting(*c, 0), 0);
}

TEST_F(Protocol, MulticastDatagramIsReportedOnceWithNodeMinusOne) {
  start(4);
  const int to[] = {1, 2, 3};
  int rc = -9;
  c->with(0, [&] { rc = PrmMcastTo(to, 3, "dg", 2, 9, PRM_OPT_DATAGRAM); });
  EXPECT_EQ(rc, 0);
  // One report covers all three destinations and is there before any datagram is pumped, hence
  // node -1 and a use count of 0.
  ASSERT_EQ(c->nodes[0].results.size(), 1u);
  EXPECT_EQ(c->nodes[0].results[0].node, -1);
  EXPECT_EQ(c->nodes[0].results[0].useCnt, 0);
  EXPECT_EQ(c->nodes[0].results[0].rc, 0);
  c->pump();
  for (int i = 1; i <= 3; ++i) {
    ASSERT_EQ(c->nodes[i].delivered.size(), 1u);
    EXPECT_EQ(c->nodes[i].delivered[0].header.flags, PRM_FLAG_UNSEQUENCED);
    EXPECT_EQ(c->nodes[i].delivered[0].header.seq, 0);
  }
  EXPECT_EQ(waiting(*c, 0), 0);
}

TEST_F(Protocol, ReliableMulticastReportsEachAcknowledgementWithFallingUseCount) {
  start(4);
  const int to[] = {1, 2, 3};
  int rc = -9;
  c->with(0, [&] { rc = PrmMcastTo(to, 3, "m", 1, 5, 0); });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(waiting(*c, 0), 3);
  c->pump();
  ASSERT_EQ(c->nodes[0].results.size(), 3u);
  std::vector<int> counts, from;
  for (const PrmResult& r : c->nodes[0].results) {
    counts.push_back(r.useCnt);
    from.push_back(r.node);
    EXPECT_EQ(r.applHandle, 5);
  }
  // useCnt is the number of destinations still outstanding after the report: 3 destinations give
  // 2, 1, 0, so 0 marks the last one. The nodes are sorted before comparison because the order of
  // the acknowledgements is not what is being tested.
  EXPECT_EQ(counts, (std::vector<int>{2, 1, 0}));
  std::sort(from.begin(), from.end());
  EXPECT_EQ(from, (std::vector<int>{1, 2, 3}));
}

TEST_F(Protocol, UrgentMessagesGoBehindEarlierUrgentOnesAndBeforeOthers) {
  start(2);
  c->send(0, 1, "n0", 1);  // in the window while the node synchronises
  c->send(0, 1, "n1", 2);
  c->send(0, 1, "u1", 3, PRM_OPT_URGENT);
  c->send(0, 1, "u2", 4, PRM_OPT_URGENT);
  c->send(0, 1, "n2", 5);
  c->send(0, 1, "u3", 6, PRM_OPT_URGENT);
  c->pump();
  // "n0" already occupies the window and cannot be overtaken. Behind it the queue grows as n1; u1
  // n1; u1 u2 n1; u1 u2 n1 n2; u1 u2 u3 n1 n2.
  EXPECT_EQ(data_of(c->nodes[1]), (std::vector<std::string>{"n0", "u1", "u2", "u3", "n1", "n2"}));
}

TEST_F(Protocol, RetryWithNothingArmedReturnsAtOnce) {
  start(2);
  int rc = -9;
  c->with(0, [&] { rc = PrmRetry(); });
  EXPECT_EQ(rc, 0);
}

TEST_F(Protocol, SequenceNumbersWrapWithoutBeingTakenForDuplicates) {
  start(2);
  // More than the 65536 values of a 16-bit sequence number, so at least one wrap happens whatever
  // number the stream starts with.
  constexpr int kMessages = 70000;
  uint16_t last = 0;
  bool wrapped = false;
  for (int i = 0; i < kMessages; ++i) {
    ASSERT_EQ(c->send(0, 1, std::to_string(i), i), 0);
    c->pump();
    auto& got = c->nodes[1].delivered;
    ASSERT_EQ(got.size(), 1u) << i;
    ASSERT_EQ(got[0].data, std::to_string(i));
    const uint16_t seq = got[0].header.seq;
    if (i > 0) {
      // The sum is computed as int, so the cast is needed to bring 65535 + 1 back to 0. The first
      // message is skipped because it has no predecessor to compare with.
      ASSERT_EQ(seq, static_cast<uint16_t>(last + 1));
      if (seq < last) wrapped = true;
    }
    last = seq;
    // Emptied each round so that the size check above sees exactly the one message just sent; a
    // duplicate or a loss would show at once with its index.
    got.clear();
  }
  EXPECT_EQ(c->nodes[0].results.size(), static_cast<size_t>(kMessages));
  EXPECT_TRUE(wrapped);
}

TEST_F(Protocol, RestartedNodeResynchronisesInBothDirections) {
  start(2);
  for (int i = 0; i < 5; ++i) c->send(0, 1, "a" + std::to_string(i), i);
  c->pump();
  c->send(1, 0, "b0", 100);
  c->pump();
  ASSERT_EQ(c->nodes[1].delivered.size(), 5u);
  // Node 1 starts afresh; node 0 still has its old numbers.
  ASSERT_EQ(c->init(1), 0);
  c->nodes[1].delivered.clear();
  c->nodes[0].delivered.clear();
  c->send(0, 1, "after0", 10);
  c->pump();
  c->tick();  // the first data met an unsynchronised node
  EXPECT_EQ(data_of(c->nodes[1]), (std::vector<std::string>{"after0"}));
  c->send(1, 0, "after1", 11);
  c->pump();
  EXPECT_EQ(data_of(c->nodes[0]), (std::vector<std::string>{"after1"}));
  c->send(0, 1, "again", 12);
  c->pump();
  EXPECT_EQ(data_of(c->nodes[1]), (std::vector<std::string>{"after0", "again"}));
}

TEST_F(Protocol, NoRouteWithNeedRouteFailsWithErrorFiveOtherwiseWaitsForTheRoute) {
  start(3);
  // Takes the route away in node 0's own topology only; the other nodes keep theirs.
  c->nodes[0].topology->addresses_[1].clear();
  c->send(0, 1, "needs", 1, PRM_OPT_NEED_ROUTE);
  c->tick();
  c->tick();
  ASSERT_EQ(c->nodes[0].results.size(), 1u);
  EXPECT_EQ(c->nodes[0].results[0].rc, -1);
  EXPECT_EQ(c->nodes[0].results[0].error, PRM_RESULT_NO_ROUTE);
  int rc = -9;
  // The argument is the message's handle, not the node, although both are 1 here. The purge is
  // needed because the failed message otherwise keeps waiting.
  c->with(0, [&] { rc = PrmPurge(1); });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(waiting(*c, 0), 0);

  // Without the option the send waits until the route is back.
  c->nodes[0].topology->addresses_[2].clear();
  c->send(0, 2, "patient", 2);
  for (int i = 0; i < 3; ++i) c->tick();
  EXPECT_EQ(c->nodes[0].results.size(), 1u);
  c->nodes[0].topology->addresses_[2] = {qdrm_test::ip("127.0.0.4")};
  c->tick();
  c->tick();
  EXPECT_EQ(data_of(c->nodes[2]), (std::vector<std::string>{"patient"}));
  EXPECT_EQ(c->nodes[0].results.back().rc, 0);

  // A datagram to a node without a route is reported sent.
  c->send(0, 1, "dg", 3, PRM_OPT_DATAGRAM);
  EXPECT_EQ(c->nodes[0].results.back().applHandle, 3);
  EXPECT_EQ(c->nodes[0].results.back().rc, 0);
}

TEST_F(Protocol, PurgeGiveUpAndTryAgainChecks) {
  start(3);
  c->hub.tap = [](const datagram&) { return 0; };
  c->send(0, 1, "w", 1);
  c->send(0, 1, "q", 2);
  const int to[] = {1, 2};
  c->with(0, [&] { ASSERT_EQ(PrmMcastTo(to, 2, "m", 1, 3, 0), 0); });
  // Node 1 has "w" in its window with "q" and the multicast queued behind it, and node 2 has the
  // multicast in its window: 3 + 1 = 4.
  EXPECT_EQ(waiting(*c, 0), 4);
  struct step {
    const char* what;
    PrmResult key;
    int all;
    int err;
  };
  // Each key holds the node first and the handle second. Node 0 is in range but never had anything
  // sent to it, and node 1's window holds handle 1, so handle 2 does not match although it is
  // queued there.
  const step steps[] = {
      {"range", {1025, 1, 0, 0, 0}, 0, PRM_E_NODE_RANGE},
      {"negative", {-1, 1, 0, 0, 0}, 0, PRM_E_NODE_RANGE},
      {"empty window", {0, 1, 0, 0, 0}, 0, PRM_E_WINDOW_EMPTY},
      {"other handle", {1, 2, 0, 0, 0}, 0, PRM_E_HANDLE},
  };
  for (const step& s : steps) {
    SCOPED_TRACE(s.what);
    int a = 0, b = 0;
    c->with(0, [&] {
      // Cleared before each call so that the code checked afterwards was set by that call and is
      // not left over from the previous one.
      PrmErrno = 0;
      a = PrmGiveUp(s.key, s.all);
      EXPECT_EQ(PrmErrno, s.err);
      PrmErrno = 0;
      b = PrmTryAgain(s.key);
      EXPECT_EQ(PrmErrno, s.err);
    });
    EXPECT_EQ(a, -1);
    EXPECT_EQ(b, -1);
  }
  int rc = 0;
  c->with(0, [&] {
    PrmErrno = 0;
    rc = PrmPurge(42);
    EXPECT_EQ(PrmErrno, PRM_E_NO_SUCH_MESSAGE);
  });
  EXPECT_EQ(rc, -1);
  // Purging the multicast takes it out of node 1's queue and node 2's window.
  c->with(0, [&] { rc = PrmPurge(3); });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(waiting(*c, 0), 2);
  // Giving up on node 1 with its queue drops everything.
  c->with(0, [&] { rc = PrmGiveUp(PrmResult{1, 1, 0, 0, 0}, 1); });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(waiting(*c, 0), 0);
  EXPECT_TRUE(c->nodes[0].results.empty());  // no callbacks for any of it
  c->hub.tap = nullptr;
  c->send(0, 1, "fresh", 4);
  c->pump();
  EXPECT_EQ(data_of(c->nodes[1]), (std::vector<std::string>{"fresh"}));
}

TEST_F(Protocol, MulticastToADuplicateDestinationIsPurgedSafely) {
  start(3);
  c->hub.tap = [](const datagram&) { return 0; };
  // Node 1 appears twice, so a single purge has to remove more than one entry of the same message
  // for the same node.
  const int to[] = {1, 1, 2};
  int rc = -9;
  c->with(0, [&] { rc = PrmMcastTo(to, 3, "m", 1, 8, 0); });
  EXPECT_EQ(rc, 0);
  c->with(0, [&] { rc = PrmPurge(8); });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(waiting(*c, 0), 0);
}

TEST_F(Protocol, LossAndDuplicationBetweenThreeNodesDeliverEachMessageOnceInOrder) {
  start(3);
  // The fixed seed gives the same series of rolls in every run. Rolls 0 to 19 lose the datagram,
  // 20 to 24 double it and the other 75 pass it once, for handshakes and acknowledgements as well
  // as data.
  std::mt19937 rng(12345);
  c->hub.tap = [&](const datagram&) {
    const int roll = static_cast<int>(rng() % 100);
    return roll < 20 ? 0 : roll < 25 ? 2 : 1;
  };
  constexpr int kPerPair = 1000;
  int sent[3][3] = {};
  for (int round = 0; round < kPerPair; ++round)
    for (int from = 0; from < 3; ++from)
      for (int to = 0; to < 3; ++to)
        if (from != to) {
          // The handle is unique within a sender: the third message to node 1 gets 2 * 3 + 1 = 7,
          // and no other count and destination give 7.
          ASSERT_EQ(c->send(from, to, std::to_string(from) + ":" + std::to_string(sent[from][to]),
                            sent[from][to] * 3 + to),
                    0);
          ++sent[from][to];
        }
  // Ends when every sender has all its acknowledgements; the bound on ticks turns a stalled
  // protocol into failed checks below instead of an endless loop.
  for (int i = 0; i < 20000 && (waiting(*c, 0) + waiting(*c, 1) + waiting(*c, 2)) > 0; ++i)
    c->tick();
  for (int to = 0; to < 3; ++to) {
    int next[3] = {};
    // Messages of different senders may interleave, so each sender has its own counter. A loss, a
    // repeat or a swap makes the text differ from the expected number.
    for (const auto& d : c->nodes[to].delivered) {
      ASSERT_EQ(d.data, std::to_string(d.from) + ":" + std::to_string(next[d.from]));
      ++next[d.from];
    }
    for (int from = 0; from < 3; ++from) {
      if (from != to) {
        EXPECT_EQ(next[from], kPerPair) << from << "->" << to;
      }
    }
  }
  for (int i = 0; i < 3; ++i) {
    // Each node sends to two others, so it must have exactly 2000 reports, one per message despite
    // retransmissions and repeated acknowledgements.
    EXPECT_EQ(c->nodes[i].results.size(), 2u * kPerPair);
    for (const PrmResult& r : c->nodes[i].results) EXPECT_EQ(r.rc, 0);
  }
}

}  // namespace
