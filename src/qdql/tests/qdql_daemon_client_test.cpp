// The database daemon client against a scripted daemon of the test: the
// exact request lines, each reply form, the error reply, the settings with
// the connection's retries, and a connection that breaks.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <deque>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qdgl_exc.h"
#include "qdql_class.h"
#include "qdql_daemon_client.h"
#include "qdqld_testnode.h"
#include "qdtest_seam.h"
#include "qdwin/winsock.h"

namespace {

// Checks the daemon client against a small socket server that runs on threads of the test process.
// A case queues a reply, makes a client call, then compares the recorded request line and the
// result or exception. Replies leave one queue in the order of the requests, so a reply has to be
// queued before the call that consumes it. The trailing empty reply in many cases serves the close
// request that a context sends when it is destroyed. The seams count connection attempts and
// record pauses instead of sleeping.
const auto kOpen = static_cast<qdql_action_requested>(18);

// A daemon that answers each request with the next scripted reply and
// records the requests.  A reply of "\x01" closes the connection instead.
class scripted_daemon {
 public:
  // The accept thread starts last, after ok_ is settled, and only when bind and listen both
  // succeeded. SO_REUSEADDR lets a case bind the port although connections of an earlier listener
  // there may still linger in TIME_WAIT.
  explicit scripted_daemon(uint16_t port) {
    listener_ = qdwin::socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    qdwin::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = qdwin::inet_addr(qdwin::node_address().c_str());
    ok_ = qdwin::bind(listener_, a) == 0 && qdwin::listen(listener_, 8) == 0;
    if (ok_) thread_ = std::thread([this] { run(); });
  }
  // Shutting the listener down wakes the blocked accept, and once that thread is joined, served_
  // and open_ stop growing. Shutting the connections down then ends the blocking recv in serve().
  // The joins run without m_, because serve() takes it, and the sockets are closed after the joins
  // so that no thread works on a descriptor already closed and perhaps reused.
  ~scripted_daemon() {
    stopping_ = true;
    qdwin::shutdown(listener_, qdwin::SD_BOTH);
    if (thread_.joinable()) thread_.join();
    {
      std::lock_guard<std::mutex> g(m_);
      for (qdwin::socket_t s : open_) qdwin::shutdown(s, qdwin::SD_BOTH);
    }
    for (auto& t : served_) t.join();
    for (qdwin::socket_t s : open_) qdwin::closesocket(s);
    qdwin::closesocket(listener_);
  }
  bool ok() const { return ok_; }
  void reply(const std::string& text) {
    std::lock_guard<std::mutex> g(m_);
    replies_.push_back(text);
  }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> g(m_);
    return requests_;
  }
  int connections() const { return connections_; }

 private:
  void run() {
    for (int n = 0; n < 32 && !stopping_; ++n) {
      const qdwin::socket_t s = qdwin::accept(listener_, nullptr);
      if (s == qdwin::INVALID_SOCKET) return;
      ++connections_;
      std::lock_guard<std::mutex> g(m_);
      open_.push_back(s);
      served_.emplace_back([this, s] {
        serve(s);
        qdwin::shutdown(s, qdwin::SD_BOTH);
      });
    }
  }
  // Splits the byte stream into requests at zero bytes. One recv may bring part of a request or
  // more than one, so pending keeps what follows the zero for the next round. The bound of 64
  // exchanges ends a connection that would otherwise go on without end.
  void serve(qdwin::socket_t s) {
    std::string pending;
    for (int exchanges = 0; exchanges < 64; ++exchanges) {
      size_t zero;
      while ((zero = pending.find('\0')) == std::string::npos) {
        char buf[512];
        const int n = qdwin::recv(s, buf, sizeof buf, 0);
        if (n <= 0) return;
        pending.append(buf, static_cast<size_t>(n));
      }
      std::string answer;
      {
        // The request is recorded and its reply taken under one lock and before the send, so a
        // client call that has returned finds its own line in requests(). With nothing queued the
        // answer stays empty, the same as a scripted empty reply.
        std::lock_guard<std::mutex> g(m_);
        requests_.push_back(pending.substr(0, zero));
        if (!replies_.empty()) {
          answer = replies_.front();
          replies_.pop_front();
        }
      }
      pending.erase(0, zero + 1);
      if (answer == "\x01") return;
      answer.push_back('\0');
      qdwin::send(s, answer.data(), static_cast<int>(answer.size()), 0);
    }
  }

