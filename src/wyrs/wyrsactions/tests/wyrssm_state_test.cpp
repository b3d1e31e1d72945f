// The state manager's sending of batches, over a scripted sender: a batch
// that was not delivered goes back to the front of the queue in order and
// is sent again with what arrived meanwhile; one the service refused is
// dropped.
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qdtest.h"
#include "wyrs_state_manager.h"
#include "wyrssm_fakes.h"

namespace {

using records = wyrs_state_manager::records;

std::mutex g_lock;
std::vector<std::vector<int>> g_attempts;  // each attempt's states, in order
std::deque<int> g_answers;                 // the answers of the next attempts (then 0)
int g_first_attempt_ms = 0;                // the first attempt lasts this long

int scripted_send(const records& batch) {
  std::vector<int> states;
  for (const wygb_state_changed& r : batch) states.push_back(r.getState());
  int rc = 0, nap = 0;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    if (g_attempts.empty()) nap = g_first_attempt_ms;
    g_attempts.push_back(states);
    if (!g_answers.empty()) {
      rc = g_answers.front();
      g_answers.pop_front();
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(nap));
  return rc;
}

records batch_of(std::initializer_list<int> states) {
  records b;
  for (int s : states) b.emplace_back(wygb_state_changed::Node, wygb_state_changed::wide(),
                                      wygb_state_changed::wide(), s);
  return b;
}

std::vector<std::vector<int>> attempts() {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_attempts;
}

struct Case {
  const char* name;
  std::deque<int> answers;
  std::vector<std::vector<int>> tries;  // the attempts expected
};

TEST(WyrssmStateManager, UndeliveredBatchesAreSentAgainInOrderRefusedOnesDropped) {
  const Case cases[] = {
      // Not delivered twice (no connection, then the client's own failure):
      // 3 and 4, queued one by one during the first attempt, go after 1 and
      // 2 (two changes during a send: one batch next).
      {"undelivered", {10061, 0x20000001}, {{1, 2}, {1, 2, 3, 4}, {1, 2, 3, 4}}},
      {"undelivered_out_of_memory", {0x20000004}, {{1, 2}, {1, 2, 3, 4}}},
      // Refused by the service: dropped, 3 and 4 alone next.
      {"refused", {5}, {{1, 2}, {3, 4}}},
      {"delivered", {}, {{1, 2}, {3, 4}}},
  };
  for (const Case& c : cases) {
    wyrssm_test::wyrssm_fakes fakes;
    {
      std::lock_guard<std::mutex> hold(g_lock);
      g_attempts.clear();
      g_answers = c.answers;
      g_first_attempt_ms = 100;
    }
    wyrs_state_manager::set_sender(scripted_send);
    wyrs_state_manager::create();
    wyrs_state_manager* m = wyrs_state_manager::getSelf();
    EXPECT_EQ(m->notify_state_change(batch_of({1, 2})), 0) << c.name;
    ASSERT_TRUE(qdtest::wait_until([] { return attempts().size() == 1; }, 5000)) << c.name;
    EXPECT_EQ(m->notify_state_change(batch_of({3})), 0) << c.name;
    EXPECT_EQ(m->notify_state_change(batch_of({4})), 0) << c.name;
    EXPECT_TRUE(qdtest::wait_until(
        [&] { return attempts().size() == c.tries.size() && m->pending_count() == 0; }, 5000))
        << c.name;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(attempts(), c.tries) << c.name;
    EXPECT_EQ(m->pending_count(), 0u) << c.name;
    wyrs_state_manager::destroy();
    wyrs_state_manager::set_sender(nullptr);
  }
}

}  // namespace
