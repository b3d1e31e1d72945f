// Raw TCP on loopback for the benchmarks' baselines: a listener on a free
// port of 127.0.0.1, a connection to it, messages ended by a 0x00 (sent
// with one send, read until their 0x00), and a ping-pong of such messages
// with a server thread, or with a server process as a daemon is.  Failures
// to listen or connect end the program.
#pragma once

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

inline int listen_loopback(uint16_t* port) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 4) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::perror("listen");
    std::exit(1);
  }
  *port = ntohs(a.sin_port);
  return s;
}

inline int connect_loopback(uint16_t port) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (s < 0 || ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  return s;
}

// Reads into buf until the last byte read is a 0x00; false at the end.
inline bool raw_read_message(int fd, std::string& buf) {
  buf.clear();
  char area[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, area, sizeof area, 0);
    if (n <= 0) return false;
    buf.append(area, static_cast<size_t>(n));
    if (buf.back() == 0) return true;
  }
}

inline bool raw_write(int fd, const std::string& s) {
  size_t sent = 0;
  while (sent < s.size()) {
    const ssize_t n = ::send(fd, s.data() + sent, s.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// One round trip per iteration: request goes out with its 0x00 and the
// server thread answers each message with answer (its 0x00 added), or sends
// the message back when answer is empty.
inline void raw_tcp_round_trips(benchmark::State& state, const std::string& request,
                                const std::string& answer) {
  uint16_t port = 0;
  const int listener = listen_loopback(&port);
  const std::string reply_bytes = answer.empty() ? std::string() : answer + '\0';
  std::thread server([listener, &reply_bytes] {
    const int fd = ::accept(listener, nullptr, nullptr);
    std::string buf;
    while (fd >= 0 && raw_read_message(fd, buf) &&
           raw_write(fd, reply_bytes.empty() ? buf : reply_bytes)) {}
    if (fd >= 0) ::close(fd);
  });
  const int fd = connect_loopback(port);
  const std::string message = request + '\0';
  const size_t expected = reply_bytes.empty() ? message.size() : reply_bytes.size();
  std::string reply;
  for (auto _ : state) {
    if (!raw_write(fd, message) || !raw_read_message(fd, reply) || reply.size() != expected) {
      state.SkipWithError("raw exchange failed");
      break;
    }
  }
  ::close(fd);
  server.join();
  ::close(listener);
}

// The same with the server in a child process (a daemon's wake-ups cross
// processes).  The child allocates nothing: it reads each message into a
// fixed area up to its 0x00 and sends the answer made before the fork.
inline void raw_tcp_round_trips_to_process(benchmark::State& state, const std::string& request,
                                           const std::string& answer) {
  uint16_t port = 0;
  const int listener = listen_loopback(&port);
  const std::string reply_bytes = answer + '\0';
  const pid_t child = ::fork();
  if (child < 0) {
    std::perror("fork");
    std::exit(1);
  }
  if (child == 0) {
    const int fd = ::accept(listener, nullptr, nullptr);
    static char area[65536];
    bool ok = fd >= 0;
    while (ok) {
      ssize_t n = ::recv(fd, area, sizeof area, 0);
      ok = n > 0;
      while (ok && area[n - 1] != 0) ok = (n = ::recv(fd, area, sizeof area, 0)) > 0;
      for (size_t sent = 0; ok && sent < reply_bytes.size();) {
        const ssize_t w =
            ::send(fd, reply_bytes.data() + sent, reply_bytes.size() - sent, MSG_NOSIGNAL);
        ok = w > 0;
        if (ok) sent += static_cast<size_t>(w);
      }
    }
    ::_exit(0);
  }
  const int fd = connect_loopback(port);
  const std::string message = request + '\0';
  std::string reply;
  for (auto _ : state) {
    if (!raw_write(fd, message) || !raw_read_message(fd, reply) ||
        reply.size() != reply_bytes.size()) {
      state.SkipWithError("raw exchange failed");
      break;
    }
  }
  ::close(fd);
  ::waitpid(child, nullptr, 0);
  ::close(listener);
}