  qdwin::socket_t listener_;
  bool ok_ = false;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
  std::vector<std::thread> served_;
  std::vector<qdwin::socket_t> open_;
  std::mutex m_;
  std::deque<std::string> replies_;
  std::vector<std::string> requests_;
};

// Counts connection attempts and pauses through the seams.
struct counting_seams {
  static inline std::atomic<int> attempts{0};
  static inline std::vector<int> pauses;
  static inline qdgl_rpc_client* (*real_connect)(const char* service) = nullptr;
  static qdgl_rpc_client* connect(const char* service) {
    ++attempts;
    return real_connect(service);
  }
  static void pause(int ms) { pauses.push_back(ms); }
};

// Puts the scripted daemon on the port of a test node and counts through the seams. Members are
// destroyed in reverse order of declaration: the daemon goes before the node, and os_, declared
// first, outlives both.
class DaemonClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    exc_t::be_quiet(true);
    node_ = std::make_unique<qdqld_test::test_node>();
    daemon_ = std::make_unique<scripted_daemon>(node_->port());
    ASSERT_TRUE(daemon_->ok());
    counting_seams::attempts = 0;
    counting_seams::pauses.clear();
    counting_seams::real_connect = os_.real().connect;
    os_->connect = counting_seams::connect;
    os_->pause = counting_seams::pause;
  }
  // Contexts share one connection in the client, so it is dropped here and the next case starts by
  // connecting to its own daemon.
  void TearDown() override { qdql_daemon_disconnect(); }
  qdtest::scoped_os<qdql_daemon_os_calls> os_{qdql_daemon_os, qdql_daemon_reset_os};
  // A context opened on the scripted daemon with handle 7.
  std::unique_ptr<qdql_context_computer_local> open7(const std::string& path = "/db/x.cfg") {
    daemon_->reply("7");
    return std::make_unique<qdql_context_computer_local>(qdql_db_name(path.c_str()), kOpen,
                                                         qdql_computer_scope);
  }
  std::string last_request() { return daemon_->requests().back(); }

  std::unique_ptr<qdqld_test::test_node> node_;
  std::unique_ptr<scripted_daemon> daemon_;
};

// File names go in single quotes with an inner quote doubled, so it's becomes it''s, while SQL
// text follows the handle unquoted and unchanged. The open line ends with the action and the scope
// as numbers, 18 and 2. The argument of tidy is not sent: 12345 and 0 give the same line.
TEST_F(DaemonClientTest, RequestLinesAreExact) {
  auto ctx = open7("/db/it's a file.cfg");
  EXPECT_EQ(last_request(), "open '/db/it''s a file.cfg' 18 2");
  EXPECT_EQ(ctx->get_handle(), 7u);
  EXPECT_EQ(ctx->get_scope_requested(), qdql_computer_scope);

  struct {
    const char* reply;
    std::function<void()> call;
    const char* line;
  } cases[] = {
      {"", [&] { ctx->exec("insert into t ( a ) values ( 'x y' )"); },
       "exec 7 insert into t ( a ) values ( 'x y' )"},
      {"", [&] { ctx->tidy(12345); }, "tidy 7"},
      {"", [&] { ctx->tidy(0); }, "tidy 7"},
      {"", [&] { ctx->export_db("/db/out dir/it's.cfg"); }, "export 7 '/db/out dir/it''s.cfg'"},
      {"1", [&] { EXPECT_EQ(ctx->get_action_performed(), 1); }, "action 7"},
      {"t ( a CHAR ) {\r\n a = 'v';\r\n}\r\n", [&] { delete ctx->select("select * from t"); },
       "selection 7 select * from t"},
  };
  for (auto& c : cases) {
    daemon_->reply(c.reply);
    c.call();
    EXPECT_EQ(last_request(), c.line);
  }
  daemon_->reply("");
  ctx.reset();
  EXPECT_EQ(last_request(), "close 7");
  EXPECT_EQ(daemon_->connections(), 1);  // one shared connection
  EXPECT_EQ(counting_seams::attempts, 1);
}

