// TCP sockets and factories, in the build this program links: services of
// the node's own services file, echo, zero-byte reads, the select wait,
// errors of both builds, reconnecting, node addresses.
#include <arpa/inet.h>
#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "qdgl_socket.h"
#include "qdgl_socket_os.h"
#include "qdtest.h"
#include "qdtest_seam.h"
#include "qdwin/errors.h"
#include "qdwin/node.h"
#include "qdwin/winsock.h"
#include "trace_records.h"

namespace {

// These tests drive qdgl_socket and qdgl_socket_factory over loopback connections and check what
// each of the two builds does on success and on failure. Every test gets free ports and a services
// file of its own, through which the service names are resolved. A factory has to exist before a
// client connects, and constructing a qdgl_socket from it waits for that client, so the accepting
// side runs on a second thread. Tests that count or fail system calls first route the socket call
// table through recording functions. Failures are compared by exception and by the last Winsock
// error.
int open_descriptors() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    // The descriptor that opendir holds is counted too. It is part of each count, so it cancels
    // out when two counts are compared.
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

// Reads exactly n bytes (or until the peer closes).
std::string read_n(qdgl_socket& s, size_t n) {
  std::string got;
  char buf[65536];
  while (got.size() < n) {
    // Asking for no more than is still missing leaves later bytes in the stream for the next call.
    // For n = 102400 the first read asks for 65536, and the last for whatever remains.
    const unsigned r = s.read(buf, static_cast<unsigned>(std::min(sizeof buf, n - got.size())));
    if (r == 0) break;
    got.append(buf, r);
  }
  return got;
}

void write_all(qdgl_socket& s, const std::string& data) {
  // A write may take part of the data, so the loop goes on from the count reported so far.
  size_t sent = 0;
  while (sent < data.size())
    sent += s.write(data.data() + sent, static_cast<unsigned>(data.size() - sent));
}

// What a failing socket call throws in this build, for the Winsock error.
void expect_socket_failure(const std::function<void()>& fn, uint32_t wsa) {
  try {
    fn();
    ADD_FAILURE() << "nothing thrown";
  } catch (const exc_t& e) {
#if defined(QDGL_BUILD_COMPAT)
    // This build hands the Winsock error on as the exception's code. The other one throws a single
    // type with a fixed code, so there the cause shows in the last error alone.
    EXPECT_EQ(typeid(e), typeid(exc_unmapped_t));
    EXPECT_EQ(e.code, wsa);
#else
    EXPECT_EQ(typeid(e), typeid(exc_comm_failure_t));
    EXPECT_EQ(e.code, 0x20030027u);
#endif
  }
  EXPECT_EQ(qdwin::get_last_error(), wsa);
}

// What a failing read throws in this build.
void expect_read_failure(qdgl_socket& s, uint32_t wsa) {
  char buf[16];
#if defined(QDGL_BUILD_COMPAT)
  // A failing read throws a bare unsigned long in this build, which a handler for exc_t does not
  // catch. The handler must name exactly that type, as thrown numbers are not converted.
  try {
    s.read(buf, sizeof buf);
    ADD_FAILURE() << "nothing thrown";
  } catch (unsigned long e) {
    EXPECT_EQ(e, wsa);
  }
#else
  EXPECT_THROW(s.read(buf, sizeof buf), exc_comm_failure_t);
#endif
  EXPECT_EQ(qdwin::get_last_error(), wsa);
}

// Records of the calls that go through the socket seam (from any thread).
struct calls_seen {
  std::atomic<int> gethostbyname{0};
  std::atomic<int> closesocket{0};
  // Guards the two lists while threads append to them. The tests read them without the lock, after
  // connect_one has joined the accepting thread.
  std::mutex m;
  std::vector<int> options;
  std::vector<int> backlogs;
  std::atomic<uint32_t> fail_setsockopt{0};  // error to fail setsockopt with
  std::atomic<uint32_t> fail_recv{0};

