// The resource agent on two nodes of this machine (127.0.0.2 and
// 127.0.0.3, one port in both services files): its clients, cookies, the
// keyed authenticator against replays, dispatch, deferred replies, silent
// clients, timers and the builtin commands.
#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "qdtest.h"
#include "qdtest_seam.h"
#include "wyrsagent.h"
#include "wyrsagent_os.h"

namespace {

using clock_type = std::chrono::steady_clock;

long ms_since(clock_type::time_point t) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t).count());
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A random cookie of 20 letters, as whoever lays out a node writes one.
std::string random_cookie() {
  unsigned char b[20];
  EXPECT_TRUE(wyrsagent_os().random_bytes(b, sizeof b));
  std::string c;
  for (unsigned char x : b) c.push_back(static_cast<char>('a' + x % 26));
  return c;
}

bool write_secret(const std::string& path, const std::string& bytes, mode_t mode = 0600) {
  const size_t slash = path.rfind('/');
  std::string dir = path.substr(0, slash);
  for (size_t at = 1; at != std::string::npos; at = dir.find('/', at + 1)) mkdir(dir.substr(0, at).c_str(), 0700);
  mkdir(dir.c_str(), 0700);
  if (!qdtest::write_file(path, bytes)) return false;
  return chmod(path.c_str(), mode) == 0;
}

struct node {
  int n = 0;
  std::string dir;
  std::string address;
  std::vector<std::string> env() const {
    return {"QD_INSTANCE_DIR=" + dir, "QD_NODE_ADDRESS=" + address,
            "QD_SERVICES_FILE=" + dir + "/services"};
  }
  std::string trace() const { return qdtest::read_file(dir + "/wyrsl.trc"); }
};

struct reply {
  bool ok = false;
  int rc = 0;
  int error = 0;
  std::string text;
};

class AgentTest : public ::testing::Test {
 protected:
  qdtest::env_guard env_{"QD_INSTANCE_DIR", "QD_NODE_ADDRESS", "QD_SERVICES_FILE"};
  std::string cookie_ = random_cookie();
  uint16_t port_ = qdtest::free_ports(1, SOCK_STREAM, {"127.0.0.2", "127.0.0.3"})[0];
  std::vector<pid_t> agents_;

  void TearDown() override {
    for (pid_t p : agents_) {
      kill(p, SIGKILL);
      qdtest::wait_child(p, 5000);
    }
  }

  // Node n laid out: its services file and, unless told not to, the
  // default cookie setting.
  node make_node(int n, const std::string& name = "", bool setting = true) {
    node d;
    d.n = n;
    d.dir = qdtest::node_dir(name.empty() ? "node" + std::to_string(n) : name);
    d.address = "127.0.0." + std::to_string(n);
    qdtest::write_file(d.dir + "/services", "wyrsl " + std::to_string(port_) + "/tcp\n");
    if (setting) {
      EXPECT_TRUE(write_secret(d.dir + "/ha/default.cookie", cookie_ + "\n"));
    }
    return d;
  }

  // Starts the agent (trace file <dir>/wyrsl.trc) and waits until it serves.
  pid_t start_agent(const node& d, const std::string& name = "wyrsl") {
    const size_t before = count_of(d.trace(), "initialization complete");
    const pid_t p = qdtest::spawn(qdtest::test_bin("wyrs_test_agent"),
                                  {"-t", d.dir + "/wyrsl", name}, d.env());
    agents_.push_back(p);
    EXPECT_TRUE(qdtest::wait_until(
        [&] { return count_of(d.trace(), "initialization complete") > before; }, 10000))
        << d.trace();
    return p;
  }

  // wyrs_agent_send on the node: its output and exit code.
  std::pair<std::string, int> send_program(const node& d, const std::string& text,
                                           const std::string& agent = "wyrsl") {
    const std::string out = d.dir + "/send.out";
    const int rc = qdtest::run_to_file(qdtest::test_bin("wyrs_agent_send"), "wyrs_agent_send",
                                       {agent, text}, out, d.env(), 20000);
    return {qdtest::read_file(out), rc};
  }