TEST_F(DaemonClientTest, ClusterScopeAndOtherScopesAnswerTwo) {
  for (int scope : {3, 4, 17}) {
    daemon_->reply("3");
    qdql_context_computer_local ctx(qdql_db_name("/db/c.cfg"), kOpen,
                                    static_cast<qdql_scope_requested>(scope));
    EXPECT_EQ(last_request(), "open '/db/c.cfg' 18 " + std::to_string(scope));
    EXPECT_EQ(ctx.get_scope_requested(), qdql_computer_scope);
    // Taken by the close that ctx sends at the end of this loop pass; queued ahead of the handle,
    // it would be read as the reply to the open.
    daemon_->reply("");
  }
}

TEST_F(DaemonClientTest, RelativePathIsSentInFull) {
  daemon_->reply("1");
  qdql_context_computer_local ctx(qdql_db_name("rel.cfg"), kOpen, qdql_computer_scope);
  const std::string line = last_request();
  ASSERT_EQ(line.compare(0, 6, "open '"), 0);
  EXPECT_EQ(line[6], '/');
  EXPECT_NE(line.find("/rel.cfg' 18 2"), std::string::npos);
  daemon_->reply("");
}

TEST_F(DaemonClientTest, SelectionBuildsTheTable) {
  auto ctx = open7();
  daemon_->reply(
      "t. ( a INTEGER, b CHAR ) {\r\n a = 1\r\n b = 'one';\r\n\r\n a = 2\r\n b = "
      "'two';\r\n}\r\n\r\n");
  std::unique_ptr<qdql_table_imp> t(ctx->select("select * from t"));
  EXPECT_STREQ(t->get_name(), "t.");
  EXPECT_EQ(t->size(), 2u);
  EXPECT_EQ(t->get_db(), nullptr);
  // Through the class interface the result is a relation as in process.
  daemon_->reply("8");
  qdql_context cls("/db/y.cfg", kOpen, qdql_cluster_scope);
  daemon_->reply("r ( a INTEGER ) {\r\n a = 5;\r\n}\r\n");
  {
    qdql_relation rel(cls, "select %i from %i", "a", "r");
    // The class interface sends the filled statement as its program gives it.
    EXPECT_EQ(last_request().compare(0, 27, "selection 8 select a from r"), 0) << last_request();
    ASSERT_EQ(rel.size(), 1u);
    EXPECT_EQ(rel.begin()["a"]->as_int(), 5);
  }
  daemon_->reply("");
}

