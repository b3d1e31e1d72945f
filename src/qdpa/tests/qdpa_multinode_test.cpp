// Three node processes (qdpa_node) share one file of the test's instance
// directory as their heartbeat disk: join, failure of a killed member and a
// network partition, decided from the disk alone.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qdpa_test_util.h"
#include "qdtest.h"

namespace {

using namespace qdpa_test;
using std::chrono::milliseconds;

// Runs each cluster node as a separate process and plays out join, loss and partition by sending
// line commands and reading the answers. A node_process wraps one child with its two line
// channels, and the QdpaMultiNode fixture starts three of them on one disk file. A membership
// check blocks in the node until it has decided, so sending it and reading its reply are separate
// steps, which lets several nodes decide at the same time. The tests then compare the replies, the
// nodes' logs and the state map on the disk.
constexpr milliseconds kReplyLimit{30000};

// The initial values match no good answer, so a reply that could not be parsed fails the caller's
// expectations.
struct check_reply {
  uint32_t rc = 0xffffffff;
  int result = -1;
  long ms = -1;
};

// A node process with a line channel in each direction.
class node_process {
 public:
  // Each node process is a node of its own; the disk is the test's.
  explicit node_process(int index)
      : child_(qdtest::test_bin("qdpa_node"), {},
               {"QD_INSTANCE_DIR=" + qdtest::node_dir("node" + std::to_string(index))}) {}

  // Closing the input ends the node's command loop, after which it terminates the library and
  // exits with 0. A killed node was already reaped by kill9, so there is nothing left to wait for.
  ~node_process() {
    child_.close_input();
    if (killed_ || child_.pid() <= 0) return;
    // End of input ends the node; give it time to stop its heartbeat.
    EXPECT_EQ(qdtest::wait_child(child_.pid(), 10000), 0);
  }

  bool started() const { return child_.started(); }

  void send(const std::string& line) { ASSERT_TRUE(child_.send(line)); }

  // The next answer line; status callback lines are collected apart.
  std::string reply() {
    // One deadline covers the whole answer, so a stream of callback lines cannot extend the wait.
    const auto end = std::chrono::steady_clock::now() + kReplyLimit;
    for (;;) {
      auto left = std::chrono::duration_cast<milliseconds>(end - std::chrono::steady_clock::now());
      std::string line;
      switch (child_.next_line(line, static_cast<int>(left.count() > 0 ? left.count() : 0))) {
        // The words returned for a timeout or an ended child carry no "rc " or "log " prefix, so
        // the callers see them as failures.
        case qdtest::line_child::timed_out: return "timeout";
        case qdtest::line_child::ended: return "eof";
        case qdtest::line_child::got_line: break;
      }
      if (line.rfind("cb ", 0) == 0) {
        callbacks_.push_back(line);
        continue;
      }
      return line;
    }
  }

  // Sends a command and returns its status.
  uint32_t call(const std::string& line) {
    send(line);
    std::string r = reply();
    if (r.rfind("rc ", 0) != 0) {
      ADD_FAILURE() << line << " -> " << r;
      return 0xffffffff;
    }
    // The node prints its status in hexadecimal without a prefix, so the base is given here.
    return static_cast<uint32_t>(std::stoul(r.substr(3), nullptr, 16));
  }

  // Reads the answer to a check sent earlier, such as "rc 0 result 1 ms 2104". The status is taken
  // as text first because it is hexadecimal, while the other two numbers are decimal.
  check_reply check_result() {
    std::stringstream ss(reply());
    std::string rc_word, result_word, ms_word, rc;
    check_reply c;
    ss >> rc_word >> rc >> result_word >> c.result >> ms_word >> c.ms;
    if (rc_word != "rc") {
      ADD_FAILURE() << "no check reply";
      return c;
    }
    c.rc = static_cast<uint32_t>(std::stoul(rc, nullptr, 16));
    return c;
  }

