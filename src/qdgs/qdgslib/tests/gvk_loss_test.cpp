// The configuration read at set-up, the loss of the daemon, and the
// serialisation of calls from several threads.
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <thread>

#include "gvk_test_client.h"
#include "qdtest.h"

using namespace gvktest;

namespace {

// Drives the library through failed set-ups, a killed or dropped daemon, malformed messages and
// calls from several threads, and checks the return codes, callbacks and log lines that result.
// The usual order is to start a GvkNode, call InitNoResponsiveness, then let the scripted daemon
// accept the session; the set-up call returns before the accept, so one thread can play both ends.
// What the callbacks receive gathers in the process-wide seen(), which is cleared before a test
// counts its entries. This provider id is node 3, instance 5, matching the instance that
// JoinParams asks for by default.
constexpr uint32_t kMe = 0x00030005;

// The product log's line holding text, or "".
std::string LogLine(const std::string& text) {
  std::string log = ProductLog();
  size_t at = log.find(text);
  // The empty result makes a later find() for a message id give npos, so a missing log line fails
  // the caller's check as a wrong id would.
  if (at == std::string::npos) return "";
  size_t begin = log.rfind('\n', at);
  // Without an earlier newline the text sits on the first line, which starts at 0; otherwise the
  // newline itself is stepped over.
  begin = begin == std::string::npos ? 0 : begin + 1;
  // On an unterminated last line find() gives npos; the huge count that results is clipped by
  // substr to the end of the log.
  return log.substr(begin, log.find('\n', at) - begin);
}

// The count includes ".", ".." and the descriptor opendir itself holds, so only the difference
// between two calls means anything.
int OpenDescriptors() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) n++;
    closedir(d);
  }
  return n;
}

int32_t InitNoResponsiveness() {
  gvk_responsiveness_t r{GVK_NO_RESPONSIVENESS, 0, 0, nullptr, 0};
  int32_t d;
  return gvk_init(&d, 0, &r, nullptr, nullptr, OnDelayedError, OnQuery);
}

// The parameter goes to GvkNode: 0 and 2 produce the two row-count errors, while 1 is what the
// tests with a working configuration pass.
class GvkConfigTest : public ::testing::TestWithParam<int> {};

TEST_P(GvkConfigTest, ZeroOrTwoRowsGiveNoConfiguration) {
  GvkNode node(GetParam());
  ASSERT_TRUE(node.Start());
  EXPECT_EQ(InitNoResponsiveness(), GVK_NO_CONFIGURATION);
  std::string text = GetParam() == 0 ? "QDGS Library: Global table has zero rows."
                                     : "QDGS Library: Number of rows != 1. Exiting";
  // The id must stand on the same line as the text; searching the whole log would accept an id
  // that belongs to another message.
  EXPECT_NE(LogLine(text).find("0332001e"), std::string::npos) << ProductLog();
  EXPECT_NE(LogLine("gs_get_env_init is 21. Exiting").find("0332001e"), std::string::npos);
  EXPECT_EQ(gvk_dispatch_timed(0), GVK_FAILED);
}

INSTANTIATE_TEST_SUITE_P(Rows, GvkConfigTest, ::testing::Values(0, 2));

// The node is started but no ScriptedDaemon exists, so the configuration is read and only the
// connection fails.
TEST(GvkConfig, NoListenerGivesNoDaemonChannel) {
  GvkNode node(1);
  ASSERT_TRUE(node.Start());
  EXPECT_EQ(InitNoResponsiveness(), GVK_NO_DAEMON_CHANNEL);
  EXPECT_NE(LogLine("Communication channel could not be created").find("0332001e"),
            std::string::npos);
  EXPECT_NE(LogLine("QDGS Library: GS Local Comm is qdgs_local").find("00320022"),
            std::string::npos);
  EXPECT_EQ(gvk_quit(), 0);
}

