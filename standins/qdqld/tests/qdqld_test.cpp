// The stand-in database daemon: its requests served in a session, and the
// program with its daemon forms, framing and bounds.
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <grp.h>
#include <poll.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qdgl_exc.h"
#include "qdgl_input.h"
#include "qdgl_output.h"
#include "qdql_class.h"
#include "qdql_token.h"
#include "qdqld_access.h"
#include "qdqld_os.h"
#include "qdqld_serve.h"
#include "qdqld_testnode.h"
#include "qdtest.h"
#include "qdwin/node.h"
#include "qdwin/winsock.h"

namespace {

// The status code of an error reply, 0 for any other reply.
uint32_t error_code(const std::string& reply) {
  qdgl_input_str in(reply.c_str());
  token_stream_of<qdql_token> tokens(in, qdql_token_factory());
  std::vector<std::unique_ptr<qdql_token>> t;
  for (int i = 0; i < 6; ++i) {
    qdql_token* p = tokens.new_token();
    if (!p) break;
    t.emplace_back(p);
  }
  if (t.size() != 5 || strcmp(t[0]->get_text(), "exc") != 0) return 0;
  return static_cast<uint32_t>(strtoul(t[3]->get_text(), nullptr, 10));
}

std::string quoted(const std::string& path) {
  std::string q = "'";
  for (char c : path) q += c == '\'' ? std::string("''") : std::string(1, c);
  return q + "'";
}

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    exc_t::be_quiet(true);
    dir_ = qdtest::node_dir("config/data");
  }
  std::string dir_;
};

TEST_F(SessionTest, MalformedRequestsGetErrorReplies) {
  qdqld::session s;
  struct {
    const char* request;
    uint32_t code;
  } cases[] = {
      {"", 0x20030017u},
      {"bogus", 0x20030017u},
      {"open", 0x20030017u},
      {"open '/x' 18", 0x20030017u},
      {"open /x 18 2", 0x20030017u},
      {"open '/x 18 2", 0x20030017u},
      {"open '/x' 18 2 extra", 0x20030017u},
      {"open '/x' 18 1", 0x20000000u},
      {"open '/x' 18 0", 0x20000000u},
      {"open '/x' 18 4", 0x20000000u},
      {"open '/x' 99999999999999 2", 0x20030017u},
      {"close", 0x20030017u},
      {"close x", 0x20030017u},
      {"close 99", 0x2003000Du},
      {"exec 99 delete from t where 1=1", 0x2003000Du},
      {"selection 1 select * from t", 0x2003000Du},
      {"action -1", 0x20030017u},
      // Numbers: a sign, up to twelve digits, nothing after them.
      {"close -0", 0x2003000Du},
      {"close 4294967295", 0x2003000Du},
      {"close 000000000001", 0x2003000Du},
      {"close 0000000000001", 0x20030017u},
      {"close -", 0x20030017u},
      {"close 12a", 0x20030017u},
      {"close +1", 0x20030017u},
      {"tidy 4294967296", 0x20030017u},
      {"tidy 1 2", 0x20030017u},
      {"export 1", 0x20030017u},
      {"diagnostic now", 0x20030017u},
      {"cluster 1", 0x20030017u},
  };
  for (const auto& c : cases) EXPECT_EQ(error_code(s.serve(c.request)), c.code) << c.request;
  EXPECT_EQ(s.open_count(), 0u);
}

