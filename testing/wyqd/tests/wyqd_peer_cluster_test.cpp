// The cluster service's connection layer against a hostile local user and
// silent clients, on one harness node running wyqd_host:
//   - a voted ClusterRegSetValue sent with the handshake in one write by a
//     client that closes its socket before the server looks at it (the
//     daemon held with SIGSTOP, so that its accept loop meets the
//     connection only once the client's end is an orphan whose kernel
//     record says uid 0): not applied, as root's same request is;
//   - a client of another uid (uid 65534, a forked child) on an IPv4 or an
//     IPv4-mapped IPv6 socket: refused at once, never challenged;
//   - 400 silent IPv4-mapped connections of that uid and 60 silent ones of
//     root from one address: at most the handshake limits in threads, the
//     ones over the limit per address closed at once, the others at the
//     handshake's time-out, and root's request from the node's address
//     answered meanwhile.
// The uid cases need root (skipped with the reason otherwise).  The test
// reads the registry with ntreg and the daemon's trace (log/wyqd.trc).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gsd_cluster.h"
#include "qdgl_output.h"
#include "qdgl_utf.h"
#include "qdgl_value.h"
#include "qdtest.h"
#include "wyqd_nodes.h"

namespace {

constexpr uid_t kOtherUid = 65534;
constexpr int kWait = 60000;

using clock_type = std::chrono::steady_clock;

long ms_since(clock_type::time_point t) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t).count());
}

int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Values in the RPC's text form (blanks between them), each message ended
// by its NUL.
class message {
 public:
  message& operator<<(int v) {
    text_ += std::to_string(v) + "  ";
    return *this;
  }
  message& uni(const char* s) {
    text_ += value_text(qdgl_value(qdgl_str_to_qdgl_uni(qdgl_ntarray_of<char, 0>(s)))) + " ";
    return *this;
  }
  message& bin(const void* p, int n) {
    text_ += value_text(qdgl_value(
                 qdgl_refcounted_vector_of<unsigned char>(static_cast<const unsigned char*>(p), n))) +
             " ";
    return *this;
  }
  std::string text() const {
    std::string t = text_;
    while (!t.empty() && t.back() == ' ') t.pop_back();
    return t + '\0';
  }

 private:
  static std::string value_text(const qdgl_value& v) {
    qdgl_ntarray_of<char, 0> out;
    qdgl_output_str o(out);
    o << v;
    o.flush();
    return static_cast<const char*>(out);
  }
  std::string text_;
};

// The plain handshake and a voted ClusterRegSetValue of a REG_DWORD below
// Tallowmere\Property, as one write.
std::string handshake_and_set(const char* name) {
  message hello;
  hello << 0x1000006 << 1;
  hello.uni("attacker-1") << 1;
  hello.uni("V1.0 3/13/00 09:10:09");
  message set;
  set << 0x1020000 << 2;
  set.uni("attacker-1") << 1;
  set.uni("Tallowmere\\Property") << 0xF003F;
  set.uni(name) << 4;
  const unsigned char one[4] = {1, 0, 0, 0};
  set.bin(one, 4);
  return hello.text() + set.text();
}

sockaddr_in v4(const std::string& address, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  return a;
}

