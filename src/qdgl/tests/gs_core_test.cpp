// The core wrapper's peers and state machine with the client library
// replaced through the seam: init and join retries, the timer base, the
// calls of the wrong peer, the cluster-enabled semaphore, leaving, and a
// dispatch thread fed by the test (exceptions out of a callback, a missing
// trace directory, the shutdown).  Each case runs in a process of its own
// (the peers are process-wide).
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "gs_host.h"
#include "qdgl_gs_os.h"
#include "qdgl_gs_trc.h"
#include "qdtest.h"
#include "qdtest_seam.h"

namespace {

constexpr int32_t kMe = 0x00020001;
constexpr int32_t kOther = 0x00030001;

// The client library as the test scripts it.
struct fake {
  static inline std::mutex m;
  static inline std::vector<int32_t> init_answers, join_answers, leave_answers;
  static inline int init_calls = 0, join_calls = 0, leave_calls = 0, quit_calls = 0;
  static inline int dispatch_calls = 0;
  static inline std::vector<int> sleeps;
  static inline gvk_responsiveness_t responsiveness{};
  static inline bool had_script = true;
  static inline gvk_group_attributes_t attributes{};
  static inline std::string group, local_name;
  struct vote_rec {
    int32_t vote, default_vote;
    std::string state, message;
  };
  static inline std::vector<vote_rec> votes;
  static inline bool vote_throws = false;
  static inline std::deque<std::function<void()>> notes;

  static int32_t take(std::vector<int32_t>& a) {
    if (a.empty()) return 0;
    const int32_t rc = a.front();
    a.erase(a.begin());
    return rc;
  }
  static int32_t init(int32_t* d, int32_t, gvk_responsiveness_t* r, const char* script,
                      gvk_responsiveness_cb_t, gvk_delayed_error_cb_t, gvk_query_cb_t) {
    std::lock_guard<std::mutex> l(m);
    ++init_calls;
    responsiveness = *r;
    had_script = script != nullptr;
    *d = 0;
    return take(init_answers);
  }
  static int32_t join(int32_t* token, const gvk_join_request_t* r) {
    std::lock_guard<std::mutex> l(m);
    ++join_calls;
    attributes = *r->gs_group_attributes;
    group = r->gs_group_attributes->gs_group_name;
    local_name = r->gs_provider_local_name;
    *token = 3;
    return take(join_answers);
  }
  static int32_t leave(int32_t, const gvk_leave_request_t*) {
    std::lock_guard<std::mutex> l(m);
    ++leave_calls;
    return take(leave_answers);
  }
  static int32_t quit() {
    std::lock_guard<std::mutex> l(m);
    ++quit_calls;
    return 0;
  }
  static int32_t vote(int32_t, int32_t v, const gvk_state_value_t* s,
                      const gvk_provider_message_t* msg, int32_t d) {
    std::lock_guard<std::mutex> l(m);
    if (vote_throws) {
      vote_throws = false;
      throw exc_invalid_parameter_t(__FILE__, __LINE__, "scripted failure");
    }
    votes.push_back({v, d, s ? std::string(s->gs_state, s->gs_length) : std::string(),
                     msg ? std::string(msg->gs_message, msg->gs_length) : std::string()});
    return 0;
  }
  // Runs the next scripted notification, else waits a little.
  static int32_t dispatch(uint32_t) {
    std::function<void()> f;
    {
      std::lock_guard<std::mutex> l(m);
      ++dispatch_calls;
      if (!notes.empty()) {
        f = std::move(notes.front());
        notes.pop_front();
      }
    }
    if (!f) {
      usleep(2000);
      return GVK_TIMED_OUT;
    }
    f();
    return 0;
  }
  static void sleep(int ms) {
    std::lock_guard<std::mutex> l(m);
    sleeps.push_back(ms);
  }
  static void queue(std::function<void()> f) {
    std::lock_guard<std::mutex> l(m);
    notes.push_back(std::move(f));
  }
  static size_t vote_count() {
    std::lock_guard<std::mutex> l(m);
    return votes.size();
  }
};

// A protocol notification record with the lists and values it points at.
struct proto_note {
  gvk_proposal_t proposal{};
  gvk_n_phase_notification_t n_phase{};
  gvk_approved_notification_t outcome{};
  gvk_announcement_notification_t announcement{};
  gvk_provider_t current[2], changing[1];
  gvk_provider_list_t current_list{}, changing_list{};
  std::string text;
  gvk_provider_message_t message{};