TEST_F(SessionTest, HandlesOfOneSession) {
  const std::string db = dir_ + "/it's a db.cfg";
  auto a = std::make_unique<qdqld::session>();
  EXPECT_EQ(a->serve("open " + quoted(db) + " 20 2"), "1");
  EXPECT_EQ(a->serve("action 1"), "1");
  EXPECT_EQ(a->serve("exec 1 create table exc ( a INTEGER, b CHAR )"), "");
  EXPECT_EQ(a->serve("exec 1 insert into exc ( a, b ) values ( 1, 'x''y' )"), "");
  const std::string rows = a->serve("selection 1 select * from exc");
  EXPECT_NE(rows.compare(0, 4, "exc "), 0) << rows;
  EXPECT_NE(rows.find(" {\r\n"), std::string::npos) << rows;
  EXPECT_NE(rows.find("'x''y'"), std::string::npos) << rows;
  EXPECT_EQ(error_code(a->serve("exec 1 create table exc ( a INTEGER )")), 0x20030021u);
  EXPECT_EQ(a->serve("tidy 1"), "");
  // A quoted export path, and the rest of the line unquoted.
  EXPECT_EQ(a->serve("export 1 " + quoted(dir_ + "/out 'one'.cfg")), "");
  EXPECT_EQ(a->serve("export 1 " + dir_ + "/out two.cfg"), "");
  for (const char* name : {"/out 'one'.cfg", "/out two.cfg"}) {
    qdql_context copy((dir_ + name).c_str(), static_cast<qdql_action_requested>(18),
                      qdql_snapshot_scope);
    qdql_relation rel(copy, "select * from exc");
    EXPECT_EQ(rel.size(), 1u) << name;
  }
  // The same database again: shared in the session.
  EXPECT_EQ(a->serve("open " + quoted(db) + " 18 2"), "2");
  EXPECT_EQ(a->serve("action 2"), "0");
  EXPECT_EQ(error_code(a->serve("open " + quoted(db) + " 18 3")), 0x2003001Eu);
  EXPECT_EQ(a->open_count(), 2u);
  // Another session knows none of these handles.
  {
    qdqld::session b;
    EXPECT_EQ(error_code(b.serve("action 1")), 0x2003000Du);
  }
  EXPECT_EQ(a->serve("close 2"), "");
  EXPECT_EQ(error_code(a->serve("close 2")), 0x2003000Du);
  EXPECT_EQ(a->serve("tidy_all"), "0");
  // The session's end closes its database: another scope is then allowed.
  a.reset();
  qdqld::session c;
  EXPECT_EQ(c.serve("open " + quoted(db) + " 18 3"), "1");
  EXPECT_EQ(c.serve("action 1"), "0");
}

TEST_F(SessionTest, EmptyResultAndOddNames) {
  qdqld::session s;
  ASSERT_EQ(s.serve("open " + quoted(dir_ + "/e.cfg") + " 20 2"), "1");
  EXPECT_EQ(s.serve("exec 1 create table t ( a INTEGER )"), "");
  const std::string empty = s.serve("selection 1 select * from t");
  EXPECT_NE(empty.find(" {\r\n}"), std::string::npos) << empty;
  EXPECT_EQ(error_code(s.serve("selection 1 select * from nothere")), 0x20030022u);
  EXPECT_EQ(error_code(s.serve("selection 1 select from")), 0x20030011u);
}

// A connection's one reply storage, served into request after request,
// holds each time exactly the reply that serve gives alone: the text of
// the request before it is gone, whether it was longer, an error or empty.
TEST_F(SessionTest, ServedIntoKeptStorageEachReplyStandsAlone) {
  // Each session on a database of its own.
  qdqld::session kept_session, fresh_session;
  std::string reply = "left from before";
  kept_session.serve("open " + quoted(dir_ + "/k.cfg") + " 20 2", reply);
  EXPECT_EQ(reply, "1");
  EXPECT_EQ(fresh_session.serve("open " + quoted(dir_ + "/f.cfg") + " 20 2"), "1");
  std::string values;
  for (int i = 0; i < 200; ++i) values += (i ? ", " : "") + std::to_string(i);
  const std::string requests[] = {
      "exec 1 create table t ( a INTEGER, b CHAR )",
      "exec 1 insert into t ( a, b ) values ( 1, 'one' )",
      "selection 1 select * from t",
      "action 1",
      "selection 1 select * from t where a in ( " + values + " )",
      "selection 1 select * from nothere",
      "exec 1 delete from t where a = 1",
      "selection 1 select * from t",
      "bogus",
      "tidy 1",
  };
  // Result tables are named by a count of the process: compared from the
  // first blank on.
  const auto body = [](const std::string& text) { return text.substr(text.find(' ') + 1); };
  for (const std::string& r : requests) {
    kept_session.serve(r, reply);
    EXPECT_EQ(body(reply), body(fresh_session.serve(r))) << r;
  }
}

