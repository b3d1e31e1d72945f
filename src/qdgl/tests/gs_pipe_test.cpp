// The proposal and callback pipes: pieces out, pieces in, the abort message
// and the consistency warnings.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "qdgl_gs_os.h"
#include "qdgl_gs_pipe.h"
#include "qdgl_gs_trc.h"
#include "qdtest.h"
#include "qdtest_seam.h"

namespace {

// What the fake client library was asked to send, and what it answers.
struct fake_gvk {
  static inline std::vector<std::string> sent;
  static inline std::vector<gvk_message_request_t> requests;
  static inline std::vector<int32_t> answers;  // consumed from the front; then 0
  static inline std::vector<int> sleeps;
  static inline int32_t token = 0;

  static int32_t send(int32_t t, const gvk_message_request_t* r) {
    token = t;
    requests.push_back(*r);
    int32_t rc = 0;
    if (!answers.empty()) {
      rc = answers.front();
      answers.erase(answers.begin());
    }
    if (rc == 0) sent.emplace_back(r->gs_message.gs_message, r->gs_message.gs_length);
    return rc;
  }
  static void sleep(int ms) { sleeps.push_back(ms); }
};

class GsPipe : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_gvk::sent.clear();
    fake_gvk::requests.clear();
    fake_gvk::answers.clear();
    fake_gvk::sleeps.clear();
    os_->send_message = fake_gvk::send;
    os_->sleep = fake_gvk::sleep;
    warnings_ = qdgl_gs_warning::warning().get();
  }
  unsigned long new_warnings() const { return qdgl_gs_warning::warning().get() - warnings_; }

  qdtest::scoped_os<qdgl_gs_os_calls> os_{qdgl_gs_os, qdgl_gs_reset_os};
  unsigned long warnings_ = 0;
  int token_ = 0x00030005;
};

std::string text_of(size_t bytes_with_nul) {
  std::string t;
  for (size_t i = 0; i + 1 < bytes_with_nul; ++i) t.push_back(static_cast<char>('a' + i % 26));
  t.push_back('\0');
  return t;
}

void write_all(qdgl_output& out, const std::string& t) {
  for (char c : t) out.put_char(c);
  out.flush();
}

std::string piece(const gvk_provider_message_t* m) {
  return std::string(m->gs_message, static_cast<size_t>(m->gs_length));
}

std::string read_message(qdgl_input& in) {
  std::string got;
  for (;;) {
    const char c = in.get_char();
    got.push_back(c);
    if (c == '\0') return got;
  }
}

// The request leaves as one proposal at flush when text and NUL fit 2048
// bytes, else as a proposal of 2048 bytes and further pieces for the votes.
TEST_F(GsPipe, OutgoingRequestIsCutIntoPieces) {
  struct {
    size_t bytes;
    std::vector<size_t> extracted;
  } const table[] = {{1, {}},     {100, {}},      {2047, {}},         {2048, {}},
                     {2049, {1}}, {4096, {2048}}, {5000, {2048, 904}}};
  for (const auto& c : table) {
    SCOPED_TRACE(c.bytes);
    fake_gvk::sent.clear();
    qdgl_gs_proposal_pipe pipe(2000, token_);
    const std::string text = text_of(c.bytes);
    std::thread writer([&] { write_all(pipe, text); });
    std::vector<std::string> pieces;
    for (size_t i = 0; i < c.extracted.size(); ++i) pieces.push_back(piece(pipe.extract()));
    writer.join();
    ASSERT_EQ(fake_gvk::sent.size(), 1u);
    EXPECT_EQ(fake_gvk::sent[0].size(), std::min<size_t>(c.bytes, 2048));
    EXPECT_EQ(fake_gvk::requests.back().gs_num_phases, static_cast<gvk_num_phases_t>(GVK_N_PHASES));
    EXPECT_EQ(fake_gvk::requests.back().gs_time_limit, 10u);
    EXPECT_EQ(fake_gvk::token, token_);
    std::string all = fake_gvk::sent[0];
    for (size_t i = 0; i < pieces.size(); ++i) {
      EXPECT_EQ(pieces[i].size(), c.extracted[i]);
      all += pieces[i];
    }
    EXPECT_EQ(all, text);
    EXPECT_EQ(pipe.is_first(), c.extracted.empty());
    // The own last piece coming back puts the pipe into the first-piece state.
    const gvk_provider_message_t back = {static_cast<int32_t>(c.bytes > 2048 ? 1 : 0),
                                         const_cast<char*>("")};
    gvk_provider_message_t middle = {3, const_cast<char*>("abc")};
    pipe.attach(&middle);
    EXPECT_EQ(pipe.is_first(), c.extracted.empty());
    pipe.attach(&back);
    EXPECT_TRUE(pipe.is_first());
  }
  EXPECT_EQ(new_warnings(), 0u);
}