  void record(std::vector<int>& list, int v) {
    std::lock_guard<std::mutex> g(m);
    list.push_back(v);
  }
};
// The replacement calls are plain function pointers, made from lambdas that capture nothing, so
// they cannot reach the fixture and use this global instead. SetUp has to clear it for each test.
calls_seen seen;

class SocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    was_quiet_ = exc_t::be_quiet(true);
    seen.gethostbyname = 0;
    seen.closesocket = 0;
    seen.options.clear();
    seen.backlogs.clear();
    seen.fail_setsockopt = 0;
    seen.fail_recv = 0;
    // Asking for all three at once keeps them distinct. Nothing listens on the third, which gives
    // the tests a port that refuses connections.
    const std::vector<uint16_t> ports = qdtest::free_ports(3, SOCK_STREAM, {"127.0.0.1"});
    port_ = ports[0];
    other_port_ = ports[1];
    unused_port_ = ports[2];
    ASSERT_NE(port_, 0);
    services_ = qdwin::instance_dir() + "/services";
    // The last entry gives a service made of digits a port other than those digits, so a test can
    // tell a lookup in the file from a plain reading of the number.
    std::ofstream(services_) << "# this node's services\n"
                             << "qdgl_test " << port_ << "/tcp\n"
                             << "qdgl_other " << other_port_ << "/tcp\n"
                             << "qdgl_unused " << unused_port_ << "/tcp\n"
                             << "54321 " << port_ << "/tcp\n";
    setenv("QD_SERVICES_FILE", services_.c_str(), 1);
    // NodesListenOnTheirOwnAddress sets this variable, and the environment is shared by the tests
    // of one process.
    unsetenv("QD_NODE_ADDRESS");
  }
  void TearDown() override { exc_t::be_quiet(was_quiet_); }

  // Records the calls of the seam, then calls the real ones.
  void watch_calls() {
    auto& os = *os_;
    os.gethostbyname = [](const char* n, uint32_t* a) {
      ++seen.gethostbyname;
      return qdwin::gethostbyname(n, a);
    };
    os.closesocket = [](qdwin::socket_t s) {
      ++seen.closesocket;
      return qdwin::closesocket(s);
    };
    os.setsockopt = [](qdwin::socket_t s, int level, int option, const void* v, int size) {
      seen.record(seen.options, option);
      // The option is recorded before the failure, so refused calls show up in the list as well. A
      // value of 0 means that the real call is made.
      if (seen.fail_setsockopt) {
        qdwin::set_last_error(seen.fail_setsockopt);
        return qdwin::SOCKET_ERROR;
      }
      return qdwin::setsockopt(s, level, option, v, size);
    };
    os.listen = [](qdwin::socket_t s, int backlog) {
      seen.record(seen.backlogs, backlog);
      return qdwin::listen(s, backlog);
    };
    os.recv = [](qdwin::socket_t s, void* b, int n, int f) {
      if (seen.fail_recv) {
        qdwin::set_last_error(seen.fail_recv);
        return qdwin::SOCKET_ERROR;
      }
      return qdwin::recv(s, b, n, f);
    };
  }

  qdtest::scoped_os<qdgl_socket_os_calls> os_{qdgl_socket_os, qdgl_socket_reset_os};
  bool was_quiet_ = false;
  uint16_t port_ = 0, other_port_ = 0, unused_port_ = 0;
  std::string services_;
};

// A client of service on host, accepted by factory on a thread of its own
// (which lets the accepted socket go at once).
std::unique_ptr<qdgl_socket> connect_one(qdgl_socket_factory& factory,
                                         const char* service = "qdgl_test",
                                         const char* host = "127.0.0.1") {
  // Accepting blocks until a client comes, hence the thread. The client need not wait for it: the
  // factory already listens, and the connection is queued.
  std::thread peer([&] { qdgl_socket s(factory); });
  std::unique_ptr<qdgl_socket> client(new qdgl_socket(service, host));
  // After the join the accepted socket has been closed, so its calls are already counted when the
  // caller looks.
  peer.join();
  return client;
}

// A server thread that accepts one connection and echoes until the peer
// closes.
struct echo_server {
  explicit echo_server(qdgl_socket_factory& f)
      : thread([&f, this] {
          qdgl_socket s(f);
          char buf[8192];
          for (;;) {
            const unsigned n = s.read(buf, sizeof buf);
            if (n == 0) break;
            received += n;
            size_t sent = 0;
            while (sent < n) sent += s.write(buf + sent, n - static_cast<unsigned>(sent));
          }
        }) {}
  // The thread ends when its read returns 0, so the client must be closed before this destructor
  // runs, or the join would not return. A client declared after the server is destroyed first.
  ~echo_server() { thread.join(); }
  // Must stay declared before the thread: members are initialised in this order, and the thread
  // adds to the count as soon as it starts.
  size_t received = 0;
  std::thread thread;
};

TEST_F(SocketTest, EchoIncludingALargeMessage) {
  qdgl_socket_factory factory("qdgl_test", qdgl_socket_factory::stream);
  echo_server server(factory);
  qdgl_socket client("qdgl_test", "127.0.0.1");
  write_all(client, "hello");
  EXPECT_EQ(read_n(client, 5), "hello");
  std::string big(100 * 1024, 'x');
  // A repeating alphabet makes misplaced blocks visible: 8192 is 315 times 26 plus 2, so text
  // shifted by one echo buffer is two letters off.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  // Writing and reading must overlap. If one thread sent everything first, the unread echo could
  // fill the buffers both ways and leave both sides blocked in a write.
  std::thread writer([&] { write_all(client, big); });
  EXPECT_EQ(read_n(client, big.size()), big);
  writer.join();
  client.close_socket();
}

