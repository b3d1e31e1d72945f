// The manager's shutdown watcher against a host double over the node's
// real request log: not before the request is due, once, completed after
// the services are down, the exit code of a reboot and of a power off, an
// aborted request never carried out.
#include "ntsvc_shutdown.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qdwin/node.h"
#include "qdwin/privilege_mask.h"
#include "qdwin/shutdown.h"

namespace {

using namespace ntnode;

// A manager whose clock moves only by pause_ms.
class fake_host : public shutdown_host {
 public:
  std::string instance;
  int shut_downs = 0;
  bool pending_while_shutting_down = false;
  int stop_after_pauses = -1;
  int64_t clock = 0, paused = 0;

  void shut_down_services() override {
    ++shut_downs;
    qdwin::shutdown_request r;
    pending_while_shutting_down = qdwin::shutdown_pending(instance, &r);
  }
  int64_t now_ms() override { return clock; }
  void pause_ms(int ms) override {
    clock += ms;
    paused += ms;
  }
  bool stopping() override { return stop_after_pauses >= 0 && paused / 100 >= stop_after_pauses; }
  void log(const std::string&) override {}
};

int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class NtsvcShutdown : public ::testing::Test {
 protected:
  void SetUp() override { qdwin::enabled_privileges() = qdwin::PRIVILEGE_SHUTDOWN; }
  void TearDown() override { qdwin::enabled_privileges() = 0; }
  const std::string node_ = qdwin::instance_dir();
};

TEST_F(NtsvcShutdown, TheDueRequestIsCarriedOutOnceThenCompleted) {
  struct want {
    bool reboot;
    int code;
  } const kCases[] = {{true, 3}, {false, 0}};
  for (const auto& c : kCases) {
    ASSERT_TRUE(qdwin::InitiateSystemShutdown(nullptr, "down", 2, false, c.reboot));
    fake_host h;
    h.instance = node_;
    h.clock = wall_ms();
    EXPECT_EQ(shutdown_watch(h, node_), c.code);
    EXPECT_EQ(h.shut_downs, 1);
    // Still pending while the services went down, completed afterwards.
    EXPECT_TRUE(h.pending_while_shutting_down);
    qdwin::shutdown_request r;
    EXPECT_FALSE(qdwin::shutdown_pending(node_, &r));
    // Not before the delay: about 2 s of the manager's clock went by.
    EXPECT_GE(h.paused, 1800);
    EXPECT_LE(h.paused, 2500);
  }
}

TEST_F(NtsvcShutdown, NothingPendingOrAbortedIsNeverCarriedOut) {
  fake_host idle;
  idle.instance = node_;
  idle.stop_after_pauses = 5;
  EXPECT_EQ(shutdown_watch(idle, node_), -1);
  EXPECT_EQ(idle.shut_downs, 0);

  ASSERT_TRUE(qdwin::InitiateSystemShutdown(nullptr, "down", 60, false, true));
  fake_host waiting;
  waiting.instance = node_;
  waiting.clock = wall_ms();
  waiting.stop_after_pauses = 10;  // 1 s of a 60 s delay
  EXPECT_EQ(shutdown_watch(waiting, node_), -1);
  EXPECT_EQ(waiting.shut_downs, 0);
  ASSERT_TRUE(qdwin::AbortSystemShutdown(nullptr));
  fake_host after;
  after.instance = node_;
  after.clock = wall_ms() + 120000;
  after.stop_after_pauses = 3;
  EXPECT_EQ(shutdown_watch(after, node_), -1);
  EXPECT_EQ(after.shut_downs, 0);
}

}  // namespace
