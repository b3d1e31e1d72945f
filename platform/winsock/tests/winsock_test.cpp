// Service and host lookups and the socket calls' Winsock error numbers.
#include "qdwin/winsock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "qdtest.h"
#include "qdwin/errors.h"
#include "qdwin/node.h"

using namespace qdwin;

namespace {

// Each call replaces the file in the instance directory and points QD_SERVICES_FILE at it, so
// lookups made afterwards read the new text.
std::string write_services(const std::string& text) {
  const std::string path = instance_dir() + "/services";
  std::ofstream(path) << text;
  setenv("QD_SERVICES_FILE", path.c_str(), 1);
  return path;
}

sockaddr_in address_of(const char* dotted, uint16_t port_net) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = port_net;
  a.sin_addr.s_addr = ::inet_addr(dotted);
  return a;
}

// A listening socket on a free port of the address.
struct listener {
  socket_t s = INVALID_SOCKET;
  uint16_t port = 0;  // network order
  // Port 0 in the bind lets the system pick a free port, which getsockname then reads back. If a
  // step fails the port stays 0, and tests assert on that.
  explicit listener(const char* dotted = "127.0.0.1") {
    s = qdwin::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = address_of(dotted, 0);
    if (qdwin::bind(s, a) != 0 || qdwin::listen(s, 5) != 0) return;
    sockaddr_in bound{};
    if (qdwin::getsockname(s, &bound)) port = bound.sin_port;
  }
  ~listener() {
    if (s != INVALID_SOCKET) qdwin::closesocket(s);
  }
};

// A connected pair: client and accepted server side.
struct pair {
  // Declared first, so it is already listening when the constructor body connects, and it is
  // closed only after both ends are.
  listener l;
  socket_t client = INVALID_SOCKET;
  socket_t server = INVALID_SOCKET;
  // No second thread is needed: connect finishes against the listener's backlog, and the blocking
  // accept then finds the connection waiting. When connect fails, server stays INVALID_SOCKET,
  // which is what tests check before using the pair.
  pair() {
    client = qdwin::socket(AF_INET, SOCK_STREAM, 0);
    if (qdwin::connect(client, address_of("127.0.0.1", l.port)) == 0)
      server = qdwin::accept(l.s, nullptr);
  }
  // A test that closes one end itself must set that member to INVALID_SOCKET, or the number would
  // be closed twice and might by then belong to another descriptor.
  ~pair() {
    if (client != INVALID_SOCKET) qdwin::closesocket(client);
    if (server != INVALID_SOCKET) qdwin::closesocket(server);
  }
};

class WinsockTest : public ::testing::Test {
 protected:
  // The environment and the last error outlive a single test, so values left by an earlier one are
  // cleared here. QD_HOSTS_FILE is not among them; the test that sets it removes it.
  void SetUp() override {
    unsetenv("QD_SERVICES_FILE");
    unsetenv("QD_NODE_ADDRESS");
    set_last_error(0);
  }
};

TEST_F(WinsockTest, ServicesFileFirstThenSystemThenDigits) {
  write_services(
      "# the product's services\n"
      "wyqdl     4711/tcp   wyqdl_alias other   # cluster service\n"
      "udponly   4712/udp\n"
      "domain    4713/tcp\n"
      "9999      4714/tcp\n"
      "broken    notaport/tcp\n"
      "\n");
  // The file wins for each name and protocol pair: domain/tcp gives 4713 from the file, while
  // domain/udp is absent there and gives the system's 53. The name 9999 maps to 4714 because the
  // file is tried before the digits, whereas 6000 is in no table and is read as a number. 65536
  // does not fit a 16-bit port, and 12a is not all digits. A null protocol matches either one.
  struct {
    const char* name;
    const char* protocol;
    long port;  // -1: not found
  } cases[] = {
      {"wyqdl", nullptr, 4711},
      {"wyqdl", "tcp", 4711},
      {"wyqdl", "TCP", 4711},
      {"wyqdl_alias", nullptr, 4711},
      {"other", "tcp", 4711},
      {"wyqdl", "udp", -1},
      {"udponly", nullptr, 4712},
      {"udponly", "tcp", -1},
      {"domain", "tcp", 4713},
      {"domain", "udp", 53},
      {"ntp", nullptr, 123},
      {"9999", nullptr, 4714},
      {"6000", nullptr, 6000},
      {"0", nullptr, 0},
      {"65535", nullptr, 65535},
      {"65536", nullptr, -1},
      {"12a", nullptr, -1},
      {"broken", nullptr, -1},
      {"no_such_service", nullptr, -1},
      {"", nullptr, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "/" + (c.protocol ? c.protocol : "any"));
    set_last_error(0);
    // Starting from 0xFFFF shows that the service "0" really stores port 0 and does not just leave
    // the variable alone.
    uint16_t port = 0xFFFF;
    const bool found = qdwin::getservbyname(c.name, c.protocol, &port);
    if (c.port < 0) {
      EXPECT_FALSE(found);
      EXPECT_EQ(get_last_error(), WSANO_DATA);
    } else {
      ASSERT_TRUE(found);
      EXPECT_EQ(ntohs(port), c.port);
    }
  }
}