  proto_note(gvk_request_t protocol, int32_t proposer, uint16_t phase, const std::string& m = "") {
    proposal.gs_phase_number = phase;
    proposal.gs_proposed_by.gs_provider_id = proposer;
    current[0].gs_provider_id = kMe;
    changing[0].gs_provider_id = proposer;
    current_list = {1, current};
    changing_list = {1, changing};
    proposal.gs_current_providers = &current_list;
    proposal.gs_changing_providers = &changing_list;
    if (!m.empty()) {
      text = m;
      message = {static_cast<int32_t>(text.size()), text.data()};
      proposal.gs_provider_message = &message;
    }
    n_phase = {GVK_N_PHASE_NOTIFICATION, 3, protocol, 0, 0, &proposal};
    outcome = {GVK_APPROVED_NOTIFICATION, 3, protocol, GVK_EXPLICIT_APPROVE, &proposal};
  }
};

class GsCore : public ::testing::Test {
 protected:
  void SetUp() override {
    os_->init = fake::init;
    os_->join = fake::join;
    os_->leave = fake::leave;
    os_->quit = fake::quit;
    os_->vote = fake::vote;
    os_->dispatch_timed = fake::dispatch;
    os_->sleep = fake::sleep;
  }
  // The threads end before the seam is put back.
  void TearDown() override {
    host_.stop();
    EXPECT_TRUE(qdgl_gscb_state_machine::end_dispatch(10000));
  }
  unsigned long warnings() const { return qdgl_gs_warning::warning().get(); }

  // Joins through the host (service thread on the callback peer) and runs
  // the join's two notifications.
  void JoinHost() {
    host_.start("grp", 1000);
    auto join = std::make_shared<proto_note>(GVK_JOIN, kMe, 1);
    fake::queue([join] { qdgl_gscb_n_phase_cb(&join->n_phase); });
    fake::queue([join] { qdgl_gscb_approved_cb(&join->outcome); });
    ASSERT_TRUE(host_.wait_count("approved explicit ", 1));
    Settle();
  }

  // Waits until the dispatch thread has returned from every callback
  // queued so far.
  static void Settle() {
    auto done = std::make_shared<std::atomic<bool>>(false);
    fake::queue([done] { *done = true; });
    ASSERT_TRUE(qdtest::wait_until([&] { return done->load(); }, 10000));
  }

  // A remote provider message through to its approval; the host's vote.
  fake::vote_rec Remote(const std::string& request) {
    const size_t before = fake::vote_count();
    auto n = std::make_shared<proto_note>(GVK_PROVIDER_MESSAGE, kOther, 1, request + '\0');
    fake::queue([n] { qdgl_gscb_n_phase_cb(&n->n_phase); });
    fake::queue([n] { qdgl_gscb_approved_cb(&n->outcome); });
    qdtest::wait_until([&] { return fake::vote_count() > before; }, 10000);
    EXPECT_TRUE(host_.wait_count("approved explicit " + request, 1));
    Settle();
    std::lock_guard<std::mutex> l(fake::m);
    return fake::votes.empty() ? fake::vote_rec{} : fake::votes.back();
  }

