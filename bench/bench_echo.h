// The one-hop baseline of request-answer benchmarks: a request of a given
// size and an answer of another over a local stream socket to an echoing
// child process, timed per round trip.  Called on a benchmark's thread.
#pragma once

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <vector>

// Reads exactly n bytes; false when the peer ends first.
inline bool bench_read_n(int fd, char* p, size_t n) {
  while (n > 0) {
    const ssize_t r = read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

// One round trip an iteration: request bytes out, answer bytes back.
inline void bench_socket_round_trip(benchmark::State& state, size_t request, size_t answer) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
    state.SkipWithError("socketpair failed");
    return;
  }
  std::vector<char> req(request), ans(answer);
  const pid_t echo = fork();
  if (echo == 0) {
    close(sv[0]);
    while (bench_read_n(sv[1], req.data(), req.size()))
      if (write(sv[1], ans.data(), ans.size()) != ssize_t(ans.size())) break;
    _exit(0);
  }
  close(sv[1]);
  for (auto _ : state)
    if (write(sv[0], req.data(), req.size()) != ssize_t(req.size()) ||
        !bench_read_n(sv[0], ans.data(), ans.size()))
      state.SkipWithError("echo failed");
  close(sv[0]);
  waitpid(echo, nullptr, 0);
}
