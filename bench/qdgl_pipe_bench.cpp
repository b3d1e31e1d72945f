// The shared pipe and the local RPC (core build), each against a Unix-domain
// socket pair carrying the same bytes in the same run:
//   - throughput: a writer thread sends 16 KB messages, each ended by a 0,
//     and the reader takes them (the pipe a character at a time through
//     its stream, the socket with recv);
//   - round trips: a server thread echoes requests of 100 bytes and 16 KB
//     (the local RPC's client and server requests, against send and recv
//     of the same message on the socket pair).
//
// Runs in QD_INSTANCE_DIR, or in a temporary directory made for the run.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "bench_node.h"
#include "bench_ratio.h"
#include "qdgl_lpc.h"
#include "qdgl_pipe.h"

namespace {

constexpr unsigned kPipeSize = 4096;

std::string payload(size_t n) {
  std::string s(n, 'v');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

bool send_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

// Reads exactly n bytes.
bool recv_all(int fd, char* p, size_t n) {
  while (n > 0) {
    const ssize_t k = ::recv(fd, p, n, 0);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

// Reads one message as the value reader does: the runs that the stream
// offers at once, and single characters otherwise; its length.
size_t read_message(qdgl_input& in, std::string* text = nullptr) {
  size_t n = 0;
  for (;;) {
    if (const char* run = in.peek_run()) {
      const size_t k = std::strlen(run);
      if (text) text->append(run, k);
      in.skip_run(k);
      n += k;
      continue;
    }
    const char c = in.get_char();
    if (c == 0) return n;
    if (text) text->push_back(c);
    ++n;
  }
}

void BM_PipeThroughput(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  qdgl_pipe_shared reader("bench_pipe", qdgl_action_create, kPipeSize);
  const std::string message = payload(size);
  const benchmark::IterationCount count = state.max_iterations;
  std::thread writer_thread([&] {
    qdgl_pipe_shared writer("bench_pipe", qdgl_action_open, kPipeSize);
    for (benchmark::IterationCount i = 0; i < count; ++i) {
      writer.put_run(message.data(), message.size());
      writer.put_char(0);
      writer.flush();
    }
  });
  for (auto _ : state) {
    if (read_message(reader) != size) {
      state.SkipWithError("pipe message damaged");
      break;
    }
  }
  writer_thread.join();
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PipeThroughput)->Arg(16384)->UseRealTime();

void BM_UnixSocketThroughput(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    state.SkipWithError("socketpair");
    return;
  }
  const std::string message = payload(size) + '\0';
  const benchmark::IterationCount count = state.max_iterations;
  std::thread writer_thread([&] {
    for (benchmark::IterationCount i = 0; i < count; ++i)
      if (!send_all(fds[1], message.data(), message.size())) break;
  });
  std::string area(message.size(), ' ');
  for (auto _ : state) {
    if (!recv_all(fds[0], area.data(), area.size()) || area.back() != 0) {
      state.SkipWithError("socket message damaged");
      break;
    }
  }
  writer_thread.join();
  ::close(fds[0]);
  ::close(fds[1]);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_UnixSocketThroughput)->Arg(16384)->UseRealTime();

void BM_LpcRoundTrip(benchmark::State& state) {
  std::atomic<bool> stop{false};
  std::atomic<bool> up{false};
  std::thread server_thread([&] {
    qdgl_lpc_server server("bench_lpc");
    up = true;
    std::string request;
    while (!stop) {
      qdgl_lpc_server_request r(server);
      request.clear();
      read_message(r, &request);
      r.put_run(request.data(), request.size());
    }
  });
  for (int i = 0; i < 10000 && !up; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  {
    qdgl_lpc_client client("bench_lpc");
    const std::string message = payload(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
      qdgl_lpc_client_request r(client, 0);
      r.put_run(message.data(), message.size());
      r.end_of_request();
      if (read_message(r) != message.size()) {
        state.SkipWithError("lpc exchange failed");
        break;
      }
    }
    // Lets the server see the stop; it may end before this request has
    // seen the reply.
    stop = true;
    try {
      qdgl_lpc_client_request last(client, 0);
      last.end_of_request();
    } catch (const exc_t&) {}
  }
  server_thread.join();
  state.SetBytesProcessed(state.iterations() * state.range(0) * 2);
}
BENCHMARK(BM_LpcRoundTrip)->Arg(100)->Arg(16384)->UseRealTime();

void BM_UnixSocketRoundTrip(benchmark::State& state) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    state.SkipWithError("socketpair");
    return;
  }
  const std::string message = payload(static_cast<size_t>(state.range(0))) + '\0';
  std::thread server_thread([&] {
    std::string area(message.size(), ' ');
    while (recv_all(fds[1], area.data(), area.size()) &&
           send_all(fds[1], area.data(), area.size())) {}
  });
  std::string reply(message.size(), ' ');
  for (auto _ : state) {
    if (!send_all(fds[0], message.data(), message.size()) ||
        !recv_all(fds[0], reply.data(), reply.size()) || reply.back() != 0) {
      state.SkipWithError("socket exchange failed");
      break;
    }
  }
  ::shutdown(fds[0], SHUT_RDWR);
  server_thread.join();
  ::close(fds[0]);
  ::close(fds[1]);
  state.SetBytesProcessed(state.iterations() * state.range(0) * 2);
}
BENCHMARK(BM_UnixSocketRoundTrip)->Arg(100)->Arg(16384)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const bench_node node("qdgl_pipe_bench");
  if (!node.ok()) return 1;
  exc_t::be_quiet(true);

  return bench_ratio_main(
      argc, argv,
      {
          {"shared pipe / socket pair, 16 KB messages", "BM_PipeThroughput/16384/real_time",
           "BM_UnixSocketThroughput/16384/real_time", "none", false},
          {"local RPC / socket pair round trip, 100 bytes", "BM_LpcRoundTrip/100/real_time",
           "BM_UnixSocketRoundTrip/100/real_time", "none", false},
          {"local RPC / socket pair round trip, 16 KB", "BM_LpcRoundTrip/16384/real_time",
           "BM_UnixSocketRoundTrip/16384/real_time", "<= 3", false},
      });
}
