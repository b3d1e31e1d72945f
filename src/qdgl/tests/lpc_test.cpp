// The local RPC with real processes: echo servers and clients, requests
// larger than the pipe's ring, several client processes and threads,
// restarted and dead servers, clients that die holding the client lock,
// partial reads on both sides and misuse of a request.
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "qdgl_lpc.h"
#include "qdgl_sync.h"
#include "qdtest.h"

namespace {

constexpr const char* kChannel = "chan";
constexpr int kWaitMs = 20000;

class LpcTest : public ::testing::Test {
 protected:
  void SetUp() override { was_quiet_ = exc_t::be_quiet(true); }
  void TearDown() override {
    for (pid_t p : children_) {
      kill(p, SIGKILL);
      qdtest::wait_child(p, kWaitMs);
    }
    exc_t::be_quiet(was_quiet_);
  }

  enum class Mode { echo, echo_by_runs, consume_after_first, die_after_reading };

  // An echo server in a process of its own: each reply is "echo:" and the
  // request (or its first byte, or nothing when it dies instead).
  pid_t start_server(Mode mode = Mode::echo) {
    qdgl_sync_sema_shared ready("server_ready", qdgl_action_create_or_open);
    ready.reset();
    const pid_t pid = qdtest::fork_child([mode] { return serve(mode); });
    children_.push_back(pid);
    EXPECT_EQ(ready.wait(kWaitMs), qdgl_wait_acquired) << "the server did not start";
    return pid;
  }

  void kill_child(pid_t pid) {
    kill(pid, SIGKILL);
    qdtest::wait_child(pid, kWaitMs);
    std::erase(children_, pid);
  }

  static int serve(Mode mode) {
    try {
      qdgl_lpc_server server(kChannel);
      qdgl_sync_sema_shared("server_ready", qdgl_action_create_or_open).post();
      for (int i = 0; i < 1000000; ++i) {
        qdgl_lpc_server_request r(server);
        std::string request;
        if (mode == Mode::consume_after_first) {
          const char c = r.get_char();
          if (c != 0) request = c;
          r.consume_request();
        } else {
          request = read_message(r, mode == Mode::echo_by_runs);
        }
        if (mode == Mode::die_after_reading) raise(SIGKILL);
        const std::string reply = "echo:" + request;
        r.put_run(reply.data(), reply.size());
      }
      return 0;
    } catch (const exc_t&) {
      return 1;
    }
  }

  // By single characters, or by the runs the stream offers where it has
  // them (the value reader's way).
  static std::string read_message(qdgl_input& in, bool by_runs = false) {
    std::string s;
    for (;;) {
      if (const char* run = by_runs ? in.peek_run() : nullptr) {
        const size_t n = strlen(run);
        s.append(run, n);
        in.skip_run(n);
        continue;
      }
      const char c = in.get_char();
      if (c == 0) return s;
      s += c;
    }
  }

  // One request; the channel's incarnation goes to *incarnation_out.
  static std::string call(qdgl_lpc_client& client, const std::string& request,
                          unsigned incarnation = 0, unsigned* incarnation_out = nullptr,
                          bool by_runs = false) {
    qdgl_lpc_client_request r(client, incarnation);
    if (incarnation_out) *incarnation_out = r.get_incarnation_number();
    r.put_run(request.data(), request.size());
    r.end_of_request();
    return read_message(r, by_runs);
  }