TEST(GvkConfig, NoDatabaseDaemonGivesNoConfiguration) {
  GvkNode node(1);  // not started
  EXPECT_EQ(InitNoResponsiveness(), GVK_NO_CONFIGURATION);
  EXPECT_NE(LogLine("QDGS Library: Failed to open").find("0332001e"), std::string::npos);
}

// A scripted daemon in a child process: it confirms the subscription to
// "grpC" and approves the join of "grpA", then holds the session until it
// is killed.
pid_t StartDaemonChild(int ready_fd) {
  return qdtest::fork_child([ready_fd] {
    ScriptedDaemon d;
    char c = d.listening() ? 1 : 0;
    // The parent reads this byte before it calls gvk_init, so the library never connects ahead of
    // the listener. A 0 tells it that listening failed.
    if (write(ready_fd, &c, 1) != 1 || !c) return 1;
    if (!d.Accept()) return 2;
    for (int i = 0; i < 100; i++) {
      uint16_t type;
      std::string body;
      // A wait that yields no message just goes round again, which keeps the session open; the
      // loop's bound ends a child that nobody kills.
      if (!d.Next(&type, &body, 600)) continue;
      // Only the low byte of the token is read, which is enough for the few small tokens in use
      // here; the unsigned cast keeps values from 128 up from turning negative.
      int32_t token = static_cast<int32_t>(static_cast<unsigned char>(body[0]));
      // The group name begins at byte 8 of the subscribe body. A subscription to any other group,
      // such as grpB, gets no answer.
      if (type == 8 && body.substr(8, 4) == "grpC")
        d.Send(SubscriptionNote(token, 0x8, ProvidersField(0x10, {0x00010001, 0x00020001})));
      if (type == 2)
        d.Send(ProtocolNote(
            4, token, GVK_JOIN, 1, 0x1F, 0,
            TokenField(1, 2) + ProposerField(kMe) + ProvidersField(0x10, {0x00010001, kMe})));
    }
    return 0;
  });
}

TEST(GvkLoss, KillOfTheDaemonTellsEveryGroupOnceAndAllowsANewInit) {
  GvkNode node(1);
  ASSERT_TRUE(node.Start());
  seen().clear();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The fork comes before gvk_init, so the child inherits no copy of the client's connection and
  // its death really closes the daemon's end.
  pid_t child = StartDaemonChild(fds[1]);
  char c = 0;
  ASSERT_EQ(read(fds[0], &c, 1), 1);
  ASSERT_EQ(c, 1);
  close(fds[0]);
  close(fds[1]);
  ASSERT_EQ(InitNoResponsiveness(), 0);
  JoinRequest a{JoinParams()};
  int32_t ta = -1, tb = -1, tc = -1;
  ASSERT_EQ(gvk_join(&ta, &a.request), 0);
  gvk_subscribe_request_t sb{1, const_cast<char*>("grpB"), OnSubscription};
  gvk_subscribe_request_t sc{8, const_cast<char*>("grpC"), OnSubscription};
  ASSERT_EQ(gvk_subscribe(&tb, &sb), 0);
  ASSERT_EQ(gvk_subscribe(&tc, &sc), 0);
  // One dispatch for each of the daemon's two messages, the join approval and the note for grpC.
  // Both must be handled before the kill, because their provider lists are expected again in the
  // loss notifications.
  ASSERT_EQ(gvk_dispatch_timed(5000), 0);
  ASSERT_EQ(gvk_dispatch_timed(5000), 0);
  seen().clear();
  std::atomic<int32_t> rc{-1};
  std::thread waiter([&] { rc = gvk_dispatch(1); });
  // Gives the waiter time to block inside gvk_dispatch, so that the loss strikes a waiting call.
  usleep(100 * 1000);
  kill(child, SIGKILL);
  waiter.join();
  qdtest::wait_child(child, 5000);
  EXPECT_EQ(rc.load(), GVK_READ_FAILED);
  ASSERT_EQ(seen().types.size(), 3u);
  EXPECT_EQ(seen().types[0], GVK_ANNOUNCEMENT_NOTIFICATION);
  EXPECT_EQ(seen().tokens[0], ta);
  EXPECT_EQ(seen().summaries[0], 0x200u);
  EXPECT_EQ(seen().providers[0], (std::vector<uint32_t>{0x00010001, kMe}));
  EXPECT_EQ(seen().tokens[1], tb);
  // kinds grows only on subscription notifications, so kinds[0] belongs to tokens[1] and kinds[1]
  // to tokens[2].
  EXPECT_EQ(seen().kinds[0], 0x188u);
  // The daemon never answered grpB, so there is no known provider list to report for it.
  EXPECT_TRUE(seen().providers[1].empty());
  EXPECT_EQ(seen().tokens[2], tc);
  EXPECT_EQ(seen().kinds[1], 0x184u);
  EXPECT_EQ(seen().providers[2], (std::vector<uint32_t>{0x00010001, 0x00020001}));
  EXPECT_EQ(gvk_dispatch_timed(0), GVK_FAILED);
  EXPECT_EQ(gvk_leave(ta, nullptr), GVK_NOT_INITIALIZED);

  // A new session is opened with no gvk_quit in between; the loss alone must have put the library
  // back to its uninitialised state.
  ScriptedDaemon again;
  ASSERT_TRUE(again.listening());
  ASSERT_EQ(InitNoResponsiveness(), 0);
  ASSERT_TRUE(again.Accept());
  EXPECT_TRUE(again.Expect(1, InitBody(0, 0, 0, nullptr)));
  EXPECT_EQ(gvk_quit(), 0);
}