// The connection keeps its reply storage: each reply, long or short, a
// table, an error or empty, is read alone, with nothing of the one before.
TEST_F(DaemonClientTest, EachReplyReadAloneInTheKeptStorage) {
  auto ctx = open7();
  std::string long_table = "t ( a INTEGER, b CHAR ) {\r\n";
  const std::string text(40, 'x');
  // A row takes 59 characters besides its number, so 3000 rows come to about 188,000 bytes, above
  // the 131,072 that the check asks for.
  for (int i = 0; i < 3000; ++i)
    long_table += " a = " + std::to_string(i) + "\r\n b = '" + text + "';\r\n\r\n";
  long_table += "}\r\n";
  ASSERT_GT(long_table.size(), 128u << 10);
  struct step {
    std::string reply;
    size_t rows;     // the table's rows; kNoTable: not a table
    uint32_t error;  // the code thrown, 0 for none
  };
  constexpr size_t kNoTable = ~size_t{0};
  // The order matters: a long table comes before a short one, an error and an empty reply, so text
  // left over from it could show as extra rows or a false error. The second error has rows 0
  // rather than kNoTable, which sends it through select instead of exec.
  const step steps[] = {
      {long_table, 3000, 0},
      {"r ( a INTEGER ) {\r\n a = 5;\r\n}\r\n", 1, 0},
      {"exc 'f.cpp' 1 537067553 'exc_already_exists'", kNoTable, 0x20030021u},
      {"", kNoTable, 0},
      {long_table, 3000, 0},
      {"exc 'f.cpp' 2 537067553 'again'", 0, 0x20030021u},
      {"s ( ) {\r\n}\r\n", 0, 0},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    const step& st = steps[i];
    daemon_->reply(st.reply);
    try {
      if (st.rows == kNoTable) {
        ctx->exec("delete from t where 1=1");
      } else {
        std::unique_ptr<qdql_table_imp> t(ctx->select("select * from t"));
        EXPECT_EQ(t->size(), st.rows) << i;
      }
      EXPECT_EQ(st.error, 0u) << i;
    } catch (const exc_t& e) {
      EXPECT_EQ(e.code, st.error) << i;
    }
  }
  EXPECT_EQ(daemon_->connections(), 1);
}

// The five tokens are marker, source file, line, code and text. The code picks the exception
// class, 537067553 being 0x20030021, and the client appends the suffix to the text.
TEST_F(DaemonClientTest, ErrorReplyBecomesTheDaemonsException) {
  auto ctx = open7();
  daemon_->reply("exc 'qdql_context.cpp' 42 537067553 'exc_already_exists'");
  try {
    ctx->exec("create table t ( a CHAR )");
    FAIL() << "no exception";
  } catch (const exc_already_exists_t& e) {
    EXPECT_EQ(e.code, 0x20030021u);
    EXPECT_STREQ(e.file, "qdql_context.cpp");
    EXPECT_EQ(e.line, 42);
    EXPECT_STREQ(e.text, "exc_already_exists (FROM QDQLD.EXE)");
  }
  // A code of no class, and a code beyond 31 bits.
  daemon_->reply("exc 'f.cpp' 1 305419896 'odd'");
  try {
    ctx->tidy(0);
    FAIL();
  } catch (const exc_unmapped_t& e) {
    EXPECT_EQ(e.code, 0x12345678u);
  }
  // 3221225477 is above 2147483647, the signed 32-bit limit, so a signed 32-bit read of the code
  // would lose it.
  daemon_->reply("exc 'f.cpp' 1 3221225477 'big'");
  try {
    ctx->tidy(0);
    FAIL();
  } catch (const exc_t& e) {
    EXPECT_EQ(e.code, 3221225477u);
  }
  // A failure with the success code is not a success.
  daemon_->reply("exc 'f.cpp' 1 0 'zero'");
  EXPECT_THROW(ctx->tidy(0), exc_invalid_protocol_t);
}

// A reply that breaks the error form still raises an exception, but with a code from the client's
// own parsing instead of the 537067553 it carries. The last case is well formed apart from its
// marker and keeps its code, 537067554 or 0x20030022.
TEST_F(DaemonClientTest, MalformedErrorReplies) {
  auto ctx = open7();
  struct {
    const char* reply;
    uint32_t code;
  } cases[] = {
      // six tokens
      {"exc 'f.cpp' 3 537067553 'm' extra", 0x20030000u},
      // four tokens
      {"exc 'f.cpp' 3 537067553", 0x2003000Bu},
      // a line that is not a number
      {"exc 'f.cpp' x 537067553 'm'", 0x20030000u},
      // any other first token is the marker of an error reply
      {"junk 'f.cpp' 3 537067554 'gone'", 0x20030022u},
  };
  for (const auto& c : cases) {
    daemon_->reply(c.reply);
    try {
      ctx->exec("delete from t where 1=1");
      ADD_FAILURE() << c.reply;
    } catch (const exc_t& e) {
      EXPECT_EQ(e.code, c.code) << c.reply;
      // The extra token and the bad line number share the code 0x20030000, so the text is compared
      // for the first of them alone.
      if (c.code == 0x20030000u && strstr(c.reply, "extra")) {
        EXPECT_STREQ(e.text, "assertion failed: tokens.new_token() == 0");
      }
    }
  }
}