  std::string log_text() {
    send("log");
    std::string r = reply();
    if (r.rfind("log ", 0) != 0) return "";
    return qdtest::read_file(r.substr(4));
  }

  // SIGKILL gives the node no chance to stop its heartbeat in an orderly way, so its counter
  // simply freezes on the disk.
  void kill9() {
    ::kill(child_.pid(), SIGKILL);
    ::waitpid(child_.pid(), nullptr, 0);
    killed_ = true;
  }

 private:
  qdtest::line_child child_;
  bool killed_ = false;
  std::vector<std::string> callbacks_;
};

int count_in(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class QdpaMultiNode : public ::testing::Test {
 protected:
  // Each init is answered before the next node starts, so node 0 formats the fresh disk alone and
  // the others find it ready.
  void SetUp() override {
    disk_ = make_disk();
    for (int i = 0; i < 3; ++i) {
      nodes_.push_back(std::make_unique<node_process>(i));
      ASSERT_TRUE(nodes_.back()->started());
      ASSERT_EQ(node(i).call("init " + std::to_string(i) + " 3 " + disk_), 0u);
    }
  }

  node_process& node(int i) { return *nodes_[static_cast<size_t>(i)]; }

  // Node 0 forms the cluster of all three (generation 1); all heartbeat.
  void form_cluster(int interval, int join, int leave) {
    const std::string times = "times " + std::to_string(interval) + " " + std::to_string(join) +
                              " " + std::to_string(leave);
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(node(i).call(times), 0u);
      ASSERT_EQ(node(i).call("update 0,1,2"), 0u);
    }
    // No node beats yet, so node 0 sits out the full join wait and may form the cluster.
    node(0).send("check 0");
    check_reply c = node(0).check_result();
    ASSERT_EQ(c.rc, 0u);
    ASSERT_EQ(c.result, 1);
    for (int i = 0; i < 3; ++i) {
      // All three call it, yet the generation ends at 1: the first call writes the new map and the
      // others find it in place.
      ASSERT_EQ(node(i).call("cinfo"), 0u);
      ASSERT_EQ(node(i).call("start"), 0u);
    }
    map_image map = read_map(disk_);
    ASSERT_EQ(map.generation, 1u);
    ASSERT_EQ(map.members, (std::vector<int>{0, 1, 2}));
  }

  std::string disk_;
  // Declared after disk_, so the node processes are ended before the disk's name goes.
  std::vector<std::unique_ptr<node_process>> nodes_;
};

TEST_F(QdpaMultiNode, JoinFreshDiskWaitsFullTimeThenLaterJoinersSeeItsHeartbeat) {
  constexpr int kInterval = 50;
  constexpr int kJoin = 2000;  // 20 retries: the full wait is 2.1 s
  // One wait comes before the first look and one with each retry: 2 * 50 * (2000 / 100 + 1) = 2100
  // ms.
  constexpr long kFullWait = 2L * kInterval * (kJoin / (2 * kInterval) + 1);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(node(i).call("times 50 2000 2000"), 0u);
    ASSERT_EQ(node(i).call("update 0,1,2"), 0u);
  }
  node(0).send("check 0");
  check_reply first = node(0).check_result();
  EXPECT_EQ(first.rc, 0u);
  EXPECT_EQ(first.result, 1);
  EXPECT_GE(first.ms, kFullWait);
  ASSERT_EQ(node(0).call("cinfo"), 0u);
  // The later joiners can only notice node 0 by its moving counter, so it must beat before they
  // check.
  ASSERT_EQ(node(0).call("start"), 0u);

  for (int i = 1; i < 3; ++i) {
    node(i).send("check 0");
    check_reply later = node(i).check_result();
    EXPECT_EQ(later.rc, 0u);
    EXPECT_EQ(later.result, 0) << "joiner " << i;
    // One pass after the first wait of 2 x interval, not the full wait.
    EXPECT_GE(later.ms, 2L * kInterval);
    EXPECT_LT(later.ms, kFullWait / 2);
    EXPECT_EQ(count_in(node(i).log_text(), "JOIN found that other nodes are alive. FALSE"), 1);
  }
  EXPECT_EQ(count_in(node(0).log_text(), "JOIN found that other nodes are alive. TRUE"), 1);
}

