// The component side against a hand-built daemon-control block: what the
// controller observes of a component's registration, readiness, stop (by
// release and by an abandoned stop lock), requests, normal end and a
// deleted watcher, and the records it refuses.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "qdcc.h"
#include "qdcc_block.h"
#include "qdcc_misc.h"
#include "qdcc_tables.h"
#include "qdpl_session.h"
#include "qdpl_shared.h"
#include "qdqld_testnode.h"
#include "qdtest.h"
#include "qdwin/node.h"
#include "qdwin/winsock.h"

namespace {

// Ten seconds in milliseconds for each wait on a post or on a child's end. It is shorter than the
// 20 s after which the child gives up by itself, so a stop that does not arrive shows up here as
// an expired wait.
constexpr int kWait = 10000;

// The fixture plays the controller. It lays out the shared block by hand, creates the locks and
// the semaphore whose names or handle the block carries, and starts real child processes that find
// the block through the node's computer database. A child reports through posts on comp_sem and
// words in its record; the test answers through the stop lock. A test that expects its child to
// keep running must see that lock held before the child starts, since a free stop lock is the stop
// signal.
class QdccComponent : public ::testing::Test {
 protected:
  void SetUp() override {
    qdcc_test::write_tables(node_.computer_db(), qdcc_test::tables{});
    char* name = nullptr;
    ASSERT_EQ(qdcc_get_mem_name(node_.computer_db().c_str(), &name), 0u);
    void* at = nullptr;
    ASSERT_EQ(qdpl_mem_shared_new(&mem_, &at, name, 0, QDCC_BLOCK_SIZE), QDPL_RC_OK);
    qdpl_free(name);
    b_ = static_cast<QDCC_CONFIG*>(at);
    uint32_t cursor = 0;
    // Appends a string with its ending zero to the pool and returns the offset where it starts.
    // "cctest.block" takes 13 bytes, so the next string lands at offset 13. There is no bounds
    // check, so added strings must still fit the pool.
    auto put = [&](const std::string& s) {
      uint32_t at_offset = cursor;
      memcpy(b_->pool + cursor, s.c_str(), s.size() + 1);
      cursor += static_cast<uint32_t>(s.size() + 1);
      return at_offset;
    };
    b_->lock_shared_name_offset = put("cctest.block");
    b_->lock_shared_daemon_comp_name_offset = put("cctest.stop");
    b_->lock_shared_daemon_name_offset = put("cctest.controller");
    b_->count = 2;
    const uint32_t child = put(qdtest::test_bin("qdcc_component_child"));
    // Stored now although one test alone uses it, because the pool's cursor does not outlive
    // SetUp.
    qdqld_ = put(qdtest::bin("qdqld"));
    for (uint32_t i = 0; i < 2; ++i) {
      b_->components[i].id_offset = put("c" + std::to_string(i));
      b_->components[i].program_offset = child;
      b_->components[i].lock_name_offset = put("cctest.component" + std::to_string(i));
    }
    // The order is reversed on purpose: start position 0 leads to record 1 and position 1 to
    // record 0. A component that used the position directly as its record index would fail the pid
    // checks.
    b_->startup_order[0] = 1;
    b_->startup_order[1] = 0;
    b_->state = QDCC_STATE_ACKNOWLEDGED;
    ASSERT_EQ(qdpl_lock_shared_new(&block_lock_, "cctest.block", 0), QDPL_RC_OK);
    ASSERT_EQ(qdpl_lock_shared_new(&stop_lock_, "cctest.stop", 0), QDPL_RC_OK);
    ASSERT_EQ(qdpl_lock_shared_new(&controller_lock_, "cctest.controller", 0), QDPL_RC_OK);
    ASSERT_EQ(qdpl_sem_shared_new(&b_->comp_sem, "cctest.sem", 0), QDPL_RC_OK);
  }
  void TearDown() override {
    // Children still listed are killed and reaped first, so none is using the block or the locks
    // when they are deleted. The semaphore must go before the memory, because its handle is stored
    // in the block.
    for (pid_t p : children_) {
      kill(p, SIGKILL);
      qdtest::wait_child(p, kWait);
    }
    qdpl_sem_shared_delete(b_->comp_sem, 2);
    qdpl_lock_shared_delete(controller_lock_, 3);
    qdpl_lock_shared_delete(stop_lock_, 3);
    qdpl_lock_shared_delete(block_lock_, 3);
    qdpl_mem_shared_delete(mem_, 3);
  }