TEST_F(SocketTest, ZeroByteReads) {
  qdgl_socket_factory factory("qdgl_test", "127.0.0.1");
  std::thread peer([&] {
    qdgl_socket s(factory);
    write_all(s, "ab");
    s.close_socket();
  });
  qdgl_socket client("qdgl_test", "127.0.0.1");
  char buf[8];
  // A result of 0 for a request of 0 bytes does not mean a closed peer: the two bytes still arrive
  // afterwards.
  EXPECT_EQ(client.read(buf, 0), 0u);
  EXPECT_EQ(read_n(client, 2), "ab");
  peer.join();
  EXPECT_EQ(client.read(buf, sizeof buf), 0u);  // the peer closed
  EXPECT_EQ(client.read(buf, sizeof buf), 0u);
}

TEST_F(SocketTest, ServiceNamesOfTheNodesFile) {
  qdgl_socket_factory factory("qdgl_test", "127.0.0.1");
  const std::string digits = std::to_string(port_);
  const struct {
    const char* what;
    std::string service;
  } reach[] = {
      {"a name of the file", "qdgl_test"},
      {"digits that the file names", "54321"},
      {"digits that no file names: the port", digits},
  };
  for (const auto& c : reach) {
    SCOPED_TRACE(c.what);
    // The helper returns once this very factory has accepted, so a name that led to another port
    // could not pass.
    connect_one(factory, c.service.c_str());
  }
  const struct {
    const char* service;
    uint32_t error;
  } fail[] = {
      {"no_such_service", qdwin::WSANO_DATA},
      {"", qdwin::WSANO_DATA},
      {"qdgl_unused", qdwin::WSAECONNREFUSED},
  };
  for (const auto& c : fail) {
    SCOPED_TRACE(c.service);
    expect_socket_failure([&] { qdgl_socket client(c.service, "127.0.0.1"); }, c.error);
  }
  expect_socket_failure([] { qdgl_socket_factory f("no_such_service", "127.0.0.1"); },
                        qdwin::WSANO_DATA);
}

TEST_F(SocketTest, DottedHostsNeedNoLookup) {
  watch_calls();
  qdgl_socket_factory factory("qdgl_test", "127.0.0.1");
  connect_one(factory);
  EXPECT_EQ(seen.gethostbyname, 0);
  // All four parts 255 equal INADDR_NONE, so the name lookup decides (and
  // nobody listens on the broadcast address).
  EXPECT_THROW(qdgl_socket("qdgl_test", "255.255.255.255"), exc_t);
  EXPECT_EQ(seen.gethostbyname, 1);
  // Names under .invalid are reserved and do not resolve, so the lookup fails on any network.
  expect_socket_failure([] { qdgl_socket c("qdgl_test", "no-such-host.invalid"); },
                        qdwin::WSAHOST_NOT_FOUND);
}

TEST_F(SocketTest, FailedConstructorsLeaveNothingOpen) {
  const int before = open_descriptors();
  for (int i = 0; i < 5; ++i) {
    // The two failures come at different stages: this one when a socket already exists and is
    // refused, the next at the service lookup.
    expect_socket_failure([] { qdgl_socket c("qdgl_unused", "127.0.0.1"); },
                          qdwin::WSAECONNREFUSED);
    expect_socket_failure([] { qdgl_socket c("no_such_service", "127.0.0.1"); }, qdwin::WSANO_DATA);
  }
  qdgl_socket_factory factory("qdgl_test", "127.0.0.1");
  // The factory sets SO_REUSEADDR, yet a port with a listener still cannot be bound again, so each
  // attempt fails.
  for (int i = 0; i < 5; ++i)
    expect_socket_failure([] { qdgl_socket_factory again("qdgl_test", "127.0.0.1"); },
                          qdwin::WSAEADDRINUSE);
  EXPECT_EQ(open_descriptors(), before + 1);  // the factory's own
}

