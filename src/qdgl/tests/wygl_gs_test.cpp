// The compatibility group-services wrapper: the message stream's pieces,
// and the peer with the test host's vote function against the client
// library's scripted daemon (every request body compared with its bytes).
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "gvk.h"
#include "qdtest.h"
#include "trace_records.h"
#include "wygl_gs_daemon.h"
#include "wygl_gs_host.h"
#include "wygl_gs_peer.h"

using namespace wygs_test;

namespace {

// Trace texts, caught in place of the trace client (any thread).
std::mutex g_trace_lock;
std::vector<std::string> g_traces;

size_t TraceCount(const std::string& text) {
  std::lock_guard<std::mutex> l(g_trace_lock);
  size_t n = 0;
  for (const std::string& t : g_traces) n += t == text;
  return n;
}

}  // namespace

extern "C" void trcwriterec(uint32_t hook, uint32_t id, uint32_t value, ...) {
  (void)hook;
  (void)id;
  va_list ap;
  va_start(ap, value);
  const std::string text = wygs_host::record_text(ap);
  va_end(ap);
  std::lock_guard<std::mutex> l(g_trace_lock);
  g_traces.push_back(text);
}

namespace {

constexpr uint32_t kMe = 0x00030001;     // instance 1 on node 3
constexpr uint32_t kOther = 0x00020001;  // instance 1 on node 2
constexpr char kGroup[] = "wyqd_cluster_group20";

std::string Nul(const std::string& s) { return s + std::string(1, '\0'); }

// Runs f on a thread of its own that nobody waits for, so that a failed
// case cannot hang on a call that never returns.
template <class F>
auto Detached(F f) -> std::future<decltype(f())> {
  using R = decltype(f());
  auto promise = std::make_shared<std::promise<R>>();
  std::future<R> result = promise->get_future();
  std::thread([promise, f]() mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        f();
        promise->set_value();
      } else {
        promise->set_value(f());
      }
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  }).detach();
  return result;
}

// ------------------------------------------------------------ the stream

gvk_provider_t Unknown() { return gvk_provider_t{-1}; }

std::vector<int> PieceSizes(qdgl_gs& gs) {
  std::vector<int> sizes;
  for (int i = 0; i < 10; ++i) {
    gvk_provider_message_t m = gs.extract();
    if (m.gs_length == 0) break;
    sizes.push_back(m.gs_length);
  }
  return sizes;
}

TEST(WyglGsStream, TextsAreCutIntoPiecesOfAtMost2048Bytes) {
  const struct {
    unsigned size;
    std::vector<int> pieces;
  } table[] = {{0, {}},        {1, {1}},          {2047, {2047}},
               {2048, {2048}}, {2049, {2048, 1}}, {5000, {2048, 2048, 904}}};
  gvk_provider_t id = Unknown();
  qdgl_gs gs(1000, id, 0);
  EXPECT_TRUE(PieceSizes(gs).empty());
  for (const auto& c : table) {
    SCOPED_TRACE(c.size);
    std::string text(c.size, 'x');
    if (c.size > 0) text.back() = '\0';
    gs.vote(text.data(), c.size);
    EXPECT_EQ(PieceSizes(gs), c.pieces);
    EXPECT_EQ(gs.get_output_buffer(), text);
  }
}

TEST(WyglGsStream, PiecesAppendWhileIncompleteAndReplaceOtherwise) {
  gvk_provider_t id = Unknown();
  qdgl_gs gs(1000, id, 0);
  std::string a(2048, 'a'), b = Nul("bb");
  gvk_provider_message_t ma{2048, a.data()}, mb{3, b.data()};
  gs.copy(&ma);
  gs.set_appending(true);
  gs.copy(&mb);
  unsigned size = 0;
  const char* text = gs.read(size);
  EXPECT_EQ(std::string(text, size), a + b);
  gs.set_appending(false);
  gs.copy(nullptr);  // absent: one NUL, an empty input
  EXPECT_EQ(gs.get_input_buffer(), std::string(1, '\0'));
  gvk_provider_message_t empty{0, nullptr};
  gs.copy(&empty);
  EXPECT_EQ(gs.get_input_buffer(), std::string(1, '\0'));
  gs.copy(&mb);
  EXPECT_EQ(gs.get_input_buffer(), b);
}