  pid_t start(std::vector<std::string> args) {
    pid_t p = qdtest::spawn(qdtest::test_bin("qdcc_component_child"), args);
    children_.push_back(p);
    return p;
  }
  // Takes the child off the list before reaping it. The system may reuse a reaped pid, and
  // TearDown must not send SIGKILL to whatever process has it by then.
  int wait_end(pid_t p) {
    std::erase(children_, p);
    return qdtest::wait_child(p, kWait);
  }
  // Consumes one post. A component posts twice, at registration and at readiness, so tests call
  // this twice for each child to keep the count in step.
  bool posted() { return qdpl_sem_shared_wait_timed(b_->comp_sem, kWait) == QDPL_RC_OK; }
  // Whether the record's component lock is held (by the component's watcher).
  bool component_lock_held(uint32_t i) {
    const char* name = qdcc_pool_string(*b_, b_->components[i].lock_name_offset);
    qdpl_lock_shared lock = nullptr;
    if (qdpl_lock_shared_new(&lock, name, 1) != QDPL_RC_OK) return false;
    // Starts at -1 so that a probe that writes nothing cannot pass for a held lock.
    int held = -1;
    EXPECT_EQ(qdcc_lock_probe(lock, &held), 0u);
    qdpl_lock_shared_delete(lock, 2);
    return held == 1;
  }
  // The word is written by another process, hence the load through the helper instead of a plain
  // read.
  uint32_t pid_of(uint32_t i) { return qdcc_word_load(b_->components[i].pid); }