// A selection sent again is answered from the database as it is then: after
// changes, on another handle, after its table was made anew with other
// columns, and after more distinct selections than the session keeps
// compiled; each reply is the one a fresh session gives, and a failing
// selection fails each time.
TEST_F(SessionTest, ARepeatedSelectionSeesTheDatabaseAsItIsNow) {
  qdqld::session s;
  ASSERT_EQ(s.serve("open " + quoted(dir_ + "/r1.cfg") + " 20 2"), "1");
  ASSERT_EQ(s.serve("open " + quoted(dir_ + "/r2.cfg") + " 20 2"), "2");
  const std::string query = " select * from t where a > 1";
  const auto fresh = [&](int handle) {
    qdqld::session other;
    const std::string db = handle == 1 ? "/r1.cfg" : "/r2.cfg";
    EXPECT_EQ(other.serve("open " + quoted(dir_ + db) + " 18 2"), "1");
    return other.serve("selection 1" + query);
  };
  EXPECT_EQ(error_code(s.serve("selection 1" + query)), 0x20030022u);
  ASSERT_EQ(s.serve("exec 1 create table t ( a INTEGER )"), "");
  ASSERT_EQ(s.serve("exec 2 create table t ( a INTEGER, b CHAR )"), "");
  ASSERT_EQ(s.serve("exec 2 insert into t ( a, b ) values ( 5, 'five' )"), "");
  // A result's name is new with every run: the rows are compared.
  const auto body = [](const std::string& reply) { return reply.substr(reply.find(" {")); };
  std::vector<std::string> seen;
  const auto step = [&](int handle) {
    const std::string reply = body(s.serve("selection " + std::to_string(handle) + query));
    EXPECT_EQ(reply, body(fresh(handle)));
    seen.push_back(reply);
  };
  step(1);
  ASSERT_EQ(s.serve("exec 1 insert into t ( a ) values ( 2 )"), "");
  step(1);
  step(2);
  ASSERT_EQ(s.serve("exec 1 drop table t"), "");
  ASSERT_EQ(s.serve("exec 1 create table t ( b CHAR, a INTEGER )"), "");
  ASSERT_EQ(s.serve("exec 1 insert into t ( a, b ) values ( 3, 'three' )"), "");
  step(1);
  for (int i = 0; i < 2 * static_cast<int>(qdqld::max_compiled); ++i)
    ASSERT_EQ(error_code(s.serve("selection 1 select a from t where a = " + std::to_string(i))),
              0u);
  step(1);
  // One too long to be kept is compiled each time.
  const std::string padded = query + std::string(qdqld::max_compiled_length, ' ');
  EXPECT_EQ(body(s.serve("selection 1" + padded)), seen.back());
  EXPECT_EQ(body(s.serve("selection 1" + padded)), seen.back());
  EXPECT_EQ(error_code(s.serve("selection 1 select from t")), 0x20030011u);
  EXPECT_EQ(error_code(s.serve("selection 1 select from t")), 0x20030011u);
  // Every step changed what the selection returns.
  for (size_t i = 1; i + 1 < seen.size(); ++i) EXPECT_NE(seen[i], seen[i - 1]) << i;
  EXPECT_NE(seen.back().find("three"), std::string::npos) << seen.back();
}

// Every selection's reply is the text of the result table that the same
// selection makes in process, rows written straight into the reply or not:
// the same rows in the same order, the same separators, and a name that
// the process's count of results moves on by one.
TEST_F(SessionTest, SelectionRepliesAreTheResultTablesText) {
  const char* const setup[] = {
      "create table t ( a INTEGER, b CHAR )",
      "create table u ( c INTEGER )",
      "insert into t ( a, b ) values ( 3, 'three' )",
      "insert into t ( a, b ) values ( 1, 'it''s' )",
      "insert into t ( a ) values ( 2 )",
      "insert into t ( a, b ) values ( 1, 'it''s' )",
      "insert into u ( c ) values ( 7 )",
      "delete from t where a = 3",
      "insert into t ( a, b ) values ( 4, 'four' )",
      // Every kind of value, and texts with quotes at either end or alone.
      "create table v ( i INTEGER, s CHAR, f BOOLEAN, w UNICHAR, x BINARY )",
      "insert into v ( i, s, f, w, x ) values ( -2147483648, '''', TRUE, \"w\"\"ide\", #00ff )",
      "insert into v ( i, s, f, w ) values ( 2147483647, '''at'' both ''', FALSE, \"\" )",
      "insert into v ( i, s, f, x ) values ( 0, '', UNKNOWN, #0a )",
      "insert into v ( s, i ) values ( 'no quote', NULL )",
      "insert into v ( i ) values ( -7 )",
      // Integers under names short and long.
      "create table w ( n INTEGER, a_name_longer_than_a_line_the_writer_makes_at_once INTEGER )",
      "insert into w ( a_name_longer_than_a_line_the_writer_makes_at_once, n ) values ( -12, 0 )",
  };
  const char* const queries[] = {
      "select * from t",
      "select * from t where a > 1",
      "select * from t where a > 100",
      "select * from u",
      "select b from t",
      "select * from t order by a desc",
      "select distinct * from t",
      "select * from t, u",
      "select * from v",
      "select * from v where i < 1",
      "select * from v order by i",
      "select * from w",
  };
  qdqld::session s;
  ASSERT_EQ(s.serve("open " + quoted(dir_ + "/text.cfg") + " 20 2"), "1");
  qdql_context local((dir_ + "/local.cfg").c_str(), static_cast<qdql_action_requested>(20),
                     qdql_process_scope);
  for (const char* statement : setup) {
    ASSERT_EQ(s.serve(std::string("exec 1 ") + statement), "") << statement;
    local.exec(statement);
  }
  const auto number = [](const std::string& text) {
    return text[0] == 't' ? atol(text.c_str() + 1) : -1;
  };
  // Each query twice: a kept program runs again alike.
  for (const char* query : queries) {
    for (int i = 0; i < 2; ++i) {
      const std::string reply = s.serve(std::string("selection 1 ") + query);
      std::unique_ptr<qdql_table_imp> table(local.get_imp()->select(query));
      ASSERT_TRUE(table) << query;
      qdgl_ntarray_of<char, 0> text;
      {
        qdgl_output_str out(text);
        table->stream_out(out);
        out.flush();
      }
      const std::string expected = static_cast<const char*>(text);
      ASSERT_NE(expected.find(" {"), std::string::npos) << expected;
      EXPECT_EQ(reply.substr(reply.find(' ')), expected.substr(expected.find(' '))) << query;
      EXPECT_EQ(number(reply) + 1, number(expected)) << reply << expected;
    }
  }
  // A statement that makes no result is no selection.
  const std::string none = s.serve("selection 1 insert into u ( c ) values ( 8 )");
  EXPECT_NE(error_code(none), 0u) << none;
  EXPECT_NE(none.find("assertion failed: table"), std::string::npos) << none;
}