  qdtest::scoped_os<qdgl_gs_os_calls> os_{qdgl_gs_os, qdgl_gs_reset_os};
  gshost::map_host host_;
};

TEST_F(GsCore, InitFailingElevenTimesThrowsAfterElevenPauses) {
  fake::init_answers.assign(11, GVK_NO_DAEMON_CHANNEL);
  try {
    qdgl_gs_proposal::qdgl_group("grp", 50, nullptr);
    FAIL() << "no exception";
  } catch (const exc_unmapped_t& e) {
    EXPECT_EQ(e.code, static_cast<uint32_t>(GVK_NO_DAEMON_CHANNEL));
    EXPECT_STREQ(e.text, "unmapped GVK error");
  }
  EXPECT_EQ(fake::init_calls, 11);
  EXPECT_EQ(fake::sleeps, std::vector<int>(11, 150));
  EXPECT_EQ(fake::join_calls, 0);
  // The next call constructs again.
  qdgl_gs_proposal& p = qdgl_gs_proposal::qdgl_group("grp", 50, nullptr);
  EXPECT_EQ(fake::init_calls, 12);
  EXPECT_EQ(fake::join_calls, 1);
  EXPECT_EQ(&p, &qdgl_gs_proposal::qdgl_group("other", 1000, nullptr));
  EXPECT_EQ(fake::join_calls, 1);
}

TEST_F(GsCore, JoinCollisionsAreRetriedAndATimerBaseUnder1000GivesZeroLimits) {
  fake::join_answers = {GVK_COLLIDE, GVK_COLLIDE, 0};
  qdgl_gs_proposal& p = qdgl_gs_proposal::qdgl_group("grp", 999, nullptr);
  EXPECT_EQ(fake::join_calls, 3);
  EXPECT_EQ(fake::sleeps, (std::vector<int>{9990, 9990}));
  EXPECT_FALSE(fake::had_script);
  EXPECT_EQ(fake::responsiveness.gs_responsiveness_type, GVK_PING_RESPONSIVENESS);
  EXPECT_EQ(fake::responsiveness.gs_responsiveness_interval, 0u);
  EXPECT_EQ(fake::responsiveness.gs_responsiveness_response_time_limit, 0u);
  EXPECT_EQ(fake::attributes.gs_time_limit, 0);
  EXPECT_EQ(fake::attributes.gs_num_phases, GVK_N_PHASES);
  EXPECT_EQ(fake::attributes.gs_group_default_vote, GVK_VOTE_REJECT);
  EXPECT_EQ(fake::attributes.gs_merge_control, GVK_MERGE_DONT_CARE);
  EXPECT_EQ(fake::group, "grp");
  EXPECT_EQ(fake::local_name, "QDQLServer");
  EXPECT_EQ(p.timer_base(), 999u);
}

TEST_F(GsCore, NullGroupNameWarnsOnceAndNeedsNoGroupServices) {
  const unsigned long before = warnings();
  qdgl_gs_proposal& p = qdgl_gs_proposal::qdgl_group(nullptr, 1000, nullptr);
  EXPECT_EQ(warnings(), before + 1);
  p.shutdown();
  p.quit();
  EXPECT_EQ(fake::init_calls + fake::leave_calls + fake::quit_calls, 0);
}

TEST_F(GsCore, CallsOfTheOtherPeerWarnAndGiveDefaults) {
  qdgl_gs_proposal& p = qdgl_gs_proposal::qdgl_group(nullptr, 1000, nullptr);
  qdgl_gs_callback& c = qdgl_gs_callback::callback();
  const unsigned long before = warnings();
  EXPECT_EQ(p.get_id().gs_provider_id, -1);
  EXPECT_EQ(c.get_state(), qdgl_gs_peer::UNKNOWN);
  EXPECT_FALSE(c.has_quorum());
  EXPECT_FALSE(c.is_cluster());
  EXPECT_EQ(c.get_group_size(), 0u);
  EXPECT_EQ(warnings(), before + 5);
  EXPECT_EQ(c.get_id().gs_provider_id, -1);
  EXPECT_STREQ(p.get_type(), "proposal");
  EXPECT_STREQ(c.get_type(), "callback");
}

TEST_F(GsCore, EnabledIsPostedOnEachStepIntoRunning) {
  gshost::counting_sema enabled("qdgl_gs_core_enabled_" + std::to_string(getpid()));
  qdgl_gs_proposal& p = qdgl_gs_proposal::qdgl_group("grp", 1000, &enabled);
  EXPECT_FALSE(p.is_cluster());
  p.set_state(qdgl_gs_peer::RUNNING);
  EXPECT_FALSE(p.has_quorum());  // set, not committed
  p.set_state();
  p.set_state();
  EXPECT_EQ(enabled.posts.load(), 1);
  EXPECT_TRUE(p.has_quorum());
  p.set_state(qdgl_gs_peer::BIDDING);
  p.set_state();
  EXPECT_FALSE(p.has_quorum());
  EXPECT_TRUE(p.is_cluster());
  p.set_state(qdgl_gs_peer::RUNNING);
  p.set_state();
  EXPECT_EQ(enabled.posts.load(), 2);
  p.force_reboot();
  EXPECT_FALSE(p.has_quorum());
  EXPECT_TRUE(p.is_cluster());
}

TEST_F(GsCore, ShutdownRetriesCollisionsAndThrowsOtherFailures) {
  qdgl_gs_proposal& p = qdgl_gs_proposal::qdgl_group("grp", 20, nullptr);
  fake::sleeps.clear();
  fake::leave_answers = {GVK_COLLIDE, GVK_COLLIDE, GVK_NOT_JOINED};
  EXPECT_THROW(p.shutdown(), exc_unmapped_t);
  EXPECT_EQ(fake::leave_calls, 3);
  EXPECT_EQ(fake::sleeps, (std::vector<int>{200, 200}));
  EXPECT_EQ(fake::quit_calls, 1);
  EXPECT_TRUE(qdgl_gs_trc_exp::installed());
  // The thread is given up: nothing more is asked of the client library.
  p.quit();
  p.shutdown();
  EXPECT_EQ(fake::leave_calls, 3);
}

TEST_F(GsCore, QuitLeavesOnceAndQuitsOnAnyFailure) {
  qdgl_gs_proposal& p = qdgl_gs_proposal::qdgl_group("grp", 20, nullptr);
  fake::leave_answers = {GVK_COLLIDE};
  p.quit();
  EXPECT_EQ(fake::leave_calls, 1);
  EXPECT_EQ(fake::quit_calls, 1);
}

// An exception out of the state machine is caught at the callback and
// counted; the dispatch thread goes on with the next notification.
TEST_F(GsCore, ExceptionsOutOfACallbackAreCountedAndDispatchGoesOn) {
  JoinHost();
  const unsigned long before = warnings();
  {
    std::lock_guard<std::mutex> l(fake::m);
    fake::vote_throws = true;
  }
  auto n = std::make_shared<proto_note>(GVK_PROVIDER_MESSAGE, kOther, 1, std::string("x") + '\0');
  fake::queue([n] { qdgl_gscb_n_phase_cb(&n->n_phase); });
  ASSERT_TRUE(qdtest::wait_until([&] { return warnings() > before; }, 10000));
  EXPECT_EQ(warnings(), before + 1);
  const fake::vote_rec v = Remote("set a b");
  EXPECT_EQ(v.message, std::string("ok") + '\0');
  EXPECT_EQ(host_.map().at("a"), "b");
}

// Without a trace directory the report cannot be written: one warning per
// outcome, and the host goes on serving.
TEST_F(GsCore, NoTraceDirectoryCountsAWarningAndServingGoesOn) {
  JoinHost();
  os_->get_name = [](qdcf_name_kind, const char*, char**) -> uint32_t { return 0x20000000u; };
  const unsigned long before = warnings();
  Remote("set a b");
  EXPECT_EQ(warnings(), before + 1);
  const fake::vote_rec v = Remote("get a");
  EXPECT_EQ(v.message, std::string("value b") + '\0');
  EXPECT_EQ(warnings(), before + 2);
}

// A remote text broken off after its first piece (approved by default on a
// time-out): the service's read ends with the abort, it then reads the
// outcome from the same stream, and serves on.
TEST_F(GsCore, TextBrokenOffByADefaultApprovalAbortsTheServiceRead) {
  JoinHost();
  const unsigned long before = warnings();
  auto n = std::make_shared<proto_note>(GVK_PROVIDER_MESSAGE, kOther, 1,
                                        "set k " + std::string(2042, 'x'));
  ASSERT_EQ(n->message.gs_length, 2048);
  n->outcome.gs_summary_code = GVK_DEFAULT_APPROVE | GVK_TIME_LIMIT_EXCEEDED;
  n->proposal.gs_provider_message = nullptr;  // the outcome carries no piece
  const size_t votes = fake::vote_count();
  fake::queue([n] {
    n->proposal.gs_provider_message = &n->message;
    qdgl_gscb_n_phase_cb(&n->n_phase);
    n->proposal.gs_provider_message = nullptr;
  });
  ASSERT_TRUE(qdtest::wait_until([&] { return fake::vote_count() > votes; }, 10000));
  {
    std::lock_guard<std::mutex> l(fake::m);
    EXPECT_EQ(fake::votes.back().vote, GVK_VOTE_APPROVE);  // still receiving: no reply yet
    EXPECT_EQ(fake::votes.back().message, "");
  }
  fake::queue([n] { qdgl_gscb_approved_cb(&n->outcome); });
  ASSERT_TRUE(host_.wait_count("approved by_default ", 1));
  Settle();
  EXPECT_EQ(host_.aborts(), 1);
  EXPECT_EQ(host_.served(), 0);
  EXPECT_EQ(warnings(), before);
  qdgl_gscb_statistics st;
  qdgl_gscb_state_machine::report(st);
  EXPECT_EQ(st.num_default_approve, 1u);
  EXPECT_EQ(st.num_time_limit_exceeded_approve, 1u);
  const fake::vote_rec v = Remote("set a b");
  EXPECT_EQ(v.message, std::string("ok") + '\0');
  EXPECT_EQ(host_.map().count("k"), 0u);
}

// Group services died: the service reads "shutdown", the dispatch thread
// leaves its loop after that callback and posts the shutdown's end.
TEST_F(GsCore, DeathOfGroupServicesEndsTheDispatchThread) {
  JoinHost();
  gvk_announcement_notification_t died{GVK_ANNOUNCEMENT_NOTIFICATION, 3,
                                       GVK_GROUP_SERVICES_HAS_DIED_HORRIBLY, nullptr};
  fake::queue([&died] { qdgl_gscb_announce_cb(&died); });
  ASSERT_TRUE(host_.wait_count("shutdown", 1));
  EXPECT_TRUE(qdgl_gscb_state_machine::wait_for_shutdown(10000));
  EXPECT_TRUE(qdgl_gscb_state_machine::state_machine().shutting_down());
  EXPECT_TRUE(host_.wait_done());
  int calls;
  {
    std::lock_guard<std::mutex> l(fake::m);
    calls = fake::dispatch_calls;
  }
  usleep(50000);
  std::lock_guard<std::mutex> l(fake::m);
  EXPECT_EQ(fake::dispatch_calls, calls);
}

}  // namespace