  qdqld_test::test_node node_;
  qdpl_mem mem_ = nullptr;
  QDCC_CONFIG* b_ = nullptr;
  qdpl_lock_shared block_lock_ = nullptr, stop_lock_ = nullptr, controller_lock_ = nullptr;
  std::vector<pid_t> children_;
  uint32_t qdqld_ = 0;  // pool offset of the database stand-in's path
};

TEST_F(QdccComponent, RegistersReportsReadyAndStopsWhenTheStopLockIsReleased) {
  ASSERT_EQ(qdpl_lock_shared_req_block(stop_lock_), QDPL_RC_OK);
  const pid_t child = start({"serve"});
  ASSERT_TRUE(posted());  // registration
  EXPECT_EQ(pid_of(1), static_cast<uint32_t>(child));  // startup_order[0]
  EXPECT_EQ(pid_of(0), 0u);
  const uint32_t watcher = b_->components[1].watcher_thread;
  EXPECT_NE(watcher, 0u);
  // On Linux the main thread's id equals the pid, so a different value shows that the record names
  // a second thread.
  EXPECT_NE(watcher, static_cast<uint32_t>(child));
  EXPECT_TRUE(component_lock_held(1));
  ASSERT_TRUE(posted());  // readiness
  // The child calls qdcc_service_ready twice and expects the second call to be refused. A third
  // post within 50 ms would mean that the refused call still signalled the controller.
  EXPECT_EQ(qdpl_sem_shared_wait_timed(b_->comp_sem, 50), QDPL_RC_TIMEOUT);
  ASSERT_EQ(qdpl_lock_shared_rel(stop_lock_), QDPL_RC_OK);  // the stop signal
  EXPECT_EQ(wait_end(child), 0);  // the callback ran on the watcher
  EXPECT_EQ(pid_of(1), 0u);
  EXPECT_FALSE(component_lock_held(1));  // freed with the process
}

TEST_F(QdccComponent, AnAbandonedStopLockStopsEveryWatcher) {
  const std::string ready = qdwin::run_dir() + "/cctest.hold." + std::to_string(getpid());
  // A separate process holds the stop lock here, because a lock is abandoned when its owner dies
  // and the test itself has to live on.
  auto controller = std::make_unique<qdtest::held_child>(
      qdtest::test_bin("qdpl_shared_peer"), std::vector<std::string>{"hold", "cctest.stop"}, ready);
  ASSERT_TRUE(controller->ok());
  std::vector<pid_t> children;
  for (uint32_t position = 0; position < 2; ++position) {
    // Both posts are awaited before the position moves on. A child that was still registering when
    // it changed could pick the other child's record.
    b_->start_position = position;
    children.push_back(start({"serve"}));
    ASSERT_TRUE(posted());
    ASSERT_TRUE(posted());
  }
  EXPECT_EQ(pid_of(1), static_cast<uint32_t>(children[0]));
  EXPECT_EQ(pid_of(0), static_cast<uint32_t>(children[1]));
  controller->stop();  // SIGKILL: the stop lock is abandoned
  for (pid_t c : children) EXPECT_EQ(wait_end(c), 0);
  EXPECT_EQ(pid_of(0), 0u);
  EXPECT_EQ(pid_of(1), 0u);
  unlink(ready.c_str());
}

TEST_F(QdccComponent, RequestsSetTheStateAndTheDumpWord) {
  ASSERT_EQ(qdpl_lock_shared_req_block(stop_lock_), QDPL_RC_OK);
  // The test stands for a running controller, which carries a node
  // shutdown out itself (without one the component would make it).
  b_->controller_pid = static_cast<uint32_t>(getpid());
  struct Case {
    const char* value;
    int32_t dump;
  } cases[] = {{"7", 7}, {"-1", 0}};
  // The child asks for dump 5 and then for the case's value. With "7" the word goes from 5 to 7,
  // so the later request replaces the earlier one; with "-1" it ends at 0, so a negative value
  // withdraws the request.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // The previous case left the node-shutdown state behind, which would satisfy the check below
    // without any new request.
    b_->state = QDCC_STATE_ACKNOWLEDGED;
    const pid_t child = start({"requests", c.value});
    ASSERT_TRUE(posted());
    ASSERT_TRUE(posted());
    EXPECT_EQ(b_->state, static_cast<uint32_t>(QDCC_STATE_NODE_SHUTDOWN));
    EXPECT_EQ(b_->dump_requested[1], c.dump);
    EXPECT_EQ(b_->dump_requested[0], 0);
    // SIGKILL skips the normal end, so the record keeps this child's pid. Reaping the child makes
    // that pid stale, and the next case's child can register in the same record.
    kill(child, SIGKILL);
    wait_end(child);
  }
}

TEST_F(QdccComponent, ANormalEndClearsThePid) {
  ASSERT_EQ(qdpl_lock_shared_req_block(stop_lock_), QDPL_RC_OK);
  const pid_t child = start({"exit"});
  ASSERT_TRUE(posted());
  ASSERT_TRUE(posted());
  // The stop lock stays held throughout, so the cleared pid comes from the process's own exit and
  // not from a stop.
  EXPECT_EQ(wait_end(child), 0);
  EXPECT_EQ(pid_of(1), 0u);
}

TEST_F(QdccComponent, ADeletedWatcherEndsAtTheStopWithoutTheCallback) {
  ASSERT_EQ(qdpl_lock_shared_req_block(stop_lock_), QDPL_RC_OK);
  const pid_t child = start({"serve"});
  ASSERT_TRUE(posted());
  ASSERT_TRUE(posted());
  const uint32_t pid = pid_of(1);
  // Only the watcher thread of that process qualifies.
  EXPECT_EQ(qdcc_watcher_delete(pid, pid), QDCC_RC_NOT_ALIVE);
  EXPECT_EQ(qdcc_watcher_delete(pid, b_->components[1].watcher_thread), 0u);
  ASSERT_EQ(qdpl_lock_shared_rel(stop_lock_), QDPL_RC_OK);
  // Time for a callback to run if the watcher were still going to call it. After a callback the
  // pid word becomes 0, as in the release test, so the unchanged pid checked below shows that the
  // deletion took effect.
  usleep(300 * 1000);
  EXPECT_EQ(kill(child, 0), 0) << "the stop callback ran";
  EXPECT_EQ(pid_of(1), pid);  // left for the controller to terminate
}

