// The text RPC over TCP, in the build this program links: an echo server in
// a child process, large replies, split and early messages, a server killed
// mid-request, the retry operations and the message size bound.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>

#include "qdgl_rpc.h"
#include "qdtest.h"
#include "qdwin/node.h"
#include "qdwin/winsock.h"

namespace {

// Reads one message (to its 0x00) from an exchange.
std::string read_message(qdgl_input& in) {
  std::string s;
  for (int i = 0; i < (1 << 24); ++i) {
    const char c = in.get_char();
    if (c == 0) return s;
    s.push_back(c);
  }
  return s;
}

void write_text(qdgl_output& out, const std::string& s) {
  for (char c : s) out.put_char(c);
}

// The echo server: "big:N" is answered by N bytes 'x', "die" ends the
// process without a reply, anything else comes back as it is.
int serve(int connections) {
  try {
    qdgl_rpc_server_factory factory("qdgl_rpc_echo", qdgl_rpc_server_factory::stream);
    for (int c = 0; c < connections; ++c) {
      qdgl_rpc_server server(factory);
      for (int i = 0; i < 100000; ++i) {
        try {
          qdgl_rpc_server_request r(server);
          const std::string req = read_message(r);
          if (req == "die") _exit(0);
          if (req.rfind("big:", 0) == 0)
            r.put_chars('x', static_cast<unsigned>(std::atoi(req.c_str() + 4)));
          else
            write_text(r, req);
        } catch (...) {
          break;  // the client went away
        }
      }
    }
  } catch (...) {
    return 1;
  }
  return 0;
}

class Rpc : public ::testing::Test {
 protected:
  void SetUp() override {
    was_quiet_ = exc_t::be_quiet(true);
    port_ = qdtest::free_port(SOCK_STREAM, "127.0.0.1");
    ASSERT_NE(port_, 0);
    const std::string services = qdwin::instance_dir() + "/services";
    std::ofstream(services) << "qdgl_rpc_echo " << port_ << "/tcp\n";
    setenv("QD_SERVICES_FILE", services.c_str(), 1);
    qdgl_rpc_set_max_message_size(0);
  }
  void TearDown() override {
    for (pid_t p : children_) {
      kill(p, SIGKILL);
      qdtest::wait_child(p, 10000);
    }
    exc_t::be_quiet(was_quiet_);
  }
  pid_t start_server(int connections = 1) {
    const pid_t p = qdtest::fork_child([connections] { return serve(connections); });
    children_.push_back(p);
    // Up once a connection is taken (the probe connection is served and
    // dropped, so the server takes one more).
    return p;
  }
  // A client once the server listens.
  qdgl_rpc_client* connect() {
    qdgl_rpc_client* c = nullptr;
    qdtest::wait_until(
        [&c] {
          try {
            c = new qdgl_rpc_client("qdgl_rpc_echo", "127.0.0.1");
            return true;
          } catch (...) {
            return false;
          }
        },
        10000);
    return c;
  }
  // A raw TCP connection to the server.
  int raw_connect() {
    int fd = -1;
    qdtest::wait_until(
        [&] {
          fd = ::socket(AF_INET, SOCK_STREAM, 0);
          sockaddr_in a{};
          a.sin_family = AF_INET;
          a.sin_port = htons(port_);
          a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return true;
          ::close(fd);
          fd = -1;
          return false;
        },
        10000);
    int one = 1;
    if (fd >= 0) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
  }
  static std::string raw_read_message(int fd) {
    std::string s;
    char c;
    for (int i = 0; i < (1 << 20); ++i) {
      if (::recv(fd, &c, 1, 0) != 1 || c == 0) break;
      s.push_back(c);
    }
    return s;
  }
  static std::string exchange(qdgl_rpc_client& client, const std::string& req) {
    qdgl_rpc_client_request r(client);
    write_text(r, req);
    r.end_of_request();
    return read_message(r);
  }