// A file's bytes, "<none>" when it cannot be read.
std::string file_text(const std::string& path) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return "<none>";
  std::string text;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
  fclose(f);
  return text;
}

TEST_F(SessionTest, OpenAndExportOnlyTouchTheConfigurationDirectory) {
  const std::string config = qdwin::instance_dir() + "/config";
  const std::string outside = qdtest::node_dir("private");
  const std::string secret = outside + "/secret";
  FILE* f = fopen(secret.c_str(), "wb");
  ASSERT_TRUE(f);
  fputs("root only\n", f);
  fclose(f);
  ASSERT_EQ(symlink(outside.c_str(), (config + "/out-dir").c_str()), 0);
  ASSERT_EQ(symlink(secret.c_str(), (config + "/evil.cfg").c_str()), 0);
  ASSERT_EQ(symlink((outside + "/new.cfg").c_str(), (config + "/dangling.cfg").c_str()), 0);
  qdqld::session s;
  ASSERT_EQ(s.serve("open " + quoted(dir_ + "/ok.cfg") + " 20 2"), "1");
  ASSERT_EQ(s.serve("exec 1 create table t ( a INTEGER )"), "");
  const std::string refused = "is outside the configuration directory " + config;
  for (const std::string& path :
       {secret, outside + "/new.cfg", config + "/../private/new.cfg", config + "/out-dir/new.cfg",
        config + "/evil.cfg", config + "/dangling.cfg", std::string("/etc/qdqld-new.cfg"),
        dir_ + "/..", std::string("relative.cfg")}) {
    SCOPED_TRACE(path);
    for (const std::string& request :
         {"open " + quoted(path) + " 20 2", "export 1 " + quoted(path), "export 1 " + path}) {
      const std::string reply = s.serve(request);
      EXPECT_EQ(error_code(reply), 0x20030024u) << request << " " << reply;
      EXPECT_NE(reply.find(refused), std::string::npos) << reply;
    }
  }
  // Nothing was read, written or made outside; the session goes on.
  EXPECT_EQ(file_text(secret), "root only\n");
  EXPECT_EQ(file_text(outside + "/new.cfg"), "<none>");
  EXPECT_EQ(file_text("/etc/qdqld-new.cfg"), "<none>");
  EXPECT_EQ(s.open_count(), 1u);
  // Inside the tree, also through a link that stays inside, all works.
  qdtest::node_dir("config/data/sub");
  ASSERT_EQ(symlink((config + "/data/sub").c_str(), (config + "/in-dir").c_str()), 0);
  EXPECT_EQ(s.serve("export 1 " + quoted(config + "/in-dir/copy.cfg")), "");
  EXPECT_NE(file_text(config + "/data/sub/copy.cfg").find("t"), std::string::npos);
  EXPECT_EQ(s.serve("open " + quoted(config + "/data/sub/../sub/copy.cfg") + " 18 2"), "2");
}