TEST_F(WinsockTest, ServicesFileDefaultsToTheInstallation) {
  EXPECT_EQ(services_file(), install_dir() + "/etc/services");
  setenv("QD_SERVICES_FILE", "/somewhere/services", 1);
  EXPECT_EQ(services_file(), "/somewhere/services");
}

TEST_F(WinsockTest, MissingServicesFileFallsBackToTheSystem) {
  setenv("QD_SERVICES_FILE", (instance_dir() + "/none").c_str(), 1);
  uint16_t port = 0;
  ASSERT_TRUE(qdwin::getservbyname("ssh", "tcp", &port));
  EXPECT_EQ(ntohs(port), 22);
}

TEST_F(WinsockTest, NodeAddress) {
  EXPECT_EQ(node_address(), "127.0.0.1");
  setenv("QD_NODE_ADDRESS", "127.0.0.7", 1);
  EXPECT_EQ(node_address(), "127.0.0.7");
}

TEST_F(WinsockTest, InetAddr) {
  EXPECT_EQ(qdwin::inet_addr("127.0.0.2"), ::inet_addr("127.0.0.2"));
  // In the short form the last part fills all the remaining bytes, so 10.1 means 10.0.0.1.
  EXPECT_EQ(qdwin::inet_addr("10.1"), ::inet_addr("10.0.0.1"));
  // The broadcast address has the same 32 bits as INADDR_NONE, so this result cannot be told from
  // a failure.
  EXPECT_EQ(qdwin::inet_addr("255.255.255.255"), INADDR_NONE);
  EXPECT_EQ(qdwin::inet_addr("localhost"), INADDR_NONE);
  EXPECT_EQ(qdwin::inet_addr(nullptr), INADDR_NONE);
}

TEST_F(WinsockTest, HostLookup) {
  setenv("QD_NODE_ADDRESS", "127.0.0.5", 1);
  char name[256];
  ASSERT_EQ(qdwin::gethostname(name, sizeof name), 0);
  uint32_t a = 0;
  ASSERT_TRUE(qdwin::gethostbyname(name, &a));
  EXPECT_EQ(a, ::inet_addr("127.0.0.5"));
  ASSERT_TRUE(qdwin::gethostbyname("127.0.0.3", &a));
  EXPECT_EQ(a, ::inet_addr("127.0.0.3"));
  ASSERT_TRUE(qdwin::gethostbyname("localhost", &a));
  EXPECT_EQ(a, ::inet_addr("127.0.0.1"));
  EXPECT_FALSE(qdwin::gethostbyname("no-such-host.invalid", &a));
  EXPECT_EQ(get_last_error(), WSAHOST_NOT_FOUND);
  EXPECT_FALSE(qdwin::gethostbyname("", &a));
  EXPECT_EQ(get_last_error(), WSAHOST_NOT_FOUND);
}

