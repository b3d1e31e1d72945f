// The resource agent's echo round trip (connect, 1040 bytes, authenticator
// check, dispatch, 1012 bytes, close) against the same exchange with a
// one-thread poll server over raw TCP, in the same run: one client at a
// time, and 8 concurrent clients' requests per second.  The keyed MAC's
// share (the client's and the agent's HMAC of one request) is reported
// apart.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench_ratio.h"
#include "bench_tcp.h"
#include "wyrsagent.h"

namespace {

// Both ports are filled in before main runs a case and are only read after that, so the client
// threads need no lock.
uint16_t g_agent_port = 0;
uint16_t g_raw_port = 0;

// Skips argv[0] and sends the remaining words back as the text; when they cannot be joined into
// the buffer it returns -1 and sends nothing itself.
int echo(int argc, char** argv) {
  char text[kAgentTextSize];
  if (!JoinArguments(argc - 1, argv + 1, text, sizeof text)) return -1;
  return SendAgentReply(0, 0, text);
}

// The agent in a thread of this process, on a node directory of its own.
void start_agent() {
  // An array and not a pointer to a literal, because mkdtemp writes the real name over the X's.
  char dir[] = "/tmp/wyrsbench.XXXXXX";
  if (!mkdtemp(dir)) std::exit(1);
  const std::string d = dir;
  mkdir((d + "/ha").c_str(), 0700);
  const int fd = open((d + "/ha/default.cookie").c_str(), O_WRONLY | O_CREAT, 0600);
  if (fd < 0 || write(fd, "bench-cookie-0123456789\n", 24) != 24) std::exit(1);
  close(fd);
  // The probe listener only yields a port number; it is closed at once so that the agent can
  // listen on that port, which it looks up through the services file.
  const int probe = listen_loopback(&g_agent_port);
  close(probe);
  const std::string services = d + "/services";
  FILE* f = std::fopen(services.c_str(), "w");
  std::fprintf(f, "wyrsl %u/tcp\n", g_agent_port);
  std::fclose(f);
  setenv("QD_INSTANCE_DIR", dir, 1);
  setenv("QD_NODE_ADDRESS", "127.0.0.1", 1);
  setenv("QD_SERVICES_FILE", services.c_str(), 1);
  const char* argv[] = {"wyrsagent_bench", "wyrsl", nullptr};
  if (InitializeAgentNoServer(2, const_cast<char**>(argv)) != 0 ||
      AddMessageCallback("echo", echo) != 0 || CreateAgentSocket("wyrsl") != 0)
    std::exit(1);
  std::thread([] { RunMainLoop(); }).detach();
}

// The baseline: one thread, poll over the listener and its connections;
// each connection's 1040 bytes in, 1012 bytes out, closed.
void start_poll_server() {
  const int l = listen_loopback(&g_raw_port);
  ::listen(l, 64);
  fcntl(l, F_SETFL, O_NONBLOCK);
  std::thread([l] {
    // Each conn is owned by the conns list from accept until its reply is sent and it is deleted.
    struct conn {
      int fd;
      int got;
      char buf[kAgentRequestSize];
    };
    std::vector<conn*> conns;
    std::vector<pollfd> fds;
    for (;;) {
      // Rebuilt each round: slot 0 is the listener, the connections follow.
      fds.assign(1, pollfd{l, POLLIN, 0});
      for (conn* c : conns) fds.push_back(pollfd{c->fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents) {
        // The listener is non-blocking, so this drains all waiting clients and then stops. The new
        // ones are not in fds yet and are first read after the next poll.
        for (int c; (c = ::accept4(l, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;)
          conns.push_back(new conn{c, 0, {}});
      }
      for (size_t i = 1; i < fds.size(); ++i) {
        if (!fds[i].revents) continue;
        // Searched by descriptor because an erase shifts conns: once fds[1] is finished, the
        // connection of fds[2] sits at conns[0], not conns[1].
        auto it = std::find_if(conns.begin(), conns.end(), [&](conn* c) { return c->fd == fds[i].fd; });
        conn* c = *it;
        const ssize_t n = ::recv(c->fd, c->buf + c->got, sizeof c->buf - c->got, 0);
        if (n > 0) c->got += static_cast<int>(n);
        // A request may arrive in pieces: 700 bytes leave got short of 1040 and wait for another
        // poll, the other 340 go on to the reply.
        if (n > 0 && c->got < kAgentRequestSize) continue;
        if (n < 0 && errno == EAGAIN) continue;
        // A peer that closed without sending a byte gets no reply.
        if (c->got > 0) {
          AgentReply r{};
          agent_put32(r.rc, 0);
          std::strcpy(r.text, c->buf + kAuthenticatorSize);
          // Back to blocking mode, so that the single send waits for buffer space instead of
          // stopping short.
          fcntl(c->fd, F_SETFL, 0);
          ssize_t ignored = ::send(c->fd, &r, sizeof r, MSG_NOSIGNAL);
          (void)ignored;
        }
        ::close(c->fd);
        conns.erase(it);
        delete c;
      }
    }
  }).detach();
}

void BM_AgentEcho(benchmark::State& state) {
  for (auto _ : state) {
    AgentReply* r = SendAgentMessage("echo hello", "127.0.0.1", "wyrsl");
    if (!r || agent_get32(r->rc) != 0) {
      // The message is built before free, which might change errno.
      const std::string why = std::string("no reply: ") + std::strerror(errno);
      state.SkipWithError(why.c_str());
      free(r);
      break;
    }
    free(r);
  }
  state.SetItemsProcessed(state.iterations());
}
// Wall-clock time is what counts, since the agent works on another thread than the one measured.
BENCHMARK(BM_AgentEcho)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_AgentEcho)->UseRealTime()->Threads(8)->MinTime(1.0);

void BM_PollServerEcho(benchmark::State& state) {
  AgentRequest q{};
  // The poll server never examines the authenticator, so only the text is filled in.
  std::strcpy(q.text, "echo hello");
  for (auto _ : state) {
    const int s = connect_loopback(g_raw_port);
    AgentReply r;
    size_t got = 0;
    if (::send(s, &q, sizeof q, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof q)) state.SkipWithError("send");
    // Collects the reply across partial reads, until it is complete or the connection ends.
    for (ssize_t n; got < sizeof r && (n = ::recv(s, reinterpret_cast<char*>(&r) + got, sizeof r - got, 0)) > 0;)
      got += static_cast<size_t>(n);
    ::close(s);
    if (got == 0) {
      state.SkipWithError("no reply");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PollServerEcho)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_PollServerEcho)->UseRealTime()->Threads(8)->MinTime(1.0);

// The client's set-up of one request: its cookie, the agent's port and the
// host's address.
void BM_ClientSetUp(benchmark::State& state) {
  for (auto _ : state) {
    char* c = GetAgentCookie("wyrsl");
    benchmark::DoNotOptimize(AgentPort("wyrsl"));
    uint32_t a = 0;
    benchmark::DoNotOptimize(qdwin::host_address("127.0.0.1", &a));
    free(c);
  }
}
BENCHMARK(BM_ClientSetUp)->UseRealTime();

// The MAC work of one request: the client's authenticator and the agent's.
void BM_MacOfOneRequest(benchmark::State& state) {
  const unsigned char nonce[kNonceSize] = {1, 2, 3, 4, 5, 6, 7, 8};
  for (auto _ : state) {
    for (int side = 0; side < 2; ++side) {
      unsigned char* a = ComputeAuthenticator("wyrsl40001", "bench-cookie-0123456789", "echo hello", nonce);
      benchmark::DoNotOptimize(a);
      free(a);
    }
  }
}
BENCHMARK(BM_MacOfOneRequest)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Both servers must be up before the cases run, as these connect from their first iteration.
  start_agent();
  start_poll_server();
  bench_initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  ratio_reporter reporter;
  reporter.each_case([&](const ratio_reporter&) {
    // The strings are full case names, made of the function and its registration options:
    // MinTime(1.0), UseRealTime and Threads(8) give "/min_time:1.000/real_time/threads:8". Change
    // a registration and its name here together.
    reporter.print({
        {"agent echo round trip / poll server", "BM_AgentEcho/min_time:1.000/real_time",
         "BM_PollServerEcho/min_time:1.000/real_time", "<= 1.5", false},
        {"agent requests per second, 8 clients / poll server",
         "BM_AgentEcho/min_time:1.000/real_time/threads:8",
         "BM_PollServerEcho/min_time:1.000/real_time/threads:8", ">= 0.67", true},
        {"MAC share of the agent echo round trip", "BM_MacOfOneRequest/real_time",
         "BM_AgentEcho/min_time:1.000/real_time", "none", false},
    });
  });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const int status = reporter.finish();
  return status;
}