  // The same from this process, as a client on the node.
  reply ask(const node& d, const std::string& text, const std::string& agent = "wyrsl") {
    use(d);
    reply r;
    AgentReply* a = SendAgentMessage(text.c_str(), "127.0.0.1", agent.c_str());
    r.error = errno;
    if (!a) return r;
    r.ok = true;
    r.rc = agent_get32(a->rc);
    r.error = agent_get32(a->error);
    r.text = a->text;
    free(a);
    return r;
  }

  // The node's environment for this process's client calls; changed only
  // when it differs, so that threads asking the same node only read it.
  static void use(const node& d) {
    const std::pair<const char*, std::string> vars[] = {
        {"QD_INSTANCE_DIR", d.dir}, {"QD_NODE_ADDRESS", d.address},
        {"QD_SERVICES_FILE", d.dir + "/services"}};
    for (const auto& [name, value] : vars) {
      const char* now = getenv(name);
      if (!now || value != now) setenv(name, value.c_str(), 1);
    }
  }

  // A raw connection to the node's agent, from a given local port (0: any).
  qdwin::socket_t raw_connect(const node& d, uint16_t local_port = 0) {
    const qdwin::socket_t s = qdwin::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    qdwin::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in me{};
    me.sin_family = AF_INET;
    me.sin_port = htons(local_port);
    me.sin_addr.s_addr = inet_addr(d.address.c_str());
    sockaddr_in to = me;
    to.sin_port = htons(port_);
    if (qdwin::bind(s, me) != 0 || qdwin::connect(s, to) != 0) {
      fprintf(stderr, "raw connect from port %u: %s\n", local_port, strerror(errno));
      qdwin::closesocket(s);
      return qdwin::INVALID_SOCKET;
    }
    return s;
  }

  // Sends bytes on a raw connection and reads the reply.
  static reply exchange(qdwin::socket_t s, const void* bytes, int n, bool half_close = false) {
    reply r;
    if (s == qdwin::INVALID_SOCKET) return r;
    if (SendAll(s, bytes, n) != n) return r;
    if (half_close) qdwin::shutdown(s, qdwin::SD_SEND);
    AgentReply a{};
    const int got = ReceiveAll(s, &a, sizeof a);
    qdwin::closesocket(s);
    if (got <= 0) return r;
    r.ok = true;
    r.rc = agent_get32(a.rc);
    r.error = agent_get32(a.error);
    a.text[kAgentMaxText] = 0;
    r.text = a.text;
    return r;
  }

  // An authenticated request made on s, as the client side makes it.
  AgentRequest request_on(qdwin::socket_t s, const std::string& text, const std::string& cookie) {
    AgentRequest q{};
    std::memcpy(q.text, text.data(), text.size());
    unsigned char* a = MakeAuthenticator(s, cookie.c_str(), "wyrsl", text.c_str());
    EXPECT_NE(nullptr, a);
    if (a) std::memcpy(q.authenticator, a, kAuthenticatorSize);
    free(a);
    return q;
  }
};

// The system's own exclusive-or form, made with the right cookie.
void xor_form(AgentRequest* q, const std::string& cookie, const std::string& text) {
  std::memset(q->authenticator, 0, kAuthenticatorSize);
  agent_put32(q->authenticator, static_cast<int32_t>(cookie.size()));
  unsigned char running = 0;
  for (size_t i = 0; i < cookie.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(cookie[i]);
    for (char c : text) b ^= static_cast<unsigned char>(c);
    b ^= running;
    q->authenticator[4 + i] = b;
    running = b;
  }
}