TEST_F(QdccComponent, TheDatabaseStandInServesUnderDaemonControl) {
  ASSERT_EQ(qdpl_lock_shared_req_block(stop_lock_), QDPL_RC_OK);
  // A component accepts a record only if it names its own program, so record 1 is pointed at this
  // one before the spawn.
  b_->components[1].program_offset = qdqld_;
  const pid_t child = qdtest::spawn(qdtest::bin("qdqld"), {"-cc"});
  children_.push_back(child);
  ASSERT_TRUE(posted());
  EXPECT_EQ(pid_of(1), static_cast<uint32_t>(child));
  ASSERT_TRUE(posted());  // ready once it serves: the port takes connections
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(node_.port());
  a.sin_addr.s_addr = inet_addr(qdwin::node_address().c_str());
  // A single attempt without a retry is enough, because the readiness post promises an open port.
  EXPECT_EQ(connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  close(s);
  ASSERT_EQ(qdpl_lock_shared_rel(stop_lock_), QDPL_RC_OK);
  EXPECT_EQ(wait_end(child), 0);
}

TEST_F(QdccComponent, RecordsOutOfBoundsAndNoBlockAreRefused) {
  struct Case {
    const char* name;
    void (*change)(QDCC_CONFIG&);
    int code;
  } cases[] = {
      {"position beyond count", [](QDCC_CONFIG& b) { b.start_position = 2; }, 12},
      {"order beyond count", [](QDCC_CONFIG& b) { b.startup_order[0] = 5; }, 12},
      {"count beyond the slots", [](QDCC_CONFIG& b) { b.count = 12; }, 12},
      {"lock name outside the pool",
       [](QDCC_CONFIG& b) { b.components[1].lock_name_offset = QDCC_POOL_SIZE; }, 12},
      {"another program's record",
       [](QDCC_CONFIG& b) { b.components[1].program_offset = b.components[1].id_offset; }, 12},
      {"a record another live process holds",
       [](QDCC_CONFIG& b) { b.components[1].pid = static_cast<uint32_t>(getppid()); }, 12},
  };
  // Each case damages what a child at position 0 reads on its way to record 1. With count 2 the
  // valid indexes are 0 and 1, so position 2 is the first bad one, and QDCC_POOL_SIZE is the first
  // offset past the pool. Exit code 12 means that the block was found but the registration
  // refused.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole block is saved and put back after the child has been reaped, so the cases do not
    // add up and no child sees the restore half done.
    QDCC_CONFIG saved = *b_;
    c.change(*b_);
    EXPECT_EQ(wait_end(start({"serve"})), c.code);
    *b_ = saved;
  }
  // Without the block nothing is controlled.
  qdpl_mem_shared_delete(mem_, 3);
  void* at = nullptr;
  EXPECT_EQ(wait_end(start({"serve"})), 11);
  char* name = nullptr;
  ASSERT_EQ(qdcc_get_mem_name(node_.computer_db().c_str(), &name), 0u);
  // Creates the block again under the same name, because TearDown reads the semaphore handle
  // through b_ and deletes mem_.
  ASSERT_EQ(qdpl_mem_shared_new(&mem_, &at, name, 0, QDCC_BLOCK_SIZE), QDPL_RC_OK);
  qdpl_free(name);
  b_ = static_cast<QDCC_CONFIG*>(at);
  b_->comp_sem = 0;
}

}  // namespace