TEST_F(DaemonClientTest, ExcMarksErrorOnlyAsWholeTableName) {
  auto ctx = open7();
  // "exc" as the name is the error marker.
  daemon_->reply("exc 'qdqld.cpp' 9 537067554 'TABLE exc does not exist'");
  EXPECT_THROW(delete ctx->select("select * from exc"), exc_does_not_exist_t);
  // "exc." (the in-process result name of a table exc) is a table.
  daemon_->reply("exc. ( a INTEGER ) {\r\n a = 1;\r\n}\r\n");
  std::unique_ptr<qdql_table_imp> t(ctx->select("select * from exc"));
  EXPECT_STREQ(t->get_name(), "exc.");
  EXPECT_EQ(t->size(), 1u);
}

// An empty reply means success for exec, but these calls need something from it: an action, a
// table or a handle. Without it they throw instead of returning a default.
TEST_F(DaemonClientTest, RepliesMissingTheirResult) {
  auto ctx = open7();
  daemon_->reply("");
  EXPECT_THROW(ctx->get_action_performed(), exc_unexpected_end_of_input_t);
  daemon_->reply("");
  EXPECT_THROW(delete ctx->select("select * from t"), exc_unexpected_end_of_input_t);
  daemon_->reply("");
  EXPECT_THROW(qdql_context_computer_local(qdql_db_name("/a"), kOpen, qdql_computer_scope),
               exc_unexpected_end_of_input_t);
  // A table name without a body.
  daemon_->reply("t");
  EXPECT_THROW(delete ctx->select("select * from t"), exc_t);
}

TEST_F(DaemonClientTest, NotAvailableOperations) {
  auto ctx = open7();
  EXPECT_THROW(ctx->get_db(), exc_should_not_execute_t);
  EXPECT_THROW(ctx->get_timestamp(), exc_should_not_execute_t);
  qdql_table_imp t;
  EXPECT_THROW(ctx->push_back(t), exc_should_not_execute_t);
  EXPECT_THROW(qdql_context_computer_local(5L), exc_should_not_execute_t);
  daemon_->reply("");
}

TEST_F(DaemonClientTest, CutOffReplyIsCommFailureAndStalesItsContexts) {
  auto ctx = open7();
  daemon_->reply("\x01");  // closes before replying
  // The call that sees the break reports a communication failure; later calls on the same context
  // report a dead server, although the daemon still accepts connections.
  EXPECT_THROW(ctx->exec("delete from t where 1=1"), exc_comm_failure_t);
  // The context's connection is gone: nothing is sent for it.
  const size_t sent = daemon_->requests().size();
  EXPECT_THROW(ctx->exec("delete from t where 1=1"), exc_server_died_t);
  EXPECT_THROW(ctx->get_action_performed(), exc_server_died_t);
  ctx.reset();  // closing sends nothing and throws nothing
  EXPECT_EQ(daemon_->requests().size(), sent);
  // Reopening connects anew.
  auto again = open7();
  EXPECT_EQ(daemon_->connections(), 2);
  daemon_->reply("");
}