  uint16_t port_ = 0;
  bool was_quiet_ = false;
  std::vector<pid_t> children_;
};

TEST_F(Rpc, ThousandRequestsWithLargeReplies) {
  start_server();
  std::unique_ptr<qdgl_rpc_client> client(connect());
  ASSERT_TRUE(client);
  for (int i = 0; i < 1000; ++i) {
    if (i % 100 == 50) {
      EXPECT_EQ(exchange(*client, "big:102400"), std::string(102400, 'x'));
    } else {
      const std::string req = "request " + std::to_string(i);
      ASSERT_EQ(exchange(*client, req), req);
    }
  }
  // An empty request is the single byte 0x00.
  EXPECT_EQ(exchange(*client, ""), "");
  EXPECT_FALSE(client->is_server_dead());
}

TEST_F(Rpc, SplitAndEarlyMessages) {
  start_server();
  const int fd = raw_connect();
  ASSERT_GE(fd, 0);
  // One message over many reads.
  const std::string text = "split over many reads";
  for (char c : text) {
    ASSERT_EQ(::send(fd, &c, 1, MSG_NOSIGNAL), 1);
    usleep(2000);
  }
  ASSERT_EQ(::send(fd, "", 1, MSG_NOSIGNAL), 1);
  EXPECT_EQ(raw_read_message(fd), text);
  // Two messages in one send: both are answered, in order.
  const char two[] = "one\0two";
  ASSERT_EQ(::send(fd, two, sizeof two, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof two));
  EXPECT_EQ(raw_read_message(fd), "one");
  EXPECT_EQ(raw_read_message(fd), "two");
  ::close(fd);
}

TEST_F(Rpc, OverlongMessageDropsTheConnection) {
  // The server's bound is the one of its process: set before the fork.
  qdgl_rpc_set_max_message_size(1000);
  start_server(2);
  const int fd = raw_connect();
  ASSERT_GE(fd, 0);
  const std::string big(5000, 'y');
  ::send(fd, big.data(), big.size(), MSG_NOSIGNAL);
  char c;
  // The server closes the connection without a reply.
  EXPECT_LE(::recv(fd, &c, 1, 0), 0);
  ::close(fd);
  qdgl_rpc_set_max_message_size(0);
  // And serves the next client.
  std::unique_ptr<qdgl_rpc_client> client(connect());
  ASSERT_TRUE(client);
  EXPECT_EQ(exchange(*client, "after"), "after");
}

TEST_F(Rpc, ServerKilledMidRequest) {
  start_server();
  std::unique_ptr<qdgl_rpc_client> client(connect());
  ASSERT_TRUE(client);
  EXPECT_EQ(exchange(*client, "hello"), "hello");
  bool thrown = false;
  try {
    exchange(*client, "die");
  } catch (...) {
    thrown = true;
  }
  EXPECT_TRUE(thrown);
  // The core build sees a closed peer as the end of input, without a mark.
  EXPECT_EQ(client->is_server_dead(), qdgl_build_compat);
}

#if defined(QDGL_BUILD_COMPAT)
// A client exchange that retries the way the cluster service's layer does.
class retrying_request : public qdgl_rpc_client_request {
 public:
  using qdgl_rpc_client_request::qdgl_rpc_client_request;
  void retry() {
    client().get_socket().reconnect();
    resend();
    reget();
  }
  int last_length() const { return get_last_output_buffer_length(); }
};

TEST_F(Rpc, ReconnectResendAndRegetAfterRestart) {
  const pid_t first = start_server();
  std::unique_ptr<qdgl_rpc_client> client(connect());
  ASSERT_TRUE(client);
  // resend before any flush sends nothing.
  {
    retrying_request r(*client);
    EXPECT_EQ(r.last_length(), 0);
    write_text(r, "die");
    r.end_of_request();
    EXPECT_EQ(r.last_length(), 4);  // "die" and its 0x00
    EXPECT_ANY_THROW(read_message(r));
    EXPECT_TRUE(client->is_server_dead());
  }
  // The new server can listen only once the old one has closed its port.
  EXPECT_GE(qdtest::wait_child(first, 10000), 0);
  children_.erase(std::find(children_.begin(), children_.end(), first));
  start_server();
  {
    retrying_request r(*client);
    write_text(r, "again");
    try {
      r.end_of_request();  // the old connection is gone: the send or the read fails
      read_message(r);
    } catch (...) {}
    bool done = false;
    for (int i = 0; i < 200 && !done; ++i) {
      try {
        r.retry();
        done = true;
      } catch (...) {
        usleep(20000);
      }
    }
    ASSERT_TRUE(done);
    EXPECT_GE(client->get_socket().get_retry_count(), 1);
    EXPECT_EQ(read_message(r), "again");
  }
}

TEST_F(Rpc, QuitWithoutWaitSkipsTheReply) {
  start_server();
  std::unique_ptr<qdgl_rpc_client> client(connect());
  ASSERT_TRUE(client);
  {
    qdgl_rpc_client_request r(*client);
    write_text(r, "no reply wanted");
    r.end_of_request();
    r.quit_without_wait();
  }
  EXPECT_TRUE(client->is_server_dead());
}
#endif

}  // namespace