TEST(ReplyTableName, OnlyOneNameThatIsNotTheMarker) {
  const struct {
    const char* name;
    const char* sent;
  } cases[] = {{"t1", "t1"},         {"exc.", "exc."},     {"a_b.c9", "a_b.c9"},
               {"exc", "selection"}, {"", "selection"},    {"select", "selection"},
               {"1a", "selection"},  {"a b", "selection"}, {"_a", "selection"},
               {"a'b", "selection"}};
  for (const auto& c : cases)
    EXPECT_STREQ(static_cast<const char*>(qdqld::reply_table_name(qdql_name(c.name))), c.sent)
        << c.name;
}

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    exc_t::be_quiet(true);
    node_ = std::make_unique<qdqld_test::test_node>();
  }
  // A daemon instance a failed test left behind is stopped.
  void TearDown() override { run("off"); }
  int run(const std::string& arg) {
    return qdtest::wait_child(qdtest::spawn(qdtest::bin("qdqld"), {arg}), 20000);
  }
  bool accepts() {
    const qdwin::socket_t s = qdwin::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(node_->port());
    a.sin_addr.s_addr = qdwin::inet_addr(qdwin::node_address().c_str());
    const bool ok = qdwin::connect(s, a) == 0;
    qdwin::closesocket(s);
    return ok;
  }
  // A connection to the node's daemon (INVALID_SOCKET when refused).
  qdwin::socket_t connect_node() {
    const qdwin::socket_t s = qdwin::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(node_->port());
    a.sin_addr.s_addr = qdwin::inet_addr(qdwin::node_address().c_str());
    if (qdwin::connect(s, a) != 0) {
      qdwin::closesocket(s);
      return qdwin::INVALID_SOCKET;
    }
    return s;
  }
  std::unique_ptr<qdqld_test::test_node> node_;
};

