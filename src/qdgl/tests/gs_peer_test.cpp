// The core wrapper against the client library's scripted daemon: the test
// host (gs_host.h) joins, serves the group's requests, sends its own cut
// into pieces, proposes the cluster state, and shuts down when the session
// is lost.  Each case runs in a process of its own (the wrapper's peers are
// process-wide).
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "gs_host.h"
#include "gvk_test_support.h"
#include "qdcf.h"
#include "qdgl_gs_trc.h"
#include "qdtest.h"

using namespace gvktest;

namespace {

constexpr uint32_t kMe = 0x00020001;     // instance 1 on node 2: 131073
constexpr uint32_t kOther = 0x00030001;  // instance 1 on node 3: 196609
constexpr uint32_t kThird = 0x00040001;  // instance 1 on node 4: 262145

// A protocol notification: fields and the mask of the fields present.
class Note {
 public:
  Note& token(uint32_t seq, uint32_t count) { return add(0x1, TokenField(seq, count)); }
  Note& phase(uint16_t n) { return add(0x2, PhaseField(2, n)); }
  Note& proposer(uint32_t p) { return add(0x4, ProposerField(p)); }
  Note& current(const std::vector<uint32_t>& l) { return add(0x10, ProvidersField(0x10, l)); }
  Note& changing(const std::vector<uint32_t>& l) { return add(0x20, ProvidersField(0x20, l)); }
  Note& proposed_state(const std::string& v) { return add(0x200, ValueField(0x200, v)); }
  Note& message(const std::string& m) { return add(0x800, ValueField(0x800, m)); }
  std::string body(uint32_t type, int32_t token, uint32_t protocol, uint32_t summary) const {
    return ProtocolNote(type, token, protocol, summary, present_, 0, fields_);
  }

 private:
  Note& add(uint32_t bit, const std::string& f) {
    present_ |= bit;
    fields_ += f;
    return *this;
  }
  uint32_t present_ = 0;
  std::string fields_;
};

struct Vote {
  uint32_t vote = 0, default_vote = 0;
  std::string state, message;
};

uint32_t Word(const std::string& b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[at + i]);
  return v;
}

std::string TextOf(size_t bytes_with_nul) {
  std::string t;
  for (size_t i = 0; i + 1 < bytes_with_nul; ++i) t.push_back(static_cast<char>('a' + i % 26));
  return t;
}

class GsPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(node_.Start());
    ASSERT_TRUE(daemon_.listening());
  }
  void TearDown() override {
    daemon_.Drop();
    host_.wait_done();
    qdgl_gscb_state_machine::wait_for_shutdown(10000);
  }

  // The host joins; the daemon checks the set-up (no deactivate script)
  // and the join, then approves the join with the host alone.
  void Join(unsigned long timer_base_ms = 1000) {
    host_.start("qdql_group", timer_base_ms);
    Handshake(timer_base_ms / 1000);
    EXPECT_TRUE(WaitText("n_phase 1 explicit 131073 join 1 131073"));
    ASSERT_TRUE(WaitText("approved explicit "));
  }

  // seconds: the timer base in whole seconds.
  void Handshake(unsigned long seconds = 1) {
    ASSERT_TRUE(daemon_.Accept());
    uint16_t type = 0;
    std::string body;
    ASSERT_TRUE(daemon_.Next(&type, &body));
    ASSERT_EQ(type, 1);
    ASSERT_GE(body.size(), 36u);
    EXPECT_EQ(Word(body, 4), GVK_PING_RESPONSIVENESS);
    EXPECT_EQ(Word(body, 8), 20u * seconds);  // ping every 20 x the timer base
    EXPECT_EQ(Word(body, 12), 15u * seconds);
    EXPECT_EQ(Word(body, 24), 0u);  // no deactivate script
    ASSERT_TRUE(daemon_.Next(&type, &body));
    ASSERT_EQ(type, 2);
    EXPECT_NE(body.find("qdql_group"), std::string::npos);
    EXPECT_NE(body.find("QDQLServer"), std::string::npos);
    Send(3, GVK_JOIN, 0,
         Note().token(seq_, 1).phase(1).proposer(kMe).current({kMe}).changing({kMe}));
    Vote v;
    ASSERT_TRUE(NextVote(&v));
    EXPECT_EQ(v.vote, GVK_VOTE_APPROVE);
    EXPECT_EQ(v.default_vote, GVK_VOTE_REJECT);
    Send(4, GVK_JOIN, GVK_EXPLICIT_APPROVE,
         Note().token(seq_, 2).phase(2).proposer(kMe).current({kMe}).changing({kMe}));
    ++seq_;
  }

  // The host's own one-piece request through to its approval.
  void OwnRequest(const std::string& text) {
    std::string proposal;
    ASSERT_TRUE(NextProposal(&proposal));
    EXPECT_EQ(proposal, text + '\0');
    ServeOwn(proposal);
  }
  // The protocol of the host's one-piece proposal, proposal the bytes sent.
  void ServeOwn(const std::string& proposal) {
    Send(3, GVK_PROVIDER_MESSAGE, 0,
         Note().token(seq_, 1).phase(1).proposer(kMe).message(proposal));
    Vote v;
    ASSERT_TRUE(NextVote(&v));
    EXPECT_EQ(v.vote, GVK_VOTE_APPROVE);
    EXPECT_EQ(v.default_vote, GVK_VOTE_APPROVE);
    Send(4, GVK_PROVIDER_MESSAGE, GVK_EXPLICIT_APPROVE,
         Note().token(seq_, 2).phase(2).proposer(kMe).message(v.message));
    ++seq_;
  }

  void Send(uint32_t type, uint32_t protocol, uint32_t summary, const Note& n) {
    ASSERT_TRUE(daemon_.Send(n.body(type, token_, protocol, summary)));
  }

  bool WaitText(const std::string& t, int ms = 10000) {
    return host_.wait_text([&](const std::string& s) { return s == t; }, ms);
  }

  ::testing::AssertionResult NextVote(Vote* v) {
    uint16_t type = 0;
    std::string b;
    if (!daemon_.Next(&type, &b, 10000)) return ::testing::AssertionFailure() << "no vote";
    if (type != 10) return ::testing::AssertionFailure() << "request " << type << ", not a vote";
    v->vote = Word(b, 16);
    v->default_vote = Word(b, 20);
    const uint32_t s = Word(b, 24);
    v->state = b.substr(28, s);
    const uint32_t m = Word(b, 28 + s);
    v->message = b.substr(32 + s, m);
    return ::testing::AssertionSuccess();
  }

  // The bytes of the host's next proposal.
  ::testing::AssertionResult NextProposal(std::string* text, std::string* body = nullptr) {
    uint16_t type = 0;
    std::string b;
    if (!daemon_.Next(&type, &b, 10000)) return ::testing::AssertionFailure() << "no proposal";
    if (type != 4) return ::testing::AssertionFailure() << "request " << type << ", no proposal";
    *text = b.substr(28);
    if (body != nullptr) *body = b;
    return Word(b, 24) == text->size() ? ::testing::AssertionSuccess()
                                       : ::testing::AssertionFailure() << "length word";
  }

  // Another member's request, served by the host: the host votes its reply.
  void ServeRemote(const std::string& request, std::string* reply) {
    Send(3, GVK_PROVIDER_MESSAGE, 0,
         Note().token(seq_, 1).phase(1).proposer(kOther).message(request + '\0'));
    Vote v;
    ASSERT_TRUE(NextVote(&v));
    EXPECT_EQ(v.vote, GVK_VOTE_APPROVE);
    *reply = v.message;
    Send(4, GVK_PROVIDER_MESSAGE, GVK_EXPLICIT_APPROVE,
         Note().token(seq_, 2).phase(2).proposer(kOther).message(v.message));
    ++seq_;
  }

  GvkNode node_;
  ScriptedDaemon daemon_;
  gshost::map_host host_;
  int32_t token_ = 0;
  uint32_t seq_ = 1;
};