// A TCP connection to address:port, from `from` when given, on an
// IPv4-mapped IPv6 socket with mapped; -1 on a failure.
int dial(const std::string& address, uint16_t port, bool mapped, const std::string& from = {}) {
  const int fd = ::socket(mapped ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int rc = -1;
  if (mapped) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    inet_pton(AF_INET6, ("::ffff:" + address).c_str(), &a.sin6_addr);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    if (!from.empty()) {
      sockaddr_in b = v4(from, 0);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&b), sizeof b) != 0) {
        ::close(fd);
        return -1;
      }
    }
    sockaddr_in a = v4(address, port);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, const std::string& bytes) {
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// What the server sends before it closes, within ms: the bytes, or
// "(open)" when the connection is still open then.
std::string until_closed(int fd, int ms) {
  std::string got;
  const auto start = clock_type::now();
  for (;;) {
    const long left = ms - ms_since(start);
    if (left <= 0) return "(open)";
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char b[256];
    const ssize_t n = ::recv(fd, b, sizeof b, 0);
    if (n <= 0) return got;
    got.append(b, static_cast<size_t>(n));
  }
}

// Runs fn in a child as uid 65534; its exit status (0: fn returned true).
int as_other_user(const std::function<bool()>& fn) {
  return qdtest::as_user(kOtherUid, [&] { return fn() ? 0 : 1; }, kWait);
}

int threads_of(pid_t pid) {
  const std::string status = qdtest::read_file("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("Threads:");
  return at == std::string::npos ? -1 : atoi(status.c_str() + at + 8);
}

class WyqdPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_.service = "wyqd_peers";
    settings_.group = "WYQD_PEER_GROUP";
    gsd_cluster::options o = wyqd_node_options(1, settings_);
    o.daemon = qdtest::bin("qdgsd");
    cluster_ = std::make_unique<gsd_cluster::cluster>(o);
    ASSERT_TRUE(cluster_->up()) << cluster_->error();
    host_ = cluster_->start_client(1, qdtest::test_bin("wyqd_host"),
                                   {"--no-test-family", "--timestamp", "9", "--seed-hosts"},
                                   cluster_->log_dir(1) + "/wyqd_host.out");
    ASSERT_GT(host_, 0);
    ASSERT_TRUE(qdtest::wait_until(
        [&] { return qdtest::read_file(cluster_->log_dir(1) + "/wyqd_host.out").find("ready\n") != std::string::npos; },
        kWait));
  }
  void TearDown() override {
    if (!cluster_) return;
    EXPECT_EQ(cluster_->sanitizer_reports(), "");
    if (HasFailure()) cluster_->dump_logs(std::cerr, 8192);
    if (host_ > 0) {
      kill(host_, SIGCONT);
      kill(host_, SIGKILL);
      qdtest::wait_child(host_, 5000);
    }
    cluster_->down();
  }
  std::string Address() const { return cluster_->address(1); }
  uint16_t Port() const { return settings_.port; }
  std::string Trace() const { return qdtest::read_file(cluster_->log_dir(1) + "/wyqd.trc"); }
  // ntreg's answer for a value of Tallowmere\Property.
  std::string Value(const std::string& name) {
    static int runs = 0;
    const std::string out = cluster_->log_dir(1) + "/ntreg." + std::to_string(++runs);
    pid_t p = cluster_->start_client(1, qdtest::bin("ntreg"),
                                     {"query", "HKLM\\Cluster\\Tallowmere\\Property", "/v", name}, out);
    qdtest::wait_child(p, 10000);
    return qdtest::read_file(out);
  }
  bool Has(const std::string& name) { return Value(name).find("REG_DWORD") != std::string::npos; }
  // Root's plain handshake from the node's address: its reply's time in
  // ms, -1 when it got none.
  long RootHandshakeMs() {
    const auto start = clock_type::now();
    const int fd = dial(Address(), Port(), false);
    if (fd < 0) return -1;
    message hello;
    hello << 0x1000006 << 1;
    hello.uni("root-1") << 1;
    hello.uni("V1.0 3/13/00 09:10:09");
    std::string got;
    if (send_all(fd, hello.text())) {
      for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) break;
        char b[128];
        const ssize_t n = ::recv(fd, b, sizeof b, 0);
        if (n <= 0) break;
        got.append(b, static_cast<size_t>(n));
        if (got.back() == 0) break;
      }
    }
    ::close(fd);
    return got.find("-1  -1  0") != std::string::npos ? ms_since(start) : -1;
  }

  wyqd_node_settings settings_;
  std::unique_ptr<gsd_cluster::cluster> cluster_;
  pid_t host_ = 0;
};