TEST_F(SocketTest, SocketOptionsAndBacklog) {
  watch_calls();
  {
    qdgl_socket_factory factory("qdgl_test", "127.0.0.1");
    connect_one(factory);
  }
  // The accepting side runs on the other thread, so its option comes in
  // either order with the client's.
  std::vector<int> options = seen.options;
  ASSERT_GE(options.size(), 2u);
  EXPECT_EQ(options[0], SO_REUSEADDR);  // the factory's
  // Past the first entry the order depends on the threads, so the rest is sorted before it is
  // compared.
  std::sort(options.begin() + 1, options.end());
  // One connection gives three options in the compat build, as client and accepted socket each set
  // SO_KEEPALIVE. The other build gives two, as just one of those two sockets sets an option.
  if (qdgl_build_compat) {
    EXPECT_EQ(std::vector<int>(options.begin() + 1, options.end()),
              (std::vector<int>{SO_KEEPALIVE, SO_KEEPALIVE}));
    EXPECT_EQ(seen.backlogs, std::vector<int>{0x7FFFFFFF});
  } else {
    EXPECT_EQ(std::vector<int>(options.begin() + 1, options.end()),
              (std::vector<int>{SO_REUSEADDR}));
    EXPECT_EQ(seen.backlogs, std::vector<int>{5});
  }
}

TEST_F(SocketTest, OptionFailureClosesTheNewSocket) {
  watch_calls();
  seen.fail_setsockopt = qdwin::WSAENOPROTOOPT;
  expect_socket_failure([] { qdgl_socket_factory f("qdgl_test", "127.0.0.1"); },
                        qdwin::WSAENOPROTOOPT);
  // A constructor that throws gets no destructor call, so it has to close its new socket itself.
  // The count rises by one for each failed constructor.
  EXPECT_EQ(seen.closesocket, 1);
  // Nobody listens here, so a connect would be refused. Getting the option's error instead shows
  // that the option is set before connecting.
  expect_socket_failure([] { qdgl_socket c("qdgl_test", "127.0.0.1"); }, qdwin::WSAENOPROTOOPT);
  EXPECT_EQ(seen.closesocket, 2);
}

TEST_F(SocketTest, ReadFailures) {
  watch_calls();
  qdgl_socket_factory factory("qdgl_test", "127.0.0.1");
  const auto client = connect_one(factory);
  seen.fail_recv = qdwin::WSAECONNRESET;
  expect_read_failure(*client, qdwin::WSAECONNRESET);
  seen.fail_recv = 0;
  // With fail_recv back at 0 the real recv runs, and the closed socket no longer has a valid
  // handle to give it.
  client->close_socket();
  expect_read_failure(*client, qdwin::WSAENOTSOCK);
}

TEST_F(SocketTest, WriteToAClosedPeerFails) {
  qdgl_socket_factory factory("qdgl_test", "127.0.0.1");
  std::thread peer([&] {
    qdgl_socket s(factory);
    s.close_socket();
  });
  qdgl_socket client("qdgl_test", "127.0.0.1");
  peer.join();
  std::string block(4096, 'z');
  bool failed = false;
  // The first writes can succeed because the system just buffers them; the error comes once the
  // peer's reset has arrived. The pauses allow about a second for that.
  for (int i = 0; i < 1000 && !failed; ++i) {
    try {
      client.write(block.data(), static_cast<unsigned>(block.size()));
      usleep(1000);
    } catch (const exc_t& e) {
      failed = true;
#if defined(QDGL_BUILD_COMPAT)
      EXPECT_EQ(e.code, qdwin::WSAECONNRESET);
#else
      EXPECT_EQ(typeid(e), typeid(exc_comm_failure_t));
      EXPECT_STREQ(e.text, "exc_comm_failure");
#endif
    }
  }
  EXPECT_TRUE(failed);
  EXPECT_EQ(qdwin::get_last_error(), qdwin::WSAECONNRESET);
}

// Without a select wait a read blocks until data come; with one (of more
// than the delay) the data pass as well.
TEST_F(SocketTest, ReadsWaitForLateData) {
  qdgl_socket_factory factory("qdgl_test", "127.0.0.1");
  for (int select_wait : {0, 10}) {
    // The select wait exists in the compat build alone. Its 10 seconds are well above the peer's
    // delay of 0.2 seconds, so the wait must not run out.
    if (select_wait && !qdgl_build_compat) continue;
    SCOPED_TRACE(select_wait);
    std::thread peer([&] {
      qdgl_socket s(factory);
      usleep(200000);
      write_all(s, "late");
    });
    qdgl_socket client("qdgl_test", "127.0.0.1");
#if defined(QDGL_BUILD_COMPAT)
    if (select_wait) client.doSelectWait(select_wait);
#endif
    EXPECT_EQ(read_n(client, 4), "late");
    peer.join();
  }
}