TEST_F(WinsockTest, HostsTableFirst) {
  const std::string table = instance_dir() + "/hosts";
  // Each line holds an address, a node name and a directory; the NODE1 line carries this test's
  // own instance directory.
  std::ofstream(table) << "127.0.0.1 NODE1 " << instance_dir() << "\n"
                       << "127.0.0.2 NODE2 /nonexistent/node2\n"
                       << "127.0.0.3 localhost /nonexistent/node3\n";
  setenv("QD_HOSTS_FILE", table.c_str(), 1);
  std::ofstream(instance_dir() + "/hostname") << "node1";
  char name[16];
  ASSERT_EQ(qdwin::gethostname(name, sizeof name), 0);
  // The hostname file says node1, but the result has the table's spelling.
  EXPECT_STREQ(name, "NODE1");
  // NODE1 needs six bytes with its terminator, so five are one too few.
  char tight[5];
  EXPECT_EQ(qdwin::gethostname(tight, sizeof tight), SOCKET_ERROR);
  EXPECT_EQ(get_last_error(), WSAEFAULT);

  uint32_t a = 0;
  ASSERT_TRUE(qdwin::gethostbyname("node2", &a));
  EXPECT_EQ(a, ::inet_addr("127.0.0.2"));
  ASSERT_TRUE(qdwin::gethostbyname("LOCALHOST", &a));  // the table wins
  EXPECT_EQ(a, ::inet_addr("127.0.0.3"));
  EXPECT_FALSE(qdwin::gethostbyname("NODE9", &a));
  EXPECT_EQ(get_last_error(), WSAHOST_NOT_FOUND);

  std::string host;
  ASSERT_TRUE(qdwin::gethostbyaddr(::inet_addr("127.0.0.2"), &host));
  EXPECT_EQ(host, "NODE2");
  setenv("QD_NODE_ADDRESS", "127.0.0.7", 1);
  ASSERT_TRUE(qdwin::gethostbyaddr(::inet_addr("127.0.0.7"), &host));
  EXPECT_EQ(host, "NODE1");
  unsetenv("QD_HOSTS_FILE");

  in_addr in;
  in.s_addr = ::inet_addr("10.1.2.3");
  EXPECT_STREQ(qdwin::inet_ntoa(in), "10.1.2.3");
}

TEST_F(WinsockTest, HostNameTooLong) {
  // One byte has room for the terminator alone, so any name that is not empty fails.
  char tiny[1];
  EXPECT_EQ(qdwin::gethostname(tiny, sizeof tiny), SOCKET_ERROR);
  EXPECT_EQ(get_last_error(), WSAEFAULT);
}

TEST_F(WinsockTest, RefusedConnectAndPortInUse) {
  {
    // The inner block keeps the listener alive while the second bind is tried, then closes it
    // before the refused connect is tested.
    listener l;
    ASSERT_NE(l.port, 0);
    socket_t s = qdwin::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(qdwin::bind(s, address_of("127.0.0.1", l.port)), SOCKET_ERROR);
    EXPECT_EQ(get_last_error(), WSAEADDRINUSE);
    qdwin::closesocket(s);
  }
  socket_t s = qdwin::socket(AF_INET, SOCK_STREAM, 0);
  // free_port gives a host-order number, hence the htons. With no listener on that port, loopback
  // refuses the connection at once.
  EXPECT_EQ(qdwin::connect(
                s, address_of("127.0.0.1", htons(qdtest::free_port(SOCK_STREAM, "127.0.0.1")))),
            SOCKET_ERROR);
  EXPECT_EQ(get_last_error(), WSAECONNREFUSED);
  qdwin::closesocket(s);
}