TEST_F(AgentTest, EachNodesClientReachesItsOwnAgent) {
  const node n2 = make_node(2), n3 = make_node(3);
  start_agent(n2);
  const pid_t a3 = start_agent(n3);
  for (const node* d : {&n2, &n3}) {
    const auto [out, rc] = send_program(*d, "echo a \"b c\"");
    EXPECT_EQ("rc=0 errno=0 text=a \"b c\"\n", out) << d->n;
    EXPECT_EQ(0, rc);
  }
  EXPECT_EQ(0, ask(n3, "shutdown 0").rc);
  EXPECT_EQ(0, qdtest::wait_child(a3, 5000));
  const auto [out3, rc3] = send_program(n3, "echo x");
  EXPECT_NE(std::string::npos, out3.find("no reply\n")) << out3;
  EXPECT_EQ(1, rc3);
  EXPECT_EQ("rc=0 errno=0 text=x\n", send_program(n2, "echo x").first);
}

TEST_F(AgentTest, CookiesSettingsAndRefusals) {
  const node n2 = make_node(2);
  start_agent(n2);
  // A client whose node has another cookie is refused; the agent serves on.
  const node other = make_node(2, "other", false);
  ASSERT_TRUE(write_secret(other.dir + "/ha/wyrsl/.cookie", "not-the-cookie\n"));
  EXPECT_EQ("rc=-1 errno=13 text=Agent access denied.\n", send_program(other, "echo hi").first);
  // The agent traces the refusal after it has answered.
  EXPECT_TRUE(qdtest::wait_until(
      [&] { return n2.trace().find("Client access denied, source: \"") != std::string::npos; }, 5000))
      << n2.trace();
  EXPECT_EQ(std::string::npos, n2.trace().find(cookie_));
  EXPECT_EQ("hi", ask(n2, "echo hi").text);

  // A cookie file open to others is refused on both sides.
  const node open = make_node(2, "open");
  ASSERT_TRUE(write_secret(open.dir + "/ha/wyrsl/.cookie", cookie_ + "\n", 0644));
  const auto [out, rc] = send_program(open, "echo hi");
  EXPECT_NE(std::string::npos, out.find("no reply\n")) << out;
  EXPECT_NE(std::string::npos, out.find("errno=13")) << out;

  // No setting and no cookie file: clients fail with ENOENT.
  const node bare = make_node(2, "bare", false);
  const auto [bare_out, bare_rc] = send_program(bare, "echo hi");
  EXPECT_NE(std::string::npos, bare_out.find("errno=2\n")) << bare_out;
  EXPECT_EQ(1, bare_rc);
}

TEST_F(AgentTest, AgentWithoutUsableCookieDoesNotStart) {
  const struct {
    const char* name;
    bool setting;
    const char* cookie;  // the agent's own file; null: none
    mode_t mode;
  } cases[] = {
      {"nosetting", false, nullptr, 0600},
      {"open", true, "abc\n", 0644},
  };
  for (const auto& c : cases) {
    const node d = make_node(3, c.name, c.setting);
    if (c.cookie) {
      ASSERT_TRUE(write_secret(d.dir + "/ha/wyrsl/.cookie", c.cookie, c.mode));
    }
    const pid_t p = qdtest::spawn(qdtest::test_bin("wyrs_test_agent"),
                                  {"-t", d.dir + "/wyrsl", "wyrsl"}, d.env());
    EXPECT_EQ(1, qdtest::wait_child(p, 10000)) << c.name;
    EXPECT_NE(std::string::npos, d.trace().find("Cannot access agent cookie")) << c.name;
  }
}

