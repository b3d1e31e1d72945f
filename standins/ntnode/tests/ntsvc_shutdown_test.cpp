// The manager's part in a shutdown against a host double: the order of the
// controls, who gets one, the bounded waits, and the watcher over the
// node's real request log.
#include "ntsvc_shutdown.h"

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qdtest.h"
#include "qdwin/node.h"
#include "qdwin/privilege_mask.h"
#include "qdwin/shutdown.h"

namespace {

using namespace ntnode;

constexpr uint32_t kShutdown = 0x4, kStop = 0x1;

// A manager whose clock moves only by pause_ms.
class fake_host : public shutdown_host {
 public:
  std::vector<running_service> services;
  std::map<std::string, bool> is_stopped;
  std::vector<std::string> hangs;  // never stop after control 5
  std::vector<std::string> sent, lines;
  int ended = 0, stop_after_pauses = -1;
  int64_t clock = 0, paused = 0;

  std::vector<running_service> running() override { return services; }
  uint32_t send_shutdown(const std::string& name) override {
    sent.push_back(name);
    if (std::find(hangs.begin(), hangs.end(), name) == hangs.end()) is_stopped[name] = true;
    return 0;
  }
  bool stopped(const std::string& name) override { return is_stopped[name]; }
  void end_processes() override { ++ended; }
  int64_t now_ms() override { return clock; }
  void pause_ms(int ms) override {
    clock += ms;
    paused += ms;
  }
  bool stopping() override { return stop_after_pauses >= 0 && paused / 100 >= stop_after_pauses; }
  void log(const std::string& line) override { lines.push_back(line); }
};

int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(NtsvcShutdown, DependentsComeBeforeWhatTheyDependOn) {
  // C -> B -> A (C depends on B ...), names in other cases; D alone; X and Y
  // in a cycle, which is cut rather than followed for ever.
  const std::vector<shutdown_host::running_service> running = {
      {"a", kShutdown, {}},         {"B", kShutdown, {"A"}}, {"c", kShutdown, {"b", "gone"}},
      {"D", kShutdown, {}},         {"X", 0, {"Y"}},         {"Y", 0, {"X"}},
  };
  const auto order = shutdown_order(running);
  ASSERT_EQ(order.size(), running.size());
  auto at = [&](const std::string& n) { return std::find(order.begin(), order.end(), n) - order.begin(); };
  EXPECT_LT(at("c"), at("B"));
  EXPECT_LT(at("B"), at("a"));
  EXPECT_NE(at("D"), long(order.size()));
  EXPECT_NE(at("X"), long(order.size()));
  EXPECT_NE(at("Y"), long(order.size()));
}

TEST(NtsvcShutdown, OnlyAcceptingServicesGetTheControlEachWaitBounded) {
  fake_host h;
  h.services = {{"A", kShutdown | kStop, {}},
                {"B", kShutdown, {"A"}},
                {"Quiet", kStop, {}},
                {"Stuck", kShutdown, {}}};
  h.hangs = {"Stuck"};
  carry_out_shutdown(h, 2000);
  EXPECT_EQ(h.sent, (std::vector<std::string>{"B", "A", "Stuck"}));
  // The one that hangs used its 2 s and no more; the others none.
  EXPECT_EQ(h.paused, 2000);
  EXPECT_EQ(h.ended, 1);
  bool noted = false;
  for (const auto& l : h.lines) noted = noted || l == "shutdown: Stuck did not stop in time";
  EXPECT_TRUE(noted);
}

TEST(NtsvcShutdown, WatcherCarriesTheDueRequestOutAndMarksItComplete) {
  const std::string node = qdwin::instance_dir();
  qdwin::enabled_privileges() = qdwin::PRIVILEGE_SHUTDOWN;
  struct want {
    bool reboot;
    int code;
  } const kCases[] = {{true, 3}, {false, 0}};
  for (const auto& c : kCases) {
    ASSERT_TRUE(qdwin::InitiateSystemShutdown(nullptr, "down", 2, false, c.reboot));
    fake_host h;
    h.clock = wall_ms();
    h.services = {{"A", kShutdown, {}}};
    EXPECT_EQ(shutdown_watch(h, node), c.code);
    EXPECT_EQ(h.sent, (std::vector<std::string>{"A"}));
    // Not before the delay: about 2 s of the manager's clock went by.
    EXPECT_GE(h.paused, 1800);
    EXPECT_LE(h.paused, 2500);
    qdwin::shutdown_request r;
    EXPECT_FALSE(qdwin::shutdown_pending(node, &r));
  }
  // Nothing pending: the watcher waits until the manager ends.
  fake_host idle;
  idle.stop_after_pauses = 5;
  EXPECT_EQ(shutdown_watch(idle, node), -1);
  EXPECT_TRUE(idle.sent.empty());
  EXPECT_EQ(idle.ended, 0);
  qdwin::enabled_privileges() = 0;
}

}  // namespace
