// Peers, non-blocking accept and receive, "this computer" and the polled
// select sets.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "qdwin/errors.h"
#include "qdwin/winsock.h"

using namespace qdwin;

namespace {

// The port must already be in network order: it is stored without htons, so a port read back by
// getsockname can be passed straight in, and 0 lets the system choose a free one.
sockaddr_in loopback(uint16_t port_net) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = port_net;
  a.sin_addr.s_addr = ::inet_addr("127.0.0.1");
  return a;
}

// The port stays 0 when bind, listen or getsockname fails, so a test checks it before relying on
// the server.
struct server {
  socket_t s = qdwin::socket(AF_INET, SOCK_STREAM, 0);
  uint16_t port = 0;
  server() {
    sockaddr_in b{};
    if (qdwin::bind(s, loopback(0)) == 0 && qdwin::listen(s, 50) == 0 && qdwin::getsockname(s, &b))
      port = b.sin_port;
  }
  ~server() { qdwin::closesocket(s); }
  // The connection completes against the listen backlog before anyone accepts it, which lets one
  // thread play both ends. The caller closes the returned socket.
  socket_t connect() const {
    socket_t c = qdwin::socket(AF_INET, SOCK_STREAM, 0);
    return qdwin::connect(c, loopback(port)) == 0 ? c : INVALID_SOCKET;
  }
};

TEST(WinsockPoll, ThisComputerIsTheNodeAddress) {
  uint32_t a = 0;
  setenv("QD_NODE_ADDRESS", "127.0.0.7", 1);
  ASSERT_TRUE(host_address("127.0.0.1", &a));
  EXPECT_EQ(::inet_addr("127.0.0.7"), a);
  ASSERT_TRUE(host_address("127.0.0.9", &a));
  EXPECT_EQ(::inet_addr("127.0.0.9"), a);
  unsetenv("QD_NODE_ADDRESS");
  ASSERT_TRUE(host_address("127.0.0.1", &a));
  EXPECT_EQ(::inet_addr("127.0.0.1"), a);
  EXPECT_FALSE(host_address("", &a));
  EXPECT_EQ(static_cast<uint32_t>(WSAHOST_NOT_FOUND), get_last_error());
}

TEST(WinsockPoll, AcceptAndReceiveNeverWait) {
  server srv;
  ASSERT_NE(0, srv.port);
  EXPECT_EQ(INVALID_SOCKET, accept_nonblocking(srv.s, nullptr));
  EXPECT_EQ(static_cast<uint32_t>(WSAEWOULDBLOCK), get_last_error());
  const socket_t c = srv.connect();
  ASSERT_NE(INVALID_SOCKET, c);
  sockaddr_in peer{};
  socket_t a = INVALID_SOCKET;
  // The client's connection may take a moment to reach the queue, so this tries up to 200 times, 5
  // ms apart, for about a second.
  for (int i = 0; i < 200 && a == INVALID_SOCKET; ++i) {
    a = accept_nonblocking(srv.s, &peer);
    if (a == INVALID_SOCKET) usleep(5000);
  }
  ASSERT_NE(INVALID_SOCKET, a);
  sockaddr_in mine{}, theirs{};
  ASSERT_TRUE(qdwin::getsockname(c, &mine));
  ASSERT_TRUE(qdwin::getpeername(a, &theirs));
  EXPECT_EQ(mine.sin_port, theirs.sin_port);
  EXPECT_EQ(mine.sin_port, peer.sin_port);
  char buf[8];
  EXPECT_EQ(SOCKET_ERROR, recv_nonblocking(a, buf, sizeof buf));
  EXPECT_EQ(static_cast<uint32_t>(WSAEWOULDBLOCK), get_last_error());
  ASSERT_EQ(2, qdwin::send(c, "hi", 2, 0));
  socket_set r;
  set_add(&r, a);
  EXPECT_EQ(1, qdwin::select(&r, nullptr, nullptr, 2000));
  EXPECT_EQ(2, recv_nonblocking(a, buf, sizeof buf));
  // The end of the stream also makes the socket readable; the receive then gives 0, not the
  // WSAEWOULDBLOCK of an open but silent peer.
  qdwin::shutdown(c, SD_SEND);
  set_add(&r, a);
  EXPECT_EQ(1, qdwin::select(&r, nullptr, nullptr, 2000));
  EXPECT_EQ(0, recv_nonblocking(a, buf, sizeof buf));
  EXPECT_FALSE(qdwin::getpeername(INVALID_SOCKET, &theirs));
  qdwin::closesocket(a);
  qdwin::closesocket(c);
}

TEST(WinsockPoll, SetsHoldSixtyFourOnceEachAndKeepOnlyTheReady) {
  socket_set s;
  // 1000 to 1063 fill the set, and 1064 to 1069 are refused.
  for (int i = 0; i < 70; ++i) EXPECT_EQ(i < 64, set_add(&s, 1000 + i)) << i;
  EXPECT_TRUE(set_add(&s, 1000));  // already there
  EXPECT_EQ(64u, s.count);
  set_clear(&s);
  EXPECT_EQ(0u, s.count);

  // Socket numbers above FD_SETSIZE are fine: poll has no such limit.
  server srv;
  // The duplicates use up the low descriptor numbers, so c lands above 1024, where an fd_set could
  // not hold it.
  std::vector<int> held;
  for (int i = 0; i < 1100; ++i) {
    const int d = dup(srv.s);
    if (d < 0) break;
    held.push_back(d);
  }
  const socket_t c = srv.connect();
  ASSERT_NE(INVALID_SOCKET, c);
  socket_set r, w;
  set_add(&r, srv.s);
  set_add(&r, c);  // nothing to read
  set_add(&w, c);
  // The count spans both sets: the listener has a connection waiting and c can be written. c is
  // dropped from r.
  EXPECT_EQ(2, qdwin::select(&r, &w, nullptr, 2000));
  EXPECT_TRUE(set_has(r, srv.s));
  EXPECT_FALSE(set_has(r, c));
  EXPECT_TRUE(set_has(w, c));
  for (int d : held) close(d);
  qdwin::closesocket(c);
  // Taking the waiting connection empties the queue; otherwise the listener would still be ready
  // in the idle check below.
  qdwin::closesocket(accept_nonblocking(srv.s, nullptr));
  socket_set idle;
  set_add(&idle, srv.s);
  EXPECT_EQ(0, qdwin::select(&idle, nullptr, nullptr, 10));
}

}  // namespace