TEST_F(AgentTest, AgentCookieFileTrimmedCutAndBlank) {
  node d = make_node(2);
  // "abc  \r\n" on the agent's side is "abc" on a client's.
  ASSERT_TRUE(write_secret(d.dir + "/ha/wyrsl/.cookie", "abc  \r\nrest\n"));
  const pid_t p = start_agent(d);
  const node client = make_node(2, "client", false);
  ASSERT_TRUE(write_secret(client.dir + "/ha/wyrsl/.cookie", "abc"));
  EXPECT_EQ("ok", ask(client, "echo ok").text);
  ASSERT_EQ(0, ask(d, "shutdown").rc);
  qdtest::wait_child(p, 5000);

  // 40 characters: the first 31 count.
  const std::string forty(40, 'k');
  ASSERT_TRUE(write_secret(d.dir + "/ha/wyrsl/.cookie", forty + "\n"));
  const pid_t p2 = start_agent(d);
  ASSERT_TRUE(write_secret(client.dir + "/ha/wyrsl/.cookie", forty.substr(0, 31)));
  EXPECT_EQ("ok", ask(client, "echo ok").text);
  ASSERT_EQ(0, ask(d, "shutdown").rc);
  qdtest::wait_child(p2, 5000);

  // A first line of blanks is an empty cookie: every request is denied,
  // while a zero-byte file falls back to the setting.
  ASSERT_TRUE(write_secret(d.dir + "/ha/wyrsl/.cookie", "   \n"));
  start_agent(d);
  ASSERT_TRUE(write_secret(client.dir + "/ha/wyrsl/.cookie", ""));
  ASSERT_TRUE(write_secret(client.dir + "/ha/default.cookie", cookie_));
  const reply r = ask(client, "echo ok");
  EXPECT_EQ(13, r.error);
  EXPECT_EQ("Agent access denied.", r.text);
}

TEST_F(AgentTest, CapturedRequestsAreNotAcceptedAgain) {
  const node d = make_node(2);
  start_agent(d);
  use(d);
  // An accepted echo, captured.
  qdwin::socket_t s = raw_connect(d);
  ASSERT_NE(qdwin::INVALID_SOCKET, s);
  const uint16_t port = static_cast<uint16_t>(GetLocalPort(s));
  const AgentRequest captured = request_on(s, "echo once", cookie_);
  const reply first = exchange(s, &captured, sizeof captured);
  EXPECT_EQ("once", first.text);

  // On a new connection (another client port): denied.
  reply r = exchange(raw_connect(d), &captured, sizeof captured);
  EXPECT_EQ(13, r.error);
  EXPECT_EQ("Agent access denied.", r.text);
  // From the same client port: the nonce was used.
  const qdwin::socket_t again = raw_connect(d, port);
  ASSERT_NE(qdwin::INVALID_SOCKET, again) << "client port " << port << " not free again";
  r = exchange(again, &captured, sizeof captured);
  EXPECT_EQ(13, r.error);
  // 40 s later from the same client port: outside the window.
  EXPECT_EQ(0, ask(d, "clock 40").rc);
  r = exchange(raw_connect(d, port), &captured, sizeof captured);
  EXPECT_EQ(13, r.error);
  {
    // A client whose clock agrees with the agent's is still served.
    qdtest::scoped_os<wyrsagent_os_calls> os(wyrsagent_os, wyrsagent_reset_os);
    os->wall_seconds = [] { return static_cast<int64_t>(time(nullptr)) + 40; };
    EXPECT_EQ("late", ask(d, "echo late").text);
    EXPECT_EQ(0, ask(d, "clock 0").rc);
  }

  // The system's exclusive-or form with the right cookie: denied.
  s = raw_connect(d);
  AgentRequest q{};
  std::strcpy(q.text, "echo xor");
  xor_form(&q, cookie_, "wyrsl" + std::to_string(GetLocalPort(s)));
  r = exchange(s, &q, sizeof q);
  EXPECT_EQ(13, r.error);
  EXPECT_EQ(std::string::npos, d.trace().find("xor\""));
}

// A request recorded before the agent restarted, sent again from the same
// client port within the window: the new agent never saw its nonce, and
// refuses it because it is stamped before the agent's start.
TEST_F(AgentTest, ARestartedAgentRefusesTheEarlierRunsRequests) {
  const node d = make_node(2);
  pid_t agent = start_agent(d);
  use(d);
  qdwin::socket_t s = raw_connect(d);
  ASSERT_NE(qdwin::INVALID_SOCKET, s);
  const uint16_t port = static_cast<uint16_t>(GetLocalPort(s));
  const AgentRequest captured = request_on(s, "echo before", cookie_);
  EXPECT_EQ("before", exchange(s, &captured, sizeof captured).text);
  // The restart in a later second than the request's stamp.
  const time_t stamped = time(nullptr);
  kill(agent, SIGKILL);
  qdtest::wait_child(agent, 5000);
  ASSERT_TRUE(qdtest::wait_until([&] { return time(nullptr) > stamped; }, 3000));
  start_agent(d);
  const qdwin::socket_t again = raw_connect(d, port);
  ASSERT_NE(qdwin::INVALID_SOCKET, again) << "client port " << port << " not free again";
  const reply r = exchange(again, &captured, sizeof captured);
  EXPECT_EQ(13, r.error);
  EXPECT_EQ("Agent access denied.", r.text);
  // A fresh request is served.
  EXPECT_EQ("after", ask(d, "echo after").text);
}

