/*
 * Runs event reports and shutdown requests against real log files in the instance directory, then
 * reads those files back to check the exact text of their lines. Several tests count lines or
 * require that a log doesn't exist, so they need to start without earlier logs. The concurrency
 * tests fork children, so that separate processes compete for one log. The shutdown tests first
 * set the shutdown privilege on the process token, because requests are refused without it.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "qdtest.h"
#include "qdwin/errors.h"
#include "qdwin/eventlog.h"
#include "qdwin/message.h"
#include "qdwin/node.h"
#include "qdwin/security.h"
#include "qdwin/shutdown.h"

using namespace qdwin;

namespace {

// Returns only lines ended by a newline, so a record cut off at the end of the file shows up as a
// missing line in the counts.
std::vector<std::string> lines_of(const std::string& path) {
  std::vector<std::string> out;
  const std::string text = qdtest::read_file(path);
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\n', at);
    if (end == std::string::npos) break;
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// Looks up the privilege's LUID and sets its attribute to enabled or 0 in the process's own token.
// The change outlasts this call, so a test sets the state it needs before making requests.
bool set_shutdown_privilege(bool enable) {
  token_handle token = nullptr;
  if (!OpenProcessToken(current_process(), TOKEN_ADJUST_PRIVILEGES, &token)) return false;
  TOKEN_PRIVILEGES tp{};
  tp.PrivilegeCount = 1;
  LookupPrivilegeValue(nullptr, SE_SHUTDOWN_NAME, &tp.Privileges[0].Luid);
  tp.Privileges[0].Attributes = enable ? uint32_t{SE_PRIVILEGE_ENABLED} : 0u;
  const bool ok = AdjustTokenPrivileges(token, false, &tp, 0, nullptr, nullptr);
  close_handle(token);
  return ok;
}

// A hosts table with this node and a second, silent one.
void two_node_table() {
  const std::string other = qdtest::node_dir("node2");
  const std::string hosts = instance_dir() + "/hosts";
  // Each row holds an address, a node name and that node's directory. The hostname file written
  // next makes this instance NODE1.
  qdtest::write_file(hosts,
                     "127.0.0.1 NODE1 " + instance_dir() + "\n127.0.0.2 NODE2 " + other + "\n");
  qdtest::write_file(instance_dir() + "/hostname", "NODE1\n");
  // The variable holds for the whole process, so a test that uses this table unsets it at the end.
  setenv("QD_HOSTS_FILE", hosts.c_str(), 1);
}

}  // namespace

TEST(EventLog, OneLinePerReportWithIdInsertsAndData) {
  event_source h = RegisterEventSource(nullptr, "MERVOXVR2_IP_1");
  ASSERT_NE(h, nullptr);
  const char* inserts[] = {"0", "3"};
  ASSERT_TRUE(ReportEvent(h, EVENTLOG_ERROR_TYPE, 0, 0xC0000001u, nullptr, 2, 0, inserts, nullptr));
  const char* odd[] = {"quote \" back \\ nl \n tab \t bell \a"};
  // The zero byte shows that data is taken by its given length, not as a C string; the three bytes
  // must appear as 0aff00.
  const unsigned char data[] = {0x0a, 0xff, 0x00};
  ASSERT_TRUE(ReportEvent(h, EVENTLOG_WARNING_TYPE, 7, 0x10, nullptr, 1, 3, odd, data));
  ASSERT_TRUE(ReportEvent(h, EVENTLOG_INFORMATION_TYPE, 0, 1, nullptr, 0, 0, nullptr, nullptr));
  EXPECT_TRUE(DeregisterEventSource(h));

  const std::string path = instance_dir() + "/log/eventlog.jsonl";
  const std::vector<std::string> lines = lines_of(path);
  ASSERT_EQ(lines.size(), 3u);
  // The id is printed as eight uppercase hex digits, padded with zeros, so 0x10 in the second
  // report becomes 0x00000010.
  EXPECT_NE(lines[0].find("\"source\":\"MERVOXVR2_IP_1\",\"type\":1,\"category\":0,"
                          "\"id\":\"0xC0000001\",\"inserts\":[\"0\",\"3\"],\"data\":\"\"}"),
            std::string::npos)
      << lines[0];
  // rfind with position 0 matches only at the start of the line, so time must be the first field.
  EXPECT_EQ(lines[0].rfind("{\"time\":\"20", 0), 0u) << lines[0];
  EXPECT_NE(lines[1].find("\"type\":2,\"category\":7,\"id\":\"0x00000010\","
                          "\"inserts\":[\"quote \\\" back \\\\ nl \\n tab \\t bell \\u0007\"],"
                          "\"data\":\"0aff00\"}"),
            std::string::npos)
      << lines[1];
  EXPECT_NE(lines[2].find("\"inserts\":[]"), std::string::npos);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // Only the owner may read or write the log.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(EventLog, BoundsAndBadArgumentsWriteNothing) {
  EXPECT_EQ(RegisterEventSource(nullptr, nullptr), nullptr);
  EXPECT_EQ(get_last_error(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegisterEventSource(nullptr, std::string(257, 's').c_str()), nullptr);
  event_source h = RegisterEventSource("", "src");
  ASSERT_NE(h, nullptr);
  // 33 * 1024 is 33792 characters, more than one insert may hold.
  const std::string big(33 * 1024, 'x');
  const char* too_big[] = {big.c_str()};
  EXPECT_FALSE(ReportEvent(h, 1, 0, 1, nullptr, 1, 0, too_big, nullptr));
  EXPECT_EQ(get_last_error(), ERROR_INVALID_PARAMETER);
  const char* with_null[] = {"a", nullptr};
  EXPECT_FALSE(ReportEvent(h, 1, 0, 1, nullptr, 2, 0, with_null, nullptr));
  // The claimed 66560 bytes are more than big holds, so the call has to be refused on the size
  // alone, before any data is read.
  EXPECT_FALSE(ReportEvent(h, 1, 0, 1, nullptr, 0, 65 * 1024, nullptr, big.data()));
  EXPECT_FALSE(ReportEvent(nullptr, 1, 0, 1, nullptr, 0, 0, nullptr, nullptr));
  EXPECT_EQ(get_last_error(), ERROR_INVALID_HANDLE);
  DeregisterEventSource(h);
  // Neither a successful registration nor a refused report may create the log.
  EXPECT_FALSE(qdtest::exists(instance_dir() + "/log/eventlog.jsonl"));
}

TEST(EventLog, NodesByName) {
  two_node_table();
  // The node is found despite the leading backslashes and the lower case.
  event_source own = RegisterEventSource("\\\\node1", "src");
  ASSERT_NE(own, nullptr);
  DeregisterEventSource(own);
  // A name absent from the table gives ERROR_BAD_NETPATH, while the listed NODE2, where nothing
  // answers, gives RPC_S_SERVER_UNAVAILABLE.
  EXPECT_EQ(RegisterEventSource("NODE9", "src"), nullptr);
  EXPECT_EQ(get_last_error(), ERROR_BAD_NETPATH);
  EXPECT_EQ(RegisterEventSource("NODE2", "src"), nullptr);  // its node server is down
  EXPECT_EQ(get_last_error(), RPC_S_SERVER_UNAVAILABLE);
  unsetenv("QD_HOSTS_FILE");
}

TEST(EventLog, ConcurrentReportersNeverMixLines) {
  constexpr int kChildren = 4, kEach = 200;
  std::vector<pid_t> kids;
  for (int c = 0; c < kChildren; ++c) {
    kids.push_back(qdtest::fork_child([c] {
      event_source h = RegisterEventSource(nullptr, ("child" + std::to_string(c)).c_str());
      // Each child fills its insert with its own letter, so a piece of another child's line would
      // break the run of 1000 equal characters checked below.
      const std::string insert(1000, static_cast<char>('a' + c));
      const char* inserts[] = {insert.c_str()};
      for (int i = 0; i < kEach; ++i)
        if (!ReportEvent(h, 4, 0, static_cast<uint32_t>(i), nullptr, 1, 0, inserts, nullptr))
          return 1;
      return 0;
    }));
  }
  for (pid_t k : kids) EXPECT_EQ(qdtest::wait_child(k, 10000), 0);
  const std::vector<std::string> lines = lines_of(instance_dir() + "/log/eventlog.jsonl");
  // 4 children with 200 reports each make 800 lines; a lost or split record changes the count.
  ASSERT_EQ(lines.size(), size_t{kChildren * kEach});
  for (const std::string& l : lines) {
    const size_t src = l.find("\"source\":\"child");
    ASSERT_NE(src, std::string::npos);
    // The searched text is 15 characters long, so src + 15 is the child's digit; child 2 must have
    // written the letter c.
    const char c = static_cast<char>('a' + (l[src + 15] - '0'));
    EXPECT_NE(l.find("[\"" + std::string(1000, c) + "\"]"), std::string::npos);
  }
}

TEST(Shutdown, NeedsTheEnabledPrivilege) {
  ASSERT_TRUE(set_shutdown_privilege(false));
  EXPECT_FALSE(InitiateSystemShutdown(nullptr, "down", 2, false, true));
  EXPECT_EQ(get_last_error(), ERROR_PRIVILEGE_NOT_HELD);
  EXPECT_FALSE(AbortSystemShutdown(nullptr));
  EXPECT_EQ(get_last_error(), ERROR_PRIVILEGE_NOT_HELD);
  // Opening the log would create it, so its absence shows that the privilege is checked first.
  EXPECT_FALSE(qdtest::exists(instance_dir() + "/log/shutdown.log"));
}

TEST(Shutdown, RequestLifecycleAsLogLines) {
  ASSERT_TRUE(set_shutdown_privilege(true));
  const std::string inst = instance_dir();
  shutdown_request r;
  // With no request yet the answer is false but the last error is 0, which sets it apart from a
  // failed query.
  EXPECT_FALSE(shutdown_pending(inst, &r));
  EXPECT_EQ(get_last_error(), 0u);
  EXPECT_FALSE(AbortSystemShutdown(nullptr));
  EXPECT_EQ(get_last_error(), ERROR_NO_SHUTDOWN_IN_PROGRESS);

  ASSERT_TRUE(InitiateSystemShutdown(nullptr, "down \"now\"", 2, false, true));
  // A second request is refused while one is pending and leaves no line, which the count of four
  // below confirms.
  EXPECT_FALSE(InitiateSystemShutdown(nullptr, "again", 0, true, false));
  EXPECT_EQ(get_last_error(), ERROR_SHUTDOWN_IN_PROGRESS);
  ASSERT_TRUE(shutdown_pending(inst, &r));
  EXPECT_EQ(r.id, 1u);
  EXPECT_EQ(r.message, "down \"now\"");
  EXPECT_EQ(r.seconds, 2u);
  EXPECT_FALSE(r.force);
  EXPECT_TRUE(r.reboot);
  EXPECT_GT(r.due_ms, 0);

  ASSERT_TRUE(AbortSystemShutdown(nullptr));
  EXPECT_FALSE(shutdown_pending(inst, &r));
  ASSERT_TRUE(InitiateSystemShutdown(nullptr, "second", 0, true, false));
  ASSERT_TRUE(shutdown_pending(inst, &r));
  EXPECT_EQ(r.id, 2u);
  // Request 1 was aborted and 2 is pending, so completing 1 must fail and leave 2 open.
  EXPECT_FALSE(shutdown_complete(inst, 1));
  EXPECT_EQ(get_last_error(), ERROR_NO_SHUTDOWN_IN_PROGRESS);
  ASSERT_TRUE(shutdown_complete(inst, 2));
  EXPECT_FALSE(shutdown_pending(inst, &r));

  const std::vector<std::string> lines = lines_of(inst + "/log/shutdown.log");
  // The four lines are initiate 1, abort 1, initiate 2 and complete 2.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[0].find(
                "\"event\":\"initiate\",\"id\":1,\"seconds\":2,\"force\":false,\"reboot\":true"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("\"event\":\"abort\",\"id\":1}"), std::string::npos);
  EXPECT_NE(lines[3].find("\"event\":\"complete\",\"id\":2}"), std::string::npos);

  // A message of 513 characters is over the limit and is refused as a bad parameter; an unknown
  // node gives a different error.
  EXPECT_FALSE(InitiateSystemShutdown(nullptr, std::string(513, 'm').c_str(), 1, false, false));
  EXPECT_EQ(get_last_error(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(InitiateSystemShutdown("NODE9", "x", 1, false, false));
  EXPECT_EQ(get_last_error(), ERROR_BAD_NETPATH);
  // Keeps the enabled privilege from carrying over to later tests in this process.
  set_shutdown_privilege(false);
}

TEST(Shutdown, ConcurrentRequestsOnlyOnePasses) {
  constexpr int kChildren = 6;
  std::vector<pid_t> kids;
  for (int c = 0; c < kChildren; ++c) {
    // The exit code tells the parent what happened: 0 for an accepted request, 1 for one refused
    // because another is pending, 2 for any other error and 3 when the privilege couldn't be set.
    kids.push_back(qdtest::fork_child([] {
      if (!set_shutdown_privilege(true)) return 3;
      if (InitiateSystemShutdown(nullptr, "race", 5, false, false)) return 0;
      return get_last_error() == ERROR_SHUTDOWN_IN_PROGRESS ? 1 : 2;
    }));
  }
  int passed = 0;
  for (pid_t k : kids) {
    const int rc = qdtest::wait_child(k, 10000);
    EXPECT_TRUE(rc == 0 || rc == 1) << rc;
    passed += rc == 0;
  }
  // Nobody aborts or completes the request, so the first child to get the log's lock wins and the
  // other five must find its line.
  EXPECT_EQ(passed, 1);
}

TEST(Shutdown, CodesHaveTheirTexts) {
  // Only the presence of a text is checked, not its wording.
  for (uint32_t code :
       {uint32_t{ERROR_SHUTDOWN_IN_PROGRESS}, uint32_t{ERROR_NO_SHUTDOWN_IN_PROGRESS},
        uint32_t{ERROR_PRIVILEGE_NOT_HELD}, 1705u, 231u, 232u, 233u, 535u, 536u})
    EXPECT_NE(message_text(code), nullptr) << code;
}