TEST_F(DaemonClientTest, AbsentDaemonRetriesThenServerDied) {
  daemon_.reset();
  // One attempt plus the retries, a negative count being taken as none: 3 gives 4 attempts and -2
  // gives 1.
  struct {
    int count;
    int attempts;
  } cases[] = {{3, 4}, {0, 1}, {-2, 1}, {1, 2}};
  for (const auto& c : cases) {
    node_->set_settings({"qdqld", c.count, 7});
    counting_seams::attempts = 0;
    counting_seams::pauses.clear();
    try {
      qdql_context_computer_local ctx(qdql_db_name("/a"), kOpen, qdql_computer_scope);
      ADD_FAILURE();
    } catch (const exc_server_died_t& e) {
      EXPECT_EQ(e.code, 0x20030019u);
      EXPECT_STREQ(e.text, "exc_server_died");
    }
    EXPECT_EQ(counting_seams::attempts, c.attempts) << c.count;
    // Pauses fall between attempts and not after the last: for 4 attempts the vector holds three
    // entries of 7, the timeout from the settings.
    EXPECT_EQ(counting_seams::pauses, std::vector<int>(c.attempts - 1, 7)) << c.count;
  }
}

TEST_F(DaemonClientTest, SettingsAreReadAgainAfterAFailedSetUp) {
  // A service name that the services file lacks: every attempt fails.
  node_->set_settings({"no_such_service_here", 0, 1});
  EXPECT_THROW(qdql_context_computer_local(qdql_db_name("/a"), kOpen, qdql_computer_scope),
               exc_server_died_t);
  node_->set_settings({"qdqld", 0, 1});
  auto ctx = open7();
  EXPECT_EQ(ctx->get_handle(), 7u);
  daemon_->reply("");
}

TEST_F(DaemonClientTest, BadSettings) {
  // Opened in process scope, the settings database is reached without the daemon, which keeps the
  // attempt count at 0 for the final check.
  qdql_context cluster(node_->cluster_db().c_str(), kOpen, qdql_process_scope);
  cluster.exec(
      "insert into qdql_environment ( local_comm, server_connect_retry_count, "
      "server_connect_retry_timeout ) "
      "values ( 'qdqld', 0, 0 )");
  try {
    qdql_context_computer_local ctx(qdql_db_name("/a"), kOpen, qdql_computer_scope);
    FAIL();
  } catch (const exc_assertion_failed_t& e) {
    EXPECT_STREQ(e.text, "assertion failed: env.size() == 1");
  }
  cluster.exec("delete from qdql_environment where 1=1");
  // After the delete this is the sole row, so the failure now comes from its contents and not from
  // the row count.
  cluster.exec(
      "insert into qdql_environment ( local_comm, server_connect_retry_count ) values ( 'qdqld', "
      "'x' )");
  EXPECT_THROW(qdql_context_computer_local(qdql_db_name("/a"), kOpen, qdql_computer_scope), exc_t);
  // The settings are checked before the first connect, so a bad row costs no attempt.
  EXPECT_EQ(counting_seams::attempts, 0);
}

// Replaces the cluster_db_name seam: it reports failure through its return code and leaves the
// output pointer untouched.
uint32_t no_db_name(char**) { return 0x20000000u; }

TEST_F(DaemonClientTest, NoClusterDatabaseName) {
  *os_ = os_.real();
  os_->cluster_db_name = no_db_name;
  try {
    qdql_context ctx("/a", kOpen, qdql_computer_scope);
    FAIL();
  } catch (const exc_unmapped_t& e) {
    EXPECT_EQ(e.code, 0x20000000u);
  }
}

// qdql_daemon_send connects for itself even while the shared connection is up, so three sends add
// three connections, the failing one included. The flag does not appear in the request line.
TEST_F(DaemonClientTest, SendOnAConnectionOfItsOwn) {
  auto ctx = open7();
  daemon_->reply("0");
  qdql_daemon_send("diagnostic", true);
  EXPECT_EQ(last_request(), "diagnostic");
  daemon_->reply("0");
  qdql_daemon_send("tidy_all", false);
  EXPECT_EQ(last_request(), "tidy_all");
  daemon_->reply("exc 'd.cpp' 5 537067554 'no'");
  EXPECT_THROW(qdql_daemon_send("cluster", true), exc_does_not_exist_t);
  EXPECT_EQ(daemon_->connections(), 1 + 3);
  // The shared connection is untouched.
  daemon_->reply("0");
  EXPECT_EQ(ctx->get_action_performed(), 0);
  daemon_->reply("");
}

}  // namespace