TEST_F(AgentTest, DispatchOfUnknownFailingAndUnsplittableTexts) {
  const node d = make_node(2);
  start_agent(d);
  std::string many = "echo";
  for (int i = 0; i < 119; ++i) many += " w";
  const struct {
    std::string text;
    int rc, error;
    std::string reply;
  } cases[] = {
      {"nosuch a b", -1, 22, "Unknown message."},
      {"fail 2", -1, 2, "Message processed."},
      {many, -1, 22, "Message processed."},
      {"echo a\"b", -1, 22, "Message processed."},
      {"", -1, 14, "Message processed."},
      {"   ", -1, 14, "Message processed."},
      {"debug 5-3.1", -1, 22, "Message processed."},
      {"debug 100.1", -1, 22, "Message processed."},
      {"debug \"0-99.0 37.10\"", 0, 0, "Message processed."},
      {"printcb -x", -1, 22, "Message processed."},
  };
  for (const auto& c : cases) {
    const reply r = ask(d, c.text);
    EXPECT_TRUE(r.ok) << c.text;
    EXPECT_EQ(c.rc, r.rc) << c.text;
    EXPECT_EQ(c.error, r.error) << c.text;
    EXPECT_EQ(c.reply, r.text) << c.text;
  }
  const std::string trace = d.trace();
  EXPECT_NE(std::string::npos, trace.find("Unbalanced quote in argument string."));
  EXPECT_NE(std::string::npos, trace.find("Unknown message received: \"nosuch a b\""));
  // A 1003-character text arrives whole; 1004 are refused before sending.
  const std::string words(998, 'x');
  EXPECT_EQ(words, ask(d, "echo " + words).text);
  const reply too_long = ask(d, "echo " + words + "y");
  EXPECT_FALSE(too_long.ok);
  EXPECT_EQ(EINVAL, too_long.error);
  EXPECT_EQ(std::string::npos, d.trace().find(words + "y"));
  // A short request after the client shut its side is checked as it stands.
  use(d);
  const qdwin::socket_t s = raw_connect(d);
  const AgentRequest q = request_on(s, "echo short", cookie_);
  const reply shortened = exchange(s, &q, kAuthenticatorSize + 11, true);
  EXPECT_EQ("short", shortened.text);
  EXPECT_EQ("alive", ask(d, "echo alive").text);
}

TEST_F(AgentTest, DeferredRepliesAndSilentClientsDoNotStopTheAgent) {
  const node d = make_node(2);
  start_agent(d);
  use(d);
  const auto t0 = clock_type::now();
  reply deferred;
  long deferred_ms = 0;
  std::thread waiter([&] {
    deferred = ask(d, "defer 2");
    deferred_ms = ms_since(t0);
  });
  qdtest::wait_until([&] { return ms_since(t0) > 200; }, 1000);
  const auto t1 = clock_type::now();
  EXPECT_EQ("now", ask(d, "echo now").text);
  EXPECT_LT(ms_since(t1), 1000);
  waiter.join();
  EXPECT_EQ("deferred 2", deferred.text);
  EXPECT_GE(deferred_ms, 1900);
  EXPECT_TRUE(qdtest::wait_until(
      [&] { return d.trace().find("deferred reply 0, second reply -1") != std::string::npos; }, 2000));

  // 40 clients that send 100 bytes and stay silent.
  std::vector<qdwin::socket_t> silent;
  const char junk[100] = {1};
  for (int i = 0; i < 40; ++i) {
    const qdwin::socket_t s = raw_connect(d);
    ASSERT_NE(qdwin::INVALID_SOCKET, s);
    ASSERT_EQ(100, qdwin::send(s, junk, sizeof junk, 0));
    silent.push_back(s);
  }
  const auto t2 = clock_type::now();
  EXPECT_EQ("still", ask(d, "echo still").text);
  EXPECT_LT(ms_since(t2), 1000);
  // Each is closed unanswered within the request time-out.
  for (qdwin::socket_t s : silent) {
    EXPECT_EQ(1, qdwin::select_read(s, 8)) << s;
    char b[16];
    EXPECT_GE(0, qdwin::recv(s, b, sizeof b, 0));
    qdwin::closesocket(s);
  }
  const long closed_ms = ms_since(t2);
  EXPECT_GE(closed_ms, 4000);
  EXPECT_LT(closed_ms, 7500);
}