TEST_F(GsPeer, OwnRequestIsServedVotedAndItsOutcomeRead) {
  Join();
  auto outcome = std::async(std::launch::async, [&] { return host_.propose("set k v"); });
  OwnRequest("set k v");
  EXPECT_TRUE(WaitText("n_phase 1 explicit 131073 message set k v"));
  ASSERT_EQ(outcome.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(outcome.get(), "approved explicit ok");
  EXPECT_EQ(host_.map().at("k"), "v");

  // A remote member's request is applied too, and read back.
  std::string reply;
  ServeRemote("set a b", &reply);
  ServeRemote("get a", &reply);
  EXPECT_EQ(reply, std::string("value b") + '\0');
  EXPECT_EQ(host_.served(), 3);
  EXPECT_EQ(qdgl_gs_warning::warning().get(), 0u);
}

// Requests with NUL of 2047, 2048, 2049 and 5000 bytes: the first piece is
// the proposal, every further piece rides on a continue vote, the NUL of a
// 2048-character text travels alone; the service reads the whole request
// once and the proposer gets the outcome.
TEST_F(GsPeer, RequestsAreCutIntoPiecesOf2048Bytes) {
  Join();
  for (size_t bytes : {2047u, 2048u, 2049u, 5000u}) {
    SCOPED_TRACE(bytes);
    const std::string text = TextOf(bytes);
    auto outcome = std::async(std::launch::async, [&] { return host_.propose(text); });
    std::string piece;
    ASSERT_TRUE(NextProposal(&piece));
    std::string sent = piece;
    std::vector<size_t> sizes{piece.size()};
    uint16_t phase = 1;
    Vote v;
    for (;;) {
      Send(3, GVK_PROVIDER_MESSAGE, 0,
           Note().token(seq_, phase).phase(phase).proposer(kMe).message(piece));
      ASSERT_TRUE(NextVote(&v));
      if (piece.back() == '\0') break;  // the last piece: the service's vote
      EXPECT_EQ(v.vote, GVK_VOTE_CONTINUE);
      piece = v.message;
      sent += piece;
      sizes.push_back(piece.size());
      ++phase;
    }
    std::vector<size_t> want;
    for (size_t left = bytes; left > 0; left -= std::min<size_t>(left, 2048))
      want.push_back(std::min<size_t>(left, 2048));
    EXPECT_EQ(v.vote, GVK_VOTE_APPROVE);  // the service's answer, with its reply
    EXPECT_EQ(sizes, want);
    EXPECT_EQ(sent, text + '\0');
    ASSERT_TRUE(WaitText("n_phase 1 explicit 131073 message " + text));
    EXPECT_EQ(v.message, "len " + std::to_string(bytes) + '\0');
    ++phase;
    Send(4, GVK_PROVIDER_MESSAGE, GVK_EXPLICIT_APPROVE,
         Note().token(seq_, phase).phase(phase).proposer(kMe).message(v.message));
    ASSERT_EQ(outcome.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(outcome.get(), "approved explicit len " + std::to_string(bytes));
    ++seq_;
  }
  EXPECT_EQ(host_.served(), 4);
  EXPECT_EQ(qdgl_gs_warning::warning().get(), 0u);
}

// Replies of 2030 to 2048 bytes with their NUL leave as one vote and reach
// the requester whole behind the outcome's words.
TEST_F(GsPeer, RepliesUpTo2048BytesReachTheRequesterWhole) {
  Join();
  for (size_t bytes : {2030u, 2031u, 2040u, 2047u, 2048u}) {
    SCOPED_TRACE(bytes);
    const std::string request = "reply " + std::to_string(bytes);
    auto outcome = std::async(std::launch::async, [&] { return host_.propose(request); });
    std::string proposal;
    ASSERT_TRUE(NextProposal(&proposal));
    Send(3, GVK_PROVIDER_MESSAGE, 0,
         Note().token(seq_, 1).phase(1).proposer(kMe).message(proposal));
    Vote v;
    ASSERT_TRUE(NextVote(&v));
    ASSERT_EQ(v.message.size(), bytes);
    Send(4, GVK_PROVIDER_MESSAGE, GVK_EXPLICIT_APPROVE,
         Note().token(seq_, 2).phase(2).proposer(kMe).message(v.message));
    ASSERT_EQ(outcome.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(outcome.get(), "approved explicit " + std::string(bytes - 1, 'r'));
    ++seq_;
  }
}

// The host sets RUNNING; the next vote without a reply proposes it as the
// group state; the approval commits it: the enabled semaphore is posted
// once and the group has quorum.
TEST_F(GsPeer, ClusterStateProposalGivesRunningAndQuorum) {
  Join();
  EXPECT_FALSE(host_.proposal().has_quorum());
  host_.proposal().set_state(qdgl_gs_peer::RUNNING);
  // A state change of another member, answered without a reply: the vote
  // proposes the host's state.
  Send(3, GVK_STATE_VALUE_CHANGE, 0, Note().token(seq_, 1).phase(1).proposer(kOther));
  ASSERT_TRUE(WaitText("n_phase 1 explicit 196609 state "));
  Vote v;
  ASSERT_TRUE(NextVote(&v));
  EXPECT_EQ(v.state, std::string("RUNNING") + '\0');
  EXPECT_EQ(v.message, "");
  Send(4, GVK_STATE_VALUE_CHANGE, GVK_EXPLICIT_APPROVE,
       Note().token(seq_, 2).phase(2).proposer(kOther).proposed_state(std::string("RUNNING") +
                                                                      '\0'));
  ++seq_;
  ASSERT_TRUE(host_.wait_count("approved explicit ", 2));
  // The commit follows the service's read of the outcome.
  for (int i = 0; i < 500 && !host_.proposal().has_quorum(); ++i) usleep(10000);
  EXPECT_TRUE(host_.proposal().has_quorum());
  EXPECT_EQ(host_.proposal().get_group_size(), 1u);
  // Committing again while running posts nothing more.
  host_.proposal().set_state();
  EXPECT_EQ(host_.enabled_posts(), 1);
  host_.proposal().force_reboot();
  EXPECT_FALSE(host_.proposal().has_quorum());
  EXPECT_TRUE(host_.proposal().is_cluster());
}

// The session lost: the service reads "shutdown", the dispatch thread ends,
// and "qdgl_gs.trc" holds the counts.
TEST_F(GsPeer, SessionLossShutsDownAndReportsTheCounts) {
  Join();
  std::string reply;
  ServeRemote("set a b", &reply);
  daemon_.Drop();
  ASSERT_TRUE(WaitText("shutdown"));
  ASSERT_TRUE(host_.wait_done());
  EXPECT_TRUE(qdgl_gscb_state_machine::wait_for_shutdown(10000));
  char* name = nullptr;
  ASSERT_EQ(qdcf_get_name(qdcf_name_trc, "qdgl_gs.trc", &name), 0u);
  const std::string report = ReadAll(name);
  qdpl_free(name);
  auto line = [](const std::string& label, unsigned long v) {
    std::string l = label;
    l.resize(53, ' ');
    return l + "= " + std::to_string(v) + "\r\n";
  };
  EXPECT_NE(report.find(line("QDGL_GS_INIT_RETRY_INTERVAL", 3)), std::string::npos) << report;
  EXPECT_NE(report.find(line("qdgl_gscb_statistics.num_announcement_cb", 1)), std::string::npos);
  EXPECT_NE(report.find(line("qdgl_gscb_statistics.num_n_phase_cb", 2)), std::string::npos);
  EXPECT_NE(report.find(line("qdgl_gscb_statistics.num_approve_cb", 2)), std::string::npos);
  EXPECT_NE(report.find(line("qdgl_gscb_statistics.num_requests", 2)), std::string::npos);
  EXPECT_NE(report.find(line("qdgl_gscb_statistics.num_local_requests", 1)), std::string::npos);
  EXPECT_EQ(report.substr(report.size() - 4), "\r\n\r\n");
}

// The session lost while a request waits for its outcome: the requester
// reads an empty outcome; a request after the end throws.
TEST_F(GsPeer, SessionLossEndsAWaitingRequestAndLaterOnesThrow) {
  Join();
  auto outcome = std::async(std::launch::async, [&] { return host_.propose("set k v"); });
  std::string proposal;
  ASSERT_TRUE(NextProposal(&proposal));
  daemon_.Drop();
  ASSERT_EQ(outcome.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(outcome.get(), "");
  ASSERT_TRUE(WaitText("shutdown"));
  EXPECT_THROW(host_.propose("set k w"), exc_unmapped_t);
  EXPECT_EQ(host_.map().count("k"), 0u);
}

// A third member's leave: the host is told which member remains; then the
// host's own leave quits the client library and shuts the wrapper down.
TEST_F(GsPeer, RemoteLeaveIsReportedOwnLeaveShutsDown) {
  Join();
  Send(3, GVK_LEAVE, 0,
       Note().token(seq_, 1).phase(1).proposer(kThird).current({kThird, kMe}).changing({kThird}));
  ASSERT_TRUE(WaitText("n_phase 1 explicit 262145 leave remote 131073"));
  Vote v;
  ASSERT_TRUE(NextVote(&v));
  Send(4, GVK_LEAVE, GVK_EXPLICIT_APPROVE,
       Note().token(seq_, 2).phase(2).proposer(kThird).current({kMe}).changing({kThird}));
  ++seq_;
  ASSERT_TRUE(host_.wait_count("approved explicit ", 2));
  host_.proposal().quit();
  uint16_t type = 0;
  std::string body;
  ASSERT_TRUE(daemon_.Next(&type, &body));
  EXPECT_EQ(type, 5);  // the leave request
  Send(3, GVK_LEAVE, 0,
       Note().token(seq_, 1).phase(1).proposer(kMe).current({kMe}).changing({kMe}));
  ASSERT_TRUE(WaitText("n_phase 1 explicit 131073 leave local "));
  ASSERT_TRUE(host_.wait_done());
  EXPECT_TRUE(qdgl_gscb_state_machine::wait_for_shutdown(10000));
  // Then the session is closed (by the dispatch thread, after the callback).
  uint16_t t = 0;
  std::string b;
  EXPECT_FALSE(daemon_.Next(&t, &b, 5000));
}

// A delayed error of the host's proposal reaches the waiting proposer.
TEST_F(GsPeer, DelayedErrorReachesTheProposer) {
  Join();
  auto outcome = std::async(std::launch::async, [&] { return host_.propose("set k v"); });
  std::string proposal, body;
  ASSERT_TRUE(NextProposal(&proposal, &body));
  ASSERT_TRUE(daemon_.Send(DelayedErrorNote(token_, GVK_PROVIDER_MESSAGE, 13, body)));
  ASSERT_EQ(outcome.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(outcome.get(), "delayed error occured");
  // A delayed error of another request (here a leave) has no proposer to
  // tell: the next request goes out unchanged.
  ASSERT_TRUE(daemon_.Send(DelayedErrorNote(token_, GVK_LEAVE, 9, body.substr(0, 28))));
  auto next = std::async(std::launch::async, [&] { return host_.propose("get k"); });
  OwnRequest("get k");
  ASSERT_EQ(next.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(next.get(), "approved explicit value ");
  qdgl_gscb_statistics st;
  qdgl_gscb_state_machine::report(st);
  EXPECT_EQ(st.num_delayed_error_cb, 2u);
}

// A delayed collision is no error: after the collision wait (10 x the timer
// base) the same proposal goes out again, also after a second collision,
// and the request completes without a warning.
TEST_F(GsPeer, DelayedCollisionProposesTheRequestAgain) {
  Join(100);
  const unsigned long warnings = qdgl_gs_warning::warning().get();
  auto outcome = std::async(std::launch::async, [&] { return host_.propose("set k v"); });
  std::string proposal, body;
  ASSERT_TRUE(NextProposal(&proposal, &body));
  for (int collision = 0; collision < 2; ++collision) {
    ASSERT_TRUE(daemon_.Send(DelayedErrorNote(token_, GVK_PROVIDER_MESSAGE, GVK_COLLIDE, body)));
    std::string again;
    ASSERT_TRUE(NextProposal(&again)) << collision;
    EXPECT_EQ(again, proposal) << collision;
  }
  ServeOwn(proposal);
  ASSERT_EQ(outcome.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(outcome.get(), "approved explicit ok");
  EXPECT_EQ(host_.map().at("k"), "v");
  EXPECT_EQ(qdgl_gs_warning::warning().get(), warnings);
  qdgl_gscb_statistics st;
  qdgl_gscb_state_machine::report(st);
  EXPECT_EQ(st.num_delayed_error_cb, 2u);
}

// Two proposer threads at once: the second request waits for the first to
// end (one request per peer), and both complete.
TEST_F(GsPeer, ConcurrentProposersAreServedOneAfterTheOther) {
  Join();
  auto first = std::async(std::launch::async, [&] { return host_.propose("set a 1"); });
  std::string proposal;
  ASSERT_TRUE(NextProposal(&proposal));
  auto second = std::async(std::launch::async, [&] { return host_.propose("set b 2"); });
  EXPECT_TRUE(daemon_.Quiet(300));  // nothing more while the first runs
  Send(3, GVK_PROVIDER_MESSAGE, 0, Note().token(seq_, 1).phase(1).proposer(kMe).message(proposal));
  Vote v;
  ASSERT_TRUE(NextVote(&v));
  Send(4, GVK_PROVIDER_MESSAGE, GVK_EXPLICIT_APPROVE,
       Note().token(seq_, 2).phase(2).proposer(kMe).message(v.message));
  ++seq_;
  ASSERT_EQ(first.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(first.get(), "approved explicit ok");
  OwnRequest(proposal == std::string("set a 1") + '\0' ? "set b 2" : "set a 1");
  ASSERT_EQ(second.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(second.get(), "approved explicit ok");
  EXPECT_EQ(host_.map(), (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
}

// The host program on its own: a request on a proposer thread, the map,
// a clean end while the dispatch thread waits in the client library, and
// the end of the session.
class GsHostProgram : public GsPeer {
 protected:
  void TearDown() override {}
  ::testing::AssertionResult Line(qdtest::line_child& c, const std::string& want) {
    std::string got;
    if (c.next_line(got, 20000) != qdtest::line_child::got_line)
      return ::testing::AssertionFailure() << "no line, wanted " << want;
    if (got != want) return ::testing::AssertionFailure() << got << ", wanted " << want;
    return ::testing::AssertionSuccess();
  }
  // The host has read its join's approval (its dispatch thread reads it
  // after the handshake returns; a request before that is refused, not
  // joined): asked every 20 ms, at most 10 s.
  ::testing::AssertionResult Approved(qdtest::line_child& c) {
    for (int i = 0; i < 500; ++i) {
      if (!c.send("count approved explicit ")) return ::testing::AssertionFailure() << "send";
      std::string got;
      if (c.next_line(got, 20000) != qdtest::line_child::got_line)
        return ::testing::AssertionFailure() << "no answer to count";
      if (got != "count 0") return ::testing::AssertionSuccess();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return ::testing::AssertionFailure() << "the join's approval was never read";
  }
};

TEST_F(GsHostProgram, ServesAndEndsCleanlyWhileDispatching) {
  qdtest::line_child host(qdtest::test_bin("qdgl_gs_host"), {"qdql_group", "1000"});
  ASSERT_TRUE(host.started());
  ASSERT_TRUE(Line(host, "joined"));
  Handshake();
  ASSERT_TRUE(Approved(host));
  ASSERT_TRUE(host.send("propose 7 set k v"));
  OwnRequest("set k v");
  ASSERT_TRUE(Line(host, "outcome 7 approved explicit ok"));
  ASSERT_TRUE(host.send("get k"));
  ASSERT_TRUE(Line(host, "value k v"));
  ASSERT_TRUE(host.send("status"));
  ASSERT_TRUE(Line(host, "status served=1 warnings=0 quorum=0 enabled=0 size=1 done=0"));
  ASSERT_TRUE(host.send("exit"));
  EXPECT_EQ(qdtest::wait_child(host.pid(), 20000), 0);
}

TEST_F(GsHostProgram, SessionLossEndsTheWrapperTheHostGoesOn) {
  qdtest::line_child host(qdtest::test_bin("qdgl_gs_host"), {"qdql_group", "1000"});
  ASSERT_TRUE(host.started());
  ASSERT_TRUE(Line(host, "joined"));
  Handshake();
  daemon_.Drop();
  ASSERT_TRUE(Line(host, "event shutdown"));
  // The service thread ends just after its answer to "shutdown".
  std::string status;
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(host.send("status"));
    ASSERT_EQ(host.next_line(status, 20000), qdtest::line_child::got_line);
    if (status.size() > 6 && status.substr(status.size() - 6) == "done=1") break;
    usleep(20000);
  }
  EXPECT_EQ(status, "status served=0 warnings=0 quorum=0 enabled=0 size=1 done=1");
  host.close_input();
  EXPECT_EQ(qdtest::wait_child(host.pid(), 20000), 0);
}

}  // namespace