// -------------------------------------------------------------- the peer

// A node, the scripted daemon, and the process's peer joined to kGroup as
// kMe, the only member, started up by the host.
// The scripted daemon with the exchanges every case shares.
class WyglGsScript : public ::testing::Test {
 protected:
  // The join of kGroup as kMe, the only member, after the set-up body.
  void ScriptJoin() {
    ASSERT_TRUE(daemon.Expect(2, JoinBody(0, kGroup, 1, std::string(kGroup).substr(0, 16),
                                          GVK_VOTE_REJECT, GVK_MERGE_DONT_CARE, 100)));
    ASSERT_TRUE(daemon.Send(ProtocolNote(
        3, 0, GVK_JOIN, 0, 0x1F,
        TokenField(1, 1) + PhaseField(2, 1) + ProposerField(kMe) + ProvidersField(0x10, {kMe}))));
    // A join votes with the default reject and proposes the peer's letter.
    ASSERT_TRUE(daemon.Expect(10, Head(0, 1, 1, kMe) + U32(1) + U32(3) + U32(1) + "?" + U32(0)));
    ASSERT_TRUE(
        daemon.Send(ProtocolNote(4, 0, GVK_JOIN, 1, 0x3F,
                                 TokenField(1, 2) + PhaseField(2, 2) + ProposerField(kMe) +
                                     ProvidersField(0x10, {kMe}) + ProvidersField(0x20, {kMe}))));
  }

  // The next request must be this member's proposal of text (with NUL).
  std::string ExpectProposal(const std::string& text, uint32_t seq = 1, uint32_t count = 2) {
    const std::string piece = text.substr(0, 2048);
    std::string body = Head(0, seq, count, kMe) + U32(2) + U16(100) + U16(0) +
                       U32(static_cast<uint32_t>(piece.size())) + piece;
    EXPECT_TRUE(daemon.Expect(4, body));
    return body;
  }

  // A provider-message notification of that type, phase and piece.
  bool SendMessageNote(uint32_t type, uint32_t by, uint32_t seq, uint32_t count, int phase,
                       const std::string* piece) {
    std::string fields =
        TokenField(seq, count) + PhaseField(2, static_cast<uint16_t>(phase)) + ProposerField(by);
    if (piece) fields += ValueField(0x0800, *piece);
    return daemon.Send(ProtocolNote(type, 0, GVK_PROVIDER_MESSAGE, type == 3 ? 0 : 1,
                                    piece ? 0x807 : 0x7, fields));
  }

  // The member's vote: value, default approve, no state value, the piece.
  ::testing::AssertionResult ExpectVote(uint32_t seq, uint32_t count, int v,
                                        const std::string& piece) {
    return daemon.Expect(10, Head(0, seq, count, kMe) + U32(static_cast<uint32_t>(v)) + U32(1) +
                                 U32(0) + U32(static_cast<uint32_t>(piece.size())) + piece);
  }

  // A vote without a piece: the notification names no group state, so the
  // member proposes its own letter.
  ::testing::AssertionResult ExpectLetterVote(uint32_t seq, uint32_t count, int v) {
    return daemon.Expect(10, Head(0, seq, count, kMe) + U32(static_cast<uint32_t>(v)) + U32(1) +
                                 U32(1) + "R" + U32(0));
  }

  // Runs this member's proposal of text to approval; the outcome is ok.
  void ServeOwn(const std::string& text, uint32_t seq) {
    ASSERT_TRUE(SendMessageNote(3, kMe, seq, 1, 1, &text));
    const std::string ok = Nul(wygs_host::text_of({"ok"}));
    ASSERT_TRUE(ExpectVote(seq, 1, GVK_VOTE_APPROVE, ok));
    ASSERT_TRUE(SendMessageNote(4, kMe, seq + 1, 0, 2, &ok));
  }

  Daemon daemon;
};