TEST_F(GsPipe, CollisionsWaitAndSendAgainOtherErrorsThrow) {
  qdgl_gs_proposal_pipe pipe(500, token_);
  fake_gvk::answers = {GVK_COLLIDE, GVK_COLLIDE, GVK_COLLIDE, 0};
  write_all(pipe, "set k v" + std::string(1, '\0'));
  EXPECT_EQ(fake_gvk::sleeps, (std::vector<int>{5000, 5000, 5000}));
  ASSERT_EQ(fake_gvk::sent.size(), 1u);
  EXPECT_EQ(fake_gvk::requests.back().gs_time_limit, 0u);  // a timer base under 1000

  fake_gvk::answers = {GVK_NOT_JOINED};
  try {
    write_all(pipe, std::string("x") + '\0');
    ADD_FAILURE() << "no exception";
  } catch (const exc_unmapped_t& e) {
    EXPECT_EQ(e.code, static_cast<uint32_t>(GVK_NOT_JOINED));
    EXPECT_STREQ(e.text, "unmapped GVK error");
  }
  EXPECT_EQ(pipe.write_position(), 0u);
  EXPECT_EQ(pipe.read_position(), 0u);
  EXPECT_EQ(new_warnings(), 0u);
}

// An outcome is its words and a whole piece: nothing of the piece is lost.
TEST_F(GsPipe, OutcomeWithWordsAndAWholePieceIsReadWhole) {
  for (size_t bytes : {size_t{1}, size_t{2030}, size_t{2047}, size_t{2048}}) {
    SCOPED_TRACE(bytes);
    qdgl_gs_proposal_pipe pipe(2000, token_);
    const std::string words = "approved explicit ";
    for (char c : words) pipe.put_char(c);
    std::string text = text_of(bytes);
    const gvk_provider_message_t m = {static_cast<int32_t>(text.size()), text.data()};
    pipe.attach(&m);
    EXPECT_FALSE(pipe.empty());
    EXPECT_EQ(read_message(pipe), words + text);
    EXPECT_TRUE(pipe.empty());
    EXPECT_EQ(pipe.write_position(), 0u);
  }
  EXPECT_EQ(new_warnings(), 0u);
  EXPECT_TRUE(fake_gvk::sent.empty());
}

TEST_F(GsPipe, OutcomeInTwoPiecesIsReadWhole) {
  qdgl_gs_proposal_pipe pipe(2000, token_);
  std::string first = text_of(2049).substr(0, 2048);
  std::string second = text_of(101);
  const gvk_provider_message_t m1 = {2048, first.data()};
  const gvk_provider_message_t m2 = {101, second.data()};
  pipe.attach(&m1);
  std::string got;
  for (int i = 0; i < 2048; ++i) got.push_back(pipe.get_char());
  std::thread reader([&] { got += read_message(pipe); });
  // The reader starts the buffer again once it has used up the first piece.
  EXPECT_TRUE(qdtest::wait_until([&] { return pipe.write_position() == 0; }, 10000));
  pipe.attach(&m2);
  reader.join();
  EXPECT_EQ(got, first + second);
  EXPECT_EQ(new_warnings(), 0u);
}

TEST_F(GsPipe, OversizeOutcomeIsCutEndedAndCounted) {
  qdgl_gs_proposal_pipe pipe(2000, token_);
  for (char c : std::string(200, 'w')) pipe.put_char(c);
  std::string text = text_of(2048);
  const gvk_provider_message_t m = {2048, text.data()};
  pipe.attach(&m);
  EXPECT_EQ(new_warnings(), 1u);
  EXPECT_EQ(pipe.write_position(), qdgl_gs_pipe::room_bytes);
  const std::string got = read_message(pipe);
  EXPECT_EQ(got.size(), qdgl_gs_pipe::room_bytes);
  EXPECT_EQ(got.substr(200, 100), text.substr(0, 100));
}