TEST_F(AgentTest, TimersFireWithoutTraffic) {
  const node d = make_node(2);
  start_agent(d);
  EXPECT_EQ(0, ask(d, "timer once 0 1").rc);
  EXPECT_EQ(0, ask(d, "timer tick 1000 1").rc);
  EXPECT_TRUE(qdtest::wait_until([&] { return count_of(d.trace(), "fired tick\n") >= 3; }, 6000));
  EXPECT_EQ(1u, count_of(d.trace(), "fired once\n"));
  EXPECT_EQ(0, ask(d, "printcb -t").rc);
  std::string trace = d.trace();
  const std::string table = trace.substr(trace.rfind("****Contents of Timer Table (50 entries)****"));
  EXPECT_EQ(std::string::npos, table.find("once ")) << table;
  EXPECT_NE(std::string::npos, table.find("tick ")) << table;
  EXPECT_EQ(0, ask(d, "untimer tick").rc);
  const size_t ticks = count_of(d.trace(), "fired tick\n");
  // Re-added under the same name with a later first firing: the old
  // schedule does not fire it early.
  EXPECT_EQ(0, ask(d, "timer again 1000 1").rc);
  EXPECT_EQ(0, ask(d, "timer again 1000 3").rc);
  const auto t = clock_type::now();
  EXPECT_TRUE(qdtest::wait_until([&] { return count_of(d.trace(), "fired again\n") >= 1; }, 5000));
  EXPECT_GE(ms_since(t), 2500);
  EXPECT_EQ(ticks, count_of(d.trace(), "fired tick\n"));
  EXPECT_EQ(1u, count_of(d.trace(), "fired once\n"));
}

TEST_F(AgentTest, ShutdownPrintcbUsageAndPortFromName) {
  const node d = make_node(2);
  const pid_t p = start_agent(d);
  EXPECT_EQ(0, ask(d, "printcb -m").rc);
  EXPECT_NE(std::string::npos,
            d.trace().find("****Contents of Message Callback Table (50 entries)****"));
  const reply r = ask(d, "shutdown 3");
  EXPECT_EQ(0, r.rc);
  EXPECT_EQ("Message processed.", r.text);
  EXPECT_EQ(3, qdtest::wait_child(p, 5000));
  EXPECT_NE(std::string::npos, d.trace().find("Exiting main loop, status: 3"));
  struct stat st;
  ASSERT_EQ(0, stat((d.dir + "/wyrsl.trc").c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);

  // No agent name: the usage, exit code 1.
  const std::string out = d.dir + "/usage.out";
  EXPECT_EQ(1, qdtest::run_to_file(qdtest::test_bin("wyrs_test_agent"), "wyrs_test_agent",
                                   {"-d", "1.1"}, out, d.env()));
  EXPECT_NE(std::string::npos,
            qdtest::read_file(out).find(
                "wyrs_test_agent [-A agent_args] [-d debuglevel] [-t tracefile]"));

  // "<port>x" serves on that port, with no services entry.
  const std::string name = std::to_string(port_) + "x";
  start_agent(d, name);
  EXPECT_EQ("\"by port\"", ask(d, "echo \"by port\"", name).text);
}

}  // namespace