TEST_F(WyqdPeers, ClosedAndForeignClientsAreNotServed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run clients as uid 65534";
  // Root's request, its socket open until the reply: applied.
  {
    const int fd = dial(Address(), Port(), false);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, handshake_and_set("RootsOwn")));
    until_closed(fd, 3000);
    ::close(fd);
    EXPECT_TRUE(qdtest::wait_until([&] { return Has("RootsOwn"); }, 10000)) << Value("RootsOwn");
  }
  // The same request of uid 65534, its socket closed before the daemon
  // (stopped) accepts it: the orphan's record says uid 0.
  for (const bool mapped : {false, true}) {
    const char* name = mapped ? "ClosedMapped" : "ClosedV4";
    const int before = count(Trace(), "Connection refused: the client is not known to be of this machine");
    ASSERT_EQ(0, kill(host_, SIGSTOP));
    const int rc = as_other_user([&] {
      const int fd = dial(Address(), Port(), mapped);
      if (fd < 0) return false;
      const bool sent = send_all(fd, handshake_and_set(name));
      ::close(fd);
      return sent;
    });
    ::usleep(300 * 1000);  // the client's FIN taken by the daemon's kernel
    ASSERT_EQ(0, kill(host_, SIGCONT));
    EXPECT_EQ(0, rc) << name;
    // Taken for a peer of unknown owner: its bytes are no answer to the
    // challenge.
    EXPECT_TRUE(qdtest::wait_until([&] { return count(Trace(), "Connection refused: the client is not known to be of this machine") > before; }, 10000))
        << name;
    EXPECT_FALSE(Has(name)) << name << ": " << Value(name);
  }
  // Open sockets of uid 65534, IPv4 and IPv4-mapped: refused without a
  // challenge, nothing read.
  for (const bool mapped : {false, true}) {
    const int rc = as_other_user([&] {
      const int fd = dial(Address(), Port(), mapped);
      if (fd < 0) return false;
      const std::string got = until_closed(fd, 5000);
      ::close(fd);
      return got.empty();
    });
    EXPECT_EQ(0, rc) << (mapped ? "mapped" : "IPv4") << ": a challenge or no close";
  }
  EXPECT_GE(count(Trace(), "Connection refused: the client runs as user 65534"), 2);
}

TEST_F(WyqdPeers, HandshakesAreBounded) {
  const std::string from = "127.0.0.9";  // not the node's address
  const int idle = threads_of(host_);
  ASSERT_GT(idle, 0);
  int peak = idle;
  // 60 silent connections of root from one address: 32 (the limit per
  // address) wait for their first request, the rest are closed at once.
  std::vector<int> silent;
  for (int i = 0; i < 60; ++i) {
    const int fd = dial(Address(), Port(), false, from);
    ASSERT_GE(fd, 0) << i;
    silent.push_back(fd);
  }
  ::usleep(300 * 1000);
  peak = std::max(peak, threads_of(host_));
  int closed = 0;
  for (int fd : silent) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) == 1) ++closed;
  }
  EXPECT_EQ(28, closed);
  // Root from the node's own address is served meanwhile.
  long ms = RootHandshakeMs();
  EXPECT_GE(ms, 0);
  EXPECT_LT(ms, 1000);
  std::printf("root's handshake beside 60 silent connections: %ld ms\n", ms);
  // 400 silent IPv4-mapped connections of uid 65534: each refused at once.
  if (geteuid() == 0) {
    std::vector<int> fds;
    qdtest::user_child child(
        kOtherUid,
        [&] {
          for (int i = 0; i < 400; ++i) fds.push_back(dial(Address(), Port(), true));
          return true;
        },
        [&] {
          int refused = 0;
          for (int fd : fds) refused += fd >= 0 && until_closed(fd, 2000).empty();
          return refused == 400 ? 0 : 1;
        });
    ASSERT_TRUE(child.ok());
    for (int i = 0; i < 10; ++i) {
      peak = std::max(peak, threads_of(host_));
      ::usleep(50 * 1000);
    }
    ms = RootHandshakeMs();
    EXPECT_GE(ms, 0);
    EXPECT_LT(ms, 1000);
    std::printf("root's handshake beside 400 mapped connections of uid 65534: %ld ms\n", ms);
    EXPECT_EQ(0, child.release(kWait)) << "a mapped connection of uid 65534 was not refused";
  }
  // At most the cap's threads beyond the idle daemon's (and the two of
  // root's handshakes).
  EXPECT_LE(peak, idle + 128 + 2);
  std::printf("threads: idle %d, at most %d\n", idle, peak);
  // The waiting ones end at the handshake's time-out (5 s).
  const auto start = clock_type::now();
  int open = 0;
  for (int fd : silent) {
    open += until_closed(fd, 8000) == "(open)";
    ::close(fd);
  }
  EXPECT_EQ(0, open);
  EXPECT_LT(ms_since(start), 8000);
}

}  // namespace