// The process's peer joined to kGroup as kMe and started up by the host.
class WyglGsPeer : public WyglGsScript {
 protected:
  void SetUp() override {
    trace_test::set_events(0x8u | 0x40000u);
    ASSERT_TRUE(StartNode());
    ASSERT_TRUE(daemon.Listening());
    // The host's order: what the vote function uses first, so that it
    // outlives the peer at exit.
    wygs_host::state();
    qdgl_gs_lock::lock();
    peer = &qdgl_gs_peer::peer(kGroup, 1000, wygs_host::vote, 1, 3, 3, "/tmp/");
    ASSERT_TRUE(daemon.Accept());
    // Ping every 15 s within 150 s, and no deactivate script.
    ASSERT_TRUE(daemon.Expect(1, InitBody(1, 15, 150)));
    auto joined = Detached([this] { peer->join(); });
    ScriptJoin();
    ASSERT_EQ(joined.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    joined.get();
    EXPECT_EQ(peer->get_state(), qdgl_gs_peer::BIDDING);
    wygs_host::start(*peer);
  }

  // Starts a request of the host on a thread of its own.
  std::future<std::vector<std::string>> Request(std::vector<std::string> words) {
    qdgl_gs_peer* p = peer;
    return Detached([p, words] { return wygs_host::request(*p, words); });
  }

  // Runs a request of the words; the text of what it threw, "returned"
  // when it did not.
  std::future<std::string> Failing(std::vector<std::string> words) {
    qdgl_gs_peer* p = peer;
    return Detached([p, words]() -> std::string {
      try {
        wygs_host::request(*p, words);
        return "returned";
      } catch (const exc_fatal_t& e) {
        return e.text;
      } catch (...) {
        return "another exception";
      }
    });
  }

  qdgl_gs_peer* peer = nullptr;
};

// The host has applied n requests (waits up to 30 s).
bool WaitApplied(size_t n) {
  for (int i = 0; i < 1500; ++i) {
    {
      qdgl_sync_monitor hold(qdgl_gs_lock::lock());
      if (wygs_host::state().applied.size() >= n) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

template <class T>
bool Ready(std::future<T>& f, int seconds = 30) {
  return f.wait_for(std::chrono::seconds(seconds)) == std::future_status::ready;
}

TEST_F(WyglGsPeer, TwentyCharacterGroupJoinsAndStartsRunning) {
  EXPECT_EQ(peer->get_state(), qdgl_gs_peer::RUNNING);
  EXPECT_EQ(peer->get_stage(), qdgl_gs_peer::READY);
  EXPECT_EQ(peer->get_gs().get_id(), static_cast<int32_t>(kMe));
  EXPECT_EQ(peer->get_gs().get_state(), qdgl_gs::IDLE);
  EXPECT_EQ(&qdgl_gs_peer::peer("other", 5, nullptr, 2, 2, 1, nullptr), peer);
}

TEST_F(WyglGsPeer, SetRequestIsProposedVotedAppliedAndAnswered) {
  auto done = Request({"set", "k", "v"});
  const std::string text = Nul(wygs_host::text_of({"set", "k", "v"}));
  ExpectProposal(text);
  ServeOwn(text, 2);
  ASSERT_TRUE(Ready(done));
  EXPECT_EQ(done.get(), std::vector<std::string>{"ok"});
  qdgl_sync_monitor hold(qdgl_gs_lock::lock());
  EXPECT_EQ(wygs_host::state().data["k"], "v");
  EXPECT_EQ(wygs_host::state().applied, std::vector<std::string>{"set k v"});
}

TEST_F(WyglGsPeer, ALongReplyLeavesAsContinueWith2048BytesThenTheRest) {
  // A value whose reply text with NUL is 3000 bytes.
  const size_t overhead = wygs_host::text_of({"x"}).size() - 1;
  const std::string value(2999 - overhead, 'v');
  {
    qdgl_sync_monitor hold(qdgl_gs_lock::lock());
    wygs_host::state().data["big"] = value;
  }
  const std::string reply = Nul(wygs_host::text_of({value}));
  ASSERT_EQ(reply.size(), 3000u);
  const std::string get = Nul(wygs_host::text_of({"get", "big"}));
  ASSERT_TRUE(SendMessageNote(3, kOther, 2, 1, 1, &get));
  EXPECT_TRUE(ExpectVote(2, 1, GVK_VOTE_CONTINUE, reply.substr(0, 2048)));
  // The next phase carries the reply's first piece: no vote function runs,
  // the vote carries the last 952 bytes.
  const std::string first = reply.substr(0, 2048);
  ASSERT_TRUE(SendMessageNote(3, kOther, 2, 2, 2, &first));
  EXPECT_TRUE(ExpectVote(2, 2, GVK_VOTE_APPROVE, reply.substr(2048)));
  const std::string last = reply.substr(2048);
  ASSERT_TRUE(SendMessageNote(4, kOther, 3, 0, 3, &last));
  EXPECT_TRUE(daemon.Quiet(200));
}

TEST_F(WyglGsPeer, IncomingRequestInPiecesIsAnsweredOnceWhole) {
  const std::string value(3000, 'w');
  const std::string set = Nul(wygs_host::text_of({"set", "long", value}));
  ASSERT_GT(set.size(), 2048u);
  const std::string a = set.substr(0, 2048), b = set.substr(2048);
  ASSERT_TRUE(SendMessageNote(3, kOther, 2, 1, 1, &a));
  EXPECT_TRUE(ExpectLetterVote(2, 1, GVK_VOTE_APPROVE));
  ASSERT_TRUE(SendMessageNote(3, kOther, 2, 2, 2, &b));
  EXPECT_TRUE(ExpectVote(2, 2, GVK_VOTE_APPROVE, Nul(wygs_host::text_of({"ok"}))));
  ASSERT_TRUE(SendMessageNote(4, kOther, 3, 0, 2, &b));
  ASSERT_TRUE(WaitApplied(1));
  qdgl_sync_monitor hold(qdgl_gs_lock::lock());
  EXPECT_EQ(wygs_host::state().data["long"], value);
  EXPECT_EQ(wygs_host::state().applied.size(), 1u);
}

TEST_F(WyglGsPeer, HeldRequestsWaitForStartup) {
  peer->set_stage(qdgl_gs_peer::HOLD);
  auto done = Request({"set", "h", "1"});
  const std::string text = "WYQD group cannot process client requests right now";
  for (int i = 0; i < 300 && TraceCount(text) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(TraceCount(text), 1u);
  EXPECT_TRUE(daemon.Quiet(300));
  EXPECT_FALSE(Ready(done, 0));
  peer->set_stage(qdgl_gs_peer::READY);
  peer->startup();
  const std::string set = Nul(wygs_host::text_of({"set", "h", "1"}));
  ExpectProposal(set);
  ServeOwn(set, 2);
  ASSERT_TRUE(Ready(done));
  EXPECT_EQ(done.get(), std::vector<std::string>{"ok"});
  EXPECT_EQ(TraceCount(text), 1u);
}

TEST_F(WyglGsPeer, CollisionIsProposedAgainAnyOtherDelayedErrorEndsTheRequest) {
  auto done = Failing({"set", "c", "2"});
  const std::string text = Nul(wygs_host::text_of({"set", "c", "2"}));
  const std::string body = ExpectProposal(text);
  ASSERT_TRUE(daemon.Send(DelayedErrorNote(0, GVK_PROVIDER_MESSAGE, GVK_COLLIDE, body)));
  ExpectProposal(text);
  ASSERT_TRUE(daemon.Send(DelayedErrorNote(0, GVK_PROVIDER_MESSAGE, GVK_INVALID_ARGUMENT, body)));
  ASSERT_TRUE(Ready(done));
  EXPECT_EQ(done.get(), "exc_fatal");
  EXPECT_EQ(TraceCount("delayed error 1 recovery"), 1u);
  EXPECT_TRUE(daemon.Quiet(200));
  // The member serves on.
  auto next = Request({"set", "c", "3"});
  const std::string again = Nul(wygs_host::text_of({"set", "c", "3"}));
  ExpectProposal(again);
  ServeOwn(again, 2);
  ASSERT_TRUE(Ready(next));
  EXPECT_EQ(next.get(), std::vector<std::string>{"ok"});
}

TEST_F(WyglGsPeer, RequestDuringAnotherProtocolWaitsForItsEnd) {
  const std::string value(2100, 'o');
  const std::string set = Nul(wygs_host::text_of({"set", "o", value}));
  const std::string a = set.substr(0, 2048);
  ASSERT_TRUE(SendMessageNote(3, kOther, 2, 1, 1, &a));
  EXPECT_TRUE(ExpectLetterVote(2, 1, GVK_VOTE_APPROVE));
  auto done = Request({"get", "o"});
  EXPECT_TRUE(daemon.Quiet(300));
  const std::string b = set.substr(2048);
  ASSERT_TRUE(SendMessageNote(3, kOther, 2, 2, 2, &b));
  EXPECT_TRUE(ExpectVote(2, 2, GVK_VOTE_APPROVE, Nul(wygs_host::text_of({"ok"}))));
  ASSERT_TRUE(SendMessageNote(4, kOther, 3, 0, 2, &b));
  const std::string get = Nul(wygs_host::text_of({"get", "o"}));
  ExpectProposal(get, 3, 0);
  ASSERT_TRUE(SendMessageNote(3, kMe, 4, 1, 1, &get));
  const std::string reply = Nul(wygs_host::text_of({value}));
  const std::string first = reply.substr(0, 2048), rest = reply.substr(2048);
  ASSERT_TRUE(ExpectVote(4, 1, GVK_VOTE_CONTINUE, first));
  ASSERT_TRUE(SendMessageNote(3, kMe, 4, 2, 2, &first));
  ASSERT_TRUE(ExpectVote(4, 2, GVK_VOTE_APPROVE, rest));
  // The outcome's pieces make the whole reply.
  ASSERT_TRUE(SendMessageNote(4, kMe, 5, 0, 3, &rest));
  ASSERT_TRUE(Ready(done));
  EXPECT_EQ(done.get(), std::vector<std::string>{value});
}

}  // namespace

namespace {

TEST_F(WyglGsPeer, AVoteFunctionThatThrowsVotesApprove) {
  const std::string text = Nul(wygs_host::text_of({"throw"}));
  ASSERT_TRUE(SendMessageNote(3, kOther, 2, 1, 1, &text));
  EXPECT_TRUE(ExpectLetterVote(2, 1, GVK_VOTE_APPROVE));
  ASSERT_TRUE(SendMessageNote(4, kOther, 3, 0, 2, nullptr));
  // The member serves on.
  auto done = Request({"set", "t", "1"});
  const std::string set = Nul(wygs_host::text_of({"set", "t", "1"}));
  ExpectProposal(set, 3, 0);
  ServeOwn(set, 4);
  ASSERT_TRUE(Ready(done));
  EXPECT_EQ(done.get(), std::vector<std::string>{"ok"});
}

TEST_F(WyglGsPeer, TimeOutWhileSendingEndsTheRequestAndTheLateOutcomeDoesNotBlock) {
  const std::string value(3000, 's');
  auto done = Request({"set", "s", value});
  const std::string text = Nul(wygs_host::text_of({"set", "s", value}));
  ExpectProposal(text);
  const std::string a = text.substr(0, 2048);
  ASSERT_TRUE(SendMessageNote(3, kMe, 2, 1, 1, &a));
  EXPECT_TRUE(ExpectVote(2, 1, GVK_VOTE_CONTINUE, text.substr(2048)));
  EXPECT_EQ(peer->get_gs().get_state(), qdgl_gs::SENDING);
  ASSERT_TRUE(daemon.Send(AnnouncementNote(0, GVK_TIME_LIMIT_EXCEEDED, {kMe})));
  ASSERT_TRUE(Ready(done));
  // The protocol's outcome arrives after the request has gone.
  ASSERT_TRUE(SendMessageNote(5, kMe, 3, 0, 2, nullptr));
  auto next = Request({"set", "k", "2"});
  const std::string set = Nul(wygs_host::text_of({"set", "k", "2"}));
  ExpectProposal(set, 3, 0);
  ServeOwn(set, 4);
  ASSERT_TRUE(Ready(next));
  EXPECT_EQ(next.get(), std::vector<std::string>{"ok"});
}

TEST_F(WyglGsPeer, QuitEndsTheDispatchThreadAfterANotification) {
  peer->quit();
  EXPECT_TRUE(peer->quitting());
  // The notification in hand when quit() was called may already end it.
  daemon.Send(AnnouncementNote(0, GVK_RESPONSIVENESS_RESPONSE, {kOther}));
  EXPECT_TRUE(peer->wait_for_quit(30000));
  // The client library has quit: the session is closed.
  EXPECT_TRUE(daemon.Quiet(200));
}

TEST_F(WyglGsPeer, LossOfTheDaemonEndsTheDispatchThread) {
  daemon.Drop();
  EXPECT_TRUE(peer->wait_for_quit(30000));
}

// The session is lost while a request waits for the end of its protocol
// (its first phase voted, the stream's lock held for it) or, inside send,
// for the end of another member's protocol: nothing would end either, so
// the request ends with exc_fatal_t, and so does every later one.
class WyglGsLoss : public WyglGsPeer, public ::testing::WithParamInterface<bool> {};

TEST_P(WyglGsLoss, RequestsWaitingForAProtocolEndWithTheirException) {
  const bool own = GetParam();
  std::future<std::string> done;
  if (own) {
    done = Failing({"set", "l", "1"});
    const std::string text = Nul(wygs_host::text_of({"set", "l", "1"}));
    ExpectProposal(text);
    ASSERT_TRUE(SendMessageNote(3, kMe, 2, 1, 1, &text));
    ASSERT_TRUE(ExpectVote(2, 1, GVK_VOTE_APPROVE, Nul(wygs_host::text_of({"ok"}))));
  } else {
    const std::string a = std::string(2048, 'o');  // a first piece, more to come
    ASSERT_TRUE(SendMessageNote(3, kOther, 2, 1, 1, &a));
    EXPECT_TRUE(ExpectLetterVote(2, 1, GVK_VOTE_APPROVE));
    done = Failing({"get", "o"});
    for (int i = 0; i < 300 && TraceCount("A collision will most likely occur if proceed") == 0;
         ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(Ready(done, 0));
  daemon.Drop();
  ASSERT_TRUE(Ready(done));
  EXPECT_EQ(done.get(), "exc_fatal");
  EXPECT_TRUE(peer->wait_for_quit(30000));
  auto later = Failing({"set", "l", "2"});
  ASSERT_TRUE(Ready(later));
  EXPECT_EQ(later.get(), "exc_fatal");
}

INSTANTIATE_TEST_SUITE_P(OwnOrAnothers, WyglGsLoss, ::testing::Bool());

TEST_F(WyglGsPeer, WhileStartingUpEveryVoteDefaultsToReject) {
  peer->set_state(qdgl_gs_peer::STARTUP);
  {
    qdgl_sync_monitor hold(qdgl_gs_lock::lock());
    wygs_host::state().data["k"] = "v";
  }
  const std::string get = Nul(wygs_host::text_of({"get", "k"}));
  ASSERT_TRUE(SendMessageNote(3, kOther, 2, 1, 1, &get));
  const std::string reply = Nul(wygs_host::text_of({"v"}));
  EXPECT_TRUE(daemon.Expect(10, Head(0, 2, 1, kMe) + U32(GVK_VOTE_APPROVE) + U32(GVK_VOTE_REJECT) +
                                    U32(0) + U32(static_cast<uint32_t>(reply.size())) + reply));
  ASSERT_TRUE(SendMessageNote(4, kOther, 3, 0, 2, &reply));
  EXPECT_TRUE(daemon.Quiet(200));
}

TEST_F(WyglGsPeer, OwnRejectedRequestReturnsItsOutcome) {
  auto done = Request({"bogus"});
  const std::string text = Nul(wygs_host::text_of({"bogus"}));
  ExpectProposal(text);
  ASSERT_TRUE(SendMessageNote(3, kMe, 2, 1, 1, &text));
  const std::string error = Nul(wygs_host::text_of({"error"}));
  ASSERT_TRUE(ExpectVote(2, 1, GVK_VOTE_REJECT, error));
  ASSERT_TRUE(SendMessageNote(5, kMe, 3, 0, 1, &error));
  ASSERT_TRUE(Ready(done));
  EXPECT_EQ(done.get(), std::vector<std::string>{"error"});
  qdgl_sync_monitor hold(qdgl_gs_lock::lock());
  EXPECT_EQ(wygs_host::state().rejected, 1);
  EXPECT_TRUE(wygs_host::state().applied.empty());
}

// The process ends while the dispatch thread waits in the client library
// on an open session: the peer stops the thread before it frees anything.
TEST_F(WyglGsPeer, ExitWhileTheDispatchThreadWaitsIsClean) {
  daemon.KeepUntilExit();
  EXPECT_FALSE(peer->wait_for_quit(100));
}

TEST_F(WyglGsPeer, StateLettersStagesAndTheAmendStream) {
  gvk_provider_t p{static_cast<int32_t>(kOther)};
  peer->set_state(qdgl_gs_peer::SYNCING, p);
  EXPECT_EQ(peer->get_state(), qdgl_gs_peer::SYNCING);
  EXPECT_EQ(peer->get_sync_node_num(), 2);
  peer->set_state(qdgl_gs_peer::RUNNING, gvk_provider_t{static_cast<int32_t>(kMe)});
  EXPECT_EQ(peer->get_sync_id(), static_cast<int32_t>(kMe));
  peer->set_stage(qdgl_gs_peer::HOLD);
  EXPECT_EQ(peer->get_gs().get_stage(), qdgl_gs::HELD);
  peer->set_stage(qdgl_gs_peer::INIT);  // leaves the stream held
  EXPECT_EQ(peer->get_stage(), qdgl_gs_peer::INIT);
  EXPECT_EQ(peer->get_gs().get_stage(), qdgl_gs::HELD);
  peer->set_stage(qdgl_gs_peer::READY);
  EXPECT_EQ(peer->get_gs().get_stage(), qdgl_gs::OPEN);
  EXPECT_THROW(qdgl_gs_peer_amend amend(*peer), exc_assertion_failed_t);
}

TEST(WyglGsEnviron, TheFirstAddressOfANodeIsKept) {
  qdgl_gs_environ& e = qdgl_gs_environ::peer_info("/tmp/");
  EXPECT_EQ(&qdgl_gs_environ::peer_info("/other/"), &e);
  e.set_ip_addr(2, "127.0.0.2");
  e.set_ip_addr(2, "127.0.0.9");
  e.set_ip_addr(3, "127.0.0.3");
  EXPECT_STREQ(e.get_ip_addr(2), "127.0.0.2");
  EXPECT_STREQ(e.get_ip_addr(3), "127.0.0.3");
  EXPECT_EQ(e.get_all_ip_addr().get_size(), 2u);
  EXPECT_THROW(e.get_ip_addr(4), exc_assertion_failed_t);
}

TEST(WyglGsTrc, QuietTerminationEndsAFaultWithItsSignal) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers keep the fault signals for themselves";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        qdgl_gs_trc_exp::quiet_termination();
        raise(SIGFPE);
      },
      ::testing::ExitedWithCode(128 + SIGFPE), "");
}

// The join refused by the daemon: join() throws the client library's code.
// A join that never ends in a protocol throws: refused by the daemon (the
// delayed error's code), or cut off by the loss of the session (3).
class WyglGsJoin : public ::testing::TestWithParam<bool> {};

TEST_P(WyglGsJoin, AJoinWithoutItsProtocolThrowsItsCode) {
  const bool lost = GetParam();
  ASSERT_TRUE(StartNode());
  Daemon daemon;
  ASSERT_TRUE(daemon.Listening());
  wygs_host::state();
  qdgl_gs_lock::lock();
  qdgl_gs_peer* peer = &qdgl_gs_peer::peer("refused", 500, wygs_host::vote, 2, 3, 3, nullptr);
  ASSERT_TRUE(daemon.Accept());
  // A timer base under a second: every limit is 0.
  ASSERT_TRUE(daemon.Expect(1, InitBody(1, 0, 0)));
  // The outcome as a code: no exception object crosses threads.
  auto joined = Detached([peer]() -> uint32_t {
    try {
      peer->join();
      return 0;
    } catch (const exc_t& e) {
      return e.code;
    }
  });
  const std::string body =
      JoinBody(0, "refused", 2, "refused", GVK_VOTE_REJECT, GVK_MERGE_DONT_CARE, 0);
  ASSERT_TRUE(daemon.Expect(2, body));
  if (lost) {
    daemon.Drop();
  } else {
    ASSERT_TRUE(daemon.Send(DelayedErrorNote(0, GVK_JOIN, GVK_INVALID_ATTRIBUTES, body)));
  }
  ASSERT_TRUE(Ready(joined));
  EXPECT_EQ(joined.get(),
            static_cast<uint32_t>(lost ? GVK_NOT_INITIALIZED : GVK_INVALID_ATTRIBUTES));
}

INSTANTIATE_TEST_SUITE_P(RefusedOrLost, WyglGsJoin, ::testing::Bool());

}  // namespace

namespace {

// The host program on this node: set-up, join, start-up, a request, quit.
TEST_F(WyglGsScript, HostProgramJoinsServesAndQuits) {
  ASSERT_TRUE(StartNode());
  ASSERT_TRUE(daemon.Listening());
  qdtest::line_child host(qdtest::test_bin("wygl_gs_host"), {kGroup, "3"});
  ASSERT_TRUE(host.started());
  ASSERT_TRUE(daemon.Accept());
  uint16_t type = 0;
  std::string body;
  ASSERT_TRUE(daemon.Next(&type, &body));
  EXPECT_EQ(type, 1);
  EXPECT_EQ(body.substr(4), InitBody(1, 15, 150).substr(4));  // another process id
  ScriptJoin();
  // Alone, it makes RUNNING the group's state: a request without reply
  // whose vote proposes the letter.
  const std::string running = Nul(wygs_host::text_of({"running"}));
  ExpectProposal(running);
  ASSERT_TRUE(SendMessageNote(3, kMe, 2, 1, 1, &running));
  ASSERT_TRUE(ExpectLetterVote(2, 1, GVK_VOTE_APPROVE));
  ASSERT_TRUE(SendMessageNote(4, kMe, 3, 0, 2, nullptr));
  std::string line;
  ASSERT_EQ(host.next_line(line, 30000), qdtest::line_child::got_line);
  EXPECT_EQ(line, "ready R R");
  ASSERT_TRUE(host.send("set k v"));
  const std::string text = Nul(wygs_host::text_of({"set", "k", "v"}));
  ExpectProposal(text, 3, 0);
  ServeOwn(text, 4);
  ASSERT_EQ(host.next_line(line, 30000), qdtest::line_child::got_line);
  EXPECT_EQ(line, "ok ok");
  ASSERT_TRUE(host.send("show"));
  ASSERT_EQ(host.next_line(line, 30000), qdtest::line_child::got_line);
  EXPECT_EQ(line, "R R 1 1");
  ASSERT_TRUE(host.send("quit"));
  ASSERT_TRUE(daemon.Send(AnnouncementNote(0, GVK_RESPONSIVENESS_RESPONSE, {kOther})));
  EXPECT_EQ(qdtest::wait_child(host.pid(), 30000), 0);
}

}  // namespace

namespace {

// No daemon on the node: the first peer() call throws the client library's
// code, and a later call tries again.
TEST(WyglGsInit, WithoutADaemonThePeerIsNotMade) {
  ASSERT_TRUE(StartNode());
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      qdgl_gs_peer::peer(kGroup, 1000, wygs_host::vote, 1, 3, 3, nullptr);
      ADD_FAILURE() << "a peer without a daemon";
    } catch (const exc_t& e) {
      EXPECT_EQ(e.code, static_cast<uint32_t>(GVK_NO_DAEMON_CHANNEL));
    }
  }
  // A computer id of -1 with a group name is refused before the client
  // library is called.
  EXPECT_THROW(qdgl_gs_peer::peer(kGroup, 1000, nullptr, 1, -1, 3, nullptr),
               exc_assertion_failed_t);
}

}  // namespace