TEST(GvkLoss, HundredLossesLeaveTheDescriptorCount) {
  GvkNode node(1);
  ASSERT_TRUE(node.Start());
  ScriptedDaemon d;
  ASSERT_TRUE(d.listening());
  int before = -1;
  // Cycle 0 pays for one-time set-up and is not measured, which leaves the hundred losses of
  // cycles 1 to 100 for the comparison.
  for (int i = 0; i < 101; i++) {
    if (i == 1) before = OpenDescriptors();  // after the first cycle's one-time set-up
    ASSERT_EQ(InitNoResponsiveness(), 0) << i;
    ASSERT_TRUE(d.Accept());
    d.Drop();
    ASSERT_EQ(gvk_dispatch(1), GVK_READ_FAILED) << i;
  }
  EXPECT_EQ(OpenDescriptors(), before);
  EXPECT_EQ(gvk_quit(), 0);
}

// A node, a scripted daemon and the library set up on its session.
class GvkSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(node.Start());
    ASSERT_TRUE(d.listening());
    seen().clear();
    ASSERT_EQ(InitNoResponsiveness(), 0);
    ASSERT_TRUE(d.Accept());
  }
  GvkNode node{1};
  ScriptedDaemon d;
};

TEST_F(GvkSessionTest, MalformedNotificationsAnswer29AndKeepTheLibrary) {
  JoinRequest j{JoinParams()};
  int32_t t = -1;
  // A real token is needed so that the messages below fail on their layout and not as
  // GVK_UNKNOWN_TOKEN.
  ASSERT_EQ(gvk_join(&t, &j.request), 0);
  struct Bad {
    const char* what;
    std::string message;  // whole message, header included
    int32_t code;
  };
  // The header's type is taken from the low byte of the body's first word, so the two agree in
  // each message built here.
  auto note = [](const std::string& body) {
    uint16_t type = static_cast<unsigned char>(body[0]);
    return Bytes().u16(type).u16(0).raw(body).str();
  };
  std::string fields_past = ProtocolNote(3, t, 1, 0, 0, 0, ProvidersField(0x10, {1, 2, 3}));
  // Cuts off the third provider, so the field claims four bytes more than the message holds.
  fields_past.resize(fields_past.size() - 4);
  std::string head_past = ProtocolNote(3, t, 1, 0, 0, 0, "\x02");
  // The field's 8 bytes hold the count and a single provider, yet the count says 1000.
  std::string count_past =
      ProtocolNote(3, t, 1, 0, 0, 0, Bytes().u16(0x10).u16(8).u32(1000).u32(1).str());
  std::string sub_len_past = SubscriptionNote(t, 0, Bytes().u16(0x10).u16(200).u32(1).u32(1).str());
  // Here the extra word lies inside the body but outside the 8-byte field, so a check against the
  // body's end alone would not be enough.
  std::string sub_count_past =
      SubscriptionNote(t, 0, Bytes().u16(0x10).u16(8).u32(5).u32(1).u32(2).str());
  std::string query_no_nul = Bytes().u32(1).u32(1).u32(1).u32(1).u32(0).raw("abc");
  std::string short_announce = Bytes().u32(6).u32(t).u32(0).u32(9).u32(1);
  // The echo has 50 bytes where a join body has 108.
  std::string short_error = DelayedErrorNote(t, GVK_JOIN, 13, std::string(50, 'x'));
  // At four bytes a provider, 0x7FFFFFFF entries exceed 32 bits, so a length check that multiplies
  // in 32 bits would wrap.
  std::string short_expel_error =
      DelayedErrorNote(t, GVK_EXPEL, 16, Bytes().zeros(28).u32(0x7FFFFFFF).u32(0).str());
  std::vector<Bad> cases = {
      {"type 9", note(Bytes().u32(9).u32(1).u32(2)), 29},
      {"fields past the body", note(fields_past), 29},
      {"field head past the body", note(head_past), 29},
      {"count past its field", note(count_past), 29},
      {"subscription field past the body", note(sub_len_past), 29},
      {"subscription count past its field", note(sub_count_past), 29},
      {"query text without NUL", note(query_no_nul), 29},
      {"announcement count past the body", note(short_announce), 29},
      {"short echoed join", note(short_error), 29},
      {"expel count past the echo", note(short_expel_error), 29},
      {"short protocol body", note(Bytes().u32(3).u32(t)), 29},
      {"three bytes", std::string("\x03\x00\x00", 3), 29},
      {"responsiveness without token", note(Bytes().u32(0).u32(1)), 29},
  };
  // The cases share one session, so each also shows that the message before it did not end the
  // session.
  for (const Bad& b : cases) {
    ASSERT_TRUE(d.SendRaw(b.message)) << b.what;
    EXPECT_EQ(gvk_dispatch_timed(5000), b.code) << b.what;
  }
  // The length of 12 is the three words of the type 9 body.
  EXPECT_NE(ProductLog().find("header.type = 9, header.length = 12."), std::string::npos);
  // An unknown field id ends decoding with what was decoded; the callback runs.
  size_t before = seen().count();
  ASSERT_TRUE(d.Send(ProtocolNote(3, t, 1, 0, 0, 0, ProposerField(kMe) + Field(0x4000, "zzzz"))));
  EXPECT_EQ(gvk_dispatch_timed(5000), 0);
  EXPECT_EQ(seen().count(), before + 1);
  EXPECT_EQ(seen().proposed_by, kMe);
  EXPECT_NE(ProductLog().find("Bad Field ID"), std::string::npos);
  // A notification for a token nobody holds.
  ASSERT_TRUE(d.Send(AnnouncementNote(40, 0x20, {})));
  EXPECT_EQ(gvk_dispatch_timed(5000), GVK_UNKNOWN_TOKEN);
  EXPECT_EQ(gvk_quit(), 0);
}