TEST_F(SocketTest, CloseTwiceClosesOnce) {
  watch_calls();
  qdgl_socket_factory factory("qdgl_test", "127.0.0.1");
  {
    const auto client = connect_one(factory);
    client->close_socket();
    // The second call and the destructor both find the socket closed and must not close it again,
    // since the number could by then belong to another socket.
    client->close_socket();
  }
  EXPECT_EQ(seen.closesocket, 2);  // the client once, the accepted socket once
}

TEST_F(SocketTest, NodesListenOnTheirOwnAddress) {
  setenv("QD_NODE_ADDRESS", "127.0.0.2", 1);
  qdgl_socket_factory factory("qdgl_test", "127.0.0.2");
  // No host: the local host, whose address is the node's.
  connect_one(factory, "qdgl_test", nullptr);
  connect_one(factory, "qdgl_test", "127.0.0.2");
  // Another node's address does not reach it.
  expect_socket_failure([] { qdgl_socket c("qdgl_test", "127.0.0.3"); }, qdwin::WSAECONNREFUSED);
}

#if defined(QDGL_BUILD_COMPAT)

TEST_F(SocketTest, SelectTimeOutThrowsTimedOut) {
  trace_test::session trace;
  ASSERT_TRUE(trace.ok());
  trace_test::set_events(0x8);  // before any other thread traces
  qdgl_socket_factory factory("qdgl_test", "127.0.0.1");
  std::thread peer([&] {
    qdgl_socket s(factory);
    char buf[4];
    // The peer keeps the connection open and sends nothing, so the client's read can end by its
    // time limit alone.
    s.read(buf, sizeof buf);  // until the client closes
  });
  qdgl_socket client("qdgl_test", "127.0.0.1");
  client.doSelectWait(1);
  // Cleared first, so that the value checked after the read was set by the read itself.
  qdwin::set_last_error(0);
  const auto start = std::chrono::steady_clock::now();
  try {
    char buf[4];
    client.read(buf, sizeof buf);
    ADD_FAILURE() << "nothing thrown";
  } catch (unsigned long e) {
    EXPECT_EQ(e, qdwin::WSAETIMEDOUT);
  }
  // The limit is one second; 10 ms of slack allow for clocks that differ slightly.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(990));
  EXPECT_EQ(qdwin::get_last_error(), qdwin::WSAETIMEDOUT);
  // Closing ends the peer's read. Joining first would wait forever.
  client.close_socket();
  peer.join();
  trace_test::set_events(0);
  std::vector<trace_test::record> r;
  for (const auto& rec : trace.with_hook(QDGL_TRC_ORIGIN | 0x040000u))
    if (rec.id == 0x140D0D00u) r.push_back(rec);
  ASSERT_EQ(r.size(), 1u);
  // The text is checked in two pieces because the socket's handle stands between them and differs
  // from run to run.
  EXPECT_EQ(r[0].data.find("ERROR Socket(0x"), 0u);
  EXPECT_NE(r[0].data.find(") Select selcRC=0(0x0)rc=10060\nA connection attempt failed"),
            std::string::npos);
}

TEST_F(SocketTest, ReconnectCountsEveryAttemptAndReachesARestartedServer) {
  std::unique_ptr<qdgl_socket_factory> factory(new qdgl_socket_factory("qdgl_test", "127.0.0.1"));
  std::thread first([&] { qdgl_socket s(*factory); });
  qdgl_socket client("qdgl_test", "127.0.0.1");
  client.doSelectWait(5);
  first.join();
  factory.reset();  // the server is gone
  EXPECT_EQ(client.get_retry_count(), 0);
  client.reset_retry_counter();
  // Failed attempts count as well: 1 and 2 here, then 3 for the one that succeeds below.
  for (int attempt = 1; attempt <= 2; ++attempt) {
    expect_socket_failure([&] { client.reconnect(); }, qdwin::WSAECONNREFUSED);
    EXPECT_EQ(client.get_retry_count(), attempt);
  }
  // A failed reconnect leaves the socket closed, not on a stale handle.
  expect_read_failure(client, qdwin::WSAENOTSOCK);
  // The new factory has to listen on the same port before reconnect() is called, as the client
  // goes back to its old address.
  factory.reset(new qdgl_socket_factory("qdgl_test", "127.0.0.1"));
  std::thread again([&] {
    qdgl_socket s(*factory);
    write_all(s, "back");
  });
  client.reconnect();
  EXPECT_EQ(client.get_retry_count(), 3);
  EXPECT_EQ(read_n(client, 4), "back");  // the select wait is still on
  again.join();
  client.reset_retry_counter();
  EXPECT_EQ(client.get_retry_count(), 0);
}

#endif

}  // namespace