TEST_F(WinsockTest, SocketsAreNotInherited) {
  pair p;
  ASSERT_NE(p.server, INVALID_SOCKET);
  // Both ends are checked because they are made by different calls, socket and accept, and each
  // must set the close-on-exec flag for a program started later not to inherit the descriptor.
  EXPECT_TRUE(fcntl(p.client, F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(fcntl(p.server, F_GETFD) & FD_CLOEXEC);
}

TEST_F(WinsockTest, ReceiveAndPeerClose) {
  pair p;
  ASSERT_NE(p.server, INVALID_SOCKET);
  EXPECT_EQ(qdwin::send(p.client, "abc", 3, 0), 3);
  char buf[8];
  // A receive of length 0 returns 0 without consuming anything: the next call still gets all three
  // bytes. That 0 does not mean the peer has closed.
  EXPECT_EQ(qdwin::recv(p.server, buf, 0, 0), 0);
  EXPECT_EQ(qdwin::recv(p.server, buf, sizeof buf, 0), 3);
  qdwin::shutdown(p.client, SD_BOTH);
  EXPECT_EQ(qdwin::recv(p.server, buf, sizeof buf, 0), 0);
}

TEST_F(WinsockTest, SendToAClosedPeerFailsWithoutSignal) {
  // The default action of SIGPIPE ends the process, so merely reaching the assertions shows that
  // the failing send raised no signal.
  signal(SIGPIPE, SIG_DFL);
  pair p;
  ASSERT_NE(p.server, INVALID_SOCKET);
  qdwin::closesocket(p.server);
  p.server = INVALID_SOCKET;
  int r = 0;
  char block[4096] = {};
  // The first sends can succeed, since the kernel accepts the data before the closed peer's reset
  // comes back. The loop goes on, with 1 ms pauses, until a send fails.
  for (int i = 0; i < 1000 && r != SOCKET_ERROR; ++i) {
    r = qdwin::send(p.client, block, sizeof block, 0);
    if (r != SOCKET_ERROR) usleep(1000);
  }
  ASSERT_EQ(r, SOCKET_ERROR);
  EXPECT_EQ(get_last_error(), WSAECONNRESET);
}

TEST_F(WinsockTest, SelectRead) {
  pair p;
  ASSERT_NE(p.server, INVALID_SOCKET);
  // An arbitrary value that must survive the time-out; a call that cleared or set the error would
  // change it.
  set_last_error(1234);
  EXPECT_EQ(qdwin::select_read(p.server, 0), 0);
  EXPECT_EQ(get_last_error(), 1234u);  // a time-out sets no error
  // A negative time-out is an error here, not a request to wait for ever as it is for poll.
  EXPECT_EQ(qdwin::select_read(p.server, -1), SOCKET_ERROR);
  EXPECT_EQ(get_last_error(), WSAEINVAL);
  // The byte is sent about 100 ms into the wait, so select_read has to wake on arrival and not
  // just look once. The thread uses p by reference and must be joined before p changes.
  std::thread writer([&] {
    usleep(100000);
    qdwin::send(p.client, "x", 1, 0);
  });
  EXPECT_EQ(qdwin::select_read(p.server, 10), 1);
  writer.join();
  // The number is kept to test a closed descriptor. Nothing may open another one before the call
  // below, since the system would hand out the same number again.
  const socket_t gone = p.server;
  qdwin::closesocket(p.server);
  p.server = INVALID_SOCKET;
  EXPECT_EQ(qdwin::select_read(gone, 0), SOCKET_ERROR);
  EXPECT_EQ(get_last_error(), WSAENOTSOCK);
}

TEST_F(WinsockTest, BadHandles) {
  EXPECT_EQ(qdwin::closesocket(INVALID_SOCKET), SOCKET_ERROR);
  EXPECT_EQ(get_last_error(), WSAENOTSOCK);
  char buf[4];
  EXPECT_EQ(qdwin::recv(INVALID_SOCKET, buf, sizeof buf, 0), SOCKET_ERROR);
  EXPECT_EQ(get_last_error(), WSAENOTSOCK);
  EXPECT_EQ(qdwin::send(INVALID_SOCKET, buf, sizeof buf, 0), SOCKET_ERROR);
  EXPECT_EQ(get_last_error(), WSAENOTSOCK);
  EXPECT_EQ(qdwin::accept(INVALID_SOCKET, nullptr), INVALID_SOCKET);
  EXPECT_EQ(get_last_error(), WSAENOTSOCK);
  pair p;
  // 7 is none of the three shutdown modes, 0 to 2, and gives WSAEINVAL, while the negative length
  // below counts as a bad buffer and gives WSAEFAULT.
  EXPECT_EQ(qdwin::shutdown(p.client, 7), SOCKET_ERROR);
  EXPECT_EQ(get_last_error(), WSAEINVAL);
  EXPECT_EQ(qdwin::recv(p.client, buf, -1, 0), SOCKET_ERROR);
  EXPECT_EQ(get_last_error(), WSAEFAULT);
}

TEST_F(WinsockTest, ListensOnTheNodeAddress) {
  listener l("127.0.0.2");
  ASSERT_NE(l.port, 0);
  socket_t c = qdwin::socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_EQ(qdwin::connect(c, address_of("127.0.0.2", l.port)), 0);
  qdwin::closesocket(c);
  c = qdwin::socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_EQ(qdwin::connect(c, address_of("127.0.0.3", l.port)), SOCKET_ERROR);
  EXPECT_EQ(get_last_error(), WSAECONNREFUSED);
  qdwin::closesocket(c);
}

}  // namespace