// One thread waits in the dispatch while four propose and vote; the
// callbacks vote from the dispatch thread.  Every call is serialised.
TEST_F(GvkSessionTest, ProposalsAndVotesFromFourThreadsAreSerialised) {
  uint16_t type;
  std::string body;
  // Takes the set-up body that SetUp's gvk_init sent, so that the next message read is a join.
  ASSERT_TRUE(d.Next(&type, &body));
  constexpr int kGroups = 4, kRounds = 10;
  int32_t tokens[kGroups];
  std::atomic<int> approved[kGroups] = {};
  for (int g = 0; g < kGroups; g++) {
    JoinParams s;
    s.group = "grp" + std::to_string(g);
    JoinRequest j(s);
    ASSERT_EQ(gvk_join(&tokens[g], &j.request), 0);
    ASSERT_TRUE(d.Next(&type, &body));
    ASSERT_TRUE(d.Send(ProtocolNote(4, tokens[g], GVK_JOIN, 1, 0xF, 0,
                                    TokenField(1, 1) + ProposerField(Provider(g, 3)))));
    ASSERT_EQ(gvk_dispatch_timed(5000), 0);
  }
  // The hooks are set before the dispatcher starts and cleared after it has been joined, since the
  // callbacks read them without a lock.
  seen().on_n_phase = [](const gvk_n_phase_notification_t* n) {
    gvk_vote(n->gs_provider_token, GVK_VOTE_APPROVE, nullptr, nullptr, 0);
  };
  seen().on_approved = [&](const gvk_approved_notification_t* n) {
    // Counted by token but read by group index in the workers, so the test relies on the groups
    // holding tokens 0 to 3 in order.
    approved[n->gs_provider_token]++;
  };
  std::atomic<bool> stop{false};
  std::thread dispatcher([&] {
    while (!stop) gvk_dispatch_timed(20);
  });
  std::vector<std::thread> workers;
  std::atomic<int> refused{0};
  for (int g = 0; g < kGroups; g++) {
    workers.emplace_back([&, g] {
      char value[] = "v";
      gvk_state_change_request_t c{2, 0, {1, value}};
      for (int r = 0; r < kRounds; r++) {
        // The change is refused while the group is busy, so it is retried, up to 2000 times with
        // 500 microseconds between tries.
        for (int i = 0; i < 2000 && gvk_change_state_value(tokens[g], &c) != 0; i++) usleep(500);
        // This vote races with the one from the n-phase callback for the same round, so a nonzero
        // return is tolerated.
        if (gvk_vote(tokens[g], GVK_VOTE_APPROVE, nullptr, nullptr, 0) != 0) refused++;
        // Round r is over once the count passes r: round 0 waits for the first approval, round 9
        // for the tenth.
        for (int i = 0; i < 2000 && approved[g] <= r; i++) usleep(500);
      }
    });
  }
  // The daemon: a state change gets its n-phase notification, a vote its
  // approval.
  uint32_t seq = 2;
  int answered = 0;
  for (int i = 0; i < 20000 && answered < kGroups * kRounds; i++) {
    if (!d.Next(&type, &body, 50)) continue;
    int32_t token = static_cast<int32_t>(static_cast<unsigned char>(body[0]));
    if (type == 3)
      d.Send(ProtocolNote(3, token, GVK_STATE_VALUE_CHANGE, 0, 0x20F, 0,
                          TokenField(seq, 1) + ValueField(0x200, "v")));
    if (type == 10) {
      d.Send(ProtocolNote(4, token, GVK_STATE_VALUE_CHANGE, 1, 0x20F, 0,
                          TokenField(seq, 2) + ValueField(0x200, "v")));
      answered++;
      // One sequence serves all groups and goes on from the 1 used by the joins. Another group's
      // approval may raise it between a group's n-phase note and its approval.
      seq++;
    }
  }
  // The workers wait for approvals that only the dispatcher delivers, so it must keep running
  // until they have finished.
  for (auto& w : workers) w.join();
  stop = true;
  dispatcher.join();
  EXPECT_EQ(answered, kGroups * kRounds);
  // A vote sent twice in one round would earn a second approval and upset these counts.
  for (int g = 0; g < kGroups; g++) EXPECT_EQ(approved[g].load(), kRounds) << g;
  // seen() outlives the test and the approval hook refers to the local approved array, so the
  // hooks must go before the function returns.
  seen().on_n_phase = nullptr;
  seen().on_approved = nullptr;
  EXPECT_EQ(gvk_quit(), 0);
}

}  // namespace