TEST_F(QdpaMultiNode, KilledMemberSurvivorsAdvanceGenerationOnce) {
  constexpr int kInterval = 50;
  constexpr int kLeave = 400;  // 4 retries
  form_cluster(kInterval, 200, kLeave);
  const uint32_t before = read_nib(disk_, 2).counter;
  // Makes sure that node 2 was really beating, so that its silence afterwards is a change the
  // survivors can see.
  ASSERT_TRUE(qdtest::wait_until([&] { return read_nib(disk_, 2).counter > before + 1; }, 10000));
  node(2).kill9();

  ASSERT_EQ(node(0).call("update 0,1"), 0u);
  ASSERT_EQ(node(1).call("update 0,1"), 0u);
  // Both checks are sent before either answer is read, so the survivors wait side by side as they
  // would in a real failure.
  node(0).send("check 1");
  node(1).send("check 1");
  for (int i = 0; i < 2; ++i) {
    check_reply c = node(i).check_result();
    EXPECT_EQ(c.rc, 0u);
    // With these times that is 100 * (4 + 1) = 500 ms.
    EXPECT_EQ(c.result, 1) << "survivor " << i;
    // The dead member never moves to the new generation: the full wait.
    EXPECT_GE(c.ms, 2L * kInterval * (kLeave / (2 * kInterval) + 1));
    EXPECT_EQ(count_in(node(i).log_text(), "My node in clear majority. TRUE"), 1);
  }
  // Four calls in all, of which just one may advance the generation; the rest must accept the map
  // that is already there.
  for (int round = 0; round < 2; ++round)
    for (int i = 0; i < 2; ++i) ASSERT_EQ(node(i).call("cinfo"), 0u);

  map_image map = read_map(disk_);
  EXPECT_EQ(map.generation, 2u);
  EXPECT_EQ(map.members, (std::vector<int>{0, 1}));
  EXPECT_EQ(count_in(node(0).log_text() + node(1).log_text(),
                     "qdpa_cluster_info_update,CSM clusterGen = 2"),
            1);
}

TEST_F(QdpaMultiNode, PartitionTwoAgainstOneKeepsTheMajority) {
  form_cluster(50, 200, 2000);
  ASSERT_EQ(node(0).call("update 0,1"), 0u);
  ASSERT_EQ(node(1).call("update 0,1"), 0u);
  // All three nodes keep beating; only the lists they are given differ, which is how the test
  // splits the cluster into {0, 1} and {2}.
  ASSERT_EQ(node(2).call("update 2"), 0u);
  for (int i = 0; i < 3; ++i) node(i).send("check 1");
  // Two members outnumber one, so nodes 0 and 1 stay and node 2 must give way.
  const int expected[3] = {1, 1, 0};
  const char* texts[3] = {"My node in clear majority. TRUE", "My node in clear majority. TRUE",
                          "There is a larger group than this node is on, FALSE"};
  for (int i = 0; i < 3; ++i) {
    check_reply c = node(i).check_result();
    EXPECT_EQ(c.rc, 0u);
    EXPECT_EQ(c.result, expected[i]) << "node " << i;
    EXPECT_EQ(count_in(node(i).log_text(), texts[i]), 1) << "node " << i;
  }
  // Only the winning side updates the cluster, so the new map has generation 2 and no longer lists
  // node 2.
  ASSERT_EQ(node(0).call("cinfo"), 0u);
  ASSERT_EQ(node(1).call("cinfo"), 0u);
  map_image map = read_map(disk_);
  EXPECT_EQ(map.generation, 2u);
  EXPECT_EQ(map.members, (std::vector<int>{0, 1}));
}

}  // namespace