// Sends data as far as the connection takes it: whether all went.
bool send_bytes(qdwin::socket_t s, const std::string& data) {
  size_t sent = 0;
  for (int i = 0; i < 100000 && sent < data.size(); ++i) {
    const int n = qdwin::send(s, data.data() + sent, static_cast<int>(data.size() - sent), 0);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return sent == data.size();
}

// One request and its reply on a connection; "<closed>" when the
// connection ended before the reply did.
std::string request(qdwin::socket_t s, const std::string& text) {
  if (!send_bytes(s, text + std::string(1, '\0'))) return "<closed>";
  std::string reply;
  for (int i = 0; i < 100000; ++i) {
    char c;
    if (qdwin::recv(s, &c, 1, 0) != 1) return "<closed>";
    if (c == '\0') return reply;
    reply.push_back(c);
  }
  return "<too long>";
}

TEST_F(ProgramTest, ForegroundStopsOnSigtermAndOnOff) {
  ASSERT_TRUE(node_->start());
  EXPECT_EQ(node_->stop(), 0);
  ASSERT_TRUE(node_->start());
  EXPECT_EQ(run("off"), 0);
  EXPECT_TRUE(qdtest::wait_until([&] { return !accepts(); }, 10000));
  EXPECT_EQ(run("off"), 1);  // none runs
  EXPECT_EQ(run("bogus"), 1);
}

TEST_F(ProgramTest, DaemonFormIsSingleInstance) {
  ASSERT_EQ(run("on"), 0);
  EXPECT_TRUE(accepts());
  EXPECT_EQ(run("on"), 2);
  EXPECT_EQ(run("off"), 0);
  EXPECT_TRUE(qdtest::wait_until([&] { return !accepts(); }, 10000));
  EXPECT_EQ(run("on"), 0);
  EXPECT_EQ(run("off"), 0);
  EXPECT_TRUE(qdtest::wait_until([&] { return !accepts(); }, 10000));
}

TEST_F(ProgramTest, WithoutSettingsItDoesNotStart) {
  qdql_context cluster(node_->cluster_db().c_str(), static_cast<qdql_action_requested>(18),
                       qdql_process_scope);
  cluster.exec("delete from qdql_environment where 1=1");
  EXPECT_EQ(run("foreground"), 1);
  EXPECT_EQ(run("on"), 1);  // the daemon instance ended before it was ready
  EXPECT_FALSE(accepts());
}

TEST_F(ProgramTest, FramingAndTheRequestBound) {
  ASSERT_TRUE(node_->start());
  const qdwin::socket_t s = qdwin::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(node_->port());
  a.sin_addr.s_addr = qdwin::inet_addr(qdwin::node_address().c_str());
  ASSERT_EQ(qdwin::connect(s, a), 0);
  // Two requests in one send: two replies, each ended by its 0x00.
  const char two[] = "cluster\0bogus\0";
  ASSERT_EQ(qdwin::send(s, two, sizeof two - 1, 0), static_cast<int>(sizeof two - 1));
  std::string got;
  for (int i = 0; i < 100 && std::count(got.begin(), got.end(), '\0') < 2; ++i) {
    char buf[512];
    const int n = qdwin::recv(s, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ASSERT_EQ(std::count(got.begin(), got.end(), '\0'), 2);
  EXPECT_EQ(got.substr(0, 2), std::string("0\0", 2));
  EXPECT_EQ(error_code(got.substr(2, got.size() - 3)), 0x20030017u);
  // A request without end beyond the bound closes the connection.
  send_bytes(s, std::string(qdqld::max_request + 4096, 'x'));
  char c;
  EXPECT_LE(qdwin::recv(s, &c, 1, 0), 0);
  qdwin::closesocket(s);
  // The daemon serves on.
  EXPECT_TRUE(accepts());
  EXPECT_EQ(node_->stop(), 0);
}

// Runs fn in a child process as user uid (group uid as well); what fn
// returns, "<failed>" when the child did not report.
std::string as_user(uid_t uid, const std::function<std::string()>& fn) {
  int channel[2];
  if (pipe(channel) != 0) return "<failed>";
  const pid_t pid = qdtest::fork_child([&]() -> int {
    close(channel[0]);
    if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) return 2;
    const std::string out = fn();
    return write(channel[1], out.data(), out.size()) == static_cast<ssize_t>(out.size()) ? 0 : 3;
  });
  close(channel[1]);
  std::string out;
  char buf[4096];
  for (int i = 0; i < 1000; ++i) {
    const ssize_t n = read(channel[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(channel[0]);
  return qdtest::wait_child(pid, 20000) == 0 ? out : "<failed>";
}

constexpr uid_t kNobody = 65534;

TEST_F(ProgramTest, OnlyRootAndTheDaemonsUserAreServed) {
  if (geteuid() != 0) GTEST_SKIP() << "running a client as another user needs root";
  ASSERT_TRUE(node_->start());
  const std::string before = file_text(node_->cluster_db());
  // Another user's connection gets the refusal for its first request and
  // is closed; nothing of the database was read or changed.
  const std::string open_cluster = "open " + quoted(node_->cluster_db()) + " 18 3";
  const std::string seen = as_user(kNobody, [&] {
    const qdwin::socket_t s = connect_node();
    if (s == qdwin::INVALID_SOCKET) return std::string("<no connection>");
    std::string r = request(s, open_cluster) + "|";
    r += request(s, "exec 1 delete from qdql_environment where 1=1");
    qdwin::closesocket(s);
    return r;
  });
  EXPECT_EQ(error_code(seen.substr(0, seen.find('|'))), 0x20030024u) << seen;
  EXPECT_NE(seen.find("qdqld: connection refused: the client runs as user 65534, not as root or "
                      "as the daemon user 0"),
            std::string::npos)
      << seen;
  EXPECT_EQ(seen.substr(seen.find('|')), "|<closed>");
  EXPECT_EQ(file_text(node_->cluster_db()), before);
  // Root's client is served as before.
  const qdwin::socket_t s = connect_node();
  ASSERT_NE(s, qdwin::INVALID_SOCKET);
  EXPECT_EQ(request(s, open_cluster), "1");
  qdwin::closesocket(s);
  EXPECT_EQ(node_->stop(), 0);
}

// The owner check on real connections of the kernel, with the daemon run
// as a user that is not root; and the refusal when no owner is found.
TEST(PeerRefusal, TheDaemonsOwnUserIsServedAndAnOwnerNotFoundIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "running a daemon as another user needs root";
  exc_t::be_quiet(true);
  // The refusal that a daemon running as daemon_uid gives a client of
  // client_uid (each a process of its own; 0: this one's user).
  const auto refusal_for = [](uid_t daemon_uid, uid_t client_uid) -> std::string {
    const qdwin::socket_t l = qdwin::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = qdwin::inet_addr(qdwin::node_address().c_str());
    if (qdwin::bind(l, a) != 0 || qdwin::listen(l, 4) != 0 || !qdwin::getsockname(l, &a))
      return "<no listener>";
    const pid_t client = qdtest::fork_child([&]() -> int {
      if (client_uid != 0 && (setgid(client_uid) != 0 || setuid(client_uid) != 0)) return 2;
      const qdwin::socket_t c = qdwin::socket(AF_INET, SOCK_STREAM, 0);
      if (qdwin::connect(c, a) != 0) return 3;
      char byte;
      qdwin::recv(c, &byte, 1, 0);  // held open until the daemon is done
      return 0;
    });
    const auto serve = [&] {
      if (qdwin::select_read(l, 10) != 1) return std::string("<no connection>");
      const qdwin::socket_t s = qdwin::accept(l, nullptr);
      const std::string r = qdqld::peer_refusal(s);
      qdwin::closesocket(s);
      return r;
    };
    const std::string r = daemon_uid == 0 ? serve() : as_user(daemon_uid, serve);
    qdwin::closesocket(l);
    kill(client, SIGKILL);
    qdtest::wait_child(client, 20000);
    return r;
  };
  // The daemon as user nobody: its own user and root are served, another
  // user is not.
  EXPECT_EQ(refusal_for(kNobody, kNobody), "");
  EXPECT_EQ(refusal_for(kNobody, 0), "");
  EXPECT_EQ(refusal_for(kNobody, kNobody - 1),
            "qdqld: connection refused: the client runs as user 65533, not as root or as the "
            "daemon user 65534");
  EXPECT_EQ(refusal_for(0, kNobody),
            "qdqld: connection refused: the client runs as user 65534, not as root or as the "
            "daemon user 0");
  // When the kernel cannot tell the owner, the connection is refused.
  qdqld_os().peer_uid = [](const sockaddr_in&, const sockaddr_in&, uid_t*) { return false; };
  EXPECT_EQ(refusal_for(0, 0), "qdqld: connection refused: the user of the client cannot be found");
  qdqld_reset_os();
  EXPECT_EQ(refusal_for(0, 0), "");
}

TEST_F(ProgramTest, DeeplyNestedStatementsAreRefusedAndItServesOn) {
  ASSERT_TRUE(node_->start());
  const qdwin::socket_t s = connect_node();
  ASSERT_NE(s, qdwin::INVALID_SOCKET);
  ASSERT_EQ(request(s, "open " + quoted(node_->cluster_db()) + " 18 3"), "1");
  const auto nested = [](const char* head, unsigned depth) {
    return head + std::string(depth, '(') + "1 = 1" + std::string(depth, ')');
  };
  const std::string at_bound =
      request(s, nested("selection 1 select * from qdql_environment where ", 200));
  EXPECT_EQ(error_code(at_bound), 0u) << at_bound;
  EXPECT_NE(at_bound.find("local_comm"), std::string::npos) << at_bound;
  for (const unsigned depth : {201u, 28000u, 300000u}) {
    for (const char* head :
         {"selection 1 select * from qdql_environment where ", "exec 1 delete from t where "}) {
      const std::string reply = request(s, nested(head, depth));
      EXPECT_EQ(error_code(reply), 0x20030011u) << depth << head << reply.substr(0, 200);
      EXPECT_NE(reply.find("statement nested too deeply"), std::string::npos) << depth;
    }
  }
  // The same connection, and a new one, are served.
  EXPECT_EQ(request(s, "action 1"), "0");
  qdwin::closesocket(s);
  const qdwin::socket_t t = connect_node();
  ASSERT_NE(t, qdwin::INVALID_SOCKET);
  EXPECT_EQ(request(t, "cluster"), "0");
  qdwin::closesocket(t);
  EXPECT_EQ(node_->stop(), 0);
}

// Whether the daemon ended the connection (recv sees its end) within
// timeout_ms of waiting; what arrives before the end is dropped.
bool ended_within(qdwin::socket_t s, int timeout_ms) {
  for (int waited = 0, reads = 0; waited < timeout_ms && reads < 100000;) {
    if (qdwin::select_read(s, 0) != 1) {
      usleep(100 * 1000);
      waited += 100;
      continue;
    }
    char buf[65536];
    ++reads;
    if (qdwin::recv(s, buf, sizeof buf, 0) <= 0) return true;
  }
  return false;
}

// Whether the daemon ended the connection within timeout_ms, reading
// nothing: taking replies would let a daemon that is only slow keep going.
bool ended_unread_within(qdwin::socket_t s, int timeout_ms) {
  for (int waited = 0; waited < timeout_ms; waited += 100) {
    pollfd p{s, POLLRDHUP, 0};
    if (::poll(&p, 1, 100) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return true;
  }
  return false;
}

class StallTest : public ProgramTest {
 protected:
  void SetUp() override {
    setenv("QDQLD_REQUEST_TIMEOUT_MS", "1000", 1);
    ProgramTest::SetUp();
  }
  void TearDown() override {
    ProgramTest::TearDown();
    unsetenv("QDQLD_REQUEST_TIMEOUT_MS");
  }
};

TEST_F(StallTest, AHalfRequestEndsItsConnectionAfterTheLimit) {
  ASSERT_TRUE(node_->start());
  const qdwin::socket_t idle = connect_node();
  const qdwin::socket_t half = connect_node();
  ASSERT_NE(half, qdwin::INVALID_SOCKET);
  ASSERT_EQ(qdwin::send(half, "open '", 6, 0), 6);
  EXPECT_TRUE(ended_within(half, 10000));
  // A client silent between requests keeps its connection while there is
  // room.
  EXPECT_EQ(request(idle, "cluster"), "0");
  qdwin::closesocket(half);
  qdwin::closesocket(idle);
  EXPECT_EQ(node_->stop(), 0);
}

TEST_F(StallTest, StalledClientsDoNotLockOthersOut) {
  ASSERT_TRUE(node_->start());
  // Every place taken: half the clients stall inside a request, the other
  // half connected first and stay silent.
  std::vector<qdwin::socket_t> held;
  for (int i = 0; i < 256; ++i) {
    const qdwin::socket_t s = connect_node();
    ASSERT_NE(s, qdwin::INVALID_SOCKET) << i;
    if (i >= 128) {
      ASSERT_EQ(qdwin::send(s, "exec 1 ", 7, 0), 7);
    }
    held.push_back(s);
  }
  // A new client is served once the stalled ones have passed the limit
  // (before, it may be closed: no place is free).
  bool served = false;
  for (int i = 0; i < 100 && !served; ++i) {
    const qdwin::socket_t s = connect_node();
    if (s != qdwin::INVALID_SOCKET) served = request(s, "cluster") == "0";
    qdwin::closesocket(s);
    if (!served) usleep(100 * 1000);
  }
  EXPECT_TRUE(served);
  // The stalled requests were ended.
  for (int i = 128; i < 256; ++i) EXPECT_TRUE(ended_within(held[i], 10000)) << i;
  // With the silent ones alone holding every place, more new clients take
  // the places of the oldest silent ones, which are ended.
  for (int i = 0; i < 128; ++i) held.push_back(connect_node());
  std::vector<qdwin::socket_t> fresh;
  for (int i = 0; i < 3; ++i) {
    usleep(1200 * 1000);  // past the limit: every one held is silent
    const qdwin::socket_t s = connect_node();
    ASSERT_NE(s, qdwin::INVALID_SOCKET);
    EXPECT_EQ(request(s, "cluster"), "0") << i;
    fresh.push_back(s);
  }
  EXPECT_TRUE(ended_within(held[0], 10000));
  for (qdwin::socket_t s : held) qdwin::closesocket(s);
  for (qdwin::socket_t s : fresh) qdwin::closesocket(s);
  EXPECT_EQ(node_->stop(), 0);
}

TEST_F(StallTest, RequestsAreBoundedAtTheLimitAndRepliesNotTakenEndTheConnection) {
  ASSERT_TRUE(node_->start());
  // A request of exactly max_request bytes is served; one byte more ends
  // the connection before its 0x00 is awaited.
  const qdwin::socket_t s = connect_node();
  ASSERT_NE(s, qdwin::INVALID_SOCKET);
  EXPECT_EQ(error_code(request(s, std::string(qdqld::max_request, 'x'))), 0x20030017u);
  send_bytes(s, std::string(qdqld::max_request + 1, 'x'));
  EXPECT_TRUE(ended_within(s, 10000));
  qdwin::closesocket(s);
  // A client that asks for large replies and reads none is ended once a
  // reply is not taken within the limit.
  const qdwin::socket_t greedy = connect_node();
  ASSERT_EQ(request(greedy, "open " + quoted(node_->cluster_db()) + " 18 3"), "1");
  std::string many;
  for (int i = 0; i < 2000; ++i)
    many += "selection 1 select * from qdql_environment" + std::string(1, '\0');
  for (int i = 0; i < 50; ++i)
    if (qdwin::send(greedy, many.data(), static_cast<int>(many.size()), 0) <= 0) break;
  // Reading nothing: the replies back up and the daemon ends the
  // connection once one is not taken within the limit (a sanitized or
  // loaded daemon may take long to serve what was sent before that).
  EXPECT_TRUE(ended_unread_within(greedy, 120000));
  qdwin::closesocket(greedy);
  EXPECT_TRUE(accepts());
  EXPECT_EQ(node_->stop(), 0);
}

}  // namespace