TEST_F(GsPipe, HasMsgOnTheProposalPipeWarns) {
  qdgl_gs_proposal_pipe pipe(2000, token_);
  EXPECT_FALSE(pipe.has_msg());
  EXPECT_EQ(new_warnings(), 1u);
}

// A delivered request in three pieces is read in place, in order; while it
// arrives extract hands out empty messages once the reader used each piece.
TEST_F(GsPipe, DeliveredRequestInPiecesThenReply) {
  qdgl_gs_callback_pipe pipe;
  std::string p1 = text_of(2049).substr(0, 2048), p2 = p1, p3 = text_of(500);
  const gvk_provider_message_t m1 = {2048, p1.data()}, m2 = {2048, p2.data()},
                               m3 = {500, p3.data()};
  const std::string words = "n_phase 1 explicit 196613 message ";
  for (char c : words) pipe.put_char(c);
  std::string got;
  std::thread server([&] {
    got = read_message(pipe);
    write_all(pipe, "done" + std::string(1, '\0'));
  });
  pipe.attach(&m1);
  EXPECT_TRUE(pipe.was_receiving());
  EXPECT_EQ(pipe.extract()->gs_length, 0);
  pipe.attach(&m2);
  EXPECT_EQ(pipe.extract()->gs_length, 0);
  pipe.attach(&m3);
  EXPECT_FALSE(pipe.was_receiving());
  EXPECT_TRUE(pipe.was_eom());
  // The dispatch thread takes the reply once the server has ended it (the
  // request stream waits for that before the vote).
  server.join();
  const std::string reply = piece(pipe.extract());
  EXPECT_EQ(got, words + p1 + p2 + p3);
  EXPECT_EQ(reply, "done" + std::string(1, '\0'));
  EXPECT_TRUE(pipe.empty());
  EXPECT_EQ(new_warnings(), 0u);
}

TEST_F(GsPipe, ReplyInPiecesAndTheNulAloneAsAnEmptyMessage) {
  struct {
    size_t bytes;
    std::vector<int32_t> pieces;
  } const table[] = {{1, {0}}, {3000, {2048, 952}}, {2049, {2048, 1}}};
  for (const auto& c : table) {
    SCOPED_TRACE(c.bytes);
    qdgl_gs_callback_pipe pipe;
    const std::string text = text_of(c.bytes);
    std::thread server([&] { write_all(pipe, text); });
    std::string all;
    for (int32_t want : c.pieces) {
      const gvk_provider_message_t* m = pipe.extract();
      EXPECT_EQ(m->gs_length, want);
      all += piece(m);
    }
    server.join();
    EXPECT_EQ(all, c.bytes == 1 ? "" : text);
    EXPECT_TRUE(pipe.empty());
  }
  EXPECT_EQ(new_warnings(), 0u);
}

TEST_F(GsPipe, AbortMessageAloneBreaksOffTheText) {
  qdgl_gs_callback_pipe pipe;
  std::string p1 = "half a requ";
  const gvk_provider_message_t m1 = {static_cast<int32_t>(p1.size()), p1.data()};
  pipe.attach(&m1);
  EXPECT_TRUE(pipe.has_msg());
  std::string got;
  for (size_t i = 0; i < p1.size(); ++i) got.push_back(pipe.get_char());
  EXPECT_EQ(got, p1);
  std::string abort_byte(1, '\xFF');
  const gvk_provider_message_t abort_msg = {1, abort_byte.data()};
  EXPECT_EQ(pipe.extract()->gs_length, 0);  // the reader used up the piece
  pipe.attach(&abort_msg);
  EXPECT_THROW(pipe.get_char(), exc_unexpected_end_of_input_t);
  EXPECT_TRUE(pipe.empty());

  // 0xFF inside a longer message is an ordinary byte.
  std::string inside = std::string("a\xFF") + '\0';
  const gvk_provider_message_t m2 = {3, inside.data()};
  pipe.attach(&m2);
  EXPECT_EQ(read_message(pipe), inside);
  EXPECT_EQ(new_warnings(), 0u);
}