  std::vector<pid_t> children_;
  bool was_quiet_ = false;
};

std::string pattern(size_t n, char first) {
  std::string s(n, ' ');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(first + (i * 5 + i / 26) % 26);
  return s;
}

TEST_F(LpcTest, AClientWithoutAServerFailsToOpen) {
  EXPECT_THROW(qdgl_lpc_client client(kChannel), exc_does_not_exist_t);
}

TEST_F(LpcTest, RequestsOfEverySizeGetTheirReplies) {
  start_server();
  qdgl_lpc_client client(kChannel);
  // Around the ring's 4067 bytes and far beyond it.
  const size_t sizes[] = {0, 1, 100, 4061, 4062, 4063, 4067, 4068, 9000, 100000};
  for (int round = 0; round < 30; ++round) {
    for (size_t n : sizes) {
      const std::string request = pattern(n, static_cast<char>('a' + round % 3));
      unsigned incarnation = 0;
      ASSERT_EQ(call(client, request, 0, &incarnation), "echo:" + request) << n;
      EXPECT_EQ(incarnation, 1u);
    }
  }
}

// Requests and replies read by runs: a run ends before the message's 0 and
// never reaches into the next message.
TEST_F(LpcTest, RequestsAndRepliesReadByRuns) {
  start_server(Mode::echo_by_runs);
  qdgl_lpc_client client(kChannel);
  const size_t sizes[] = {0, 1, 100, 4062, 4067, 4068, 9000, 100000};
  for (int round = 0; round < 10; ++round) {
    for (size_t n : sizes) {
      const std::string request = pattern(n, static_cast<char>('a' + round % 3));
      ASSERT_EQ(call(client, request, 0, nullptr, round % 2 == 0), "echo:" + request) << n;
    }
  }
}

TEST_F(LpcTest, ClientsInSeveralProcessesTakeTurns) {
  start_server();
  std::vector<pid_t> clients;
  for (int c = 0; c < 3; ++c) {
    clients.push_back(qdtest::fork_child([c] {
      try {
        qdgl_lpc_client client(kChannel);
        for (int i = 0; i < 100; ++i) {
          const std::string request =
              std::to_string(c) + ":" + std::to_string(i) + pattern(i * 97 % 9000, 'a');
          if (call(client, request) != "echo:" + request) return 2;
        }
        return 0;
      } catch (const exc_t&) {
        return 1;
      }
    }));
  }
  qdgl_lpc_client client(kChannel);
  for (int i = 0; i < 100; ++i)
    ASSERT_EQ(call(client, "here" + std::to_string(i)), "echo:here" + std::to_string(i));
  for (pid_t p : clients) EXPECT_EQ(qdtest::wait_child(p, kWaitMs * 3), 0);
}

TEST_F(LpcTest, ThreadsShareOneClientWithAServerThread) {
  std::thread server_thread;
  qdgl_sync_sema_shared ready("server_ready", qdgl_action_create_or_open);
  // The server ends after answering "last": ending on a flag could end it
  // (and its alive mutex) before the last request is served.
  server_thread = std::thread([&] {
    qdgl_lpc_server server(kChannel);
    ready.post();
    for (bool last = false; !last;) {
      qdgl_lpc_server_request r(server);
      const std::string request = read_message(r);
      last = request == "last";
      const std::string reply = "echo:" + request;
      r.put_run(reply.data(), reply.size());
    }
  });
  ASSERT_EQ(ready.wait(kWaitMs), qdgl_wait_acquired);
  {
    qdgl_lpc_client client(kChannel);
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 50; ++i) {
          const std::string request = std::to_string(t) + pattern(i * 131 % 6000, 'k');
          if (call(client, request) != "echo:" + request) ++wrong;
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(call(client, "last"), "echo:last");
  }
  server_thread.join();
}

TEST_F(LpcTest, ARestartedServerIsANewIncarnation) {
  const pid_t first = start_server();
  qdgl_lpc_client client(kChannel);
  unsigned old_incarnation = 0;
  ASSERT_EQ(call(client, "one", 0, &old_incarnation), "echo:one");
  ASSERT_EQ(call(client, "two", old_incarnation), "echo:two");
  kill_child(first);
  start_server();
  EXPECT_THROW(call(client, "three", old_incarnation), exc_reopen_t);
  unsigned new_incarnation = 0;
  EXPECT_EQ(call(client, "four", 0, &new_incarnation), "echo:four");
  EXPECT_EQ(new_incarnation, old_incarnation + 1);
  EXPECT_EQ(call(client, "five", new_incarnation), "echo:five");
}

TEST_F(LpcTest, ADeadServerIsFoundDeadUntilANewOneStarts) {
  const pid_t first = start_server();
  qdgl_lpc_client client(kChannel);
  ASSERT_EQ(call(client, "before"), "echo:before");
  kill_child(first);
  // The first test takes the abandoned mutex, later ones a free one; every
  // client sees the mark.
  EXPECT_THROW(call(client, "a"), exc_server_died_t);
  EXPECT_THROW(call(client, "b"), exc_server_died_t);
  qdgl_lpc_client other(kChannel);
  EXPECT_THROW(call(other, "c"), exc_server_died_t);
  // The tests released the alive mutex: a new server starts and serves.
  start_server();
  EXPECT_EQ(call(client, "after"), "echo:after");
  EXPECT_EQ(call(other, "after2"), "echo:after2");
}

TEST_F(LpcTest, AServerThatDiesInARequestFailsItsClient) {
  start_server(Mode::die_after_reading);
  qdgl_lpc_client client(kChannel);
  EXPECT_THROW(call(client, "x"), exc_server_died_t);
  EXPECT_THROW(call(client, "y"), exc_server_died_t);
}

TEST_F(LpcTest, AServerThatDiesWhileAClientWritesAFullRingFailsIt) {
  const pid_t server = start_server(Mode::consume_after_first);
  qdgl_lpc_client client(kChannel);
  ASSERT_EQ(call(client, "ok"), "echo:o");
  qdgl_lpc_client_request r(client, 0);
  const std::string part = pattern(4067, 'a');
  kill_child(server);
  EXPECT_THROW(
      {
        for (int i = 0; i < 10; ++i) r.put_run(part.data(), part.size());
      },
      exc_server_died_t);
}

TEST_F(LpcTest, AServerCanSkipTheRestOfARequest) {
  start_server(Mode::consume_after_first);
  qdgl_lpc_client client(kChannel);
  EXPECT_EQ(call(client, "hello"), "echo:h");
  EXPECT_EQ(call(client, pattern(20000, 'q')), "echo:q");
  EXPECT_EQ(call(client, ""), "echo:");
  EXPECT_EQ(call(client, "x"), "echo:x");
}

TEST_F(LpcTest, ARequestLeftEarlyLeavesThePipeReady) {
  start_server();
  qdgl_lpc_client client(kChannel);
  {  // reply partly read
    qdgl_lpc_client_request r(client, 0);
    r.put_run("abc", 3);
    r.end_of_request();
    EXPECT_EQ(r.get_char(), 'e');
  }
  EXPECT_EQ(call(client, "next"), "echo:next");
  {  // a reply far larger than the ring, not read at all
    const std::string big = pattern(50000, 'a');
    qdgl_lpc_client_request r(client, 0);
    r.put_run(big.data(), big.size());
    r.end_of_request();
  }
  EXPECT_EQ(call(client, "next2"), "echo:next2");
  {  // request never ended
    qdgl_lpc_client_request r(client, 0);
    r.put_run("partial", 7);
  }
  EXPECT_EQ(call(client, "next3"), "echo:next3");
}

TEST_F(LpcTest, MisusedRequestsFailClearly) {
  start_server();
  qdgl_lpc_client client(kChannel);
  {
    qdgl_lpc_client_request r(client, 0);
    r.put_char('a');
    EXPECT_THROW(r.get_char(), exc_assertion_failed_t);
    r.end_of_request();
    EXPECT_THROW(r.put_char('b'), exc_assertion_failed_t);
    EXPECT_EQ(read_message(r), "echo:a");
    EXPECT_THROW(r.get_char(), exc_end_of_input_t);
  }
  EXPECT_EQ(call(client, "fine"), "echo:fine");
}

// A client process dies holding the client lock at each point of its
// exchange; the next request reports that once and repairs the exchange,
// so the requests after it get their own replies.
TEST_F(LpcTest, AClientThatDiesHoldingTheLock) {
  enum Stage { started, partly_written, written_beyond_ring, ended, reply_partly_read, big_reply };
  const Stage stages[] = {started, partly_written,    written_beyond_ring,
                          ended,   reply_partly_read, big_reply};
  start_server();
  qdgl_lpc_client client(kChannel);
  for (Stage stage : stages) {
    SCOPED_TRACE("stage " + std::to_string(stage));
    qdgl_sync_sema_shared ready("client_ready", qdgl_action_create_or_open);
    ready.reset();
    const pid_t dying = qdtest::fork_child([stage] {
      try {
        qdgl_lpc_client c(kChannel);
        qdgl_lpc_client_request r(c, 0);
        std::string request = stage == written_beyond_ring ? pattern(10000, 'a') : "part";
        if (stage == big_reply) request = pattern(30000, 'b');
        if (stage != started) r.put_run(request.data(), request.size());
        if (stage >= ended) r.end_of_request();
        if (stage == reply_partly_read) r.get_char();
        qdgl_sync_sema_shared("client_ready", qdgl_action_open).post();
        sleep(60);
        return 0;
      } catch (const exc_t&) {
        return 1;
      }
    });
    ASSERT_EQ(ready.wait(kWaitMs), qdgl_wait_acquired);
    kill(dying, SIGKILL);
    EXPECT_EQ(qdtest::wait_child(dying, kWaitMs), 128 + SIGKILL);
    EXPECT_THROW(call(client, "first"), exc_owner_died_t);
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(call(client, "after" + std::to_string(i)), "echo:after" + std::to_string(i));
  }
}

}  // namespace
