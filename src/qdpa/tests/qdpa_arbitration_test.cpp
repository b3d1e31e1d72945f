// Partition arbitration in one process: this process is one node; the other
// nodes' blocks and the cluster state map are written to the disk file
// directly, so every partition can be laid out exactly.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qdpa.h"
#include "qdpa_blocks.h"
#include "qdpa_fixture.h"
#include "qdpa_test_util.h"
#include "qdtest.h"

namespace {

using namespace qdpa_test;
using std::chrono::milliseconds;

// Checks arbitration with this process as one node and the disk file standing in for the others. A
// test calls start, lays out the state map and the other nodes' blocks with write_map and
// write_nib, then calls the real operations and looks at the disk, the result and the log. The map
// has to be written before update, because the update announces the map's generation plus one; the
// membership check or the cluster update follows. The 10 ms interval keeps one pass of the check,
// two intervals, at 20 ms.
constexpr int kInterval = 10;

std::vector<int> all_nodes(int n) {
  std::vector<int> v;
  for (int i = 0; i < n; ++i) v.push_back(i);
  return v;
}

uint32_t update(const std::vector<int>& nodes) {
  std::vector<short> list(nodes.begin(), nodes.end());
  return qdpa_node_info_update(static_cast<int>(list.size()), list.data());
}

class QdpaArbitration : public qdpa_fixture {
 protected:
  // Node `me` of `n`, interval 10 ms; join and leave timeouts in ms.
  void start(int me, int n, int join = 40, int leave = 40) {
    // qdpa_init has to come first: the setters refuse to work before it, and it resets the
    // settings to their defaults. The 40 ms timeouts give 40 / 20 = 2 retries. A failed assertion
    // leaves only this helper, not the calling test.
    ASSERT_EQ(qdpa_init(me, n, disk_.c_str(), callback_recorder::callback), QDPA_RC_OK);
    ASSERT_EQ(qdpa_heartbeat_interval_set(kInterval), QDPA_RC_OK);
    ASSERT_EQ(qdpa_join_timeout_set(join), QDPA_RC_OK);
    ASSERT_EQ(qdpa_leave_timeout_set(leave), QDPA_RC_OK);
  }
};

// ---- qdpa_node_info_update --------------------------------------------

TEST_F(QdpaArbitration, NodeInfoUpdateRejectsBadLists) {
  start(1, 3);
  // Nodes 0 to 2 are configured, so 3 is the first number out of range. `ok` holds four valid
  // numbers, which leaves the count itself as the reason for refusing 4.
  const short ok[] = {0, 1, 2, 1};
  const short negative[] = {0, -1};
  const short too_high[] = {1, 3};
  const struct {
    const char* what;
    int count;
    const short* nodes;
  } cases[] = {{"count 0", 0, ok},
               {"negative count", -2, ok},
               {"count above nodes", 4, ok},
               {"null list", 1, nullptr},
               {"negative node", 2, negative},
               {"node not configured", 2, too_high}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(qdpa_node_info_update(c.count, c.nodes), QDPA_RC_INVALID_ARGUMENT);
  }
  EXPECT_EQ(read_nib(disk_, 1).counter, 0u);
}

TEST_F(QdpaArbitration, NodeInfoUpdateAnnouncesNextGenerationAndView) {
  start(1, 3);
  // The map is at 6, so the update announces 7, while currentGeneration takes the 6 that was read.
  // No heartbeat runs, so the counter moves only with the two updates, to 1 and then 2.
  write_map(disk_, {6, {0, 1, 2}});
  ASSERT_EQ(update({0, 1, 2}), QDPA_RC_OK);
  nib_image own = read_nib(disk_, 1);
  EXPECT_EQ(own.counter, 1u);
  EXPECT_EQ(own.generation, 7u);
  EXPECT_EQ(own.seen, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(currentGeneration, 6u);

  ASSERT_EQ(update({1}), QDPA_RC_OK);  // the view is replaced, not merged
  own = read_nib(disk_, 1);
  EXPECT_EQ(own.counter, 2u);
  EXPECT_EQ(own.seen, std::vector<int>{1});
}

TEST_F(QdpaArbitration, NodeInfoUpdateDiskFailures) {
  // The shim replaces disk calls and therefore goes in before start, while no heartbeat thread
  // runs.
  io_shim& shim = install_shim();
  start(0, 2);
  const struct {
    const char* what;
    std::atomic<bool>* fail;
    const char* logged;
  } cases[] = {
      {"open", &shim.fail_open, "qdpa_node_info_update : OpenQdpaDisk error"},
      {"state map read", &shim.fail_read, "qdpa_node_info_update : ReadCSM error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    *c.fail = true;
    EXPECT_EQ(update({0, 1}), QDPA_RC_DISK_IO);
    *c.fail = false;
    EXPECT_EQ(log_count(c.logged), 1);
  }
  // An update that cannot open the disk or read the map announces nothing: the page in memory
  // keeps generation 0.
  EXPECT_EQ(htbtNIBp->generation, 0u);
}

TEST_F(QdpaArbitration, FailedUpdateWriteIsCarriedByTheNextHeartbeat) {
  io_shim& shim = install_shim();
  start(0, 2);
  write_map(disk_, {3, {0, 1}});
  shim.fail_write = true;  // all five attempts fail
  EXPECT_EQ(update({0}), QDPA_RC_DISK_IO);
  EXPECT_EQ(log_count("qdpa_node_info_update : WriteNIB error"), 1);
  EXPECT_EQ(read_nib(disk_, 0).generation, 0u);
  // Memory already holds 3 + 1 = 4 although the disk still shows 0. The heartbeat writes the same
  // page, so the announcement reaches the disk without a second update.
  EXPECT_EQ(htbtNIBp->generation, 4u);

  shim.fail_write = false;
  ASSERT_EQ(qdpa_heartbeat_start(), QDPA_RC_OK);
  ASSERT_TRUE(qdtest::wait_until([&] { return read_nib(disk_, 0).generation == 4; }, 20000));
  EXPECT_EQ(read_nib(disk_, 0).seen, std::vector<int>{0});
}

// ---- qdpa_membership_check: arguments and failures ----------------------

TEST_F(QdpaArbitration, MembershipCheckRejectsOtherModes) {
  start(0, 2);
  for (int mode : {2, -1, 7}) {
    // -7 marks an untouched result: a refused mode leaves it alone, unlike a disk failure, which
    // sets the result to 0.
    int result = -7;
    EXPECT_EQ(qdpa_membership_check(mode, &result), QDPA_RC_INVALID_ARGUMENT);
    EXPECT_EQ(result, -7);
  }
  EXPECT_EQ(qdpa_membership_check(0, nullptr), QDPA_RC_INVALID_ARGUMENT);
}

TEST_F(QdpaArbitration, MembershipCheckDiskFailuresLose) {
  io_shim& shim = install_shim();
  start(0, 2);
  ASSERT_EQ(update({0, 1}), QDPA_RC_OK);
  for (std::atomic<bool>* fail : {&shim.fail_open, &shim.fail_read}) {
    *fail = true;
    for (int mode : {0, 1}) {
      int result = 9;
      EXPECT_EQ(qdpa_membership_check(mode, &result), QDPA_RC_DISK_IO);
      EXPECT_EQ(result, 0);
    }
    *fail = false;
  }
  EXPECT_EQ(log_count("qdpa_mmembership_check : OpenQdpaDisk error"), 2);
  EXPECT_EQ(log_count("ReadCSM: ReadFile error 1117"), 2);
}

// ---- failure mode: a table of partitions ----------------------------------

struct partition_case {
  const char* name;
  int nodes;
  // The view of every node; an empty view is a dead node, whose block still
  // shows the previous generation with the whole cluster.
  std::vector<std::vector<int>> views;
  int me;
  int result;
  const char* text;
  // Members of a newer map that another node writes during the check.
  std::vector<int> newer;
};

// GoogleTest finds this function by argument-dependent lookup and prints the case name instead of
// the raw bytes of the parameter.
void PrintTo(const partition_case& c, std::ostream* os) { *os << c.name; }

class QdpaPartition : public QdpaArbitration,
                      public ::testing::WithParamInterface<partition_case> {};

// Blocks of live nodes announce 5, one above the map's 4, while a dead node's block stays at 4.
// This node gets its 5 from update, which must therefore follow write_map. The log text is
// compared as well as the result, because several decisions share the same result.
TEST_P(QdpaPartition, Decides) {
  const partition_case& c = GetParam();
  io_shim& shim = install_shim();
  start(c.me, c.nodes);
  write_map(disk_, {4, all_nodes(c.nodes)});
  for (int k = 0; k < c.nodes; ++k) {
    if (k == c.me) continue;
    const auto& view = c.views[static_cast<size_t>(k)];
    if (view.empty())
      write_nib(disk_, k, {11, 4, all_nodes(c.nodes)});
    else
      write_nib(disk_, k, {12, 5, view});
  }
  ASSERT_EQ(update(c.views[static_cast<size_t>(c.me)]), QDPA_RC_OK);
  // Set only after update, which reads the map too and would use up the single shot. `done` limits
  // the change to the first read, so the check starts with generation 4 in hand and can find 5
  // only by reading again.
  if (!c.newer.empty()) {
    // Right after the check read the map, somebody advances it.
    shim.after_read = [&, done = false](uint32_t sector) mutable {
      if (sector != 33 || done) return;
      done = true;
      write_map(disk_, {5, c.newer});
    };
  }
  int result = -1;
  ASSERT_EQ(qdpa_membership_check(1, &result), QDPA_RC_OK);
  EXPECT_EQ(result, c.result);
  EXPECT_EQ(log_count(c.text), 1) << c.text;
  EXPECT_EQ(log_count("Start QDPA membership check, NIB clusterGen= 5"), 1);
}

std::vector<int> range(int from, int to) {
  std::vector<int> v;
  for (int i = from; i < to; ++i) v.push_back(i);
  return v;
}

// Nodes 0 to 15 see each other, as do 16 to 30: 16 against 15, the closest split that 31 nodes
// allow.
std::vector<std::vector<int>> halves31() {
  std::vector<std::vector<int>> v;
  for (int i = 0; i < 31; ++i) v.push_back(i < 16 ? range(0, 16) : range(16, 31));
  return v;
}

const char kMajority[] = "My node in clear majority. TRUE";
const char kStaleMajority[] = "My node in clear majority, but my data is stale, FALSE";
const char kLarger[] = "There is a larger group than this node is on, FALSE";
const char kLowest[] = "Node is in lowestNode group, TRUE";
const char kStaleLowest[] = "Node is in lowestNode group but data is stale, FALSE";
const char kNotLowest[] = "Node is not in lowestNode group, FALSE";

// Entry i is the view of node i: nodes 0 and 1 see each other, and node 2 sees only itself.
const std::vector<std::vector<int>> kTwoOne = {{0, 1}, {0, 1}, {2}};
const std::vector<std::vector<int>> kOneOne = {{0}, {1}};
const std::vector<std::vector<int>> kTwoTwo = {{0, 1}, {0, 1}, {2, 3}, {2, 3}};
const std::vector<std::vector<int>> kDead = {{0, 1}, {0, 1}, {}};
// Node 0 lists node 1, but not the other way round. The one-way link gives node 0 no majority; it
// wins as the lowest node, and node 1 loses.
const std::vector<std::vector<int>> kOneWay = {{0, 1}, {1}};

// The last column moves the map during the check. Node 0 with view {0, 1} loses its majority to a
// new map {0, 2}, whereas node 1 keeps it when the new map {0, 1} equals its view: a newer map
// alone does not make a node stale.
INSTANTIATE_TEST_SUITE_P(
    Table, QdpaPartition,
    ::testing::Values(partition_case{"TwoAgainstOne_0", 3, kTwoOne, 0, 1, kMajority, {}},
                      partition_case{"TwoAgainstOne_1", 3, kTwoOne, 1, 1, kMajority, {}},
                      partition_case{"TwoAgainstOne_2", 3, kTwoOne, 2, 0, kLarger, {}},
                      partition_case{"OneAgainstOne_0", 2, kOneOne, 0, 1, kLowest, {}},
                      partition_case{"OneAgainstOne_1", 2, kOneOne, 1, 0, kNotLowest, {}},
                      partition_case{"TwoAgainstTwo_0", 4, kTwoTwo, 0, 1, kLowest, {}},
                      partition_case{"TwoAgainstTwo_1", 4, kTwoTwo, 1, 1, kLowest, {}},
                      partition_case{"TwoAgainstTwo_2", 4, kTwoTwo, 2, 0, kNotLowest, {}},
                      partition_case{"TwoAgainstTwo_3", 4, kTwoTwo, 3, 0, kNotLowest, {}},
                      partition_case{"DeadMember_0", 3, kDead, 0, 1, kMajority, {}},
                      partition_case{"DeadMember_1", 3, kDead, 1, 1, kMajority, {}},
                      partition_case{"OneWayView_0", 2, kOneWay, 0, 1, kLowest, {}},
                      partition_case{"OneWayView_1", 2, kOneWay, 1, 0, kNotLowest, {}},
                      partition_case{"StaleMajority", 3, kTwoOne, 0, 0, kStaleMajority, {0, 2}},
                      partition_case{"NewerMapSameView", 3, kTwoOne, 1, 1, kMajority, {0, 1}},
                      partition_case{"StaleLowest", 2, kOneOne, 0, 0, kStaleLowest, {1}},
                      partition_case{"ThirtyOneNodes_0", 31, halves31(), 0, 1, kMajority, {}},
                      partition_case{"ThirtyOneNodes_30", 31, halves31(), 30, 0, kLarger, {}}),
    [](const ::testing::TestParamInfo<partition_case>& info) { return info.param.name; });

// ---- failure mode: the node itself -----------------------------------------

TEST_F(QdpaArbitration, NodeThatSkippedNodeInfoUpdateLoses) {
  start(0, 2);
  // Node 1 announces 1, but this node makes no update, so its own generation is still 0, no higher
  // than the map's.
  write_map(disk_, {0, {0, 1}});
  write_nib(disk_, 1, {3, 1, {0, 1}});
  int result = -1;
  ASSERT_EQ(qdpa_membership_check(1, &result), QDPA_RC_OK);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(log_count("My node did not write an update heartbeat. FALSE"), 1);
}

TEST_F(QdpaArbitration, LateNodeLosesWithoutWaiting) {
  start(1, 2, 40, 60000);
  ASSERT_EQ(qdpa_heartbeat_interval_set(5000), QDPA_RC_OK);  // a pass takes 10 s
  write_map(disk_, {2, {0, 1}});
  // This announces 3, the very generation that the next write puts into the map, so the check
  // finds the round already decided. It must then return in less than half a pass.
  ASSERT_EQ(update({0, 1}), QDPA_RC_OK);
  write_map(disk_, {3, {0}});  // the other node has already advanced it
  int result = -1;
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(qdpa_membership_check(1, &result), QDPA_RC_OK);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, milliseconds(5000));
  EXPECT_EQ(result, 0);
  EXPECT_EQ(log_count("This node is late in recognizing the failure, FALSE"), 1);
  ASSERT_EQ(qdpa_heartbeat_interval_set(kInterval), QDPA_RC_OK);  // a quick end
}

TEST_F(QdpaArbitration, RetryCountsFollowTheSettingsAtEveryCheck) {
  start(0, 2, 100, 250);
  ASSERT_EQ(update({0, 1}), QDPA_RC_OK);
  int result = -1;
  // qdpa_init worked out 5 and 30 from the default settings, so 12 shows that the check computes
  // the counts anew. The division rounds 12.5 down.
  ASSERT_EQ(qdpa_membership_check(0, &result), QDPA_RC_OK);
  EXPECT_EQ(join_retries, 5);    // 100 / 20
  EXPECT_EQ(leave_retries, 12);  // 250 / 20
}

// ---- join mode ---------------------------------------------------------

TEST_F(QdpaArbitration, JoinOnFreshDiskWaitsTheWholeJoinTime) {
  // join_retries 0 (timeout below two intervals): one wait, one pass.
  for (int join : {10, 60}) {
    SCOPED_TRACE(join);
    start(0, 3, join);
    ASSERT_EQ(update({0, 1, 2}), QDPA_RC_OK);
    // A timeout of 10 gives 10 / 20 = 0 retries and 1 pass, at least 20 ms; 60 gives 3 retries and
    // 4 passes, at least 80 ms.
    const int passes = join / (2 * kInterval) + 1;
    int result = -1;
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(qdpa_membership_check(0, &result), QDPA_RC_OK);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, milliseconds(2 * kInterval * passes));
    EXPECT_EQ(result, 1);
    // The next round calls qdpa_init again, which is refused until qdpa_terminate has run.
    ASSERT_EQ(qdpa_terminate(), QDPA_RC_OK);
  }
  EXPECT_EQ(log_count("JOIN found that other nodes are alive. TRUE"), 2);
}

struct join_case {
  const char* what;
  std::vector<int> members;
  bool other_beats;  // node 1 heartbeats during the check
  bool own_beats;    // this node (0) heartbeats during the check
  int result;
};

TEST_F(QdpaArbitration, JoinSeesOnlyOtherMembersWhoseCounterMoves) {
  const join_case cases[] = {
      {"member heartbeats", {0, 1}, true, false, 0},
      {"member is dead", {0, 1}, false, false, 1},
      {"heartbeating node is no member", {0}, true, false, 1},
      {"only the own counter moves", {0, 1}, false, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    start(0, 2, 100);
    write_map(disk_, {1, c.members});
    write_nib(disk_, 1, {40, 1, {0, 1}});
    ASSERT_EQ(update({0, 1}), QDPA_RC_OK);
    if (c.own_beats) {
      ASSERT_EQ(qdpa_heartbeat_start(), QDPA_RC_OK);
    }
    std::atomic<bool> stop{false};
    std::thread other([&] {
      // The block starts at counter 40 and this loop writes 41 and up with pauses of 2 ms, short
      // against a pass of 20 ms. Without other_beats the loop ends at once, and the bound on n
      // ends it even if stop is not set.
      for (uint32_t n = 41; c.other_beats && !stop && n < 100000; ++n) {
        write_nib(disk_, 1, {n, 1, {0, 1}});
        std::this_thread::sleep_for(milliseconds(2));
      }
    });
    int result = -1;
    // This is an EXPECT because the return of a failed ASSERT would skip other.join(), and
    // destroying a thread that is still joinable ends the process.
    EXPECT_EQ(qdpa_membership_check(0, &result), QDPA_RC_OK);
    stop = true;
    other.join();
    EXPECT_EQ(result, c.result);
    ASSERT_EQ(qdpa_terminate(), QDPA_RC_OK);
  }
  EXPECT_EQ(log_count("JOIN found that other nodes are alive. FALSE"), 1);
}

// ---- qdpa_cluster_info_update -----------------------------------------------

TEST_F(QdpaArbitration, ClusterInfoUpdateAdvancesTheGenerationOnce) {
  start(1, 3);
  write_map(disk_, {8, {0, 1, 2}});
  ASSERT_EQ(update({1, 2}), QDPA_RC_OK);
  // The first round writes 9, the generation announced by the update, with the view {1, 2} as
  // members. The second finds the map already at 9 and leaves it, hence the single log line.
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(qdpa_cluster_info_update(), QDPA_RC_OK);
    map_image map = read_map(disk_);
    EXPECT_EQ(map.generation, 9u);
    EXPECT_EQ(map.members, (std::vector<int>{1, 2}));
    EXPECT_EQ(currentGeneration, 9u);
  }
  EXPECT_EQ(log_count("qdpa_cluster_info_update,CSM clusterGen = 9"), 1);
}

TEST_F(QdpaArbitration, ClusterInfoUpdateDoesNotWriteWhenAlreadyAdvanced) {
  start(0, 2);
  write_map(disk_, {2, {0, 1}});
  ASSERT_EQ(update({0}), QDPA_RC_OK);  // announces 3
  write_map(disk_, {3, {0, 1}});       // the other survivor advanced it
  ASSERT_EQ(qdpa_cluster_info_update(), QDPA_RC_OK);
  // The map keeps {0, 1}; a write by this node would have left its own view {0}.
  map_image map = read_map(disk_);
  EXPECT_EQ(map.generation, 3u);
  EXPECT_EQ(map.members, (std::vector<int>{0, 1}));
  EXPECT_EQ(currentGeneration, 3u);
}

TEST_F(QdpaArbitration, ClusterInfoUpdateDiskFailures) {
  io_shim& shim = install_shim();
  start(0, 2);
  ASSERT_EQ(update({0, 1}), QDPA_RC_OK);
  const struct {
    const char* what;
    std::atomic<bool>* fail;
    const char* logged;
  } cases[] = {
      {"open", &shim.fail_open, "qdpa_cluster_info_update : ReadCSM error"},
      {"read", &shim.fail_read, "qdpa_cluster_info_update : ReadCSM error"},
      {"write", &shim.fail_write, "qdpa_cluster_info_update : WriteCSM error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    *c.fail = true;
    EXPECT_EQ(qdpa_cluster_info_update(), QDPA_RC_DISK_IO);
    *c.fail = false;
    // The failed open and the failed read log the same text, so the second case already counts two
    // lines and an exact count of one would not hold.
    EXPECT_GE(log_count(c.logged), 1);
    EXPECT_EQ(read_map(disk_).generation, 0u);
  }
  // The failures did not use up the announcement: generation 1 is still to be written, and the
  // first call that succeeds writes it.
  ASSERT_EQ(qdpa_cluster_info_update(), QDPA_RC_OK);
  EXPECT_EQ(read_map(disk_).generation, 1u);
}

TEST_F(QdpaArbitration, AllNodesSurvivedComparesConfiguredNodesOnly) {
  start(0, 3);
  _CSM_ map{};
  map.member[0] = 1;
  map.member[2] = 1;
  // Entry 5 differs from the list but lies beyond the three configured nodes, so the first
  // comparison still gives 1. Entry 1 is configured, and its difference turns the result into 0.
  map.member[5] = 1;  // not configured
  unsigned char list[32] = {1, 0, 1};
  EXPECT_EQ(AllNodesSurvived(&map, list), 1);
  list[1] = 1;
  EXPECT_EQ(AllNodesSurvived(&map, list), 0);
}

}  // namespace