// Waits for pred flat out, then yielding (so that two such waits on one core
// still go on); false once late() says so.
template <class P, class L>
bool spin_until(P pred, L late) {
  for (unsigned i = 0; !pred(); ++i) {
    if (late()) return false;
    if (i > 1000) std::this_thread::yield();
  }
  return true;
}

// The server may read a handed-over text to its end the moment it can see
// it, before the dispatch thread's attach or write has returned: the pipe
// must read as empty afterwards all the same (else the drain of the request
// that handed it over waits for ever).  Both ends run flat out, so that the
// read often falls inside the hand-over.
TEST_F(GsPipe, TextReadWhileItIsHandedOverLeavesThePipeEmpty) {
  struct {
    const char* how;
    bool attached;
  } const table[] = {{"attached piece", true}, {"written end", false}};
  constexpr int kRounds = 20000;
  for (const auto& c : table) {
    SCOPED_TRACE(c.how);
    qdgl_gs_callback_pipe pipe;
    char nul[1] = {'\0'};
    const gvk_provider_message_t m = {1, nul};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    std::atomic<bool> stop{false};
    auto late = [&] { return stop || std::chrono::steady_clock::now() > deadline; };
    std::atomic<int> taken{0};
    std::thread server([&] {
      for (int i = 0; i < kRounds; ++i) {
        if (!spin_until([&] { return c.attached ? pipe.has_msg() : pipe.write_position() != 0; },
                        late))
          return;
        if (pipe.get_char() != '\0') return;
        taken = i + 1;
      }
    });
    int not_empty = 0, rounds = 0;
    for (; rounds < kRounds; ++rounds) {
      if (c.attached)
        pipe.attach(&m);
      else
        pipe.put_char('\0');
      if (!spin_until([&] { return taken == rounds + 1; }, late)) break;
      not_empty += !pipe.empty();
    }
    stop = true;
    server.join();
    EXPECT_GT(rounds, 0);
    EXPECT_EQ(not_empty, 0);
  }
  EXPECT_EQ(new_warnings(), 0u);
}

// The post of a hand-over whose piece the server has read already wakes a
// later wait with nothing to read: the read waits on for the next piece
// (it once returned a NUL that cut the text short, and the dispatch thread
// then waited for ever for the rest to be read).
TEST_F(GsPipe, LatePostOfAReadPieceDoesNotEndTheNextRead) {
  struct late_pipe : qdgl_gs_callback_pipe {
    void late_post() { _consumer_sema.post(); }
  } pipe;
  char got = 0;
  std::thread server([&] { got = pipe.get_char(); });
  usleep(50000);  // the server waits on the empty pipe
  pipe.late_post();
  usleep(50000);
  std::string next = std::string("x") + '\0';
  const gvk_provider_message_t m = {2, next.data()};
  pipe.attach(&m);
  server.join();
  EXPECT_EQ(got, 'x');
  EXPECT_EQ(new_warnings(), 0u);
}

// The dispatch thread takes a request's last piece once its end shows, and
// the outcome may come back before the writer's flush runs: the flush then
// sends nothing (the outcome once went out as a new proposal) and the
// outcome is read whole.
TEST_F(GsPipe, FlushAfterTheLastPieceWasTakenSendsNothing) {
  qdgl_gs_proposal_pipe pipe(2000, token_);
  const std::string text = text_of(3000);
  for (char c : text) pipe.put_char(c);  // the first piece goes; the flush comes later
  const std::string last = piece(pipe.extract());
  EXPECT_EQ(last.size(), 952u);
  // The own last piece is back, then the outcome is written.
  const gvk_provider_message_t back = {1, const_cast<char*>("")};
  pipe.attach(&back);
  const std::string words = "approved explicit ";
  for (char c : words) pipe.put_char(c);
  std::string reply = std::string("ok") + '\0';
  const gvk_provider_message_t m = {3, reply.data()};
  pipe.attach(&m);
  pipe.flush();
  ASSERT_EQ(fake_gvk::sent.size(), 1u);  // else the read below waits for ever
  EXPECT_EQ(read_message(pipe), words + reply);
  EXPECT_EQ(new_warnings(), 0u);
}

}  // namespace
